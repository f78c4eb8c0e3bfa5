#include "platform/ntfs/open_any_volume.h"

#include <cstring>

#include "platform/ntfs/ntfs_volume.h"
#include "platform/records.h"

namespace tw::platform::ntfs {

bool isNtfsBootSector(const std::uint8_t* s) {
    return std::memcmp(s + 3, "NTFS    ", 8) == 0 && s[510] == 0x55 && s[511] == 0xAA;
}

fat::VolumeFormat ntfsFormat() {
    fat::VolumeFormat f;
    f.name = "NTFS";
    f.recognises = [](const std::uint8_t* sector, std::uint64_t, std::string* why) {
        if (isNtfsBootSector(sector)) return true;
        if (why) *why = "not an NTFS boot sector";
        return false;
    };
    f.carries = [](std::uint8_t type) { return type == 0x07; };
    f.open = [](std::unique_ptr<fat::BlockDevice> device, bool readOnly,
                std::string* error) -> std::unique_ptr<emulated::VolumeModel> {
        // A volume cut short (a partial copy, a partition table that promises more) is said to
        // be so, before the library meets the missing bytes as a bare read error.
        std::uint8_t boot[512];
        if (device->read(0, boot, sizeof boot)) {
            const std::uint64_t bytesPerSector = getLe16(boot + 0x0B);
            const std::uint64_t sectors = getLe64(boot + 0x28);
            if (bytesPerSector != 0 && sectors > device->size() / bytesPerSector) {
                if (error) *error = "the volume is larger than its image or device (truncated?)";
                return nullptr;
            }
        }
        return NtfsVolume::open(std::move(device), readOnly, error);
    };
    return f;
}

std::unique_ptr<emulated::VolumeModel> openVolume(const std::string& mapping, std::string* error,
                                                  fat::OpenOptions options, std::string* notice) {
    auto volume = fat::openMappedVolume(mapping, error, std::move(options), {fat::fatFormat(), ntfsFormat()});
    if (notice != nullptr) {
        notice->clear();
        if (const auto* n = dynamic_cast<const NtfsVolume*>(volume.get())) {
            *notice = n->notice();
            if (notice->empty() && !n->damage().empty())
                *notice = "the volume is damaged (" + n->damage() + "); it is opened read-only";
        }
    }
    return volume;
}

}  // namespace tw::platform::ntfs
