#include "frontend/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tw::frontend::BuildJobArgs;
using tw::frontend::JobFragments;
using tw::frontend::JobRequest;
using tw::frontend::ParseJobLine;
using tw::platform::DWORD;

// Counters and lists are used instead of flags, so a call made twice fails a row just as a missing
// call does.
struct RecordingTarget : tw::frontend::JobLineTarget {
    std::vector<std::string> messages;
    std::vector<DWORD> priorities;
    int debugShown = 0;
    int contextShown = 0;
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void showDebugWindow() override { ++debugShown; }
    void setPriority(DWORD c) override { priorities.push_back(c); }
    void showContextSettings() override { ++contextShown; }
};

// The defaults describe a line that changes nothing, so a row names only what its own line brings
// about. The default driveRoot must stay equal to the root the loop seeds.
struct Case {
    std::string line;
    std::vector<std::string> messages = {};
    std::string driveRoot = "Z:\\";  // the drive the window had selected
    std::string jobDirectory = "";
    std::string action = "";
    std::vector<DWORD> priorities = {};
    bool close = false, down = false, min = false, vss = false, debug = false;
    int contextShown = 0;
    // A message alone does not stop the job: "/d /drv" complains and still runs. In the table an
    // invalid argument or the setshell option makes this false.
    bool runs = true;
    std::string log = "";
};

