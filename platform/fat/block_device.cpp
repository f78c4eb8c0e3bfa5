#include "platform/fat/block_device.h"

#include <cstring>

namespace tw::platform::fat {

SliceDevice::SliceDevice(std::unique_ptr<BlockDevice> inner, std::uint64_t offset, std::uint64_t length)
    : inner_(std::move(inner)), offset_(offset), length_(length) {}

bool SliceDevice::inside(std::uint64_t offset, std::size_t count) const {
    return offset <= length_ && count <= length_ - offset;
}

bool SliceDevice::read(std::uint64_t offset, void* out, std::size_t count) const {
    return inside(offset, count) && inner_->read(offset_ + offset, out, count);
}

bool SliceDevice::write(std::uint64_t offset, const void* data, std::size_t count) {
    return inside(offset, count) && inner_->write(offset_ + offset, data, count);
}

bool MemoryBlockDevice::read(std::uint64_t offset, void* out, std::size_t count) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    if (count > 0) std::memcpy(out, bytes_.data() + offset, count);
    return true;
}

bool MemoryBlockDevice::write(std::uint64_t offset, const void* data, std::size_t count) {
    if (!writable_ || offset > bytes_.size() || count > bytes_.size() - offset) return false;
    ++writes_;
    if (count > 0) std::memcpy(bytes_.data() + offset, data, count);
    return true;
}

bool FaultInjectingDevice::write(std::uint64_t offset, const void* data, std::size_t count) {
    ++offered_;
    if (crashed()) return mode_ == Mode::Drop;  // lost in the crash, the writer cannot know; or failed
    return inner_->write(offset, data, count);
}

}  // namespace tw::platform::fat
