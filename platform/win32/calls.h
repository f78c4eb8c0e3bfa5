// The Windows calls the Win32 platform makes, in our own types: text is UTF-16 (char16_t), handles,
// keys and modules are the 64-bit values Windows holds them as, and byte records are in the layout
// of 64-bit Windows. One realisation calls Windows (calls_win32.cpp, the only place that includes
// the system's headers); tests give a fake one, so the forwarding code above it (Win32Api) runs
// and is held to its contract on any system.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/api.h"

namespace tw::platform::win32 {

// A HANDLE, HKEY, HMODULE, HWND or HICON as 64-bit Windows holds it.
using Native = std::uint64_t;
inline constexpr Native kNativeInvalid = ~Native{0};
// HKEY_CLASSES_ROOT: 0x80000000 sign-extended to 64 bits.
inline constexpr Native kNativeClassesRoot = 0xFFFFFFFF80000000ull;
// What NtXxx answers when ntdll lacks the procedure.
inline constexpr NTSTATUS kStatusNotImplemented = 0xC0000002u;

// CSIDL numbers of the two desktop folders.
inline constexpr int kCsidlDesktopDirectory = 0x10;
inline constexpr int kCsidlCommonDesktopDirectory = 0x19;

// --- 64-bit layouts that differ from the 32-bit ones of the seam --------------------------------
// MOVE_FILE_DATA: the file handle takes 8 bytes at 0; the rest is where the 32-bit record has it.
inline constexpr std::size_t kNativeMoveFileDataSize = 32;
inline constexpr std::size_t kNativeMoveVcnOffset = 8;
inline constexpr std::size_t kNativeMoveLcnOffset = 16;
inline constexpr std::size_t kNativeMoveCountOffset = 24;
// NOTIFYICONDATAW in its first version (a 64-character tip), as Shell_NotifyIconW takes it.
inline constexpr std::size_t kNativeNidSize = 168;
inline constexpr std::size_t kNativeNidWindowOffset = 8;
inline constexpr std::size_t kNativeNidIdOffset = 16;
inline constexpr std::size_t kNativeNidFlagsOffset = 20;
inline constexpr std::size_t kNativeNidCallbackOffset = 24;
inline constexpr std::size_t kNativeNidIconOffset = 32;
inline constexpr std::size_t kNativeNidTipOffset = 40;  // 64 UTF-16 units
inline constexpr std::size_t kNativeNidTipUnits = 64;
static_assert(kNativeNidTipOffset + 2 * kNativeNidTipUnits == kNativeNidSize);
// The disk checker's TEXTOUTPUT: a 32-bit line count, then the text pointer at 8.
inline constexpr std::size_t kNativeTextOutputSize = 16;
inline constexpr std::size_t kNativeTextOutputPointerOffset = 8;

// A shortcut as IShellLinkW takes it.
struct WideShortcut {
    std::u16string linkPath;
    std::u16string targetPath;
    std::u16string arguments;
    std::u16string description;
    std::u16string workingDirectory;
    std::u16string iconLocation;  // "path,index" or "path"
    std::int32_t iconIndex = 0;
    std::int32_t showCommand = 1;
};

// The disk checker's callback as the checker calls it: command, sub-action and a pointer to the
// command's data in the 64-bit layout.
using NativeChkdskCallback = std::function<BOOL(DWORD command, DWORD subAction, const void* data)>;

class Calls {
  public:
    virtual ~Calls() = default;

    // --- errors ------------------------------------------------------------------------------
    virtual DWORD GetLastError() = 0;
    virtual void SetLastError(DWORD code) = 0;
    // From the system's message table, without inserts; size and result in UTF-16 units.
    virtual DWORD FormatMessageW(DWORD messageId, DWORD languageId, char16_t* buffer, DWORD size) = 0;

