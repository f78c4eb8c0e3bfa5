// Damaged FAT images, each made from a clean mkfs.fat + mtools image by patching a few bytes, run
// through the built program: a volume that needs repair is refused with the dirty-check status,
// fsck.fat named on standard error and not one byte changed; one with only what fsck.fat fixes
// quietly (lost clusters, a stale FSInfo count) is worked on, and fsck.fat finds nothing new
// afterwards. The backend's checker is held against fsck.fat -n's verdict on every image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "platform/fat/open_volume.h"
#include "platform/records.h"
#include "tests/e2e/fat_tools.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;
using platform::fat::Geometry;

std::string program() {
    return std::filesystem::absolute("app/tidewell").string();
}

constexpr int kExitDirtyVolume = 3;
const std::string kFrag = "Big long name.dat";

// An image in memory with the geometry and chains of the clean one, patched by hand: every
// encoding here is written independently of the backend.
struct Image {
    std::vector<std::uint8_t> bytes;
    Geometry g;
    std::map<std::string, std::vector<std::uint32_t>> chains;  // as mshowfat reports them

    std::uint8_t* fatEntry(std::uint32_t copy, std::uint32_t cluster) {
        std::uint8_t* fat = bytes.data() + g.fatOffset + copy * g.fatBytes;
        return g.type == FatType::Fat12   ? fat + cluster + cluster / 2
               : g.type == FatType::Fat16 ? fat + 2 * cluster
                                          : fat + 4 * cluster;
    }
    void setFat(std::uint32_t cluster, std::uint32_t value) {
        for (std::uint32_t copy = 0; copy < g.fatCount; ++copy) {
            std::uint8_t* p = fatEntry(copy, cluster);
            if (g.type == FatType::Fat12) {
                std::uint16_t pair = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
                pair = (cluster & 1) ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | (value & 0xFFF);
                p[0] = pair & 0xFF, p[1] = pair >> 8;
            } else if (g.type == FatType::Fat16) {
                platform::putLe16(p, static_cast<std::uint16_t>(value));
            } else {
                platform::putLe32(p, value);
            }
        }
    }
    std::uint32_t endMark() const {
        return g.type == FatType::Fat12 ? 0xFFF : g.type == FatType::Fat16 ? 0xFFFF : 0x0FFFFFFF;
    }
    // The short entry with this 8.3 name ("F3      BIN"), found in the raw bytes.
    std::uint8_t* entry(const char* name11) {
        for (std::size_t at = g.rootDirOffset; at + 32 <= bytes.size(); at += 32)
            if (std::memcmp(bytes.data() + at, name11, 11) == 0 && bytes[at + 11] != 0x0F)
                return bytes.data() + at;
        ADD_FAILURE() << "no entry " << name11;
        static std::uint8_t dummy[32];
        return dummy;
    }
    void setFirst(std::uint8_t* e, std::uint32_t cluster) {
        platform::putLe16(e + 26, static_cast<std::uint16_t>(cluster & 0xFFFF));
        if (g.type == FatType::Fat32) platform::putLe16(e + 20, static_cast<std::uint16_t>(cluster >> 16));
    }
    // Slot n of a directory's first cluster.
    std::uint8_t* slot(const std::string& dir, int n) {
        return bytes.data() + g.clusterOffset(chains.at(dir).front()) + 32 * n;
    }
    std::uint8_t* fsInfoFreeCount() {
        return bytes.data() + std::size_t(g.fsInfoSector) * g.bytesPerSector + 488;
    }
    std::uint32_t first(const std::string& path) const { return chains.at(path).front(); }
    std::uint32_t last(const std::string& path) const { return chains.at(path).back(); }
    // Three clusters near the end of the volume, free in the fixture.
    std::uint32_t freeNearEnd() const { return g.clusterCount - 8; }
};

// What fsck.fat -n says, sorted: what it fixes quietly (clusters reachable from no file, a free
// count that is only stale) and everything else (faults).
struct FsckVerdict {
    int status = -1;
    std::set<std::string> findings;  // every line that is neither banner nor summary
    std::uint64_t reclaimed = 0;     // "Reclaimed N unused clusters"
    bool faults = false;
    std::string output;
};

FsckVerdict fsckVerdict(const std::string& image, std::uint32_t clusterCount) {
    const CommandResult r = runCommand({"fsck.fat", "-n", image});
    FsckVerdict v;
    v.status = r.status;
    v.output = r.output;
    static const std::regex reclaimed(R"(^Reclaimed (\d+) unused clusters? )");
    static const std::regex freeCount(R"(^Free cluster summary wrong \((\d+) vs\. really (\d+)\))");
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
            line.rfind(image + ":", 0) == 0 || line == "  Auto-correcting.")
            continue;
        v.findings.insert(line);
        std::smatch m;
        if (std::regex_search(line, m, reclaimed)) {
            v.reclaimed = std::stoull(m[1]);
        } else if (std::regex_search(line, m, freeCount)) {
            // A count the volume cannot have is damage; a plausible one is only a stale hint.
            if (std::stoull(m[1]) > clusterCount) v.faults = true;
        } else {
            v.faults = true;
        }
    }
    return v;
}

