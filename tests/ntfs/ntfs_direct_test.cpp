// Records read straight from $MFT's bytes give the model the library gives: the whole standard
// image opened both ways compares item by item, and damaged records are left to the library.
#include <cstring>
#include <map>

#include "platform/ntfs/ntfs_image_writer.h"

#include "platform/ntfs/ntfs_records.h"
#include "platform/records.h"
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

using namespace platform;
using platform::emulated::Extent;
using platform::emulated::NodeId;

// A function that returns a value cannot use ASSERT, so a failed open is recorded as a test
// failure and the null pointer still goes back to the caller.
std::unique_ptr<ntfs::NtfsVolume> openPristine(bool direct) {
    std::string error;
    auto v = ntfs::NtfsVolume::open(std::make_unique<fat::MemoryBlockDevice>(ntfsPristine().bytes), true, &error,
                                    direct);
    EXPECT_TRUE(v) << error;
    return v;
}

// Everything the model says of one item, as text.
std::string describe(const ntfs::NtfsVolume& v, NodeId id) {
    // Node ids go into this text as well, through e.node below, so two volumes agree only if both
    // number their items alike.
    std::string out = "mft " + std::to_string(v.mftNumber(id)) + " attributes " + std::to_string(v.attributes(id));
    // A run is written as the first VCN after it and its starting LCN: three clusters at LCN 100,
    // then two at 200, read as " 3@100 5@200".
    auto runs = [&](const std::string& stream) {
        const auto e = v.extents(id, stream);
        // Kept apart from a stream that has no runs, which adds nothing here; otherwise a failed
        // read on one side could pass for a resident stream on the other.
        if (!e) return std::string(" unreadable");
        std::string r;
        for (const Extent& x : *e) r += " " + std::to_string(x.nextVcn) + "@" + std::to_string(x.lcn);
        return r;
    };
    out += " main" + runs("");
    for (const std::string& s : v.streams(id)) out += " :" + s + runs(s);
    if (const auto entries = v.list(id)) {
        for (const auto& e : *entries)
            out += "\n  " + e.name + "|" + e.shortName + "|" + std::to_string(e.attributes) + "|" +
                   std::to_string(e.size) + "|" + std::to_string(e.node);
    }
    return out;
}

TEST(NtfsDirect, TheModelIsTheOneTheLibraryReads) {
    auto fast = openPristine(true);
    auto slow = openPristine(false);
    ASSERT_TRUE(fast && slow);
    // Most records are read directly; the ones with attribute lists, sparse and compressed
    // streams are the library's.
    EXPECT_GT(fast->recordsReadDirectly(), 40u);
    // Both counts need a lower bound: without records of each sort, the comparison below would
    // leave one of the two paths untried.
    EXPECT_GT(fast->recordsReadByLibrary(), 3u);
    // The slow volume must not use the direct reader at all, or that reader would be compared with
    // itself.
    EXPECT_EQ(slow->recordsReadDirectly(), 0u);
    EXPECT_EQ(fast->damage(), slow->damage());
    EXPECT_EQ(fast->writable(), slow->writable());
    EXPECT_EQ(fast->freeClusters(), slow->freeClusters());
    const auto items = fast->allItems();
    // The loop below hands ids taken from the fast volume to the slow one, which means something
    // only when both lists are equal, so a difference ends the test here.
    ASSERT_EQ(items, slow->allItems());
    for (const auto& [path, id] : items) EXPECT_EQ(describe(*fast, id), describe(*slow, id)) << path;
    for (const char* meta : {"$MFT", "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", "$Bitmap", "$Boot", "$BadClus",
                             "$Secure", "$UpCase", "$Extend"}) {
        const auto a = fast->lookup(fast->root(), meta);
        ASSERT_TRUE(a) << meta;
        ASSERT_EQ(a, slow->lookup(slow->root(), meta)) << meta;
        EXPECT_EQ(describe(*fast, *a), describe(*slow, *a)) << meta;
    }
    // The kinds left to the library are still there, read in full.
    for (const char* path : {kFragmented, kSparse, kCompressed, kStreamFile, kIndexed}) {
        const auto id = fast->find(path);
        ASSERT_TRUE(id) << path;
        ASSERT_TRUE(fast->extents(*id, "")) << path;
    }
    // The file was built from 300 appends of one cluster each, in turn with a second file, so a
    // short run list would mean that pieces held in later records were lost.
    EXPECT_GT(fast->extents(*fast->find(kFragmented), "")->size(), 100u);
    EXPECT_EQ(fast->streams(*fast->find(kStreamFile)), std::vector<std::string>{"meta"});
}

