/*
 * Implements the storage wrappers under a FAT volume that need no system calls, plus the claim
 * step of the file-backed device. The slice, memory and fault wrappers sit behind one
 * read/write/flush interface, so they can be stacked. A call is checked or shifted here and then
 * passed to the inner device, or ends in a memory copy. A refusal leaves its reason in error_ for
 * lastError().
 */
#include "platform/fat/block_device.h"

#include <cstring>

namespace tw::platform::fat {

bool FileBlockDevice::claim(std::uint64_t offset, std::uint64_t length, bool partition, const std::string& drive,
                            std::string* error) {
    StorageIdentity range = storage_.slice(offset, length);
    // A path that is itself a partition keeps its flag even when the caller passes false.
    range.partition = range.partition || partition;
    auto held = StorageClaim::acquire(range, writable_, path_, drive, error);
    if (!held) return false;
    // Replaced only after a successful acquire, so a refused call leaves any earlier claim in
    // place.
    claim_ = std::move(held);
    return true;
}

SliceDevice::SliceDevice(std::unique_ptr<BlockDevice> inner, std::uint64_t offset, std::uint64_t length)
    : inner_(std::move(inner)), offset_(offset), length_(length) {}

bool SliceDevice::inside(std::uint64_t offset, std::size_t count) const {
    // Subtracting instead of adding keeps a huge offset from wrapping: with length_ 1000, offset
    // 900 admits a count of up to 100, and offset 1000 only 0.
    return offset <= length_ && count <= length_ - offset;
}

bool SliceDevice::read(std::uint64_t offset, void* out, std::size_t count) const {
    // Resetting error_ for a range that fits lets lastError() fall through to the inner device's
    // code.
    error_ = inside(offset, count) ? ERROR_SUCCESS : ERROR_READ_FAULT;
    return error_ == ERROR_SUCCESS && inner_->read(offset_ + offset, out, count);
}

bool SliceDevice::write(std::uint64_t offset, const void* data, std::size_t count) {
    error_ = inside(offset, count) ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
    return error_ == ERROR_SUCCESS && inner_->write(offset_ + offset, data, count);
}

bool MemoryBlockDevice::read(std::uint64_t offset, void* out, std::size_t count) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) {
        error_ = ERROR_READ_FAULT;
        return false;
    }
    // The guard matters for an empty buffer, whose data() may be null; memcpy does not allow null
    // even for zero bytes.
    if (count > 0) std::memcpy(out, bytes_.data() + offset, count);
    return true;
}

bool MemoryBlockDevice::write(std::uint64_t offset, const void* data, std::size_t count) {
    if (!writable_ || offset > bytes_.size() || count > bytes_.size() - offset) {
        // Write protection is reported ahead of a bad range when both apply.
        error_ = writable_ ? ERROR_WRITE_FAULT : ERROR_WRITE_PROTECT;
        return false;
    }
    // Counts accepted writes, including those of zero bytes; refused ones are not counted.
    ++writes_;
    if (count > 0) std::memcpy(bytes_.data() + offset, data, count);
    return true;
}

bool FaultInjectingDevice::write(std::uint64_t offset, const void* data, std::size_t count) {
    // Counted before crashed() is asked: with kept_ 2, writes 1 and 2 pass and the third makes
    // offered_ 3, which is the crash. Flushes don't count, so one between the second and third
    // write still reaches the inner device.
    ++offered_;
    if (!crashed()) return inner_->write(offset, data, count);
    if (mode_ == Mode::Drop) return true;  // lost in the crash: the writer cannot know
    error_ = failure_;
    return false;
}

bool FaultInjectingDevice::flush() {
    if (!crashed()) return inner_->flush();
    if (mode_ == Mode::Drop) return true;
    error_ = failure_;
    return false;
}

}  // namespace tw::platform::fat
