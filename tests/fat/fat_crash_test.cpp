// Crash consistency: a device under the volume drops every write after the k-th, as a power cut
// would, for every k of each move and group; or loses power there with the writes not yet flushed
// lost, kept or reordered and the cut write torn at 512 B or 4 KiB. A volume left without its
// dirty flag must pass fsck.fat -n as it stands; after the next open (which replays the journal)
// every one must pass fsck.fat -n with no repair, every file and directory must read back
// unchanged, no cluster may be lost, and the pass must run again. TIDEWELL_CRASH_SOAK=1 sweeps
// every way of losing power, not only a few.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fat/block_device.h"
#include "platform/records.h"
#include "tests/fat/fat_fixture.h"
#include "tests/support/power_loss.h"
#include "tests/support/reordering_device.h"
#include "tests/support/write_protected.h"

namespace tw::testing {
namespace {

using platform::emulated::NodeId;
using platform::fat::FatType;
using platform::fat::FatVolume;

struct CrashCase {
    const char* name;
    const char* path;
    std::int64_t start;  // negative counts from the end of the chain
    std::int64_t count;  // 0 = to the end of the chain
    bool fat32Only = false;
};

const CrashCase kCrashCases[] = {
    {.name = "whole file", .path = "Big long name.dat", .start = 0, .count = 0},
    {.name = "first piece", .path = "Big long name.dat", .start = 0, .count = 2},
    {.name = "middle piece", .path = "Big long name.dat", .start = 3, .count = 3},
    {.name = "last piece", .path = "Big long name.dat", .start = -1, .count = 1},
    {.name = "directory with subdirectories", .path = "Sub dir/Deeper level", .start = 0, .count = 0},
    {.name = "FAT32 root", .path = "", .start = 0, .count = 0, .fat32Only = true},
};

std::int64_t freeRunNearEnd(const FatVolume& v, std::int64_t count) {
    std::int64_t run = 0;
    for (std::int64_t lcn = v.totalClusters() - 1; lcn >= 0; --lcn) {
        run = v.clusterInUse(lcn) ? 0 : run + 1;
        if (run == count) return lcn;
    }
    return -1;
}

bool soak() {
    const char* e = std::getenv("TIDEWELL_CRASH_SOAK");
    return e != nullptr && std::string(e) == "1";
}

std::size_t dirtyByteOf(FatType type) {
    return type == FatType::Fat32 ? 65 : 37;
}

// True when the image carries a dirty marker: the boot sector's flag, or FAT[1] without its
// clean-shutdown bit (FAT16 and FAT32).
bool markedDirty(const std::string& image, FatType type) {
    const auto bytes = readBytesOf(image);
    if (bytes[dirtyByteOf(type)] & 1) return true;
    const std::size_t fat = std::size_t(bytes[14] | (bytes[15] << 8)) * std::size_t(bytes[11] | (bytes[12] << 8));
    if (type == FatType::Fat16) return !(bytes[fat + 3] & 0x80);
    if (type == FatType::Fat32) return !(bytes[fat + 7] & 0x08);
    return false;
}

// What a crash left, judged as the sweeps judge it: a volume without its dirty flag passes the
// checker as it stands; the next open recovers it (nothing left dirty, nothing lost, no cluster
// lost); then the checker finds nothing, every file reads back unchanged, and a move works again.
void expectRecovered(const std::string& image, FatType type, const std::map<std::string, std::string>& tree,
                     FatVolume::Recovery* recovery = nullptr) {
    std::string report;
    if (!markedDirty(image, type)) {
        ASSERT_TRUE(fsckClean(image, &report)) << "left without a dirty flag, before any repair:\n" << report;
    }
    {
        std::string error;
        auto v = platform::fat::openFatVolume(image, &error);
        ASSERT_TRUE(v) << error;
        if (recovery) *recovery = v->recovery();
        ASSERT_FALSE(v->dirty()) << "still in need of repair after the next open: " << v->damage();
        ASSERT_EQ(v->check().lostClusters, 0u) << "lost clusters after the next open";
        ASSERT_FALSE(v->journalOpen());
        ASSERT_TRUE(v->close());
    }
    ASSERT_TRUE(fsckClean(image, &report)) << "after the next open:\n" << report;
    ASSERT_TRUE(readTree(image) == tree) << "a file or directory was lost or changed";
    // The pass can run again: a file moves and the volume is clean after it (at every fourth
    // crash point, every one in a soak).
    static long judged = 0;
    if (!soak() && judged++ % 4 != 0) return;
    {
        std::string error;
        auto v = platform::fat::openFatVolume(image, &error);
        ASSERT_TRUE(v) << error;
        v->setIdleCommit(std::chrono::milliseconds(0));
        const NodeId node = *v->find("F5.BIN");
        const auto n = static_cast<std::int64_t>(v->chain(node).size());
        ASSERT_EQ(v->moveClusters(node, "", 0, n, freeRunNearEnd(*v, n)), platform::ERROR_SUCCESS);
        ASSERT_TRUE(v->close());
    }
    ASSERT_TRUE(fsckClean(image, &report)) << "after a move on the recovered volume:\n" << report;
}

// Opens the image over a device that keeps `kept` writes (-1: all), runs the case's move and
// drops the volume. Returns the number of writes offered.
long runCase(
    const std::string& image, const CrashCase& c, long kept,
    platform::fat::FaultInjectingDevice::Mode mode = platform::fat::FaultInjectingDevice::Mode::Drop) {
    std::string error;
    auto file = platform::fat::FileBlockDevice::open(image, false, &error);
    EXPECT_TRUE(file) << error;
    if (!file) return 0;
    auto device = std::make_unique<platform::fat::FaultInjectingDevice>(std::move(file), kept, mode);
    auto* fault = device.get();
    platform::fat::OpenOptions options;
    options.device = std::move(device);
    auto v = platform::fat::openFatVolume(image, &error, std::move(options));
    EXPECT_TRUE(v) << error;
    if (!v) return 0;
    const NodeId node = *v->find(c.path);
    const auto n = static_cast<std::int64_t>(v->chain(node).size());
    const std::int64_t start = c.start < 0 ? n + c.start : c.start;
    const std::int64_t count = c.count == 0 ? n - start : c.count;
    const platform::DWORD result = v->moveClusters(node, "", start, count, freeRunNearEnd(*v, count));
    if (mode == platform::fat::FaultInjectingDevice::Mode::Drop) {
        // The volume cannot tell that writes are lost: each move reports success.
        EXPECT_EQ(result, platform::ERROR_SUCCESS);
    } else if (fault->crashed()) {
        // A failed write stops the move and every later one, and the close writes nothing.
        EXPECT_EQ(result, platform::ERROR_WRITE_FAULT);
        EXPECT_FALSE(v->writable());
        EXPECT_EQ(v->moveClusters(node, "", 0, 1, freeRunNearEnd(*v, 1)), platform::ERROR_WRITE_FAULT);
        const long before = fault->writesOffered();
        EXPECT_FALSE(v->close());
        EXPECT_EQ(fault->writesOffered(), before) << "the close wrote after a failed write";
    }
    v->close();                     // the clean close, which the crash may cut short as well
    return fault->writesOffered();  // the device lives as long as the volume
}

TEST_P(FatTest, EveryCrashPointOfEveryMoveLosesNothing) {
    const auto& pristine = pristineFixture(type());
    int cases = 0;
    long points = 0;
    for (const CrashCase& c : kCrashCases) {
        if (c.fat32Only && type() != FatType::Fat32) continue;
        SCOPED_TRACE(c.name);
        copySparse(pristine.image, image);
        const long writes = runCase(image, c, -1);
        ASSERT_GT(writes, 0);
        ++cases;
        for (long k = 0; k <= writes; ++k) {
            SCOPED_TRACE("writes kept: " + std::to_string(k) + " of " + std::to_string(writes));
            copySparse(pristine.image, image);
            runCase(image, c, k);
            ++points;
            expectRecovered(image, type(), pristine.tree);
            if (HasFatalFailure()) return;
        }
    }
    std::printf("[ crash    ] %s: %d cases, %ld crash points\n", fatTypeName(type()), cases, points);
}

TEST_P(FatTest, AFailedWriteStopsTheMoveAndLeavesTheVolumeMarkedDirty) {
    const auto& pristine = pristineFixture(type());
    const CrashCase& c = kCrashCases[2];  // a middle piece: every kind of write takes part
    copySparse(pristine.image, image);
    const long writes = runCase(image, c, -1);
    for (long k = 1; k < writes; ++k) {
        SCOPED_TRACE("write failing: " + std::to_string(k + 1) + " of " + std::to_string(writes));
        copySparse(pristine.image, image);
        runCase(image, c, k, platform::fat::FaultInjectingDevice::Mode::Fail);
        // Marked dirty once the commit began (or untouched before), and whole after the next open.
        expectRecovered(image, type(), pristine.tree);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

// Moves committed as one group, or as groups that a dependency ends: a crash at every write of
// the whole sequence, or a write that fails there, loses nothing.
struct GroupStep {
    const char* path;
    std::int64_t start = 0;  // negative counts from the end of the chain
    std::int64_t count = 0;  // 0 = to the end of the chain
    int onto = -1;           // >= 0: the target is where that step's range was (freed in the group)
};

struct GroupCase {
    const char* name;
    std::vector<GroupStep> steps;
    bool fat32Only = false;
};

std::vector<GroupCase> groupCases() {
    std::vector<GroupCase> cases;
    GroupCase many{.name = "many small files"};
    for (const char* p : {"F1.BIN", "F3.BIN", "F5.BIN", "F7.BIN", "F9.BIN", "between0.bin", "between3.bin",
                          "between7.bin", "between11.bin", "Spread/entry number 0 with a long name.dat",
                          "Spread/entry number 5 with a long name.dat",
                          "Spread/entry number 11 with a long name.dat"})
        many.steps.push_back(GroupStep{.path = p});
    cases.push_back(many);
    cases.push_back(GroupCase{.name = "a target on clusters the group freed",
                              .steps = {{.path = "F1.BIN"},
                                        {.path = "F3.BIN", .start = 0, .count = 1, .onto = 0},
                                        {.path = "between1.bin"}}});
    cases.push_back(GroupCase{.name = "pieces of one file and a file moved twice",
                              .steps = {{.path = "Big long name.dat", .start = 0, .count = 2},
                                        {.path = "Big long name.dat", .start = 2, .count = 2},
                                        {.path = "Big long name.dat", .start = -1, .count = 1},
                                        {.path = "F5.BIN"},
                                        {.path = "F5.BIN"}}});
    cases.push_back(GroupCase{.name = "a directory after the files in it",
                              .steps = {{.path = "Sub dir/Deeper level/A file with a rather long name.bin"},
                                        {.path = "Sub dir/Deeper level/Leaf one/note.txt"},
                                        {.path = "Sub dir/Deeper level"},
                                        {.path = "Sub dir/Deeper level/Leaf one"},
                                        {.path = "Sub dir/Deeper level/Leaf one/note.txt"},
                                        {.path = "Spread"}}});
    cases.push_back(GroupCase{.name = "a directory moved, a file in it, the directory again",
                              .steps = {{.path = "Spread"},
                                        {.path = "Spread/entry number 3 with a long name.dat"},
                                        {.path = "Sub dir"},
                                        {.path = "Spread", .start = 0, .count = 1},
                                        {.path = "F1.BIN"}}});
    cases.push_back(GroupCase{.name = "the FAT32 root after files in it",
                              .steps = {{.path = "F7.BIN"}, {.path = "F9.BIN"}, {.path = ""}, {.path = "between2.bin"}},
                              .fat32Only = true});
    return cases;
}

// Runs the case's moves over a device that keeps `kept` writes (-1: all) and closes the volume.
// Returns the number of writes offered.
// With reorder, the disk is cut after write `kept` and holds, of the writes since the last flush,
// only that one.
long runGroupCase(
    const std::string& image, const GroupCase& c, long kept,
    platform::fat::FaultInjectingDevice::Mode mode = platform::fat::FaultInjectingDevice::Mode::Drop,
    bool reorder = false, std::uint64_t checkedCopyBytes = 0) {
    using Mode = platform::fat::FaultInjectingDevice::Mode;
    std::string error;
    auto file = platform::fat::FileBlockDevice::open(image, false, &error);
    EXPECT_TRUE(file) << error;
    if (!file) return 0;
    std::unique_ptr<platform::fat::BlockDevice> device;
    ReorderingDevice* reordering = nullptr;
    platform::fat::FaultInjectingDevice* fault = nullptr;
    if (reorder) {
        auto d = std::make_unique<ReorderingDevice>(std::move(file), kept);
        reordering = d.get();
        device = std::move(d);
    } else {
        auto d = std::make_unique<platform::fat::FaultInjectingDevice>(std::move(file), kept, mode);
        fault = d.get();
        device = std::move(d);
    }
    platform::fat::OpenOptions options;
    options.device = std::move(device);
    auto v = platform::fat::openFatVolume(image, &error, std::move(options));
    EXPECT_TRUE(v) << error;
    if (!v) return 0;
    v->setIdleCommit(std::chrono::milliseconds(0));  // the same writes in every run
    if (checkedCopyBytes > 0) v->setCheckedCopyBytes(checkedCopyBytes);
    std::vector<std::int64_t> was;                    // first LCN of each step's range before it
    bool failed = false;
    for (const GroupStep& s : c.steps) {
        const NodeId node = *v->find(s.path);
        const auto chain = v->chain(node);
        const auto n = static_cast<std::int64_t>(chain.size());
        const std::int64_t start = s.start < 0 ? n + s.start : s.start;
        const std::int64_t count = s.count == 0 ? n - start : s.count;
        was.push_back(std::int64_t(chain[start]) - 2);
        const std::int64_t target = s.onto >= 0 ? was[s.onto] : freeRunNearEnd(*v, count);
        const platform::DWORD result = v->moveClusters(node, "", start, count, target);
        if (mode == Mode::Drop || !failed) {
            // Lost writes go unseen; a failing one fails this move or a later one.
            if (result != platform::ERROR_SUCCESS) {
                EXPECT_EQ(mode, Mode::Fail);
                EXPECT_TRUE(fault && fault->crashed());
                EXPECT_EQ(result, platform::ERROR_WRITE_FAULT);
                failed = true;
            }
        } else {
            EXPECT_EQ(result, platform::ERROR_WRITE_FAULT) << "a move after a failed write";
        }
    }
    const bool closed = v->close();
    if (mode == Mode::Fail) {
        EXPECT_EQ(closed, !fault->crashed()) << "a failed write reported as success";
    }
    return reordering ? reordering->writesOffered() : fault->writesOffered();
}

// Every case, cut after every write; with reorder the writes since the last flush reach the disk
// in any order. checkedCopyBytes: the largest copies a group shares its record's flush with (0:
// the volume's own bound).
void sweepGroups(FatType type, const std::string& image, bool reorder, std::uint64_t checkedCopyBytes = 0) {
    const auto& pristine = pristineFixture(type);
    long points = 0;
    for (const GroupCase& c : groupCases()) {
        if (c.fat32Only && type != FatType::Fat32) continue;
        SCOPED_TRACE(std::string(c.name) + (reorder ? ", writes since the last flush reordered" : ""));
        copySparse(pristine.image, image);
        const long writes =
            runGroupCase(image, c, -1, platform::fat::FaultInjectingDevice::Mode::Drop, reorder, checkedCopyBytes);
        ASSERT_GT(writes, 0);
        {
            // Done in full: every move is where the volume said, and the image is clean.
            std::string report;
            ASSERT_TRUE(fsckClean(image, &report)) << report;
            ASSERT_TRUE(readTree(image) == pristine.tree);
        }
        for (long k = reorder ? 1 : 0; k <= writes; ++k) {
            SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(writes));
            copySparse(pristine.image, image);
            runGroupCase(image, c, k, platform::fat::FaultInjectingDevice::Mode::Drop, reorder, checkedCopyBytes);
            ++points;
            expectRecovered(image, type, pristine.tree);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
    std::printf("[ crash    ] %s: %ld crash points in groups%s\n", fatTypeName(type), points,
                reorder ? ", writes since the last flush reordered" : "");
}

TEST_P(FatTest, EveryCrashPointOfAGroupLosesNothing) {
    sweepGroups(type(), image, false);
}

TEST_P(FatTest, EveryCrashPointOfAGroupWithReorderedWritesLosesNothing) {
    sweepGroups(type(), image, true);
}

// Groups whose copies are too large to sum flush them before their record, as the journal's
// format 2 did; here the bound is two kilobytes, so a pass mixes both kinds of group.
TEST_P(FatTest, EveryCrashPointOfGroupsThatFlushTheirCopiesFirstOrNotLosesNothing) {
    sweepGroups(type(), image, true, 2048);
}

TEST_P(FatTest, AFailedWriteInAGroupFailsTheNextCallAndLosesNothing) {
    const auto& pristine = pristineFixture(type());
    for (const GroupCase& c : groupCases()) {
        if (c.fat32Only && type() != FatType::Fat32) continue;
        if (std::string(c.name) != "many small files" && std::string(c.name) != "a directory after the files in it")
            continue;
        SCOPED_TRACE(c.name);
        copySparse(pristine.image, image);
        const long writes = runGroupCase(image, c, -1);
        for (long k = 1; k < writes; ++k) {
            SCOPED_TRACE("write failing: " + std::to_string(k + 1) + " of " + std::to_string(writes));
            copySparse(pristine.image, image);
            runGroupCase(image, c, k, platform::fat::FaultInjectingDevice::Mode::Fail);
            expectRecovered(image, type(), pristine.tree);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

// A write that fails in the background commit of an idle volume is told to the next calls: the
// next bitmap read fails once with the device's code, every later move fails, and so does the close.
TEST_P(FatTest, AFailedIdleCommitFailsTheNextCalls) {
    std::string error;
    auto file = platform::fat::FileBlockDevice::open(image, false, &error);
    ASSERT_TRUE(file) << error;
    // The move itself writes the dirty marks and the copy; the commit's first write fails.
    auto device = std::make_unique<platform::fat::FaultInjectingDevice>(
        std::move(file), 0, platform::fat::FaultInjectingDevice::Mode::Fail, platform::ERROR_DISK_FULL);
    auto* fault = device.get();
    platform::fat::OpenOptions options;
    options.device = std::move(device);
    auto v = platform::fat::openFatVolume(image, &error, std::move(options));
    ASSERT_TRUE(v) << error;
    v->setIdleCommit(std::chrono::milliseconds(0));
    const NodeId node = *v->find("F3.BIN");
    // Count the writes of one move first, then let exactly those through.
    EXPECT_EQ(v->moveClusters(node, "", 0, 1, freeRunNearEnd(*v, 1)), platform::ERROR_DISK_FULL)
        << "the very first write fails";
    v.reset();
    copySparse(pristineFixture(type()).image, image);
    {
        auto counting = platform::fat::FileBlockDevice::open(image, false, &error);
        auto d = std::make_unique<platform::fat::FaultInjectingDevice>(std::move(counting), -1);
        auto* c = d.get();
        platform::fat::OpenOptions o;
        o.device = std::move(d);
        auto w = platform::fat::openFatVolume(image, &error, std::move(o));
        ASSERT_TRUE(w);
        w->setIdleCommit(std::chrono::milliseconds(0));
        ASSERT_EQ(w->moveClusters(*w->find("F3.BIN"), "", 0, 1, freeRunNearEnd(*w, 1)), platform::ERROR_SUCCESS);
        const long moveWrites = c->writesOffered();
        w.reset();
        copySparse(pristineFixture(type()).image, image);
        auto again = platform::fat::FileBlockDevice::open(image, false, &error);
        auto f = std::make_unique<platform::fat::FaultInjectingDevice>(
            std::move(again), moveWrites, platform::fat::FaultInjectingDevice::Mode::Fail, platform::ERROR_DISK_FULL);
        fault = f.get();
        platform::fat::OpenOptions o2;
        o2.device = std::move(f);
        v = platform::fat::openFatVolume(image, &error, std::move(o2));
        ASSERT_TRUE(v);
    }
    v->setIdleCommit(std::chrono::milliseconds(20));
    ASSERT_EQ(v->moveClusters(*v->find("F3.BIN"), "", 0, 1, freeRunNearEnd(*v, 1)), platform::ERROR_SUCCESS);
    for (int i = 0; i < 500 && !fault->crashed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fault->crashed()) << "no background commit";
    std::vector<std::uint8_t> bits(16);
    EXPECT_EQ(v->readBitmapChecked(0, 64, bits.data()), platform::ERROR_DISK_FULL);
    EXPECT_EQ(v->readBitmapChecked(0, 64, bits.data()), platform::ERROR_SUCCESS) << "told once";
    EXPECT_EQ(v->moveClusters(*v->find("F5.BIN"), "", 0, 1, freeRunNearEnd(*v, 1)), platform::ERROR_DISK_FULL);
    EXPECT_FALSE(v->writable());
    EXPECT_FALSE(v->close());
    v.reset();
    // The commit's first write, the flag's, failed: nothing in place was written.
    expectRecovered(image, type(), pristineFixture(type()).tree);
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

using platform::fat::BlockDevice;
using platform::fat::FaultInjectingDevice;

// A device whose bytes are a PowerLossDisk: the image's bytes lose power after the cut-th write.
class PowerLossDevice : public BlockDevice {
  public:
    explicit PowerLossDevice(PowerLossDisk& disk) : disk_(disk) {}
    bool read(std::uint64_t offset, void* out, std::size_t count) const override {
        return disk_.read(offset, out, count);
    }
    bool write(std::uint64_t offset, const void* data, std::size_t count) override {
        return disk_.write(offset, data, count);
    }
    bool flush() override { return disk_.flush(); }
    std::uint64_t size() const override { return disk_.size(); }
    bool writable() const override { return true; }

  private:
    PowerLossDisk& disk_;
};

// Lays the bytes a power loss left over a fresh sparse copy of the pristine image: only the
// blocks that differ are written (the images are mostly holes).
void writeSurvivor(const std::string& image, const std::string& pristineImage,
                   const std::vector<std::uint8_t>& pristine, const std::vector<std::uint8_t>& survivor) {
    copySparse(pristineImage, image);
    std::fstream out(image, std::ios::binary | std::ios::in | std::ios::out);
    constexpr std::size_t kBlock = 4096;
    for (std::size_t at = 0; at < survivor.size(); at += kBlock) {
        const std::size_t n = std::min(kBlock, survivor.size() - at);
        if (std::memcmp(survivor.data() + at, pristine.data() + at, n) == 0) continue;
        out.seekp(static_cast<std::streamoff>(at));
        out.write(reinterpret_cast<const char*>(survivor.data() + at), static_cast<std::streamsize>(n));
    }
    ASSERT_TRUE(out.good()) << image;
}

// Opens the image over device, makes the case's moves and closes the volume.
void runSteps(const std::string& image, const GroupCase& c, std::unique_ptr<BlockDevice> device) {
    std::string error;
    platform::fat::OpenOptions options;
    options.device = std::move(device);
    auto v = platform::fat::openFatVolume(image, &error, std::move(options));
    ASSERT_TRUE(v) << error;
    v->setIdleCommit(std::chrono::milliseconds(0));
    std::vector<std::int64_t> was;
    for (const GroupStep& s : c.steps) {
        const NodeId node = *v->find(s.path);
        const auto chain = v->chain(node);
        const auto n = static_cast<std::int64_t>(chain.size());
        const std::int64_t start = s.start < 0 ? n + s.start : s.start;
        const std::int64_t count = s.count == 0 ? n - start : s.count;
        was.push_back(std::int64_t(chain[start]) - 2);
        const std::int64_t target = s.onto >= 0 ? was[s.onto] : freeRunNearEnd(*v, count);
        // The volume cannot tell that writes are lost.
        ASSERT_EQ(v->moveClusters(node, "", start, count, target), platform::ERROR_SUCCESS);
    }
    v->close();
}

// The ways of losing power a case is swept with: one of the table each (in turn over the
// cases), or every one in a soak.
std::vector<PowerLoss> waysFor(std::size_t caseIndex) {
    const auto table = PowerLoss::table();
    if (soak()) return table;
    return {table[(caseIndex + 1) % table.size()]};
}

// Power lost after every write of every group case: the writes since the last flush lost, kept
// or reordered, the cut write torn at 512 B or 4 KiB sectors.
TEST_P(FatTest, APowerLossAtEveryWriteOfAGroupLosesNothing) {
    const auto& pristine = pristineFixture(type());
    const auto bytes = readBytesOf(pristine.image);
    const auto cases = groupCases();
    long points = 0, replayed = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const GroupCase& c = cases[i];
        if (c.fat32Only && type() != FatType::Fat32) continue;
        SCOPED_TRACE(c.name);
        PowerLossDisk counting(bytes, -1);
        runSteps(image, c, std::make_unique<PowerLossDevice>(counting));
        const long writes = counting.writesOffered();
        ASSERT_GT(writes, 0);
        for (const PowerLoss& how : waysFor(i)) {
            SCOPED_TRACE(how.name());
            for (long k = 1; k <= writes; ++k) {
                SCOPED_TRACE("power lost at write " + std::to_string(k) + " of " + std::to_string(writes));
                PowerLossDisk disk(bytes, k, how);
                runSteps(image, c, std::make_unique<PowerLossDevice>(disk));
                writeSurvivor(image, pristine.image, bytes, disk.survivor());
                FatVolume::Recovery recovery{};
                expectRecovered(image, type(), pristine.tree, &recovery);
                if (HasFatalFailure()) return;
                ++points;
                replayed += recovery == FatVolume::Recovery::Replayed;
            }
        }
    }
    EXPECT_GT(replayed, 0) << "no power loss left a committed group to replay";
    std::printf("[ crash    ] %s: %ld power-loss points in groups, %ld replayed from the journal\n",
                fatTypeName(type()), points, replayed);
}

// Crash images that hold a committed group not yet in place, for the tests of recovery itself:
// a few of the cut points of the case that leave one.
std::vector<std::vector<std::uint8_t>> pendingImages(FatType type, const std::string& image, const GroupCase& c,
                                                     std::size_t wanted) {
    const auto bytes = readBytesOf(pristineFixture(type).image);
    PowerLossDisk counting(bytes, -1);
    runSteps(image, c, std::make_unique<PowerLossDevice>(counting));
    std::vector<std::vector<std::uint8_t>> out;
    // From the first write on: the first ones found hold groups not yet in place at all.
    for (long k = 1; k <= counting.writesOffered() && out.size() < wanted; ++k) {
        PowerLossDisk disk(bytes, k, {PowerLoss::Unflushed::Dropped, PowerLoss::Cut::Head, 512});
        runSteps(image, c, std::make_unique<PowerLossDevice>(disk));
        writeBytesTo(image, disk.survivor());
        std::string error;
        platform::fat::OpenOptions options;
        options.readOnly = true;
        auto v = platform::fat::openFatVolume(image, &error, std::move(options));
        if (v && v->recovery() == FatVolume::Recovery::Pending &&
            v->journalNote("C:").find("not yet written in place") != std::string::npos) {
            out.push_back(disk.survivor());
            k += 3;  // apart from each other
        }
    }
    return out;
}

// Recovery cut short at every write of its own, and by a power loss there, is recovered by the
// open after it.
TEST_P(FatTest, RecoveryInterruptedAtEveryWriteOfItsOwnLosesNothing) {
    const auto& pristine = pristineFixture(type());
    long points = 0;
    for (const GroupCase& c : groupCases()) {
        if (c.fat32Only && type() != FatType::Fat32) continue;
        const std::string name = c.name;
        if (name != "many small files" && name != "a directory after the files in it" &&
            name.find("root") == std::string::npos)
            continue;
        SCOPED_TRACE(name);
        const auto images = pendingImages(type(), image, c, soak() ? 6 : 1);
        ASSERT_FALSE(images.empty()) << "no cut point leaves a group to replay";
        for (const auto& crashed : images) {
            writeBytesTo(image, crashed);
            std::string error;
            auto file = platform::fat::FileBlockDevice::open(image, false, &error);
            ASSERT_TRUE(file) << error;
            auto device = std::make_unique<FaultInjectingDevice>(std::move(file), -1);
            auto* counting = device.get();
            {
                platform::fat::OpenOptions options;
                options.device = std::move(device);
                auto v = platform::fat::openFatVolume(image, &error, std::move(options));
                ASSERT_TRUE(v) << error;
                ASSERT_EQ(v->recovery(), FatVolume::Recovery::Replayed) << v->journalNote("C:");
                ASSERT_NE(v->journalNote("C:").find("recovered a group of"), std::string::npos);
                ASSERT_NE(v->journalNote("C:").find(" on C: from the journal"), std::string::npos);
                const long writes = counting->writesOffered();
                ASSERT_GT(writes, 3);
                v.reset();
                for (long k = 0; k < writes; ++k) {
                    SCOPED_TRACE("recovery cut after write " + std::to_string(k) + " of " + std::to_string(writes));
                    writeBytesTo(image, crashed);
                    auto f = platform::fat::FileBlockDevice::open(image, false, &error);
                    platform::fat::OpenOptions o;
                    o.device = std::make_unique<FaultInjectingDevice>(std::move(f), k);
                    auto w = platform::fat::openFatVolume(image, &error, std::move(o));
                    ASSERT_TRUE(w) << error;
                    w.reset();
                    expectRecovered(image, type(), pristine.tree);
                    if (HasFatalFailure()) return;
                    ++points;
                    // The same cut with the writes since the last flush reordered and the cut one torn.
                    const auto how = PowerLoss::table()[std::size_t(k) % PowerLoss::table().size()];
                    PowerLossDisk disk(crashed, k + 1, how);
                    {
                        platform::fat::OpenOptions p;
                        p.device = std::make_unique<PowerLossDevice>(disk);
                        auto u = platform::fat::openFatVolume(image, &error, std::move(p));
                        ASSERT_TRUE(u) << error;
                    }
                    writeBytesTo(image, disk.survivor());
                    expectRecovered(image, type(), pristine.tree);
                    if (HasFatalFailure()) return;
                    ++points;
                }
            }
        }
    }
    std::printf("[ crash    ] %s: recovery cut at %ld points\n", fatTypeName(type()), points);
}

TEST_P(FatTest, AReadOnlyOpenReadsTheVolumeAsRecoveryWillLeaveItAndWritesNothing) {
    const auto& pristine = pristineFixture(type());
    for (const GroupCase& c : groupCases()) {
        if (c.fat32Only && type() != FatType::Fat32) continue;
        SCOPED_TRACE(c.name);
        const auto images = pendingImages(type(), image, c, 1);
        if (images.empty()) continue;
        writeBytesTo(image, images.front());
        std::string error;
        platform::fat::OpenOptions options;
        options.readOnly = true;
        auto v = platform::fat::openFatVolume(image, &error, std::move(options));
        ASSERT_TRUE(v) << error;
        EXPECT_EQ(v->recovery(), FatVolume::Recovery::Pending);
        EXPECT_NE(v->journalNote("E:").find("the journal on E: holds a group of"), std::string::npos)
            << v->journalNote("E:");
        EXPECT_FALSE(v->writable());
        const auto report = v->checkReport();
        EXPECT_TRUE(std::any_of(report.begin(), report.end(), [](const std::string& line) {
            return line.find("recovered when it is opened for writing") != std::string::npos;
        }));
        // Every file as it will be: the moves of the group are seen done.
        const auto items = walkTree(*v);
        for (const auto& [path, content] : pristine.tree) {
            if (content == "<dir>") continue;
            ASSERT_TRUE(items.count(path)) << path;
            const auto read = v->readContent(items.at(path));
            ASSERT_TRUE(read) << path;
            EXPECT_TRUE(*read == content) << path;
        }
        EXPECT_FALSE(items.count("TIDEWELL.JNL")) << "the journal is listed";
        std::map<std::string, std::vector<std::uint32_t>> chains;
        for (const auto& [path, node] : items) chains[path] = v->chain(node);
        v.reset();
        EXPECT_TRUE(readBytesOf(image) == images.front()) << "a read-only open wrote";
        {
            // The chains seen read-only are the ones recovery leaves: the group's moves are there.
            auto w = openImage();
            ASSERT_TRUE(w);
            ASSERT_EQ(w->recovery(), FatVolume::Recovery::Replayed);
            for (const auto& [path, node] : walkTree(*w)) EXPECT_EQ(w->chain(node), chains[path]) << path;
        }
        // Opened for writing it is recovered.
        expectRecovered(image, type(), pristine.tree);
        if (HasFatalFailure()) return;
    }
}

#ifndef _WIN32
// The program these tests run: the one built here, or another build put in its place (the
// Windows one under Wine).
std::string reportProgram() {
    if (const char* other = std::getenv("TIDEWELL_E2E_PROGRAM"); other != nullptr && *other != '\0') return other;
    return std::filesystem::absolute("app/tidewell").string();
}

// The report's own lines, without the program's notes on standard error.
std::string reportLines(const std::string& output) {
    std::istringstream in(output);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("tidewell: ", 0) != 0) out += line + "\n";
    return out;
}

// Writes to IMAGE what a crash in the first group case leaves: a group committed and not yet
// written in place. Returns those bytes; none when no cut point leaves one.
std::vector<std::uint8_t> leaveAGroupToReplay(FatType type, const std::string& image) {
    const auto images = pendingImages(type, image, groupCases().front(), 1);
    if (images.empty()) return {};
    writeBytesTo(image, images.front());
    return images.front();
}

// The report only reads, but on an image it may write a journal a crash left is recovered first,
// as any open for writing would, and said so: the report then reads the volume as it stands, and
// reads it as a report of the recovered volume does.
TEST_P(FatTest, TheReportRecoversAJournalOnAnImageItMayWriteAndSaysSo) {
    const auto& pristine = pristineFixture(type());
    const auto crashed = leaveAGroupToReplay(type(), image);
    ASSERT_FALSE(crashed.empty());
    const std::string program = reportProgram();
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built at " << program;
    const CommandResult run = runCommand({program, "--report", "--volume", "C:=" + image});
    EXPECT_TRUE(run.status == 0 || run.status == 10) << run.output;
    EXPECT_NE(run.output.find("tidewell: recovered a group of"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" on C: from the journal\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("not yet written in place"), std::string::npos) << run.output;
    // Left as recovery leaves it: no dirty marker, and the checker finds nothing before any repair.
    EXPECT_FALSE(markedDirty(image, type()));
    std::string fsck;
    EXPECT_TRUE(fsckClean(image, &fsck)) << fsck;
    EXPECT_TRUE(readTree(image) == pristine.tree) << "a file or directory was lost or changed";
    // Nothing left for the next open either, and a second report reads the same volume.
    const CommandResult again = runCommand({program, "--report", "--volume", "C:=" + image});
    EXPECT_EQ(again.status, run.status) << again.output;
    EXPECT_EQ(again.output.find("journal"), std::string::npos) << again.output;
    EXPECT_EQ(reportLines(again.output), reportLines(run.output));
    FatVolume::Recovery recovery = FatVolume::Recovery::Replayed;
    expectRecovered(image, type(), pristine.tree, &recovery);
    EXPECT_EQ(recovery, FatVolume::Recovery::None) << "the report left the journal to the next open";
}

// On an image it may not write the report writes nothing: it says that recovery is pending and
// reads the volume as recovery will leave it, as a report of the recovered volume reads it.
TEST_P(FatTest, TheReportOnAnImageItMayNotWriteSaysRecoveryIsPendingAndWritesNothing) {
    const auto& pristine = pristineFixture(type());
    const auto crashed = leaveAGroupToReplay(type(), image);
    ASSERT_FALSE(crashed.empty());
    const std::string program = reportProgram();
    if (!std::filesystem::exists(program)) GTEST_SKIP() << "the program is not built at " << program;
    CommandResult run;
    {
        const WriteProtected guard(image);
        if (!guard.holds()) GTEST_SKIP() << "the file system lets " << image << " be written all the same";
        run = runCommand({program, "--report", "--volume", "C:=" + image});
    }
    EXPECT_TRUE(run.status == 0 || run.status == 10) << run.output;
    EXPECT_NE(run.output.find("tidewell: the journal on C: holds a group of"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("not yet written in place: the volume is read as recovery will leave it; open it for "
                              "writing to recover it"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("recovered a group of"), std::string::npos) << run.output;
    // The disk checker's line says the same, and why nothing is changed now.
    EXPECT_NE(run.output.find("tidewell: C: the volume was left in the middle of a pass; its journal is recovered when "
                              "it is opened for writing"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(readBytesOf(image) == crashed) << "the report wrote to an image it may not write";
    // What it read is what the volume reads once recovered.
    const CommandResult recovered = runCommand({program, "--report", "--volume", "C:=" + image});
    EXPECT_NE(recovered.output.find("tidewell: recovered a group of"), std::string::npos) << recovered.output;
    EXPECT_EQ(recovered.status, run.status) << recovered.output;
    EXPECT_EQ(reportLines(recovered.output), reportLines(run.output));
    expectRecovered(image, type(), pristine.tree);
}
#endif

// The entry of the journal in the root of an image: its first cluster's byte offset; 0 when none.
std::uint64_t journalOffset(const std::vector<std::uint8_t>& bytes) {
    static const char name[] = "TIDEWELLJNL";
    const std::uint32_t bps = bytes[11] | (bytes[12] << 8);
    const std::uint32_t spc = bytes[13];
    const std::uint32_t reserved = bytes[14] | (bytes[15] << 8);
    const std::uint32_t fats = bytes[16];
    const std::uint32_t rootEntries = bytes[17] | (bytes[18] << 8);
    std::uint32_t fatSectors = bytes[22] | (bytes[23] << 8);
    if (fatSectors == 0) fatSectors = platform::getLe32(bytes.data() + 36);
    const std::uint64_t data =
        (std::uint64_t(reserved) + fats * fatSectors) * bps + (std::uint64_t(rootEntries) * 32 + bps - 1) / bps * bps;
    for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
        if (std::memcmp(bytes.data() + at, name, 11) != 0 || bytes[at + 11] != 0x06) continue;
        const std::uint32_t first = platform::getLe32(bytes.data() + at + 14);
        return data + std::uint64_t(first - 2) * spc * bps;
    }
    return 0;
}

TEST_P(FatTest, ADamagedOrForeignJournalIsNeverAppliedAndTheVolumeIsNotWritten) {
    const GroupCase c = groupCases().front();
    const auto images = pendingImages(type(), image, c, 1);
    ASSERT_FALSE(images.empty());
    const std::size_t serialAt = type() == FatType::Fat32 ? 67 : 39;
    const std::string otherFile = patternContent(9000, 41);
    struct Case {
        const char* what;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
        const char* says;
    };
    const Case cases[] = {
        {"a damaged superblock",
         [](std::vector<std::uint8_t>& b) { b[journalOffset(b) + 3] ^= 0x40; }, "damaged"},
        {"another volume's journal (the serial changed)",
         [&](std::vector<std::uint8_t>& b) { b[serialAt] ^= 0x01; }, "another volume"},
        // A card pulled out after the commit and written to by another system, which knows nothing
        // of the journal: the group is not replayed over that system's FAT and directory sectors,
        // and its file is left intact.
        {"another system wrote a file after the crash",
         [&](std::vector<std::uint8_t>& b) {
             writeBytesTo(image, b);
             if (type() == FatType::Fat32) forgetNextFreeHint(image);
             putFile(image, "OTHER.TXT", otherFile);
             b = readBytesOf(image);
         },
         "the volume was changed after the crash by another system; the journal was not applied"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto bytes = images.front();
        ASSERT_NE(journalOffset(bytes), 0u);
        k.spoil(bytes);
        writeBytesTo(image, bytes);
        std::string error;
        auto v = platform::fat::openFatVolume(image, &error);
        ASSERT_TRUE(v) << error;
        EXPECT_EQ(v->recovery(), FatVolume::Recovery::Refused);
        EXPECT_TRUE(v->dirty());
        const std::string note = v->journalNote("C:");
        EXPECT_NE(note.find("the journal on C: is not applied"), std::string::npos) << note;
        EXPECT_NE(note.find(k.says), std::string::npos) << note;
        const auto report = v->checkReport();
        EXPECT_TRUE(std::any_of(report.begin(), report.end(), [](const std::string& line) {
            return line.find("run fsck.fat -a on") != std::string::npos;
        }));
        const NodeId node = *v->find("F3.BIN");
        EXPECT_EQ(v->moveClusters(node, "", 0, 1, freeRunNearEnd(*v, 1)), platform::ERROR_FILE_CORRUPT);
        EXPECT_TRUE(v->close());
        v.reset();
        EXPECT_TRUE(readBytesOf(image) == bytes) << "the volume was written";
        if (std::string(k.says).find("another system") != std::string::npos) {
            const auto tree = readTree(image);
            ASSERT_TRUE(tree.count("OTHER.TXT"));
            EXPECT_TRUE(tree.at("OTHER.TXT") == otherFile) << "the other system's file was changed";
        }
    }
}

}  // namespace
}  // namespace tw::testing
