/*
 * Checks how analysis::ComputeVolumeZones derives the end reserve and the optimize area from a
 * volume's cluster figures, and how LogVolumeConstants prints them. An emulated volume supplies
 * the total, free and per-cluster figures, the results land in b.vs, and warnings go to b.log when
 * debugging is enabled. ComputeVolumeZones returns the total cluster count, or 0 when the drive
 * gives no usable figures, in which case b.vs keeps its old values. LogVolumeConstants prints what
 * b.vs holds, so it has to run second.
 */
#include "analysis/zones.h"

#include <gtest/gtest.h>

#include "tests/analysis/analysis_fixture.h"

namespace tw::testing {
namespace {

using platform::emulated::MemoryVolumeOptions;

// Leaving out the MFT means no clusters are taken up front, so the free count is exactly the total
// minus what a test marks as used.
MemoryVolumeOptions plainVolume(std::int64_t total, std::uint32_t sectorsPerCluster) {
    MemoryVolumeOptions o;
    o.totalClusters = total;
    o.sectorsPerCluster = sectorsPerCluster;
    o.withMft = false;
    return o;
}

TEST(ComputeVolumeZones, FiguresZonesAndWarnings) {
    struct Case {
        const char* name;
        std::int64_t total;
        std::int64_t used;
        // Rows that leave out spc, windowsDir and drive describe drive C: with 8 sectors per
        // cluster and Windows on D:, so it is not the system volume.
        std::uint32_t spc = 8;
        const char* windowsDir = "D:\\WINDOWS";
        const char* drive = "C:";
        std::int32_t endReserved;
        std::int32_t optimizeArea;
        std::string log;
    };
    // The full reserve is 10000000 sectors, or 20000000 on the system volume: 1250000 and 2500000
    // clusters of 8 sectors. It is cut to two thirds of the free clusters only when it exceeds all
    // of them. The system row shows the difference: 2500000 is more than two thirds of its 2999000
    // free clusters but still fits, so it stands. The divisions keep their fractions until the
    // final rounding: 855 / 4 * 2 is 427.5, where whole-number steps would give 426.
    const Case cases[] = {
        {.name = "reserve capped at two thirds of the free clusters",
         .total = 100000,
         .used = 30000,
         .endReserved = 46667,  // 70000 / 3 * 2 = 46666.67
         .optimizeArea = 15000,
         .log = "Warning, sys space low!: 46667\r\n"},
        {.name = "other volume, 4 KB clusters",
         .total = 2000000,
         .used = 0,
         .endReserved = 1250000,
         .optimizeArea = 0,
         .log = ""},
        {.name = "system volume, 4 KB clusters",
         .total = 3000000,
         .used = 1000,
         .windowsDir = "C:\\WINDOWS",
         .endReserved = 2500000,
         .optimizeArea = 500,
         .log = ""},
        {.name = "lower-case drive is not the system volume",
         .total = 3000000,
         .used = 0,
         .windowsDir = "C:\\WINDOWS",
         .drive = "c:",
         .endReserved = 1250000,
         .optimizeArea = 0,
         .log = ""},
        {.name = "14.5 % free rounds to 14",
         .total = 1000,
         .used = 855,
         .endReserved = 97,    // 145 / 3 * 2 = 96.67
         .optimizeArea = 428,  // 855 / 4 * 2 = 427.5, halves to even
         .log = "Warning, free space low!: 14\r\nWarning, sys space low!: 97\r\n"},
        {.name = "15 % free gives no low-space line",
         .total = 1000,
         .used = 850,
         .endReserved = 100,
         .optimizeArea = 425,
         .log = "Warning, sys space low!: 100\r\n"},
        {.name = "optimize area halves to even",
         .total = 1000,
         .used = 599,
         .endReserved = 267,   // 401 / 3 * 2 = 267.33
         .optimizeArea = 300,  // 599 / 4 * 2 = 299.5
         .log = "Warning, sys space low!: 267\r\n"},
        {.name = "one sector per cluster",
         .total = 30000000,
         .used = 0,
         .spc = 1,
         .endReserved = 10000000,
         .optimizeArea = 0,
         .log = ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisBench b(plainVolume(c.total, c.spc));
        if (c.used > 0) b.drive.volume->markUsed(0, c.used);
        // The reserve depends on whether Windows lives on the tested drive, so the folder must be
        // set before the call.
        b.drive.api.setWindowsDirectory(c.windowsDir);
        b.vs.DebugEnabled = true;
        EXPECT_EQ(analysis::ComputeVolumeZones(b.engine, c.drive), c.total);
        EXPECT_EQ(b.vs.TotalClusters, c.total);
        EXPECT_EQ(b.vs.FreeClusters, c.total - c.used);
        EXPECT_EQ(b.vs.SectorsPerCluster, static_cast<std::int32_t>(c.spc));
        EXPECT_EQ(b.vs.EndReserved, c.endReserved);
        EXPECT_EQ(b.vs.OptimizeArea, c.optimizeArea);
        EXPECT_EQ(b.log.text(), c.log);
    }
}

TEST(ComputeVolumeZones, WarningsOnlyWithDebugEnabled) {
    AnalysisBench b(plainVolume(1000, 8));
    // Only 10 % is free and the reserve is cut to 100 / 3 * 2 = 66.67, rounded to 67. Both
    // warnings would apply, yet the log stays empty because debugging was not switched on.
    b.drive.volume->markUsed(0, 900);
    EXPECT_EQ(analysis::ComputeVolumeZones(b.engine, "C:"), 1000);
    EXPECT_EQ(b.vs.EndReserved, 67);
    EXPECT_EQ(b.log.text(), "");
}

TEST(ComputeVolumeZones, UnreadableDriveLeavesFiguresAlone) {
    struct Case {
        const char* name;
        MemoryVolumeOptions options;
        const char* drive;
        bool zeroClusterSize = false;
    };
    const Case cases[] = {
        {"no such drive", plainVolume(1000, 8), "Q:"},
        {"zero sectors per cluster", plainVolume(1000, 8), "C:", true},
        {"zero clusters", plainVolume(0, 8), "C:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisBench b(c.options);
        b.drive.api.zeroClusterSize = c.zeroClusterSize;
        b.vs.DebugEnabled = true;
        // Five different marker values, so a field that is cleared, overwritten or mixed up with
        // another shows up in the checks below.
        b.vs.TotalClusters = 11;
        b.vs.FreeClusters = 7;
        b.vs.SectorsPerCluster = 2;
        b.vs.EndReserved = 5;
        b.vs.OptimizeArea = 3;
        EXPECT_EQ(analysis::ComputeVolumeZones(b.engine, c.drive), 0);
        EXPECT_EQ(b.vs.TotalClusters, 11);
        EXPECT_EQ(b.vs.FreeClusters, 7);
        EXPECT_EQ(b.vs.SectorsPerCluster, 2);
        EXPECT_EQ(b.vs.EndReserved, 5);
        EXPECT_EQ(b.vs.OptimizeArea, 3);
        // Debugging is on, so an empty log means the failed call returned before it reached the
        // warnings.
        EXPECT_EQ(b.log.text(), "");
    }
}

TEST(LogVolumeConstants, SixAlignedLinesFromTheVolume) {
    const std::int64_t total = 250000, used = 40000;
    AnalysisBench b(plainVolume(total, 8));
    b.drive.volume->markUsed(0, used);
    // ComputeVolumeZones does not work out the MFT zone. These values are set by hand and must
    // come through unchanged as 62500-93750.
    b.vs.MftZoneStart = 62500;
    b.vs.MftZoneEnd = 93750;
    analysis::ComputeVolumeZones(b.engine, "C:");
    analysis::LogVolumeConstants(b.engine, "C:");
    // Computed here from the volume: the full reserve of a non-system volume, 10000000 sectors
    // in 8-sector clusters, exceeds the free clusters, so two thirds of them are reserved.
    const std::int64_t freeClusters = total - used;
    ASSERT_GT(10000000 / 8, freeClusters);
    // 210000 free clusters give 140000, and 40000 used clusters give an optimize area of 20000.
    // Both divide evenly, so whole-number arithmetic here agrees with the rounding in the code
    // under test.
    const std::int64_t endReserved = freeClusters * 2 / 3;
    const std::int64_t optimizeArea = used / 2;
    // The whole log is compared. Debugging is not switched on, so the six lines must appear
    // without it, and the low sys space warning that the cut reserve would otherwise cause must be
    // absent.
    EXPECT_EQ(b.log.text(),
              "Volume constants for drive: C:\r\n"
              "total clusters: " +
                  std::to_string(total) + "\r\n" + "free clusters : " + std::to_string(freeClusters) +
                  "\r\n" +
                  "mftreserved  : 62500-93750\r\n"
                  "end reserved  : " +
                  std::to_string(endReserved) + "\r\n" + "optimize area : " + std::to_string(optimizeArea) +
                  "\r\n");
}

}  // namespace
}  // namespace tw::testing
