// The Win32 personality over volume models: drive letters map to VolumeModels, and every Windows
// convention the engine relies on lives here once (handles, "\\?\" and "\\.\" paths, the open
// rules, 1024-pair retrieval batches, bitmap windows, ERROR_MORE_DATA, stream chains, directory
// searches, drive queries, raw reads). Calls about the machine and the user go to HostServices.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/emulated/host.h"
#include "platform/emulated/on_demand_volume.h"
#include "platform/volume/volume_model.h"

namespace tw::platform::emulated {

class EmulatedApi : public Api {
  public:
    // The host must outlive the personality; its setLastError is wired to this personality's
    // last error (one personality per host).
    explicit EmulatedApi(HostServices& host);
    ~EmulatedApi() override;
    EmulatedApi(const EmulatedApi&) = delete;
    EmulatedApi& operator=(const EmulatedApi&) = delete;

    // Maps a drive letter (either case) to a model; a model already there is replaced and the
    // handles open on it become invalid.
    void mount(char letter, std::unique_ptr<VolumeModel> model);
    // A drive mapped read-only on purpose (a write-protected card the program lists for analysis
    // and reports): it does not count against IsUserAnAdmin; its passes stop at their first move.
    void markReadOnlyByChoice(char letter);
    // Maps a drive letter to a device that is held only while it is the drive being worked on:
    // the first call that reaches a drive other than the last one reached opens it, and closes
    // (cleanly) every other such drive that has no handle open; one that still has handles is
    // closed when its last handle closes. A drive whose open fails reads as not mapped until
    // another drive has been worked on, and onOpenFailed is told why.
    void mountOnDemand(char letter, std::unique_ptr<OnDemandVolume> model);
    std::function<void(char letter, const std::string& error)> onOpenFailed;
    // Nullptr when the letter is not mapped (or its device could not be opened). A drive mapped
    // on demand becomes the one worked on.
    VolumeModel* volume(char letter);
    // Closes every handle, closes every volume cleanly and destroys its model. False when a volume
    // could not be closed cleanly (its last writes or its clean mark failed); `failed` then names
    // the drives ("C:, E:").
    bool unmountAll(std::string* failed = nullptr);
    void setWindowsDirectory(std::string directory) { windowsDirectory_ = std::move(directory); }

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
    DWORD GetLastError() override { return lastError_; }
    void SetLastError(DWORD code) override { lastError_ = code; }
    DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer,
                         DWORD size) override;

    // --- process, token and system -----------------------------------------------------------
    // 1 when at least one volume is mapped and every mapped volume can be written.
    int IsUserAnAdmin() override;
    BOOL GetVersionExA(void* osVersionInfo) override { return host_.GetVersionExA(osVersionInfo); }
    Handle GetCurrentProcess() override { return host_.GetCurrentProcess(); }
    DWORD GetCurrentProcessId() override { return host_.GetCurrentProcessId(); }
    BOOL IsWow64Process(Handle process, BOOL* wow64) override { return host_.IsWow64Process(process, wow64); }
    BOOL OpenProcessToken(Handle process, DWORD access, Handle* token) override {
        return host_.OpenProcessToken(process, access, token);
    }
    BOOL LookupPrivilegeValueA(const char* systemName, const std::string& name, Luid* luid) override {
        return host_.LookupPrivilegeValueA(systemName, name, luid);
    }
    BOOL AdjustTokenPrivileges(Handle token, BOOL disableAll, const void* newState, DWORD bufferLength,
                               void* previousState, DWORD* returnLength) override {
        return host_.AdjustTokenPrivileges(token, disableAll, newState, bufferLength, previousState,
                                           returnLength);
    }
    Handle OpenProcess(DWORD access, BOOL inherit, DWORD processId) override {
        return host_.OpenProcess(access, inherit, processId);
    }
    BOOL SetPriorityClass(Handle process, DWORD priorityClass) override {
        return host_.SetPriorityClass(process, priorityClass);
    }
    DWORD GetPriorityClass(Handle process) override { return host_.GetPriorityClass(process); }
    BOOL ExitWindowsEx(DWORD flags, DWORD reason) override { return host_.ExitWindowsEx(flags, reason); }
    DWORD ExpandEnvironmentStringsA(const std::string& source, char* destination, DWORD size) override {
        return host_.ExpandEnvironmentStringsA(source, destination, size);
    }

    // --- shell ---------------------------------------------------------------------------------
    BOOL Shell_NotifyIconA(DWORD message, const void* notifyIconData) override {
        return host_.Shell_NotifyIconA(message, notifyIconData);
    }
    std::intptr_t ShellExecuteA(Handle owner, const std::string& operation, const std::string& file,
                                const std::string& parameters, const std::string& directory,
                                std::int32_t showCommand) override {
        return host_.ShellExecuteA(owner, operation, file, parameters, directory, showCommand);
    }
    std::string SpecialFolder(const std::string& item) override { return host_.SpecialFolder(item); }
    bool SaveShortcut(const ShortcutSpec& shortcut) override { return host_.SaveShortcut(shortcut); }

