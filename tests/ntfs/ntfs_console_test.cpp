// The built program in the console on the standard NTFS image: a Defrag (which includes the
// MFT's step), an Optimize and a Compact each leave a volume that ntfsfix passes with every file
// and stream byte for byte as it was; the debug log's analysis block carries the figures
// ntfsinfo reads from the same image.
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

#include "platform/records.h"
#include "platform/ntfs/ntfs_image_writer.h"
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

std::string program() {
    return std::filesystem::absolute("app/tidewell").string();
}

std::string readText(const std::string& path) {
    const auto bytes = readBytesOf(path);
    std::string s(bytes.begin(), bytes.end());
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

std::int64_t figure(const std::string& text, const std::string& label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + label.size()));
}

std::int64_t halfEven(double x) {
    return static_cast<std::int64_t>(std::nearbyint(x));  // the default rounding: halves to even
}

struct Job {
    const char* action;
    const char* name;
};

class NtfsConsole : public ::testing::TestWithParam<Job> {};

TEST_P(NtfsConsole, LeavesACleanVolumeWithEveryFileIntact) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    TempDir dir;
    const std::string image = dir.file("c.img"), log = dir.file("debug.log");
    writeBytesTo(image, ntfsPristine().bytes);
    const CommandResult run = runCommand(
        {program(), "--console", "--log", log, "--volume", "C:=" + image, "/drv", "C:", GetParam().action, "/dbg"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(firstChangedFile(image), "");
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    auto v = openNtfsBytes(std::make_unique<platform::fat::MemoryBlockDevice>(readBytesOf(image)), true);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->dirty()) << "the clean close put the flag back";
    EXPECT_EQ(v->damage(), "");
    if (std::string(GetParam().action) == "/d") {
        // Every file that could be moved ends in one piece (the compressed one is refused, the
        // sparse one keeps its hole).
        for (const char* path : {kFragmented, "/frag2.bin", kSmall})
            EXPECT_EQ(v->extents(*v->find(path), "")->size(), 1u) << path;
    }

    // The analysis block against the figures ntfsinfo reads from the pristine image.
    const std::string text = readText(log);
    const std::string info = runCommand({"ntfsinfo", "-m", ntfsPristine().image}).output;
    const std::int64_t total = figure(info, "Volume Size in Clusters: ");
    const std::int64_t free = figure(info, "Free Clusters: ");
    ASSERT_GT(total, 0) << info;
    EXPECT_EQ(figure(text, "Volume constants for drive: C:\ntotal clusters: "), total) << text;
    EXPECT_EQ(figure(text, "\nfree clusters : "), free) << text;
    const std::string zone = "\nmftreserved  : " + std::to_string(figure(info, "MFT Zone Start: ")) + "-" +
                             std::to_string(figure(info, "MFT Zone End: ")) + "\n";
    EXPECT_NE(text.find(zone), std::string::npos) << zone << text;
    // C: is the system volume (the Windows directory is C:\WINDOWS): a base reserve of 20000000
    // sectors of 512 bytes, which this small volume cannot give, so two thirds of its free space.
    EXPECT_EQ(figure(text, "\nend reserved  : "), halfEven(free / 3.0 * 2)) << text;
    EXPECT_EQ(figure(text, "\noptimize area : "), halfEven((total - free) / 4.0 * 2)) << text;
    for (const char* path : {"frag1.bin", "frag2.bin"}) {
        const auto runs = ntfsInfoRuns(ntfsPristine().image, std::string("/") + path);
        EXPECT_NE(text.find(std::string("fragged: C:\\") + path + ", fragments: " + std::to_string(runs.size()) + "\n"),
                  std::string::npos)
            << path << "\n" << text;
    }
    std::int64_t files = 0;
    for (const auto& [path, content] : ntfsPristine().content) files += path.find(':') == std::string::npos;
    EXPECT_EQ(figure(text, "\ntotal files   : "), files) << text;
    EXPECT_EQ(figure(text, "\ntotal dirs    : "), static_cast<std::int64_t>(ntfsPristine().directories.size()))
        << text;
    // The closing figures: free clusters before, as ntfsinfo reads the pristine image, and now, as
    // it reads the image the pass left (the journal, which the pass made and removed, not counted).
    std::smatch row;
    ASSERT_TRUE(std::regex_search(run.output, row, std::regex("free clusters +([0-9]+) +([0-9]+)\n"))) << run.output;
    EXPECT_EQ(std::stoll(row[1].str()), free) << run.output;
    EXPECT_EQ(std::stoll(row[2].str()), figure(runCommand({"ntfsinfo", "-m", image}).output, "Free Clusters: "))
        << run.output;
}

