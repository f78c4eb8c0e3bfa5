// Crash consistency: a device under the volume drops every write after the k-th, as a power cut
// would, for every k of each move. Afterwards every file and stream must read back unchanged
// (through this reader and, for the moved item, through ntfscat), no cluster may be claimed twice
// or lie free under a file, and ntfsfix must find nothing beyond what a cut may leave.
#include "platform/ntfs/ntfs_image_writer.h"
#include "platform/records.h"
#include "tests/ntfs/ntfs_fixture.h"
#include "tests/support/reordering_device.h"

namespace tw::testing {
namespace {

using namespace platform;
using platform::emulated::Extent;
using platform::emulated::NodeId;

struct CrashCase {
    const char* name;
    std::string path;
    std::int64_t start;  // negative counts from the end
    std::int64_t count;  // 0: to the end
};

const CrashCase kCrashCases[] = {
    {"whole file", kSmall, 0, 0},
    {"a piece", "/Deep/L1/L2/deep.txt", 1, 2},
    {"a directory index", kIndexed, 0, 0},
    {"a file with an attribute list", kFragmented, 0, 0},
    {"$MFT", "$MFT", 4, 0},
};

std::int64_t freeRunNearEnd(const ntfs::NtfsVolume& v, std::int64_t count) {
    std::int64_t run = 0;
    for (std::int64_t lcn = v.totalClusters() - 1; lcn >= 0; --lcn) {
        run = v.clusterInUse(lcn) ? 0 : run + 1;
        if (run == count) return lcn;
    }
    return -1;
}

NodeId nodeOf(const ntfs::NtfsVolume& v, const std::string& path) {
    return path == "$MFT" ? *v.lookup(v.root(), "$MFT") : *v.find(path);
}

// The first file or stream of the pristine image that the reader finds changed or missing in
// v, or "".
std::string firstChangedStream(const ntfs::NtfsVolume& v) {
    for (const auto& [path, content] : ntfsPristine().content) {
        const auto colon = path.find(':');
        const auto node = v.find(path.substr(0, colon));
        if (!node) return path + " is missing";
        const auto got = v.readStream(*node, colon == std::string::npos ? "" : path.substr(colon + 1));
        if (!got || *got != content) return path + " changed";
    }
    return "";
}

// Writes what a cut left (after the next open) to image and judges it: ntfsfix finds nothing, the
// reader finds no damage (crossed or free-lying runs would show so; clusters marked in use that
// no file owns are what a cut may leave) and every file and stream unchanged. "" or the fault.
std::string judgeAfterCut(const std::string& image, const std::vector<std::uint8_t>& bytes) {
    writeBytesTo(image, bytes);
    std::string report;
    if (!ntfsfixClean(image, &report)) return "ntfsfix: " + report;
    auto v = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(bytes), true);
    if (!v) return "the volume cannot be opened";
    if (!v->damage().empty()) return "damage: " + v->damage();
    return firstChangedStream(*v);
}

// How a cut is simulated: the writes after the k-th are lost (Drop) or fail (Fail), or the disk is
// cut after the k-th write and holds, of the writes since the last flush, that one alone (Reorder).
enum class Cut { Drop, Fail, Reorder };

// Runs the case's move over a device cut after `kept` writes (-1: none) and closes the volume;
// gives the bytes that reached the device and the number of writes offered.
std::vector<std::uint8_t> runCase(const CrashCase& c, long kept, long* offered, Cut cut = Cut::Drop) {
    auto memory = std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes);
    auto* bytes = memory.get();
    std::unique_ptr<fat::BlockDevice> device;
    fat::FaultInjectingDevice* fault = nullptr;
    ReorderingDevice* reordering = nullptr;
    if (cut == Cut::Reorder) {
        auto d = std::make_unique<ReorderingDevice>(std::move(memory), kept);
        reordering = d.get();
        device = std::move(d);
    } else {
        auto d = std::make_unique<fat::FaultInjectingDevice>(
            std::move(memory), kept,
            cut == Cut::Fail ? fat::FaultInjectingDevice::Mode::Fail : fat::FaultInjectingDevice::Mode::Drop);
        fault = d.get();
        device = std::move(d);
    }
    auto v = openNtfsBytes(std::move(device), false);
    EXPECT_TRUE(v);
    if (!v) return {};
    const NodeId node = nodeOf(*v, c.path);
    const auto extents = *v->extents(node, "");
    const std::int64_t n = extents.back().nextVcn;
    const std::int64_t start = c.start < 0 ? n + c.start : c.start;
    const std::int64_t count = c.count == 0 ? n - start : c.count;
    const DWORD result = v->moveClusters(node, "", start, count, freeRunNearEnd(*v, count));
    if (cut == Cut::Reorder) {
        // The volume reads back what it wrote, lost or not.
        EXPECT_EQ(result, ERROR_SUCCESS);
    } else if (cut == Cut::Drop) {
        // Lost writes cannot be seen; only after moving $MFT, when the volume is read afresh, does
        // what reached the disk show (its records apart from their mirror), and the move says so.
        // So too when the cut falls in the making of the journal, which is read back from the disk
        // once the NTFS library has made it.
        if ((c.path == "$MFT" || !v->hasJournal()) && result == ERROR_WRITE_FAULT) {
            EXPECT_FALSE(v->writable());
        } else {
            EXPECT_EQ(result, ERROR_SUCCESS);
        }
    } else if (fault->crashed()) {
        EXPECT_NE(result, ERROR_SUCCESS);
        EXPECT_FALSE(v->writable());
        const long before = fault->writesOffered();
        EXPECT_FALSE(v->close());
        EXPECT_EQ(fault->writesOffered(), before) << "the close wrote after a failed write";
    }
    v->close();
    *offered = reordering != nullptr ? reordering->writesOffered() : fault->writesOffered();
    return bytes->bytes();
}

