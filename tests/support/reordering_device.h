// A disk that writes back what came since the last flush in any order, for crash sweeps: cut after
// the k-th write, it holds everything flushed before and, of the writes since, the k-th alone. The
// volume above carries on and reads what it wrote; nothing more reaches the disk. A write order
// that leans on a flush it never made shows here as a state no prefix of the writes could leave.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/fat/block_device.h"

namespace tw::testing {

class ReorderingDevice : public platform::fat::BlockDevice {
  public:
    // cut < 0: nothing is cut (every write reaches the disk at the next flush).
    ReorderingDevice(std::unique_ptr<platform::fat::BlockDevice> inner, long cut)
        : inner_(std::move(inner)), cut_(cut) {}
    bool read(std::uint64_t offset, void* out, std::size_t count) const override {
        if (!inner_->read(offset, out, count)) return false;
        for (const auto& [at, bytes] : unwritten_) {  // in the order written
            const std::uint64_t from = std::max(at, offset);
            const std::uint64_t to = std::min(at + bytes.size(), offset + count);
            if (from < to)
                std::memcpy(static_cast<std::uint8_t*>(out) + (from - offset), bytes.data() + (from - at), to - from);
        }
        return true;
    }
    bool write(std::uint64_t offset, const void* data, std::size_t count) override {
        ++offered_;
        const auto* p = static_cast<const std::uint8_t*>(data);
        unwritten_.emplace_back(offset, std::vector<std::uint8_t>(p, p + count));
        if (offered_ == cut_) return inner_->write(offset, data, count);  // the one that made it
        return true;
    }
    bool flush() override {
        ++flushes_;
        if (cut_ >= 0 && offered_ >= cut_) return true;  // after the cut: lost
        for (const auto& [at, bytes] : unwritten_)
            if (!inner_->write(at, bytes.data(), bytes.size())) return false;
        unwritten_.clear();
        return inner_->flush();
    }
    std::uint64_t size() const override { return inner_->size(); }
    bool writable() const override { return inner_->writable(); }
    long writesOffered() const { return offered_; }
    long flushes() const { return flushes_; }

  private:
    std::unique_ptr<platform::fat::BlockDevice> inner_;
    long cut_;
    long offered_ = 0;
    long flushes_ = 0;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> unwritten_;
};

}  // namespace tw::testing
