// The built program killed (SIGKILL) at random moments of a pass, as a crash or a pulled plug
// would end it: Full, Defrag and Optimize on small fragmented FAT12, FAT16 and FAT32 images and on
// the standard NTFS image. A few kills at chosen delays first find when the pass's writes begin and
// end; then each kill's delay is drawn from a seeded generator over that stretch and a little
// beyond, so kills land in the copies, the commits, the in-place writes and the journal's making
// and removal. After each kill the next open (--report on the image, which may be written, so it
// recovers a journal first) says what it recovered, and then, before any repair tool has run:
// fsck.fat -n or ntfsfix -n finds nothing, every file and stream reads back as it was, no chain is
// lost, no journal is left, and the pass runs again to its end (a Full leaving nothing in pieces
// that an uncut Full joins), after which no cluster is left in use that nothing owns.
//
// TIDEWELL_KILL_COUNT sets the kills for each file system and pass (a few by default, hundreds in
// bench/kill_soak.sh); TIDEWELL_KILL_SEED the seed, printed with every failure to draw the same
// delays again (TIDEWELL_KILL_ONLY=k runs kill k alone, TIDEWELL_KILL_KEEP=folder keeps the image
// each failed kill left, TIDEWELL_KILL_VERBOSE=1 prints every kill). Every case prints its figures.
// TIDEWELL_KILL_AT=pwrite64 (or fdatasync, or any system call) kills the program at every call of
// it in turn instead, through strace, each kill judged the same way.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/fat_tools.h"
#include "tests/ntfs/ntfs_fixture.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What the soak counts, per file system and pass.
struct Figures {
    long kills = 0;              // runs started and killed (or ended before the kill)
    long beforeWrites = 0;       // killed before the pass had written to the image
    long midPass = 0;            // killed after the pass had written to the image
    long endedFirst = 0;         // the pass ended before the kill came
    long journalLeft = 0;        // the kill left the journal file on the volume
    long recovered = 0;          // the next open replayed a group ("recovered a group ...")
    long dropped = 0;            // the next open dropped an unfinished group
    long emptied = 0;            // the next open removed a journal with nothing to replay
    long removedUnsaid = 0;      // the next open removed a journal and said nothing of it
    long leftForWriting = 0;     // the report left what only a later open for writing puts right
    long filesLost = 0;          // files or streams missing or changed after the next open
    long lostChains = 0;         // FAT: chains no entry leads to (fsck.fat -n -f)
    long leakedClusters = 0;     // clusters in use that nothing owns, after the next open for writing
    long leakedAfterReport = 0;  // the same after the report alone (the next open, writing where it may)
    long needRepair = 0;         // volumes the next open left for a repair tool
    long rerunFailed = 0;        // the pass, run again, did not end well
    std::vector<std::string> faults;  // each with the seed and delay that drew it
};

std::ostream& operator<<(std::ostream& os, const Figures& f) {
    return os << "kills " << f.kills << " (before the first write " << f.beforeWrites << ", mid-pass "
              << f.midPass << ", pass ended first " << f.endedFirst << "), journal left " << f.journalLeft
              << ", recovered from the journal " << f.recovered << ", dropped " << f.dropped << ", emptied "
              << f.emptied << " (without a word " << f.removedUnsaid << "); files lost " << f.filesLost
              << ", lost chains " << f.lostChains << ", leaked clusters " << f.leakedClusters
              << " (after the report alone " << f.leakedAfterReport
              << "), left by the report for the next open "
              << "for writing " << f.leftForWriting << ", volumes needing a repair tool " << f.needRepair
              << ", reruns failed " << f.rerunFailed;
}

