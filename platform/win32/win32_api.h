// The Win32 personality over the real system: every call of the seam forwarded to the Windows
// call of the same name through a call table (calls.h). What lies between the two is what the
// 32-bit, UTF-8 view of the core and 64-bit Windows disagree on:
// - text: UTF-8 in the core, UTF-16 at the system (the ...A calls go to their ...W forms, so a path
//   or a registry value outside the ANSI code page passes exactly);
// - handles: the core holds small 32-bit handle numbers (the move record carries only 32 bits of
//   one); each maps to the system's handle, both ways, until it is closed. Registry keys likewise,
//   with HKEY_CLASSES_ROOT the system's own;
// - records whose 64-bit layout differs: the move record (an 8-byte handle), the tray record
//   (8-byte window and icon handles, a UTF-16 tip), the disk checker's text output (an 8-byte
//   pointer at 8). Every other record has one layout on both and passes unchanged;
// - failures: the system's own last error, read back from the system.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/records.h"
#include "platform/win32/calls.h"

namespace tw::platform::win32 {

// UTF-8 to UTF-16 and back (invalid sequences become U+FFFD).
std::u16string widen(const std::string& utf8);
std::string narrow(const std::u16string& utf16);
std::string narrow(const char16_t* utf16, std::size_t units);

// The 32-bit move record of the seam re-encoded for 64-bit Windows with the file's native handle.
std::array<std::uint8_t, kNativeMoveFileDataSize> nativeMoveFileData(const MoveFileData& move, Native file);
// The 88-byte NOTIFYICONDATAA of the seam as the NOTIFYICONDATAW that Shell_NotifyIconW takes.
// Window and icon handles are 32-bit significant and widen with their sign.
std::array<std::uint8_t, kNativeNidSize> nativeNotifyIconData(const std::uint8_t* record88);

class Win32Api : public Api {
  public:
    explicit Win32Api(Calls& calls) : calls_(calls) {}
    ~Win32Api() override;
    Win32Api(const Win32Api&) = delete;
    Win32Api& operator=(const Win32Api&) = delete;

    // The system's handle behind one of ours (kNativeInvalid when it names nothing open).
    Native native(Handle h) const;

    // --- files and volumes -------------------------------------------------------------------
    Handle CreateFileW(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                       DWORD flagsAndAttributes) override;
    BOOL CloseHandle(Handle h) override;
    BOOL DeviceIoControl(Handle h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* bytesReturned) override;
    NTSTATUS NtFsControlFile(Handle h, IoStatusBlock* iosb, DWORD code, const void* in, DWORD inSize,
                             void* out, DWORD outSize) override;
    NTSTATUS NtQueryInformationFile(Handle h, IoStatusBlock* iosb, void* buffer, DWORD length,
                                    DWORD infoClass) override;
    Handle FindFirstFileW(const std::string& pattern, void* findData) override;
    BOOL FindNextFileW(Handle search, void* findData) override;
    BOOL FindClose(Handle search) override;
    DWORD SetFilePointer(Handle h, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) override;
    BOOL ReadFile(Handle h, void* buffer, DWORD toRead, DWORD* read) override;
    BOOL GetDiskFreeSpaceA(const std::string& root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                           DWORD* freeClusters, DWORD* totalClusters) override;
    BOOL GetVolumeInformationA(const std::string& root, char* volumeName, DWORD volumeNameSize, DWORD* serial,
                               DWORD* maxComponentLength, DWORD* flags, char* fileSystemName,
                               DWORD fileSystemNameSize) override;
    DWORD GetDriveTypeA(const std::string& root) override;
    DWORD GetLogicalDriveStringsA(DWORD bufferLength, char* buffer) override;
    DWORD GetWindowsDirectoryA(char* buffer, DWORD size) override;
    bool FileExists(const std::string& path) override;
    Handle OpenTextFile(const std::string& path) override;
    bool ReadTextLine(Handle h, std::string* line) override;

    // --- errors ------------------------------------------------------------------------------
    DWORD GetLastError() override { return calls_.GetLastError(); }
    void SetLastError(DWORD code) override { calls_.SetLastError(code); }
    DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer,
                         DWORD size) override;

