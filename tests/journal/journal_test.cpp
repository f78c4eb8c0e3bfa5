// The journal alone, over a disk in memory that loses power after any write: groups of after-images
// of every shape (several phases, images that cross 4 KiB boundaries, images of the same bytes
// twice), a crash at every write of their commits and of the recovery itself, with the writes not
// yet flushed lost, kept or reordered and the cut write torn at 512 B and 4 KiB. After the next open
// and replay the volume is before or after each group, never between; a damaged journal or one of
// another volume is never applied.
#include "platform/journal/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/support/power_loss.h"

namespace tw::testing {
namespace {

using platform::journal::Found;
using platform::journal::Group;
using platform::journal::Journal;
using platform::journal::Range;

class DiskStorage : public platform::journal::Storage {
  public:
    explicit DiskStorage(PowerLossDisk& disk) : disk_(disk) {}
    bool read(std::uint64_t offset, void* out, std::size_t count) const override {
        return disk_.read(offset, out, count);
    }
    bool write(std::uint64_t offset, const void* data, std::size_t count) override {
        return disk_.write(offset, data, count);
    }
    bool flush() override { return disk_.flush(); }
    std::uint64_t size() const override { return disk_.size(); }

  private:
    PowerLossDisk& disk_;
};

constexpr std::size_t kDiskBytes = 256 * 1024;
// The journal in two pieces, as a file in two runs would be.
const std::vector<Range> kArea = {{128 * 1024, 24 * 1024}, {192 * 1024, 40 * 1024}};
const std::vector<std::uint8_t> kIdentity = {'v', 'o', 'l', 1, 2, 3, 4};

std::vector<std::uint8_t> pattern(std::size_t n, int seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(seed * 31 + i * 7 + (i >> 9));
    return out;
}

// Three groups: the metadata of the first 96 KiB of the disk changed in every way the backends
// change it.
std::vector<Group> groups() {
    std::vector<Group> out(3);
    const auto a = pattern(512, 1), b = pattern(4096, 2), c = pattern(1536, 3), d = pattern(512, 4);
    out[0].add(0, a.data(), a.size(), 0);                // one sector
    out[0].add(3584, c.data(), c.size(), 1);             // three sectors across a 4 KiB boundary
    out[0].add(8192, b.data(), b.size(), 2);             // one 4 KiB block
    out[0].setMoves(3);
    out[1].add(3584, d.data(), d.size(), 0);             // the same bytes again, in a later group
    out[1].add(40000, b.data(), b.size(), 0);            // unaligned
    out[1].add(40000 + 100, a.data(), a.size(), 1);      // over the image before, in a later phase
    out[1].setMoves(7);
    const auto big = pattern(20000, 5);
    out[2].add(60000, big.data(), big.size(), 0);
    out[2].add(512, d.data(), d.size(), 0);
    out[2].add(512, a.data(), a.size(), 0);              // twice in one phase: the later wins
    out[2].setMoves(1);
    return out;
}

std::vector<std::uint8_t> metadata(const std::vector<std::uint8_t>& disk) {
    return std::vector<std::uint8_t>(disk.begin(), disk.begin() + 96 * 1024);
}

// The metadata after each prefix of the groups: states[k] after k groups.
std::vector<std::vector<std::uint8_t>> prefixStates(const std::vector<std::uint8_t>& start) {
    std::vector<std::vector<std::uint8_t>> states{metadata(start)};
    std::vector<std::uint8_t> disk = start;
    for (const Group& g : groups()) {
        for (const auto* image : g.inPlaceOrder())
            std::memcpy(disk.data() + image->offset, image->bytes.data(), image->bytes.size());
        states.push_back(metadata(disk));
    }
    return states;
}

std::vector<std::uint8_t> blankDisk() {
    return pattern(kDiskBytes, 9);
}

// Group k's copy, in the runs that copy data (below): at kCopyAt + k * kCopyBytes.
constexpr std::uint64_t kCopyAt = 100 * 1024;
constexpr std::size_t kCopyBytes = 8 * 1024;

std::vector<std::uint8_t> copyOf(int k) {
    return pattern(kCopyBytes, 40 + k);
}

// Creates the journal and commits every group over a disk that loses power after write `cut`.
// Returns the groups whose commit returned before the loss, -1 when the journal itself was not yet
// durable (a backend points at it only then). With copies, as the FAT volume commits: each
// group's data copied to free bytes just before its record and named by a data check (the
// record's flush makes both durable), its last phase left to the next record's flush, and at the
// end the last phase flushed and the group marked done.
int runGroups(PowerLossDisk& disk, bool copies = false) {
    DiskStorage storage(disk);
    std::string error;
    auto journal = Journal::create(storage, kArea, kIdentity, &error);
    EXPECT_TRUE(journal) << error;
    if (!journal) return 0;
    if (!storage.flush() || disk.lost()) return -1;
    int committed = 0, k = 0;
    for (Group g : groups()) {
        EXPECT_LE(g.recordBytes(), journal->capacity());
        if (copies) {
            const auto copy = copyOf(k);
            const std::uint64_t at = kCopyAt + std::uint64_t(k++) * kCopyBytes;
            EXPECT_TRUE(storage.write(at, copy.data(), copy.size()));
            platform::journal::DataSum sum;
            sum.add(copy.data(), copy.size());
            g.check(at, copy.size(), sum.value());
        }
        const bool lostBefore = disk.lost();
        EXPECT_TRUE(journal->commit(g, !copies));
        if (!lostBefore && !disk.lost()) ++committed;
    }
    if (copies) {
        EXPECT_TRUE(storage.flush() && journal->markDone() && storage.flush());
    }
    return committed;
}

struct Recovered {
    Found found;
    std::vector<std::uint8_t> disk;
    std::uint32_t moves = 0;
};

// The next open: reads the journal and replays it, over a disk that loses power after write `cut`.
Recovered recover(const std::vector<std::uint8_t>& bytes, long cut = -1, PowerLoss how = {},
                  const std::vector<std::uint8_t>& identity = kIdentity) {
    PowerLossDisk disk(bytes, cut, how);
    DiskStorage storage(disk);
    std::string error;
    auto journal = Journal::open(storage, kArea, identity, &error);
    EXPECT_TRUE(journal) << error;
    Recovered r{journal->found(), {}, journal->pending().moves()};
    if (r.found == Found::Pending) {
        EXPECT_TRUE(journal->replay());
    }
    r.disk = disk.survivor();
    return r;
}

TEST(Journal, EveryGroupCommittedInFullIsInPlaceAndNothingIsLeftToReplay) {
    PowerLossDisk disk(blankDisk(), -1);
    EXPECT_EQ(runGroups(disk), 3);
    const auto states = prefixStates(blankDisk());
    EXPECT_EQ(metadata(disk.survivor()), states[3]);
    const Recovered r = recover(disk.survivor());
    EXPECT_EQ(r.found, Found::Clean);
    EXPECT_EQ(metadata(r.disk), states[3]);
    EXPECT_EQ(r.disk, disk.survivor()) << "an open of a clean journal writes nothing";
}

TEST(Journal, APowerLossAtEveryWriteOfEveryCommitLeavesEachGroupBeforeOrAfter) {
    const auto states = prefixStates(blankDisk());
    PowerLossDisk counting(blankDisk(), -1);
    runGroups(counting);
    const long writes = counting.writesOffered();
    long pending = 0, points = 0;
    for (const PowerLoss& how : PowerLoss::table()) {
        SCOPED_TRACE(how.name());
        for (long k = 1; k <= writes; ++k) {
            SCOPED_TRACE("power lost at write " + std::to_string(k) + " of " + std::to_string(writes));
            PowerLossDisk disk(blankDisk(), k, how);
            const int committed = runGroups(disk);
            if (committed < 0) continue;  // nothing pointed at the journal yet; nothing else was written
            const Recovered r = recover(disk.survivor());
            ASSERT_NE(r.found, Found::Damaged) << "the superblock was flushed before any group";
            pending += r.found == Found::Pending;
            ++points;
            const auto after = metadata(r.disk);
            // Each group whose commit returned is there; the one cut short is there whole or not at all.
            ASSERT_TRUE(after == states[committed] || (committed < 3 && after == states[committed + 1]))
                << committed << " groups committed before the loss";
            // Recovered once, the journal has nothing more to do.
            const Recovered again = recover(r.disk);
            ASSERT_EQ(again.found, Found::Clean);
            ASSERT_EQ(again.disk, r.disk);
        }
    }
    EXPECT_GT(pending, 0) << "no crash point left a group to replay";
    std::printf("[ journal  ] %ld power-loss points, %ld left a committed group to replay\n", points, pending);
}

// The moves of the group the journal of a crash image holds pending; 0 when none.

std::uint32_t pendingMoves(const std::vector<std::uint8_t>& image) {
    PowerLossDisk probe(image, -1);
    DiskStorage storage(probe);
    std::string error;
    auto j = Journal::open(storage, kArea, kIdentity, &error);
    return j && j->found() == Found::Pending ? j->pending().moves() : 0;
}

// The groups a recovered disk holds, judged by its metadata; -1 when it is none of the states.
int groupsIn(const std::vector<std::uint8_t>& disk) {
    const auto states = prefixStates(blankDisk());
    for (std::size_t k = 0; k < states.size(); ++k)
        if (metadata(disk) == states[k]) return int(k);
    return -1;
}

TEST(Journal, APowerLossAtEveryWriteOfGroupsThatShareTheirFlushesLeavesEachGroupBeforeOrAfterWithItsCopy) {
    PowerLossDisk counting(blankDisk(), -1);
    ASSERT_EQ(runGroups(counting, true), 3);
    EXPECT_EQ(groupsIn(counting.survivor()), 3);
    // The journal made; then a flush a group for its copy and record and one after each phase
    // but the last (3 and 2 phases); the third record, too large to follow the second, begins the
    // records again after two flushes more (the last phase, then the done block that names it);
    // the end.
    EXPECT_EQ(counting.flushes(), 1 + 3 + 2 + (2 + 1) + 2);
    const long writes = counting.writesOffered();
    long pending = 0, dropped = 0, points = 0;
    for (const PowerLoss& how : PowerLoss::table()) {
        SCOPED_TRACE(how.name());
        for (long k = 1; k <= writes; ++k) {
            SCOPED_TRACE("power lost at write " + std::to_string(k) + " of " + std::to_string(writes));
            PowerLossDisk disk(blankDisk(), k, how);
            const int committed = runGroups(disk, true);
            if (committed < 0) continue;
            PowerLossDisk probe(disk.survivor(), -1);
            DiskStorage storage(probe);
            std::string error;
            auto j = Journal::open(storage, kArea, kIdentity, &error);
            ASSERT_TRUE(j) << error;
            ASSERT_NE(j->found(), Found::Damaged) << j->why();
            pending += j->found() == Found::Pending;
            dropped += j->unfinished();
            ++points;
            const Recovered r = recover(disk.survivor());
            const int in = groupsIn(r.disk);
            ASSERT_TRUE(in == committed || (committed < 3 && in == committed + 1))
                << committed << " groups committed before the loss, " << in << " in place after recovery";
            // A group in place has its copy: the record was never applied without it.
            for (int g = 0; g < in; ++g) {
                const auto want = copyOf(g);
                const std::uint64_t at = kCopyAt + std::uint64_t(g) * kCopyBytes;
                ASSERT_TRUE(std::equal(want.begin(), want.end(), r.disk.begin() + at)) << "group " << g << "'s copy";
            }
            const Recovered again = recover(r.disk);
            ASSERT_EQ(again.found, Found::Clean);
            ASSERT_EQ(again.disk, r.disk);
        }
    }
    EXPECT_GT(pending, 0) << "no crash point left a group to replay";
    EXPECT_GT(dropped, 0) << "no crash point left a record whose copy was lost";
    std::printf("[ journal  ] %ld power-loss points of groups sharing flushes, %ld left groups to replay, %ld a "
                "record without its copy\n",
                points, pending, dropped);
}

// A recovery of `crashed` cut at every write of its own, in every way of losing power: the next
// open recovers it to the volume after `groups` groups, and then has nothing left to do.
void expectRecoveryCutAtEveryWriteRecovered(const std::vector<std::uint8_t>& crashed, int groups) {
    PowerLossDisk counting(crashed, -1);
    {
        DiskStorage storage(counting);
        std::string error;
        auto j = Journal::open(storage, kArea, kIdentity, &error);
        ASSERT_EQ(j->found(), Found::Pending);
        ASSERT_TRUE(j->replay());
    }
    ASSERT_EQ(groupsIn(counting.survivor()), groups);
    const long writes = counting.writesOffered();
    ASSERT_GT(writes, 2);
    for (const PowerLoss& how : PowerLoss::table()) {
        SCOPED_TRACE(how.name());
        for (long k = 1; k <= writes; ++k) {
            SCOPED_TRACE("recovery cut at write " + std::to_string(k) + " of " + std::to_string(writes));
            const Recovered cut = recover(crashed, k, how);
            ASSERT_EQ(cut.found, Found::Pending);
            const Recovered next = recover(cut.disk);
            ASSERT_NE(next.found, Found::Damaged);
            ASSERT_EQ(groupsIn(next.disk), groups);
            ASSERT_EQ(recover(next.disk).found, Found::Clean);
        }
    }
}

// A crash right after the second record's flush, as groups that share their flushes leave it:
// both records are there, nothing of the second group in place, the first group's last phase
// perhaps not yet either.
std::vector<std::uint8_t> imageWithTwoPendingRecords() {
    PowerLossDisk counting(blankDisk(), -1);
    runGroups(counting, true);
    for (long k = 1; k <= counting.writesOffered(); ++k) {
        PowerLossDisk disk(blankDisk(), k, {PowerLoss::Unflushed::Dropped, PowerLoss::Cut::Nothing, 512});
        runGroups(disk, true);
        const auto image = disk.survivor();
        if (pendingMoves(image) == 3 + 7 && groupsIn(image) == 1) return image;
    }
    return {};
}

TEST(Journal, RecoveryOfTwoRecordsCutShortAtEveryWriteOfItsOwnIsRecoveredByTheNextOpen) {
    const auto crashed = imageWithTwoPendingRecords();
    ASSERT_FALSE(crashed.empty()) << "no crash point leaves both records and the second group not in place";
    expectRecoveryCutAtEveryWriteRecovered(crashed, 2);
}

TEST(Journal, ARecordWhoseCopyIsNotOnTheDiskIsDroppedAndTheGroupBeforeItStillReplayed) {
    const auto crashed = imageWithTwoPendingRecords();
    ASSERT_FALSE(crashed.empty()) << "no crash point leaves both records and the second group not in place";
    // The second group's copy as a reordering disk could leave it: not written, though its
    // record is.
    auto lost = crashed;
    std::fill(lost.begin() + kCopyAt + kCopyBytes, lost.begin() + kCopyAt + 2 * kCopyBytes, std::uint8_t(0));
    PowerLossDisk disk(lost, -1);
    DiskStorage storage(disk);
    std::string error;
    auto j = Journal::open(storage, kArea, kIdentity, &error);
    ASSERT_TRUE(j) << error;
    ASSERT_EQ(j->found(), Found::Pending);
    EXPECT_EQ(j->pending().moves(), 3u) << "only the first group is replayed";
    EXPECT_TRUE(j->unfinished());
    EXPECT_EQ(j->unfinishedMoves(), 7u);
    ASSERT_TRUE(j->replay());
    EXPECT_EQ(groupsIn(disk.survivor()), 1);
    // With its copy there, the same record is replayed after the first.
    EXPECT_EQ(groupsIn(recover(crashed).disk), 2);
}

// A crash image with a committed group that is not yet in place.
std::vector<std::uint8_t> imageWithPendingGroup(std::uint32_t* moves) {
    PowerLossDisk counting(blankDisk(), -1);
    runGroups(counting);
    for (long k = counting.writesOffered(); k > 0; --k) {
        PowerLossDisk disk(blankDisk(), k, {PowerLoss::Unflushed::Dropped, PowerLoss::Cut::Head, 512});
        runGroups(disk);
        const auto image = disk.survivor();
        if (pendingMoves(image) == 7) {
            *moves = 7;
            return image;
        }
    }
    ADD_FAILURE() << "no crash point leaves the second group pending";
    return {};
}

// Crash images with the second group committed and pending: one where none of its images is in
// place yet, one where some are and some are not.
struct PendingImages {
    std::vector<std::uint8_t> beforeInPlace, midInPlace;
};
PendingImages imagesWithPendingGroupAt() {
    PendingImages out;
    const auto states = prefixStates(blankDisk());
    PowerLossDisk counting(blankDisk(), -1);
    runGroups(counting);
    for (long k = 1; k <= counting.writesOffered(); ++k) {
        PowerLossDisk disk(blankDisk(), k, {PowerLoss::Unflushed::Kept, PowerLoss::Cut::Nothing, 512});
        runGroups(disk);
        const auto image = disk.survivor();
        if (pendingMoves(image) != 7) continue;
        if (metadata(image) == states[1] && out.beforeInPlace.empty()) out.beforeInPlace = image;
        if (metadata(image) != states[1] && metadata(image) != states[2] && out.midInPlace.empty())
            out.midInPlace = image;
    }
    return out;
}

TEST(Journal, AGroupIsNotReplayedOverSectorsAnotherSystemChangedAfterTheCrash) {
    const PendingImages crashed = imagesWithPendingGroupAt();
    ASSERT_FALSE(crashed.beforeInPlace.empty()) << "no crash point leaves the group pending, nothing in place";
    ASSERT_FALSE(crashed.midInPlace.empty()) << "no crash point leaves the group pending, partly in place";
    // The second group covers [3584, 4096) and [40000, 44096), the sector from 39936 in part.
    struct Case {
        const char* what;
        std::uint64_t at;
        bool covered;
    };
    const Case cases[] = {
        {"a sector the group covers whole", 41000, true},
        {"the first sector of an image that starts mid-sector, in the part it covers", 40010, true},
        {"a sector of its first phase, apart from the others", 3600, true},
        {"a sector the group does not cover", 30000, false},
    };
    const auto foreign = pattern(512, 77);
    for (const auto* image : {&crashed.beforeInPlace, &crashed.midInPlace}) {
        SCOPED_TRACE(image == &crashed.beforeInPlace ? "nothing in place yet" : "partly in place");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            auto bytes = *image;
            const std::uint64_t sector = c.at / 512 * 512;
            std::memcpy(bytes.data() + sector, foreign.data(), foreign.size());
            PowerLossDisk disk(bytes, -1);
            DiskStorage storage(disk);
            std::string error;
            auto j = Journal::open(storage, kArea, kIdentity, &error);
            ASSERT_TRUE(j) << error;
            if (!c.covered) {
                // Another system's writes elsewhere do not stop the replay, nor does it undo them.
                EXPECT_EQ(j->found(), Found::Pending);
                EXPECT_FALSE(j->changedAfterCrash());
                ASSERT_TRUE(j->replay());
                auto want = prefixStates(blankDisk())[2];
                std::memcpy(want.data() + sector, foreign.data(), foreign.size());
                EXPECT_EQ(metadata(disk.survivor()), want);
                continue;
            }
            EXPECT_EQ(j->found(), Found::Damaged);
            EXPECT_TRUE(j->changedAfterCrash());
            EXPECT_EQ(j->why(), "the volume was changed after the crash by another system; the journal was not applied");
            EXPECT_TRUE(j->pending().empty());
            std::vector<std::uint8_t> seen(bytes.begin(), bytes.begin() + 96 * 1024);
            j->overlay(0, seen.data(), seen.size());
            EXPECT_EQ(seen, metadata(bytes)) << "a read-only open laid the group over another system's writes";
            EXPECT_FALSE(j->replay());
            Group g;
            g.add(0, "x", 1);
            EXPECT_FALSE(j->commit(g));
            EXPECT_EQ(disk.writesOffered(), 0);
            EXPECT_EQ(disk.survivor(), bytes) << "the device was written";
        }
    }
}

TEST(Journal, RecoveryCutShortAtEveryWriteOfItsOwnIsRecoveredByTheNextOpen) {
    std::uint32_t moves = 0;
    const auto crashed = imageWithPendingGroup(&moves);
    ASSERT_FALSE(crashed.empty());
    ASSERT_EQ(moves, 7u);
    expectRecoveryCutAtEveryWriteRecovered(crashed, 2);
}

TEST(Journal, AReadOnlyOpenSeesTheVolumeAsRecoveryWouldLeaveIt) {
    std::uint32_t moves = 0;
    const auto crashed = imageWithPendingGroup(&moves);
    ASSERT_FALSE(crashed.empty());
    PowerLossDisk disk(crashed, -1);
    DiskStorage storage(disk);
    std::string error;
    auto j = Journal::open(storage, kArea, kIdentity, &error);
    ASSERT_EQ(j->found(), Found::Pending);
    std::vector<std::uint8_t> seen(96 * 1024);
    ASSERT_TRUE(storage.read(0, seen.data(), seen.size()));
    // Read in pieces that cut images apart.
    for (std::size_t at = 0; at < seen.size(); at += 1000)
        j->overlay(at, seen.data() + at, std::min<std::size_t>(1000, seen.size() - at));
    EXPECT_EQ(seen, prefixStates(blankDisk())[2]);
    EXPECT_EQ(disk.writesOffered(), 0) << "opening and overlaying wrote";
}

TEST(Journal, ADamagedOrForeignJournalIsNeverApplied) {
    std::uint32_t moves = 0;
    const auto crashed = imageWithPendingGroup(&moves);
    ASSERT_FALSE(crashed.empty());
    struct Case {
        const char* what;
        std::size_t byte;  // offset within the area's first range, flipped
        std::vector<std::uint8_t> identity;
        Found found;
    };
    const Case cases[] = {
        {"a flipped bit in the superblock's magic", 0, kIdentity, Found::Damaged},
        {"a flipped bit in the superblock's identity", 40, kIdentity, Found::Damaged},
        {"the superblock's checksum", 100, kIdentity, Found::Damaged},
        {"another volume's journal", std::size_t(-1), {'v', 'o', 'l', 1, 2, 3, 5}, Found::Foreign},
        {"an identity of another length", std::size_t(-1), {'v', 'o', 'l'}, Found::Foreign},
        // A damaged record is an unfinished group: nothing of it is applied either.
        {"a byte of the record's images", 3 * 4096 + 10, kIdentity, Found::Clean},
        {"the record's trailer", 8192 + 4096 * 2 + 20, kIdentity, Found::Clean},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto bytes = crashed;
        if (c.byte != std::size_t(-1)) bytes[kArea[0].offset + c.byte] ^= 0x10;
        PowerLossDisk disk(bytes, -1);
        DiskStorage storage(disk);
        std::string error;
        auto j = Journal::open(storage, kArea, c.identity, &error);
        ASSERT_TRUE(j) << error;
        EXPECT_EQ(j->found(), c.found);
        if (c.found != Found::Clean) {
            EXPECT_FALSE(j->why().empty());
        }
        EXPECT_FALSE(j->replay() && c.found != Found::Clean);
        Group g;
        g.add(0, "x", 1);
        if (c.found != Found::Clean) {
            EXPECT_FALSE(j->commit(g)) << "a group written into a journal not ours";
            EXPECT_EQ(disk.writesOffered(), 0);
        }
        EXPECT_EQ(metadata(disk.survivor()), metadata(bytes)) << "the group was applied";
    }
}

TEST(Journal, ARecordNamingBytesOutsideTheVolumeOrInsideTheJournalIsDamaged) {
    for (const std::uint64_t offset : {std::uint64_t(kDiskBytes - 100), std::uint64_t(kArea[1].offset + 10)}) {
        SCOPED_TRACE(offset);
        PowerLossDisk disk(blankDisk(), -1);
        DiskStorage storage(disk);
        std::string error;
        auto j = Journal::create(storage, kArea, kIdentity, &error);
        ASSERT_TRUE(j);
        Group g;
        const auto bytes = pattern(200, 1);
        g.add(1000, bytes.data(), bytes.size());
        ASSERT_TRUE(j->commit(g));
        auto image = disk.survivor();
        // The record's one entry is pointed elsewhere and its checksums made good again, as a
        // faulty writer would leave it; the done block is cleared so that the record is pending.
        const std::uint64_t rec = kArea[0].offset + 8192;
        const std::uint64_t recordBytes = 3 * 4096;
        for (int i = 0; i < 8; ++i) image[rec + 48 + i] = std::uint8_t(offset >> (8 * i));
        const std::uint32_t crc = platform::journal::crc32c(image.data() + rec, recordBytes - 4096);
        std::uint8_t* t = image.data() + rec + recordBytes - 4096;
        for (int i = 0; i < 4; ++i) t[24 + i] = std::uint8_t(crc >> (8 * i));
        const std::uint32_t tcrc = platform::journal::crc32c(t, 28);
        for (int i = 0; i < 4; ++i) t[28 + i] = std::uint8_t(tcrc >> (8 * i));
        std::memset(image.data() + kArea[0].offset + 4096, 0, 4096);
        const Recovered r = recover(image);
        EXPECT_EQ(r.found, Found::Damaged);
        EXPECT_EQ(r.disk, image) << "bytes were written";
    }
}

TEST(Journal, AGroupLargerThanTheJournalIsRefusedBeforeAnythingIsWritten) {
    PowerLossDisk disk(blankDisk(), -1);
    DiskStorage storage(disk);
    std::string error;
    auto j = Journal::create(storage, kArea, kIdentity, &error);
    ASSERT_TRUE(j);
    const long before = disk.writesOffered();
    Group g;
    const auto big = pattern(std::size_t(j->capacity()), 3);
    g.add(0, big.data(), 4096);
    g.add(4096, big.data(), big.size() - 4096 * 2);  // with the header and trailer, one block too many
    EXPECT_GT(g.recordBytes(), j->capacity());
    EXPECT_FALSE(j->commit(g));
    EXPECT_EQ(disk.writesOffered(), before);
    EXPECT_FALSE(Journal::create(storage, {{0, 8192}}, kIdentity, &error)) << "an area too small";
    EXPECT_FALSE(error.empty());
}

TEST(Journal, TheDataSumIsTheSameHoweverItsDataIsCutAndTellsEveryWordApart) {
    using platform::journal::DataSum;
    const auto data = pattern(1000, 11);
    // Its definition, byte by byte: three CRC-32Cs over the words in turn, then the CRC-32C of them.
    std::uint32_t lanes[3] = {0, 0, 0};
    for (std::size_t at = 0; at < data.size(); at += 8) {
        const std::size_t n = std::min<std::size_t>(8, data.size() - at);
        std::uint32_t& l = lanes[(at / 8) % 3];
        l = platform::journal::crc32c(data.data() + at, n, l);
    }
    std::uint8_t joined[12];
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 4; ++i) joined[4 * k + i] = std::uint8_t(lanes[k] >> (8 * i));
    const std::uint32_t want = platform::journal::crc32c(joined, sizeof joined);
    for (const std::size_t length : {std::size_t(1000), std::size_t(1003), std::size_t(24), std::size_t(5)}) {
        SCOPED_TRACE(length);
        const auto run = pattern(length, 11);
        std::uint32_t whole = 0;
        {
            DataSum s;
            s.add(run.data(), run.size());
            whole = s.value();
        }
        if (length == 1000) {
            EXPECT_EQ(whole, want);
        }
        for (std::size_t cut = 0; cut <= 40 && cut <= length; ++cut) {
            DataSum s;
            s.add(run.data(), cut);
            s.add(run.data() + cut, (length - cut) / 2);
            s.add(run.data() + cut + (length - cut) / 2, length - cut - (length - cut) / 2);
            EXPECT_EQ(s.value(), whole) << cut;
        }
        // Each word changed, or two words swapped, changes the sum.
        for (std::size_t at = 0; at + 16 <= length; at += 8) {
            auto changed = run;
            changed[at] ^= 1;
            DataSum s;
            s.add(changed.data(), changed.size());
            EXPECT_NE(s.value(), whole) << at;
            auto swapped = run;
            std::swap_ranges(swapped.begin() + at, swapped.begin() + at + 8, swapped.begin() + at + 8);
            DataSum t;
            t.add(swapped.data(), swapped.size());
            if (swapped != run) {
                EXPECT_NE(t.value(), whole) << at;
            }
        }
    }
}

TEST(Journal, Crc32cGivesTheCastagnoliCheckValue) {
    EXPECT_EQ(platform::journal::crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(platform::journal::crc32c("56789", 5, platform::journal::crc32c("1234", 4)), 0xE3069283u);
    // Long runs, in pieces of every length against the whole: the same value however it is cut.
    const auto data = pattern(1000, 7);
    std::uint32_t bitwise = 0xFFFFFFFFu;
    for (std::uint8_t b : data) {
        bitwise ^= b;
        for (int k = 0; k < 8; ++k) bitwise = (bitwise & 1) ? (bitwise >> 1) ^ 0x82F63B78u : bitwise >> 1;
    }
    bitwise = ~bitwise;
    EXPECT_EQ(platform::journal::crc32c(data.data(), data.size()), bitwise);
    for (std::size_t cut = 0; cut <= 17; ++cut)
        EXPECT_EQ(platform::journal::crc32c(data.data() + cut, data.size() - cut,
                                            platform::journal::crc32c(data.data(), cut)),
                  bitwise)
            << cut;
}

}  // namespace
}  // namespace tw::testing