// The bytes a cut left, after the next open for writing has put right what it puts right (a
// mirror of the first records left one write behind $MFT) and closed again.
std::vector<std::uint8_t> afterNextOpen(const std::vector<std::uint8_t>& bytes, std::string* recovered = nullptr) {
    auto memory = std::make_unique<fat::MemoryBlockDevice>(bytes);
    auto* held = memory.get();
    auto v = openNtfsBytes(std::move(memory), false);
    EXPECT_TRUE(v) << "the next open refused what a cut left";
    if (!v) return bytes;
    if (recovered != nullptr) *recovered = v->recovered();
    EXPECT_TRUE(v->close());
    return held->bytes();
}

// A disk cut at the `cut`-th write, which lands torn: of its `unit`-byte sectors only every
// other one (the first, the third, ...) reaches the disk, beside everything flushed before it;
// the other writes since the last flush, and all after it, are lost. The program reads back
// everything it wrote.
class TearingDevice : public fat::BlockDevice {
  public:
    TearingDevice(std::unique_ptr<fat::BlockDevice> disk, long cut, std::uint32_t unit)
        : disk_(std::move(disk)), cut_(cut), unit_(unit) {
        std::vector<std::uint8_t> all(static_cast<std::size_t>(disk_->size()));
        disk_->read(0, all.data(), all.size());
        view_ = std::make_unique<fat::MemoryBlockDevice>(std::move(all));
    }
    bool read(std::uint64_t offset, void* out, std::size_t count) const override {
        return view_->read(offset, out, count);
    }
    bool write(std::uint64_t offset, const void* data, std::size_t count) override {
        ++offered_;
        if (!view_->write(offset, data, count)) return false;
        const auto* p = static_cast<const std::uint8_t*>(data);
        if (cut_ < 0 || offered_ < cut_) {
            unflushed_.emplace_back(offset, std::vector<std::uint8_t>(p, p + count));
        } else if (offered_ == cut_) {
            for (std::uint64_t at = 0; at < count; at += 2 * std::uint64_t{unit_})
                disk_->write(offset + at, p + at, static_cast<std::size_t>(std::min<std::uint64_t>(unit_, count - at)));
        }
        return true;
    }
    bool flush() override {
        if (cut_ >= 0 && offered_ >= cut_) return true;
        for (const auto& [at, bytes] : unflushed_) disk_->write(at, bytes.data(), bytes.size());
        unflushed_.clear();
        return true;
    }
    std::uint64_t size() const override { return disk_->size(); }
    bool writable() const override { return true; }
    long writesOffered() const { return offered_; }

  private:
    std::unique_ptr<fat::BlockDevice> disk_;
    std::unique_ptr<fat::MemoryBlockDevice> view_;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> unflushed_;
    long cut_;
    std::uint32_t unit_;
    long offered_ = 0;
};

void sweep(Cut cut) {
    TempDir dir;
    const std::string image = dir.file("crashed.img");
    const NtfsPristine& p = ntfsPristine();
    long points = 0;
    for (const CrashCase& c : kCrashCases) {
        SCOPED_TRACE(std::string(c.name) + (cut == Cut::Reorder ? ", writes since the last flush reordered" : ""));
        long writes = 0;
        runCase(c, -1, &writes, cut);
        ASSERT_GT(writes, 4);
        for (long k = cut == Cut::Reorder ? 1 : 0; k <= writes; ++k) {
            SCOPED_TRACE("writes kept: " + std::to_string(k) + " of " + std::to_string(writes));
            long offered = 0;
            ++points;
            ASSERT_EQ(judgeAfterCut(image, afterNextOpen(runCase(c, k, &offered, cut))), "");
            if (c.path != "$MFT" && c.path != kIndexed) {
                const CommandResult cat = ntfsCat(image, c.path);
                ASSERT_EQ(cat.status, 0) << cat.output;
                ASSERT_TRUE(cat.output == p.content.at(c.path))
                    << "ntfscat reads it changed: " << cat.output.substr(0, 300);
            }
        }
    }
    std::printf("[ crash    ] NTFS: %zu cases, %ld crash points%s\n", std::size(kCrashCases), points,
                cut == Cut::Reorder ? ", writes since the last flush reordered" : "");
}