    // --- files and volumes -------------------------------------------------------------------
    virtual Native CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition,
                               DWORD flagsAndAttributes) = 0;
    virtual BOOL CloseHandle(Native h) = 0;
    virtual BOOL DeviceIoControl(Native h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                                 DWORD* bytesReturned) = 0;
    // ntdll's calls, reached through GetProcAddress; kStatusNotImplemented when absent.
    virtual NTSTATUS NtFsControlFile(Native h, DWORD code, const void* in, DWORD inSize, void* out,
                                     DWORD outSize, IoStatusBlock* iosb) = 0;
    virtual NTSTATUS NtQueryInformationFile(Native h, void* buffer, DWORD length, DWORD infoClass,
                                            IoStatusBlock* iosb) = 0;
    // findData: a 592-byte WIN32_FIND_DATAW.
    virtual Native FindFirstFileW(const char16_t* pattern, void* findData) = 0;
    virtual BOOL FindNextFileW(Native search, void* findData) = 0;
    virtual BOOL FindClose(Native search) = 0;
    virtual DWORD SetFilePointer(Native h, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) = 0;
    virtual BOOL ReadFile(Native h, void* buffer, DWORD toRead, DWORD* read) = 0;
    virtual BOOL GetDiskFreeSpaceW(const char16_t* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                   DWORD* freeClusters, DWORD* totalClusters) = 0;
    virtual BOOL GetVolumeInformationW(const char16_t* root, char16_t* volumeName, DWORD volumeNameSize,
                                       DWORD* serial, DWORD* maxComponentLength, DWORD* flags,
                                       char16_t* fileSystemName, DWORD fileSystemNameSize) = 0;
    virtual DWORD GetDriveTypeW(const char16_t* root) = 0;
    virtual DWORD GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) = 0;
    virtual DWORD GetWindowsDirectoryW(char16_t* buffer, DWORD size) = 0;
    // INVALID_FILE_ATTRIBUTES (all bits set) when the path leads nowhere.
    virtual DWORD GetFileAttributesW(const char16_t* path) = 0;

    // --- process, token and system -----------------------------------------------------------
    virtual int IsUserAnAdmin() = 0;
    // A 148-byte OSVERSIONINFOA (the same on 32 and 64 bits).
    virtual BOOL GetVersionExA(void* osVersionInfo) = 0;
    // The pseudo handle of the own process (all bits set, as Windows gives it).
    virtual Native GetCurrentProcess() = 0;
    virtual DWORD GetCurrentProcessId() = 0;
    virtual BOOL IsWow64Process(Native process, BOOL* wow64) = 0;
    virtual BOOL OpenProcessToken(Native process, DWORD access, Native* token) = 0;
    virtual BOOL LookupPrivilegeValueW(const char16_t* systemName, const char16_t* name, Luid* luid) = 0;
    // TOKEN_PRIVILEGES records (the same on 32 and 64 bits).
    virtual BOOL AdjustTokenPrivileges(Native token, BOOL disableAll, const void* newState, DWORD bufferLength,
                                       void* previousState, DWORD* returnLength) = 0;
    virtual Native OpenProcess(DWORD access, BOOL inherit, DWORD processId) = 0;
    virtual BOOL SetPriorityClass(Native process, DWORD priorityClass) = 0;
    virtual DWORD GetPriorityClass(Native process) = 0;
    virtual BOOL ExitWindowsEx(DWORD flags, DWORD reason) = 0;
    virtual DWORD ExpandEnvironmentStringsW(const char16_t* source, char16_t* destination, DWORD size) = 0;

    // --- shell ---------------------------------------------------------------------------------
    // A kNativeNidSize-byte NOTIFYICONDATAW.
    virtual BOOL Shell_NotifyIconW(DWORD message, const void* notifyIconData) = 0;
    virtual std::intptr_t ShellExecuteW(Native owner, const char16_t* operation, const char16_t* file,
                                        const char16_t* parameters, const char16_t* directory,
                                        std::int32_t showCommand) = 0;
    // SHGetFolderPathW of a CSIDL: the path, empty when there is none.
    virtual std::u16string FolderPath(int csidl) = 0;
    // A .lnk through IShellLinkW and IPersistFile::Save; false when the shell refuses.
    virtual bool SaveShellLink(const WideShortcut& shortcut) = 0;

    // --- registry ------------------------------------------------------------------------------
    virtual LONG RegCreateKeyExW(Native key, const char16_t* subKey, DWORD options, DWORD samDesired,
                                 Native* result, DWORD* disposition) = 0;
    virtual LONG RegSetValueExW(Native key, const char16_t* valueName, DWORD type, const std::uint8_t* data,
                                DWORD dataSize) = 0;
    virtual LONG RegOpenKeyExW(Native key, const char16_t* subKey, DWORD options, DWORD samDesired,
                               Native* result) = 0;
    // nameLength in UTF-16 units (buffer size in, length out), dataSize in bytes.
    virtual LONG RegEnumValueW(Native key, DWORD index, char16_t* name, DWORD* nameLength, DWORD* type,
                               std::uint8_t* data, DWORD* dataSize) = 0;
    virtual LONG RegEnumKeyW(Native key, DWORD index, char16_t* name, DWORD nameSize) = 0;
    virtual LONG RegDeleteKeyW(Native key, const char16_t* subKey) = 0;
    virtual LONG RegCloseKey(Native key) = 0;

    // --- the disk checker library ------------------------------------------------------------
    virtual Native LoadLibraryW(const char16_t* name) = 0;
    virtual bool GetProcAddress(Native library, const char* name) = 0;
    virtual BOOL FreeLibrary(Native library) = 0;
    // Calls the library's Chkdsk export; false (nothing called back) when it has none.
    virtual bool Chkdsk(Native library, const char16_t* driveRoot, const char16_t* fileSystem,
                        BOOL correctErrors, BOOL verbose, BOOL checkOnlyIfDirty, BOOL scanDrive,
                        const NativeChkdskCallback& callback) = 0;
    // Text in the OEM code page to UTF-16.
    virtual std::u16string OemToWide(const std::string& oem) = 0;
};

// The calls of the running Windows (calls_win32.cpp); nullptr where the program is not built for
// Windows.
Calls* systemCalls();

}  // namespace tw::platform::win32
