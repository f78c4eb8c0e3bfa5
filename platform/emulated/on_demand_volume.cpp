/*
 * Stands in for a volume that is open only while it is held. hold() has opener_ produce the real
 * volume and keeps it in inner_, release() closes and drops it, and in between the queries are
 * passed straight on. inner_ is the one state that decides every answer, null meaning not held. No
 * query opens the volume by itself, so a caller that skips hold() gets the fallback values.
 */
#include "platform/emulated/on_demand_volume.h"

#include <cstring>

namespace tw::platform::emulated {

// Holds are not counted: a second hold() does nothing, and one release() ends them all. After a
// failure inner_ stays null, so a later call tries again.
bool OnDemandVolume::hold() {
    if (inner_) return true;
    lastOpenError_.clear();
    inner_ = opener_(&lastOpenError_);
    // An opener that fails without giving a reason still leaves a text, so lastOpenError_ is never
    // empty after a failed hold().
    if (!inner_ && lastOpenError_.empty()) lastOpenError_ = "the volume could not be opened";
    return inner_ != nullptr;
}

// Returns what close() reported, or true when nothing was held. The volume is dropped even when
// close() fails, so the next hold() opens it afresh.
bool OnDemandVolume::release() {
    if (!inner_) return true;
    const bool clean = inner_->close();
    inner_.reset();
    return clean;
}

// Not held, the volume answers as a device that is not there: no figures, no tree, every read
// failing. The personality holds it before any of these are asked.
std::string OnDemandVolume::fileSystemName() const { return inner_ ? inner_->fileSystemName() : std::string(); }
std::string OnDemandVolume::label() const { return inner_ ? inner_->label() : std::string(); }
std::uint32_t OnDemandVolume::serialNumber() const { return inner_ ? inner_->serialNumber() : 0; }
std::uint32_t OnDemandVolume::bytesPerSector() const { return inner_ ? inner_->bytesPerSector() : 0; }
std::uint32_t OnDemandVolume::sectorsPerCluster() const { return inner_ ? inner_->sectorsPerCluster() : 0; }
std::int64_t OnDemandVolume::totalClusters() const { return inner_ ? inner_->totalClusters() : 0; }
std::int64_t OnDemandVolume::freeClusters() const { return inner_ ? inner_->freeClusters() : 0; }
DWORD OnDemandVolume::driveType() const { return inner_ ? inner_->driveType() : DRIVE_UNKNOWN; }
// Unlike the other figures, this one has a stored answer to give before the volume has been
// opened.
bool OnDemandVolume::writable() const { return inner_ ? inner_->writable() : writableWhenFound_; }

void OnDemandVolume::readBitmap(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) const {
    if (inner_) {
        inner_->readBitmap(startLcn, count, out);
    } else if (count > 0) {
        // This call cannot report an error, so the buffer is cleared rather than left undefined.
        // It holds one bit per cluster, rounded up to whole bytes: 10 clusters take (10 + 7) / 8 =
        // 2 bytes.
        std::memset(out, 0, static_cast<std::size_t>((count + 7) / 8));
    }
}
// The variant that can report failure: not held, it returns an error and leaves out untouched.
DWORD OnDemandVolume::readBitmapChecked(std::int64_t startLcn, std::int64_t count, std::uint8_t* out) {
    return inner_ ? inner_->readBitmapChecked(startLcn, count, out) : ERROR_DEVICE_NOT_CONNECTED;
}
// With no volume held there is nothing to settle, so this succeeds where moveClusters fails.
DWORD OnDemandVolume::settle() { return inner_ ? inner_->settle() : ERROR_SUCCESS; }
NodeId OnDemandVolume::root() const { return inner_ ? inner_->root() : NodeId{}; }
// No value, as opposed to an empty list, lets the caller tell an unreadable folder from an empty
// one.
std::optional<std::vector<DirEntry>> OnDemandVolume::list(NodeId dir) const {
    return inner_ ? inner_->list(dir) : std::nullopt;
}
std::optional<NodeId> OnDemandVolume::lookup(NodeId dir, const std::string& name) const {
    return inner_ ? inner_->lookup(dir, name) : std::nullopt;
}
DWORD OnDemandVolume::attributes(NodeId node) const { return inner_ ? inner_->attributes(node) : 0; }
std::vector<std::string> OnDemandVolume::streams(NodeId node) const {
    return inner_ ? inner_->streams(node) : std::vector<std::string>{};
}
std::optional<std::vector<Extent>> OnDemandVolume::extents(NodeId node, const std::string& stream) const {
    return inner_ ? inner_->extents(node, stream) : std::nullopt;
}
// Not held, every node counts as refused, so no caller takes it for one that can be opened.
OpenRefusal OnDemandVolume::openRefusal(NodeId node) const {
    return inner_ ? inner_->openRefusal(node) : OpenRefusal::AccessDenied;
}
DWORD OnDemandVolume::moveClusters(NodeId node, const std::string& stream, std::int64_t startVcn, std::int64_t count,
                                   std::int64_t targetLcn) {
    return inner_ ? inner_->moveClusters(node, stream, startVcn, count, targetLcn) : ERROR_DEVICE_NOT_CONNECTED;
}
bool OnDemandVolume::readBytes(std::uint64_t offset, std::uint32_t count, std::uint8_t* out) const {
    return inner_ && inner_->readBytes(offset, count, out);
}
std::optional<std::string> OnDemandVolume::readContent(NodeId node) const {
    return inner_ ? inner_->readContent(node) : std::nullopt;
}
bool OnDemandVolume::ntfsMftZone(std::int64_t* zoneStart, std::int64_t* zoneEnd) const {
    return inner_ && inner_->ntfsMftZone(zoneStart, zoneEnd);
}
bool OnDemandVolume::ntfsFigures(NtfsFigures* out) const { return inner_ && inner_->ntfsFigures(out); }
// The state of a volume that is not held is unknown, so it is reported as dirty, the cautious
// answer.
bool OnDemandVolume::dirty() const { return inner_ ? inner_->dirty() : true; }
std::vector<std::string> OnDemandVolume::checkReport() const {
    return inner_ ? inner_->checkReport() : std::vector<std::string>{};
}
std::string OnDemandVolume::journalNote(const std::string& drive) const {
    return inner_ ? inner_->journalNote(drive) : std::string();
}
bool OnDemandVolume::smartAttributes(std::uint8_t* out512) const {
    return inner_ && inner_->smartAttributes(out512);
}
std::string OnDemandVolume::blockDevicePath() const { return inner_ ? inner_->blockDevicePath() : std::string(); }

}  // namespace tw::platform::emulated
