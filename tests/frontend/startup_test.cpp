/*
 * Checks what Main does up to the point where the windows are loaded, and how the debug window
 * follows the log. The first test runs Main once for each row of a table and compares the exit
 * status, message boxes, log text and loaded windows. The second writes to the log after startup
 * and watches the text box and its scroll counter keep up, even while the window is hidden.
 */
#include "frontend/startup.h"

#include <gtest/gtest.h>

#include "tests/frontend/app_fixture.h"

namespace {

using namespace tw::frontend;
using namespace tw::platform;
using tw::testing::AppFixture;

struct StartupTest : AppFixture {};

TEST_F(StartupTest, ChecksAndLogLines) {
    struct Case {
        const char* name;
        bool writable = true;
        // The defaults describe a Windows XP start that succeeds, so the XP row sets just its log.
        DWORD major = 5, minor = 1;
        BOOL wow64 = FALSE;
        bool adjustOk = true;
        std::vector<std::string> boxes = {};
        int boxStyle = 0;
        std::string log = "";
        bool windowsLoaded = true;
        int status = kExitDone;
    };
    // The blank before the line end after False is part of the expected text.
    const std::string lines = "v1.0.0\r\nOS= Win5.1\r\nIsWow64Process=False \r\n";
    // How far the log gets shows the order of the checks. A volume that cannot be written stops
    // the start before the first log line, and Windows 2000 stops it after the version line.
    // Refused privileges stop nothing: they are logged as False and the windows still load.
    const Case cases[] = {
        {.name = "no admin",
         .writable = false,
         .boxes = {"no admin"},
         .windowsLoaded = false,
         .status = kExitRefused},
        {.name = "Windows 2000",
         .major = 5,
         .minor = 0,
         .boxes = {kOldWindowsMessage},
         .boxStyle = vbCritical,
         .log = "v1.0.0\r\n",
         .windowsLoaded = false,
         .status = kExitRefused},
        {.name = "XP", .log = lines + "Backup privilege granted=True\r\nRestore privilege granted=True\r\n"},
        {.name = "2003, 64-bit emulation",
         .minor = 2,
         .wow64 = TRUE,
         .log = "v1.0.0\r\nOS= Win5.2\r\nIsWow64Process=True \r\nBackup privilege granted=True\r\n"
                "Restore privilege granted=True\r\n"},
        {.name = "10.0 compares as 10",
         .major = 10,
         .minor = 0,
         .adjustOk = false,
         .log = "v1.0.0\r\nOS= Win10.0\r\nIsWow64Process=False \r\nBackup privilege granted=False\r\n"
                "Restore privilege granted=False\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row has its own host, API and toolkit, so no box or log line carries over from the
        // row before. They are declared ahead of the App built on them and so outlive it.
        tw::testing::FakeHost h;
        emulated::EmulatedApi a(h);
        tw::testing::ScriptedToolkit t;
        auto v = std::make_unique<emulated::MemoryVolume>();
        // This has to come before the mount, which takes ownership of the volume and leaves v
        // null.
        v->setWritable(c.writable);
        a.mount('C', std::move(v));
        h.major = c.major;
        h.minor = c.minor;
        h.wow64 = c.wow64;
        h.adjustOk = c.adjustOk;
        App program(a, t);
        EXPECT_EQ(program.Main(""), c.status);
        EXPECT_EQ(t.boxPrompts(), c.boxes);
        if (!c.boxes.empty()) {
            EXPECT_EQ(t.boxes()[0].style, c.boxStyle);
            EXPECT_EQ(t.boxes()[0].title, "Tidewell");
        }
        EXPECT_EQ(program.log.text(), c.log);
        EXPECT_EQ(program.introfrm.loaded(), c.windowsLoaded);
        EXPECT_EQ(program.working.loaded(), c.windowsLoaded);
        // An empty command line runs no job: the program stays in its windows.
        EXPECT_FALSE(t.endRequested() && c.windowsLoaded);
        // The debug window has the log, although it is not shown.
        EXPECT_EQ(program.frmDBG.DBGTXT.text(), c.log);
        EXPECT_FALSE(program.frmDBG.visible());
    }
    // As text, 10.0 would sort before 5.1 and look like the older system; as numbers the order is
    // right. Text with no leading number gives 0.
    EXPECT_DOUBLE_EQ(leadingNumber("5.1"), 5.1);
    EXPECT_DOUBLE_EQ(leadingNumber("10.0"), 10.0);
    EXPECT_DOUBLE_EQ(leadingNumber("x"), 0.0);
}

TEST_F(StartupTest, DebugWindowFollowsTheLogAndScrollsToTheEnd) {
    mount('C');
    App& program = make();
    program.Main("");
    // Main has already written to the log, so the counter is compared by its difference: two more
    // lines, two more scrolls.
    const auto before = program.frmDBG.scrollToEnd;
    tw::engine::AppendDebugLine(program.log, "one\r\n");
    tw::engine::AppendDebugLine(program.log, "two\r\n");
    EXPECT_EQ(program.frmDBG.DBGTXT.text(), program.log.text());
    EXPECT_EQ(program.frmDBG.scrollToEnd, before + 2);
    // Lines written while the window was hidden are all there when it is shown.
    ASSERT_FALSE(program.frmDBG.visible());
    ShowDebugLog(tk, program.frmDBG);
    EXPECT_TRUE(program.frmDBG.visible());
    EXPECT_EQ(program.frmDBG.DBGTXT.text(), program.log.text());
    EXPECT_NE(program.frmDBG.DBGTXT.text().find("one\r\ntwo\r\n"), std::string::npos);
    EXPECT_EQ(program.frmDBG.caption(), "Debug");
    EXPECT_EQ(program.frmDBG.DBGTXT.fontName, "Lucida Sans Unicode");
    EXPECT_TRUE(program.frmDBG.DBGTXT.multiLine);
    // Clearing has to reach the text box as well, or the startup lines would still stand before
    // the next one.
    tw::engine::ClearDebugLog(program.log);
    tw::engine::AppendDebugLine(program.log, "first\r\n");
    EXPECT_EQ(program.frmDBG.DBGTXT.text(), "first\r\n");
}

}  // namespace
