// Failures of the storage itself (a write or flush that the device refused, a full disk under a
// write, a device that went away), told apart from the moves a file system refuses as a matter of
// course (a target in use, a file that is locked, too little room for the file's records): those
// make a mover try the next run; these end the pass. Which is which depends on the call that
// failed, not on the code alone.
#pragma once

#include <string>

#include "engine/engine.h"

namespace tw::engine {

// True for the codes a failing device gives to a read, a write or a flush: ERROR_WRITE_FAULT,
// ERROR_READ_FAULT, ERROR_IO_DEVICE, ERROR_DISK_FULL, ERROR_WRITE_PROTECT,
// ERROR_DEVICE_NOT_CONNECTED, ERROR_NOT_READY, ERROR_CRC.
bool IsDeviceFailure(platform::DWORD code);

// True when a refused move on the volume of driveRoot ("C:\") means the volume failed: an I/O
// error, a device gone, write protection, a device not ready. A disk-full or access-denied answer
// is the file system declining that one move (no room for the file's records, a cluster it will
// not give), as is any other refusal, so the mover goes on, unless the volume has meanwhile become
// read-only: then its storage failed under the move and stopped taking writes, whatever code the
// storage gave.
bool IsMoveDeviceFailure(Engine& e, const std::string& driveRoot, platform::DWORD code);

// When code is such a failure: remembers the first one of the pass in VolumeFailure, sets
// StopRequested so the run ends after the current file, and returns true.
bool NoteDeviceFailure(Engine& e, platform::DWORD code);
// The same for the answer to a move, judged by IsMoveDeviceFailure.
bool NoteMoveFailure(Engine& e, const std::string& driveRoot, platform::DWORD code);

}  // namespace tw::engine