TEST(NtfsCrash, EveryCrashPointOfEveryMoveLosesNothing) {
    sweep(Cut::Drop);
}

TEST(NtfsCrash, EveryCrashPointOfEveryMoveWithReorderedWritesLosesNothing) {
    sweep(Cut::Reorder);
}

// A cut leaves at worst clusters marked in use that no file owns; once the volume's mark is
// cleared (ntfsfix -d), the next open for writing gives them back: the volume has as many free
// clusters as before the move, and ntfsfix finds nothing.
TEST(NtfsCrash, NoClusterACutLeavesMarkedInUseOutlivesTheNextOpen) {
    TempDir dir;
    const std::string image = dir.file("leaked.img");
    const std::int64_t freeBefore =
        openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes), true)->freeClusters();
    long leaks = 0;
    for (const CrashCase& c : {kCrashCases[0], kCrashCases[3], kCrashCases[4]}) {
        SCOPED_TRACE(c.name);
        long writes = 0;
        runCase(c, -1, &writes);
        for (long k = 1; k < writes; ++k) {
            SCOPED_TRACE("writes kept: " + std::to_string(k) + " of " + std::to_string(writes));
            long offered = 0;
            const auto cut = runCase(c, k, &offered);
            {
                auto v = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(cut), true);
                if (v && v->freeClusters() != freeBefore) ++leaks;
            }
            writeBytesTo(image, afterNextOpen(cut));
            ASSERT_EQ(runCommand({"ntfsfix", "-d", image}).status, 0);
            std::string recovered;
            writeBytesTo(image, afterNextOpen(readBytesOf(image), &recovered));
            auto v = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(readBytesOf(image)), true);
            ASSERT_TRUE(v);
            EXPECT_EQ(v->freeClusters(), freeBefore) << recovered;
            std::string report;
            ASSERT_TRUE(ntfsfixClean(image, &report)) << report;
            if (c.path != "$MFT") {
                const auto got = v->readContent(nodeOf(*v, c.path));
                ASSERT_TRUE(got && *got == ntfsPristine().content.at(c.path));
            }
        }
    }
    EXPECT_GT(leaks, 0) << "no cut left a cluster to give back";
}

// A failed write stops the move (the volume is written no more); whatever it cut, the next open
// for writing finishes the pass as its journal leaves it (a group committed is written in place,
// one not committed was never in place, a journal half made or half deleted is removed) and marks
// the volume clean again.
TEST(NtfsCrash, AFailedWriteStopsTheMoveAndTheNextOpenFinishesIt) {
    const CrashCase& c = kCrashCases[3];  // several records: every kind of write takes part
    TempDir dir;
    const std::string image = dir.file("failed.img");
    long writes = 0;
    runCase(c, -1, &writes);
    const std::int64_t freeBefore =
        openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes), true)->freeClusters();
    long dirtyAfterFailure = 0;
    for (long k = 0; k < writes; ++k) {
        SCOPED_TRACE("write failing: " + std::to_string(k + 1) + " of " + std::to_string(writes));
        long offered = 0;
        const auto failed = runCase(c, k, &offered, Cut::Fail);
        dirtyAfterFailure += openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(failed), true)->dirty();
        std::string recovered;
        const auto bytes = afterNextOpen(failed, &recovered);
        writeBytesTo(image, bytes);
        std::string report;
        ASSERT_TRUE(ntfsfixClean(image, &report)) << report;
        auto v = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(readBytesOf(image)), true);
        ASSERT_TRUE(v);
        EXPECT_FALSE(v->dirty()) << recovered;
        EXPECT_FALSE(v->find("TIDEWELL.JNL")) << "the journal outlived the next open";
        EXPECT_EQ(v->freeClusters(), freeBefore) << recovered;
        ASSERT_EQ(v->damage(), "");
        const auto got = v->readContent(*v->find(c.path));
        ASSERT_TRUE(got && *got == ntfsPristine().content.at(c.path));
    }
    // Failures fall while the pass has the volume marked dirty, too.
    EXPECT_GT(dirtyAfterFailure, 0);
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

using namespace platform;
using platform::emulated::NodeId;