long envLong(const char* name, long fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

// The file system under test: how to make it, read it back and judge it with its own tools.
class Subject {
  public:
    virtual ~Subject() = default;
    // Empty when it is ready; otherwise why the case is skipped or failed.
    virtual std::string ready() const = 0;
    virtual const std::vector<std::uint8_t>& pristine() const = 0;
    // Whether the root holds the journal's file.
    virtual bool journalThere(const std::string& image) const = 0;
    // The files and streams that differ from the pristine image, one line each.
    virtual std::vector<std::string> changed(const std::string& image) const = 0;
    // The disk checker's verdict ("" when clean) and what it counts as lost and leaked.
    virtual std::string check(const std::string& image, long* lostChains, long* leaked) const = 0;
};

// What an image's root lists, through mtools or ntfsls.
bool listed(const std::string& listing, const std::string& name) {
    return listing.find(name) != std::string::npos;
}

class FatSubject : public Subject {
  public:
    // Four times the e2e tests' files: a pass of some milliseconds, in several groups.
    static constexpr int kScale = 4;
    explicit FatSubject(int bits) : img_(bits, kScale) {
        if (!img_.error().empty()) return;
        bytes_ = readBytesOf(img_.image());
        tree_ = readTree(img_.image());
    }
    std::string ready() const override {
        if (std::string why; !e2eReady(&why)) return why;
        return img_.error();
    }
    const std::vector<std::uint8_t>& pristine() const override { return bytes_; }
    bool journalThere(const std::string& image) const override {
        return listed(runTool({"mdir", "-a", "-b", "-i", image, "::/"}).output, "TIDEWELL.JNL");
    }
    std::vector<std::string> changed(const std::string& image) const override {
        const auto tree = readTree(image);
        std::vector<std::string> out;
        for (const auto& [path, content] : tree_) {
            const auto it = tree.find(path);
            if (it == tree.end())
                out.push_back(path + " is gone");
            else if (it->second != content)
                out.push_back(path + " changed");
        }
        for (const auto& [path, content] : tree)
            if (!tree_.count(path)) out.push_back(path + " was not there before");
        return out;
    }
    std::string check(const std::string& image, long* lostChains, long* leaked) const override {
        // -f counts the chains that no entry leads to ("Reclaimed 4 unused clusters (8192 bytes)
        // in 2 chains."); with -n nothing is written.
        const ToolResult salvage = runTool({"fsck.fat", "-n", "-f", image});
        static const std::regex lost(
            "Reclaimed ([0-9]+) unused clusters? \\([0-9]+ bytes?\\) in ([0-9]+) chains?");
        std::smatch m;
        if (std::regex_search(salvage.output, m, lost)) {
            *leaked += std::stol(m[1]);
            *lostChains += std::stol(m[2]);
        }
        std::string report;
        return fsckClean(image, &report) ? "" : "fsck.fat -n: " + report;
    }

  private:
    FatImage img_;
    std::vector<std::uint8_t> bytes_;
    std::map<std::string, std::string> tree_;
};

std::int64_t ntfsFreeClusters(const std::string& image) {
    const ToolResult info = runTool({"ntfsinfo", "-f", "-m", image});
    static const std::regex free("Free Clusters: ([0-9]+)");
    std::smatch m;
    return std::regex_search(info.output, m, free) ? std::stoll(m[1]) : -1;
}

class NtfsSubject : public Subject {
  public:
    NtfsSubject() {
        if (!ready().empty()) return;
        freeBefore_ = ntfsFreeClusters(ntfsPristine().image);
    }
    std::string ready() const override {
        if (!haveTools({"ntfsfix", "ntfscat", "ntfsinfo", "ntfsls"})) return "the ntfs-3g tools are needed";
        if (::access(tidewellProgram().c_str(), X_OK) != 0)
            return "the program is not built at " + tidewellProgram();
        return "";
    }
    const std::vector<std::uint8_t>& pristine() const override { return ntfsPristine().bytes; }
    bool journalThere(const std::string& image) const override {
        return listed(runTool({"ntfsls", "-f", "-a", "-s", image}).output, "TIDEWELL.JNL");
    }
    std::vector<std::string> changed(const std::string& image) const override {
        std::vector<std::string> out;
        for (const auto& [path, content] : ntfsPristine().content) {
            const CommandResult r = ntfsCat(image, path);
            if (r.status != 0)
                out.push_back(path + " cannot be read: " + r.output);
            else if (r.output != content)
                out.push_back(path + " changed");
        }
        return out;
    }
    std::string check(const std::string& image, long*, long* leaked) const override {
        // The pass moves clusters and makes and deletes its journal, so what is in use at the end
        // is what was in use before: a cluster more in $Bitmap is one no record owns. The reader
        // finds a run that lies on clusters marked free or on another's.
        const std::int64_t free = ntfsFreeClusters(image);
        if (free >= 0 && free < freeBefore_) *leaked += freeBefore_ - free;
        std::string report;
        if (!ntfsfixClean(image, &report)) return "ntfsfix -n: " + report;
        auto v = openNtfsBytes(std::make_unique<platform::fat::MemoryBlockDevice>(readBytesOf(image)), true);
        if (!v) return "the volume cannot be opened";
        if (!v->damage().empty()) return "damaged: " + v->damage();
        if (v->dirty()) return "left marked dirty";
        if (free < 0) return "ntfsinfo read no free count";
        return "";
    }

  private:
    std::int64_t freeBefore_ = -1;
};

// Files and directories in more than one piece, as the report counts them; -1 when it cannot say.
long inPieces(const std::string& image) {
    const ToolResult report = runTool({tidewellProgram(), "--report", "--volume", "C:=" + image});
    if (report.output.find("No file or directory is in more than one piece.") != std::string::npos) return 0;
    std::istringstream lines(report.output);
    long rows = -1;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("fragments  first cluster", 0) == 0)
            rows = 0;
        else if (rows >= 0 && line.find(':') != std::string::npos && line.find("\\") == std::string::npos)
            break;
        else if (rows >= 0)
            ++rows;
    }
    return rows;
}

