/*
 * Checks the volume map from bit counting up to a full redraw. The bitmap's bytes are shared out
 * over 394 picture columns, the share of used bits sets a column's green, and marks for the MFT
 * zone, the MFT and the file lists go on top. The DrawVolumeMap tests feed a handmade MapBitmap,
 * while the RefreshVolumeMap and RedrawMap tests read one from an in-memory volume. A drawing
 * leaves its scale in ClustersPerColumn, which teken_plaatje needs to turn a cluster into a
 * column, so a drawing has to come before a mark.
 */
#include "analysis/cluster_map.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/analysis/analysis_fixture.h"

namespace tw::testing {
namespace {

using analysis::MapBitmap;
using analysis::MapResult;
using platform::Color;
using platform::rgb;
using platform::emulated::MemoryVolume;
using platform::emulated::MemoryVolumeOptions;

// The slow reference for CountUsedBits and for the column colours. It tests each bit on its own,
// so it depends on neither alignment nor length, and zero bytes give 0.
std::uint64_t countBitByBit(const std::uint8_t* p, std::size_t n) {
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (int mask : {1, 2, 4, 8, 16, 32, 64, 128})
            if (p[i] & mask) ++u;
    return u;
}

TEST(CountUsedBits, AgreesWithCountingBitByBit) {
    // The fixed seed repeats the same bytes, offsets and lengths on every run, so a failure can be
    // reproduced.
    std::mt19937 random(7);
    std::vector<std::uint8_t> bytes(300);
    for (int round = 0; round < 400; ++round) {
        // Mix of empty, full and arbitrary bytes, as real bitmaps have.
        for (std::uint8_t& b : bytes) {
            const unsigned pick = random() % 4;
            b = pick == 0 ? 0x00 : pick == 1 ? 0xFF : static_cast<std::uint8_t>(random());
        }
        // Offsets 0 to 8 start the count at every position within an eight-byte word. The length
        // runs from 0 to 299 - offset, so the empty range is possible and offset + length stays
        // inside the 300 bytes.
        const std::size_t offset = random() % 9;
        const std::size_t length = random() % (bytes.size() - offset);
        ASSERT_EQ(analysis::CountUsedBits(bytes.data() + offset, length),
                  countBitByBit(bytes.data() + offset, length))
            << "offset " << offset << " length " << length;
    }
}

// The expected green is 255 * f + 64 * (1 - f), where f is used / (8 * bytesPerColumn). For 2 used
// bits in one byte f is 0.25, so 63.75 + 48 = 111.75, which becomes 112. Half used gives 159.5 and
// must become 160, where truncating would give 159.
TEST(ColumnColor, BlendsFreeToUsedHalvesToEven) {
    struct Case {
        std::uint64_t used;
        std::int64_t bytesPerColumn;
        Color expected;
    };
    const Case cases[] = {
        {.used = 0, .bytesPerColumn = 317, .expected = rgb(0, 64, 0)},
        {.used = 8 * 317, .bytesPerColumn = 317, .expected = rgb(0, 255, 0)},
        {.used = 4 * 317, .bytesPerColumn = 317, .expected = rgb(0, 160, 0)},  // 159.5
        {.used = 2, .bytesPerColumn = 1, .expected = rgb(0, 112, 0)},          // 111.75
        {.used = 1, .bytesPerColumn = 1, .expected = rgb(0, 88, 0)},           // 87.875
    };
    for (const Case& c : cases)
        EXPECT_EQ(analysis::ColumnColor(c.used, c.bytesPerColumn), c.expected)
            << c.used << "/" << c.bytesPerColumn;
}

// A FAT-flavoured bench with no MFT zone to draw, so only the base picture shows.
struct PlainMap : AnalysisBench {
    PlainMap() : AnalysisBench(fat()) {
        // A start above the end is an empty range, so no zone marks are made. Tests that want a
        // zone overwrite both values before drawing.
        vs.MftZoneStart = 1;
        vs.MftZoneEnd = 0;
    }
    // Static because it supplies the argument for the base class constructor, which runs before
    // PlainMap itself is built.
    static MemoryVolumeOptions fat() {
        MemoryVolumeOptions o;
        o.fileSystem = "FAT32";
        return o;
    }
    const std::vector<Color>& columns() const { return window.Picdepartvolume.columns(); }
};

TEST(DrawVolumeMap, ColumnsShareTheBytesAndTheTailIsNotDrawn) {
    PlainMap b;
    MapBitmap bitmap;
    bitmap.bits.assign(125017, 0x0F);  // every byte half used
    // 125017 / 394 is 317 whole bytes per column, so 124898 bytes are drawn and 119 are left over.
    // The last column is free and the leftover is full, so any tail byte counted into column 393
    // would change its colour.
    const std::size_t drawn = 317 * 394;
    for (std::size_t i = drawn - 317; i < drawn; ++i) bitmap.bits[i] = 0x00;         // the last column free
    for (std::size_t i = drawn; i < bitmap.bits.size(); ++i) bitmap.bits[i] = 0xFF;  // the tail
    analysis::DrawVolumeMap(b.wb, bitmap);
    // 317 bytes of 8 bits each, one bit per cluster.
    EXPECT_EQ(b.window.ClustersPerColumn, 2536);
    ASSERT_EQ(b.columns().size(), 394u);
    for (std::size_t x = 0; x < 393; ++x) ASSERT_EQ(b.columns()[x], rgb(0, 160, 0)) << x;
    EXPECT_EQ(b.columns()[393], analysis::kMapFree);
    EXPECT_EQ(b.window.LblRedraw.foreColor(), platform::kLampOff);
    // Columns 0 to 393 hold 40 multiples of ten, 0 and 390 included.
    EXPECT_GE(b.window.Picdepartvolume.refreshCount(), 40);  // every 10 columns
}

TEST(DrawVolumeMap, EveryColumnMatchesABitByBitCount) {
    std::mt19937 random(11);
    // None of the sizes divides evenly by 394: they give 3, 317 and 102 bytes per column, with 17,
    // 119 and 205 bytes left over.
    for (std::size_t bytes : {394u * 3 + 17, 125017u, 40000u + 393}) {
        PlainMap b;
        MapBitmap bitmap;
        bitmap.bits.resize(bytes);
        for (std::uint8_t& v : bitmap.bits) {
            const unsigned pick = random() % 3;
            v = pick == 0 ? 0x00 : pick == 1 ? 0xFF : static_cast<std::uint8_t>(random());
        }
        analysis::DrawVolumeMap(b.wb, bitmap);
        const std::size_t perColumn = bytes / 394;
        for (std::size_t x = 0; x < 394; ++x) {
            const std::uint64_t u = countBitByBit(bitmap.bits.data() + x * perColumn, perColumn);
            // The colours are compared exactly, so the precision matters when a value lies close
            // to a half. The sum is done in float, and nearbyint sends ties to the even number in
            // the default rounding mode.
            const float f = static_cast<float>(u) / static_cast<float>(8 * perColumn);
            const int green = static_cast<int>(std::nearbyint(255.0f * f + 64.0f * (1.0f - f)));
            ASSERT_EQ(b.columns()[x], rgb(0, green, 0)) << bytes << " bytes, column " << x;
        }
    }
}

// 4 / 394 would be zero bytes per column, so the share has a minimum of one byte, or 8 clusters.
// The columns after the fourth keep the free colour, which is also what the empty byte in column 1
// gives.
TEST(DrawVolumeMap, FewerBytesThanColumnsDrawOneColumnPerByte) {
    PlainMap b;
    MapBitmap bitmap;
    bitmap.bits = {0xFF, 0x00, 0x0F, 0x01};
    analysis::DrawVolumeMap(b.wb, bitmap);
    EXPECT_EQ(b.window.ClustersPerColumn, 8);
    EXPECT_EQ(b.columns()[0], rgb(0, 255, 0));
    EXPECT_EQ(b.columns()[1], rgb(0, 64, 0));
    EXPECT_EQ(b.columns()[2], rgb(0, 160, 0));
    EXPECT_EQ(b.columns()[3], rgb(0, 88, 0));
    for (std::size_t x = 4; x < b.columns().size(); ++x) ASSERT_EQ(b.columns()[x], analysis::kMapFree) << x;
}

TEST(DrawVolumeMap, LampIsOnWhileDrawing) {
    PlainMap b;
    MapBitmap bitmap;
    bitmap.bits.assign(4000, 0);
    std::vector<Color> seen;
    // Runs inside the drawing, at a yield, because the lamp is off again by the time DrawVolumeMap
    // returns. The size check below proves that the callback ran before seen[0] is read.
    b.tk.atYield(1, [&] { seen.push_back(b.window.LblRedraw.foreColor()); });
    analysis::DrawVolumeMap(b.wb, bitmap);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], platform::kLampOn);
    EXPECT_EQ(b.window.LblRedraw.foreColor(), platform::kLampOff);
}

