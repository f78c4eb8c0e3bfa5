/*
 * Checks the analysis pass from its text and counting helpers up to whole passes on a memory
 * drive. The pass tests build their own bench, place files by hand as runs of clusters, start the
 * pass by the Analyze item or by Analyze_This, and then read the result from the volume state, the
 * labels, the map and the debug log. Files, exclusions and flags have to be in place before the
 * start, because the call returns only when the pass has ended. What holds only during a pass is
 * therefore observed, or a stop requested, from callbacks that the scripted toolkit runs at a
 * yield.
 */
#include "analysis/analysis_pass.h"

#include <gtest/gtest.h>

#include "analysis/cluster_map.h"
#include "analysis/upper_case.h"
#include "tests/analysis/analysis_fixture.h"

namespace tw::testing {
namespace {

using platform::emulated::MemoryVolumeOptions;
using Runs = std::vector<platform::emulated::Run>;

// A pattern matches only when its whole extension equals that of the path, from the last dot to
// the end. The empty pieces in "*.tmp,,*.vhd;" must neither match by themselves nor hide the
// pattern after them, and a path without a dot is never excluded, while "*." does match a name
// that ends in a dot.
TEST(IsExcluded, WholePatternsCaseInsensitive) {
    struct Case {
        const char* text;
        const char* path;
        bool excluded;
    };
    const Case cases[] = {
        {"*.tmp; *.vhd", "C:\\b.TMP", true},
        {"*.tmp; *.vhd", "C:\\b.vhd", true},
        {"*.tmp; *.vhd", "C:\\b.t", false},  // ".t" is a prefix of ".tmp", not a pattern
        {"*.tmp; *.vhd", "C:\\b.tmpx", false},
        {"*.tmp; *.vhd", "C:\\dir\\noext", false},
        {"*.tmp; *.vhd", "C:\\a.vhd\\file", false},  // the extension runs from the last dot
        {"*.tmp;*.VHD", "C:\\x.Vhd", true},
        {"  *.tmp  ", "C:\\x.tmp", true},
        {"*.tmp", "C:\\x.tmp.bak", false},
        {"", "C:\\x.tmp", false},
        {"*.tmp", "", false},
        {"*.", "C:\\x.", true},
        // Commas separate patterns as well, with or without a blank after them.
        {"*.tmp,*.vhd", "C:\\b.vhd", true},
        {"*.tmp,*.vhd", "C:\\b.TMP", true},
        {"*.tmp, *.vhd", "C:\\b.vhd", true},
        {"*.tmp,,*.vhd;", "C:\\b.vhd", true},
        {"*.tmp,*.vhd", "C:\\b.tmp,", false},
        {"*.tmp,*.vhd", "C:\\b.t", false},
        // Letters beyond ASCII fold too: Latin-1, Latin Extended-A, Greek, Cyrillic.
        {"*.CAFÉ", "C:\\x.café", true},
        {"*.café", "C:\\x.CAFÉ", true},
        {"*.CAFE", "C:\\x.café", false},
        {"*.ŁÓDŹ", "C:\\mapa.łódź", true},
        {"*.ΣΧΈΔΙΟ", "C:\\a.σχέδιο", true},
        {"*.ΑΣ", "C:\\a.ας", true},  // final sigma
        {"*.ДОК", "C:\\файл.док", true},
        {"*.ЁЖ", "C:\\x.ёж", true},
        {"*.ÿ", "C:\\x.Ÿ", true},
        {"*.ß", "C:\\x.SS", false},  // one letter for one letter, no expansion
        // Bytes that are not UTF-8 compare as they stand.
        {"*.\xE9", "C:\\x.\xE9", true},
        {"*.\xC9", "C:\\x.\xE9", false},
    };
    // The rows carry no names, so a failure prints the pattern text and the path instead.
    for (const Case& c : cases)
        EXPECT_EQ(analysis::IsExcluded(c.text, c.path), c.excluded) << "'" << c.text << "' on " << c.path;
}

TEST(UpperUtf8, FoldsTheCoveredBlocksAndKeepsEverythingElse) {
    struct Case {
        const char* text;
        const char* upper;
    };
    // In the last rows the literals are split after the escapes because a, b and c are hex digits:
    // written in one piece, the compiler would read them as part of the escape.
    const Case cases[] = {
        {"abc xyz 09", "ABC XYZ 09"},
        {"àéîõü ç ø þ ÷ µ", "ÀÉÎÕÜ Ç Ø Þ ÷ Μ"},
        {"āăąćčďęğīıįłńőœřśšţůűźżžſ", "ĀĂĄĆČĎĘĞĪIĮŁŃŐŒŘŚŠŢŮŰŹŻŽS"},
        {"αβγδεζηθικλμνξοπρςστυφχψω άέήίόύώ", "ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΣΤΥΦΧΨΩ ΆΈΉΊΌΎΏ"},
        {"абвгдежзийклмнопрстуфхцчшщъыьэюя ёђѓєѕіїјљњћќѝўџ ѣ ґ ӂ ӏ ӑ",
         "АБВГДЕЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ ЁЂЃЄЅІЇЈЉЊЋЌЍЎЏ Ѣ Ґ Ӂ Ӏ Ӑ"},
        {"日本 €", "日本 €"},
        // A stray continuation byte, a cut sequence, an overlong form and a surrogate stay as bytes.
        {"\x80" "a\xC3", "\x80" "A\xC3"},
        {"\xC0\xAF" "b", "\xC0\xAF" "B"},
        {"\xED\xA0\x80" "c", "\xED\xA0\x80" "C"},
    };
    for (const Case& c : cases) EXPECT_EQ(analysis::upperUtf8(c.text), c.upper) << c.text;
}

// Builds the layout by hand from runs of first cluster and length, so the counter can be tested
// without a volume. A first cluster of -1 stands for a stretch without clusters.
engine::FileLayout layoutOf(const Runs& runs) {
    engine::FileLayout l;
    l.Path = "C:\\x";
    l.Opened = true;
    std::int64_t vcn = 0;
    for (const auto& r : runs) {
        // An extent stores the file position at which the next one begins, so the length is added
        // before the extent is stored. A hole advances the position too: {100, 5}, {-1, 3}, {105,
        // 5} becomes {5, 100}, {8, -1}, {13, 105}.
        vcn += r.length;
        l.Extents.push_back({vcn, r.lcn});
    }
    l.ExtentCount = static_cast<std::int32_t>(l.Extents.size());
    return l;
}

// Two extents count as one fragment when the second starts where the first ends: 100 + 5 = 105
// joins, 200 does not. A hole between them does not split the file by itself, since the clusters
// on both sides are compared with each other.
TEST(NtfsFragmentCount, AdjacentExtentsAndHoles) {
    struct Case {
        const char* name;
        Runs runs;
        std::int32_t n;
    };
    const Case cases[] = {
        {"back to back", {{100, 5}, {105, 5}}, 1},
        {"apart", {{100, 5}, {200, 5}}, 2},
        {"first extent without clusters", {{-1, 3}, {200, 5}, {400, 1}}, 1},
        {"three extents, two back to back", {{100, 5}, {105, 5}, {300, 5}}, 2},
        {"hole stepped over, contiguous around it", {{100, 5}, {-1, 3}, {105, 5}}, 1},
        {"hole stepped over, apart around it", {{100, 5}, {-1, 3}, {300, 5}}, 2},
        {"trailing hole", {{100, 5}, {200, 5}, {-1, 4}}, 2},
        {"four apart", {{10, 1}, {20, 1}, {30, 1}, {40, 1}}, 4},
    };
    for (const Case& c : cases) {
        AnalysisBench b;
        EXPECT_EQ(analysis::NtfsFragmentCount(b.wb, layoutOf(c.runs)), c.n) << c.name;
        // Even a file of two extents must yield during the count, so that input such as Stop is
        // still served.
        EXPECT_GE(b.tk.yields(), 1) << c.name;
    }
}

// Halves round to the even number: 14.5 gives 14 and 15.5 gives 16, so ordinary rounding up would
// fail the first line. A total of 0 must give 0% instead of a division by zero.
TEST(FreeStatsText, TwoBlanksAndRoundedPercent) {
    EXPECT_EQ(analysis::FreeStatsText(145, 1000), "free:  145 (14%)");
    EXPECT_EQ(analysis::FreeStatsText(155, 1000), "free:  155 (16%)");
    EXPECT_EQ(analysis::FreeStatsText(0, 0), "free:  0 (0%)");
}

// The bench with the file system name taken from the options. The options are copied into the
// base, not moved, because the constructor body still reads them afterwards.
struct Pass : AnalysisBench {
    explicit Pass(MemoryVolumeOptions o = {}) : AnalysisBench(o) { vs.FileSystemName = o.fileSystem; }
    static MemoryVolumeOptions fat() {
        MemoryVolumeOptions o;
        o.fileSystem = "FAT32";
        return o;
    }
    std::string stat(int i) const { return window.LblStats[i]->caption(); }
    // Goes through the menu item, which also hides the job window and clears ClassifyFiles. Tests
    // that need either of them left alone call Analyze_This instead.
    void analyze() { window.cmdanalysemore.click(); }
};

// A result without candidates is one empty row in both columns of the list, not a list without
// rows. Code that counts candidates by the list's size must allow for that row.
TEST(AnalysisPass, NothingFragmented) {
    Pass b;
    b.drive.volume->addFile("a.txt", {{1000, 10}});
    b.drive.volume->addFile("d\\b.txt", {{2000, 10}});
    b.analyze();
    EXPECT_EQ(b.vs.FragmentedList.path, std::vector<std::string>{""});
    EXPECT_EQ(b.vs.FragmentedList.count, std::vector<std::string>{""});
    EXPECT_EQ(b.stat(1), "files: 2");
    EXPECT_EQ(b.stat(2), "dirs: " + std::to_string(b.vs.DirectoryCount));
    EXPECT_EQ(b.stat(4), "fragmented: 0");
    EXPECT_EQ(b.stat(5), "fragments: 0");
    EXPECT_EQ(b.stat(6), "max/file: 0");
    EXPECT_EQ(b.details.Label1[0]->caption(), "[0]");
    // Without ClassifyFiles there are no counts for these two labels, so they show N/A instead of
    // a misleading 0, and the button Command2 stays off.
    EXPECT_EQ(b.details.Label1[1]->caption(), "N/A");
    EXPECT_EQ(b.details.Label1[2]->caption(), "N/A");
    EXPECT_FALSE(b.details.Command2.enabled());
    EXPECT_FALSE(b.details.Command3.enabled());
}

// The same seven files are analyzed under different file systems and exclusions. The file that
// tells the file systems apart is hole.dat: on NTFS 1400 + 5 meets 1405 across the hole, which
// makes one fragment and no candidate, while FAT counts its three extents.
TEST(AnalysisPass, CountsListsAndPublishes) {
    struct Case {
        const char* name;
        MemoryVolumeOptions options;
        std::string exclusion;
        // path -> expected count text in the list (absent when not a candidate)
        std::vector<std::pair<std::string, std::string>> listed;
        // These follow from the listed rows: their number, the sum of their counts and the largest
        // count. Change them together with the files below.
        int fragmented, fragments, largest;
    };
    const Case cases[] = {
        {.name = "NTFS steps over a stretch without clusters",
         .options = {},
         .exclusion = "",
         .listed =
             {{"C:\\three.dat", " 2"}, {"C:\\apart.dat", " 2"}, {"C:\\big.dat", " 10"}, {"C:\\x.tmp", " 2"}},
         .fragmented = 4,
         .fragments = 2 + 2 + 10 + 2,
         .largest = 10},
        {.name = "FAT counts every extent, holes included",
         .options = Pass::fat(),
         .exclusion = "",
         .listed = {{"C:\\three.dat", " 2"},
                    {"C:\\apart.dat", " 2"},
                    {"C:\\big.dat", " 10"},
                    {"C:\\hole.dat", " 3"},
                    {"C:\\x.tmp", " 2"}},
         .fragmented = 5,
         .fragments = 2 + 2 + 10 + 3 + 2,
         .largest = 10},
        {.name = "excluded items count nowhere",
         .options = {},
         .exclusion = "*.tmp; *.DAT",
         .listed = {},
         .fragmented = 0,
         .fragments = 0,
         .largest = 0},
        {.name = "a shorter extension is not excluded by a longer pattern",
         .options = {},
         .exclusion = "*.datx",
         .listed =
             {{"C:\\three.dat", " 2"}, {"C:\\apart.dat", " 2"}, {"C:\\big.dat", " 10"}, {"C:\\x.tmp", " 2"}},
         .fragmented = 4,
         .fragments = 16,
         .largest = 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new bench, so no list, label or map column is carried over from the
        // case before.
        Pass b(c.options);
        auto& v = *b.drive.volume;
        // The volume joins runs that follow each other, as a file system does: three.dat has
        // two extents and adjacent.dat one. hole.dat keeps its stretch without clusters.
        v.addFile("three.dat", {{1000, 5}, {1005, 5}, {3000, 5}});
        v.addFile("apart.dat", {{1100, 5}, {1200, 5}});
        v.addFile("adjacent.dat", {{1300, 5}, {1305, 5}});
        v.addFile("hole.dat", {{1400, 5}, {-1, 3}, {1405, 5}});
        v.addFile("x.tmp", {{1500, 5}, {1600, 5}});
        // Ten runs of 5 clusters start 10 clusters apart, at 4000, 4010 and so on. The gap of 5
        // after each keeps the volume from joining them, so the file has exactly 10 fragments.
        Runs big;
        for (int i = 0; i < 10; ++i) big.push_back({4000 + 10 * i, 5});
        v.addFile("big.dat", big);
        v.addFile("plain.dat", {{5000, 20}});
        b.job.exclusion = c.exclusion;
        b.analyze();

        std::vector<std::pair<std::string, std::string>> rows;
        for (std::size_t i = 0; i < b.vs.FragmentedList.size(); ++i)
            if (!b.vs.FragmentedList.path[i].empty())
                rows.emplace_back(b.vs.FragmentedList.path[i], b.vs.FragmentedList.count[i]);
        auto want = c.listed;
        // The counts are ordered as text, not as numbers: " 10" comes before " 2" because '1' is
        // less than '2', so big.dat precedes the files with two fragments.
        std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.second < y.second; });
        ASSERT_EQ(rows.size(), want.size());
        EXPECT_EQ(b.vs.FragmentedList.path.front(), "");  // the empty row sorts first
        for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].second, want[i].second) << i;
        // The order among rows with equal counts is not fixed, so only the counts were compared in
        // place. Both sides are now sorted by path to compare the complete rows.
        std::sort(rows.begin(), rows.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(rows, want);

        // Exclusion affects the fragment statistics only: the total stays 7 even in the case where
        // every file added is excluded.
        EXPECT_EQ(b.stat(1), "files: 7");
        EXPECT_EQ(b.stat(3), analysis::FreeStatsText(b.vs.FreeClusters, b.vs.TotalClusters));
        EXPECT_EQ(b.stat(4), "fragmented: " + std::to_string(c.fragmented));
        EXPECT_EQ(b.stat(5), "fragments: " + std::to_string(c.fragments));
        EXPECT_EQ(b.stat(6), "max/file: " + std::to_string(c.largest));
        EXPECT_EQ(b.details.Label1[0]->caption(), "[" + std::to_string(c.fragmented) + "]");
        EXPECT_EQ(b.window.caption(), "Volume C:\\");
        EXPECT_TRUE(b.vs.VolumePrepared);
        // Red marks at the first cluster of every candidate.
        for (const auto& [path, count] : c.listed) {
            // The volume knows its files by the path below the root, so the three characters of
            // "C:\" are cut off.
            const auto runs = v.runsOf(*v.find(path.substr(3)));
            // The column is rounded to the nearest one, with halves to even, and not cut off: 2.6
            // columns is column 3. Truncating here would look one column too far left for about
            // half of the clusters.
            const int x = static_cast<int>(
                std::nearbyint(static_cast<double>(runs[0].lcn) / b.window.ClustersPerColumn));
            EXPECT_EQ(b.window.Picdepartvolume.columns()[x], analysis::kMapDefrag) << path;
        }
    }
}