    // --- registry ------------------------------------------------------------------------------
    LONG RegCreateKeyExA(HKEY hive, const std::string& subKey, DWORD reserved, const std::string& cls,
                         DWORD options, DWORD samDesired, const void* security, HKEY* result,
                         DWORD* disposition) override {
        return host_.RegCreateKeyExA(hive, subKey, reserved, cls, options, samDesired, security, result,
                                     disposition);
    }
    LONG RegSetValueExA(HKEY key, const std::string& valueName, DWORD reserved, DWORD type,
                        const std::uint8_t* data, DWORD dataSize) override {
        return host_.RegSetValueExA(key, valueName, reserved, type, data, dataSize);
    }
    LONG RegOpenKeyExA(HKEY hive, const std::string& subKey, DWORD options, DWORD samDesired,
                       HKEY* result) override {
        return host_.RegOpenKeyExA(hive, subKey, options, samDesired, result);
    }
    LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved, DWORD* type,
                       std::uint8_t* data, DWORD* dataSize) override {
        return host_.RegEnumValueA(key, index, name, nameLength, reserved, type, data, dataSize);
    }
    LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD nameSize) override {
        return host_.RegEnumKeyA(key, index, name, nameSize);
    }
    LONG RegDeleteKeyA(HKEY key, const std::string& subKey) override {
        return host_.RegDeleteKeyA(key, subKey);
    }
    LONG RegCloseKey(HKEY key) override { return host_.RegCloseKey(key); }

    // --- the disk checker library ------------------------------------------------------------
    // Only "fmifs.dll" loads (case-insensitive); it exports "Chkdsk".
    Handle LoadLibraryA(const std::string& name) override;
    bool GetProcAddress(Handle library, const std::string& name) override;
    BOOL FreeLibrary(Handle library) override;
    // Reports the volume's checker text as OUTPUT messages, one per line ("C: " before each), then
    // one DONE message: 1 for a clean mapped volume, 0 for a dirty or unmapped one.
    void Chkdsk(Handle library, const std::string& driveRoot, const std::string& fileSystem,
                BOOL correctErrors, BOOL verbose, BOOL checkOnlyIfDirty, BOOL scanDrive,
                const ChkdskCallback& callback) override;
    std::string OemToCharA(const std::string& oem) override { return host_.OemToCharA(oem); }
    // Also receives the checker's lines, the first time a mapped volume is checked (the console
    // prints them, as a checker run from a terminal would).
    std::function<void(const std::string& line)> checkerOutput;

  private:
    enum class Kind { Device, Item, Find, Text, Library };
    struct OpenObject {
        Kind kind = Kind::Item;
        char letter = 0;
        NodeId node = 0;
        std::string stream;              // named stream of an item handle, "" for the main stream
        std::uint64_t position = 0;      // device: byte offset of the next read
        std::vector<DirEntry> entries;   // find: the matching entries
        std::size_t next = 0;            // find / text: the next entry or line
        std::vector<std::string> lines;  // text
    };
    struct ItemPath {
        char letter = 0;
        std::vector<std::string> components;  // below the root; empty for the root
        std::string stream;
    };
    // Where a path leads: the volume, the item, or the error a failed resolution gives.
    struct Resolved {
        VolumeModel* model = nullptr;
        char letter = 0;
        NodeId node = 0;
        std::string stream;
        DWORD error = ERROR_SUCCESS;
    };

    Handle fail(DWORD error, Handle result = INVALID_HANDLE_VALUE);
    BOOL failBool(DWORD error);
    Handle newHandle(OpenObject object);
    OpenObject* object(Handle h, Kind kind);
    VolumeModel* modelOf(const OpenObject& o);
    VolumeModel* modelForRoot(const std::string& root, char* letter = nullptr);
    Resolved resolve(const std::string& path, bool withStream);
    void dropHandlesOf(char letter);
    bool inUse(char letter) const;
    // Closes the drive mapped on demand unless it is the one worked on or has handles open.
    void releaseIfIdle(char letter);

    BOOL volumeBitmap(OpenObject& device, const void* in, DWORD inSize, void* out, DWORD outSize,
                      DWORD* bytesReturned);
    BOOL retrievalPointers(OpenObject& item, const void* in, DWORD inSize, void* out, DWORD outSize,
                           DWORD* bytesReturned);
    BOOL moveFile(OpenObject& device, const void* in, DWORD inSize);
    BOOL smart(OpenObject& device, DWORD code, void* out, DWORD outSize, DWORD* bytesReturned);
    bool nextFindEntry(OpenObject& find, void* findData);

    HostServices& host_;
    std::map<char, std::unique_ptr<VolumeModel>> volumes_;
    std::set<char> readOnlyByChoice_;
    std::set<char> onDemand_;
    char working_ = 0;               // the drive the last call reached
    std::string failedReleases_;     // drives whose close on release was not clean ("C:, E:")
    std::map<Handle, OpenObject> handles_;
    Handle nextHandle_ = 0x100;
    DWORD lastError_ = ERROR_SUCCESS;
    std::string windowsDirectory_ = "C:\\WINDOWS";
    std::set<const VolumeModel*> checkerReported_;  // whose checker text went to checkerOutput
};

}  // namespace tw::platform::emulated
