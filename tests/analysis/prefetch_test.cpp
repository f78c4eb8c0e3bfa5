/*
 * Runs analysis::ReadPrefetchLayout against an in-memory volume and checks which layout lines end
 * up in b.vs.PrefetchFiles. The tests put files on the volume, store a layout.ini where one is
 * wanted, make the call through b.engine and read the results back from b.vs. The list ends in an
 * empty slot that PrefetchFilesCount leaves out, so a count of 5 goes with six strings.
 */
#include "analysis/prefetch.h"

#include <gtest/gtest.h>

#include "tests/analysis/analysis_fixture.h"

namespace tw::testing {
namespace {

// The file size is taken from the text so that the two agree. Cluster 90000 lies beyond the
// clusters the tests give their other files, so the layout's own extent never overlaps them.
void writeLayout(platform::emulated::MemoryVolume& v, const std::string& text) {
    const auto node = v.addFile("WINDOWS\\Prefetch\\layout.ini", {{90000, 1}}, text.size());
    v.setContent(node, text);
}

TEST(ReadPrefetchLayout, ListsFilesOnTheVolumeInFileOrder) {
    AnalysisBench b;
    auto& v = *b.drive.volume;
    v.addFile("WINDOWS\\a.dll", {{1000, 4}});
    v.addFile("WINDOWS\\b.dll", {{1100, 4}});
    v.addFile("frag.dll", {{1200, 4}, {1300, 4}});
    v.addFile("empty.dll", {});
    v.addFile("cut.dll", {{1400, 2}});
    // The NUL is joined on as a separate std::string because a plain literal would end there when
    // converted. The path before it, C:\cut.dll, must still be listed, "tail" must vanish, and
    // reading must go on to c.dll on the next line.
    writeLayout(v, std::string("[OptimalLayoutFile]\r\n"
                               "\r\n"
                               "C:\\WINDOWS\\a.dll\r\n"
                               "c:\\WINDOWS\\b.dll\r\n"  // another case of the drive letter
                               "D:\\other.dll\r\n"
                               "C:\\missing.dll\r\n"
                               "C:\\empty.dll\r\n"
                               "C:\\frag.dll\r\n"
                               "C:\\cut.dll") +
                       std::string(1, '\0') + "tail\r\nC:\\WINDOWS\\c.dll\r\n");
    v.addFile("WINDOWS\\c.dll", {{1500, 1}});
    // One entry is already present, so the call has to append after it, in the slot that was
    // empty, and raise the count from 1 to 5.
    b.vs.PrefetchFiles = {"C:\\before", ""};
    b.vs.PrefetchFilesCount = 1;
    analysis::ReadPrefetchLayout(b.engine);
    EXPECT_EQ(b.vs.PrefetchFiles,
              (std::vector<std::string>{"C:\\before", "C:\\WINDOWS\\a.dll", "C:\\frag.dll", "C:\\cut.dll",
                                        "C:\\WINDOWS\\c.dll", ""}));
    EXPECT_EQ(b.vs.PrefetchFilesCount, 5);
    // empty.dll exists but has no extents, so it is neither listed nor counted here. Only the path
    // that cannot be found adds to the count.
    EXPECT_EQ(b.vs.LockedFileCount, 1);  // missing.dll
    EXPECT_GE(b.tk.yields(), 10);        // one per line
}

// Moving a file into the zone a second time gains nothing: a file named again, by the same path or
// another spelling of it, is listed once, where its first line puts it.
TEST(ReadPrefetchLayout, AFileNamedAgainIsListedOnce) {
    AnalysisBench b;
    auto& v = *b.drive.volume;
    v.addFile("WINDOWS\\a.dll", {{1000, 4}});
    v.addFile("WINDOWS\\b.dll", {{1100, 4}});
    std::string text = "C:\\WINDOWS\\b.dll\r\n";
    for (int i = 0; i < 3000; ++i) text += "C:\\WINDOWS\\a.dll\r\n";
    // The path is matched without regard to case, so A.DLL repeats a.dll, whereas a lower-case
    // drive letter drops the line in the test above.
    text += "C:\\windows\\A.DLL\r\nC:\\WINDOWS\\b.dll\r\n";
    writeLayout(v, text);
    analysis::ReadPrefetchLayout(b.engine);
    EXPECT_EQ(b.vs.PrefetchFilesCount, 2);
    EXPECT_EQ(b.vs.PrefetchFiles,
              (std::vector<std::string>{"C:\\WINDOWS\\b.dll", "C:\\WINDOWS\\a.dll", ""}));
}

TEST(ReadPrefetchLayout, NothingReadWithoutALayoutOnThisDrive) {
    struct Case {
        const char* name;
        std::string driveRoot;
        bool layoutFile;
        std::size_t size;
    };
    // On another drive the list is left at its 2 slots. With the right drive but no layout.ini it
    // has already grown by 1000 slots, 2 + 1000 = 1002, and the added ones must all be empty.
    const Case cases[] = {
        {"prefetch folder on another drive", "D:\\", true, 2},
        {"no layout file", "C:\\", false, 1002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisBench b;
        b.drive.volume->addFile("WINDOWS\\a.dll", {{1000, 4}});
        if (c.layoutFile) writeLayout(*b.drive.volume, "C:\\WINDOWS\\a.dll\r\n");
        b.vs.DriveRoot = c.driveRoot;
        b.vs.PrefetchFiles = {"C:\\before", ""};
        b.vs.PrefetchFilesCount = 1;
        analysis::ReadPrefetchLayout(b.engine);
        EXPECT_EQ(b.vs.PrefetchFilesCount, 1);
        EXPECT_EQ(b.vs.PrefetchFiles.size(), c.size);
        EXPECT_EQ(b.vs.PrefetchFiles[0], "C:\\before");
        for (std::size_t i = 1; i < b.vs.PrefetchFiles.size(); ++i) ASSERT_EQ(b.vs.PrefetchFiles[i], "") << i;
    }
}

TEST(ReadPrefetchLayout, LongLayoutGrowsTheList) {
    AnalysisBench b;
    std::string text;
    // 1500 names exceed one growth step of 1000 slots. Single clusters placed two apart never
    // touch, and the last one, 1000 + 2 * 1499 = 3998, stays clear of the layout file.
    for (int i = 0; i < 1500; ++i) {
        b.drive.volume->addFile("p\\f" + std::to_string(i), {{1000 + 2 * i, 1}});
        text += "C:\\p\\f" + std::to_string(i) + "\r\n";
    }
    writeLayout(*b.drive.volume, text);
    analysis::ReadPrefetchLayout(b.engine);
    ASSERT_EQ(b.vs.PrefetchFilesCount, 1500);
    // Spare slots are trimmed at the end: 1500 entries and the one empty slot.
    ASSERT_EQ(b.vs.PrefetchFiles.size(), 1501u);
    EXPECT_EQ(b.vs.PrefetchFiles[1499], "C:\\p\\f1499");
    EXPECT_EQ(b.vs.PrefetchFiles[1500], "");
}

}  // namespace
}  // namespace tw::testing