TEST(JobLine, OptionsMessagesAndEffects) {
    const Case cases[] = {
        {.line = "/drv C: /d", .driveRoot = "C:\\", .action = "d"},
        // Options are matched in any case; the drive keeps its case as typed.
        {.line = "/Drv e: /D -HIGH", .driveRoot = "e:\\", .action = "d", .priorities = {0x8000}},
        {.line = "-drv C:\\ -o -low", .driveRoot = "C:\\\\", .action = "o", .priorities = {0x40}},
        {.line = "/d /drv", .messages = {"No drive specified."}, .action = "d"},
        // The option after a bad drive value is swallowed, not applied.
        {.line = "/drv /d", .messages = {"Invalid drivename."}},
        // An empty value (two blanks) is refused too instead of making the root a lone "\".
        {.line = "/drv  /o", .messages = {"Invalid drivename."}, .action = "o"},
        {.line = "/o /dir", .messages = {"No dir specified."}, .action = "o"},
        {.line = "/dir /d", .messages = {"Invalid directory."}},
        {.line = "/dir C:\\Data /d", .messages = {"No dir specified."}, .action = "d"},
        {.line = "/dir \"C:\\My Data\" /c", .driveRoot = "C:\\", .jobDirectory = "My Data", .action = "c"},
        {.line = "/dir \"D:\\\" /d", .driveRoot = "D:\\", .action = "d"},
        // "." and ".." are taken out of the folder as the system takes them out of a path.
        {.line = "/dir \"C:\\frag\\.\" /d", .driveRoot = "C:\\", .jobDirectory = "frag", .action = "d"},
        {.line = "/dir \"C:\\a\\..\\b\\.\\c\" /d", .driveRoot = "C:\\", .jobDirectory = "b\\c", .action = "d"},
        {.line = "/dir \"C:\\a\\..\\..\\\" /d", .driveRoot = "C:\\", .action = "d"},
        {.line = "/dir \"C:\\Data\\\" /d", .driveRoot = "C:\\", .jobDirectory = "Data\\", .action = "d"},
        // A second /dir finds the drive already cut off the directory.
        {.line = "/dir \"C:\\A B\" /dir \"D:\\X\"",
         .messages = {"No dir specified."},
         .driveRoot = "C:\\",
         .jobDirectory = "A B"},
        // Only the first quoted section is one word; the second is split like the rest.
        {.line = "/dir \"C:\\A\" \"/d /o\"",
         .messages = {"Invalid argument: \"/d"},
         .driveRoot = "C:\\",
         .jobDirectory = "A",
         .runs = false},
        {.line = "/d  /o", .messages = {"Invalid argument: "}, .action = "d", .runs = false},
        {.line = "/low /bogus /d",
         .messages = {"Invalid argument: /bogus"},
         .priorities = {0x40},
         .runs = false},
        {.line = "/high -setshell /d", .priorities = {0x8000}, .contextShown = 1, .runs = false},
        {.line = "/d /o", .action = "o"},
        // Full takes the action's place as the three do, in any case and either form.
        {.line = "/drv C: /full", .driveRoot = "C:\\", .action = "full"},
        {.line = "-FULL /d", .action = "d"},
        {.line = "/c /Full", .action = "full"},
        {.line = "/fullx", .messages = {"Invalid argument: /fullx"}, .runs = false},
        {.line = "/f", .messages = {"Invalid argument: /f"}, .runs = false},
        {.line = "/close /DOWN -min /vssafe /normal",
         .priorities = {0x20},
         .close = true,
         .down = true,
         .min = true,
         .vss = true},
        {.line = "/dbg /c", .action = "c", .debug = true, .log = "CDM_line arguments: /dbg /c\r\n"},
        // The log line is written only when every word was read.
        {.line = "/dbg /x", .messages = {"Invalid argument: /x"}, .debug = true, .runs = false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        tw::engine::VolumeState vs;
        vs.DriveRoot = "Z:\\";
        tw::engine::DebugLog log;
        RecordingTarget target;
        const JobRequest job = ParseJobLine(c.line, vs, log, target);
        EXPECT_EQ(target.messages, c.messages);
        EXPECT_EQ(vs.DriveRoot, c.driveRoot);
        EXPECT_EQ(vs.JobDirectory, c.jobDirectory);
        EXPECT_EQ(job.Action, c.action);
        EXPECT_EQ(target.priorities, c.priorities);
        EXPECT_EQ(vs.CloseWhenDone, c.close);
        EXPECT_EQ(vs.ShutdownWhenDone, c.down);
        EXPECT_EQ(job.Minimized, c.min);
        EXPECT_EQ(vs.VssSafeMode, c.vss);
        EXPECT_EQ(vs.DebugEnabled, c.debug);
        EXPECT_EQ(target.debugShown, c.debug ? 1 : 0);
        EXPECT_EQ(target.contextShown, c.contextShown);
        EXPECT_EQ(job.runsJob(), c.runs);
        EXPECT_EQ(log.text(), c.log);
    }
}

TEST(JobLine, QuotePrePassKeepsTheOpeningQuoteAndTheExactDirectory) {
    // In the first quoted section each blank becomes a percent sign and the closing quote is
    // dropped, so "C:\a  b" turns into one word with two percent signs. The later section "x y" is
    // left as it was, and the true path is returned separately with both blanks.
    const auto r = tw::frontend::QuotePrePass("/dir \"C:\\a  b\" /d \"x y\"");
    EXPECT_EQ(r.rebuilt, "/dir \"C:\\a%%b /d \"x y\"");
    EXPECT_EQ(r.directory, "C:\\a  b");
    // Two blanks in a row give an empty word between them, which is why "/d  /o" is refused with
    // an empty argument name.
    EXPECT_EQ(tw::frontend::SplitWords("a  b"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(JobLine, JobArgsFollowTheFragmentOrder) {
    JobFragments f;
    EXPECT_EQ(BuildJobArgs("D:\\", f), "/drv D: /d /normal");
    // Each fragment brings its own leading blank, so they can be joined as they are and an empty
    // one leaves no double blank, which the parser would read as an empty word.
    f = {.ActionArg = " /o",
         .PriorityArg = " /low",
         .MinimizedArg = " /min",
         .WhenDoneArg = " /down",
         .VssArg = " /vssafe"};
    EXPECT_EQ(BuildJobArgs("C:\\", f), "/drv C: /o /low /min /down /vssafe");
}

}  // namespace