struct DamageKind {
    const char* name;
    std::function<void(Image&)> damage;
    bool needsRepair;  // else: only what fsck.fat fixes quietly, or what it reports and moves cannot worsen
    bool fat32Only = false;
    // For a volume worked on all the same: what the checker's report says of it; empty when
    // fsck.fat only fixes it quietly.
    const char* reported = "";
    const char* repair = "fsck.fat -a";  // the command the refusal names
};

// Sets the first entry of every FAT copy to value.
void setFirstEntry(Image& i, std::uint32_t value) {
    if (i.g.type != FatType::Fat12) return i.setFat(0, value);
    for (std::uint32_t copy = 0; copy < i.g.fatCount; ++copy) {
        std::uint8_t* p = i.fatEntry(copy, 0);
        p[0] = value & 0xFF;
        p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
    }
}

std::uint8_t* backupBootSector(Image& i) {
    return i.bytes.data() + std::size_t(i.g.backupBootSector) * i.g.bytesPerSector;
}

const DamageKind kKinds[] = {
    {"the FAT copies differ", [](Image& i) { i.fatEntry(1, i.last("F3.BIN"))[0] ^= 0x01; }, true},
    {"a loop in a chain", [](Image& i) { i.setFat(i.last(kFrag), i.first(kFrag)); }, true},
    {"a cross-link", [](Image& i) { i.setFat(i.last("F3.BIN"), i.first("F5.BIN")); }, true},
    {"a chain shorter than the size",
     [](Image& i) {
         std::uint8_t* e = i.entry("F3      BIN");
         platform::putLe32(e + 28, platform::getLe32(e + 28) + i.g.clusterBytes);
     },
     true},
    {"a chain longer than the size", [](Image& i) { platform::putLe32(i.entry("F3      BIN") + 28, 1); },
     true},
    {"first cluster below the data area", [](Image& i) { i.setFirst(i.entry("F3      BIN"), 1); }, true},
    {"first cluster past the last cluster",
     [](Image& i) { i.setFirst(i.entry("F3      BIN"), i.g.clusterCount + 2); }, true},
    {"a chain leaves the data area", [](Image& i) { i.setFat(i.last("F3.BIN"), i.g.clusterCount + 5); },
     true},
    {"a lost cluster points outside the data area",
     [](Image& i) { i.setFat(i.freeNearEnd(), i.g.clusterCount + 5); }, true},
    {"a wrong \".\"", [](Image& i) { i.setFirst(i.slot("Sub dir", 0), i.first("Sub dir") + 1); }, true},
    {"a wrong \"..\"", [](Image& i) { i.setFirst(i.slot("Sub dir/Deeper level", 1), 0); }, true},
    {"a missing \".\"", [](Image& i) { std::memcpy(i.slot("Spread", 0), "DOT        ", 11); }, true},
    {"an implausible FSInfo free count",
     [](Image& i) { platform::putLe32(i.fsInfoFreeCount(), i.g.clusterCount + 1); }, true, true},
    // The media byte survives, the ones above it do not: fsck.fat gives up unless told a copy.
    {"every FAT copy with a damaged first entry",
     [](Image& i) { setFirstEntry(i, (i.endMark() & ~0xF0u) | 0x08u); }, true, false, "", "fsck.fat -a -F 1"},
    {"one FAT copy with a damaged first entry",
     [](Image& i) { i.fatEntry(1, 0)[0] = 0x00, i.fatEntry(1, 0)[1] &= 0xF0; }, true},
    {"a short name with a bad character",
     [](Image& i) { i.entry("F3      BIN")[2] = '<'; }, false, false, "a short name with a character"},
    {"a short name beginning with a blank",
     [](Image& i) { std::memcpy(i.entry("F3      BIN"), " F3     BIN", 11); }, false, false,
     "a short name with a character"},
    {"two entries of one name",
     [](Image& i) { std::memcpy(i.entry("F5      BIN"), "F3      BIN", 11); }, false, false,
     "a second entry of that name"},
    {"long-name slots whose checksum is not their entry's",
     [](Image& i) {
         // Every slot of the long name keeps the same checksum, which is no longer the short name's.
         std::uint8_t* e = i.entry("BIGLON~1DAT");
         for (std::uint8_t* slot = e - 32; slot[11] == 0x0F; slot -= 32) slot[13] ^= 0x5A;
     },
     false, false, "long-name slots belong to no entry"},
    {"a backup boot sector that differs", [](Image& i) { backupBootSector(i)[3] ^= 0x01; }, false, true,
     "the backup boot sector (sector 6) differs from the boot sector in 1 byte (at byte 3)"},
    {"an FSInfo sector without its signature",
     [](Image& i) { i.bytes[std::size_t(i.g.fsInfoSector) * i.g.bytesPerSector] ^= 0x01; }, false, true,
     "lacks its signatures"},
    {"lost clusters only",
     [](Image& i) {
         const std::uint32_t c = i.freeNearEnd();
         i.setFat(c, c + 1), i.setFat(c + 1, c + 2), i.setFat(c + 2, i.endMark());
     },
     false},
    {"a lost cluster joining a file's chain (a crash mid-move)",
     [](Image& i) { i.setFat(i.freeNearEnd(), i.chains.at(kFrag)[1]); }, false},
    {"a stale FSInfo free count",
     [](Image& i) { platform::putLe32(i.fsInfoFreeCount(), platform::getLe32(i.fsInfoFreeCount()) - 7); },
     false, true},
};

