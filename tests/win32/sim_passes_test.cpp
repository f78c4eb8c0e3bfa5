// Whole passes of the Windows build through the Win32 personality on images beneath its call table
// (tidewell_sim.exe under Wine, named by TIDEWELL_SIM_PROGRAM; scripts/test_windows.sh sets it),
// judged afterwards by the independent tools: fsck.fat finds nothing, every file reads back byte
// for byte, and what Windows does not move stays where it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;
using DWORD = std::uint32_t;  // a system error code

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

// A move the volume refuses for an ordinary reason (a cluster taken meanwhile, the file in use, a
// full disk) is the mover's "can't move": the file stays as it is and the pass goes on to the next
// one. A failing device stops the pass with its own status. Either way the image stays clean and
// whole.
TEST(SimulatedPasses, ARefusedMoveNeverStopsThePassAndAFailingDeviceDoes) {
    REQUIRE_SIM_PROGRAM();
    struct Case {
        DWORD code;
        int status;
    };
    const Case cases[] = {{5, 0}, {32, 0}, {112, 0}, {1117, 7}, {21, 7}};
    for (const Case& c : cases) {
        const std::string context = "the first move answered with " + std::to_string(c.code);
        TempDir dir;
        const std::string image = dir.file("volume.img");
        makeManyExtentFixture(image, {20, 15});
        const auto before = readTree(image);
        const std::string log = dir.file("moves.txt");
        const CommandResult run =
            runCommand({simProgram(), "--refuse-move=1:" + std::to_string(c.code), "--move-log=" + log, "--console",
                        "--volume", "C:=" + image, "/drv", "C:", "/d"});
        EXPECT_EQ(run.status, c.status) << context << "\n" << run.output;
        expectIntact(image, before, context);

        // The move log: error, starting VCN, starting LCN, count, path.
        std::ifstream in(log);
        std::vector<std::pair<DWORD, std::string>> moves;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            DWORD error = 0;
            std::string vcn, lcn, count, path;
            words >> error >> vcn >> lcn >> count;
            std::getline(words, path);
            moves.push_back({error, path.empty() ? path : path.substr(1)});
        }
        ASSERT_FALSE(moves.empty()) << context;
        EXPECT_EQ(moves[0].first, c.code) << context;
        const std::string refusedFile = moves[0].second;
        const std::string otherFile = refusedFile.ends_with("MANY0.DAT") ? "MANY1.DAT" : "MANY0.DAT";
        std::size_t madeAfter = 0;
        for (std::size_t i = 1; i < moves.size(); ++i) madeAfter += moves[i].first == 0 ? 1 : 0;
        if (c.status == 0) {
            EXPECT_GT(madeAfter, 0u) << context << ": the pass went on";
            EXPECT_EQ(pieces(showFat(image, otherFile)), 1) << context << ": " << otherFile;
        } else {
            EXPECT_EQ(madeAfter, 0u) << context << ": nothing moved after the device failed";
            EXPECT_GT(pieces(showFat(image, otherFile)), 1) << context << ": " << otherFile;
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
