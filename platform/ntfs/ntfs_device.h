// The NTFS library reaches its storage through a table of device operations; this one hands every
// read, write and flush to one of our block devices, so an image, a partition of it, a buffer in
// memory or a device that simulates a crash all sit under the library alike.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fat/block_device.h"

struct ntfs_device;

namespace tw::platform::ntfs {

class LibraryDevice {
  public:
    // device must outlive this object; writes are refused when readOnly is set.
    LibraryDevice(fat::BlockDevice* device, bool readOnly, const std::string& name);
    ~LibraryDevice();
    LibraryDevice(const LibraryDevice&) = delete;
    LibraryDevice& operator=(const LibraryDevice&) = delete;

    // The library's handle; mounting takes it over (unmounting frees it), so call release() once
    // the library owns it.
    ::ntfs_device* handle() const { return handle_; }
    void release() { handle_ = nullptr; }

    fat::BlockDevice* device;
    bool readOnly;
    long long position = 0;
    bool failed = false;  // a read, write or flush failed

  private:
    ::ntfs_device* handle_ = nullptr;
};

// The volume's device with writes held back: while holding, a write is kept in memory (reads see
// it) until release() writes the held writes of one phase, in the order of their offsets. Writes
// to the same bytes replace each other. A group of moves holds its record writes this way until its
// copies are flushed; every other write passes straight through.
class HoldingDevice : public fat::BlockDevice {
  public:
    explicit HoldingDevice(std::unique_ptr<fat::BlockDevice> inner) : inner_(std::move(inner)) {}
    bool read(std::uint64_t offset, void* out, std::size_t count) const override;
    bool write(std::uint64_t offset, const void* data, std::size_t count) override;
    bool flush() override { return inner_->flush(); }
    std::uint64_t size() const override { return inner_->size(); }
    bool writable() const override { return inner_->writable(); }
    DWORD driveType() const override { return inner_->driveType(); }
    std::string blockDevicePath() const override { return inner_->blockDevicePath(); }
    DWORD lastError() const override { return inner_->lastError(); }

    // Writes from here on are held, in phase `phase`, until stopHolding().
    void hold(std::uint16_t phase) {
        holding_ = true;
        phase_ = phase;
    }
    // Writes from here on, until stopHolding(), are laid over the reads for good and never
    // written: what a read-only volume reads as recovery will leave it. They are no held write of
    // any phase (empty() and release() do not see them), so no group commits them.
    void layOverReads() {
        holding_ = true;
        laying_ = true;
    }
    void stopHolding() { holding_ = laying_ = false; }
    bool holds(std::uint16_t phase) const;
    bool empty() const { return held_.empty(); }
    std::size_t count() const { return held_.size(); }
    std::uint64_t bytes() const { return bytes_; }
    // Writes the held writes of a phase (not flushed) and forgets them; false when one failed.
    bool release(std::uint16_t phase);
    // Hands over the held writes of a phase, by offset, and forgets them (a journal writes them).
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> take(std::uint16_t phase);
    // Forgets every held write (after a failure: they never reach the disk).
    void drop() {
        held_.clear();
        bytes_ = 0;
    }

  private:
    struct Held {
        std::vector<std::uint8_t> bytes;
        std::uint16_t phase = 0;
    };
    using Writes = std::map<std::uint64_t, Held>;  // by offset; no two overlap
    static void copyOver(const Writes& writes, std::uint64_t offset, void* out, std::size_t count);
    static bool meets(const Writes& writes, std::uint64_t offset, std::size_t count);
    std::unique_ptr<fat::BlockDevice> inner_;
    Writes held_;
    Writes laidOver_;  // under the held writes
    bool holding_ = false;
    bool laying_ = false;
    std::uint16_t phase_ = 0;
    std::uint64_t bytes_ = 0;  // held, in all
};

}  // namespace tw::platform::ntfs