// Moves committed as one group, or as groups that a dependency ends: a cut at every write of the
// whole sequence, over a disk that loses or reorders what was not flushed, loses nothing.
struct GroupStep {
    const char* path;
    const char* stream = "";
    std::int64_t start = 0;  // negative counts from the end
    std::int64_t count = 0;  // 0: to the end
    int onto = -1;           // >= 0: the target is where that step's range was (freed in the group)
};

struct GroupCase {
    const char* name;
    std::vector<GroupStep> steps;
};

std::vector<GroupCase> groupCases() {
    return {
        {"files, a stream, a directory index, attribute lists, a file moved twice",
         {{.path = kSmall},
          {.path = "/Deep/L1/L2/deep.txt"},
          {.path = kStreamFile, .stream = "meta"},
          {.path = kIndexed},
          {.path = kFragmented, .start = 0, .count = 40},
          {.path = "/frag2.bin", .start = -30, .count = 30},
          {.path = kSmall}}},
        {"a target on clusters the group freed",
         {{.path = kSmall}, {.path = "/Deep/L1/L2/deep.txt", .start = 0, .count = 1, .onto = 0}, {.path = kStreamFile, .stream = "meta"}}},
        {"$MFT between files", {{.path = kSmall}, {.path = "$MFT", .start = 4}, {.path = "/Deep/L1/L2/deep.txt"}}},
    };
}

// Runs the case over a disk cut after `kept` writes (-1: none) and closes the volume. Gives the
// bytes that reached the disk; writes and flushes offered.
std::vector<std::uint8_t> runGroup(const GroupCase& c, long kept, bool reorder, long* writes, long* flushes = nullptr,
                                   std::uint32_t tear = 0) {
    auto memory = std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes);
    auto* bytes = memory.get();
    std::unique_ptr<fat::BlockDevice> device;
    ReorderingDevice* reordering = nullptr;
    fat::FaultInjectingDevice* fault = nullptr;
    TearingDevice* tearing = nullptr;
    if (tear != 0) {
        auto d = std::make_unique<TearingDevice>(std::move(memory), kept, tear);
        tearing = d.get();
        device = std::move(d);
    } else if (reorder) {
        auto d = std::make_unique<ReorderingDevice>(std::move(memory), kept);
        reordering = d.get();
        device = std::move(d);
    } else {
        auto d = std::make_unique<fat::FaultInjectingDevice>(std::move(memory), kept);
        fault = d.get();
        device = std::move(d);
    }
    auto v = openNtfsBytes(std::move(device), false);
    EXPECT_TRUE(v);
    if (!v) return {};
    std::vector<std::int64_t> was;
    for (const GroupStep& step : c.steps) {
        const NodeId node = std::string(step.path) == "$MFT" ? *v->lookup(v->root(), "$MFT") : *v->find(step.path);
        const auto extents = *v->extents(node, step.stream);
        const std::int64_t n = extents.back().nextVcn;
        const std::int64_t start = step.start < 0 ? n + step.start : step.start;
        const std::int64_t count = step.count == 0 ? n - start : step.count;
        std::int64_t first = -1;
        for (std::int64_t vcn = 0; const auto& e : extents) {
            if (first < 0 && e.nextVcn > start && e.lcn >= 0) first = e.lcn + (start > vcn ? start - vcn : 0);
            vcn = e.nextVcn;
        }
        was.push_back(first);
        const std::int64_t target = step.onto >= 0 ? was[static_cast<std::size_t>(step.onto)] : freeRunNearEnd(*v, count);
        const DWORD result = v->moveClusters(node, step.stream, start, count, target);
        // Lost writes go unseen until $MFT is read afresh (or the journal, once made).
        if (reorder || tear != 0 || (std::string(step.path) != "$MFT" && (v->hasJournal() || result != ERROR_WRITE_FAULT))) {
            EXPECT_EQ(result, ERROR_SUCCESS) << step.path;
        }
        if (result != ERROR_SUCCESS) break;
    }
    v->close();
    *writes = tearing != nullptr      ? tearing->writesOffered()
              : reordering != nullptr ? reordering->writesOffered()
                                      : fault->writesOffered();
    if (flushes != nullptr && reordering != nullptr) *flushes = reordering->flushes();
    return bytes->bytes();
}

void sweepGroups(bool reorder, std::uint32_t tear = 0) {
    TempDir dir;
    const std::string image = dir.file("group.img");
    long points = 0;
    for (const GroupCase& c : groupCases()) {
        SCOPED_TRACE(std::string(c.name) + (reorder ? ", writes since the last flush reordered" : ""));
        long writes = 0;
        {
            // Done in full: every file reads back, and ntfsfix finds nothing.
            writeBytesTo(image, runGroup(c, -1, reorder, &writes));
            std::string report;
            ASSERT_TRUE(ntfsfixClean(image, &report)) << report;
            ASSERT_EQ(firstChangedFile(image), "");
        }
        for (long k = reorder ? 1 : 0; k <= writes; ++k) {
            SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(writes));
            long offered = 0;
            ++points;
            ASSERT_EQ(judgeAfterCut(image, afterNextOpen(runGroup(c, k, reorder, &offered, nullptr, tear))), "");
        }
    }
    std::printf("[ crash    ] NTFS: %ld crash points in groups%s%s\n", points,
                reorder ? ", writes since the last flush reordered" : "",
                tear != 0 ? (", the cut write torn in " + std::to_string(tear) + "-byte sectors").c_str() : "");
}