TEST(AnalysisPass, DebugBlockAndFraggedLines) {
    Pass b;
    b.vs.DebugEnabled = true;
    auto& v = *b.drive.volume;
    v.addFile("three.dat", {{1000, 5}, {1005, 5}, {3000, 5}});
    v.addFile("one.dat", {{1100, 5}});
    v.addFile("sub\\two.dat", {{1200, 5}, {1300, 5}});
    // Three extents of which the last two are real fragments: listed with the extent count,
    // counted everywhere else with the fragments.
    v.addFile("sparse.dat", {{1400, 5}, {-1, 3}, {2000, 5}});
    b.analyze();
    const std::string& log = b.log.text();
    EXPECT_NE(log.find("fragged: C:\\three.dat, fragments: 2\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fragged: C:\\sub\\two.dat, fragments: 2\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fragged: C:\\sparse.dat, fragments: 2\r\n"), std::string::npos) << log;
    const auto& list = b.vs.FragmentedList;
    const auto sparse = std::find(list.path.begin(), list.path.end(), "C:\\sparse.dat");
    ASSERT_NE(sparse, list.path.end());
    EXPECT_EQ(list.count[static_cast<std::size_t>(sparse - list.path.begin())], " 3");
    // Two fragments for each of the three files give 6. Summing the list's texts instead would
    // give 7, because sparse.dat is listed with 3.
    EXPECT_EQ(b.stat(5), "fragments: 6");
    EXPECT_EQ(b.stat(6), "max/file: 2");
    // No classification was asked for, so the class counts are 0. The row of 46 asterisks closes
    // the block.
    const std::string block =
        "total files   : 4\r\n"
        "total dirs    : " +
        std::to_string(b.vs.DirectoryCount) + "\r\n" +
        "fragged       : 3\r\n"
        "move_out_files: 0\r\n"
        "optimize_files: 0\r\n"
        "dirs_to_move  : 0\r\n"
        "prefetch_files: 0\r\n"
        "locked  _files: 0\r\n" +
        std::string(46, '*') + "\r\n";
    // Without this check a log shorter than the block would make the unsigned subtraction below
    // wrap around, and substr would throw instead of showing a plain failure.
    ASSERT_GE(log.size(), block.size());
    EXPECT_EQ(log.substr(log.size() - block.size()), block);
    // The constants block comes before the walk's lines.
    EXPECT_LT(log.find("Volume constants for drive: C:\r\n"), log.find("fragged: "));
}

