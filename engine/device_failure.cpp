#include "engine/device_failure.h"

namespace tw::engine {
namespace {

void remember(Engine& e, platform::DWORD code) {
    if (e.vs.VolumeFailure == platform::ERROR_SUCCESS) e.vs.VolumeFailure = code;
    e.vs.StopRequested = true;
}

// The volume says it takes no more writes.
bool volumeReadOnly(Engine& e, const std::string& driveRoot) {
    if (driveRoot.size() < 2) return false;
    // The move's own error stays the last one, for the mover's log line.
    const platform::DWORD last = e.api.GetLastError();
    platform::DWORD flags = 0;
    const bool answered = e.api.GetVolumeInformationA(driveRoot.substr(0, 2) + "\\", nullptr, 0, nullptr, nullptr,
                                                      &flags, nullptr, 0) != 0;
    e.api.SetLastError(last);
    return answered && (flags & platform::FILE_READ_ONLY_VOLUME) != 0;
}

}  // namespace

bool IsDeviceFailure(platform::DWORD code) {
    switch (code) {
        case platform::ERROR_WRITE_FAULT:
        case platform::ERROR_READ_FAULT:
        case platform::ERROR_IO_DEVICE:
        case platform::ERROR_DISK_FULL:
        case platform::ERROR_WRITE_PROTECT:
        case platform::ERROR_DEVICE_NOT_CONNECTED:
        case platform::ERROR_NOT_READY:
        case platform::ERROR_CRC:
            return true;
        default:
            return false;
    }
}

bool IsMoveDeviceFailure(Engine& e, const std::string& driveRoot, platform::DWORD code) {
    if (code == platform::ERROR_SUCCESS) return false;
    if (code != platform::ERROR_DISK_FULL && IsDeviceFailure(code)) return true;
    // Whatever the code, a volume that stopped taking writes under the move has failed.
    return volumeReadOnly(e, driveRoot);
}

bool NoteDeviceFailure(Engine& e, platform::DWORD code) {
    if (!IsDeviceFailure(code)) return false;
    remember(e, code);
    return true;
}

bool NoteMoveFailure(Engine& e, const std::string& driveRoot, platform::DWORD code) {
    if (code == platform::ERROR_SUCCESS || !IsMoveDeviceFailure(e, driveRoot, code)) return false;
    remember(e, code);
    return true;
}

}  // namespace tw::engine
