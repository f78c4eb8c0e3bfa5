// Whole passes of the Windows build through the Win32 personality on images beneath its call table
// (tidewell_sim.exe under Wine, named by TIDEWELL_SIM_PROGRAM; scripts/test_windows.sh sets it),
// judged afterwards by the independent tools: fsck.fat finds nothing, every file reads back byte
// for byte, and what Windows does not move stays where it was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;

std::string simProgram() {
    const char* p = std::getenv("TIDEWELL_SIM_PROGRAM");
    return p == nullptr ? std::string() : std::string(p);
}

#define REQUIRE_SIM_PROGRAM()                                                                         \
    if (simProgram().empty())                                                                         \
    GTEST_SKIP() << "TIDEWELL_SIM_PROGRAM names no program (the Windows stage of the tests sets it)"

// The program's options come before the job's words.
CommandResult runJob(const std::string& image, const std::string& pass, const std::string& option = "") {
    std::vector<std::string> argv = {simProgram()};
    if (!option.empty()) argv.push_back(option);
    argv.insert(argv.end(), {"--console", "--volume", "C:=" + image, "/drv", "C:", pass});
    return runCommand(argv);
}

void expectIntact(const std::string& image, const std::map<std::string, std::string>& before,
                  const std::string& context) {
    std::string report;
    EXPECT_TRUE(fsckClean(image, &report)) << context << "\n" << report;
    EXPECT_EQ(readTree(image), before) << context;
}

int pieces(const std::vector<std::uint32_t>& chain) {
    int n = chain.empty() ? 0 : 1;
    for (std::size_t i = 1; i < chain.size(); ++i) n += chain[i] != chain[i - 1] + 1 ? 1 : 0;
    return n;
}

// Files of 40 and 30 one-cluster pieces, their layouts read three pairs an answer: every read
// continues from the VCN the last answer ended at, and both files end in one piece.
TEST(SimulatedPasses, DefragmentReadsEveryLayoutInSeveralAnswers) {
    REQUIRE_SIM_PROGRAM();
    TempDir dir;
    const std::string image = dir.file("many.img");
    makeManyExtentFixture(image, {40, 30});
    ASSERT_EQ(pieces(showFat(image, "MANY0.DAT")), 40);
    const auto before = readTree(image);

    const CommandResult run = runJob(image, "/d", "--answer-pairs=3");
    ASSERT_EQ(run.status, 0) << run.output;
    expectIntact(image, before, "after the defragmentation");
    EXPECT_EQ(pieces(showFat(image, "MANY0.DAT")), 1);
    EXPECT_EQ(pieces(showFat(image, "MANY1.DAT")), 1);
}

// FAT keeps a directory's first cluster in its entry and in its children's "..": Windows does not
// move it, so every pass leaves each directory's chain as it was, while the files are worked on.
TEST(SimulatedPasses, EveryPassLeavesTheDirectoriesOfAFatVolumeWhereTheyAre) {
    REQUIRE_SIM_PROGRAM();
    const FixtureLayout layout;
    const std::vector<std::string> directories = {"Sub dir", layout.nested, layout.spread};
    for (const FatType type : {FatType::Fat12, FatType::Fat32}) {
        for (const char* pass : {"/d", "/o", "/c", "/full"}) {
            const std::string context = std::string(fatTypeName(type)) + " " + pass;
            TempDir dir;
            const std::string image = dir.file("volume.img");
            makeStandardFixture(image, type);
            const auto before = readTree(image);
            std::map<std::string, std::vector<std::uint32_t>> chains;
            for (const std::string& d : directories) chains[d] = showFat(image, d);
            ASSERT_GT(pieces(chains[layout.spread]), 1) << "the fixture's directory lies apart";

            const CommandResult run = runJob(image, pass);
            ASSERT_EQ(run.status, 0) << context << "\n" << run.output;
            expectIntact(image, before, context);
            for (const std::string& d : directories) EXPECT_EQ(showFat(image, d), chains[d]) << context << ": " << d;
            // Defragment, Optimize and Full still make the file contiguous (Compact leaves fragments).
            if (std::string(pass) != "/c") EXPECT_EQ(pieces(showFat(image, layout.fragmented)), 1) << context;
        }
    }
}

// The report reads the volume through the same calls and writes nothing.
TEST(SimulatedPasses, TheReportReadsTheVolumeAndLeavesTheImageAsItWas) {
    REQUIRE_SIM_PROGRAM();
    TempDir dir;
    const std::string image = dir.file("fat16.img");
    makeStandardFixture(image, FatType::Fat16);
    const std::vector<std::uint8_t> bytes = readBytesOf(image);
    const FixtureLayout layout;

    const CommandResult run = runCommand({simProgram(), "--answer-pairs=1", "--report", "--volume", "C:=" + image});
    EXPECT_EQ(run.status, 10) << "fragmented files are over the limit\n" << run.output;
    EXPECT_NE(run.output.find(layout.fragmented), std::string::npos) << run.output;
    EXPECT_TRUE(readBytesOf(image) == bytes) << "the report wrote to the image";
}

}  // namespace
}  // namespace tw::testing