struct Case {
    const char* fs;  // "FAT12", "FAT16", "FAT32", "NTFS"
    const char* pass;
    const char* option;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.fs << " " << c.pass;
}

std::unique_ptr<Subject> subjectFor(const std::string& fs) {
    if (fs == "NTFS") return std::make_unique<NtfsSubject>();
    return std::make_unique<FatSubject>(std::stoi(fs.substr(3)));
}

// The first line the pass prints once the volume is open: delays are counted from it.
constexpr const char* kMarker = "Analyzing files on volume";

class KillSoak : public ::testing::TestWithParam<Case> {
  protected:
    std::vector<std::string> passArgs(const std::string& image) const {
        return {tidewellProgram(), "--console", "--volume", "C:=" + image, "/drv", "C:", GetParam().option};
    }
};

TEST_P(KillSoak, AKillAtAnyMomentLeavesNothingToRepairAfterTheNextOpen) {
    const Case& c = GetParam();
    const bool ntfs = std::string(c.fs) == "NTFS", isFull = std::string(c.pass) == "Full";
    const std::unique_ptr<Subject> subject = subjectFor(c.fs);
    if (const std::string why = subject->ready(); !why.empty()) {
        if (ntfs) GTEST_SKIP() << why;
        FAIL() << why;
    }
    TempDir dir;
    const std::string image = dir.file("killed.img"), out = dir.file("out.txt"), err = dir.file("err.txt");

    // Kills at every call of a system call instead (TIDEWELL_KILL_AT=pwrite64, fdatasync, ...),
    // through strace's fault injection: the k-th call is not made, the program is killed there.
    const std::string atCall =
        std::getenv("TIDEWELL_KILL_AT") != nullptr ? std::getenv("TIDEWELL_KILL_AT") : "";
    if (!atCall.empty() && !haveTools({"strace"}))
        GTEST_SKIP() << "strace is needed to kill at every " << atCall;
    auto traced = [&](const std::vector<std::string>& strace) {
        std::vector<std::string> argv = strace;
        argv.push_back("-e");
        argv.push_back("trace=" + atCall);
        for (const std::string& a : passArgs(image)) argv.push_back(a);
        writeBytesTo(image, subject->pristine());
        return runTool(argv).status;
    };
    long calls = 0;
    if (!atCall.empty()) {
        const std::string counts = dir.file("calls.txt");
        ASSERT_EQ(traced({"strace", "-f", "-c", "-o", counts}), 0);
        // "% time seconds usecs/call calls errors syscall", errors left out when there are none.
        std::istringstream lines(readFile(counts));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::vector<std::string> w{std::istream_iterator<std::string>(fields), {}};
            if (w.size() >= 5 && w.back() == atCall) calls = std::stol(w[3]);
        }
        ASSERT_GT(calls, 0) << "the pass made no " << atCall << "\n" << readFile(counts);
    }

    // The pass's own length, from the marker to the program's end, on this machine and build.
    auto runTo = [&](std::chrono::microseconds delay, int signal) {
        writeBytesTo(image, subject->pristine());
        Child child = Child::start(passArgs(image), out, err);
        EXPECT_GT(child.pid, 0);
        return child.signalWhenShown(kMarker, signal, delay) ? child.wait() : child.endStatus;
    };
    std::vector<double> lengths;
    for (int i = 0; atCall.empty() && i < 10 && lengths.size() < 3; ++i) {
        writeBytesTo(image, subject->pristine());
        Child child = Child::start(passArgs(image), out, err);
        ASSERT_GT(child.pid, 0);
        // A run whose end is seen before its marker (the test held up meanwhile) is not timed.
        const bool shownFirst = child.signalWhenShown(kMarker, 0);
        const auto shown = Clock::now();
        const int status = shownFirst ? child.wait() : child.endStatus;
        ASSERT_EQ(status, 0) << readFile(out) << readFile(err);
        if (shownFirst)
            lengths.push_back(std::chrono::duration<double, std::micro>(Clock::now() - shown).count());
    }
    if (atCall.empty()) {
        ASSERT_EQ(lengths.size(), 3u) << "the pass's marker was never seen before its end\n" << readFile(out);
    }
    std::sort(lengths.begin(), lengths.end());
    // The writes take a part of it (the analysis comes before them, the figures and the program's
    // own end after): kills at chosen delays find where they begin (the image still as it was) and
    // end (the pass ended, or its journal gone from a changed image). The delays are drawn over
    // that window and a little beyond it on either side.
    auto writesDone = [&](double micros) {
        const int status = runTo(std::chrono::microseconds(static_cast<long>(micros)), SIGKILL);
        return status == 0 || (readBytesOf(image) != subject->pristine() && !subject->journalThere(image));
    };
    auto nothingWritten = [&](double micros) {
        const int status = runTo(std::chrono::microseconds(static_cast<long>(micros)), SIGKILL);
        return status != 0 && readBytesOf(image) == subject->pristine();
    };
    double lo = 0, hi = atCall.empty() ? lengths[1] : 0;
    for (int i = 0; atCall.empty() && i < 7; ++i) (writesDone((lo + hi) / 2) ? hi : lo) = (lo + hi) / 2;
    const double writesEnd = hi;
    lo = 0;
    for (int i = 0; atCall.empty() && i < 5; ++i) (nothingWritten((lo + hi) / 2) ? lo : hi) = (lo + hi) / 2;
    const double writesBegin = lo, margin = (writesEnd - writesBegin) / 10;
    writeBytesTo(image, subject->pristine());
    ASSERT_EQ(runTool(passArgs(image)).status, 0);
    // What a Full never cut leaves in pieces: on FAT nothing; on NTFS what it does not move (the
    // sparse file around its hole).
    const long uncutPieces = isFull ? inPieces(image) : 0;
    if (isFull && !ntfs) {
        ASSERT_EQ(uncutPieces, 0);
    }

    const long seed = envLong("TIDEWELL_KILL_SEED", 20270104);
    const long kills = atCall.empty() ? envLong("TIDEWELL_KILL_COUNT", 6) : calls;
    const long only = envLong("TIDEWELL_KILL_ONLY", -1);   // draws every delay, runs that kill alone
    const char* keep = std::getenv("TIDEWELL_KILL_KEEP");  // a folder for the images the failed kills left
    const bool verbose = envLong("TIDEWELL_KILL_VERBOSE", 0) != 0;
    std::seed_seq seq{static_cast<std::uint32_t>(seed),
                      static_cast<std::uint32_t>(std::hash<std::string>{}(std::string(c.fs) + c.pass))};
    std::mt19937_64 random(seq);
    std::uniform_real_distribution<double> drawDelay(std::max(0.0, writesBegin - margin), writesEnd + margin);

    Figures f;
    for (long k = 0; k < kills; ++k) {
        const auto delay = std::chrono::microseconds(static_cast<long>(drawDelay(random)));
        if (only >= 0 && k != only) continue;
        std::ostringstream where;
        where << c.fs << " " << c.pass;
        if (atCall.empty()) {
            where << ", TIDEWELL_KILL_SEED=" << seed << ", kill " << k << ": " << delay.count()
                  << " us after the analysis began (the writes from " << static_cast<long>(writesBegin)
                  << " to " << static_cast<long>(writesEnd) << " us)";
        } else {
            where << ", TIDEWELL_KILL_AT=" << atCall << ", kill " << k << ": at call " << k + 1 << " of "
                  << calls;
        }
        const std::size_t faultsBefore = f.faults.size();
        auto fault = [&](const std::string& what) { f.faults.push_back(where.str() + ": " + what); };

        ++f.kills;
        const int status = atCall.empty()
                               ? runTo(delay, SIGKILL)
                               : traced({"strace", "-f", "-o", "/dev/null", "-e",
                                         "inject=" + atCall + ":signal=KILL:when=" + std::to_string(k + 1)});
        if (status == 0) {
            ++f.endedFirst;
        } else if (status != 128 + SIGKILL) {
            fault("the pass ended with " + std::to_string(status) + " before the kill\n" + readFile(err));
            continue;
        } else if (readBytesOf(image) == subject->pristine()) {  // nothing written yet
            ++f.beforeWrites;
        } else {
            ++f.midPass;
        }
        const std::string kept =
            keep != nullptr && *keep != '\0'
                ? std::string(keep) + "/" + c.fs + "-" + c.pass + "-" + std::to_string(k) + ".img"
                : "";
        if (!kept.empty()) copySparse(image, kept);
        const bool journalLeft = subject->journalThere(image);
        f.journalLeft += journalLeft;

        // The next open: the report recovers what a journal holds and says so, then reads.
        const ToolResult next = runTool({tidewellProgram(), "--report", "--volume", "C:=" + image});
        const bool recovered = next.output.find("tidewell: recovered a group of") != std::string::npos;
        const bool dropped = next.output.find("was dropped") != std::string::npos;
        const bool emptied = next.output.find("held nothing to replay") != std::string::npos;
        f.recovered += recovered;
        f.dropped += dropped;
        f.emptied += emptied;
        if (verbose) {
            std::cout << where.str() << ": status " << status << (journalLeft ? ", journal left" : "")
                      << (recovered ? ", recovered" : "") << (dropped ? ", dropped" : "")
                      << (emptied ? ", emptied" : "") << std::endl;
        }
        if (next.status != 0 && next.status != 10) {
            ++f.needRepair;
            fault("the next open ended with " + std::to_string(next.status) + "\n" + next.output);
            continue;
        }
        if (journalLeft && !recovered && !dropped && !emptied) {
            ++f.removedUnsaid;
            fault("the next open removed the journal without a word\n" + next.output);
        }
        if (subject->journalThere(image)) fault("the next open left the journal\n" + next.output);

        // Before any repair tool: the checker finds nothing, nothing is lost. On NTFS a cut outside
        // a group (a record and its copy in $MFTMirr, the library's making or deleting of the
        // journal) leaves what only an open for writing puts right; the report on an image it may
        // write is that open, so nothing may be left for the next one.
        const bool leftForWriting =
            ntfs && next.output.find("open the volume for writing") != std::string::npos;
        f.leftForWriting += leftForWriting;
        if (leftForWriting) fault("the report left the volume for the next open for writing\n" + next.output);
        long chains = 0, leaked = 0;
        if (const std::string verdict = subject->check(image, &chains, &leaked); !verdict.empty()) {
            ++f.needRepair;
            fault(verdict + "\nthe next open said:\n" + next.output);
        }
        const std::vector<std::string> changed = subject->changed(image);
        f.filesLost += static_cast<long>(changed.size());
        for (const std::string& what : changed) fault(what);
        f.lostChains += chains;
        if (chains != 0)
            fault(std::to_string(chains) + " lost chains of " + std::to_string(leaked) + " clusters");
        f.leakedAfterReport += leaked;
        if (leaked != 0) fault(std::to_string(leaked) + " clusters leaked after the report");
        f.leakedClusters += leaked;

        // The pass runs again to its end on what the next open left (an open for writing), leaving
        // the volume clean and whole, no cluster leaked, and after a Full as few items in pieces as
        // a Full that was never cut.
        const ToolResult again = runTool(passArgs(image));
        bool rerunGood = again.status == 0;
        if (!rerunGood)
            fault("the pass again ended with " + std::to_string(again.status) + "\n" + again.output);
        long chainsAfter = 0, leakedAfter = 0;
        if (const std::string verdict = subject->check(image, &chainsAfter, &leakedAfter); !verdict.empty()) {
            rerunGood = false;
            fault("after the pass again, " + verdict);
        }
        f.leakedClusters += leakedAfter;
        if (chainsAfter != 0 || leakedAfter != 0) {
            rerunGood = false;
            fault("after the pass again, " + std::to_string(chainsAfter) + " lost chains, " +
                  std::to_string(leakedAfter) + " leaked clusters");
        }
        if (const std::vector<std::string> changed = subject->changed(image); !changed.empty()) {
            rerunGood = false;
            fault("after the pass again, " + changed.front() + (changed.size() > 1 ? " and more" : ""));
        }
        if (isFull) {
            const long pieces = inPieces(image);
            if (pieces < 0 || pieces > uncutPieces) {
                rerunGood = false;
                fault("after Full again, " + std::to_string(pieces) + " items in pieces, " +
                      std::to_string(uncutPieces) + " after an uncut Full");
            }
        }
        f.rerunFailed += !rerunGood;
        if (!kept.empty() && f.faults.size() == faultsBefore) std::filesystem::remove(kept);
    }

    std::ostringstream figures;
    figures << f;
    std::cout << "kill soak " << c.fs << " " << c.pass << ": " << figures.str() << std::endl;
    RecordProperty("figures", figures.str());
    EXPECT_GT(f.kills, 0);
    for (std::size_t i = 0; i < std::min<std::size_t>(f.faults.size(), 10); ++i) ADD_FAILURE() << f.faults[i];
    EXPECT_EQ(f.faults.size(), 0u) << "faults in all";
}

const Case kCases[] = {
    {"FAT12", "Full", "/full"}, {"FAT12", "Defrag", "/d"}, {"FAT12", "Optimize", "/o"},
    {"FAT16", "Full", "/full"}, {"FAT16", "Defrag", "/d"}, {"FAT16", "Optimize", "/o"},
    {"FAT32", "Full", "/full"}, {"FAT32", "Defrag", "/d"}, {"FAT32", "Optimize", "/o"},
    {"NTFS", "Full", "/full"},  {"NTFS", "Defrag", "/d"},  {"NTFS", "Optimize", "/o"},
};

INSTANTIATE_TEST_SUITE_P(Passes, KillSoak, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.fs) + "_" + info.param.pass;
                         });

}  // namespace
}  // namespace tw::testing