TEST(TekenPlaatje, NothingBeforeTheFirstDrawing) {
    PlainMap b;
    // Zero means no scale has been set yet. A cluster cannot be turned into a column by dividing
    // by it, so the calls must return without drawing a line.
    ASSERT_EQ(b.window.ClustersPerColumn, 0);
    for (std::int32_t cluster : {0, 1, 5000}) {
        std::int32_t clus = cluster;
        analysis::teken_plaatje(b.wb, clus, analysis::kMapDefrag);
    }
    EXPECT_EQ(b.window.Picdepartvolume.linesDrawn(), 0u);
}

TEST(TekenPlaatje, RoundsToTheNearestColumn) {
    PlainMap b;
    MapBitmap bitmap;
    bitmap.bits.assign(125017, 0);
    analysis::DrawVolumeMap(b.wb, bitmap);
    ASSERT_EQ(b.window.ClustersPerColumn, 2536);
    struct Case {
        std::int32_t cluster;
        int column;
    };
    // The column is cluster / 2536 rounded to nearest, with ties to even. 3804 is exactly 1.5 and
    // goes to 2, while 1268 is exactly 0.5 and goes to 0; one cluster more, 1269, reaches column
    // 1. The -1 case rounds to 0 and is still drawn.
    const Case cases[] = {{3800, 1}, {3804, 2}, {0, 0}, {-1, 0}, {1267, 0}, {1268, 0}, {1269, 1}};
    for (const Case& c : cases) {
        // Wipes the mark of the case before, as the loop below demands that exactly one column has
        // the mark colour. The scale survives Cls, so no new drawing is needed.
        b.window.Picdepartvolume.Cls();
        std::int32_t clus = c.cluster;
        analysis::teken_plaatje(b.wb, clus, analysis::kMapDefrag);
        for (int x = 0; x < 394; ++x)
            ASSERT_EQ(b.columns()[x] == analysis::kMapDefrag, x == c.column) << c.cluster << " column " << x;
    }
}

