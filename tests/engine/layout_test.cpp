// Layouts, first allocated clusters and named streams on memory volumes.
#include "engine/layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/engine/engine_fixture.h"

namespace tw::testing {
namespace {

using platform::emulated::OpenRefusal;
using Piece = platform::emulated::Run;

// Each run takes 2 clusters and the next starts 3 further on, so neighbours never touch and cannot
// count as one extent: manyExtents(3, 100) gives {100,2}, {103,2}, {106,2}. An n of zero gives no
// runs.
std::vector<Piece> manyExtents(int n, std::int64_t from) {
    std::vector<Piece> runs;
    for (int i = 0; i < n; ++i) runs.push_back(Piece{from + 3 * i, 2});  // a used-free gap between
    return runs;
}

// Each case lays out one file on a new volume and reads it twice, first as a layout and then for
// its first cluster, so both answers are checked against the same runs.
TEST(FileLayouts, ExtentsAndFirstClusters) {
    struct Case {
        const char* name;
        std::vector<Piece> runs;
        bool firstBatchOnly;
        bool opened;
        std::int32_t extents;
        // Counts the retrieval queries of ReadFileLayout alone; the difference is taken before
        // FirstAllocatedCluster makes its own.
        int queries;
        std::int32_t firstCluster;
    };
    // 1025 is one more than the 1024 extents a single query delivers: the whole read needs a
    // second query for the last extent, while the first-batch read stops at 1024 after one. An lcn
    // of -1 marks a hole, which has a length but no place on the volume.
    const Case cases[] = {
        {.name = "1025 extents, whole",
         .runs = manyExtents(1025, 10000),
         .firstBatchOnly = false,
         .opened = true,
         .extents = 1025,
         .queries = 2,
         .firstCluster = 10000},
        {.name = "1025 extents, first batch",
         .runs = manyExtents(1025, 10000),
         .firstBatchOnly = true,
         .opened = true,
         .extents = 1024,
         .queries = 1,
         .firstCluster = 10000},
        {.name = "compressed: holes count as extents",
         .runs = {{100, 5}, {-1, 3}, {300, 5}, {-1, 3}},
         .firstBatchOnly = false,
         .opened = true,
         .extents = 4,
         .queries = 1,
         .firstCluster = 100},
        {.name = "sparse, beginning with a hole",
         .runs = {{-1, 10}, {500, 5}},
         .firstBatchOnly = false,
         .opened = true,
         .extents = 2,
         .queries = 1,
         .firstCluster = 500},
        {.name = "only a hole",
         .runs = {{-1, 4}},
         .firstBatchOnly = false,
         .opened = true,
         .extents = 1,
         .queries = 1,
         .firstCluster = 0},
        {.name = "no clusters",
         .runs = {},
         .firstBatchOnly = false,
         .opened = false,
         .extents = 0,
         .queries = 1,
         .firstCluster = 0},
    };
    for (const Case& c : cases) {
        EngineFixture f;
        f.volume->addFile("f", c.runs);
        const int before = f.api.retrievalQueries;
        // Failures are counted here on purpose, so that the LockedFileCount check below shows that
        // a file which opens but has no clusters leaves the count alone.
        const engine::FileLayout layout = engine::ReadFileLayout(f.e, "C:\\f", c.firstBatchOnly, true);
        EXPECT_EQ(f.api.retrievalQueries - before, c.queries) << c.name;
        EXPECT_EQ(layout.Opened, c.opened) << c.name;
        EXPECT_EQ(layout.ExtentCount, c.extents) << c.name;
        // This has to be an ASSERT, because the loop below indexes Extents up to the expected
        // count.
        ASSERT_EQ(layout.Extents.size(), static_cast<std::size_t>(c.extents)) << c.name;
        // The path is filled in even for the file without clusters, where Opened is false; an item
        // that cannot be opened leaves it empty.
        EXPECT_EQ(layout.Path, "C:\\f") << c.name;
        // The extents as built: NextVcn climbs by each run's length.
        std::int64_t vcn = 0;
        // The bound is the expected extent count, not the number of runs, since the first-batch
        // case has 1025 runs but 1024 extents. For the compressed case the expected NextVcn values
        // are 5, 8, 13 and 16, with the holes moving it on like other runs.
        for (std::int32_t i = 0; i < c.extents; ++i) {
            vcn += c.runs[i].length;
            ASSERT_EQ(layout.Extents[i], (engine::FileExtent{vcn, c.runs[i].lcn}))
                << c.name << " extent " << i;
        }
        // Leading holes are skipped, so {-1,10}, {500,5} gives 500. With nothing but holes, or no
        // runs at all, the answer is 0.
        EXPECT_EQ(engine::FirstAllocatedCluster(f.e, "C:\\f"), c.firstCluster) << c.name;
        EXPECT_EQ(f.vs.LockedFileCount, 0) << c.name << ": an empty file is not counted";
        EXPECT_EQ(f.leaked(), 0u) << c.name;
    }
}

TEST(FileLayouts, ADirectoryOpensWithTheThirdAttempt) {
    EngineFixture f;
    f.volume->addDirectory("d", {{700, 2}, {900, 1}});
    // Opens recorded while the fixture was set up are dropped, so the comparison below sees the
    // attempts of this read alone.
    f.api.opens.clear();
    const engine::FileLayout layout = engine::ReadFileLayout(f.e, "C:\\d", true, true);
    EXPECT_TRUE(layout.Opened);
    EXPECT_EQ(layout.ExtentCount, 2);
    // Each entry is path, access and flags joined by bars, in the order tried. Windows opens a
    // directory only with FILE_FLAG_BACKUP_SEMANTICS, which is why the first two attempts fail and
    // the third must carry it.
    const std::vector<std::string> attempts = {
        "\\\\?\\C:\\d|128|" + std::to_string(platform::FILE_FLAG_NO_BUFFERING),
        "\\\\?\\C:\\d|" + std::to_string(platform::GENERIC_READ) + "|" +
            std::to_string(platform::FILE_FLAG_NO_BUFFERING),
        "\\\\?\\C:\\d|" + std::to_string(platform::GENERIC_READ) + "|" +
            std::to_string(platform::FILE_FLAG_BACKUP_SEMANTICS)};
    EXPECT_EQ(f.api.opens, attempts);

    // The stream listing's first attempt carries no flag; the other two are the same.
    f.api.opens.clear();
    // False means that no named stream was found, not that the open failed: the third attempt does
    // open the directory.
    EXPECT_FALSE(engine::ListAlternateStreams(f.e, "C:\\d"));
    std::vector<std::string> streamAttempts = attempts;
    streamAttempts[0] = "\\\\?\\C:\\d|128|0";
    EXPECT_EQ(f.api.opens, streamAttempts);
    EXPECT_EQ(f.leaked(), 0u);
}

// The count depends on countFailures alone, while the log line needs both countFailures and
// DebugEnabled.
TEST(FileLayouts, UnopenableItemsAreCountedAndLoggedOnlyWhenAsked) {
    struct Case {
        const char* name;
        bool debug;
        bool countFailures;
        std::int32_t locked;
        bool logged;
    };
    const Case cases[] = {
        {.name = "counted and logged", .debug = true, .countFailures = true, .locked = 1, .logged = true},
        {.name = "counted, debug off", .debug = false, .countFailures = true, .locked = 1, .logged = false},
        {.name = "not asked", .debug = true, .countFailures = false, .locked = 0, .logged = false},
    };
    for (const Case& c : cases) {
        EngineFixture f;
        f.volume->setRefusal(f.volume->addFile("locked", {{100, 5}}), OpenRefusal::SharingViolation);
        f.vs.DebugEnabled = c.debug;
        const engine::FileLayout layout = engine::ReadFileLayout(f.e, "C:\\locked", true, c.countFailures);
        EXPECT_FALSE(layout.Opened) << c.name;
        EXPECT_EQ(layout.Path, "") << c.name;
        EXPECT_EQ(layout.ExtentCount, 0) << c.name;
        EXPECT_EQ(f.vs.LockedFileCount, c.locked) << c.name;
        // The line holds two messages joined by a dash, the sharing violation first and the
        // invalid handle second. Both are built with the engine's own text function, so the test
        // does not depend on the wording of system messages.
        const std::string line =
            "BMP, can't open : C:\\locked, last dll_err:" +
            engine::GetSystemErrorMessageText(f.api, f.tk, platform::ERROR_SHARING_VIOLATION) + "-" +
            engine::GetSystemErrorMessageText(f.api, f.tk, platform::ERROR_INVALID_HANDLE) + "\r\n";
        EXPECT_EQ(f.log.text(), c.logged ? line : "") << c.name;
        EXPECT_EQ(f.leaked(), 0u) << c.name;
    }
    EngineFixture f;
    f.volume->setRefusal(f.volume->addFile("denied", {{100, 5}}), OpenRefusal::AccessDenied);
    // A refused file gives 0, the same answer as a file made only of holes, so a caller cannot
    // tell the two apart by this value.
    EXPECT_EQ(engine::FirstAllocatedCluster(f.e, "C:\\denied"), 0);
    EXPECT_EQ(f.vs.LockedFileCount, 0) << "the quiet read counts nothing";
}

TEST(FileLayouts, AnAnswerClaimingMorePairsThanItWroteIsReadOnlyAsFarAsItWrote) {
    EngineFixture f;
    f.volume->addFile("f", manyExtents(3, 100));
    int calls = 0;
    // The hook runs after the volume has written its real answer, so the three true pairs stay in
    // the buffer and only the pair count, the result and the last error are replaced.
    f.api.afterControl = [&](platform::DWORD code, platform::BOOL& ok, void* out, platform::DWORD size) {
        // Other control codes keep their own answers.
        if (code != platform::FSCTL_GET_RETRIEVAL_POINTERS) return;
        ++calls;
        platform::putLe32(static_cast<std::uint8_t*>(out),
                          1u << 30);  // more pairs than it wrote, or any buffer holds
        ok = platform::FALSE;
        f.api.SetLastError(platform::ERROR_MORE_DATA);  // and more to come, from the same place
    };
    const engine::FileLayout whole = engine::ReadFileLayout(f.e, "C:\\f", false, false);
    // Only the three pairs the call wrote are read; the next query finds nothing more and the
    // reading ends although "more data" is claimed again.
    EXPECT_EQ(whole.ExtentCount, 3);
    // Checked before the next read, because that read goes through the same hook and raises the
    // counter again.
    EXPECT_EQ(calls, 2);
    const engine::FileLayout first = engine::ReadFileLayout(f.e, "C:\\f", true, false);
    EXPECT_EQ(first.ExtentCount, 3);
    EXPECT_EQ(f.leaked(), 0u);
}

// A list that was read ends with one empty path, so two streams give three entries. An item that
// does not open leaves eleven empty entries instead, the list not being trimmed.
TEST(NamedStreams, StreamPathsHoldPathColonName) {
    struct Case {
        const char* name;
        std::vector<std::string> streams;
        bool directory;
        bool locked;
        bool result;
        std::vector<std::string> paths;
    };
    std::vector<std::string> fifteen;
    std::vector<std::string> fifteenPaths;
    for (int i = 0; i < 15; ++i) {
        fifteen.push_back("s" + std::to_string(i));
        fifteenPaths.push_back("C:\\x:s" + std::to_string(i));
    }
    // The closing empty path makes sixteen entries, more than the eleven slots seen when nothing
    // could be read, so the list has to grow.
    fifteenPaths.push_back("");
    const Case cases[] = {
        {.name = "two streams",
         .streams = {"a", "b"},
         .directory = false,
         .locked = false,
         .result = true,
         .paths = {"C:\\x:a", "C:\\x:b", ""}},
        {.name = "only the main stream",
         .streams = {},
         .directory = false,
         .locked = false,
         .result = false,
         .paths = {""}},
        {.name = "fifteen streams grow the list",
         .streams = fifteen,
         .directory = false,
         .locked = false,
         .result = true,
         .paths = fifteenPaths},
        {.name = "a directory has no data stream",
         .streams = {},
         .directory = true,
         .locked = false,
         .result = false,
         .paths = {""}},
        {.name = "an item that does not open",
         .streams = {"a"},
         .directory = false,
         .locked = true,
         .result = false,
         .paths = std::vector<std::string>(11)},
    };
    for (const Case& c : cases) {
        EngineFixture f;
        const auto node =
            c.directory ? f.volume->addDirectory("x", {{50, 1}}) : f.volume->addFile("x", {{100, 5}});
        std::int64_t lcn = 1000;
        // The streams lie at 1010, 1020 and so on, two clusters each, clear of the clusters of the
        // item itself.
        for (const std::string& s : c.streams) f.volume->addStream(node, s, {{lcn += 10, 2}});
        if (c.locked) f.volume->setRefusal(node, OpenRefusal::AccessDenied);
        // A leftover entry shows that each call starts its list afresh, also when the item does
        // not open.
        f.vs.StreamPaths = {"stale"};
        EXPECT_EQ(engine::ListAlternateStreams(f.e, "C:\\x"), c.result) << c.name;
        EXPECT_EQ(f.vs.StreamPaths, c.paths) << c.name;
        EXPECT_EQ(f.leaked(), 0u) << c.name;
    }
}

// Stream answers that claim more than they hold are read only as far as the bytes reported as
// written, and only within the buffer.
TEST(NamedStreams, AnswersThatClaimTooMuchAreReadOnlyToWhatWasWritten) {
    // One entry ":a:$DATA" at offset 0, then whatever the case makes of it.
    auto entry = [](std::uint8_t* b, std::uint32_t next, std::uint32_t nameBytes) {
        // The next offset and the name length are whatever the case claims, but the name written
        // is always ":a:$DATA", 8 characters or 16 bytes in UTF-16.
        platform::putLe32(b, next);
        platform::putLe32(b + 4, nameBytes);
        const std::string name = platform::utf8ToUtf16le(":a:$DATA");
        std::memcpy(b + platform::kStreamEntryHeaderSize, name.data(), name.size());
    };
    struct Case {
        const char* name;
        std::function<platform::NTSTATUS(platform::IoStatusBlock*, std::uint8_t*, platform::DWORD)> answer;
        bool result;
        std::vector<std::string> paths;
        // The number of stream queries expected before the listing ends.
        int queries;
    };
    // The answers hold entry by reference, so it must live as long as this table.
    const Case cases[] = {
        {.name = "a name longer than the answer",
         .answer =
             [&](platform::IoStatusBlock* io, std::uint8_t* b, platform::DWORD) {
                 // The entry claims 60000 name bytes but only 16 are reported after the header;
                 // cut to those, the name still reads ":a:$DATA" and gives stream a.
                 entry(b, 0, 60000);
                 *io = {platform::STATUS_SUCCESS, platform::kStreamEntryHeaderSize + 16};
                 return platform::STATUS_SUCCESS;
             },
         .result = true,
         .paths = {"C:\\x:a", ""},
         .queries = 1},
        {.name = "a next entry past the answer",
         .answer =
             [&](platform::IoStatusBlock* io, std::uint8_t* b, platform::DWORD) {
                 // The next entry would start at 4000, beyond the 40 bytes reported, so the walk
                 // ends after the first one.
                 entry(b, 4000, 16);
                 *io = {platform::STATUS_SUCCESS, 40};
                 return platform::STATUS_SUCCESS;
             },
         .result = true,
         .paths = {"C:\\x:a", ""},
         .queries = 1},
        {.name = "more bytes reported than the buffer holds",
         .answer =
             [&](platform::IoStatusBlock* io, std::uint8_t* b, platform::DWORD length) {
                 // The reported size is far above the buffer's length, so the buffer must be the
                 // limit; the entry itself is well formed and its next offset of 0 ends the list.
                 entry(b, 0, 16);
                 *io = {platform::STATUS_SUCCESS, 1u << 30};
                 return platform::STATUS_SUCCESS;
             },
         .result = true,
         .paths = {"C:\\x:a", ""},
         .queries = 1},
        {.name = "nothing written",
         .answer =
             [&](platform::IoStatusBlock* io, std::uint8_t*, platform::DWORD) {
                 *io = {platform::STATUS_SUCCESS, 0};
                 // Success with no bytes is an empty list, trimmed to its closing empty path.
                 return platform::STATUS_SUCCESS;
             },
         .result = false,
         .paths = {""},
         .queries = 1},
        {.name = "too small for ever: given up",
         .answer =
             [&](platform::IoStatusBlock* io, std::uint8_t*, platform::DWORD) {
                 *io = {platform::STATUS_BUFFER_OVERFLOW, 0};
                 // An overflow asks for another try with more room. As it never stops, the listing
                 // gives up after 256 queries and leaves the eleven empty entries of a failed
                 // read.
                 return platform::STATUS_BUFFER_OVERFLOW;
             },
         .result = false,
         .paths = std::vector<std::string>(11),
         .queries = 256},
    };
    for (const Case& c : cases) {
        EngineFixture f;
        f.volume->addFile("x", {{100, 5}});
        f.api.streamAnswer = c.answer;
        EXPECT_EQ(engine::ListAlternateStreams(f.e, "C:\\x"), c.result) << c.name;
        EXPECT_EQ(f.vs.StreamPaths, c.paths) << c.name;
        // No earlier value is subtracted, as each case has its own fixture.
        EXPECT_EQ(f.api.streamQueries, c.queries) << c.name;
        EXPECT_EQ(f.leaked(), 0u) << c.name;
    }
}

}  // namespace
}  // namespace tw::testing