INSTANTIATE_TEST_SUITE_P(Jobs, NtfsConsole,
                         ::testing::Values(Job{"/d", "Defrag"}, Job{"/o", "Optimize"}, Job{"/c", "Compact"}),
                         [](const ::testing::TestParamInfo<Job>& info) { return std::string(info.param.name); });

// A nearly full volume: a directory of 2000 names whose index allocation and a file whose runs
// grew in turn with it lie in dozens of pieces, and no free stretch holds either whole, so the
// Defrag moves them piece by piece (partial moves of a directory index included). The 40 clusters
// left free at the end make those moves worth making: they end in fewer pieces.
TEST(NtfsConsoleFull, PieceByPieceMovesOnANearlyFullVolumeKeepEverything) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    TempDir dir;
    const std::string image = dir.file("full.img"), log = dir.file("debug.log");
    std::map<std::string, std::string> content;
    makeNearlyFullNtfs(image, (16u << 20) + 40 * 4096, content);
    if (HasFatalFailure()) return;
    auto before = openNtfsBytes(std::make_unique<platform::fat::MemoryBlockDevice>(readBytesOf(image)), true);
    ASSERT_TRUE(before);
    const std::size_t gapExtents = before->extents(*before->find("/gap.bin"), "")->size();
    ASSERT_GE(gapExtents, 12u);
    ASSERT_GE(before->extents(*before->find("/d"), "")->size(), 12u);
    before.reset();

    const CommandResult run =
        runCommand({program(), "--console", "--log", log, "--volume", "C:=" + image, "/drv", "C:", "/d", "/dbg"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string text = readText(log);
    EXPECT_NE(text.find("DFR:partial_mv: C:\\gap.bin extents: "), std::string::npos) << text;
    EXPECT_NE(text.find("DFR:partial_mv: C:\\d extents: "), std::string::npos) << text;
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    auto after = openNtfsBytes(std::make_unique<platform::fat::MemoryBlockDevice>(readBytesOf(image)), true);
    ASSERT_TRUE(after);
    // Every file through this reader, every 50th and the moved file through ntfscat as well.
    int n = 0;
    for (const auto& [path, data] : content) {
        const auto got = after->readContent(*after->find(path));
        ASSERT_TRUE(got && *got == data) << path << " changed";
        if (n++ % 50 != 0 && path != "/gap.bin") continue;
        const CommandResult cat = ntfsCat(image, path);
        ASSERT_EQ(cat.status, 0) << path << cat.output;
        ASSERT_TRUE(cat.output == data) << path << " changed";
    }
    EXPECT_EQ(after->damage(), "");
    EXPECT_LT(after->extents(*after->find("/gap.bin"), "")->size(), gapExtents);
    EXPECT_EQ(modelTree(*after), ntfsLsTree(image));
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

// The contiguity report never calls a volume within the limit when part of it could not be read
// (here folders deeper than a path may reach), and a folder named with "." and ".." is the
// folder they lead to, on NTFS too, where no directory holds such names.
TEST(NtfsReport, WhatCannotBeReadIsSaidAndDotsInTheFolderAreTakenOut) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    TempDir dir;
    const std::string image = dir.file("deep.img");
    const std::string deep = "/" + std::string(255, 'A') + "/" + std::string(255, 'B');
    {
        std::string error;
        auto w = platform::ntfs::NtfsImageWriter::format(image, 8u << 20, 4096, "DEEP", &error);
        ASSERT_TRUE(w) << error;
        ASSERT_TRUE(w->makeDirectory("/" + std::string(255, 'A'))) << w->error();
        ASSERT_TRUE(w->makeDirectory(deep)) << w->error();
        ASSERT_TRUE(w->makeDirectory("/frag")) << w->error();
        // Two files grown in turn lie in many pieces each, deep down and in /frag.
        for (int round = 0; round < 20; ++round) {
            for (const std::string& path : {deep + "/f1", deep + "/f2", std::string("/frag/g1"), std::string("/frag/g2")})
                ASSERT_TRUE(w->append(path, std::string(4096, static_cast<char>('a' + round)))) << w->error();
        }
        ASSERT_TRUE(w->close());
    }
    const std::vector<std::uint8_t> before = readBytesOf(image);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"the whole volume, text", {}, 10, "could not be read"},
        {"the top folder, text", {"/dir", "C:\\" + std::string(255, 'A')}, 9,
         "Every file read is within 1 fragment; 1 item could not be read."},
        {"the top folder, json", {"--report=json", "/dir", "C:\\" + std::string(255, 'A')}, 9,
         "\"within_limit\": false"},
        {"a folder with a dot", {"/dir", "C:\\frag\\."}, 10, "C:\\frag\\g1"},
        {"a folder with dots", {"/dir", "C:\\frag\\..\\frag"}, 10, "C:\\frag\\g2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {program()};
        if (c.args.empty() || c.args[0].rfind("--report", 0) != 0) argv.push_back("--report");
        argv.push_back("--volume");
        argv.push_back("C:=" + image);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const CommandResult run = runCommand(argv);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    EXPECT_TRUE(readBytesOf(image) == before) << "a report wrote to the volume";
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

// Sets the dirty mark of $Volume (record 3, its volume-information flags), in $MFT and in its
// mirror alike, as a crash of the volume's own system leaves it.
void markDirty(std::vector<std::uint8_t>& bytes) {
    const std::uint64_t cluster = std::uint64_t{platform::getLe16(bytes.data() + 0x0B)} * bytes[0x0D];
    for (const std::size_t field : {0x30, 0x38}) {
        const std::uint64_t record = platform::getLe64(bytes.data() + field) * cluster + 3 * 1024;
        for (std::uint32_t a = platform::getLe16(bytes.data() + record + 0x14); a + 8 < 1024;) {
            const std::uint32_t type = platform::getLe32(bytes.data() + record + a);
            if (type == 0xFFFFFFFF) break;
            if (type == 0x70) {
                bytes[record + a + platform::getLe16(bytes.data() + record + a + 0x14) + 0x0A] |= 1;
                break;
            }
            a += platform::getLe32(bytes.data() + record + a + 4);
        }
    }
}

TEST(NtfsDirty, AVolumeMarkedDirtyIsLeftAloneWithWhatClearsTheMark) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    TempDir dir;
    const std::string image = dir.file("dirty.img");
    std::vector<std::uint8_t> bytes = ntfsPristine().bytes;
    markDirty(bytes);
    writeBytesTo(image, bytes);
    const CommandResult run = runCommand({program(), "--console", "--volume", "C:=" + image, "/drv", "C:", "/d"});
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("clear the mark with ntfsfix -d on " + image), std::string::npos) << run.output;
    EXPECT_TRUE(readBytesOf(image) == bytes) << "a dirty volume was written";
    // What the line says works: the mark cleared, the job runs.
    ASSERT_EQ(runCommand({"ntfsfix", "-d", image}).status, 0);
    const CommandResult again = runCommand({program(), "--console", "--volume", "C:=" + image, "/drv", "C:", "/d"});
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(firstChangedFile(image), "");
}