TEST(FatDamage, VolumesNeedingRepairAreRefusedUntouchedAndTheRestAreWorkedOn) {
    if (!haveTools({"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdel", "mshowfat"}))
        GTEST_SKIP() << "dosfstools and mtools are needed";
    if (::access(program().c_str(), X_OK) != 0) GTEST_SKIP() << "the program is not built at " << program();
    for (const FatType type : {FatType::Fat12, FatType::Fat16, FatType::Fat32}) {
        TempDir dir;
        const std::string image = dir.file("card.img");
        makeStandardFixture(image, type);
        Image base;
        base.bytes = readBytesOf(image);
        {
            std::string error;
            auto v = platform::fat::openFatVolume(image, &error, {.readOnly = true});
            ASSERT_TRUE(v) << error;
            base.g = v->geometry();
            ASSERT_FALSE(v->check().needsRepair()) << v->check().faults.front();
            ASSERT_EQ(v->check().lostClusters, 0u);
        }
        for (const std::string& p :
             {kFrag, std::string("F3.BIN"), std::string("F5.BIN"), std::string("Sub dir"),
              std::string("Sub dir/Deeper level"), std::string("Spread")})
            base.chains[p] = showFat(image, p);
        const auto tree = readTree(image);

        for (const DamageKind& kind : kKinds) {
            if (kind.fat32Only && type != FatType::Fat32) continue;
            SCOPED_TRACE(std::string(fatTypeName(type)) + ", " + kind.name);
            Image img = base;
            kind.damage(img);
            writeBytesTo(image, img.bytes);

            // The checker and fsck.fat agree on what the image needs.
            const bool reportedOnly = *kind.reported != '\0' && !kind.needsRepair;
            const FsckVerdict before = fsckVerdict(image, base.g.clusterCount);
            if (reportedOnly)
                EXPECT_FALSE(before.findings.empty()) << "fsck.fat sees no damage\n" << before.output;
            else
                EXPECT_NE(before.status, 0) << "fsck.fat sees no damage\n" << before.output;
            EXPECT_EQ(before.faults, kind.needsRepair || reportedOnly) << before.output;
            {
                std::string error;
                auto v = platform::fat::openFatVolume(image, &error, {.readOnly = true});
                ASSERT_TRUE(v) << error;
                const auto& report = v->check();
                EXPECT_EQ(report.needsRepair(), kind.needsRepair)
                    << (report.faults.empty() ? "" : report.faults.front()) << "\n"
                    << before.output;
                if (!kind.needsRepair) {
                    EXPECT_EQ(report.lostClusters, before.reclaimed) << before.output;
                }
                if (reportedOnly) {
                    bool said = false;
                    for (const std::string& line : v->checkReport()) said = said || line.find(kind.reported) != std::string::npos;
                    EXPECT_TRUE(said) << "the report does not say \"" << kind.reported << "\"";
                }
                EXPECT_EQ(v->dirty(), kind.needsRepair);
            }

            // What mtools reads of a reported entry is what it reads after the run.
            const auto damagedTree = reportedOnly ? readTree(image) : tree;
            const CommandResult run =
                runCommand({program(), "--console", "--volume", "C:=" + image, "/drv", "C:", "/d"});
            if (kind.needsRepair) {
                EXPECT_EQ(run.status, kExitDirtyVolume) << run.output;
                // Once, though the drive list and the job each run the check.
                const std::string advice =
                    "tidewell: C: the volume needs repair, so nothing on it is changed: "
                    "run " + std::string(kind.repair) + " on " +
                    image + "\n";
                const auto at = run.output.find(advice);
                EXPECT_NE(at, std::string::npos) << run.output;
                EXPECT_EQ(run.output.find(advice, at + 1), std::string::npos) << run.output;
                EXPECT_TRUE(readBytesOf(image) == img.bytes) << "the damaged image was written to";
                continue;
            }
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_FALSE(readBytesOf(image) == img.bytes) << "the defrag wrote nothing";
            const FsckVerdict after = fsckVerdict(image, base.g.clusterCount);
            for (const std::string& line : after.findings)
                EXPECT_TRUE(before.findings.count(line)) << "new after the run: " << line << "\n"
                                                         << after.output;
            EXPECT_EQ(readTree(image), damagedTree);
        }
    }
}

}  // namespace
}  // namespace tw::testing