TEST(AnalysisPass, ClassifyModeDrawsNoRedColumns) {
    Pass b;
    b.drive.volume->addFile("apart.dat", {{1100, 5}, {9000, 5}});
    // Set by hand and followed by Analyze_This, since a click on Analyze would clear the flag
    // before the pass.
    b.vs.ClassifyFiles = true;
    b.window.Analyze_This();
    EXPECT_EQ(std::count(b.window.Picdepartvolume.columns().begin(), b.window.Picdepartvolume.columns().end(),
                         analysis::kMapDefrag),
              0);
    // One candidate and the empty row: the fragmented file was found, so the missing red column is
    // due to the mode and not to an empty result.
    EXPECT_EQ(b.vs.FragmentedList.size(), 2u);
    EXPECT_TRUE(b.vs.ClassifyFiles);
    EXPECT_TRUE(b.vs.ClassesReady);
    EXPECT_EQ(b.details.Label1[1]->caption(), "[" + std::to_string(b.vs.OptimizeFilesCount) + "]");
    EXPECT_EQ(b.details.Label1[2]->caption(),
              "[ " + std::to_string(b.vs.DirsToMoveCount + b.vs.PrefetchFilesCount) + "]");
    EXPECT_TRUE(b.details.Command2.enabled());
}

TEST(AnalysisPass, StopDuringTheSlotsLeavesTheOldStatistics) {
    Pass b;
    for (int i = 0; i < 20; ++i)
        b.drive.volume->addFile("f" + std::to_string(i), {{1000 + 20 * i, 5}, {5000 + 20 * i, 5}});
    // A recognisable old text: if the stopped pass published its partial counts, 99 would be
    // overwritten.
    b.window.LblStats[4]->setCaption("fragmented: 99");
    bool stopped = false;
    b.tk.onMsgBox = nullptr;
    // Press Stop once the pass has begun its slots.
    std::function<void()> watch = [&] {
        // The caption must begin with this text, and more than 3 rows must exist, so the stop
        // falls in the middle of the walk. Until then the callback registers itself again for the
        // next yield.
        if (!stopped && b.window.caption().rfind("Analyzing files", 0) == 0 &&
            b.vs.FragmentedList.size() > 3) {
            stopped = true;
            b.vs.StopRequested = true;
        } else {
            b.tk.afterYields(1, watch);
        }
    };
    // Has to be registered before the pass starts, as analyze() does not return until the pass is
    // over.
    b.tk.afterYields(1, watch);
    b.analyze();
    // If the stop never happened, the checks below would judge a completed pass, so the test ends
    // here.
    ASSERT_TRUE(stopped);
    EXPECT_EQ(b.window.LblStats[4]->caption(), "fragmented: 99");
    EXPECT_FALSE(b.vs.VolumePrepared);
    EXPECT_EQ(b.window.caption(), "Volume C:\\");
    // A complete walk would leave 21 rows, the 20 fragmented files and the empty one. Fewer rows
    // prove that the walk was cut short.
    EXPECT_LT(b.vs.FragmentedList.size(), 21u);
    EXPECT_TRUE(b.window.exitmnu.enabled());
}

