// The drives a Windows user maps with --volume: FAT12, FAT16 and FAT32 images, devices and
// partitions. The Windows build carries no NTFS backend, so an NTFS volume is recognised and
// refused with a message that says so, not taken for a damaged FAT one.
#pragma once

#include <memory>
#include <string>

#include "platform/volume/volume_model.h"
#include "platform/fat/open_volume.h"

namespace tw::platform::win32 {

// What the refusal of an NTFS volume says.
inline constexpr const char* kNtfsNotSupported =
    "NTFS images are not supported on Windows: the Windows build works on FAT12, FAT16 and FAT32 volumes "
    "only "
    "(the Linux build works on NTFS too)";

// PATH or PATH@N opened as a FAT volume; nullptr and a message naming PATH otherwise.
std::unique_ptr<emulated::VolumeModel> openMappedImage(const std::string& mapping, std::string* error,
                                                       fat::OpenOptions options = {});

}  // namespace tw::platform::win32