// DOS names are listed beside the long ones and find their items, read either way; names found
// on one volume are not found on another.
TEST(NtfsDirect, DosNamesStandBesideTheLongNames) {
    TempDir dir;
    const std::string image = dir.file("dos.img");
    {
        std::string error;
        auto w = ntfs::NtfsImageWriter::format(image, 8u << 20, 4096, "DOS", &error);
        ASSERT_TRUE(w) << error;
        ASSERT_TRUE(w->makeDirectory("/Long Directory Name")) << w->error();
        ASSERT_TRUE(w->write("/Long Directory Name/A long file name.txt", "one")) << w->error();
        // This file gets no short name, and so serves as the counterexample in the lookup and the
        // listing below.
        ASSERT_TRUE(w->write("/Long Directory Name/another one.txt", "two")) << w->error();
        ASSERT_TRUE(w->setShortName("/Long Directory Name", "LONGDI~1")) << w->error();
        ASSERT_TRUE(w->setShortName("/Long Directory Name/A long file name.txt", "ALONGF~1.TXT")) << w->error();
        // The writer has to be closed before the image file is read back into memory further down.
        ASSERT_TRUE(w->close());
    }
    // A directory found on one volume is not taken for one of the same name on another.
    auto pristine = openPristine(true);
    // This volume stays open during the loop, where its lookups alternate with those on the other
    // one; an answer remembered without regard to the volume would show up there.
    const auto docs = pristine->lookup(pristine->root(), "Docs");
    ASSERT_TRUE(docs);
    for (const bool direct : {true, false}) {
        std::string error;
        auto v = ntfs::NtfsVolume::open(std::make_unique<fat::MemoryBlockDevice>(readBytesOf(image)), true, &error,
                                        direct);
        ASSERT_TRUE(v) << error;
        EXPECT_FALSE(v->lookup(v->root(), "Docs"));
        EXPECT_EQ(pristine->lookup(pristine->root(), "DOCS"), docs);
        const auto d = v->find("/Long Directory Name");
        ASSERT_TRUE(d);
        EXPECT_EQ(v->find("/LONG DIRECTORY NAME"), d);
        // Asked again after the upper-case form, the name must still give the same id, so an
        // earlier lookup may not change a later one.
        EXPECT_EQ(v->find("/Long Directory Name"), d);
        EXPECT_EQ(v->find("/longdi~1"), d);
        const auto f = v->lookup(*d, "A LONG FILE NAME.TXT");
        ASSERT_TRUE(f);
        EXPECT_EQ(v->lookup(*d, "alongf~1.txt"), f);
        EXPECT_FALSE(v->lookup(*d, "ANOTHE~1.TXT"));
        EXPECT_FALSE(v->lookup(v->root(), "ALONGF~1.TXT")) << "a DOS name is found in its own directory only";
        std::map<std::string, std::string> shortNames;
        // A directory's own short name stands in its parent's list, so the root is listed as well
        // to get LONGDI~1.
        for (const NodeId listed : {*d, v->root()}) {
            const auto entries = v->list(listed);
            ASSERT_TRUE(entries);
            for (const auto& e : *entries) shortNames[e.name] = e.shortName;
        }
        EXPECT_EQ(shortNames["A long file name.txt"], "ALONGF~1.TXT");
        EXPECT_EQ(shortNames["another one.txt"], "");
        EXPECT_EQ(shortNames["Long Directory Name"], "LONGDI~1");
    }
}