TEST(AnalyzeSequence, WindowStatesCaptionsAndFlags) {
    Pass b;
    b.drive.volume->addFile("apart.dat", {{1100, 5}, {9000, 5}});
    // The job window is shown, the flag set and Label6 filled beforehand, so that hiding and
    // clearing them can be told from their never having been set.
    b.tk.Show(b.job.form);
    b.vs.ClassifyFiles = true;
    b.window.Label6.setCaption(
        "C: temp 40 \xC2\xB0"
        "C");
    bool sawRunning = false;
    // The running state exists only while the pass is under way, so it is recorded from inside a
    // yield and checked after the return, when the window is idle again.
    b.tk.atYield(2, [&] {
        sawRunning = !b.window.Quitter.enabled() && !b.window.cmdanalysemore.enabled() &&
                     !b.window.cmdDefrag.enabled() && !b.window.SmartOptimize.enabled() &&
                     !b.window.cmdCompact.enabled() && !b.window.exitmnu.enabled() &&
                     b.window.Arretdefrag.enabled() && b.window.Picdepartvolume.enabled() &&
                     b.window.tmrTemperatures.enabled() &&
                     b.window.LblIco[0]->foreColor() == platform::kLampOn &&
                     b.window.LblIco[2]->foreColor() == platform::kLampOff &&
                     b.window.Label6.foreColor() == platform::kLampOn && b.window.Label6.caption().empty();
    });
    b.analyze();
    EXPECT_TRUE(sawRunning);
    EXPECT_FALSE(b.job.form.visible());
    EXPECT_FALSE(b.vs.ClassifyFiles);
    // The two flags differ after an Analyze: the volume counts as prepared, but a run that depends
    // on ClassesReady still has to prepare it again with classification.
    EXPECT_FALSE(b.vs.ClassesReady);
    EXPECT_TRUE(b.vs.VolumePrepared);
    EXPECT_EQ(b.window.caption(), "Volume C:\\");
    EXPECT_EQ(b.window.PB.value(), 0);
    for (auto* m : {&b.window.Quitter, &b.window.cmdanalysemore, &b.window.cmdDefrag, &b.window.SmartOptimize,
                    &b.window.cmdCompact, &b.window.exitmnu})
        EXPECT_TRUE(m->enabled()) << m->name();
    EXPECT_FALSE(b.window.Arretdefrag.enabled());
    EXPECT_FALSE(b.window.tmrTemperatures.enabled());
    EXPECT_EQ(b.window.LblIco[0]->foreColor(), platform::kLampOff);
    EXPECT_EQ(b.window.LblIco[2]->foreColor(), platform::kLampOn);
    EXPECT_EQ(b.window.Label6.foreColor(), platform::kLampOff);
}

