// Opening drive mappings: the boot sector decides between FAT and NTFS, in a whole image and in
// an MBR partition; a held image is refused; a volume Windows left hibernated or with a journal to
// replay opens read-only and says why.
#include <cstring>
#include <functional>

#include "platform/ntfs/ntfs_image_writer.h"
#include "platform/ntfs/open_any_volume.h"
#include "platform/records.h"
#include "tests/ntfs/ntfs_fixture.h"

namespace tw::testing {
namespace {

using namespace platform;

// A disk image with an MBR whose partition `index` (1..4) of the given type holds the volume.
void makeDisk(const std::string& disk, const std::vector<std::uint8_t>& volume, int index, std::uint8_t type) {
    constexpr std::uint32_t kFirst = 2048;
    std::vector<std::uint8_t> bytes(kFirst * 512 + volume.size(), 0);
    std::uint8_t* e = bytes.data() + 446 + 16 * (index - 1);
    e[0] = 0x00;
    e[4] = type;
    putLe32(e + 8, kFirst);
    putLe32(e + 12, static_cast<std::uint32_t>(volume.size() / 512));
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    std::copy(volume.begin(), volume.end(), bytes.begin() + kFirst * 512);
    writeBytesTo(disk, bytes);
}

TEST(NtfsOpen, TheBootSectorDecidesTheFileSystem) {
    TempDir dir;
    const std::string ntfsImage = dir.file("ntfs.img"), fatImage = dir.file("fat.img");
    writeBytesTo(ntfsImage, ntfsPristine().bytes);
    makeFatImage(fatImage, fat::FatType::Fat16);
    const std::string ntfsDisk = dir.file("disk.img");
    makeDisk(ntfsDisk, ntfsPristine().bytes, 2, 0x07);
    struct Case {
        std::string mapping, fileSystem;
    };
    const Case cases[] = {
        {ntfsImage, "NTFS"}, {fatImage, "FAT"}, {ntfsDisk, "NTFS"}, {ntfsDisk + "@2", "NTFS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapping);
        std::string error, notice;
        auto v = ntfs::openVolume(c.mapping, &error, {}, &notice);
        ASSERT_TRUE(v) << error;
        EXPECT_EQ(v->fileSystemName(), c.fileSystem);
        EXPECT_EQ(notice, "");
        EXPECT_TRUE(v->writable());
        if (c.fileSystem == "NTFS") {
            EXPECT_TRUE(v->lookup(v->root(), "frag1.bin"));
        }
    }
    std::string error;
    EXPECT_FALSE(ntfs::openVolume(ntfsDisk + "@1", &error));
    EXPECT_NE(error.find("partition 1 is empty"), std::string::npos) << error;

    // A held image is refused while the first opener has it.
    auto first = ntfs::openVolume(ntfsImage, &error);
    ASSERT_TRUE(first) << error;
    EXPECT_FALSE(ntfs::openVolume(ntfsImage, &error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
}

TEST(NtfsOpen, DamagedBytesGiveAClearRefusalOrAnUnwrittenVolume) {
    // A volume cut short, by a lot or by one sector: refused as such, before anything is read.
    for (const std::size_t cut : {std::size_t{1} << 20, ntfsPristine().bytes.size() - 1024}) {
        std::vector<std::uint8_t> bytes = ntfsPristine().bytes;
        bytes.resize(cut);
        std::string error;
        fat::OpenOptions options;
        options.device = std::make_unique<fat::MemoryBlockDevice>(bytes);
        EXPECT_FALSE(ntfs::openVolume("cut.img", &error, std::move(options))) << cut;
        EXPECT_NE(error.find("cut.img: the volume is larger than its image or device (truncated?)"),
                  std::string::npos)
            << error;
    }
    // A mirror of the first records that differs from them (a move of one cut short between its
    // two writes): refused, with what repairs it, and once ntfsfix has, the volume opens.
    {
        TempDir dir;
        const std::string image = dir.file("mirror.img");
        std::vector<std::uint8_t> bytes = ntfsPristine().bytes;
        const std::uint64_t mirror = getLe64(bytes.data() + 0x38) * 4096;
        bytes[mirror + 1024 + 0x50] ^= 0xFF;  // inside record 1's attributes
        writeBytesTo(image, bytes);
        std::string error;
        EXPECT_FALSE(ntfs::openVolume(image, &error));
        EXPECT_NE(error.find("$MFTMirr does not match $MFT (record 1)"), std::string::npos) << error;
        EXPECT_NE(error.find("ntfsfix"), std::string::npos) << error;
        EXPECT_TRUE(readBytesOf(image) == bytes);
        ASSERT_EQ(runCommand({"ntfsfix", image}).status, 0);
        EXPECT_TRUE(ntfs::openVolume(image, &error)) << error;
    }
    // A boot sector that leads nowhere (the MFT's cluster damaged) is said to be the fault, not
    // the mirror, although the two places it names then differ.
    {
        std::vector<std::uint8_t> bytes = ntfsPristine().bytes;
        putLe64(bytes.data() + 0x30, getLe64(bytes.data() + 0x30) + 7);
        std::string error;
        fat::OpenOptions options;
        options.device = std::make_unique<fat::MemoryBlockDevice>(bytes);
        EXPECT_FALSE(ntfs::openVolume("moved.img", &error, std::move(options)));
        EXPECT_NE(error.find("the boot sector does not lead to the MFT"), std::string::npos) << error;
    }
    // Without its backup boot sector (the last one, past the volume's own count), it opens.
    {
        std::vector<std::uint8_t> bytes = ntfsPristine().bytes;
        bytes.resize(bytes.size() - 512);
        std::string error;
        fat::OpenOptions options;
        options.device = std::make_unique<fat::MemoryBlockDevice>(bytes);
        EXPECT_TRUE(ntfs::openVolume("short.img", &error, std::move(options))) << error;
    }
    std::vector<std::uint8_t> bytes;
    // A record of a file overwritten: the rest still reads, and nothing is written.
    bytes = ntfsPristine().bytes;
    auto probe = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(bytes), true);
    ASSERT_TRUE(probe);
    const std::uint64_t record = probe->mftNumber(*probe->find(kSmall));
    const std::uint64_t at = static_cast<std::uint64_t>(probe->mftStartLcn()) * 4096 + record * probe->recordBytes();
    probe.reset();
    std::fill(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + 1024, 0xA5);
    auto memory = std::make_unique<fat::MemoryBlockDevice>(bytes);
    auto* held = memory.get();
    auto damaged = openNtfsBytes(std::move(memory), false);
    ASSERT_TRUE(damaged);
    EXPECT_NE(damaged->damage(), "");
    // Opened for writing, it is stopped by the disk check, which says what is damaged; no move
    // writes.
    EXPECT_TRUE(damaged->dirty());
    ASSERT_EQ(damaged->checkReport().size(), 1u);
    EXPECT_NE(damaged->checkReport()[0].find("the volume is damaged (" + damaged->damage() + ")"), std::string::npos);
    EXPECT_NE(damaged->checkReport()[0].find("chkdsk /f"), std::string::npos);
    EXPECT_FALSE(damaged->extents(*damaged->find(kSmall), ""));
    EXPECT_TRUE(damaged->readContent(*damaged->find("/Deep/L1/L2/deep.txt")));
    const auto deep = damaged->find("/Deep/L1/L2/deep.txt");
    ASSERT_TRUE(deep);
    EXPECT_EQ(damaged->moveClusters(*deep, "", 0, 1, damaged->totalClusters() - 100), ERROR_FILE_CORRUPT);
    EXPECT_EQ(damaged->settle(), ERROR_SUCCESS);
    EXPECT_TRUE(damaged->close());
    EXPECT_TRUE(held->bytes() == bytes) << "a damaged volume was written";
}

// The offset in bytes of the first attribute of a type in the record at `record` (no fixups
// touched: the fields looked at lie before a sector's last two bytes).
std::size_t attributeAt(const std::vector<std::uint8_t>& bytes, std::size_t record, std::uint32_t type) {
    for (std::size_t pos = record + getLe16(bytes.data() + record + 0x14);;) {
        const std::uint32_t t = getLe32(bytes.data() + pos);
        if (t == type) return pos;
        if (t == 0xFFFFFFFF || getLe32(bytes.data() + pos + 4) == 0) return 0;
        pos += getLe32(bytes.data() + pos + 4);
    }
}

TEST(NtfsOpen, ABootSectorWithRecordsShorterThanASectorIsRefusedAsDamaged) {
    // 0xFF..0xFB give records of 2..32 bytes, 0xF8 of 256; 0 gives none.
    for (const std::uint8_t field : {0xFF, 0xFD, 0xFB, 0xF8, 0x00}) {
        SCOPED_TRACE(static_cast<int>(field));
        std::vector<std::uint8_t> bytes = ntfsPristine().bytes;
        bytes[0x40] = field;
        std::string error;
        fat::OpenOptions options;
        options.device = std::make_unique<fat::MemoryBlockDevice>(bytes);
        EXPECT_FALSE(ntfs::openVolume("short-records.img", &error, std::move(options)));
        EXPECT_NE(error.find("MFT records of"), std::string::npos) << error;
        EXPECT_NE(error.find("its fields are damaged"), std::string::npos) << error;
    }
}

// Damage the library reads past: a record whose $FILE_NAME value lies outside it, and $MFT's own
// bitmap cut shorter than $MFT. The volume opens read-only with the reason, and no move writes.
TEST(NtfsOpen, DamageTheLibraryReadsPastKeepsTheVolumeUnwritten) {
    const std::vector<std::uint8_t>& pristine = ntfsPristine().bytes;
    auto probe = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(pristine), true);
    ASSERT_TRUE(probe);
    const std::size_t mftAt = static_cast<std::size_t>(probe->mftStartLcn()) * 4096;
    const std::size_t mirrorAt = static_cast<std::size_t>(getLe64(pristine.data() + 0x38)) * 4096;
    const std::size_t smallAt = mftAt + probe->mftNumber(*probe->find(kSmall)) * probe->recordBytes();
    emulated::NtfsFigures figures;
    ASSERT_TRUE(probe->ntfsFigures(&figures));
    ASSERT_GT(figures.mftValidBytes / probe->recordBytes(), 64u) << "the fixture's $MFT needs more than 8 bytes of bitmap";
    probe.reset();

    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>*)> damage;
        const char* reason;
    };
    const Case cases[] = {
        {"a $FILE_NAME value offset past its attribute",
         [&](std::vector<std::uint8_t>* b) {
             const std::size_t a = attributeAt(*b, smallAt, 0x30);
             ASSERT_NE(a, 0u);
             putLe16(b->data() + a + 20, static_cast<std::uint16_t>(getLe32(b->data() + a + 4) - 8));
         },
         "cannot be read"},
        {"a $FILE_NAME value offset inside its header",
         [&](std::vector<std::uint8_t>* b) {
             const std::size_t a = attributeAt(*b, smallAt, 0x30);
             ASSERT_NE(a, 0u);
             putLe16(b->data() + a + 20, 8);
         },
         "cannot be read"},
        {"$MFT:$BITMAP cut to 8 bytes",
         [&](std::vector<std::uint8_t>* b) {
             // In $MFT and its mirror alike, as a consistent volume would have it.
             for (const std::size_t record : {mftAt, mirrorAt}) {
                 const std::size_t a = attributeAt(*b, record, 0xB0);
                 ASSERT_NE(a, 0u);
                 if ((*b)[a + 8] == 0) {
                     putLe32(b->data() + a + 16, 8);
                 } else {
                     putLe64(b->data() + a + 48, 8);
                     putLe64(b->data() + a + 56, 8);
                 }
             }
         },
         "$MFT's bitmap is shorter than $MFT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = pristine;
        c.damage(&bytes);
        if (::testing::Test::HasFatalFailure()) return;
        auto memory = std::make_unique<fat::MemoryBlockDevice>(bytes);
        auto* held = memory.get();
        auto v = openNtfsBytes(std::move(memory), false);
        ASSERT_TRUE(v);
        EXPECT_NE(v->damage().find(c.reason), std::string::npos) << v->damage();
        EXPECT_TRUE(v->dirty()) << "the disk check stops a job on it";
        for (const char* path : {kSmall, "/Deep/L1/L2/deep.txt"}) {
            const auto node = v->find(path);
            ASSERT_TRUE(node) << path;
            EXPECT_NE(v->moveClusters(*node, "", 0, 1, v->totalClusters() - 100), ERROR_SUCCESS) << path;
        }
        EXPECT_TRUE(v->close());
        EXPECT_TRUE(held->bytes() == bytes) << "a damaged volume was written";
    }
}

TEST(NtfsOpen, AMirrorOneWriteBehindIsReadAsRepairedAndBroughtUpToDateForWriting) {
    const std::vector<std::uint8_t> behind = mirrorApart(false);
    {
        auto memory = std::make_unique<fat::MemoryBlockDevice>(behind);
        auto* held = memory.get();
        auto v = openNtfsBytes(std::move(memory), true);
        ASSERT_TRUE(v);
        EXPECT_FALSE(v->writable());
        EXPECT_NE(v->notice().find("$MFTMirr is one write behind $MFT (record 3"), std::string::npos) << v->notice();
        EXPECT_TRUE(v->needsRecovery()) << "the report would leave the mirror behind";
        EXPECT_TRUE(v->readContent(*v->find(kSmall)));
        // The disk check settles the volume before it judges it: the copy read as repaired is
        // no write of a group, and the close that wrote nothing has nothing that failed.
        EXPECT_EQ(v->settle(), ERROR_SUCCESS);
        EXPECT_TRUE(v->readContent(*v->find(kSmall)));
        EXPECT_TRUE(v->close());
        EXPECT_TRUE(held->bytes() == behind) << "a read-only open wrote";
    }
    TempDir dir;
    const std::string image = dir.file("behind.img");
    {
        auto memory = std::make_unique<fat::MemoryBlockDevice>(behind);
        auto* held = memory.get();
        auto v = openNtfsBytes(std::move(memory), false);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->writable());
        EXPECT_EQ(v->notice(), "");
        EXPECT_NE(v->recovered().find("$MFTMirr was brought up to date from $MFT (a write cut short on record 3)"),
                  std::string::npos)
            << v->recovered();
        EXPECT_TRUE(v->close());
        writeBytesTo(image, held->bytes());
    }
    std::string report;
    EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    // Behind and damaged (a file's record overwritten): the mirror is read as repaired but, like
    // everything else on a damaged volume, never written.
    {
        std::vector<std::uint8_t> bytes = behind;
        overwriteRecordOf(bytes, kSmall);
        if (::testing::Test::HasFatalFailure()) return;
        auto memory = std::make_unique<fat::MemoryBlockDevice>(bytes);
        auto* held = memory.get();
        auto v = openNtfsBytes(std::move(memory), false);
        ASSERT_TRUE(v);
        EXPECT_NE(v->damage(), "");
        EXPECT_TRUE(v->dirty());
        EXPECT_EQ(v->recovered(), "");
        EXPECT_EQ(v->settle(), ERROR_SUCCESS);
        EXPECT_TRUE(v->close());
        EXPECT_TRUE(held->bytes() == bytes) << "the mirror of a damaged volume was written";
    }
    // A mirror ahead of $MFT is no cut of ours: refused as before, and left for the disk checker.
    const std::vector<std::uint8_t> ahead = mirrorApart(true);
    std::string error;
    fat::OpenOptions options;
    options.device = std::make_unique<fat::MemoryBlockDevice>(ahead);
    EXPECT_FALSE(ntfs::openVolume("ahead.img", &error, std::move(options)));
    EXPECT_NE(error.find("$MFTMirr does not match $MFT (record 3)"), std::string::npos) << error;
}

// A write of record 3 torn between its two sectors: the first sector of the next write (its
// header under the next update sequence number) over the second of the one before, in $MFT (its
// mirror not yet written) or in the mirror (after $MFT's whole write).
TEST(NtfsOpen, ATornCopyOfOneOfTheFirstRecordsIsPutBackFromTheWholeOne) {
    struct Case {
        const char* name;
        bool mirrorTorn;
        const char* readOnly;
        const char* recovered;
    };
    const Case cases[] = {
        {"$MFT's copy torn", false, "record 3 of $MFT is torn (a write cut short)",
         "record 3 of $MFT, torn by a write cut short, was put back from $MFTMirr"},
        {"the mirror's copy torn", true, "$MFTMirr is one write behind $MFT (record 3",
         "$MFTMirr was brought up to date from $MFT (a write cut short on record 3)"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = ntfsPristine().bytes;
        const std::size_t mft = static_cast<std::size_t>(getLe64(bytes.data() + 0x30)) * 4096 + 3 * 1024;
        const std::size_t mirror = static_cast<std::size_t>(getLe64(bytes.data() + 0x38)) * 4096 + 3 * 1024;
        ASSERT_EQ(std::memcmp(bytes.data() + mft, bytes.data() + mirror, 1024), 0);
        // The record whole as the next write leaves it: the same bytes under the next number.
        std::vector<std::uint8_t> next(bytes.begin() + static_cast<long>(mft), bytes.begin() + static_cast<long>(mft) + 1024);
        const std::size_t usa = getLe16(next.data() + 4);
        const auto number = static_cast<std::uint16_t>(getLe16(next.data() + usa) + 1);
        putLe16(next.data() + usa, number);
        putLe16(next.data() + 510, number);
        putLe16(next.data() + 1022, number);
        // Torn: the next write's first sector over the old second one.
        std::memcpy(bytes.data() + (c.mirrorTorn ? mirror : mft), next.data(), 512);
        if (c.mirrorTorn) std::memcpy(bytes.data() + mft, next.data(), 1024);
        {
            auto memory = std::make_unique<fat::MemoryBlockDevice>(bytes);
            auto* held = memory.get();
            auto v = openNtfsBytes(std::move(memory), true);
            ASSERT_TRUE(v);
            EXPECT_NE(v->notice().find(c.readOnly), std::string::npos) << v->notice();
            EXPECT_TRUE(v->needsRecovery());
            EXPECT_TRUE(v->readContent(*v->find(kSmall)));
            EXPECT_TRUE(held->bytes() == bytes) << "a read-only open wrote";
        }
        auto memory = std::make_unique<fat::MemoryBlockDevice>(bytes);
        auto* held = memory.get();
        auto v = openNtfsBytes(std::move(memory), false);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->writable());
        EXPECT_NE(v->recovered().find(c.recovered), std::string::npos) << v->recovered();
        EXPECT_TRUE(v->close());
        const std::vector<std::uint8_t> after = held->bytes();
        v.reset();
        // Both copies whole and alike: the newer where the mirror was torn, the older where $MFT was.
        EXPECT_EQ(std::memcmp(after.data() + mft, after.data() + mirror, 1024), 0);
        EXPECT_EQ(std::memcmp(after.data() + mft, c.mirrorTorn ? next.data() : ntfsPristine().bytes.data() + mft, 1024), 0);
        const std::string image = dir.file("torn.img");
        writeBytesTo(image, after);
        std::string report;
        EXPECT_TRUE(ntfsfixClean(image, &report)) << report;
    }
}

TEST(NtfsOpen, AHibernatedOrUnjournaledVolumeOpensReadOnlyAndIsNeverWritten) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* expect;
    };
    for (const Case& c : {Case{"hibernated", "hibernated"}, Case{"journal", "journal"}}) {
        SCOPED_TRACE(c.name);
        const std::string image = dir.file(std::string(c.name) + ".img");
        writeBytesTo(image, ntfsPristine().bytes);
        if (std::string(c.name) == "hibernated") {
            std::string error;
            auto w = ntfs::NtfsImageWriter::open(image, &error);
            ASSERT_TRUE(w) << error;
            ASSERT_TRUE(w->write("/hiberfil.sys", "HIBR" + std::string(8188, '\x11'))) << w->error();
            ASSERT_TRUE(w->close());
        } else {
            // The restart page of $LogFile overwritten: its state cannot be known.
            auto probe = openNtfsBytes(std::make_unique<fat::MemoryBlockDevice>(readBytesOf(image)), true);
            ASSERT_TRUE(probe);
            const auto log = *probe->extents(*probe->lookup(probe->root(), "$LogFile"), "");
            probe.reset();
            auto bytes = readBytesOf(image);
            std::memcpy(bytes.data() + log.front().lcn * 4096, "RSTRgarbage", 11);
            writeBytesTo(image, bytes);
        }
        const auto before = readBytesOf(image);
        std::string error, notice;
        auto v = ntfs::openVolume(image, &error, {}, &notice);
        ASSERT_TRUE(v) << error;
        EXPECT_FALSE(v->writable());
        EXPECT_NE(notice.find(c.expect), std::string::npos) << notice;
        EXPECT_NE(notice.find("read-only"), std::string::npos) << notice;
        const auto node = *v->lookup(v->root(), "frag1.bin");
        EXPECT_EQ(v->moveClusters(node, "", 0, 1, v->totalClusters() - 100), ERROR_WRITE_PROTECT);
        v.reset();
        EXPECT_TRUE(readBytesOf(image) == before) << "a read-only volume was written";
    }
}

}  // namespace
}  // namespace tw::testing