    // --- process, token and system -----------------------------------------------------------
    int IsUserAnAdmin() override { return calls_.IsUserAnAdmin(); }
    BOOL GetVersionExA(void* osVersionInfo) override { return calls_.GetVersionExA(osVersionInfo); }
    Handle GetCurrentProcess() override;
    DWORD GetCurrentProcessId() override { return calls_.GetCurrentProcessId(); }
    BOOL IsWow64Process(Handle process, BOOL* wow64) override;
    BOOL OpenProcessToken(Handle process, DWORD access, Handle* token) override;
    BOOL LookupPrivilegeValueA(const char* systemName, const std::string& name, Luid* luid) override;
    BOOL AdjustTokenPrivileges(Handle token, BOOL disableAll, const void* newState, DWORD bufferLength,
                               void* previousState, DWORD* returnLength) override;
    Handle OpenProcess(DWORD access, BOOL inherit, DWORD processId) override;
    BOOL SetPriorityClass(Handle process, DWORD priorityClass) override;
    DWORD GetPriorityClass(Handle process) override;
    BOOL ExitWindowsEx(DWORD flags, DWORD reason) override { return calls_.ExitWindowsEx(flags, reason); }
    DWORD ExpandEnvironmentStringsA(const std::string& source, char* destination, DWORD size) override;

    // --- shell ---------------------------------------------------------------------------------
    BOOL Shell_NotifyIconA(DWORD message, const void* notifyIconData) override;
    std::intptr_t ShellExecuteA(Handle owner, const std::string& operation, const std::string& file,
                                const std::string& parameters, const std::string& directory,
                                std::int32_t showCommand) override;
    // "AllUsersDesktop" and "Desktop"; empty for any other item.
    std::string SpecialFolder(const std::string& item) override;
    bool SaveShortcut(const ShortcutSpec& shortcut) override;

    // --- registry ------------------------------------------------------------------------------
    LONG RegCreateKeyExA(HKEY hive, const std::string& subKey, DWORD reserved, const std::string& cls,
                         DWORD options, DWORD samDesired, const void* security, HKEY* result,
                         DWORD* disposition) override;
    LONG RegSetValueExA(HKEY key, const std::string& valueName, DWORD reserved, DWORD type,
                        const std::uint8_t* data, DWORD dataSize) override;
    LONG RegOpenKeyExA(HKEY hive, const std::string& subKey, DWORD options, DWORD samDesired,
                       HKEY* result) override;
    LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
                       std::uint8_t* data, DWORD* dataSize) override;
    LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD nameSize) override;
    LONG RegDeleteKeyA(HKEY key, const std::string& subKey) override;
    LONG RegCloseKey(HKEY key) override;

    // --- the disk checker library ------------------------------------------------------------
    Handle LoadLibraryA(const std::string& name) override;
    bool GetProcAddress(Handle library, const std::string& name) override;
    BOOL FreeLibrary(Handle library) override;
    void Chkdsk(Handle library, const std::string& driveRoot, const std::string& fileSystem,
                BOOL correctErrors, BOOL verbose, BOOL checkOnlyIfDirty, BOOL scanDrive,
                const ChkdskCallback& callback) override;
    std::string OemToCharA(const std::string& oem) override { return narrow(calls_.OemToWide(oem)); }

  private:
    enum class Kind { Object, Find, Token, Process, Library, Text };
    struct Entry {
        Kind kind = Kind::Object;
        Native native = kNativeInvalid;
        std::vector<std::string> lines;  // text files
        std::size_t next = 0;
    };

    Handle add(Kind kind, Native native);
    // The entry of a handle of that kind (any kind of system object when kind is Object); nullptr
    // and ERROR_INVALID_HANDLE when there is none.
    Entry* find(Handle h, Kind kind);
    Entry* findProcessLike(Handle h);
    HKEY addKey(Native key);
    // The system's key; false and ERROR_INVALID_HANDLE as the answer when it names none.
    bool nativeKey(HKEY key, Native* out) const;
    BOOL invalidHandle();

    Calls& calls_;
    std::map<Handle, Entry> handles_;
    std::map<HKEY, Native> keys_;
    Handle nextHandle_ = 0x100;
    Handle currentProcess_ = 0;
    HKEY nextKey_ = 0x1000;
};

}  // namespace tw::platform::win32
