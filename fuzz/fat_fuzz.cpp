// libFuzzer target over FAT and NTFS image bytes: open the volume as its boot sector says, walk
// the whole tree, read every layout, every content and the bitmap, and try one move. Byte 0 picks the storage: odd keeps the
// image at its exact length (truncated images), even extends it with zeros to the size its boot
// sector declares (capped), so seeds need only their non-zero prefix. Bits 1-3 of byte 0 ask for
// partition N of an MBR ("image@N"), 0 for the whole image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fat/block_device.h"
#include "platform/fat/fat_volume.h"
#include "platform/fat/open_volume.h"
#include "platform/ntfs/open_any_volume.h"
#include "platform/records.h"

namespace {

using tw::platform::fat::BlockDevice;

constexpr std::uint64_t kMaxVirtualBytes = 64ull << 20;

// Reads past the given bytes as zeros; writes land in the bytes where they fit, else vanish.
class ZeroExtendedDevice : public BlockDevice {
  public:
    ZeroExtendedDevice(const std::uint8_t* data, std::size_t size, std::uint64_t virtualSize)
        : bytes_(data, data + size), size_(std::max<std::uint64_t>(size, virtualSize)) {}
    bool read(std::uint64_t offset, void* out, std::size_t count) const override {
        if (offset > size_ || count > size_ - offset) return false;
        auto* p = static_cast<std::uint8_t*>(out);
        std::memset(p, 0, count);
        if (offset < bytes_.size()) {
            const std::size_t n = std::min<std::uint64_t>(count, bytes_.size() - offset);
            std::memcpy(p, bytes_.data() + offset, n);
        }
        return true;
    }
    bool write(std::uint64_t offset, const void* data, std::size_t count) override {
        if (offset > size_ || count > size_ - offset) return false;
        if (offset < bytes_.size()) {
            const std::size_t n = std::min<std::uint64_t>(count, bytes_.size() - offset);
            std::memcpy(bytes_.data() + offset, data, n);
        }
        return true;
    }
    bool flush() override { return true; }
    std::uint64_t size() const override { return size_; }
    bool writable() const override { return true; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t size_;
};

std::uint64_t declaredBytes(const std::uint8_t* d, std::size_t n) {
    if (n < 512) return n;
    const std::uint64_t sector = tw::platform::getLe16(d + 11);
    if (tw::platform::ntfs::isNtfsBootSector(d)) {
        // The volume's sectors and the backup boot sector after them.
        const std::uint64_t sectors = std::min<std::uint64_t>(tw::platform::getLe64(d + 40), kMaxVirtualBytes);
        return std::min(kMaxVirtualBytes, sector * (sectors + 1));
    }
    std::uint64_t sectors = tw::platform::getLe16(d + 19);
    if (sectors == 0) sectors = tw::platform::getLe32(d + 32);
    return std::min(kMaxVirtualBytes, sector * sectors);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool exact = data[0] & 1;
    const std::uint8_t* image = data + 1;
    const std::size_t n = size - 1;
    auto device = std::make_unique<ZeroExtendedDevice>(image, n, exact ? n : declaredBytes(image, n));
    std::string error;
    tw::platform::fat::OpenOptions options;
    options.device = std::move(device);
    const int partition = (data[0] >> 1) & 7;
    auto v = tw::platform::ntfs::openVolume(partition ? "fuzz@" + std::to_string(partition) : "fuzz", &error,
                                            std::move(options));
    if (!v) return 0;
    const std::int64_t total = v->totalClusters();
    if (total < 0 || total > (std::int64_t{1} << 31)) return 0;

    std::vector<std::uint8_t> bits((v->totalClusters() + 7) / 8 + 1);
    v->readBitmap(0, v->totalClusters() + 3, bits.data());
    std::uint8_t boot[512];
    (void)v->readBytes(0, sizeof boot, boot);
    (void)v->label();

    std::vector<tw::platform::emulated::NodeId> pending{v->root()}, files;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        const auto entries = v->list(pending[i]);
        (void)v->extents(pending[i], "");
        if (!entries) continue;
        for (const auto& e : *entries) {
            if (e.name == "." || e.name == "..") continue;
            (void)v->lookup(pending[i], e.name);
            if (!e.shortName.empty()) (void)v->lookup(pending[i], e.shortName);
            if (v->attributes(e.node) & tw::platform::FILE_ATTRIBUTE_DIRECTORY)
                pending.push_back(e.node);
            else
                files.push_back(e.node);
        }
    }
    for (auto f : files) {
        (void)v->extents(f, "");
        for (const std::string& stream : v->streams(f)) (void)v->extents(f, stream);
        if (auto content = v->readContent(f); content && content->size() > (1u << 20)) content->clear();
    }
    // One move: the first cluster of the first item with clusters to the first free cluster.
    std::int64_t freeLcn = -1;
    for (std::int64_t lcn = 0; lcn < total && freeLcn < 0; ++lcn)
        if (((bits[static_cast<std::size_t>(lcn / 8)] >> (lcn % 8)) & 1) == 0) freeLcn = lcn;
    for (auto node : pending.size() > 1 ? pending : files) {
        const auto ext = v->extents(node, "");
        if (!ext || ext->empty() || freeLcn < 0) continue;
        (void)v->moveClusters(node, "", 0, 1, freeLcn);
        (void)v->extents(node, "");
        break;
    }
    v.reset();  // the clean close
    return 0;
}
