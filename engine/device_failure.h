// Failures of the storage itself (a write or flush that the device refused, a full disk, a device
// that went away), told apart from the moves a file system refuses as a matter of course (a
// target in use, a file that is locked): those make a mover try the next run; these end the pass.
#pragma once

#include "engine/engine.h"

namespace tw::engine {

// True for the codes a failing device gives: ERROR_WRITE_FAULT, ERROR_READ_FAULT,
// ERROR_IO_DEVICE, ERROR_DISK_FULL, ERROR_WRITE_PROTECT, ERROR_DEVICE_NOT_CONNECTED,
// ERROR_NOT_READY, ERROR_CRC.
bool IsDeviceFailure(platform::DWORD code);

// When code is such a failure: remembers the first one of the pass in VolumeFailure, sets
// StopRequested so the run ends after the current file, and returns true.
bool NoteDeviceFailure(Engine& e, platform::DWORD code);

}  // namespace tw::engine
