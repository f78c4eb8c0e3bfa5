// What the emulated Win32 personality needs of a volume's storage. The personality owns every
// Windows convention (handles, path parsing, open rules, retrieval batches, bitmap windows,
// ERROR_MORE_DATA); a model only knows its clusters and its tree. The personality above and the
// volumes that realise it (fat/, ntfs/, memory/) both look down on this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/api.h"

namespace tw::platform::volume {

using NodeId = std::uint64_t;

// One run of a stream, as retrieval pointers report it: the file-relative cluster just past the
// run and the first volume cluster (-1 for a stretch without clusters).
struct Extent {
    std::int64_t nextVcn = 0;
    std::int64_t lcn = -1;
};

struct DirEntry {
    std::string name;       // long name as listed ("." and ".." included where the volume lists them)
    std::string shortName;  // 8.3 name, empty when the long name is one
    DWORD attributes = 0;   // FILE_ATTRIBUTE_*
    std::uint64_t size = 0;
    NodeId node = 0;        // the item the entry names (for "." and "..", the directory they name)
};

// What a real NTFS volume knows of itself beyond its MFT zone; a model without it has the
// personality derive the figures from its "$MFT" file.
struct NtfsFigures {
    std::int64_t mftStartLcn = 0;
    std::int64_t mftMirrorLcn = 0;
    std::uint64_t mftValidBytes = 0;
    std::uint32_t recordBytes = 1024;
};

enum class OpenRefusal {
    None,
    SharingViolation,  // held open by another program: ERROR_SHARING_VIOLATION on every attempt
    AccessDenied,      // ERROR_ACCESS_DENIED on every attempt
};

class VolumeModel {
public:
    virtual ~VolumeModel() = default;

    // Identity and figures.
    virtual std::string fileSystemName() const = 0;  // "NTFS", "FAT" or "FAT32", as Windows reports it
    virtual std::string label() const = 0;
    virtual std::uint32_t serialNumber() const = 0;
    virtual std::uint32_t bytesPerSector() const = 0;
    virtual std::uint32_t sectorsPerCluster() const = 0;
    virtual std::int64_t totalClusters() const = 0;
    virtual std::int64_t freeClusters() const = 0;
    virtual DWORD driveType() const = 0;  // DRIVE_FIXED or DRIVE_REMOVABLE
    // True when the volume could be opened for writing (the emulated administrator test).
    virtual bool writable() const = 0;

    // Allocation bitmap: count bits from startLcn (a multiple of 8) into out, least significant
    // bit first, set = in use; clusters past the volume read as zero.
    virtual void readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const = 0;
    // The same read for a storage that can fail: ERROR_SUCCESS, or the I/O error met (out is then
    // unspecified). The personality reads the bitmap through this call.
    virtual DWORD readBitmapChecked(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) {
        readBitmap(startLcn, count, out);
        return ERROR_SUCCESS;
    }

    // Makes every write the model still holds durable and, with nothing pending, leaves the
    // volume marked clean; ERROR_SUCCESS or the error of a write that failed. The personality
    // calls it when a device handle closes and before a dirty check.
    virtual DWORD settle() { return ERROR_SUCCESS; }
    // Closes the volume cleanly: what is pending made durable, the volume marked clean again.
    // False when that or an earlier write failed, so that the failure is not taken for success.
    virtual bool close() { return true; }

    // The tree.
    virtual NodeId root() const = 0;
    // Entries in the order the file system keeps them; nullopt when node is not a directory.
    virtual std::optional<std::vector<DirEntry>> list(NodeId dir) const = 0;
    // The child of dir with that name, compared as the file system compares names (case-insensitive).
    virtual std::optional<NodeId> lookup(NodeId dir, const std::string& name) const = 0;
    virtual DWORD attributes(NodeId node) const = 0;
    // Names of the named data streams of a file (without ':' and ':$DATA'); empty on FAT.
    virtual std::vector<std::string> streams(NodeId node) const = 0;
    // Runs of a stream ("" is the main stream); empty when it has no clusters. nullopt when the
    // item cannot be read (a damaged chain).
    virtual std::optional<std::vector<Extent>> extents(NodeId node, const std::string& stream) const = 0;
    virtual OpenRefusal openRefusal(NodeId node) const { return OpenRefusal::None; }

    // Moves count clusters of a stream from startVcn to targetLcn.. (all allocated clusters of the
    // range; the range lies inside the stream). Returns ERROR_SUCCESS, or an error code and
    // changes nothing (targets in use or past the volume, an unmovable item, an I/O error).
    virtual DWORD moveClusters(NodeId node, const std::string& stream, std::int64_t startVcn, std::int64_t count,
                               std::int64_t targetLcn) = 0;

    // Raw read of the volume's bytes (the boot sector); false past the end or on an I/O error.
    virtual bool readBytes(std::uint64_t offset, std::uint32_t count, std::uint8_t* out) const = 0;
    // Content of a file's main stream; nullopt when it cannot be read.
    virtual std::optional<std::string> readContent(NodeId node) const = 0;

    // NTFS volume data; false on FAT volumes.
    virtual bool ntfsMftZone(std::int64_t* zoneStart, std::int64_t* zoneEnd) const { return false; }
    virtual bool ntfsFigures(NtfsFigures* out) const { return false; }

    // The volume is marked in need of repair (the disk checker's answer).
    virtual bool dirty() const = 0;
    // The disk checker's text about the volume: what it found and what to do; empty when it found
    // nothing to say.
    virtual std::vector<std::string> checkReport() const { return {}; }
    // One line on what the open did with a journal the volume held after a crash ("recovered a
    // group of 37 moves on C: from the journal"), naming the volume as drive; empty when it held none.
    virtual std::string journalNote(const std::string& drive) const { return {}; }
    // Opened read-only, the volume holds a journal a crash left (a group not yet written in place,
    // or one to remove): an open for writing would recover it.
    virtual bool journalLeft() const { return false; }
    // Opened read-only, the volume holds what a cut left that an open for writing would put right:
    // a journal, or what a backend mends besides at its open.
    virtual bool needsRecovery() const { return journalLeft(); }
    // The 512-byte S.M.A.R.T. attribute data of the disk under the volume; false when it has none.
    virtual bool smartAttributes(std::uint8_t* out512) const { return false; }
    // The block device the volume lies on ("/dev/sdb1"), empty for an image file or a memory
    // volume: the personality asks the host for that disk's S.M.A.R.T. data.
    virtual std::string blockDevicePath() const { return {}; }
};

// What an open for writing says when the journal it found held nothing to replay and was removed.
inline std::string journalRemovedNote(const std::string& drive) {
    return "the journal on " + drive + " held nothing to replay; it was removed";
}

}  // namespace tw::platform::volume

// The personality and the volumes name these as their own.
namespace tw::platform::emulated {
using volume::DirEntry;
using volume::Extent;
using volume::NodeId;
using volume::NtfsFigures;
using volume::OpenRefusal;
using volume::VolumeModel;
}  // namespace tw::platform::emulated
