#include "tests/support/scripted_toolkit.h"

#include <gtest/gtest.h>

namespace tw::testing {
namespace {

using namespace platform;

class ClockForm : public Form {
public:
    ClockForm() : Form("ClockForm") {}
    Timer fast{*this, "fast", 250};
    Timer slow{*this, "slow", 1000};
    CommandButton closeButton{*this, "closeButton"};
};

TEST(ScriptedToolkit, TimersFireByTheVirtualClockOnlyWhileEnabledAndLoaded) {
    ScriptedToolkit tk;
    ClockForm f;
    int fast = 0, slow = 0;
    f.fast.onTimer = [&] { ++fast; };
    f.slow.onTimer = [&] { ++slow; };
    f.fast.setEnabled(true);
    f.slow.setEnabled(true);
    for (int i = 0; i < 20; ++i) tk.DoEvents();  // 2000 ms: the form is not loaded yet
    EXPECT_EQ(fast, 0);
    tk.Load(f);
    // A timer is armed at the first yield that sees it enabled and loaded (t = 2100 ms), so in
    // the next 2000 ms the slow one fires at 3100 and the fast one at 2400, 2700 ... 3900.
    for (int i = 0; i < 20; ++i) tk.DoEvents();
    EXPECT_EQ(slow, 1);
    EXPECT_EQ(fast, 6);
    f.fast.setEnabled(false);
    for (int i = 0; i < 20; ++i) tk.DoEvents();
    EXPECT_EQ(fast, 6);
    EXPECT_EQ(slow, 3);
}

TEST(ScriptedToolkit, ModalFormPausesUntilAScheduledClickClosesIt) {
    ScriptedToolkit tk;
    ClockForm f;
    f.closeButton.onClick = [&] { tk.Hide(f); };
    tk.afterYields(5, [&] { f.closeButton.click(); });
    tk.Show(f, true);
    EXPECT_EQ(tk.yields(), 5);
    EXPECT_FALSE(f.visible());
    ASSERT_EQ(tk.shown.size(), 1u);
    EXPECT_TRUE(tk.shown[0].second);
}

TEST(ScriptedToolkit, BoxesAreRecordedAndAnsweredInOrder) {
    ScriptedToolkit tk;
    tk.answerNext(vbYes);
    EXPECT_EQ(tk.MsgBox("Are you sure?", vbYesNo | vbQuestion, "Paused ..."), vbYes);
    EXPECT_EQ(tk.MsgBox("Are you sure?", vbYesNo | vbQuestion, "Paused ..."), vbNo);
    EXPECT_EQ(tk.MsgBox("no admin", vbOKOnly, "Tidewell"), vbOK);
    ASSERT_EQ(tk.boxes().size(), 3u);
    EXPECT_EQ(tk.boxes()[1].title, "Paused ...");
    tk.answerInputNext("My job");
    EXPECT_EQ(tk.InputBox("p", "t", "Tidewell"), "My job");
    EXPECT_EQ(tk.InputBox("p", "t", "Tidewell"), "");
}

}  // namespace
}  // namespace tw::testing
