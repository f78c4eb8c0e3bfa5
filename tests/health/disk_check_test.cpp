// The dirty-volume check: the callback's translation into sink calls, the one-check guard, the
// checker's arguments (read only), and the job window's sink with its two messages.
#include <gtest/gtest.h>

#include "health/chkdsk.h"
#include "tests/health/health_fixture.h"

namespace tw::testing {
namespace {

using namespace tw::platform;

// Writes each report down as text in arrival order, so one vector comparison checks kind, value
// and sequence together. Progress and Status answer with cancelNext, which lets a case choose
// whether the sink asks to cancel; Done has no such answer to give.
struct RecordingSink : health::IChkDskSink {
    void Done(bool bError) override { calls.push_back(std::string("Done ") + (bError ? "error" : "ok")); }
    void Progress(std::int32_t v, bool& cancel) override {
        calls.push_back("Progress " + std::to_string(v));
        cancel = cancelNext;
    }
    void Status(const std::string& s, bool& cancel) override {
        calls.push_back("Status " + s);
        cancel = cancelNext;
    }
    std::vector<std::string> calls;
    bool cancelNext = false;
};

// Feeds single messages straight to ChkDskCallback, without a check around them, and compares both
// the sink calls and the BOOL handed back to the checker. FALSE is expected only where the sink
// asked to cancel; a message that cannot be read or is not known still returns TRUE, so it does
// not end the check.
TEST(DiskCheck, CallbackMessagesBecomeSinkCalls) {
    const std::int32_t percent = 37;
    const std::uint8_t succeeded = 1, failed = 0;
    // Both high bytes must change on the way: 0x82 arrives as the UTF-8 pair C3 A9 and 0xE9 as CE
    // 98. Passing the bytes through, or reading them as Latin-1, would fail the comparison.
    const TextOutput oem{1, "\x82t\xE9 93%"};
    // The record itself is readable but its text pointer is null, a different path from the case
    // whose data pointer is null. Neither may reach the sink.
    const TextOutput noText{1, nullptr};
    // 296 characters with distinct letters around the limit. The expected status is 254 a's and
    // the b, 255 characters in all, so a cut one place early loses the b and one place late lets
    // the c through.
    const std::string longLine = std::string(254, 'a') + "bc" + std::string(40, 'd');
    const TextOutput longText{1, longLine.c_str()};
    struct Case {
        const char* what;
        DWORD command;
        const void* data = nullptr;
        bool cancel = false;
        std::vector<std::string> calls;
        BOOL result = TRUE;
    } cases[] = {
        {.what = "progress",
         .command = FMIFS_PROGRESS,
         .data = &percent,
         .calls = {"Progress 37"},
         .result = TRUE},
        {.what = "progress, cancelled",
         .command = FMIFS_PROGRESS,
         .data = &percent,
         .cancel = true,
         .calls = {"Progress 37"},
         .result = FALSE},
        {.what = "text in the OEM code page",
         .command = FMIFS_OUTPUT,
         .data = &oem,
         .calls = {"Status \xC3\xA9t\xCE\x98 93%"},
         .result = TRUE},
        {.what = "text, cancelled",
         .command = FMIFS_OUTPUT,
         .data = &oem,
         .cancel = true,
         .calls = {"Status \xC3\xA9t\xCE\x98 93%"},
         .result = FALSE},
        {.what = "unreadable output record",
         .command = FMIFS_OUTPUT,
         .data = nullptr,
         .calls = {},
         .result = TRUE},
        {.what = "unreadable text", .command = FMIFS_OUTPUT, .data = &noText, .calls = {}, .result = TRUE},
        {.what = "text without a NUL in its tested bytes",
         .command = FMIFS_OUTPUT,
         .data = &longText,
         .calls = {"Status " + std::string(254, 'a') + "b"},
         .result = TRUE},
        {.what = "unreadable progress",
         .command = FMIFS_PROGRESS,
         .data = nullptr,
         .calls = {},
         .result = TRUE},
        {.what = "done, succeeded",
         .command = FMIFS_DONE,
         .data = &succeeded,
         .calls = {"Done ok"},
         .result = TRUE},
        {.what = "done, in need of repair",
         .command = FMIFS_DONE,
         .data = &failed,
         .calls = {"Done error"},
         .result = TRUE},
        {.what = "done without a result",
         .command = FMIFS_DONE,
         .data = nullptr,
         .calls = {"Done error"},
         .result = TRUE},
        {.what = "other command", .command = 5, .data = &percent, .calls = {}, .result = TRUE},
    };
    for (const Case& c : cases) {
        // A new fixture, sink and checker for each case keep the recorded calls of one message out
        // of the next comparison.
        HealthFixture f;
        RecordingSink sink;
        sink.cancelNext = c.cancel;
        health::DiskChecker checker;
        // The callback finds its sink through the checker, so setting this pointer by hand stands
        // in for a check in progress.
        checker.ActiveChkDskSink = &sink;
        // Read after the fixture is built, so the difference of one counts only the callback's own
        // yield.
        const std::int64_t yields = f.tk.yields();
        EXPECT_EQ(health::ChkDskCallback(f.api, f.tk, checker, c.command, 0, c.data), c.result) << c.what;
        EXPECT_EQ(sink.calls, c.calls) << c.what;
        EXPECT_EQ(f.tk.yields(), yields + 1) << c.what << ": every message yields first";
    }
}

// Runs the whole path against the emulated checker, once on a clean and once on a dirty volume.
// The single Done is the only report expected, and checking() must be false afterwards or the next
// check would be refused.
TEST(DiskCheck, RunCheckDiskReportsCleanOrDirtyAndOnlyReads) {
    for (bool dirty : {false, true}) {
        HealthFixture f;
        f.volume->setDirty(dirty);
        RecordingSink sink;
        health::DiskChecker checker;
        health::RunCheckDisk(f.api, f.tk, checker, "C:\\", sink);
        EXPECT_EQ(sink.calls, std::vector<std::string>{dirty ? "Done error" : "Done ok"});
        EXPECT_FALSE(checker.checking());
        ASSERT_EQ(f.api.chkdskArguments.size(), 1u);
        const auto& a = f.api.chkdskArguments[0];
        EXPECT_EQ(a.root, "C:\\");
        EXPECT_EQ(a.fileSystem, "NTFS");
        EXPECT_EQ(a.correctErrors, FALSE);
        EXPECT_EQ(a.verbose, FALSE);
        // Compared with FALSE instead of TRUE because any non-zero BOOL means true.
        EXPECT_NE(a.checkOnlyIfDirty, FALSE);
        EXPECT_EQ(a.scanDrive, FALSE);
    }
}

// Three ways for a check not to start: the library does not load, Q: is not mounted, or the
// checker already has a sink. In each the new sink hears nothing, not even Done, so a caller
// cannot rely on Done to learn that the attempt is over.
TEST(DiskCheck, NoReportWhenTheCheckCannotRunOrIsAlreadyRunning) {
    struct Case {
        const char* what;
        const char* root;
        bool noChecker = false;
        bool busy = false;
    } cases[] = {
        {.what = "no checker library", .root = "C:\\", .noChecker = true},
        {.what = "volume information unreadable", .root = "Q:\\"},
        {.what = "a check is running", .root = "C:\\", .busy = true},
    };
    for (const Case& c : cases) {
        HealthFixture f;
        f.api.noChecker = c.noChecker;
        RecordingSink running, sink;
        health::DiskChecker checker;
        if (c.busy) checker.ActiveChkDskSink = &running;
        health::RunCheckDisk(f.api, f.tk, checker, c.root, sink);
        EXPECT_TRUE(sink.calls.empty()) << c.what;
        EXPECT_TRUE(f.api.chkdskArguments.empty()) << c.what;
        // A refused check must leave the running check's sink in place, or that check's later
        // reports would go astray. In the other two cases the pointer is null again, so a later
        // check can start.
        EXPECT_EQ(checker.ActiveChkDskSink, c.busy ? &running : nullptr) << c.what;
    }
}

// Bundles what one check from the job window needs. The sink and runchkdsk are given the same
// checkFinished, and the flag is declared before the sink so that it is initialised first. The
// fixture is held by reference and must outlive this object.
struct JobCheck {
    explicit JobCheck(HealthFixture& f) : f(f), sink(f.wb, checkFinished) {}
    void run(const std::string& drive = "C:") {
        health::runchkdsk(checker, f.wb, drive, sink, checkFinished);
    }
    HealthFixture& f;
    bool checkFinished = false;
    health::DiskChecker checker;
    health::JobWindowChkDskSink sink;
};

TEST(DiskCheck, DirtyVolumeIsReportedAndMarksTheCheckFailed) {
    HealthFixture f;
    f.volume->setDirty(true);
    // A leftover caption and the running state give the later idle assertions something to undo;
    // on a fresh window they could pass without any reset.
    f.window.etfich.setCaption("C:\\old");
    f.window.enterRunningState();
    std::vector<std::int32_t> progress;
    std::vector<int> pointers;
    // The scripted step runs before the emulated checker's DONE, the only moment when the bar at
    // 50 and the hourglass can be seen. Both values are noted after the callback returns, once the
    // sink has handled the message.
    f.api.chkdskScript = {
        [&](const ChkdskCallback& cb) {
            const std::int32_t p = 50;
            const BOOL r = cb(FMIFS_PROGRESS, 0, &p);
            progress.push_back(f.window.PB.value());
            pointers.push_back(f.tk.mousePointer());
            return r;
        },
    };
    JobCheck job(f);
    job.run();
    EXPECT_EQ(progress, std::vector<std::int32_t>{50});
    EXPECT_EQ(pointers, std::vector<int>{vbHourglass});
    EXPECT_TRUE(f.vs.DiskCheckFailed);
    // Stops the test here if no box was shown, since the next lines index the first one.
    ASSERT_EQ(f.tk.boxes().size(), 1u);
    EXPECT_EQ(f.tk.boxes()[0].prompt,
              "One or more volumes are 'dirty'!\r\nYou should run Chkdsk to correct errors.");
    EXPECT_EQ(f.tk.boxes()[0].style, vbOKOnly | vbExclamation);
    EXPECT_EQ(f.tk.boxes()[0].title, "Tidewell");
    // The working window is back to idle, its lamps dark, its progress bar at 0.
    analysis::defrag& w = f.window;
    for (MenuItem* m : {&w.Quitter, &w.cmdanalysemore, &w.cmdDefrag, &w.SmartOptimize, &w.cmdCompact})
        EXPECT_TRUE(m->enabled()) << m->name();
    EXPECT_FALSE(w.Arretdefrag.enabled());
    EXPECT_TRUE(w.Picdepartvolume.enabled());
    EXPECT_FALSE(w.tmrTemperatures.enabled());
    EXPECT_EQ(w.LblIco[0]->foreColor(), kLampOff);
    EXPECT_EQ(w.LblIco[2]->foreColor(), kLampOff);
    EXPECT_EQ(w.Label6.foreColor(), kLampOff);
    EXPECT_EQ(w.PB.value(), 0);
    EXPECT_EQ(w.etfich.caption(), "");
    EXPECT_EQ(f.tk.mousePointer(), vbDefault);
    EXPECT_TRUE(job.checkFinished);
    EXPECT_EQ(f.api.callbackResults, std::vector<BOOL>{TRUE});
}

TEST(DiskCheck, CleanOrSkippedCheckShowsNothingAndClearsTheLastResult) {
    struct Case {
        const char* what;
        bool noChecker;
    } cases[] = {{.what = "clean volume", .noChecker = false}, {.what = "no checker", .noChecker = true}};
    for (const Case& c : cases) {
        HealthFixture f;
        f.api.noChecker = c.noChecker;
        // Starting from true shows that the check clears the flag itself. With no checker there is
        // no Done to do it, so the reset cannot depend on a report.
        f.vs.DiskCheckFailed = true;  // from an earlier check
        JobCheck job(f);
        job.run();
        EXPECT_FALSE(f.vs.DiskCheckFailed) << c.what;
        EXPECT_TRUE(f.tk.boxes().empty()) << c.what;
        // Also without a Done report the hourglass does not stay.
        EXPECT_EQ(f.tk.mousePointer(), vbDefault) << c.what;
        EXPECT_TRUE(job.checkFinished) << c.what;
    }
}

TEST(DiskCheck, CheckBeforeTheWorkingWindowWasShownLoadsIt) {
    HealthFixture f(/*showWindow=*/false);
    f.volume->setDirty(true);
    ASSERT_FALSE(f.window.loaded());
    // A vector instead of a bool also proves that the script ran exactly once: it would stay empty
    // if the checker was never called.
    std::vector<bool> loadedDuringCheck;
    f.api.chkdskScript = {
        [&](const ChkdskCallback& cb) {
            loadedDuringCheck.push_back(f.window.loaded());
            const std::int32_t p = 30;
            return cb(FMIFS_PROGRESS, 0, &p);
        },
    };
    JobCheck job(f);
    job.run();
    EXPECT_EQ(loadedDuringCheck, std::vector<bool>{true});
    EXPECT_TRUE(f.window.loaded());
    // Its load made the temperature probe, as any load of the window does.
    EXPECT_NE(f.watch.Temperatures, nullptr);
    EXPECT_TRUE(f.vs.DiskCheckFailed);
    EXPECT_EQ(f.window.PB.value(), 0);
}

// The first message yields, the nested runchkdsk is refused because the shared checker is busy,
// yet it still sets the shared checkFinished. The first callback then returns FALSE, and so does
// the second, as the flag stays set.
TEST(DiskCheck, SecondCheckDuringTheFirstCancelsIt) {
    HealthFixture f;
    f.volume->setDirty(true);
    // Both calls must use this one checker and this one flag: the checker makes the second call a
    // refusal, and the flag carries the cancel back to the first.
    JobCheck job(f);
    RecordingSink second;
    f.api.chkdskScript = {
        [&](const ChkdskCallback& cb) {
            // While the first check yields, the job window starts another one: it is ignored, and its
            // end marks the check finished, which the running check takes as a cancel request.
            f.tk.afterYields(1,
                             [&] { health::runchkdsk(job.checker, f.wb, "C:", second, job.checkFinished); });
            const std::int32_t p = 10;
            return cb(FMIFS_PROGRESS, 0, &p);
        },
        [&](const ChkdskCallback& cb) {
            const std::int32_t p = 20;
            return cb(FMIFS_PROGRESS, 0, &p);
        },
    };
    job.run();
    EXPECT_TRUE(second.calls.empty());
    EXPECT_EQ(f.api.chkdskArguments.size(), 1u);
    EXPECT_EQ(f.api.callbackResults, (std::vector<BOOL>{FALSE, FALSE}));
    // The volume is dirty, but a cancelled check shows only this message and leaves
    // DiskCheckFailed false, so no verdict is drawn from an unfinished run.
    EXPECT_EQ(f.tk.boxPrompts(), std::vector<std::string>{"Disk check was cancelled!"});
    EXPECT_EQ(f.tk.boxes()[0].style, vbOKOnly);
    EXPECT_FALSE(f.vs.DiskCheckFailed);
}

}  // namespace
}  // namespace tw::testing