// One small file's record, as on the disk.
std::vector<std::uint8_t> recordOf(const char* path, std::uint64_t* number = nullptr) {
    auto v = openPristine(true);
    const std::uint64_t mft = v->mftNumber(*v->find(path));
    if (number) *number = mft;
    // Record n lies n records after the start of $MFT: with 4096-byte clusters, a start at LCN 4
    // and 1024-byte records, record 70 is at 16384 + 71680 = 88064. No run list is consulted, so
    // $MFT must be contiguous up to this record. The cast makes the products 64 bits wide.
    const std::uint64_t offset =
        static_cast<std::uint64_t>(v->mftStartLcn()) * v->bytesPerSector() * v->sectorsPerCluster() + mft * v->recordBytes();
    const auto& bytes = ntfsPristine().bytes;
    return {bytes.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes.begin() + static_cast<std::ptrdiff_t>(offset + v->recordBytes())};
}

TEST(NtfsDirect, DamagedRecordsAreLeftToTheLibrary) {
    std::uint64_t number = 0;
    const auto good = recordOf(kSmall, &number);
    ASSERT_EQ(good.size(), 1024u);
    // The standard image is 16 MiB in 4 KiB clusters, which makes 4096 clusters.
    const std::int64_t clusters = 4096;
    {
        // The copy is renewed before each parse, because the parser is given a writable buffer and
        // whatever it changes there must not reach the next call.
        auto r = good;
        const auto parsed = ntfs::parseMftRecord(r.data(), r.size(), 0, clusters, 4096);
        ASSERT_TRUE(parsed);
        EXPECT_FALSE(parsed->directory);
        ASSERT_EQ(parsed->streams.size(), 1u);
        EXPECT_EQ(parsed->streams[0].type, 0x80u);
        // Three expected sequence numbers are tried: 0, which asks for no match, the record's own,
        // which passes, and one more than that, which is refused.
        const std::uint16_t sequence = platform::getLe16(good.data() + 0x10);
        r = good;
        EXPECT_TRUE(ntfs::parseMftRecord(r.data(), r.size(), sequence, clusters, 4096));
        r = good;
        EXPECT_FALSE(ntfs::parseMftRecord(r.data(), r.size(), static_cast<std::uint16_t>(sequence + 1), clusters, 4096))
            << "a stale directory entry names a reused record";
    }
    // Both offsets are read from the good record, so the cases below hit its first attribute and
    // its update sequence array wherever they lie.
    const std::size_t attrs = platform::getLe16(good.data() + 0x14);
    const std::size_t usa = platform::getLe16(good.data() + 4);
    // The bytes overwrite the record at the offset, low byte first as on the disk: {0x00, 0x08} is
    // 2048, more than the 1024 bytes of the record. A count of 9 is wrong because two 512-byte
    // sectors need 3 entries, and offset 510 is the end of the first sector, where the update
    // sequence number must stand.
    struct Case {
        const char* what;
        std::size_t offset;
        std::vector<std::uint8_t> bytes;
    };
    const std::vector<Case> cases = {
        {"magic", 0, {'B', 'A', 'A', 'D'}},
        {"update sequence offset odd", 4, {static_cast<std::uint8_t>(usa + 1), 0}},
        {"update sequence count", 6, {9, 0}},
        {"torn sector", 510, {0x55, 0xAA}},
        {"not in use", 0x16, {0, 0}},
        {"an extension record", 0x20, {7}},
        {"bytes in use past the record", 0x18, {0x00, 0x08}},
        {"attributes offset past the record", 0x14, {0xF8, 0x03}},
        {"attribute length past the record", attrs + 4, {0x00, 0x10}},
        {"attribute length zero", attrs + 4, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Starting from the good record gives each case a single fault, and the expected sequence
        // of 0 below rules out a refusal for a stale number.
        auto r = good;
        std::memcpy(r.data() + c.offset, c.bytes.data(), c.bytes.size());
        EXPECT_FALSE(ntfs::parseMftRecord(r.data(), r.size(), 0, clusters, 4096)) << c.what;
    }
    // Every single-byte change to the record parses or is refused without reading outside it
    // (the sanitizer builds catch a stray read).
    for (std::size_t i = 0; i < good.size(); ++i) {
        auto r = good;
        // Flipping all eight bits changes the byte whatever it held, for example 0x01 to 0xFE;
        // both outcomes are allowed, so the result is dropped.
        r[i] ^= 0xFF;
        (void)ntfs::parseMftRecord(r.data(), r.size(), 0, clusters, 4096);
    }
}

}  // namespace
}  // namespace tw::testing
