// A read the device fails is not damage of the volume: at the open it refuses the volume (the
// program's "could not be opened or read"), during a pass it stops the move with the device's own
// code, after which nothing more is written.
#include "platform/ntfs/ntfs_volume.h"
#include "platform/ntfs/open_any_volume.h"
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

using namespace platform;

// Bytes in memory whose reads of one range fail, once armed, as a bad sector's do.
class BadRangeDevice : public fat::BlockDevice {
  public:
    explicit BadRangeDevice(std::vector<std::uint8_t> bytes, DWORD code) : inner_(std::move(bytes)), code_(code) {}
    bool read(std::uint64_t offset, void* out, std::size_t count) const override {
        if (armed_ && offset < badEnd_ && offset + count > badStart_) {
            ++failedReads_;
            error_ = code_;
            return false;
        }
        return inner_.read(offset, out, count);
    }
    bool write(std::uint64_t offset, const void* data, std::size_t count) override {
        return inner_.write(offset, data, count);
    }
    bool flush() override { return inner_.flush(); }
    std::uint64_t size() const override { return inner_.size(); }
    bool writable() const override { return true; }
    void arm(std::uint64_t start, std::uint64_t length) {
        badStart_ = start;
        badEnd_ = start + length;
        armed_ = true;
    }
    const std::vector<std::uint8_t>& bytes() const { return inner_.bytes(); }
    int failedReads() const { return failedReads_; }

  private:
    fat::MemoryBlockDevice inner_;
    DWORD code_;
    bool armed_ = false;
    std::uint64_t badStart_ = 0, badEnd_ = 0;
    mutable int failedReads_ = 0;
};

// Where the record of the item at path lies in the standard image.
std::uint64_t recordOffset(const std::string& path) {
    auto probe = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes), true);
    if (!probe || !probe->find(path)) return 0;
    return static_cast<std::uint64_t>(probe->mftStartLcn()) * 4096 +
           probe->mftNumber(*probe->find(path)) * probe->recordBytes();
}

TEST(NtfsReadError, AReadTheDeviceFailsAtTheOpenRefusesTheVolume) {
    for (const char* path : {kSmall, "/Docs/Inner", kIndexed}) {
        SCOPED_TRACE(path);
        const std::uint64_t at = recordOffset(path);
        ASSERT_NE(at, 0u);
        auto device = std::make_unique<BadRangeDevice>(ntfsPristine().bytes, ERROR_READ_FAULT);
        device->arm(at, 1024);
        std::string error;
        fat::OpenOptions options;
        options.device = std::move(device);
        EXPECT_FALSE(ntfs::openVolume("bad.img", &error, std::move(options)));
        EXPECT_NE(error.find("a read from the device failed while the volume was read (an I/O error)"),
                  std::string::npos)
            << error;
        EXPECT_EQ(error.find("damaged"), std::string::npos) << error;
    }
}

TEST(NtfsReadError, AReadTheDeviceFailsDuringAMoveStopsTheVolumeWithTheDevicesCode) {
    for (const DWORD code : {ERROR_READ_FAULT, ERROR_CRC}) {
        SCOPED_TRACE(code);
        const std::uint64_t at = recordOffset(kFragmented);
        ASSERT_NE(at, 0u);
        auto device = std::make_unique<BadRangeDevice>(ntfsPristine().bytes, code);
        auto* held = device.get();
        auto v = openNtfsBytes(std::move(device), false);
        ASSERT_TRUE(v);
        ASSERT_EQ(v->damage(), "");
        ASSERT_TRUE(v->writable());
        const auto file = v->find(kFragmented);
        const auto other = v->find("/frag2.bin");
        ASSERT_TRUE(file && other);
        held->arm(at, 1024);
        EXPECT_EQ(v->moveClusters(*file, "", 0, 1, v->totalClusters() - 100), code);
        EXPECT_GT(held->failedReads(), 0);
        EXPECT_FALSE(v->writable()) << "a volume whose device failed takes no more writes";
        EXPECT_EQ(v->moveClusters(*other, "", 0, 1, v->totalClusters() - 100), code);
        EXPECT_FALSE(v->dirty()) << "a device that failed is no damage found on the volume";
        v->close();
        EXPECT_TRUE(held->bytes() == ntfsPristine().bytes) << "the refused move wrote";
    }
}

}  // namespace
}  // namespace tw::testing
