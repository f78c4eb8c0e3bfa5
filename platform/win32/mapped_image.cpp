/*
 * Opens a mapping against two formats in order: the working FAT one, then an NTFS entry that takes
 * part in recognition only to turn the volume away. Because that entry has the same callbacks as a
 * working format, the choice between mounting and refusing needs no special case here.
 */
#include "platform/win32/mapped_image.h"

#include <cstring>
#include <utility>
#include <vector>

namespace tw::platform::win32 {
namespace {

// An NTFS boot sector: its OEM name and its end mark.
bool ntfsBootSector(const std::uint8_t* s) {
    return std::memcmp(s + 3, "NTFS    ", 8) == 0 && s[510] == 0x55 && s[511] == 0xAA;
}

fat::VolumeFormat refusedNtfs() {
    fat::VolumeFormat f;
    f.name = "NTFS";
    f.recognises = [](const std::uint8_t* sector, std::uint64_t, std::string* why) {
        if (ntfsBootSector(sector)) return true;
        if (why) *why = "not an NTFS boot sector";
        return false;
    };
    // Type 0x07 in a partition table is shared by NTFS and exFAT, so it does not prove NTFS by
    // itself.
    f.carries = [](std::uint8_t type) { return type == 0x07; };
    f.open = [](std::unique_ptr<fat::BlockDevice>, bool,
                std::string* error) -> std::unique_ptr<emulated::VolumeModel> {
        if (error) *error = kNtfsNotSupported;
        return nullptr;
    };
    return f;
}

}  // namespace

std::unique_ptr<emulated::VolumeModel> openMappedImage(const std::string& mapping, std::string* error,
                                                       fat::OpenOptions options) {
    return fat::openMappedVolume(mapping, error, std::move(options), {fat::fatFormat(), refusedNtfs()});
}

}  // namespace tw::platform::win32