// A write torn at 4 KiB or at 512 bytes, wherever it falls (a record in place, the journal's own
// record, a bitmap span, the NTFS library's writes that make and delete the journal, the dirty
// flag's record and its mirror copy), is put right by the next open.
TEST(NtfsCrash, EveryCrashPointOfAGroupWithAWriteTornAt4KiBLosesNothing) {
    sweepGroups(true, 4096);
}

TEST(NtfsCrash, EveryCrashPointOfAGroupWithAWriteTornAt512BytesLosesNothing) {
    sweepGroups(true, 512);
}

// A cut left a committed group in the journal: a read-only open (a report) reads the volume as
// recovery will leave it, says recovery is pending and writes nothing; the open for writing
// recovers it and says so in one line.
TEST(NtfsCrash, AGroupLeftInTheJournalIsReadAsRecoveredAndRecoveredByTheNextOpenForWriting) {
    TempDir dir;
    const std::string image = dir.file("recovery.img");
    const GroupCase c = groupCases().front();
    long writes = 0;
    runGroup(c, -1, true, &writes);
    long pending = 0;
    for (long k = 1; k <= writes && pending < 3; ++k) {
        long offered = 0;
        const auto cut = runGroup(c, k, true, &offered);
        auto memory = std::make_unique<fat::MemoryBlockDevice>(cut);
        auto* readBytes = memory.get();
        auto seen = openNtfsBytes(std::move(memory), true);
        ASSERT_TRUE(seen);
        if (seen->notice().find("a journal holds") == std::string::npos) continue;
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(writes));
        ++pending;
        EXPECT_NE(seen->notice().find("moves not yet written in place; open it for writing to recover them"),
                  std::string::npos)
            << seen->notice();
        EXPECT_FALSE(seen->writable());
        // Read as the recovery leaves it: every file as it was.
        for (const GroupStep& step : c.steps) {
            if (std::string(step.path) == "$MFT" || !ntfsPristine().content.count(step.path)) continue;
            const auto got = seen->readContent(*seen->find(step.path));
            EXPECT_TRUE(got && *got == ntfsPristine().content.at(step.path)) << step.path;
        }
        // Settled (as the disk check does) and closed, having written nothing, it reports no failure.
        EXPECT_EQ(seen->settle(), ERROR_SUCCESS);
        EXPECT_TRUE(seen->close());
        EXPECT_TRUE(readBytes->bytes() == cut) << "the read-only open wrote";
        seen.reset();
        std::string recovered;
        const auto after = afterNextOpen(cut, &recovered);
        {
            auto v = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(cut), false);
            ASSERT_TRUE(v);
            EXPECT_EQ(v->journalNote("C:").rfind("recovered a group of ", 0), 0u) << v->journalNote("C:");
            EXPECT_NE(v->journalNote("C:").find(" moves on C: from the journal"), std::string::npos);
        }
        ASSERT_EQ(judgeAfterCut(image, after), "");
    }
    EXPECT_GT(pending, 0) << "no cut left a committed group";
    std::printf("[ crash    ] NTFS: %ld groups left pending in the journal, read and recovered\n", pending);
}

// What a recovery left, after the open that follows it: judged as any cut is, and besides not
// marked dirty, the journal gone, as many clusters free as before the pass (none leaked), and a
// pass runs on it again and leaves it as sound. "" or the fault.
std::string judgeRecovered(const std::string& image, const std::vector<std::uint8_t>& left) {
    const auto bytes = afterNextOpen(left);
    if (std::string fault = judgeAfterCut(image, bytes); !fault.empty()) return fault;
    auto memory = std::make_unique<fat::MemoryBlockDevice>(bytes);
    auto* disk = memory.get();
    auto v = openNtfsBytes(std::move(memory), false);
    if (!v) return "the volume cannot be opened for writing";
    if (v->dirty()) return "still marked dirty";
    if (v->find("TIDEWELL.JNL") || v->journalLeft()) return "the journal outlived the recovery";
    const std::int64_t freeBefore =
        openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes), true)->freeClusters();
    if (v->freeClusters() != freeBefore)
        return std::to_string(v->freeClusters()) + " clusters free, " + std::to_string(freeBefore) + " before";
    const NodeId small = *v->find(kSmall);
    const std::int64_t n = v->extents(small, "")->back().nextVcn;
    if (v->moveClusters(small, "", 0, n, freeRunNearEnd(*v, n)) != ERROR_SUCCESS || !v->close())
        return "a pass cannot run again";
    const auto after = disk->bytes();
    v.reset();
    if (std::string fault = judgeAfterCut(image, after); !fault.empty()) return "after a pass again: " + fault;
    return "";
}

