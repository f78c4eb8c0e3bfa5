// Untrusted images: each byte pattern either fails to open with a clear message, or opens with
// the damaged item unreadable, every other item still readable, moves refused, and not one byte
// of the image written.
#include <cstring>
#include <functional>

#include "platform/records.h"
#include "tests/fat/fat_fixture.h"

namespace tw::testing {
namespace {

using platform::emulated::NodeId;
using platform::fat::FatType;
using platform::fat::Geometry;

// The image under damage, held in memory. Geometry and chains are taken from the sound fixture and
// are not updated, so a damage function can still work out where things lie after it has changed
// the bytes.
struct Image {
    std::vector<std::uint8_t> bytes;
    Geometry g;
    std::map<std::string, std::vector<std::uint32_t>> chains;  // as mshowfat reports them

    // Writes a FAT entry into every copy, encoded here independently of the backend.
    void setFat(std::uint32_t cluster, std::uint32_t value) {
        // Copies that differ count as damage by themselves, as the last case shows, so changing
        // one copy would hide whether the bad value was noticed.
        for (std::uint32_t copy = 0; copy < g.fatCount; ++copy) {
            std::uint8_t* fat = bytes.data() + g.fatOffset + copy * g.fatBytes;
            if (g.type == FatType::Fat12) {
                // Entries are 12 bits wide, so two clusters share a byte. Cluster 4 starts at byte
                // 6 and takes the low 12 bits of its pair; cluster 5 starts at byte 7 and takes
                // the high 12. The mask keeps the neighbour's four bits.
                std::uint8_t* p = fat + cluster + cluster / 2;
                std::uint16_t pair = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
                pair = (cluster & 1) ? (pair & 0x000F) | (value << 4) : (pair & 0xF000) | (value & 0xFFF);
                p[0] = pair & 0xFF, p[1] = pair >> 8;
            } else if (g.type == FatType::Fat16) {
                platform::putLe16(fat + 2 * cluster, static_cast<std::uint16_t>(value));
            } else {
                platform::putLe32(fat + 4 * cluster, value);
            }
        }
    }
    // The short directory entry with this 8.3 name ("LEAFON~1   "), found in the raw bytes.
    std::uint8_t* entry(const char* name11) {
        // Steps through slots from the root to the end of the image, so entries in subdirectories
        // are found too. The first match wins, and attribute 0x0F passes over long-name slots.
        for (std::size_t at = g.rootDirOffset; at + 32 <= bytes.size(); at += 32)
            if (std::memcmp(bytes.data() + at, name11, 11) == 0 && bytes[at + 11] != 0x0F)
                return bytes.data() + at;
        ADD_FAILURE() << "no entry " << name11;
        // ADD_FAILURE does not leave the function, so the caller gets scratch bytes it can write
        // to instead of a null pointer.
        static std::uint8_t dummy[32];
        return dummy;
    }
    std::uint32_t lastOf(const std::string& path) const { return chains.at(path).back(); }
    std::uint32_t firstOf(const std::string& path) const { return chains.at(path).front(); }
};

// One kind of damage and what must follow from it. The damage function gets a fresh copy of the
// sound image, so cases do not build on each other.
struct MalformedCase {
    const char* name;
    std::function<void(Image&)> damage;
    bool opens;              // else openFatVolume must fail with a message
    const char* unreadable;  // the item that must read as damaged ("" none)
};

const std::string kFrag = "Big long name.dat";

const MalformedCase kCases[] = {
    {"truncated to half", [](Image& i) { i.bytes.resize(i.bytes.size() / 2); }, false, ""},
    {"truncated inside the boot sector", [](Image& i) { i.bytes.resize(100); }, false, ""},
    {"empty file", [](Image& i) { i.bytes.clear(); }, false, ""},
    {"not FAT: noise",
     [](Image& i) {
         const std::string s = patternContent(i.bytes.size(), 99);
         std::memcpy(i.bytes.data(), s.data(), s.size());
     },
     false, ""},
    {"not FAT: zeros", [](Image& i) { std::fill(i.bytes.begin(), i.bytes.end(), 0); }, false, ""},
    {"zero sectors per cluster", [](Image& i) { i.bytes[13] = 0; }, false, ""},
    {"three sectors per cluster", [](Image& i) { i.bytes[13] = 3; }, false, ""},
    {"zero bytes per sector", [](Image& i) { i.bytes[11] = 0, i.bytes[12] = 0; }, false, ""},
    {"no FATs", [](Image& i) { i.bytes[16] = 0; }, false, ""},
    {"FAT too small for the clusters",
     [](Image& i) {
         if (i.g.type == FatType::Fat32)
             platform::putLe32(i.bytes.data() + 36, 1);
         else
             platform::putLe16(i.bytes.data() + 22, 1);
     },
     false, ""},
    {"chain loops", [](Image& i) { i.setFat(i.lastOf(kFrag), i.firstOf(kFrag)); }, true, "Big long name.dat"},
    {"chain loops to its own last cluster", [](Image& i) { i.setFat(i.lastOf(kFrag), i.lastOf(kFrag)); }, true,
     "Big long name.dat"},
    {"chain loops to its middle", [](Image& i) { i.setFat(i.lastOf(kFrag), i.chains.at(kFrag)[1]); }, true,
     "Big long name.dat"},
    {"directory chain loops", [](Image& i) { i.setFat(i.lastOf("Spread"), i.firstOf("Spread")); }, true, ""},
    {"two chains run into each other",
     [](Image& i) {
         i.setFat(i.lastOf("F3.BIN"), i.firstOf("F5.BIN"));
         i.setFat(i.lastOf("F5.BIN"), i.firstOf("F3.BIN"));
     },
     true, ""},
    {"chain cross-links into another file",
     [](Image& i) { i.setFat(i.lastOf("F3.BIN"), i.firstOf("F5.BIN")); }, true, "F5.BIN"},
    {"chain leaves the volume", [](Image& i) { i.setFat(i.lastOf("F3.BIN"), i.g.clusterCount + 9); }, true,
     "F3.BIN"},
    {"chain runs into a free cluster",
     [](Image& i) {
         i.setFat(i.lastOf("F3.BIN"), i.g.clusterCount);  // the last cluster is free in the fixture
     },
     true, "F3.BIN"},
    {"bad-cluster mark inside a chain",
     [](Image& i) {
         i.setFat(i.firstOf(kFrag), i.g.type == FatType::Fat12   ? 0xFF7
                                    : i.g.type == FatType::Fat16 ? 0xFFF7
                                                                 : 0x0FFFFFF7);
     },
     true, "Big long name.dat"},
    {"first cluster past the volume",
     [](Image& i) {
         std::uint8_t* e = i.entry("F3      BIN");
         platform::putLe16(e + 26, 0xFFF0);
         if (i.g.type == FatType::Fat32) platform::putLe16(e + 20, 0x0FFF);
     },
     true, "F3.BIN"},
    {"directory loops to its parent",
     [](Image& i) {
         const std::uint32_t parent = i.firstOf("Sub dir/Deeper level");
         std::uint8_t* e = i.entry("LEAFON~1   ");
         platform::putLe16(e + 26, parent & 0xFFFF);
         platform::putLe16(e + 20, i.g.type == FatType::Fat32 ? parent >> 16 : 0);
     },
     true, "Sub dir/Deeper level/Leaf one"},
    {"directory without clusters",
     [](Image& i) {
         std::uint8_t* e = i.entry("LEAFTW~1   ");
         platform::putLe16(e + 26, 0), platform::putLe16(e + 20, 0);
     },
     true, "Sub dir/Deeper level/Leaf two"},
    {"FAT copies differ",
     [](Image& i) { i.bytes[i.g.fatOffset + i.g.fatBytes + 2 * i.lastOf("F3.BIN")] ^= 0x01; }, true, ""},
};

TEST_P(FatTest, MalformedImagesGiveAnErrorOrAnUnreadableItemAndNoWrite) {
    // The fixture as the tools see it, and its geometry.
    Image base;
    base.bytes = readBytesOf(image);
    {
        auto v = openImage(true);
        ASSERT_TRUE(v);
        base.g = v->geometry();
    }
    for (const std::string& p :
         {kFrag, std::string("F3.BIN"), std::string("F5.BIN"), std::string("Sub dir/Deeper level"),
          std::string("Spread")})
        base.chains[p] = showFat(image, p);

    for (const MalformedCase& c : kCases) {
        SCOPED_TRACE(c.name);
        Image img = base;
        c.damage(img);
        writeBytesTo(image, img.bytes);
        std::string error;
        {
            auto v = platform::fat::openFatVolume(image, &error);
            if (!c.opens) {
                EXPECT_FALSE(v) << "opened";
                EXPECT_FALSE(error.empty());
                EXPECT_NE(error.find(image), std::string::npos)
                    << "the message does not name the image: " << error;
                continue;
            }
            ASSERT_TRUE(v) << error;
            EXPECT_FALSE(v->damage().empty()) << "damage not noticed";
            // The check follows each cluster once, loops and cross-links included, and walks a
            // chain again at most once to name its fault: a check that went round a loop would
            // stop at its bound with a fault of its own instead of hanging.
            const auto& check = v->check();
            EXPECT_LE(check.chainSteps, base.g.clusterCount);
            EXPECT_LE(check.loopSteps, base.g.clusterCount);
            for (const std::string& f : check.faults)
                EXPECT_EQ(f.find("and stopped"), std::string::npos) << f;
            if (std::string(c.name).find("chain loops") != std::string::npos) {
                ASSERT_FALSE(check.faults.empty());
                EXPECT_NE(check.faults.front().find("loops back to cluster"), std::string::npos)
                    << check.faults.front();
            }
            // Read everything there is to read; none of it may crash.
            const auto nodes = walkTree(*v);
            std::vector<std::uint8_t> bits((v->totalClusters() + 7) / 8);
            v->readBitmap(0, v->totalClusters(), bits.data());
            for (const auto& [path, node] : nodes) {
                (void)v->extents(node, "");
                (void)v->readContent(node);
                (void)v->list(node);
            }
            if (*c.unreadable) {
                const auto bad = v->find(c.unreadable);
                ASSERT_TRUE(bad) << "the damaged item is not listed";
                EXPECT_FALSE(v->extents(*bad, "")) << "damaged chain read as sound";
                EXPECT_EQ(v->moveClusters(*bad, "", 0, 1, v->totalClusters() - 1),
                          platform::ERROR_FILE_CORRUPT);
            }
            // Items elsewhere stay readable; nothing at all is moved on a damaged volume.
            const auto sound = v->find("F9.BIN");
            ASSERT_TRUE(sound);
            EXPECT_TRUE(v->readContent(*sound));
            EXPECT_EQ(v->moveClusters(*sound, "", 0, 1, v->totalClusters() - 1),
                      platform::ERROR_FILE_CORRUPT);
        }
        EXPECT_TRUE(readBytesOf(image) == img.bytes) << "the damaged image was written to";
    }
}

}  // namespace
}  // namespace tw::testing
