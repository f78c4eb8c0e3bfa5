#include "platform/ntfs/open_any_volume.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/ntfs/ntfs_volume.h"
#include "platform/records.h"

namespace tw::platform::ntfs {

bool isNtfsBootSector(const std::uint8_t* s) {
    return std::memcmp(s + 3, "NTFS    ", 8) == 0 && s[510] == 0x55 && s[511] == 0xAA;
}

namespace {

// What the first records of a volume that the library refused show about the reason.
struct FirstRecords {
    bool mftFound = true;  // the boot sector leads to a record (or it cannot be told)
    bool recordTooSmall = false;  // the boot sector gives records shorter than a sector
    std::uint64_t recordBytes = 0;
    int mirrorMismatch = -1;  // the first record whose copy in $MFTMirr differs, or -1
};

// A move of one of the four records the mirror keeps that was cut short between its two writes
// leaves $MFT and $MFTMirr different, and the library then refuses the volume; a boot sector
// whose fields were damaged leads to no record at all.
FirstRecords readFirstRecords(const fat::BlockDevice& device, const std::uint8_t* boot) {
    FirstRecords out;
    const std::uint64_t bytesPerCluster = std::uint64_t{getLe16(boot + 0x0B)} * boot[0x0D];
    const auto recordField = static_cast<std::int8_t>(boot[0x40]);
    const std::uint64_t recordBytes = recordField < 0 ? (recordField >= -31 ? std::uint64_t{1} << -recordField : 0)
                                                      : static_cast<std::uint64_t>(recordField) * bytesPerCluster;
    const std::uint64_t mft = getLe64(boot + 0x30), mirror = getLe64(boot + 0x38);
    // A record holds its header and update sequence in its first sector: one shorter than a
    // sector is no record (and would be read past its end below).
    if (bytesPerCluster != 0 && recordBytes < 512) {
        out.mftFound = false;
        out.recordTooSmall = true;
        out.recordBytes = recordBytes;
        return out;
    }
    if (bytesPerCluster == 0 || recordBytes > 65536 || mft > device.size() / bytesPerCluster ||
        mirror > device.size() / bytesPerCluster) {
        out.mftFound = false;
        return out;
    }
    std::vector<std::uint8_t> a(recordBytes), b(recordBytes);
    for (int i = 0; i < 4; ++i) {
        if (!device.read(mft * bytesPerCluster + i * recordBytes, a.data(), a.size()) ||
            !device.read(mirror * bytesPerCluster + i * recordBytes, b.data(), b.size()))
            return out;
        // A record that says it is another one (its number, where the record keeps it) is no
        // more the one looked for than a cluster without a record.
        const auto isRecord = [i](const std::vector<std::uint8_t>& r) {
            if (std::memcmp(r.data(), "FILE", 4) != 0) return false;
            return getLe16(r.data() + 4) < 0x30 || getLe32(r.data() + 0x2C) == static_cast<std::uint32_t>(i);
        };
        if (!isRecord(a)) {
            out.mftFound = i > 0;
            return out;
        }
        // A mirror that holds no such record is damage of its own, not a move cut short.
        if (!isRecord(b)) return out;
        if (a != b) {
            out.mirrorMismatch = i;
            return out;
        }
    }
    return out;
}

}  // namespace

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
        std::uint8_t boot[512] = {};
        if (device->read(0, boot, sizeof boot)) {
            const std::uint64_t bytesPerSector = getLe16(boot + 0x0B);
            const std::uint64_t sectors = getLe64(boot + 0x28);
            if (bytesPerSector != 0 && sectors > device->size() / bytesPerSector) {
                if (error) *error = "the volume is larger than its image or device (truncated?)";
                return nullptr;
            }
        }
        const FirstRecords first = readFirstRecords(*device, boot);
        if (first.recordTooSmall) {
            if (error)
                *error = "the boot sector gives MFT records of " + std::to_string(first.recordBytes) +
                         " bytes, which cannot be: its fields are damaged (the volume keeps a copy of its boot sector in its last sector)";
            return nullptr;
        }
        auto volume = NtfsVolume::open(std::move(device), readOnly, error);
        if (!volume && error != nullptr && !first.mftFound)
            *error = "the boot sector does not lead to the MFT: its fields are damaged (the volume keeps a copy "
                     "of its boot sector in its last sector)";
        else if (!volume && error != nullptr && first.mirrorMismatch >= 0)
            *error = "$MFTMirr does not match $MFT (record " + std::to_string(first.mirrorMismatch) +
                     "): a move cut short or damage; ntfsfix repairs it by copying $MFT's records to the mirror";
        return volume;
    };
    return f;
}

std::unique_ptr<emulated::VolumeModel> openVolume(const std::string& mapping, std::string* error,
                                                  fat::OpenOptions options, std::string* notice) {
    auto volume = fat::openMappedVolume(mapping, error, std::move(options), {fat::fatFormat(), ntfsFormat()});
    if (auto* n = dynamic_cast<NtfsVolume*>(volume.get())) {
        const fat::DriveMapping m = fat::parseDriveMapping(mapping);
        n->setCheckTarget(m.partition == 0 ? m.path : "partition " + std::to_string(m.partition) + " of " + m.path);
    }
    if (notice != nullptr) {
        notice->clear();
        if (const auto* n = dynamic_cast<const NtfsVolume*>(volume.get())) {
            *notice = n->notice();
            // Writable, a damaged volume is stopped by the disk check instead, which says why.
            if (notice->empty() && !n->damage().empty() && !n->writable())
                *notice = "the volume is damaged (" + n->damage() + "); it is opened read-only";
        }
    }
    return volume;
}

}  // namespace tw::platform::ntfs