// Analyze_This is the bare preparation: the job window and the classify request belong to the
// caller and must survive it. The caption does not, so a caller that wants its own must set it
// again afterwards.
TEST(AnalyzeSequence, AnalyzeThisKeepsTheJobWindowAndClassification) {
    Pass b;
    b.tk.Show(b.job.form);
    b.vs.ClassifyFiles = true;
    b.window.setCaption("Optimizing");
    b.window.Analyze_This();
    EXPECT_TRUE(b.job.form.visible());
    EXPECT_TRUE(b.vs.ClassifyFiles);
    EXPECT_TRUE(b.vs.VolumePrepared);
    EXPECT_EQ(b.window.caption(), "Volume C:\\");  // restored by the pass itself
}

TEST(AnalyzeSequence, UnreadableDriveEndsThePreparationAsStopped) {
    Pass b;
    b.drive.volume->addFile("a.txt", {{1000, 10}});
    // The query itself still succeeds and only the cluster size is 0, so the pass has to check the
    // value and not just the return code.
    b.drive.api.zeroClusterSize = true;
    b.window.Analyze_This();
    ASSERT_EQ(b.tk.boxPrompts(), std::vector<std::string>{"Error reading the drive information."});
    // The failure is passed on as a stop, so a caller that tests for a stopped preparation ends as
    // well instead of working on a drive that was not read.
    EXPECT_TRUE(b.vs.StopRequested);
    EXPECT_FALSE(b.vs.VolumePrepared);
    EXPECT_EQ(b.vs.FileCount, 0);  // no walk
    EXPECT_EQ(b.window.caption(), "Volume C:\\");
    EXPECT_TRUE(b.window.exitmnu.enabled());
}