// A file's record overwritten: the volume is damaged. A job stops at the disk check (status 3),
// which says what is damaged and what repairs it, and nothing is written; the report still reads
// it, read-only, and says why.
TEST(NtfsDamaged, AJobStopsAtTheDiskCheckAndTheReportReadsItReadOnly) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    TempDir dir;
    const std::string image = dir.file("damaged.img");
    std::vector<std::uint8_t> bytes = ntfsPristine().bytes;
    overwriteRecordOf(bytes, kSmall);
    if (HasFatalFailure()) return;
    writeBytesTo(image, bytes);
    for (const char* action : {"/d", "/o", "/c"}) {
        SCOPED_TRACE(action);
        const CommandResult run =
            runCommand({program(), "--console", "--volume", "C:=" + image, "/drv", "C:", action});
        EXPECT_EQ(run.status, 3) << run.output;
        EXPECT_NE(run.output.find("C: the volume is damaged (the record of"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("(chkdsk /f), or run ntfsfix on " + image), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("read-only"), std::string::npos) << run.output;
        EXPECT_TRUE(readBytesOf(image) == bytes) << "a damaged volume was written";
    }
    const CommandResult report = runCommand({program(), "--report", "--volume", "C:=" + image});
    EXPECT_EQ(report.status, 10) << report.output;  // the fixture's fragmented files
    EXPECT_NE(report.output.find("is read-only: the volume is damaged (the record of"), std::string::npos)
        << report.output;
    EXPECT_NE(report.output.find("C:\\frag1.bin"), std::string::npos) << report.output;
    EXPECT_TRUE(readBytesOf(image) == bytes) << "a report wrote to the volume";
}

