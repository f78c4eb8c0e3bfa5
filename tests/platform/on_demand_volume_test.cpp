// Drives mapped on demand: a device is opened when its drive becomes the one worked on, and the
// drive worked on before is closed cleanly then, or when its last handle closes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/emulated/emulated_api.h"
#include "tests/support/on_demand_device.h"

namespace tw::platform::emulated {
namespace {

using testing::CountedDevice;

// Two counted devices sit behind C: and E: of one EmulatedApi. The tests make ordinary API calls
// and then read each device's open flag and its counts of opens and closes, which show when a
// drive was really opened or released.
struct OnDemandDrives : ::testing::Test {
    NullHostServices host;
    // Members are initialized in the order they are declared, so host must stay above api, which
    // is built from it.
    EmulatedApi api{host};
    CountedDevice c, e;
    std::vector<std::pair<char, std::string>> openFailures;

    void SetUp() override {
        // The labels differ so that the text label() returns shows which device answered.
        c.options.label = "CARD";
        e.options.label = "STICK";
        e.options.driveType = DRIVE_REMOVABLE;
        api.mountOnDemand('C', c.onDemand());
        api.mountOnDemand('E', e.onDemand());
        api.onOpenFailed = [this](char letter, const std::string& error) { openFailures.emplace_back(letter, error); };
    }
    Handle openDevice(const char* path) {
        return api.CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    }
    // Asking for the label also works on the drive, so the tests use this to switch drives as well
    // as to identify them. A failed call gives "(failed)", which no device here has as its label.
    std::string label(const char* root) {
        char name[64] = {};
        if (api.GetVolumeInformationA(root, name, sizeof name, nullptr, nullptr, nullptr, nullptr, 0) == FALSE)
            return "(failed)";
        return name;
    }
};

TEST_F(OnDemandDrives, NothingIsOpenedUntilADriveIsWorkedOn) {
    char drives[32] = {};
    const DWORD n = api.GetLogicalDriveStringsA(sizeof drives, drives);
    // The list holds a NUL after each root, so both lengths are explicit: 4 bytes for "C:\" and
    // its NUL, twice, make 8. A plain C string comparison would stop after C:.
    EXPECT_EQ(std::string(drives, n), std::string("C:\\\0E:\\\0", 8));
    EXPECT_EQ(api.IsUserAnAdmin(), 1) << "found writable, and asked without opening";
    EXPECT_EQ(c.opens + e.opens, 0);
    EXPECT_FALSE(c.open || e.open);
    EXPECT_EQ(api.GetDriveTypeA("E:\\"), DRIVE_REMOVABLE);
    EXPECT_TRUE(e.open);
    EXPECT_FALSE(c.open);
    EXPECT_EQ(label("E:\\"), "STICK");
    EXPECT_EQ(e.opens, 1) << "a drive worked on stays open";
}

TEST_F(OnDemandDrives, ChoosingAnotherDriveClosesThePreviousOne) {
    EXPECT_EQ(label("C:\\"), "CARD");
    EXPECT_TRUE(c.open);
    EXPECT_EQ(label("E:\\"), "STICK");
    EXPECT_TRUE(e.open);
    EXPECT_FALSE(c.open);
    EXPECT_EQ(c.closes, 1);
    EXPECT_EQ(label("C:\\"), "CARD");
    EXPECT_EQ(c.opens, 2) << "opened again when chosen again";
    EXPECT_FALSE(e.open);
    EXPECT_EQ(e.closes, 1);
}

TEST_F(OnDemandDrives, ADriveWithHandlesOpenIsClosedWithItsLastHandle) {
    const Handle volume = openDevice("\\\\.\\C:");
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    // Win32 opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. This second handle is of
    // another kind than the volume handle, and both must hold C: open.
    const Handle root = api.CreateFileW("\\\\?\\C:\\", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(root, INVALID_HANDLE_VALUE);
    EXPECT_EQ(label("E:\\"), "STICK");
    EXPECT_TRUE(c.open) << "its handles still work";
    DWORD read = 0;
    std::vector<std::uint8_t> sector(512);
    EXPECT_TRUE(api.ReadFile(volume, sector.data(), 512, &read));
    EXPECT_EQ(api.GetDriveTypeA("E:\\"), DRIVE_REMOVABLE) << "still the drive worked on";
    EXPECT_TRUE(api.CloseHandle(volume));
    EXPECT_TRUE(c.open) << "one handle is left";
    EXPECT_TRUE(api.CloseHandle(root));
    EXPECT_FALSE(c.open);
    EXPECT_EQ(c.closes, 1);
    EXPECT_TRUE(e.open);
    // The drive worked on keeps its device when its handles close.
    const Handle stick = openDevice("\\\\.\\E:");
    ASSERT_NE(stick, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(api.CloseHandle(stick));
    EXPECT_TRUE(e.open);
    // No close in the whole test also shows that reading through C:'s old handle did not make C:
    // the drive worked on again, as that would have released E:, which had no handles then.
    EXPECT_EQ(e.closes, 0);
}

TEST_F(OnDemandDrives, ADeviceThatCannotBeOpenedWhenChosenIsSaidOnceAndTriedAgainWhenChosenAgain) {
    e.refusal = "/dev/loop7: Device or resource busy (held by another program)";
    EXPECT_EQ(label("C:\\"), "CARD");
    // This call chooses E:, so C: is released and the one failure is reported here. The next two
    // calls fail as well but add no report, since E: is already the chosen drive.
    EXPECT_EQ(api.GetDriveTypeA("E:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(openDevice("\\\\.\\E:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(label("E:\\"), "(failed)");
    ASSERT_EQ(openFailures.size(), 1u) << "said once, when chosen";
    EXPECT_EQ(openFailures[0].first, 'E');
    EXPECT_EQ(openFailures[0].second, e.refusal);
    EXPECT_FALSE(c.open) << "the previous drive is closed all the same";
    e.refusal.clear();
    // Going to C: first makes the following call on E: a new choice, which is what gets the open
    // tried again.
    EXPECT_EQ(label("C:\\"), "CARD");
    EXPECT_EQ(label("E:\\"), "STICK");
    EXPECT_EQ(openFailures.size(), 1u);
}

TEST_F(OnDemandDrives, UnmountingClosesTheOpenDriveAndNamesAReleaseThatFailed) {
    struct ClosesBadly : MemoryVolume {
        bool close() override { return false; }
    };
    api.mountOnDemand('F', std::make_unique<OnDemandVolume>(
                               [](std::string*) { return std::make_unique<ClosesBadly>(); }, true));
    EXPECT_EQ(label("F:\\"), "MEMORY");
    // The failed close of F: does not disturb this call. It is kept until unmountAll, which
    // returns false and names F: alone, though C: is the drive open by then and still gets its one
    // close.
    EXPECT_EQ(label("C:\\"), "CARD") << "F: is closed now, and that close failed";
    std::string failed;
    EXPECT_FALSE(api.unmountAll(&failed));
    EXPECT_EQ(failed, "F:");
    EXPECT_FALSE(c.open);
    EXPECT_EQ(c.closes, 1);
}

}  // namespace
}  // namespace tw::platform::emulated