TEST(AnalyzeSequence, ListsAreEmptiedWithTheirCounts) {
    Pass b;
    // Leftovers of an earlier pass, in the shape the lists have: one path, then the empty last
    // element, with a count of 1.
    b.vs.OptimizeFiles = {"C:\\gone", ""};
    b.vs.OptimizeFilesCount = 1;
    b.vs.PrefetchFiles = {"C:\\gone", ""};
    b.vs.PrefetchFilesCount = 1;
    b.vs.FragmentedList.path = {"C:\\gone", ""};
    b.vs.FragmentedList.count = {" 2", ""};
    b.vs.ClassifyFiles = true;
    b.drive.api.zeroClusterSize = true;  // ends before the walk, so only the emptying shows
    b.analyze();
    EXPECT_FALSE(b.vs.ClassifyFiles);  // an Analyze never classifies, read or not
    EXPECT_TRUE(b.vs.OptimizeFiles.empty());
    EXPECT_EQ(b.vs.OptimizeFilesCount, 0);
    EXPECT_TRUE(b.vs.PrefetchFiles.empty());
    EXPECT_EQ(b.vs.PrefetchFilesCount, 0);
    // The two columns are read by the same index, so they must keep equal lengths even when the
    // pass ends early.
    EXPECT_EQ(b.vs.FragmentedList.path.size(), b.vs.FragmentedList.count.size());
}

}  // namespace
}  // namespace tw::testing
