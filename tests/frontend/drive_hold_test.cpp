// Devices the program found are held only while their drive is the one worked on: the one
// selected in the job window, or the job's drive; the others stay free for other programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/frontend/app_fixture.h"
#include "tests/support/on_demand_device.h"

namespace {

using namespace tw::frontend;
using namespace tw::platform;
using tw::testing::CountedDevice;

struct DriveHoldTest : tw::testing::AppFixture {
    CountedDevice c, e;
    std::vector<std::string> openFailures;

    void SetUp() override {
        c.options = {.totalClusters = 20000, .label = "CARD", .mftRuns = {}};
        e.options = {.totalClusters = 20000, .label = "STICK", .mftRuns = {}};
        api.mountOnDemand('C', c.onDemand());
        api.mountOnDemand('E', e.onDemand());
        api.onOpenFailed = [this](char letter, const std::string& error) {
            openFailures.push_back(std::string(1, letter) + ": " + error);
        };
    }
};

TEST_F(DriveHoldTest, TheSelectedDriveIsOpenAndThePreviousOneClosed) {
    App& program = make();
    program.Main("");
    EXPECT_EQ(entryTexts(), (std::vector<std::string>{"C:\\  Fixed disk  [CARD]  Status: Ok",
                                                      "E:\\  Fixed disk  [STICK]  Status: Ok"}));
    EXPECT_EQ(program.vs.DriveRoot, "C:\\");
    EXPECT_TRUE(c.open) << "the selected drive";
    EXPECT_FALSE(e.open) << "read for the list, then closed";
    EXPECT_EQ(e.closes, 1);
    program.introfrm.ImageCombo1.choose(1);
    EXPECT_EQ(program.vs.DriveRoot, "E:\\");
    EXPECT_NE(program.vs.VolumeHandle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(e.open);
    EXPECT_FALSE(c.open);
    const int closesOfC = c.closes;
    program.introfrm.ImageCombo1.choose(0);
    EXPECT_TRUE(c.open);
    EXPECT_FALSE(e.open);
    EXPECT_EQ(c.closes, closesOfC) << "opened again, not closed";
    EXPECT_TRUE(openFailures.empty());
}

TEST_F(DriveHoldTest, TheJobsDriveIsOpenAndTheOtherClosed) {
    App& program = make();
    program.Main("/drv E: /d");
    EXPECT_EQ(program.exitStatus(), kExitDone);
    EXPECT_EQ(program.vs.DriveRoot, "E:\\");
    EXPECT_TRUE(e.open);
    EXPECT_FALSE(c.open) << "selected first in the list, closed once the job chose E:";
    EXPECT_TRUE(openFailures.empty());
}

TEST_F(DriveHoldTest, AJobsDriveThatCannotBeOpenedStopsTheJob) {
    e.refusal = "drive E: (/dev/loop7) is in use by another program";
    App& program = make();
    program.Main("/drv E: /d");
    EXPECT_EQ(program.exitStatus(), kExitVolumeNotOpened);
    ASSERT_FALSE(openFailures.empty());
    EXPECT_EQ(openFailures.back(), "E: " + e.refusal);
    EXPECT_EQ(e.opens, 0);
    // The list's selection keeps its handle on C: when the job stops before it takes the drive.
    EXPECT_TRUE(c.open);
}

}  // namespace