// What a pass's cut left of its journal, as a read-only open finds it.
enum class Left { Moves, OwnWrites, Nothing, NothingMarked };
const char* const kLeft[] = {"a group of moves to replay", "the journal's own writes to replay", "nothing to replay",
                             "nothing to replay on a volume marked dirty"};

// The open for writing that recovers cut (a pass's cut bytes) is cut after each of its writes,
// the disk keeping, of its writes since the last flush, the cut one alone (or that one torn at
// 512 bytes); the open after it must finish the recovery. Counts the points into *points.
void sweepRecovery(const std::string& image, const std::vector<std::uint8_t>& cut, Left left, long* points) {
    long recoveryWrites = 0;
    {
        auto d = std::make_unique<ReorderingDevice>(std::make_unique<fat::MemoryBlockDevice>(cut), -1);
        auto* counting = d.get();
        auto v = openNtfsBytes(std::move(d), false);
        ASSERT_TRUE(v);
        // One line says what became of the journal, as on FAT.
        if (left == Left::Moves) {
            EXPECT_EQ(v->journalNote("C:").rfind("recovered a group of ", 0), 0u) << v->journalNote("C:");
        } else {
            EXPECT_EQ(v->journalNote("C:").rfind("the journal on C: held nothing to replay; it was removed", 0), 0u)
                << v->journalNote("C:");
        }
        EXPECT_TRUE(v->close());
        recoveryWrites = counting->writesOffered();
    }
    ASSERT_GT(recoveryWrites, 2);
    for (const std::uint32_t tear : {0u, 512u}) {
        for (long j = 1; j <= recoveryWrites; ++j) {
            SCOPED_TRACE("recovery cut after write " + std::to_string(j) + " of " + std::to_string(recoveryWrites) +
                         (tear != 0 ? ", torn at 512 bytes" : ""));
            auto memory = std::make_unique<fat::MemoryBlockDevice>(cut);
            auto* disk = memory.get();
            std::unique_ptr<fat::BlockDevice> device;
            if (tear != 0) {
                device = std::make_unique<TearingDevice>(std::move(memory), j, tear);
            } else {
                device = std::make_unique<ReorderingDevice>(std::move(memory), j);
            }
            std::vector<std::uint8_t> after;
            {
                auto v = openNtfsBytes(std::move(device), false);
                ASSERT_TRUE(v);
                v->close();
                after = disk->bytes();  // while the volume holds the device
            }
            ++*points;
            ASSERT_EQ(judgeRecovered(image, after), "");
        }
    }
}

// A cut left a pass's journal on the volume: a group of moves committed and not yet written in
// place, the journal's own writes that name it in the root (its making) so, or nothing left to
// replay, with the volume marked dirty or not. The open that recovers it (the replay, the dirty
// flag cleared, the journal removed through itself) is cut at every write of its own, and the open
// after it finishes the recovery. Two pass cuts of each kind, of the first group case (the
// recovery of each writes what the others' do); TIDEWELL_CRASH_SOAK=1 takes every cut of every
// group case that leaves a journal.
TEST(NtfsCrash, ARecoveryCutAtEveryWriteOfItsOwnIsFinishedByTheNextOpen) {
    TempDir dir;
    const std::string image = dir.file("recovery.img");
    const char* soakVariable = std::getenv("TIDEWELL_CRASH_SOAK");
    const bool soak = soakVariable != nullptr && std::string(soakVariable) == "1";
    std::vector<GroupCase> cases = groupCases();
    if (!soak) cases.resize(1);
    long found[4] = {}, points = 0;
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        long writes = 0;
        runGroup(c, -1, true, &writes);
        for (long k = 1; k <= writes; ++k) {
            long offered = 0;
            const auto cut = runGroup(c, k, true, &offered);
            Left left = Left::Nothing;
            {
                auto seen = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(cut), true);
                ASSERT_TRUE(seen);
                if (!seen->journalLeft()) continue;
                if (seen->notice().find("a journal holds") != std::string::npos) {
                    left = Left::Moves;
                } else if (seen->notice().find("holds writes of its own making or removal") != std::string::npos) {
                    left = Left::OwnWrites;
                } else if (seen->dirty()) {
                    left = Left::NothingMarked;
                }
            }
            long& seenOfKind = found[static_cast<int>(left)];
            if (seenOfKind >= 2 && !soak) continue;
            ++seenOfKind;
            SCOPED_TRACE("pass cut after write " + std::to_string(k) + " of " + std::to_string(writes) + ", " +
                         kLeft[static_cast<int>(left)]);
            sweepRecovery(image, cut, left, &points);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    for (int left = 0; left < 4; ++left) EXPECT_GT(found[left], 0) << "no cut left " << kLeft[left];
    std::printf("[ crash    ] NTFS: recovery cut at %ld points (journals left with %ld groups of moves, %ld of its "
                "own writes, %ld with nothing to replay, %ld so on a volume marked dirty)\n",
                points, found[0], found[1], found[2], found[3]);
}

