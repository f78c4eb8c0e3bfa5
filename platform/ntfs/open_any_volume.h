// Opening a drive mapping's PATH or PATH@N as whatever it holds: a FAT or an NTFS volume, judged
// by the boot sector of the image, the device or the partition.
#pragma once

#include <memory>
#include <string>

#include "platform/volume/volume_model.h"
#include "platform/fat/open_volume.h"

namespace tw::platform::ntfs {

// True when the sector is an NTFS boot sector (its OEM name and its end mark).
bool isNtfsBootSector(const std::uint8_t* sector512);
fat::VolumeFormat ntfsFormat();

// nullptr and a message naming PATH when it cannot be opened. A volume that opened read-only
// although it could have been written (Windows hibernated on it, a journal to replay) says why in
// notice.
std::unique_ptr<emulated::VolumeModel> openVolume(const std::string& mapping, std::string* error,
                                                  fat::OpenOptions options = {}, std::string* notice = nullptr);

}  // namespace tw::platform::ntfs
