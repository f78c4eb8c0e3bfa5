// The platform seam: the operating-system calls Tidewell is written against, with the
// arguments, results and last-error conventions of the Windows API. The core builds and
// parses the byte records itself (records.h); a backend only moves bytes.
//
// Strings are UTF-8 std::string; a backend that speaks UTF-16 converts at its edge.
// Calls never throw: failures are return values and GetLastError().
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tw::platform {

using BOOL = std::int32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using NTSTATUS = std::uint32_t;
using Handle = std::uint64_t;
using HKEY = std::uint64_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
// All bits set, as Windows returns it for a failed open.
inline constexpr Handle INVALID_HANDLE_VALUE = ~Handle{0};
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

// CreateFile access, share, disposition and flags.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x80u;
inline constexpr DWORD FILE_SHARE_READ = 0x1u;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2u;
inline constexpr DWORD OPEN_EXISTING = 3u;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
inline constexpr DWORD FILE_BEGIN = 0u;

// File attributes.
inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1u;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2u;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4u;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10u;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20u;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400u;

// Device and file-system control codes.
inline constexpr DWORD FSCTL_GET_NTFS_VOLUME_DATA = 0x90064u;
inline constexpr DWORD FSCTL_GET_VOLUME_BITMAP = 0x9006Fu;
inline constexpr DWORD FSCTL_GET_RETRIEVAL_POINTERS = 0x90073u;
inline constexpr DWORD FSCTL_MOVE_FILE = 0x90074u;
inline constexpr DWORD SMART_SEND_DRIVE_COMMAND = 0x7C084u;
inline constexpr DWORD SMART_RCV_DRIVE_DATA = 0x7C088u;

// NtQueryInformationFile information class.
inline constexpr DWORD FileStreamInformation = 22u;

// NT status values.
inline constexpr NTSTATUS STATUS_SUCCESS = 0x00000000u;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = 0x80000005u;
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = 0xC0000004u;
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = 0xC0000008u;
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000Du;
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = 0xC0000010u;
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = 0xC0000023u;

// Last-error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_NO_MORE_FILES = 18;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_NOT_READY = 21;
inline constexpr DWORD ERROR_CRC = 23;
inline constexpr DWORD ERROR_WRITE_FAULT = 29;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_LOCK_VIOLATION = 33;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_DISK_FULL = 112;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
inline constexpr DWORD ERROR_BAD_PATHNAME = 161;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_DIRECTORY = 267;  // a search inside something that is no folder
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_FILE_CORRUPT = 1392;

// Drive kinds of GetDriveTypeA.
inline constexpr DWORD DRIVE_UNKNOWN = 0;
inline constexpr DWORD DRIVE_NO_ROOT_DIR = 1;
inline constexpr DWORD DRIVE_REMOVABLE = 2;
inline constexpr DWORD DRIVE_FIXED = 3;
inline constexpr DWORD DRIVE_REMOTE = 4;
inline constexpr DWORD DRIVE_CDROM = 5;

// Process priority classes and access.
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x40;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x80;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
inline constexpr DWORD PROCESS_SET_INFORMATION = 0x200;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x400;

// Tokens and privileges.
inline constexpr DWORD TOKEN_QUERY = 0x8;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x20;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x2;

// ExitWindowsEx flags.
inline constexpr DWORD EWX_FORCE = 0x4;
inline constexpr DWORD EWX_POWEROFF = 0x8;

// FormatMessage flags.
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
// GetVolumeInformationA's flag of a volume that takes no writes.
inline constexpr DWORD FILE_READ_ONLY_VOLUME = 0x00080000;
// The most UTF-8 bytes one character of a system text (a UTF-16 unit) becomes.
inline constexpr DWORD kFormatMessageBytesPerChar = 3;

// Shell_NotifyIcon messages.
inline constexpr DWORD NIM_ADD = 0;
inline constexpr DWORD NIM_MODIFY = 1;
inline constexpr DWORD NIM_DELETE = 2;

// Registry.
inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD KEY_QUERY_VALUE = 0x1;
inline constexpr DWORD KEY_ALL_ACCESS_0x3F = 0x3F;

// Disk-checker callback commands (the FMIFS callback convention).
inline constexpr DWORD FMIFS_PROGRESS = 0;
inline constexpr DWORD FMIFS_DONE = 11;
inline constexpr DWORD FMIFS_OUTPUT = 14;

// I/O status block of the native calls.
struct IoStatusBlock {
    NTSTATUS status = 0;
    std::uint64_t information = 0;
};

struct Luid {
    DWORD lowPart = 0;
    LONG highPart = 0;
};

// Text output record of the disk checker's OUTPUT message: a line count and a pointer to a
// NUL-terminated text in the OEM code page.
struct TextOutput {
    DWORD lines = 0;
    const char* output = nullptr;
};

// The disk checker's callback: command, sub-action, command data; returns TRUE to go on.
using ChkdskCallback = std::function<BOOL(DWORD command, DWORD subAction, const void* data)>;

// A desktop shortcut as the script host's shortcut object carries it.
struct ShortcutSpec {
    std::string linkPath;  // folder + "\" + title + ".lnk"
    std::string targetPath;
    std::string arguments;
    std::string description;
    std::string workingDirectory;
    std::string iconLocation;
    std::int32_t windowStyle = 1;
};

// The Win32 personality. Every method keeps the contract of the Windows call of the same name;
// where a call takes a byte record, the record's layout is in records.h.
class Api {
public:
    virtual ~Api() = default;

    // --- files and volumes -------------------------------------------------------------------
    virtual Handle CreateFileW(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                               DWORD flagsAndAttributes) = 0;
    virtual Handle CreateFileA(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                               DWORD flagsAndAttributes) {
        return CreateFileW(path, access, share, disposition, flagsAndAttributes);
    }
    virtual BOOL CloseHandle(Handle h) = 0;
    // The overlapped argument of the Windows call plays no part (handles are synchronous).
    virtual BOOL DeviceIoControl(Handle h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                                 DWORD* bytesReturned) = 0;
    virtual NTSTATUS NtFsControlFile(Handle h, IoStatusBlock* iosb, DWORD code, const void* in, DWORD inSize,
                                     void* out, DWORD outSize) = 0;
    virtual NTSTATUS NtQueryInformationFile(Handle h, IoStatusBlock* iosb, void* buffer, DWORD length,
                                            DWORD infoClass) = 0;
    // findData points at a WIN32_FIND_DATAW record of kWin32FindDataWSize bytes.
    virtual Handle FindFirstFileW(const std::string& pattern, void* findData) = 0;
    virtual BOOL FindNextFileW(Handle search, void* findData) = 0;
    virtual BOOL FindClose(Handle search) = 0;
    virtual DWORD SetFilePointer(Handle h, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) = 0;
    virtual BOOL ReadFile(Handle h, void* buffer, DWORD toRead, DWORD* read) = 0;
    virtual BOOL GetDiskFreeSpaceA(const std::string& root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                   DWORD* freeClusters, DWORD* totalClusters) = 0;
    // Buffers are plain character buffers filled as Windows fills them (NUL-terminated within size).
    virtual BOOL GetVolumeInformationA(const std::string& root, char* volumeName, DWORD volumeNameSize,
                                       DWORD* serial, DWORD* maxComponentLength, DWORD* flags,
                                       char* fileSystemName, DWORD fileSystemNameSize) = 0;
    virtual DWORD GetDriveTypeA(const std::string& root) = 0;
    // Fills buf with "C:\<NUL>D:\<NUL>...<NUL>" and returns the length without the final NUL.
    virtual DWORD GetLogicalDriveStringsA(DWORD bufferLength, char* buffer) = 0;
    virtual DWORD GetWindowsDirectoryA(char* buffer, DWORD size) = 0;

    // Plain text files (the prefetch layout): existence, open for reading, one line at a time.
    virtual bool FileExists(const std::string& path) = 0;
    virtual Handle OpenTextFile(const std::string& path) = 0;
    // False at end of file; the line has no line-end characters.
    virtual bool ReadTextLine(Handle h, std::string* line) = 0;

    // --- errors ------------------------------------------------------------------------------
    virtual DWORD GetLastError() = 0;
    virtual void SetLastError(DWORD code) = 0;
    // size counts characters of the system's text, as the system counts them; the text comes
    // back in UTF-8, so buffer holds kFormatMessageBytesPerChar * size + 1 bytes.
    virtual DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer,
                                 DWORD size) = 0;

    // --- process, token and system -----------------------------------------------------------
    virtual int IsUserAnAdmin() = 0;
    // osVersionInfo points at an OSVERSIONINFOA record whose size field the caller has set.
    virtual BOOL GetVersionExA(void* osVersionInfo) = 0;
    virtual Handle GetCurrentProcess() = 0;
    virtual DWORD GetCurrentProcessId() = 0;
    virtual BOOL IsWow64Process(Handle process, BOOL* wow64) = 0;
    virtual BOOL OpenProcessToken(Handle process, DWORD access, Handle* token) = 0;
    virtual BOOL LookupPrivilegeValueA(const char* systemName, const std::string& name, Luid* luid) = 0;
    // newState / previousState are TOKEN_PRIVILEGES records (records.h).
    virtual BOOL AdjustTokenPrivileges(Handle token, BOOL disableAll, const void* newState, DWORD bufferLength,
                                       void* previousState, DWORD* returnLength) = 0;
    virtual Handle OpenProcess(DWORD access, BOOL inherit, DWORD processId) = 0;
    virtual BOOL SetPriorityClass(Handle process, DWORD priorityClass) = 0;
    virtual DWORD GetPriorityClass(Handle process) = 0;
    virtual BOOL ExitWindowsEx(DWORD flags, DWORD reason) = 0;
    virtual DWORD ExpandEnvironmentStringsA(const std::string& source, char* destination, DWORD size) = 0;

    // --- shell ---------------------------------------------------------------------------------
    // notifyIconData points at an 88-byte NOTIFYICONDATAA record.
    virtual BOOL Shell_NotifyIconA(DWORD message, const void* notifyIconData) = 0;
    // Returns a value above 32 on success, as Windows does.
    virtual std::intptr_t ShellExecuteA(Handle owner, const std::string& operation, const std::string& file,
                                        const std::string& parameters, const std::string& directory,
                                        std::int32_t showCommand) = 0;
    // The script host's SpecialFolders item ("AllUsersDesktop", "Desktop"); empty when unknown.
    virtual std::string SpecialFolder(const std::string& item) = 0;
    // The script host's shortcut object: set its properties and Save. False when it cannot be saved.
    virtual bool SaveShortcut(const ShortcutSpec& shortcut) = 0;

    // --- registry ------------------------------------------------------------------------------
    virtual LONG RegCreateKeyExA(HKEY hive, const std::string& subKey, DWORD reserved, const std::string& cls,
                                 DWORD options, DWORD samDesired, const void* security, HKEY* result,
                                 DWORD* disposition) = 0;
    virtual LONG RegSetValueExA(HKEY key, const std::string& valueName, DWORD reserved, DWORD type,
                                const std::uint8_t* data, DWORD dataSize) = 0;
    virtual LONG RegOpenKeyExA(HKEY hive, const std::string& subKey, DWORD options, DWORD samDesired,
                               HKEY* result) = 0;
    // nameLength and dataSize are in/out as in Windows (buffer sizes in, lengths out).
    virtual LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                               DWORD* type, std::uint8_t* data, DWORD* dataSize) = 0;
    virtual LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD nameSize) = 0;
    virtual LONG RegDeleteKeyA(HKEY key, const std::string& subKey) = 0;
    virtual LONG RegCloseKey(HKEY key) = 0;

    // --- the disk checker library ------------------------------------------------------------
    virtual Handle LoadLibraryA(const std::string& name) = 0;
    // True when the library exports the named procedure.
    virtual bool GetProcAddress(Handle library, const std::string& name) = 0;
    virtual BOOL FreeLibrary(Handle library) = 0;
    // Chkdsk calls back on the calling thread before it returns, ending with one DONE message.
    virtual void Chkdsk(Handle library, const std::string& driveRoot, const std::string& fileSystem,
                        BOOL correctErrors, BOOL verbose, BOOL checkOnlyIfDirty, BOOL scanDrive,
                        const ChkdskCallback& callback) = 0;
    // The callback's memory tests: readable bytes, and a readable NUL-terminated text within max bytes.
    virtual BOOL IsBadReadPtr(const void* p, std::size_t size) { return p == nullptr ? TRUE : FALSE; }
    virtual BOOL IsBadStringPtrA(const char* p, std::size_t max) { return p == nullptr ? TRUE : FALSE; }
    // Converts a text from the OEM code page to the program's code page (here UTF-8).
    virtual std::string OemToCharA(const std::string& oem) = 0;
};

}  // namespace tw::platform
