// A Windows machine whose drives are volume images, beneath the call table of the Win32
// personality: the file and volume calls (device and file opens, the volume bitmap, retrieval
// pointers, the move, the NTFS volume data, stream information, directory searches, raw reads,
// the drive queries, the disk checker, S.M.A.R.T.) are answered from mapped volumes through our
// own backends, in the system's types (UTF-16 text, 64-bit handles, the 64-bit move record), the
// way Windows answers them. Everything about the machine and the user (version, token,
// privileges, registry, shell, priority, power-off, message texts) goes to another call table,
// the running system's in the test program.
//
// The Windows conventions of the volume calls are the emulated personality's (one place for
// them); what the system adds beneath the call table is answered here: the move record's 8-byte
// handle, the FAT file system's refusal to move the first cluster of a directory, the bytes of a
// file read through its handle, the checker's 64-bit text record.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "platform/emulated/emulated_api.h"
#include "platform/win32/calls.h"

namespace tw::testing {

class SimCalls : public platform::win32::Calls {
  public:
    using Native = platform::win32::Native;
    using DWORD = platform::DWORD;
    using BOOL = platform::BOOL;
    using LONG = platform::LONG;
    using NTSTATUS = platform::NTSTATUS;

    // Both must outlive the table. The drives are those mapped in `volumes`; no other drive
    // exists on this machine.
    SimCalls(platform::emulated::EmulatedApi& volumes, platform::win32::Calls& system)
        : volumes_(volumes), system_(system) {}

    // The most retrieval pairs one answer holds (0: as many as the buffer takes, as Windows
    // gives them). A smaller figure makes every layout read take several answers.
    std::size_t pairsPerAnswer = 0;
    // The 512-byte S.M.A.R.T. attribute data of the disk under a drive (by its letter). A drive
    // without it answers as an image does: a disk without S.M.A.R.T.
    std::map<char, std::array<std::uint8_t, 512>> smartData;
    // How many handles of the volumes are open (the test's leak check).
    std::size_t openHandles() const { return objects_.size(); }
    // Moves to answer with an error of their own instead of making them, by their ordinal (from 1)
    // among the records that reach the file system's own move (past the record checks and FAT's
    // refusal of a directory's first cluster): what a cluster taken meanwhile (5), a file in use
    // (32), a full disk (112) or a failing device (1117, 21) gives.
    std::map<std::size_t, DWORD> refusals;
    // Every move record that reached the volumes, as Windows would have received it.
    struct Move {
        std::u16string path;  // of the file whose handle the record names
        std::int64_t startingVcn = 0;
        std::int64_t startingLcn = 0;
        std::uint32_t clusterCount = 0;
        DWORD error = 0;  // 0 when the move was made
    };
    std::vector<Move> moves;

    // --- errors ------------------------------------------------------------------------------
    DWORD GetLastError() override { return lastError_; }
    void SetLastError(DWORD code) override;
    DWORD FormatMessageW(DWORD messageId, DWORD languageId, char16_t* buffer, DWORD size) override;