// A cut left a group of moves committed in the journal; another system then wrote over a sector
// the group covers and cleared the volume's dirty mark (as its disk checker does). The journal is
// not applied: a read-only open says so and writes nothing; the open for writing reads the volume
// as the other system left it, finds it sound, removes the journal and says so in one line.
TEST(NtfsCrash, AJournalAnotherSystemsChangesOutlivedIsNotAppliedAndTheNextOpenSaysSo) {
    TempDir dir;
    const std::string image = dir.file("outlived.img");
    const GroupCase c = groupCases().front();
    long writes = 0;
    runGroup(c, -1, true, &writes);
    std::vector<std::uint8_t> cut;
    for (long k = 1; k <= writes && cut.empty(); ++k) {
        long offered = 0;
        auto bytes = runGroup(c, k, true, &offered);
        auto seen = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(bytes), true);
        ASSERT_TRUE(seen);
        // The first cut that leaves the group committed: none of it in place yet.
        if (seen->notice().find("a journal holds") != std::string::npos) cut = std::move(bytes);
    }
    ASSERT_FALSE(cut.empty()) << "no cut left a committed group";
    // Another system's write: a byte of the slack in the second sector of a moved file's record
    // (the record still sound), then its checker's clearing of the mark.
    std::size_t at = 0;
    {
        auto probe = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(cut), true);
        ASSERT_TRUE(probe);
        at = static_cast<std::size_t>(probe->mftStartLcn()) * 4096 +
             probe->mftNumber(*probe->find(kSmall)) * probe->recordBytes() + 700;
    }
    ASSERT_LT(getLe32(cut.data() + at - 700 + 0x18), 700u) << "the record's slack reaches its second sector";
    cut[at] ^= 0x5A;
    writeBytesTo(image, cut);
    ASSERT_EQ(runCommand({"ntfsfix", "-d", image}).status, 0);
    const std::vector<std::uint8_t> outlived = readBytesOf(image);
    {
        auto memory = std::make_unique<fat::MemoryBlockDevice>(outlived);
        auto* held = memory.get();
        auto v = openNtfsBytes(std::move(memory), true);
        ASSERT_TRUE(v);
        EXPECT_NE(v->notice().find("the journal of a pass cut short is not applied: another system changed the volume "
                                   "after the crash and cleared its dirty mark"),
                  std::string::npos)
            << v->notice();
        EXPECT_TRUE(v->journalLeft());
        v->close();
        EXPECT_TRUE(held->bytes() == outlived) << "the read-only open wrote";
    }
    auto memory = std::make_unique<fat::MemoryBlockDevice>(outlived);
    auto* held = memory.get();
    auto v = openNtfsBytes(std::move(memory), false);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->writable()) << v->damage() << v->notice();
    EXPECT_EQ(v->journalNote("C:").rfind("the journal on C: was not applied: another system changed the volume after "
                                         "the crash and cleared its dirty mark; the journal was removed",
                                         0),
              0u)
        << v->journalNote("C:");
    EXPECT_EQ(firstChangedStream(*v), "");
    EXPECT_TRUE(v->close());
    const std::vector<std::uint8_t> after = held->bytes();
    v.reset();
    // Not replayed: the other system's byte is still there; the journal is gone (judged by the
    // open after).
    EXPECT_EQ(after[at], outlived[at]);
    ASSERT_EQ(judgeRecovered(image, after), "");
}

