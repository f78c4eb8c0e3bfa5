/*
 * Checks how a desktop shortcut for a job is made, from the path helpers up to the finished link.
 * The fake host supplies environment values and folders and records the shortcuts, the emulated
 * API works on top of it, and a scripted toolkit answers the title prompt and records the message
 * boxes. An answer has to be queued before the call that asks for it; the results are then read
 * from the recorded lists.
 */
#include "frontend/shortcut.h"

#include <gtest/gtest.h>

#include "platform/emulated/emulated_api.h"
#include "tests/frontend/fake_host.h"
#include "tests/support/scripted_toolkit.h"

namespace {

using namespace tw::frontend;
using tw::testing::FakeHost;
using tw::testing::ScriptedToolkit;

// AddSlash drops the blanks around a path and adds a backslash only where none ends it. An empty
// path therefore becomes a lone backslash, which is the root, so a caller that must not write
// there has to test for an empty folder first.
TEST(ShortcutPaths, AddSlashAndExpand) {
    struct Case {
        std::string in, slashed;
    };
    const Case cases[] = {
        {.in = "  C:\\Tools ", .slashed = "C:\\Tools\\"},
        {.in = "C:\\", .slashed = "C:\\"},
        {.in = "", .slashed = "\\"},
        {.in = "   ", .slashed = "\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(AddSlash(c.in), c.slashed) << c.in;

    FakeHost host;
    tw::platform::emulated::EmulatedApi api(host);
    host.env["HOME"] = "/home/ann";
    EXPECT_EQ(ExpandEnvStrings(api, "  %HOME%\\x "), "/home/ann\\x");
    EXPECT_EQ(ExpandEnvStrings(api, "   "), "");
    // A result that does not fit the buffer comes back empty and not cut short, so that no half
    // path is handed on.
    host.env["BIG"] = std::string(499, 'b');
    EXPECT_EQ(ExpandEnvStrings(api, "%BIG%").size(), 499u);  // 499 characters and the NUL fit
    host.env["BIG"] = std::string(500, 'b');
    EXPECT_EQ(ExpandEnvStrings(api, "%BIG%"), "");  // needs 501
}

TEST(ShortcutPaths, SpecialFolderFallsBackToTheUserDesktop) {
    FakeHost host;
    tw::platform::emulated::EmulatedApi api(host);
    host.folders["Desktop"] = "/home/ann/Desktop";
    // Blanks around the name and its case do not matter. Programs, which the host does not know
    // either, gets no such substitute and gives an empty string.
    EXPECT_EQ(GetSpecialFolder(api, " AllUsersDeskTop "), "/home/ann/Desktop");
    host.folders["AllUsersDesktop"] = "/srv/desk";
    EXPECT_EQ(GetSpecialFolder(api, "allusersdesktop"), "/srv/desk");
    EXPECT_EQ(GetSpecialFolder(api, "Programs"), "");
}

// The host is declared before api because members are built in the order of their declaration and
// api is built on the host.
struct JobShortcutFixture : ::testing::Test {
    FakeHost host;
    tw::platform::emulated::EmulatedApi api{host};
    ScriptedToolkit tk;
    JobShortcutFixture() { host.folders["Desktop"] = "/home/ann/Desktop"; }
};

TEST_F(JobShortcutFixture, WritesTheJobLineAsArgumentsAndSaysSo) {
    tk.app.path = "C:\\";  // a drive root: one backslash before the file name
    tk.answerInputNext("  Nightly D ");
    CreateJobShortcut(api, tk, "/drv D: /d /normal");
    // The size is asserted, not just expected, because the lines below index the list and would
    // read past its end if it were empty.
    ASSERT_EQ(tk.inputBoxes().size(), 1u);
    EXPECT_EQ(tk.inputBoxes()[0].prompt, "Enter Title for This Desktop Shortcut:");
    EXPECT_EQ(tk.inputBoxes()[0].title, "Enter Shortcut Title");
    EXPECT_EQ(tk.inputBoxes()[0].defaultText, "Tidewell");
    ASSERT_EQ(host.shortcuts.size(), 1u);
    const auto& s = host.shortcuts[0];
    // The blanks around the answer are gone from the file name, while the one inside it stays.
    EXPECT_EQ(s.linkPath, "/home/ann/Desktop\\Nightly D.lnk");
    EXPECT_EQ(s.targetPath, "C:\\Tidewell.exe");
    EXPECT_EQ(s.arguments, "/drv D: /d /normal");
    EXPECT_EQ(s.description, "");
    EXPECT_EQ(s.workingDirectory, "");
    EXPECT_EQ(s.iconLocation, "");
    EXPECT_EQ(s.windowStyle, 1);
    ASSERT_EQ(tk.boxes().size(), 1u);
    EXPECT_EQ(tk.boxes()[0].prompt, "Desktop shortcut 'Nightly D' created.");
    EXPECT_EQ(tk.boxes()[0].title, "Shortcut Created");
    EXPECT_EQ(tk.boxes()[0].style, tw::platform::vbInformation);
}

TEST_F(JobShortcutFixture, RefusesTitlesThatAreNoFileNameAndReportsFailedSaves) {
    struct Case {
        std::string answer;
        bool boxShown;
        std::string prompt;
    };
    // The title becomes a file name inside the desktop folder, so a separator or a dot name is
    // refused: ../evil would lead out of that folder. The last answer is built with its length of
    // 3, since the string would otherwise end at the NUL; the message shows that NUL as a question
    // mark.
    const Case cases[] = {
        {.answer = "", .boxShown = false, .prompt = ""},  // cancelled
        {.answer = "   ", .boxShown = false, .prompt = ""},
        {.answer = "../evil",
         .boxShown = true,
         .prompt = "The title '../evil' cannot be used as a file name."},
        {.answer = "a\\b", .boxShown = true, .prompt = "The title 'a\\b' cannot be used as a file name."},
        {.answer = "..", .boxShown = true, .prompt = "The title '..' cannot be used as a file name."},
        {.answer = ".", .boxShown = true, .prompt = "The title '.' cannot be used as a file name."},
        {.answer = std::string("a\0b", 3),
         .boxShown = true,
         .prompt = "The title 'a?b' cannot be used as a file name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // A new toolkit for each row keeps the box count to that row's own boxes. The host is
        // shared, so its empty shortcut list speaks for all rows so far.
        ScriptedToolkit fresh;
        fresh.answerInputNext(c.answer);
        CreateJobShortcut(api, fresh, "/drv C: /d /normal");
        EXPECT_TRUE(host.shortcuts.empty());
        ASSERT_EQ(fresh.boxes().size(), c.boxShown ? 1u : 0u);
        if (c.boxShown) {
            // Searching backwards from position 0 can match only at the start, so this tests a
            // prefix and the message may go on after it.
            EXPECT_EQ(fresh.boxes()[0].prompt.rfind(c.prompt, 0), 0u) << fresh.boxes()[0].prompt;
            EXPECT_EQ(fresh.boxes()[0].style, tw::platform::vbExclamation);
        }
    }
    host.saveOk = false;
    tk.answerInputNext("Job");
    CreateJobShortcut(api, tk, "/drv C: /d /normal");
    ASSERT_EQ(tk.boxes().size(), 1u);
    EXPECT_EQ(tk.boxes()[0].prompt, "Desktop shortcut 'Job' could not be created.");
    // No desktop at all: nothing is written to the root of the file system.
    host.saveOk = true;
    // Saving works again, so the missing desktop is the only cause of the failure below. An empty
    // folder with a backslash added would put the link at \Job.lnk.
    host.folders.clear();
    tk.answerInputNext("Job");
    CreateJobShortcut(api, tk, "/drv C: /d /normal");
    EXPECT_TRUE(host.shortcuts.empty());
    // The toolkit still holds the box from the failed save, so the newest one is read.
    EXPECT_EQ(tk.boxes().back().prompt, "Desktop shortcut 'Job' could not be created.");
}

}  // namespace
