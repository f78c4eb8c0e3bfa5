// The temperature watch during a defragment run, on the virtual clock: a hot disk pauses the run in
// the modal cool-down window until a normal reading, and the window's buttons continue, stop the run
// or switch the watch off for the rest of the pass.
#include <gtest/gtest.h>

#include "health/cooldown_window.h"
#include "runs/defrag_run.h"
#include "tests/health/health_fixture.h"

namespace tw::testing {
namespace {

using namespace tw::platform;

// Many small fragmented files, so the run yields long enough for several 30-second ticks.
void addFragmentedFiles(HealthFixture& f, int count) {
    for (int i = 0; i < count; ++i) {
        const std::int64_t base = 50000 + i * 100;
        f.volume->addFile("f" + std::to_string(100 + i), {{base, 2}, {base + 50, 2}});
    }
}

bool allContiguous(HealthFixture& f, int count) {
    for (int i = 0; i < count; ++i)
        if (f.volume->runsOf(*f.volume->find("f" + std::to_string(100 + i))).size() != 1) return false;
    return true;
}

int coolDownsShown(const HealthFixture& f) {
    int n = 0;
    for (const auto& [name, modal] : f.tk.shown) n += (name == "HDDTempWarning" && modal) ? 1 : 0;
    return n;
}

struct Pause {
    std::int64_t openedAt = -1;
    std::int64_t closedAt = -1;
    int movesAtOpen = -1;
    std::string fileAtOpen;
    std::string tempAtOpen;
};

// Notes when the cool-down window opens and closes; action runs inside its modal loop.
void watchPause(HealthFixture& f, Pause& p, std::function<void()> action = {}) {
    f.tk.onModal = [&f, &p, action](Form& form) {
        if (form.name() != "HDDTempWarning") return;
        p.openedAt = f.tk.nowMs();
        p.movesAtOpen = f.api.moves;
        p.fileAtOpen = f.window.etfich.caption();
        p.tempAtOpen = f.warning.LblHDDTemp.caption();
        if (action) action();
    };
    f.warning.onChanged = [&f, &p](Form& form, Control* c) {
        if (c == nullptr && !form.visible() && p.openedAt >= 0 && p.closedAt < 0) p.closedAt = f.tk.nowMs();
    };
}

// The disk turns hot once the run proper has started (after the preparation), so the pause finds a
// file in hand.
void hotWhileDefragmenting(HealthFixture& f, std::uint8_t t) {
    f.window.onChanged = [&f, t](Form&, Control* c) {
        if (c == nullptr && f.window.caption().rfind("Defragmenting", 0) == 0) {
            f.setTemperature(t);
            f.window.onChanged = nullptr;
        }
    };
}

constexpr int kFiles = 60;

struct CoolDownTest : ::testing::Test {
    void SetUp() override {
        f.tk.setStepMs(1000);
        // A pause that never ends is a failure; it should show as one quickly.
        f.tk.maxModalYields = 2000;
        f.vs.DebugEnabled = true;
        addFragmentedFiles(f, kFiles);
    }
    HealthFixture f;
};

TEST_F(CoolDownTest, HotDiskPausesTheRunUntilTheFirstNormalReading) {
    f.setTemperature(56);
    Pause p;
    watchPause(f, p, [this, &p] { f.tk.atTime(p.openedAt + 45000, [this] { f.setTemperature(50); }); });
    runs::cmdDefrag_Click(f.wb);

    ASSERT_GE(p.openedAt, 0) << "the run was never paused";
    EXPECT_LE(p.openedAt, 31000 + 1000) << "paused within 30 s of the start";
    EXPECT_EQ(p.tempAtOpen, "56°C");
    // The window probes at +30 s (still hot) and +60 s (cooled) and closes at that reading.
    EXPECT_GT(p.closedAt - p.openedAt, 45000);
    EXPECT_LE(p.closedAt - p.openedAt, 62000);
    EXPECT_EQ(coolDownsShown(f), 1);
    // Nothing moved while the window was open: the run waited in the yield that opened it.
    EXPECT_TRUE(allContiguous(f, kFiles));
    const std::vector<std::string> hot = {"HD Temp HIGH: 56", "HD Temp HIGH: 56"};
    std::vector<std::string> lines;
    for (const std::string& l : f.logLines())
        if (l.rfind(health::kHotDiskLogPrefix, 0) == 0) lines.push_back(l);
    EXPECT_EQ(lines, hot);
    // The run ended normally: the watch is off and its lamp dark.
    EXPECT_FALSE(f.window.tmrTemperatures.enabled());
    EXPECT_EQ(f.window.Label6.foreColor(), kLampOff);
}

TEST_F(CoolDownTest, PauseInTheRunMovesNothingUntilTheWindowCloses) {
    hotWhileDefragmenting(f, 56);
    Pause p;
    int movesAtClose = -1;
    f.warning.onChanged = [this, &p, &movesAtClose](Form& form, Control* c) {
        if (c == nullptr && !form.visible() && p.openedAt >= 0 && movesAtClose < 0)
            movesAtClose = f.api.moves;
    };
    f.tk.onModal = [this, &p](Form&) {
        p.openedAt = f.tk.nowMs();
        p.movesAtOpen = f.api.moves;
        p.fileAtOpen = f.window.etfich.caption();
        f.tk.atTime(p.openedAt + 45000, [this] { f.setTemperature(50); });
    };
    runs::cmdDefrag_Click(f.wb);
    ASSERT_GE(p.openedAt, 0);
    EXPECT_NE(p.fileAtOpen, "");
    EXPECT_EQ(movesAtClose, p.movesAtOpen);
    EXPECT_EQ(coolDownsShown(f), 1);
    EXPECT_TRUE(allContiguous(f, kFiles));
    EXPECT_EQ(f.window.Label6.caption(), "C: temp 50 °C");
}

TEST_F(CoolDownTest, SilentDiskKeepsTheWindowOpenUntilANormalReading) {
    f.setTemperature(57);
    Pause p;
    watchPause(f, p, [this, &p] {
        f.tk.atTime(p.openedAt + 10000, [this] { f.volume->setSmart(nullptr); });
        f.tk.atTime(p.openedAt + 75000, [this] { f.setTemperature(45); });
    });
    runs::cmdDefrag_Click(f.wb);
    ASSERT_GE(p.openedAt, 0);
    // Two readings without a value (+30 s, +60 s) leave it open; the normal one at +90 s closes it.
    EXPECT_GT(p.closedAt - p.openedAt, 75000);
    EXPECT_LE(p.closedAt - p.openedAt, 92000);
    EXPECT_EQ(f.warning.LblHDDTemp.caption(), "57°C");
    EXPECT_EQ(coolDownsShown(f), 1);
    EXPECT_TRUE(allContiguous(f, kFiles));
}

TEST_F(CoolDownTest, FiftyFiveDegreesNeverPauses) {
    f.setTemperature(55);
    runs::cmdDefrag_Click(f.wb);
    EXPECT_EQ(coolDownsShown(f), 0);
    EXPECT_EQ(f.window.Label6.caption(), "C: temp 55 °C");
    EXPECT_GE(f.smartProbes(), 1);
    EXPECT_TRUE(allContiguous(f, kFiles));
}

TEST_F(CoolDownTest, NoReadingShowsNotAvailableAndNeverPauses) {
    runs::cmdDefrag_Click(f.wb);  // the memory volume has no attribute data
    EXPECT_EQ(coolDownsShown(f), 0);
    EXPECT_EQ(f.window.Label6.caption(), "C: temp N/A");
}

TEST_F(CoolDownTest, StopEndsTheRunAfterTheFileInHand) {
    hotWhileDefragmenting(f, 60);
    Pause p;
    int movesAtClose = -1;
    watchPause(f, p, [this, &movesAtClose] {
        f.tk.afterYields(3, [this, &movesAtClose] {
            movesAtClose = f.api.moves;
            f.warning.Command2.click();
        });
    });
    runs::cmdDefrag_Click(f.wb);
    ASSERT_GE(p.openedAt, 0);
    EXPECT_NE(p.fileAtOpen, "");
    EXPECT_FALSE(allContiguous(f, kFiles));
    // At most the file in hand is finished after the stop: one file is two moves at most here.
    EXPECT_LE(f.api.moves - movesAtClose, 2);
    EXPECT_EQ(f.window.Label6.foreColor(), kLampOff);
    EXPECT_FALSE(f.window.tmrTemperatures.enabled());
    EXPECT_FALSE(f.warning.loaded());
    EXPECT_EQ(coolDownsShown(f), 1);
}

TEST_F(CoolDownTest, DisableProbeEndsReadingsUntilTheNextPass) {
    hotWhileDefragmenting(f, 60);
    Pause p;
    int probesAtDisable = -1;
    watchPause(f, p, [this, &probesAtDisable] {
        f.tk.afterYields(2, [this, &probesAtDisable] {
            probesAtDisable = f.smartProbes();
            f.warning.Command1.click();
        });
    });
    runs::cmdDefrag_Click(f.wb);
    ASSERT_GE(p.openedAt, 0);
    EXPECT_EQ(f.smartProbes(), probesAtDisable) << "no reading after the probe was disabled";
    EXPECT_EQ(f.window.Label6.caption(), "C: temp 60 °C");
    EXPECT_EQ(f.window.Label6.foreColor(), kLampOff);
    EXPECT_TRUE(allContiguous(f, kFiles)) << "the run went on to its end";
    EXPECT_EQ(coolDownsShown(f), 1);

    // The next pass watches again.
    f.setTemperature(40);
    for (int i = 0; i < kFiles; ++i) {
        const std::int64_t base = 70000 + i * 100;
        f.volume->addFile("g" + std::to_string(i), {{base, 2}, {base + 50, 2}});
    }
    runs::cmdDefrag_Click(f.wb);
    EXPECT_GT(f.smartProbes(), probesAtDisable);
    EXPECT_EQ(f.window.Label6.caption(), "C: temp 40 °C");
}

TEST_F(CoolDownTest, ContinueClosesAndTheNextHotTickOpensItAgain) {
    f.setTemperature(58);
    Pause p;
    watchPause(f, p, [this] { f.tk.afterYields(2, [this] { f.warning.Command3.click(); }); });
    runs::cmdDefrag_Click(f.wb);
    ASSERT_GE(p.openedAt, 0);
    EXPECT_GE(coolDownsShown(f), 2) << "the watch stayed on after Continue";
    EXPECT_TRUE(allContiguous(f, kFiles));
}

TEST_F(CoolDownTest, HotTicksWhileTheWindowIsOpenOnlyUpdateTheLabel) {
    f.setTemperature(57);
    std::vector<std::string> labels;
    std::vector<Color> colours;
    bool first = true;
    f.tk.onModal = [this, &labels, &colours, &first](Form&) {
        if (!first) return;
        first = false;
        colours.push_back(f.window.Label6.foreColor());
        // A binding may deliver the working window's tick again inside the modal loop.
        f.watch.Temperatures_HDDTempCritical(70);
        labels.push_back(f.window.Label6.caption());
        colours.push_back(f.window.Label6.foreColor());
        f.tk.afterYields(1, [this] { f.warning.Command3.click(); });
    };
    f.window.enterRunningState();
    f.window.tmrTemperatures.tick();
    EXPECT_EQ(labels, std::vector<std::string>{"C: temp 70 °C"});
    // A hot reading changes the caption only; the lamp keeps the running state's green.
    EXPECT_EQ(colours, (std::vector<Color>{kLampOn, kLampOn}));
    EXPECT_EQ(coolDownsShown(f), 1);
    EXPECT_EQ(f.logLines(), std::vector<std::string>{"HD Temp HIGH: 57"});
}

}  // namespace
}  // namespace tw::testing