    // --- files and volumes -------------------------------------------------------------------
    Native CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition,
                       DWORD flagsAndAttributes) override;
    BOOL CloseHandle(Native h) override;
    BOOL DeviceIoControl(Native h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* bytesReturned) override;
    NTSTATUS NtFsControlFile(Native h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                             platform::IoStatusBlock* iosb) override;
    NTSTATUS NtQueryInformationFile(Native h, void* buffer, DWORD length, DWORD infoClass,
                                    platform::IoStatusBlock* iosb) override;
    Native FindFirstFileW(const char16_t* pattern, void* findData) override;
    BOOL FindNextFileW(Native search, void* findData) override;
    BOOL FindClose(Native search) override;
    DWORD SetFilePointer(Native h, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) override;
    BOOL ReadFile(Native h, void* buffer, DWORD toRead, DWORD* read) override;
    BOOL GetDiskFreeSpaceW(const char16_t* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                           DWORD* freeClusters, DWORD* totalClusters) override;
    BOOL GetVolumeInformationW(const char16_t* root, char16_t* volumeName, DWORD volumeNameSize, DWORD* serial,
                               DWORD* maxComponentLength, DWORD* flags, char16_t* fileSystemName,
                               DWORD fileSystemNameSize) override;
    DWORD GetDriveTypeW(const char16_t* root) override;
    DWORD GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) override;
    DWORD GetWindowsDirectoryW(char16_t* buffer, DWORD size) override;
    DWORD GetFileAttributesW(const char16_t* path) override;

    // --- process, token and system: the machine's own ------------------------------------------
    // An administrator when every drive can be written.
    int IsUserAnAdmin() override { return volumes_.IsUserAnAdmin(); }
    BOOL GetVersionExA(void* info) override { return pass(system_.GetVersionExA(info)); }
    Native GetCurrentProcess() override { return system_.GetCurrentProcess(); }
    DWORD GetCurrentProcessId() override { return system_.GetCurrentProcessId(); }
    BOOL IsWow64Process(Native process, BOOL* wow64) override { return pass(system_.IsWow64Process(process, wow64)); }
    BOOL OpenProcessToken(Native process, DWORD access, Native* token) override {
        return pass(system_.OpenProcessToken(process, access, token));
    }
    BOOL LookupPrivilegeValueW(const char16_t* systemName, const char16_t* name, platform::Luid* luid) override {
        return pass(system_.LookupPrivilegeValueW(systemName, name, luid));
    }
    BOOL AdjustTokenPrivileges(Native token, BOOL disableAll, const void* newState, DWORD bufferLength,
                               void* previousState, DWORD* returnLength) override {
        return pass(system_.AdjustTokenPrivileges(token, disableAll, newState, bufferLength, previousState,
                                                  returnLength));
    }
    Native OpenProcess(DWORD access, BOOL inherit, DWORD processId) override {
        const Native n = system_.OpenProcess(access, inherit, processId);
        lastError_ = system_.GetLastError();
        return n;
    }
    BOOL SetPriorityClass(Native process, DWORD priorityClass) override {
        return pass(system_.SetPriorityClass(process, priorityClass));
    }
    DWORD GetPriorityClass(Native process) override {
        const DWORD c = system_.GetPriorityClass(process);
        lastError_ = system_.GetLastError();
        return c;
    }
    BOOL ExitWindowsEx(DWORD flags, DWORD reason) override { return pass(system_.ExitWindowsEx(flags, reason)); }
    DWORD ExpandEnvironmentStringsW(const char16_t* source, char16_t* destination, DWORD size) override {
        const DWORD n = system_.ExpandEnvironmentStringsW(source, destination, size);
        lastError_ = system_.GetLastError();
        return n;
    }

    // --- shell and registry: the machine's own -------------------------------------------------
    BOOL Shell_NotifyIconW(DWORD message, const void* data) override {
        return pass(system_.Shell_NotifyIconW(message, data));
    }
    std::intptr_t ShellExecuteW(Native owner, const char16_t* operation, const char16_t* file,
                                const char16_t* parameters, const char16_t* directory,
                                std::int32_t showCommand) override {
        return system_.ShellExecuteW(owner, operation, file, parameters, directory, showCommand);
    }
    std::u16string FolderPath(int csidl) override { return system_.FolderPath(csidl); }
    bool SaveShellLink(const platform::win32::WideShortcut& shortcut) override {
        return system_.SaveShellLink(shortcut);
    }
    LONG RegCreateKeyExW(Native key, const char16_t* subKey, DWORD options, DWORD sam, Native* result,
                         DWORD* disposition) override {
        return system_.RegCreateKeyExW(key, subKey, options, sam, result, disposition);
    }
    LONG RegSetValueExW(Native key, const char16_t* name, DWORD type, const std::uint8_t* data,
                        DWORD size) override {
        return system_.RegSetValueExW(key, name, type, data, size);
    }
    LONG RegOpenKeyExW(Native key, const char16_t* subKey, DWORD options, DWORD sam, Native* result) override {
        return system_.RegOpenKeyExW(key, subKey, options, sam, result);
    }
    LONG RegEnumValueW(Native key, DWORD index, char16_t* name, DWORD* nameLength, DWORD* type,
                       std::uint8_t* data, DWORD* dataSize) override {
        return system_.RegEnumValueW(key, index, name, nameLength, type, data, dataSize);
    }
    LONG RegEnumKeyW(Native key, DWORD index, char16_t* name, DWORD size) override {
        return system_.RegEnumKeyW(key, index, name, size);
    }
    LONG RegDeleteKeyW(Native key, const char16_t* subKey) override { return system_.RegDeleteKeyW(key, subKey); }
    LONG RegCloseKey(Native key) override { return system_.RegCloseKey(key); }

    // --- the disk checker: the drives' own ------------------------------------------------------
    Native LoadLibraryW(const char16_t* name) override;
    bool GetProcAddress(Native library, const char* name) override;
    BOOL FreeLibrary(Native library) override;
    bool Chkdsk(Native library, const char16_t* driveRoot, const char16_t* fileSystem, BOOL correctErrors,
                BOOL verbose, BOOL checkOnlyIfDirty, BOOL scanDrive,
                const platform::win32::NativeChkdskCallback& callback) override;
    std::u16string OemToWide(const std::string& oem) override { return system_.OemToWide(oem); }

  private:
    enum class Kind { Object, Find, Library };
    struct Object {
        Kind kind = Kind::Object;
        platform::Handle inner = 0;  // the emulated personality's handle
        std::u16string path;         // as opened
        bool directory = false;
        bool device = false;
        std::string content;  // a file's main stream, read on its first ReadFile
        bool contentRead = false;
        std::uint64_t position = 0;
    };

    // True when the path (any of "X:\...", "\\?\X:\...", "\\.\X:") lies on a mapped drive.
    bool onVolumes(const std::u16string& path) const;
    Native add(Object object);
    Object* find(Native h, Kind kind);
    BOOL pass(BOOL result) {
        lastError_ = system_.GetLastError();
        return result;
    }
    // The personality's answer with its last error taken over.
    template <typename T>
    T take(T result) {
        lastError_ = volumes_.GetLastError();
        return result;
    }
    BOOL fail(DWORD error) {
        lastError_ = error;
        return 0;
    }
    BOOL moveFile(Object& device, const void* in, DWORD inSize);
    BOOL smart(const std::array<std::uint8_t, 512>& data, DWORD code, void* out, DWORD outSize,
               DWORD* bytesReturned);
    bool readContent(Object& file);

    platform::emulated::EmulatedApi& volumes_;
    platform::win32::Calls& system_;
    std::map<Native, Object> objects_;
    Native next_ = 0x0000510000000000ull;  // beyond 32 bits, as 64-bit handles may be
    DWORD lastError_ = 0;
    std::size_t movesAsked_ = 0;  // records that reached the file system's own move
};

}  // namespace tw::testing
