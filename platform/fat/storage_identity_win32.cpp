// What a path reaches, and holds on it, on Windows. The system keeps other programs out itself
// (the file or device is opened sharing nothing for writing), so a claim only guards against two
// drives of this process on the same bytes.
#include "platform/fat/storage_identity.h"
#include "platform/records.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

// After our own headers: the system's macros would otherwise rewrite the seam's constants.
#include <windows.h>

namespace tw::platform::fat {

std::optional<StorageIdentity> identifyStorage(const std::string& path, std::string* error) {
    StorageIdentity id;
    id.lockPath = path;
    if (path.rfind("\\\\.\\", 0) == 0) {
        // A device is named by its path: "\\.\E:" and "\\.\PhysicalDrive1" are told apart by name only.
        id.kind = StorageIdentity::Kind::Disk;
        id.device = std::hash<std::string>{}(path);
        return id;
    }
    // A file is its volume's serial number and its index there, whatever name reached it.
    const std::string bytes = utf8ToUtf16le(path);
    std::wstring wide(bytes.size() / 2, L'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    const HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    if (!known) {
        if (error) *error = path + " cannot be opened";
        return std::nullopt;
    }
    id.kind = StorageIdentity::Kind::File;
    id.device = info.dwVolumeSerialNumber;
    id.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.length = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return id;
}

std::unique_ptr<StorageClaim> StorageClaim::acquire(const StorageIdentity& storage, bool write,
                                                    const std::string& path, const std::string& drive,
                                                    std::string* error) {
    std::unique_ptr<StorageClaim> claim(new StorageClaim());
    claim->storage_ = storage;
    claim->write_ = write;
    claim->path_ = path;
    claim->drive_ = drive;
    const std::unique_lock<std::mutex> lock = lockHolds();
    if (const std::string clash = clashHere(storage, write, path, drive); !clash.empty()) {
        if (error) *error = clash;
        return nullptr;
    }
    claim->enterHold();
    return claim;
}

StorageClaim::~StorageClaim() {
    leaveHold();
}

std::string processHolding(const std::string&) {
    return "";
}

}  // namespace tw::platform::fat