TEST(DrawVolumeMap, MftZoneMarksItsColumns) {
    PlainMap b;
    MapBitmap bitmap;
    bitmap.bits.assign(125017, 0);
    b.vs.MftZoneStart = 2536 * 10;
    // The end is inclusive: cluster 50720 falls on column 20, so 11 columns are marked.
    b.vs.MftZoneEnd = 2536 * 20;
    analysis::DrawVolumeMap(b.wb, bitmap);
    for (int x = 0; x < 394; ++x)
        EXPECT_EQ(b.columns()[x] == analysis::kMapMftZone, x >= 10 && x <= 20) << "column " << x;
}

// The zone of a large volume queried before, drawn over a small one: the marks that would fall
// past the right edge are not made, so the drawing does not step through the rest of the zone.
TEST(DrawVolumeMap, MftZoneMarksStopAtTheRightEdge) {
    PlainMap b;
    MapBitmap bitmap;
    bitmap.bits.assign(394, 0);  // one byte, 8 clusters, per column
    b.vs.MftZoneStart = 8 * 100;
    // The zone ends at column 7880, twenty picture widths from the left edge.
    b.vs.MftZoneEnd = 8 * 394 * 20;
    analysis::DrawVolumeMap(b.wb, bitmap);
    for (int x = 0; x < 394; ++x)
        ASSERT_EQ(b.columns()[x] == analysis::kMapMftZone, x >= 100) << "column " << x;
    // Two yields per mark up to the edge, one mark per cluster here, and the few yields of the
    // base drawing; the whole zone would take twenty times as many.
    EXPECT_LE(b.tk.yields(), 2 * 8 * (394 - 100 + 1) + 8);
}

// A real volume behind the personality: 100000 clusters give 12517 bitmap bytes, 31 bytes and
// 248 clusters per column.
struct VolumeMap : AnalysisBench {
    explicit VolumeMap(MemoryVolumeOptions o = {}) : AnalysisBench(o) {
        std::int64_t start = 0, end = 0;
        // Takes the zone from the volume itself; a volume that reports none gets the empty range 1
        // to 0.
        if (drive.volume->ntfsMftZone(&start, &end)) {
            vs.MftZoneStart = static_cast<std::int32_t>(start);
            vs.MftZoneEnd = static_cast<std::int32_t>(end);
        } else {
            vs.MftZoneStart = 1;
            vs.MftZoneEnd = 0;
        }
    }
    // The test's own version of the cluster to column rule. Dividing by 248.0 keeps the fraction,
    // which integer division would drop before the rounding.
    int column(std::int64_t clus) const { return static_cast<int>(std::nearbyint(clus / 248.0)); }
    const std::vector<Color>& columns() const { return window.Picdepartvolume.columns(); }
};

