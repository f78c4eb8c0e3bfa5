// The context-menu settings window over the real registry store of the POSIX host: what it loads,
// the command lines Apply writes, what unticking deletes, and the ways the window ends the program.
#include "shell/context_window.h"

#include <gtest/gtest.h>

#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host_services.h"
#include "tests/support/fat_image.h"
#include "tests/support/scripted_toolkit.h"

namespace tw::testing {
namespace {

using namespace tw::platform;
using shell::frmContext;
using shell::kContextEntries;

// Members are built in declaration order, so the folder exists before the host opens its registry
// file in it, and the api wraps a finished host. Keep dir first: it is then also destroyed last.
struct ContextFixture {
    TempDir dir;
    emulated::PosixHostServices host{dir.file("registry")};
    emulated::EmulatedApi api{host};
    ScriptedToolkit tk;

    // The last argument is the empty value name, which means the key's default value; that is
    // where a verb's command line lives.
    std::string command(int item) {
        return shell::GetStringValue(api, HKEY_CLASSES_ROOT,
                                     std::string(kContextEntries[item].verbKey) + "\\command", "");
    }
    // Every nonzero status reads as absent, and the handle is closed again so that a later delete
    // does not meet an open key.
    bool keyExists(const std::string& key) {
        HKEY h = 0;
        if (api.RegOpenKeyExA(HKEY_CLASSES_ROOT, key, 0, KEY_QUERY_VALUE, &h) != 0) return false;
        api.RegCloseKey(h);
        return true;
    }
    void write(int item, const std::string& value) {
        // An ASSERT in a void helper leaves only the helper. The test that called it runs on with
        // the failure recorded.
        ASSERT_TRUE(shell::SetStringValue(
            api, HKEY_CLASSES_ROOT, std::string(kContextEntries[item].verbKey) + "\\command", "", value));
    }
    // Gives the indices in rising order, so tests can compare with a plain list. Only vbChecked
    // counts, a grey box does not.
    std::vector<int> ticked(frmContext& w) {
        std::vector<int> out;
        for (int i = 0; i < 6; ++i)
            if (w.Check1[i]->value() == vbChecked) out.push_back(i);
        return out;
    }
};

TEST(ContextWindow, ApplyWritesTheSixCommandLinesWithTheProgramQuoted) {
    // The third folder already ends in a backslash, so the join must not add another: "D:\" gives
    // "D:\Tidewell.exe".
    struct Case {
        const char* folder;
        const char* program;
    } cases[] = {
        {.folder = "C:\\Tools", .program = "\"C:\\Tools\\Tidewell.exe\""},
        {.folder = "C:\\Program Files\\Tide Tools",
         .program = "\"C:\\Program Files\\Tide Tools\\Tidewell.exe\""},
        {.folder = "D:\\", .program = "\"D:\\Tidewell.exe\""},
    };
    // Indexed like kContextEntries: items 0 and 1 act on folders and quote %1, since a folder name
    // may hold blanks; items 2 to 5 act on drives and leave it bare.
    const char* tails[6] = {" /d /dir \"%1\"", " /min /close /d /dir \"%1\"",
                            " /d /drv %1",     " /min /close /d /drv %1",
                            " /o /drv %1",     " /down /o /drv %1"};
    for (const Case& c : cases) {
        // Each case needs a new store. With entries left from the case before, the boxes would
        // load ticked and the clicks would untick them.
        ContextFixture f;
        f.tk.app.path = c.folder;
        frmContext w(f.api, f.tk);
        f.tk.Show(w);
        for (int i = 0; i < 6; ++i) w.Check1[i]->click();
        w.cmdApply.click();
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(f.command(i), std::string(c.program) + tails[i]) << c.folder << " " << i;
        EXPECT_TRUE(w.loaded()) << "Apply keeps the window open";
        EXPECT_FALSE(f.tk.endRequested());
    }
    // The program file the App sets (the real executable elsewhere) is written as it stands, quoted.
    ContextFixture f;
    frmContext w(f.api, f.tk);
    w.programFile = "/opt/tide well/bin/tidewell";
    f.tk.Show(w);
    // OK has to write just as Apply does and then end the program, which Apply did not do above.
    w.Check1[5]->click();
    w.cmdOK.click();
    EXPECT_EQ(f.command(5), "\"/opt/tide well/bin/tidewell\" /down /o /drv %1");
    EXPECT_TRUE(f.tk.endRequested());
}

TEST(ContextWindow, LoadTicksTheEntriesThatHaveACommand) {
    ContextFixture f;
    // Load looks only at whether a command is there, not at what it says: an unquoted path or a
    // bare "x" ticks the box as well.
    f.write(0, "C:\\Tools\\Tidewell.exe /d /dir \"%1\"");
    f.write(4, "x");
    f.write(5, "");  // empty counts as absent
    // A command that is not the default value of the key does not count either.
    ASSERT_TRUE(shell::SetStringValue(f.api, HKEY_CLASSES_ROOT, "Drive\\shell\\Tidewell Defrag\\command",
                                      "other", "y"));
    frmContext w(f.api, f.tk);
    f.tk.Show(w);
    EXPECT_EQ(f.ticked(w), (std::vector<int>{0, 4}));
}

TEST(ContextWindow, LoadedAgainItShowsTheRegistryNotItsLastBoxes) {
    ContextFixture f;
    f.write(0, "x");
    frmContext w(f.api, f.tk);
    f.tk.Show(w);
    w.Check1[0]->click();  // unticked, never applied
    w.Check1[3]->click();  // ticked, never applied
    f.tk.Unload(w);
    f.write(2, "y");  // written meanwhile
    // The second load must clear as well as set: box 3 loses its tick, box 0 gets its own back and
    // box 2 follows the new value.
    f.tk.Show(w);
    EXPECT_EQ(f.ticked(w), (std::vector<int>{0, 2}));
}

TEST(ContextWindow, UntickingDeletesTheVerbKeyWithItsCommandAndNothingElse) {
    ContextFixture f;
    // "old" is a text Apply would not write, so a rewritten entry can be told from one left alone.
    for (int i = 0; i < 6; ++i) f.write(i, "old");
    frmContext w(f.api, f.tk);
    f.tk.Show(w);
    ASSERT_EQ(f.ticked(w).size(), 6u);
    w.Check1[0]->click();             // "Defrag" under "Folders:"
    w.Check1[3]->setValue(vbGrayed);  // the grey state is left alone by both sweeps
    w.cmdApply.click();
    EXPECT_FALSE(f.keyExists("Directory\\shell\\Tidewell Defrag"));
    EXPECT_FALSE(f.keyExists("Directory\\shell\\Tidewell Defrag\\command"));
    // The parent has to survive because item 1 still has its verb key under it.
    EXPECT_TRUE(f.keyExists("Directory\\shell"));
    EXPECT_EQ(f.command(3), "old");
    // The test sets no program folder, so the expected path rests on the initial app.path of the
    // scripted toolkit.
    for (int i : {1, 2, 4, 5})
        EXPECT_EQ(f.command(i), shell::contextCommandLine(i, "C:\\Tools\\Tidewell.exe")) << i;
    EXPECT_TRUE(f.tk.boxes().empty());
}

TEST(ContextWindow, CancelAndTheCloseBoxEndTheProgramWritingNothing) {
    for (bool closeBox : {false, true}) {
        ContextFixture f;
        f.write(2, "keep");
        frmContext w(f.api, f.tk);
        f.tk.Show(w);
        // One box is unticked over an existing entry and one ticked over a missing entry, so both
        // a stray delete and a stray write would show.
        w.Check1[2]->click();
        w.Check1[4]->click();
        if (closeBox) {
            f.tk.Unload(w, vbFormControlMenu);
        } else {
            w.cmdCancel.click();
        }
        EXPECT_TRUE(f.tk.endRequested()) << closeBox;
        EXPECT_EQ(f.command(2), "keep") << closeBox;
        EXPECT_FALSE(f.keyExists(kContextEntries[4].verbKey)) << closeBox;
    }
}

TEST(ContextWindow, FreshStoreHasBothParentKeysSoApplyWithNothingTickedSaysNothing) {
    ContextFixture f;
    EXPECT_TRUE(f.keyExists("Directory\\shell"));
    EXPECT_TRUE(f.keyExists("Drive\\shell"));
    frmContext w(f.api, f.tk);
    f.tk.Show(w);
    EXPECT_TRUE(f.ticked(w).empty());
    w.cmdApply.click();
    // The streamed message is evaluated only when the check fails, so boxes()[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(f.tk.boxes().empty()) << f.tk.boxes().size() << " boxes, the first: " << f.tk.boxes()[0].prompt;
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(f.keyExists(kContextEntries[i].verbKey)) << i;
    EXPECT_TRUE(f.keyExists("Drive\\shell")) << "the parents stay";
}

TEST(ContextWindow, MissingParentKeyIsReportedForEachEntryUnderIt) {
    ContextFixture f;
    // "Directory\shell" exists, "Drive\shell" has been deleted: the four drive entries cannot be
    // deleted.
    ASSERT_EQ(f.api.RegDeleteKeyA(HKEY_CLASSES_ROOT, "Drive\\shell"), 0);
    f.write(0, "x");
    frmContext w(f.api, f.tk);
    f.tk.Show(w);
    // Now no box is ticked and Apply tries to delete all six. The two folder entries go quietly,
    // though item 1 was never written; the four under the missing Drive\shell give one box each.
    w.Check1[0]->click();
    w.cmdApply.click();
    ASSERT_EQ(f.tk.boxes().size(), 4u);
    for (const auto& b : f.tk.boxes()) {
        EXPECT_EQ(b.prompt, "Error opening parent key");
        EXPECT_EQ(b.style, vbOKOnly);
        EXPECT_EQ(b.title, "Tidewell");
    }
    EXPECT_FALSE(f.keyExists(kContextEntries[0].verbKey));
}

TEST(ContextWindow, LongProgramPathRoundTripsAndSurvivesTheNextApply) {
    ContextFixture f;
    // Far past the 255 bytes of the first read buffer.
    f.tk.app.path = "C:\\" + std::string(120, 'a') + "\\" + std::string(150, 'b');
    {
        frmContext w(f.api, f.tk);
        f.tk.Show(w);
        w.Check1[1]->click();
        w.cmdApply.click();
        // The folder has 3 + 120 + 1 + 150 = 274 characters; "\Tidewell.exe" adds 13, the quotes 2
        // and the tail 25, which makes 314.
        ASSERT_GT(f.command(1).size(), 300u);
        EXPECT_EQ(f.command(1), shell::contextCommandLine(1, f.tk.app.path + "\\Tidewell.exe"));
        f.tk.Unload(w);
    }
    frmContext again(f.api, f.tk);
    f.tk.Show(again);
    EXPECT_EQ(f.ticked(again), (std::vector<int>{1}));
    // If the long value had been read as empty, box 1 would have loaded unticked and this Apply
    // would delete the entry.
    again.cmdApply.click();
    EXPECT_FALSE(f.command(1).empty());
}

// A registry that always asks for a larger buffer, however large the last one was.
class GreedyHost : public emulated::PosixHostServices {
  public:
    using PosixHostServices::PosixHostServices;
    // The size asked for is just below the signed 32-bit limit, so a reader that kept following it
    // would try to allocate about 2 GB. The size pointer may be null, hence the test.
    LONG RegEnumValueA(HKEY, DWORD, char*, DWORD*, DWORD*, DWORD*, std::uint8_t*, DWORD* dataSize) override {
        ++calls;
        if (dataSize != nullptr) *dataSize = 0x7FFFFFF0u;
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    int calls = 0;
};

TEST(ContextWindow, ValueThatNeverFitsIsGivenUpOn) {
    TempDir dir;
    GreedyHost host(dir.file("registry"));
    emulated::EmulatedApi api(host);
    // Writing still goes through the inherited host, so the value does exist and the empty result
    // below comes from giving up on it.
    ASSERT_TRUE(shell::SetStringValue(api, HKEY_CLASSES_ROOT, "Drive\\shell\\x\\command", "", "v"));
    EXPECT_EQ(shell::GetStringValue(api, HKEY_CLASSES_ROOT, "Drive\\shell\\x\\command", ""), "");
    // The bound on the calls is what proves that the retry loop ends.
    EXPECT_LE(host.calls, 3);
}

}  // namespace
}  // namespace tw::testing