// With clusters smaller than 4 KiB the journal's file still starts on a 4 KiB boundary of the
// device and lies in one piece, so none of its 4 KiB blocks straddles one; a pass on it leaves
// the volume as sound as ever.
TEST(NtfsCrash, TheJournalsBlocksLieOn4KiBBoundariesWhateverTheClusterSize) {
    TempDir dir;
    for (const std::uint32_t clusterBytes : {512u, 1024u, 2048u}) {
        SCOPED_TRACE(std::to_string(clusterBytes) + "-byte clusters");
        const std::string image = dir.file("small" + std::to_string(clusterBytes) + ".img");
        std::string error;
        auto w = ntfs::NtfsImageWriter::format(image, 16u << 20, clusterBytes, "SMALL", &error);
        ASSERT_TRUE(w) << error;
        const std::string content = patternContent(20000, 7);
        ASSERT_TRUE(w->write("/a.bin", content)) << w->error();
        ASSERT_TRUE(w->close());
        auto memory = std::make_unique<fat::MemoryBlockDevice>(readBytesOf(image));
        auto* disk = memory.get();
        auto v = openNtfsBytes(std::move(memory), false);
        ASSERT_TRUE(v);
        const NodeId file = *v->find("/a.bin");
        const std::int64_t n = v->extents(file, "")->back().nextVcn;
        ASSERT_EQ(v->moveClusters(file, "", 0, n, freeRunNearEnd(*v, n) - 3), ERROR_SUCCESS);
        ASSERT_TRUE(v->hasJournal());
        {
            // The journal as the disk holds it while the pass has it.
            auto seen = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(disk->bytes()), true);
            ASSERT_TRUE(seen);
            const auto journal = seen->find("TIDEWELL.JNL");
            ASSERT_TRUE(journal);
            const auto runs = *seen->extents(*journal, "");
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs.front().lcn * clusterBytes % 4096, 0) << "starts at cluster " << runs.front().lcn;
        }
        ASSERT_TRUE(v->close());
        const std::vector<std::uint8_t> after = disk->bytes();
        v.reset();
        writeBytesTo(image, after);
        std::string report;
        EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
        const CommandResult cat = ntfsCat(image, "/a.bin");
        EXPECT_TRUE(cat.status == 0 && cat.output == content);
    }
}

TEST(NtfsCrash, EveryCrashPointOfAGroupLosesNothing) {
    sweepGroups(false);
}

TEST(NtfsCrash, EveryCrashPointOfAGroupWithReorderedWritesLosesNothing) {
    sweepGroups(true);
}

// Moves share their flushes: a pass of seven moves takes fewer flushes more than a pass of its
// first move alone than it has moves more. What every pass takes however many moves it makes
// (the journal made and removed, the dirty flag set and put back) is the one move's count.
TEST(NtfsCrash, AGroupOfMovesSharesItsFlushes) {
    const GroupCase c = groupCases().front();
    GroupCase first = c;
    first.steps.resize(1);
    long writes = 0, flushes = 0, firstWrites = 0, firstFlushes = 0;
    runGroup(c, -1, true, &writes, &flushes);
    runGroup(first, -1, true, &firstWrites, &firstFlushes);
    std::printf("[ flushes  ] NTFS: %ld flushes for %zu moves (%ld writes), %ld for the first alone\n", flushes,
                c.steps.size(), writes, firstFlushes);
    EXPECT_LT(flushes - firstFlushes, static_cast<long>(c.steps.size()) - 1);
    EXPECT_GT(firstFlushes, 4);  // the journal, the dirty flag, the group and the clean flag each have theirs
}

// settle() (a pass that ends closes its device handle) commits what the group holds and puts the
// dirty flag back: a volume left open between passes reads clean and whole; the next move sets
// the flag again before its first write.
TEST(NtfsCrash, ASettledVolumeIsCleanOnTheDiskUntilTheNextMove) {
    auto memory = std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes);
    auto* disk = memory.get();
    auto v = openNtfsBytes(std::move(memory), false);
    ASSERT_TRUE(v);
    auto onDisk = [&] { return openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(disk->bytes()), true); };
    const NodeId small = *v->find(kSmall);
    const auto extents = *v->extents(small, "");
    ASSERT_EQ(v->moveClusters(small, "", 0, extents.back().nextVcn, freeRunNearEnd(*v, extents.back().nextVcn)),
              ERROR_SUCCESS);
    EXPECT_EQ(v->pendingMoves(), 1u);
    EXPECT_TRUE(onDisk()->dirty()) << "the flag goes out before the first write";
    ASSERT_EQ(v->settle(), ERROR_SUCCESS);
    EXPECT_EQ(v->pendingMoves(), 0u);
    {
        auto d = onDisk();
        ASSERT_TRUE(d);
        EXPECT_FALSE(d->dirty());
        EXPECT_EQ(firstChangedStream(*d), "");
        const auto there = *d->extents(*d->find(kSmall), ""), here = *v->extents(small, "");
        ASSERT_EQ(there.size(), here.size());
        EXPECT_EQ(there.front().lcn, here.front().lcn) << "the move is on the disk";
    }
    const NodeId deep = *v->find("/Deep/L1/L2/deep.txt");
    ASSERT_EQ(v->moveClusters(deep, "", 0, 1, freeRunNearEnd(*v, 1)), ERROR_SUCCESS);
    EXPECT_TRUE(onDisk()->dirty());
    EXPECT_TRUE(v->close());
    EXPECT_FALSE(onDisk()->dirty());
    EXPECT_EQ(firstChangedStream(*onDisk()), "");
}

}  // namespace
}  // namespace tw::testing