// What a cut left outside the journal on an image the report may write: $MFTMirr one write behind
// $MFT, clusters marked in use that nothing owns. The report puts it right before it reads, as any
// open for writing would, and says so in the line a pass's open uses: after it the disk checker
// finds nothing and the free clusters are the pristine volume's. A second report finds nothing to
// say.
TEST(NtfsReport, WhatACutLeftOnAnImageItMayWriteIsPutRightAndSaid) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "the program is not built at " << program();
    const Leaked leaked = leak(20);
    if (HasFatalFailure()) return;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* line;
    };
    const Case cases[] = {
        {"the mirror one write behind", mirrorApart(false),
         "tidewell: on C: $MFTMirr was brought up to date from $MFT (a write cut short on record 3)\n"},
        {"clusters leaked", leaked.bytes, "tidewell: on C: 21 clusters marked in use that no file owns were freed\n"},
    };
    TempDir dir;
    const std::string image = dir.file("cut.img");
    const std::string freeLine = "free clusters:    " + std::to_string(leaked.freeBefore) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeBytesTo(image, c.bytes);
        std::string fix;
        if (c.bytes != leaked.bytes) EXPECT_FALSE(ntfsfixClean(image, &fix)) << "the fixture's mirror is not behind";
        writeBytesTo(image, c.bytes);
        const CommandResult report = runCommand({program(), "--report", "--volume", "C:=" + image});
        EXPECT_EQ(report.status, 10) << report.output;  // the fixture's fragmented files
        EXPECT_NE(report.output.find(c.line), std::string::npos) << report.output;
        EXPECT_EQ(report.output.find("could not be closed cleanly"), std::string::npos) << report.output;
        EXPECT_EQ(report.output.find("is read-only"), std::string::npos) << report.output;
        EXPECT_NE(report.output.find(freeLine), std::string::npos) << report.output;
        EXPECT_TRUE(ntfsfixClean(image, &fix)) << fix;
        EXPECT_EQ(firstChangedFile(image), "");
        const CommandResult again = runCommand({program(), "--report", "--volume", "C:=" + image});
        EXPECT_EQ(again.status, 10) << again.output;
        EXPECT_EQ(again.output.find("tidewell:"), std::string::npos) << again.output;
    }
}

}  // namespace
}  // namespace tw::testing
