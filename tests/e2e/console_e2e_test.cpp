// The built program in the console on fresh fragmented FAT12, FAT16 and FAT32 images: a Defrag,
// an Optimize and a Compact each leave a volume that fsck.fat passes, every file byte for byte as
// it was, and the exit status of a job done; a Ctrl-C in the middle of a pass stops it cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <thread>

#include "tests/e2e/fat_tools.h"
#include "tests/support/write_protected.h"

namespace tw::testing {
namespace {

std::string program() {
    return tidewellProgram();
}

bool ready(std::string* why) {
    return e2eReady(why);
}

void expectIntact(const FatImage& img, const std::string& context) {
    const ToolResult fsck = img.check();
    EXPECT_EQ(fsck.status, 0) << context << "\n" << fsck.output;
    EXPECT_EQ(fsck.output.find("Dirty"), std::string::npos) << context << "\n" << fsck.output;
    for (const ImageFile& f : img.files()) {
        std::string got;
        ASSERT_TRUE(img.read(f.path, &got)) << context << ": " << f.path << " is gone";
        EXPECT_TRUE(got == f.content) << context << ": " << f.path << " changed (" << got.size() << " of "
                                      << f.content.size() << " bytes)";
    }
}

struct Job {
    int fatBits;
    const char* action;  // job option
    bool defragments;    // every file ends in one piece
};

void PrintTo(const Job& job, std::ostream* os) {
    *os << "FAT" << job.fatBits << " " << job.action;
}

class ConsoleJob : public ::testing::TestWithParam<Job> {};

TEST_P(ConsoleJob, LeavesACleanVolumeWithEveryFileIntact) {
    const Job job = GetParam();
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    FatImage img(job.fatBits);
    ASSERT_EQ(img.error(), "");

    const ToolResult run =
        runTool({program(), "--console", "--volume", "C:=" + img.image(), "/drv", "C:", job.action});
    ASSERT_EQ(run.status, 0) << run.output;
    // The map is printed after the analysis and after the run.
    std::size_t maps = 0;
    for (std::size_t at = run.output.find("map: "); at != std::string::npos;
         at = run.output.find("map: ", at + 1))
        ++maps;
    EXPECT_EQ(maps, 2u) << run.output;

    expectIntact(img, std::string("FAT") + std::to_string(job.fatBits) + " " + job.action);
    if (job.defragments) {
        for (const std::string& path : img.fragmentedPaths()) EXPECT_EQ(img.fragments(path), 1) << path;
    }
}

std::string jobName(const ::testing::TestParamInfo<Job>& info) {
    const std::string action = info.param.action;
    return "FAT" + std::to_string(info.param.fatBits) + "_" +
           (action == "/d"   ? "Defrag"
            : action == "/o" ? "Optimize"
                             : "Compact");
}

INSTANTIATE_TEST_SUITE_P(Images, ConsoleJob,
                         ::testing::Values(Job{12, "/d", true}, Job{16, "/d", true}, Job{32, "/d", true},
                                           Job{12, "/o", true}, Job{16, "/o", true}, Job{32, "/o", true},
                                           Job{12, "/c", false}, Job{16, "/c", false}, Job{32, "/c", false}),
                         jobName);

TEST(ConsoleJobErrors, ExitStatusTellsWhatHappened) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {.name = "a word that is no option",
         .args = {"--volume", "C:=" + img.image(), "/drv", "C:", "/zz"},
         .status = 2},
        {.name = "the context-menu window, which the console cannot show",
         .args = {"--volume", "C:=" + img.image(), "/high", "/setshell"},
         .status = 2},
        {.name = "an image that is not there",
         .args = {"--volume", "C:=" + img.folder() + "/none.img", "/d"},
         .status = 5},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {program(), "--console"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ToolResult run = runTool(argv);
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.output;
    }
    expectIntact(img, "after the refused jobs");
}

// An image the program may not write (as on a write-protected card) is said to be read-only before
// the job, which is refused as one without the rights to write, and the image stays as it was.
TEST(ConsoleJobErrors, AnImageThatMayNotBeWrittenIsSaidToBeReadOnlyAndStaysAsItWas) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    const std::string before = readFile(img.image());
    ToolResult run;
    {
        const WriteProtected guard(img.image());
        if (!guard.holds()) GTEST_SKIP() << "the file system lets " << img.image() << " be written all the same";
        run = runTool({program(), "--console", "--volume", "C:=" + img.image(), "/drv", "C:", "/d"});
    }
    EXPECT_EQ(run.status, 6) << run.output;
    EXPECT_NE(run.output.find("tidewell: drive C (" + img.image() +
                              ") is read-only: the device or image cannot be written here"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(readFile(img.image()) == before) << "the image changed";
}

// The command line as Linux commands have it: "-h" is the help, a start with nothing to do says
// what would do something, every message on standard error carries the one prefix and standard
// output holds no banner, and a job naming a drive that is not mapped stops before any pass.
TEST(ConsoleCommandLine, ConventionsOfALinuxCommand) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    const std::string volume = "C:=" + img.image();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string outStart;        // what standard output begins with ("" = it is empty)
        std::vector<std::string> err;  // the lines of standard error begin so, in this order
        bool anyOut = false;         // standard output holds the pass; only checked for no banner
    };
    const Case cases[] = {
        {.name = "-h", .args = {"-h"}, .status = 0, .outStart = "Usage: ", .err = {}},
        {.name = "-h after a program option", .args = {"--console", "-h"}, .status = 0, .outStart = "Usage: ", .err = {}},
        {.name = "nothing at all",
         .args = {"--console"},
         .status = 0,
         .outStart = "",
         .err = {"tidewell: nothing to do: give a volume and a job, for example 'tidewell --volume C:=card.img"}},
        {.name = "a volume without a job",
         .args = {"--console", "--volume", volume},
         .status = 0,
         .outStart = "",
         .err = {"tidewell: no job given: add one after the volumes, for example /drv C: /o"}},
        {.name = "a drive that is not mapped",
         .args = {"--console", "--volume", volume, "/drv", "D:", "/d", "/close"},
         .status = 5,
         .outStart = "",
         .err = {"tidewell: There is no drive D:, so the job was not run."}},
        {.name = "a pass", .args = {"--console", "--volume", volume, "/drv", "C:", "/d"}, .status = 0, .outStart = "", .err = {}, .anyOut = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const std::string out = img.folder() + "/out.txt", err = img.folder() + "/err.txt";
        Child child = Child::start(argv, out, err);
        EXPECT_EQ(child.wait(), c.status);
        const std::string o = readFile(out), e = readFile(err);
        if (c.anyOut) {
            EXPECT_NE(o.rfind("Tidewell\n", 0), 0u) << "no banner\n" << o;
            EXPECT_NE(o.find("Defragmenting volume C:"), std::string::npos) << o;
        } else if (c.outStart.empty()) {
            EXPECT_EQ(o, "");
        } else {
            EXPECT_EQ(o.rfind(c.outStart, 0), 0u) << o;
        }
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < e.size();) {
            const std::size_t end = e.find('\n', at);
            lines.push_back(e.substr(at, end - at));
            at = end == std::string::npos ? e.size() : end + 1;
        }
        ASSERT_EQ(lines.size(), c.err.size()) << e;
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.err[i], 0), 0u) << lines[i];
    }
    expectIntact(img, "after the command lines");
}

