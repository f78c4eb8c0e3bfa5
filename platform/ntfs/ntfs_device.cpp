/*
 * Bridges the NTFS library to a BlockDevice and keeps writes in memory until they may go out. The
 * library calls the functions in kOperations, which find their LibraryDevice through d_private,
 * check the range and the read-only state, and pass the call on; errors go back as -1 with errno
 * set. HoldingDevice is a BlockDevice itself: while holding, its writes land in one of two maps by
 * offset, and its reads lay those maps over what the inner device returns. Held writes leave by
 * phase, through release() or take().
 */
#include "platform/ntfs/ntfs_device.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ntfs/libntfs.h"

namespace tw::platform::ntfs {
namespace {

// d_private is the `this` that the LibraryDevice constructor gave to ntfs_device_alloc.
LibraryDevice* self(struct ntfs_device* dev) {
    return static_cast<LibraryDevice*>(dev->d_private);
}

int opOpen(struct ntfs_device* dev, int flags) {
    if (NDevOpen(dev)) {
        errno = EBUSY;
        return -1;
    }
    LibraryDevice* d = self(dev);
    if ((flags & O_ACCMODE) != O_RDONLY && (d->readOnly || !d->device->writable())) {
        errno = EROFS;
        return -1;
    }
    // The library opens read-only when it is to change nothing of its own; this model's own
    // writes still pass unless the device itself is read-only.
    if (d->readOnly || !d->device->writable()) NDevSetReadOnly(dev);
    else NDevClearReadOnly(dev);
    d->position = 0;
    // Set last, so a refused open leaves the device closed and can be tried again.
    NDevSetOpen(dev);
    return 0;
}

int opClose(struct ntfs_device* dev) {
    if (!NDevOpen(dev)) {
        errno = EBADF;
        return -1;
    }
    NDevClearOpen(dev);
    return 0;
}

// Moves only the position. A place past the end is accepted: a read there then gives 0 bytes and a
// write fails with ENOSPC.
s64 opSeek(struct ntfs_device* dev, s64 offset, int whence) {
    LibraryDevice* d = self(dev);
    const s64 size = static_cast<s64>(d->device->size());
    s64 next = 0;
    switch (whence) {
        case SEEK_SET: next = offset; break;
        case SEEK_CUR: next = d->position + offset; break;
        case SEEK_END: next = size + offset; break;
        default: errno = EINVAL; return -1;
    }
    if (next < 0) {
        errno = EINVAL;
        return -1;
    }
    d->position = next;
    return next;
}

// Reads what lies inside the device: a read that starts at or past the end gives 0 bytes, one
// that runs over it is cut short, as a file read would be.
s64 opPread(struct ntfs_device* dev, void* buf, s64 count, s64 offset) {
    LibraryDevice* d = self(dev);
    const s64 size = static_cast<s64>(d->device->size());
    if (offset < 0 || count < 0) {
        errno = EINVAL;
        return -1;
    }
    if (offset >= size || count == 0) return 0;
    // Compared by subtraction, so offset + count cannot overflow. With size 1000, offset 900 and
    // count 200, n is 100.
    const s64 n = count < size - offset ? count : size - offset;
    if (!d->device->read(static_cast<std::uint64_t>(offset), buf, static_cast<std::size_t>(n))) {
        // Stays set, so the owner can still learn of the failure after the library has unmounted;
        // refused arguments do not set it.
        d->failed = true;
        errno = EIO;
        return -1;
    }
    return n;
}

s64 opPwrite(struct ntfs_device* dev, const void* buf, s64 count, s64 offset) {
    LibraryDevice* d = self(dev);
    if (d->readOnly || NDevReadOnly(dev)) {
        errno = EROFS;
        return -1;
    }
    const s64 size = static_cast<s64>(d->device->size());
    // Unlike a read, a write over the end is refused whole, because the device cannot grow: size
    // 1000, offset 900 and count 200 writes nothing.
    if (offset < 0 || count < 0 || offset > size || count > size - offset) {
        errno = ENOSPC;
        return -1;
    }
    if (count == 0) return 0;
    if (!d->device->write(static_cast<std::uint64_t>(offset), buf, static_cast<std::size_t>(count))) {
        d->failed = true;
        errno = EIO;
        return -1;
    }
    // Stays set until opSync has flushed the device.
    NDevSetDirty(dev);
    return count;
}

s64 opRead(struct ntfs_device* dev, void* buf, s64 count) {
    LibraryDevice* d = self(dev);
    const s64 n = opPread(dev, buf, count, d->position);
    // An error or a read at the end leaves the position where it was.
    if (n > 0) d->position += n;
    return n;
}

s64 opWrite(struct ntfs_device* dev, const void* buf, s64 count) {
    LibraryDevice* d = self(dev);
    const s64 n = opPwrite(dev, buf, count, d->position);
    if (n > 0) d->position += n;
    return n;
}

int opSync(struct ntfs_device* dev) {
    LibraryDevice* d = self(dev);
    // Nothing can have been written through this handle, so a sync succeeds without touching the
    // device.
    if (d->readOnly || NDevReadOnly(dev)) return 0;
    if (!d->device->flush()) {
        d->failed = true;
        errno = EIO;
        return -1;
    }
    NDevClearDirty(dev);
    return 0;
}

int opStat(struct ntfs_device* dev, struct stat* buf) {
    std::memset(buf, 0, sizeof *buf);
    buf->st_mode = S_IFREG | 0600;
    buf->st_size = static_cast<off_t>(self(dev)->device->size());
    return 0;
}

int opIoctl(struct ntfs_device*, unsigned long, void*) {
    errno = ENOTTY;  // the size is found by seeking, the geometry is not needed
    return -1;
}

// Filled by position, so the order must be that of the library's struct.
struct ntfs_device_operations kOperations = {
    opOpen, opClose, opSeek, opRead, opWrite, opPread, opPwrite, opSync, opStat, opIoctl,
};

}  // namespace

void HoldingDevice::copyOver(const Writes& writes, std::uint64_t offset, void* out, std::size_t count) {
    if (writes.empty() || count == 0) return;
    auto it = writes.upper_bound(offset);
    // The write before may start below offset and reach into the range. One step back is enough,
    // since no two writes in a map overlap.
    if (it != writes.begin()) --it;
    for (; it != writes.end() && it->first < offset + count; ++it) {
        const std::uint64_t at = it->first, end = at + it->second.bytes.size();
        // The shared part of both ranges. A write of 50 bytes at 100 and a read of 100 bytes at
        // 120 share [120, 150): 30 bytes, from index 20 of the write to index 0 of out.
        const std::uint64_t from = std::max(at, offset), to = std::min<std::uint64_t>(end, offset + count);
        if (from < to)
            std::memcpy(static_cast<std::uint8_t*>(out) + (from - offset), it->second.bytes.data() + (from - at), to - from);
    }
}

bool HoldingDevice::meets(const Writes& writes, std::uint64_t offset, std::size_t count) {
    if (writes.empty()) return false;
    auto it = writes.upper_bound(offset);
    if (it != writes.begin()) --it;
    for (; it != writes.end() && it->first < offset + count; ++it)
        if (it->first + it->second.bytes.size() > offset) return true;
    return false;
}

bool HoldingDevice::read(std::uint64_t offset, void* out, std::size_t count) const {
    if (!inner_->read(offset, out, count)) return false;
    // The held writes are copied last, so they win where both maps cover a byte.
    copyOver(laidOver_, offset, out, count);
    copyOver(held_, offset, out, count);
    return true;
}

bool HoldingDevice::write(std::uint64_t offset, const void* data, std::size_t count) {
    // A write through that meets held bytes would be undone by their release, and one under the
    // bytes laid over the reads would never be read.
    if (!holding_) return !meets(held_, offset, count) && !meets(laidOver_, offset, count) &&
                          inner_->write(offset, data, count);
    Writes& into = laying_ ? laidOver_ : held_;
    const auto* p = static_cast<const std::uint8_t*>(data);
    auto it = into.find(offset);
    if (it != into.end() && it->second.bytes.size() == count) {
        it->second.bytes.assign(p, p + count);
        // The later phase wins: bytes first held in phase 1 and rewritten in phase 2 go out with
        // phase 2. The size is the same, so bytes_ does not change.
        it->second.phase = std::max(it->second.phase, phase_);
        return true;
    }
    // Held writes are whole records: one that overlaps another only in part is not expected.
    auto next = into.upper_bound(offset);
    if (next != into.end() && next->first < offset + count) return false;
    // Writes that only touch are accepted: with [0, 1024) held, one at 1024 passes and one at 512
    // is refused. The same offset with another length is refused here too.
    if (next != into.begin() && std::prev(next)->first + std::prev(next)->second.bytes.size() > offset) return false;
    into.emplace(offset, Held{std::vector<std::uint8_t>(p, p + count), phase_});
    // Laid over bytes are left out, as they never go to a journal or the disk.
    if (!laying_) bytes_ += count;
    return true;
}

bool HoldingDevice::holds(std::uint16_t phase) const {
    for (const auto& [offset, h] : held_)
        if (h.phase == phase) return true;
    return false;
}

bool HoldingDevice::release(std::uint16_t phase) {
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.phase != phase) {
            ++it;
            continue;
        }
        // On failure this write and the later ones stay held, while those already written are gone
        // from the map; the caller may call again or drop() the rest.
        if (!inner_->write(it->first, it->second.bytes.data(), it->second.bytes.size())) return false;
        bytes_ -= it->second.bytes.size();
        it = held_.erase(it);
    }
    return true;
}

// Writes nothing: once taken, the bytes no longer show in reads until the caller has put them on
// the device.
std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> HoldingDevice::take(std::uint16_t phase) {
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> out;
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->second.phase != phase) {
            ++it;
            continue;
        }
        bytes_ -= it->second.bytes.size();
        out.emplace_back(it->first, std::move(it->second.bytes));
        it = held_.erase(it);
    }
    return out;
}

LibraryDevice::LibraryDevice(fat::BlockDevice* device_, bool readOnly_, const std::string& name)
    : device(device_), readOnly(readOnly_) {
    // The library keeps `this`, so the object must stay in place while the handle lives. handle_
    // is null when the allocation fails, which callers check through handle().
    handle_ = ntfs_device_alloc(name.c_str(), 0, &kOperations, this);
}

LibraryDevice::~LibraryDevice() {
    if (handle_ != nullptr) {
        // The library refuses to free a device still marked open. After release() the handle is
        // null and none of this runs, since the unmount frees it.
        if (NDevOpen(handle_)) NDevClearOpen(handle_);
        ntfs_device_free(handle_);
    }
}

}  // namespace tw::platform::ntfs
