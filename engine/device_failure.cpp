/*
 * Separates storage failures from other error codes and records them in the shared volume state,
 * which asks the run to stop.
 */
#include "engine/device_failure.h"

namespace tw::engine {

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

bool NoteDeviceFailure(Engine& e, platform::DWORD code) {
    if (!IsDeviceFailure(code)) return false;
    // A later failure never replaces the first: ERROR_CRC, then ERROR_NOT_READY, leaves ERROR_CRC.
    if (e.vs.VolumeFailure == platform::ERROR_SUCCESS) e.vs.VolumeFailure = code;
    e.vs.StopRequested = true;
    return true;
}

}  // namespace tw::engine
