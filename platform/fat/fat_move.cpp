// Writing to a FAT volume: the dirty flag, the cluster move and the clean close.
#include <algorithm>
#include <cstring>

#include "platform/fat/directory.h"
#include "platform/fat/fat_volume.h"
#include "platform/records.h"

namespace tw::platform::fat {

using emulated::NodeId;

namespace {
// Clusters are copied in pieces of at most this many bytes.
constexpr std::size_t kCopyChunk = 4u << 20;
constexpr std::size_t kFsInfoFreeCount = 488;
}  // namespace

DWORD FatVolume::ioFailure() {
    // What reached the disk is a consistent prefix of the move; stop writing so that the dirty
    // flag stays set and the disk checker looks at the volume.
    // The device's own code tells a full disk from a device that went away.
    if (!failed_ && device_->lastError() != ERROR_SUCCESS) failure_ = device_->lastError();
    failed_ = true;
    readOnly_ = true;
    return failure_;
}

bool FatVolume::writeFatChanges() {
    const auto runs = fat_.takeDirtySectors();
    // Copy 0 first: after a crash between copies, checkers trust the first copy.
    for (std::uint32_t copy = 0; copy < geo_.fatCount; ++copy) {
        for (const auto& [first, count] : runs) {
            const std::uint64_t at = std::uint64_t(first) * geo_.bytesPerSector;
            if (!device_->write(geo_.fatOffset + copy * geo_.fatBytes + at, fat_.bytes() + at,
                                std::size_t(count) * geo_.bytesPerSector))
                return false;
        }
    }
    return true;
}

DWORD FatVolume::beginWriting() {
    if (writing_) return ERROR_SUCCESS;
    boot_[geo_.dirtyByte] |= 1;
    if (!device_->write(0, boot_.data(), kBootSectorSize)) return ioFailure();
    writing_ = true;  // from here on the close has something to put back
    if (geo_.type == FatType::Fat16) fat_.set(1, fat_.get(1) & ~kFat16CleanShutdown);
    if (geo_.type == FatType::Fat32) fat_.set(1, fat_.get(1) & ~kFat32CleanShutdown);
    if (!writeFatChanges()) return ioFailure();
    // Moves do not change the free count, but a crash mid-move leaves lost clusters: mark the
    // count unknown until the close writes the right one.
    if (fsInfoValid_) {
        std::uint8_t unknown[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        if (!device_->write(std::uint64_t(geo_.fsInfoSector) * geo_.bytesPerSector + kFsInfoFreeCount,
                            unknown, 4))
            return ioFailure();
    }
    if (!device_->flush()) return ioFailure();
    return ERROR_SUCCESS;
}

bool FatVolume::close() {
    if (closed_) return !failed_;
    closed_ = true;
    const bool wasWriting = writing_ && !failed_;
    readOnly_ = true;
    if (!wasWriting) return !failed_;
    bool ok = true;
    if (fsInfoValid_) {
        std::uint8_t count[4];
        putLe32(count, static_cast<std::uint32_t>(freeClusters_));
        ok = device_->write(std::uint64_t(geo_.fsInfoSector) * geo_.bytesPerSector + kFsInfoFreeCount, count,
                            4);
    }
    if (ok && geo_.type != FatType::Fat12) {
        fat_.set(1, fat1AtOpen_);
        ok = writeFatChanges();
    }
    // Everything else must be on the disk before the flag says the volume is clean.
    ok = ok && device_->flush();
    if (ok) {
        boot_[geo_.dirtyByte] = dirtyByteAtOpen_;
        ok = device_->write(0, boot_.data(), kBootSectorSize) && device_->flush();
    }
    if (!ok) failed_ = true;
    return ok;
}

bool FatVolume::writeEntryCluster(std::uint64_t entryOffset, std::uint32_t cluster) {
    std::uint8_t entry[kDirEntrySize];
    if (!device_->read(entryOffset, entry, sizeof entry)) return false;
    setEntryFirstCluster(entry, cluster, geo_.type == FatType::Fat32);
    return device_->write(entryOffset, entry, sizeof entry);
}

bool FatVolume::writeBootRootCluster(std::uint32_t cluster) {
    putLe32(boot_.data() + kBpbRootClusterOffset, cluster);
    if (!device_->write(0, boot_.data(), kBootSectorSize)) return false;
    if (geo_.backupBootSector == 0) return true;
    // The backup follows, so that both copies lead to the same root once the move is done.
    const std::uint64_t at = std::uint64_t(geo_.backupBootSector) * geo_.bytesPerSector;
    std::uint8_t backup[kBootSectorSize];
    if (!device_->read(at, backup, sizeof backup)) return false;
    if (backup[510] != 0x55 || backup[511] != 0xAA) return true;  // no usable backup to keep in step
    putLe32(backup + kBpbRootClusterOffset, cluster);
    return device_->write(at, backup, sizeof backup);
}

bool FatVolume::copyClusters(const std::vector<std::uint32_t>& sources, std::uint32_t target, bool patchDot) {
    const std::size_t perChunk = std::max<std::size_t>(1, kCopyChunk / geo_.clusterBytes);
    std::vector<std::uint8_t> buffer(std::min(perChunk, sources.size()) * geo_.clusterBytes);
    for (std::size_t i = 0; i < sources.size();) {
        // A stretch of consecutive source clusters, at most one chunk long.
        std::size_t j = i + 1;
        while (j < sources.size() && j - i < perChunk && sources[j] == sources[j - 1] + 1) ++j;
        const std::size_t bytes = (j - i) * std::size_t(geo_.clusterBytes);
        if (!device_->read(geo_.clusterOffset(sources[i]), buffer.data(), bytes)) return false;
        if (patchDot && i == 0) {
            // The copy of a directory's first cluster already names itself in its "." entry.
            static constexpr std::uint8_t kDot[11] = {'.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
            if (std::equal(kDot, kDot + 11, buffer.data()))
                setEntryFirstCluster(buffer.data(), target, geo_.type == FatType::Fat32);
        }
        if (!device_->write(geo_.clusterOffset(target + std::uint32_t(i)), buffer.data(), bytes))
            return false;
        i = j;
    }
    return true;
}

DWORD FatVolume::moveClusters(NodeId id, const std::string& stream, std::int64_t startVcn, std::int64_t count,
                              std::int64_t targetLcn) {
    Node* n = node(id);
    if (n == nullptr || !stream.empty()) return ERROR_INVALID_PARAMETER;
    if (failed_) return failure_;
    if (readOnly_) return ERROR_WRITE_PROTECT;
    if (!damage_.empty() || !n->readable) return ERROR_FILE_CORRUPT;
    if (isFixedRoot(id)) return ERROR_ACCESS_DENIED;  // the FAT12/16 root lies outside the data area
    const std::vector<std::uint32_t> clusters = chain(id);
    const auto length = static_cast<std::int64_t>(clusters.size());
    if (count <= 0 || startVcn < 0 || startVcn >= length || count > length - startVcn)
        return ERROR_INVALID_PARAMETER;
    const std::int64_t total = geo_.clusterCount;
    if (targetLcn < 0 || targetLcn >= total || count > total - targetLcn) return ERROR_INVALID_PARAMETER;
    for (std::int64_t k = 0; k < count; ++k)
        if (clusterInUse(targetLcn + k)) return ERROR_ACCESS_DENIED;

    const bool movesFirst = startVcn == 0;
    const auto target = static_cast<std::uint32_t>(targetLcn + 2);
    // Where the pointer into the moved range lives, found before anything is written.
    std::optional<std::uint64_t> entryOffset;
    if (movesFirst && id != kRoot) {
        entryOffset = slotOffset(n->parent, n->slot);
        if (!entryOffset) return ERROR_FILE_CORRUPT;
    }
    const std::vector<std::uint32_t> sources(clusters.begin() + startVcn,
                                             clusters.begin() + startVcn + count);
    const std::uint32_t after = fat_.get(sources.back());  // next cluster, or the end mark

    if (DWORD e = beginWriting(); e != ERROR_SUCCESS) return e;
    // 1. Copy, and make the copy durable before anything points at it.
    if (!copyClusters(sources, target, n->directory && movesFirst && n->hasDot)) return ioFailure();
    if (!device_->flush()) return ioFailure();
    // 2. Link the new clusters into a chain that joins the rest of the file.
    for (std::int64_t k = 0; k < count; ++k) {
        const std::uint32_t c = target + std::uint32_t(k);
        fat_.set(c, k + 1 < count ? c + 1 : after);
        setUsed(c, true);
    }
    freeClusters_ -= count;
    if (!writeFatChanges() || !device_->flush()) return ioFailure();
    // 3. Switch the one pointer that leads into the range.
    bool switched = true;
    if (!movesFirst)
        fat_.set(clusters[startVcn - 1], target), switched = writeFatChanges();
    else if (id == kRoot)
        switched = writeBootRootCluster(target);
    else
        switched = writeEntryCluster(*entryOffset, target);
    if (!switched || !device_->flush()) return ioFailure();
    if (movesFirst) {
        n->firstCluster = target;
        if (id == kRoot) geo_.rootCluster = target;
    }
    // 4. Subdirectories name their parent in "..": a parent at the root is named 0.
    if (n->directory && movesFirst && id != kRoot) {
        for (NodeId c : n->children) {
            const Node& child = nodes_[c - 1];
            if (!child.directory || !child.readable || !child.hasDotDot) continue;
            const auto at = slotOffset(c, child.dotDotSlot);
            if (at && !writeEntryCluster(*at, target)) return ioFailure();
        }
    }
    // 5. Free the old clusters.
    for (std::uint32_t c : sources) {
        fat_.set(c, 0);
        setUsed(c, false);
    }
    freeClusters_ += count;
    if (!writeFatChanges() || !device_->flush()) return ioFailure();
    return ERROR_SUCCESS;
}

}  // namespace tw::platform::fat
