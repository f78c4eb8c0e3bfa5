// A block device as the journal sees it: the journal reads, writes and flushes the volume's own
// device, so a group's record and its in-place writes go out in the order the device is given them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fat/block_device.h"
#include "platform/journal/journal.h"

namespace tw::platform::fat {

class JournalStorage : public journal::Storage {
  public:
    explicit JournalStorage(BlockDevice& device) : device_(device) {}
    bool read(std::uint64_t offset, void* out, std::size_t count) const override {
        return device_.read(offset, out, count);
    }
    bool write(std::uint64_t offset, const void* data, std::size_t count) override {
        return device_.write(offset, data, count);
    }
    bool flush() override { return device_.flush(); }
    std::uint64_t size() const override { return device_.size(); }

  private:
    BlockDevice& device_;
};

}  // namespace tw::platform::fat
