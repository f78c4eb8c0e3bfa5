// What a failing device says: the errno of a failed read, write or flush becomes the Win32 code
// the rest of the program tells apart (a full disk, a device gone away, a write-protected card),
// and a move that a failing write stops gives that code, not a generic write fault.
#include <cerrno>

#include "platform/fat/block_device.h"
#include "tests/fat/fat_fixture.h"

namespace tw::testing {
namespace {

using platform::DWORD;
using platform::fat::FaultInjectingDevice;

TEST(FatDeviceErrors, ErrnoBecomesTheWin32Code) {
    struct Case {
        int err;
        bool reading;
        DWORD code;
    };
    const Case cases[] = {
        {.err = EIO, .reading = false, .code = platform::ERROR_IO_DEVICE},
        {.err = EIO, .reading = true, .code = platform::ERROR_READ_FAULT},
        {.err = ENOSPC, .reading = false, .code = platform::ERROR_DISK_FULL},
        {.err = EDQUOT, .reading = false, .code = platform::ERROR_DISK_FULL},
        {.err = EFBIG, .reading = false, .code = platform::ERROR_DISK_FULL},
        {.err = EROFS, .reading = false, .code = platform::ERROR_WRITE_PROTECT},
        {.err = EPERM, .reading = false, .code = platform::ERROR_WRITE_PROTECT},
        {.err = EACCES, .reading = false, .code = platform::ERROR_WRITE_PROTECT},
        {.err = ENODEV, .reading = false, .code = platform::ERROR_DEVICE_NOT_CONNECTED},
        {.err = ENXIO, .reading = true, .code = platform::ERROR_DEVICE_NOT_CONNECTED},
        {.err = ENOMEDIUM, .reading = true, .code = platform::ERROR_NOT_READY},
        {.err = EINVAL, .reading = false, .code = platform::ERROR_WRITE_FAULT},
        {.err = EINVAL, .reading = true, .code = platform::ERROR_READ_FAULT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::fat::errorFromErrno(c.err, c.reading), c.code) << c.err << " " << c.reading;
}

// A write refused by the device stops the move with the device's code; every later move gives
// the same code, and the close leaves the volume marked dirty.
TEST_P(FatTest, AFailedWriteGivesTheDevicesOwnCode) {
    for (const DWORD code : {platform::ERROR_DISK_FULL, platform::ERROR_IO_DEVICE,
                             platform::ERROR_DEVICE_NOT_CONNECTED, platform::ERROR_WRITE_PROTECT}) {
        SCOPED_TRACE(code);
        copySparse(pristineFixture(type()).image, image);
        std::string error;
        auto file = platform::fat::FileBlockDevice::open(image, false, &error);
        ASSERT_TRUE(file) << error;
        // The journal's blocks, its entry and the first piece of the copy go out; the next write
        // is refused.
        platform::fat::OpenOptions options;
        options.device = std::make_unique<FaultInjectingDevice>(std::move(file), 3,
                                                                FaultInjectingDevice::Mode::Fail, code);
        auto v = platform::fat::openFatVolume(image, &error, std::move(options));
        ASSERT_TRUE(v) << error;
        const auto node = *v->find("Big long name.dat");
        const auto n = static_cast<std::int64_t>(v->chain(node).size());
        std::int64_t target = -1, run = 0;
        for (std::int64_t lcn = v->totalClusters() - 1; lcn >= 0 && target < 0; --lcn) {
            run = v->clusterInUse(lcn) ? 0 : run + 1;
            if (run == n) target = lcn;
        }
        ASSERT_GE(target, 0);
        EXPECT_EQ(v->moveClusters(node, "", 0, n, target), code);
        EXPECT_EQ(v->moveClusters(node, "", 0, 1, target), code);
        EXPECT_FALSE(v->close());
        v.reset();
        // The next open finds nothing of a group to replay, removes the journal and clears the flag.
        auto again = openImage();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->recovery(), platform::fat::FatVolume::Recovery::Removed);
        EXPECT_FALSE(again->dirty());
        ASSERT_TRUE(again->close());
        again.reset();
        EXPECT_FALSE(readBytesOf(image)[type() == platform::fat::FatType::Fat32 ? 65 : 37] & 1);
        std::string report;
        EXPECT_TRUE(fsckClean(image, &report)) << report;
        EXPECT_EQ(readTree(image), pristineFixture(type()).tree);
    }
}

}  // namespace
}  // namespace tw::testing