TEST(RefreshVolumeMap, DrawsBaseZoneAndMft) {
    VolumeMap b;
    // Extents are a first cluster and a length. This one fills columns 0 to 2 completely, and the
    // next covers 124 of the 248 clusters in column 5, hence the half-used green.
    b.drive.volume->addFile("big", {{0, 248 * 3}});
    b.drive.volume->addFile("half", {{248 * 5, 124}});
    EXPECT_EQ(analysis::RefreshVolumeMap(b.wb, "C:"), MapResult::Drawn);
    EXPECT_EQ(b.vs.TotalClusters, 100000);
    EXPECT_EQ(b.window.ClustersPerColumn, 248);
    EXPECT_EQ(b.columns()[0], rgb(0, 255, 0));
    EXPECT_EQ(b.columns()[2], rgb(0, 255, 0));
    EXPECT_EQ(b.columns()[3], analysis::kMapFree);
    EXPECT_EQ(b.columns()[5], rgb(0, 160, 0));

    const auto mftRuns = b.drive.volume->runsOf(*b.drive.volume->find("$MFT"));
    ASSERT_FALSE(mftRuns.empty());
    std::vector<bool> olive(394, false);
    // Steps through each run one column's worth of clusters at a time, with the end included, so a
    // run of exactly 248 clusters marks two columns.
    for (const auto& r : mftRuns)
        for (std::int64_t c = r.lcn; c <= r.lcn + r.length; c += 248) olive[b.column(c)] = true;
    for (int x = 0; x < 394; ++x) {
        const bool inZone = x >= b.column(b.vs.MftZoneStart) && x <= b.column(b.vs.MftZoneEnd);
        // The MFT colour wins where it overlaps the zone. Outside both, want is the column's own
        // colour, so the check that matters there is the one below, that no zone colour has leaked
        // out.
        const Color want = olive[x] ? analysis::kMapMft : inZone ? analysis::kMapMftZone : b.columns()[x];
        EXPECT_EQ(b.columns()[x], want) << "column " << x;
        if (!olive[x] && !inZone) {
            EXPECT_NE(b.columns()[x], analysis::kMapMftZone) << "column " << x;
        }
    }
    EXPECT_TRUE(std::count(olive.begin(), olive.end(), true) > 0);
}

TEST(RefreshVolumeMap, FatVolumeShowsNoMftBarButTheLastZone) {
    MemoryVolumeOptions o;
    o.fileSystem = "FAT32";
    VolumeMap b(o);
    b.vs.FileSystemName = "FAT32";
    // Set after construction, as a zone left by an earlier volume would be. Columns 50 to 60 make
    // the 11 counted below.
    b.vs.MftZoneStart = 248 * 50;
    b.vs.MftZoneEnd = 248 * 60;
    ASSERT_EQ(analysis::RefreshVolumeMap(b.wb, "C:"), MapResult::Drawn);
    EXPECT_EQ(std::count(b.columns().begin(), b.columns().end(), analysis::kMapMft), 0);
    EXPECT_EQ(std::count(b.columns().begin(), b.columns().end(), analysis::kMapMftZone), 11);
}