// Every file of an image, read out with mcopy: path -> bytes.
std::map<std::string, std::string> treeOf(const std::string& image, const std::string& into) {
    std::map<std::string, std::string> tree;
    std::filesystem::remove_all(into);
    std::filesystem::create_directories(into);
    const ToolResult out = runTool({"mcopy", "-s", "-n", "-m", "-i", image, "::/", into});
    if (out.status != 0) return tree;
    for (const auto& e : std::filesystem::recursive_directory_iterator(into)) {
        const std::string rel = std::filesystem::relative(e.path(), into).string();
        tree[rel] = e.is_regular_file() ? readFile(e.path().string()) : std::string("<dir>");
    }
    return tree;
}

// The example volume of the README: made by its script, optimized by the program, and still the
// same tree with the same bytes, on a volume fsck.fat passes.
TEST(ExampleVolume, OptimizeKeepsEveryFileAndLeavesItClean) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    const char* source = std::getenv("TIDEWELL_SOURCE_DIR");
    ASSERT_NE(source, nullptr) << "the tests run with TIDEWELL_SOURCE_DIR set";
    FatImage scratch(12);  // only for its temporary folder
    const std::string dir = scratch.folder();
    const std::string image = dir + "/example.img";
    const ToolResult made = runTool({std::string(source) + "/scripts/make_example_volume.sh", image});
    ASSERT_EQ(made.status, 0) << made.output;
    const auto before = treeOf(image, dir + "/before");
    ASSERT_GT(before.size(), 400u);
    ASSERT_TRUE(before.count("WINDOWS/Prefetch/layout.ini"));

    const ToolResult run = runTool({program(), "--console", "--volume", "C:=" + image, "/drv", "C:", "/o"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("files: "), std::string::npos) << "statistics printed\n" << run.output;
    const ToolResult fsck = runTool({"fsck.fat", "-n", image});
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    const auto after = treeOf(image, dir + "/after");
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [path, bytes] : before) {
        auto it = after.find(path);
        ASSERT_NE(it, after.end()) << path << " is gone";
        EXPECT_TRUE(it->second == bytes) << path << " changed";
    }
    const ToolResult big = runTool({"mshowfat", "-i", image, "::/Projects/tidewell/archive.tar"});
    EXPECT_EQ(std::count(big.output.begin(), big.output.end(), '<'), 1) << big.output;
}

// Ctrl-C once the run has started: the pass stops after its current file, the volume is closed
// cleanly and the exit status says it was stopped. A small image can be done before the signal
// lands; such a run proves nothing about the stop and is made again on a fresh image.
TEST(ConsoleInterrupt, CtrlCInTheMiddleLeavesTheImageClean) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    bool stoppedOnce = false;
    for (int attempt = 0; attempt < 4 && !stoppedOnce; ++attempt) {
        FatImage img(32, 12);
        ASSERT_EQ(img.error(), "");
        Child child =
            Child::start({program(), "--console", "--volume", "C:=" + img.image(), "/drv", "C:", "/d"},
                         img.folder() + "/out.txt", img.folder() + "/err.txt");
        ASSERT_GT(child.pid, 0);
        // Once the defragment run begins (its caption is printed as it is set); a child that
        // ended before it is tried again.
        if (!child.signalWhenShown("Defragmenting volume", SIGINT)) continue;
        const int status = child.wait();
        const std::string err = readFile(child.errPath);
        if (status == 0) continue;  // done before the signal arrived
        EXPECT_EQ(status, 4) << err;
        EXPECT_NE(err.find("Interrupted"), std::string::npos) << err;
        expectIntact(img, "after Ctrl-C");
        stoppedOnce = true;
    }
    EXPECT_TRUE(stoppedOnce) << "no attempt was stopped in the middle of its run";
}

}  // namespace
}  // namespace tw::testing