TEST(RefreshVolumeMap, FailuresShowTheirBoxAndDrawNothing) {
    struct Case {
        const char* name;
        std::string drive;
        bool failBitmap;
        bool zeroClusterSize;
        MapResult result;
        std::string prompt;
    };
    const Case cases[] = {
        {"drive does not open", "Q:", false, false, MapResult::OpenFailed,
         "Error opening the drive.\r\nClose some applications and try again."},
        {"bitmap read fails", "C:", true, false, MapResult::ReadFailed,
         "Error reading the drive information."},
        {"no cluster size", "C:", false, true, MapResult::NoClusters, "Error reading the drive information."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VolumeMap b;
        b.drive.api.zeroClusterSize = c.zeroClusterSize;
        if (c.failBitmap)
            b.drive.volume->failNth(MemoryVolume::Call::ReadBitmap, 1, platform::ERROR_INVALID_HANDLE);
        b.window.Picdepartvolume.setBackColor(rgb(1, 2, 3));
        b.window.Picdepartvolume.Cls();
        // A marker value: when the drive does not open or has no cluster size, the old count must
        // survive. The check is skipped for a failed bitmap read.
        b.vs.TotalClusters = 5;
        EXPECT_EQ(analysis::RefreshVolumeMap(b.wb, c.drive), c.result);
        ASSERT_EQ(b.tk.boxes().size(), 1u);
        EXPECT_EQ(b.tk.boxes()[0].prompt, c.prompt);
        EXPECT_EQ(b.tk.boxes()[0].style, platform::vbOKOnly | platform::vbCritical);
        EXPECT_EQ(b.tk.boxes()[0].title, "Tidewell");
        EXPECT_EQ(b.window.Picdepartvolume.linesDrawn(), 0u);
        if (c.result != MapResult::ReadFailed) {
            EXPECT_EQ(b.vs.TotalClusters, 5);
        }
    }
}

TEST(RedrawMap, MarksListsInOrderAndFragmentedLast) {
    struct Case {
        const char* name;
        bool classesReady;
    };
    for (const Case& c : {Case{"not classified", false}, Case{"classified", true}}) {
        SCOPED_TRACE(c.name);
        MemoryVolumeOptions o;
        o.fileSystem = "FAT32";
        VolumeMap b(o);
        b.vs.FileSystemName = "FAT32";
        MemoryVolume& v = *b.drive.volume;
        // Each extent starts on a multiple of 248, so its mark falls on that exact column with no
        // rounding involved.
        v.addFile("pf", {{248 * 40, 2}});
        v.addDirectory("dir", {{248 * 41, 1}});
        v.addFile("opt", {{248 * 300, 4}});
        v.addFile("frag", {{248 * 200, 2}, {248 * 210, 2}});
        v.addFile("both", {{248 * 100, 1}, {248 * 120, 1}});
        b.vs.PrefetchFiles = {"C:\\pf", ""};
        b.vs.DirsToMove = {"C:\\dir", "", ""};
        // "both" is also in the fragmented list, so column 100 shows which mark is drawn last. The
        // empty entries in these lists must be passed over.
        b.vs.OptimizeFiles = {"C:\\opt", "C:\\both", ""};
        b.vs.FragmentedList.path = {"", "C:\\frag", "C:\\both"};
        b.vs.FragmentedList.count = {"", " 2", " 2"};
        b.vs.ClassesReady = c.classesReady;
        analysis::RedrawMap(b.wb);
        const auto at = [&](int col) { return b.columns()[static_cast<std::size_t>(col)]; };
        // The system and optimize marks depend on ClassesReady, while the fragmented marks below
        // are expected in both cases.
        EXPECT_EQ(at(40) == analysis::kMapSysArea, c.classesReady);
        EXPECT_EQ(at(41) == analysis::kMapSysArea, c.classesReady);
        EXPECT_EQ(at(300) == analysis::kMapOptimize, c.classesReady);
        EXPECT_EQ(at(200), analysis::kMapDefrag);
        EXPECT_EQ(at(100), analysis::kMapDefrag);  // red goes on top of blue
        EXPECT_EQ(b.window.LblRedraw.foreColor(), platform::kLampOff);
    }
}

TEST(RedrawMap, ClickBeforeAnyAnalysisDrawsTheBaseOnly) {
    VolumeMap b;
    b.drive.volume->addFile("a", {{248 * 7, 248}});
    ASSERT_EQ(analysis::RefreshVolumeMap(b.wb, "C:"), MapResult::Drawn);
    const std::vector<Color> base = b.columns();
    // Clears the picture so that the comparison can only succeed if the click draws everything
    // again. With the file lists still empty, the result has to equal the plain refresh.
    b.window.Picdepartvolume.Cls();
    b.window.Picdepartvolume.click();
    EXPECT_EQ(b.columns(), base);
    EXPECT_EQ(b.columns()[7], analysis::kMapUsed);
}

TEST(RedrawMap, ClickDuringADrawingIsIgnored) {
    VolumeMap b;
    // Clicks again from within the drawing that the first click started. Each accepted click reads
    // the bitmap once, so a count of 1 shows that the inner one did nothing, and the later click
    // reaching 2 shows that clicks are accepted again once the drawing ends.
    b.tk.atYield(3, [&] { b.window.Picdepartvolume.click(); });
    b.window.Picdepartvolume.click();
    EXPECT_EQ(b.drive.volume->callCount(MemoryVolume::Call::ReadBitmap), 1);
    b.window.Picdepartvolume.click();
    EXPECT_EQ(b.drive.volume->callCount(MemoryVolume::Call::ReadBitmap), 2);
}

}  // namespace
}  // namespace tw::testing
