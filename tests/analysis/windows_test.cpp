/*
 * Checks the working window and the details window on scripted toolkit and memory-drive objects,
 * without a real desktop. Some tests build a bare form and read its initial captions, geometry and
 * timers; the others use AnalysisBench, where a click or a Load runs through the attached
 * workbench and engine and leaves its results in the shared volume state. The details window takes
 * its lists from that state, so its tests either run an analysis first or fill the fields by hand.
 * Several tests put controls into a wrong state beforehand, so that a pass shows the code wrote
 * the value.
 */
#include <gtest/gtest.h>

#include "analysis/details_window.h"
#include "analysis/working_window.h"
#include "tests/analysis/analysis_fixture.h"

namespace tw::testing {
namespace {

using platform::ControlKind;

TEST(WorkingWindow, MenuInOrderWithCaptions) {
    analysis::defrag w;
    std::vector<std::pair<std::string, std::string>> menu;
    // Only menu items are kept, in the order controls() yields them. Since whole vectors are
    // compared, an added, missing or moved item fails the test just as a changed caption does.
    for (platform::Control* c : w.controls())
        if (c->kind() == ControlKind::MenuItem) menu.emplace_back(c->name(), c->caption());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Quitter", "Drive"},    {"Arretdefrag", "Stop"},       {"cmdanalysemore", "Analyze"},
        {"cmdDefrag", "Defrag"}, {"SmartOptimize", "Optimize"}, {"cmdCompact", "Compact"},
        {"cmdFull", "Full"},     {"minmnu", "Minimize"},        {"exitmnu", "Exit"},
    };
    EXPECT_EQ(menu, want);
    EXPECT_EQ(w.caption(), "Tidewell");
    EXPECT_EQ(w.clientWidth, 5910);
    EXPECT_EQ(w.clientHeight, 2670);
}

TEST(WorkingWindow, ControlsCaptionsAndGeometry) {
    analysis::defrag w;
    struct Case {
        const platform::Control* control;
        std::string caption;
    };
    // The Label6 text is written as two adjacent literals because a hex escape takes every hex
    // digit that follows: in one literal the C would be read as part of \xB0. \xC2\xB0 is the
    // degree sign in UTF-8.
    const Case captions[] = {
        {w.Label4[0].get(), "free"},
        {&w.LblUsed, "used"},
        {&w.LblMftArea, "MFT (area)"},
        {&w.LblCandidate, "candidate for:"},
        {w.Label4[1].get(), "defrag"},
        {w.Label4[2].get(), "optimize"},
        {w.Label4[3].get(), "sys area"},
        {&w.Label6,
         "?: temp ?? \xC2\xB0"
         "C"},
        {&w.ChkNoFileDisplay, "Silent"},
        {&w.Affiche, "Afficher pendant"},
        {&w.Label2, "Zone des clusters libres de la partition"},
        {&w.Label3, "Cluster list"},
        {w.LblStats[1].get(), "files: "},
        {w.LblStats[6].get(), "max/file: "},
    };
    for (const Case& c : captions) EXPECT_EQ(c.control->caption(), c.caption) << c.control->name();

    struct Box {
        int item, left, top;
    };
    // Three columns and two rows with a gap of 30: a box is 1935 wide and the next starts 1965
    // further on (15, 1980, 3945); it is 255 high and the second row starts 285 lower (990, 1275).
    const Box boxes[] = {{1, 15, 990},  {2, 1980, 990},  {3, 3945, 990},
                         {4, 15, 1275}, {5, 1980, 1275}, {6, 3945, 1275}};
    for (const Box& b : boxes) {
        const platform::Shape& s = *w.StatsBox[b.item];
        EXPECT_EQ(s.index(), b.item);
        EXPECT_EQ(std::vector<int>({s.left(), s.top(), s.width(), s.height()}),
                  std::vector<int>({b.left, b.top, 1935, 255}))
            << "box " << b.item;
        EXPECT_EQ(w.LblStats[b.item]->index(), b.item);
    }
    // Items are numbered from 1 and slot 0 stays null, so a loop over LblStats has to start at 1
    // or test the pointer.
    EXPECT_EQ(w.LblStats[0], nullptr);

    // The map is measured in its own scale units, one for 15 units of the form: 394 * 15 = 5910,
    // the client width.
    EXPECT_EQ(w.Picdepartvolume.scaleWidth(), 394);
    EXPECT_EQ(w.Picdepartvolume.scaleHeight(), 29);
    EXPECT_EQ(w.Picdepartvolume.top(), 510);
    EXPECT_EQ(w.Picdepartvolume.backColor(), analysis::kMapFree);
    EXPECT_EQ(w.Picture1.top(), 255);
    EXPECT_EQ(w.Picture1.backColor(), platform::kBlack);
    // The top must lie in the band from 1560 up to, but not including, 2340, which is below the
    // second row of boxes (1275 + 255 = 1530) and above the progress box at 2400.
    EXPECT_EQ(w.etfich.top() >= 1560 && w.etfich.top() < 1560 + 780, true);
    EXPECT_EQ(w.ProgressBarPicBox.top(), 2400);
    EXPECT_EQ(w.PB.container(), "ProgressBarPicBox");
    for (int i : {0, 1, 2}) EXPECT_EQ(w.LblIco[i]->container(), "Picture1");
    // Off-screen controls sit beyond the client area.
    for (const platform::Control* c : {static_cast<const platform::Control*>(&w.ChkNoFileDisplay),
                                       static_cast<const platform::Control*>(&w.Affiche),
                                       static_cast<const platform::Control*>(&w.picImage)})
        EXPECT_GE(c->left(), 5910) << c->name();

    // The interval is set in advance while the timer stays off; it is switched on through
    // enableScanTimer.
    EXPECT_EQ(w.UpdateTimer.interval(), 2000);
    EXPECT_FALSE(w.UpdateTimer.enabled());
    EXPECT_EQ(w.tmrTemperatures.interval(), 30000);
}

TEST(WorkingWindow, LoadSitsBelowTheJobWindowIdle) {
    AnalysisBench b;
    int probes = 0;
    // The probe is made once the job window shows and before the window moves under it.
    b.window.setTop(12);
    // These checks run inside the Load below. If the callback were not called they would be
    // skipped without a failure, which is why the probe count is checked afterwards.
    b.window.onCreateTemperatures = [&] {
        ++probes;
        EXPECT_TRUE(b.job.form.visible());
        EXPECT_EQ(b.window.top(), 12);
    };
    // Everything from here to the Load leaves traces of an earlier run: a line down column 5 over
    // the full map height of 29, a progress range and value, and an enabled Stop. Loading has to
    // clear them all.
    b.window.Picdepartvolume.MoveToEx(5, 0);
    b.window.Picdepartvolume.LineTo(5, 29);
    b.window.PB.setMin(3);
    b.window.PB.setValue(7);
    b.window.Arretdefrag.setEnabled(true);
    b.tk.Load(b.window);
    EXPECT_TRUE(b.job.form.visible());
    EXPECT_FALSE(b.job.form.modal());
    EXPECT_EQ(b.window.left(), 1200);
    // The top is the job window's top plus its height, 900 + 3300 = 4200, so the two windows touch
    // without overlapping; the left edges are equal.
    EXPECT_EQ(b.window.top(), 900 + 3300);
    EXPECT_EQ(probes, 1);
    EXPECT_EQ(b.window.Picdepartvolume.columns()[5], analysis::kMapFree);
    for (auto* m : {&b.window.Quitter, &b.window.cmdanalysemore, &b.window.cmdDefrag, &b.window.SmartOptimize,
                    &b.window.cmdCompact, &b.window.exitmnu})
        EXPECT_TRUE(m->enabled()) << m->name();
    EXPECT_FALSE(b.window.Arretdefrag.enabled());
    EXPECT_TRUE(b.window.Picdepartvolume.enabled());
    EXPECT_FALSE(b.window.tmrTemperatures.enabled());
    EXPECT_EQ(b.window.LblIco[0]->foreColor(), platform::kLampOff);
    EXPECT_EQ(b.window.LblIco[2]->foreColor(), platform::kLampOn);
    EXPECT_EQ(b.window.Label6.foreColor(), platform::kLampOff);
    EXPECT_EQ(b.window.PB.min(), 0);
    EXPECT_EQ(b.window.PB.value(), 0);
}

TEST(WorkingWindow, States) {
    struct Want {
        // The cases below fill these fields by position, so reordering them changes the meaning of
        // each row without a compile error.
        bool drive, runs, exit, stop, map, timer;
        platform::Color ico0, ico2, label6;
    };
    struct Case {
        const char* name;
        void (analysis::defrag::*enter)();
        // Exit's state before the call matters for the no-volume state only, which leaves it as it
        // was; running turns it off and idle turns it on whatever it was.
        bool exitBefore;
        Want want;
    };
    using platform::kLampOff;
    using platform::kLampOn;
    const Case cases[] = {
        {"running",
         &analysis::defrag::enterRunningState,
         true,
         {false, false, false, true, true, true, kLampOn, kLampOff, kLampOn}},
        {"idle",
         &analysis::defrag::enterIdleState,
         false,
         {true, true, true, false, true, false, kLampOff, kLampOn, kLampOff}},
        {"no volume, Exit enabled",
         &analysis::defrag::enterNoVolumeState,
         true,
         {true, false, true, false, false, false, kLampOff, kLampOn, kLampOff}},
        {"no volume, Exit left disabled",
         &analysis::defrag::enterNoVolumeState,
         false,
         {true, false, false, false, false, false, kLampOff, kLampOn, kLampOff}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        analysis::defrag w;
        w.exitmnu.setEnabled(c.exitBefore);
        // The map starts as the opposite of what is wanted, so a state method that forgot to set
        // it would fail.
        w.Picdepartvolume.setEnabled(!c.want.map);
        (w.*c.enter)();
        EXPECT_EQ(w.Quitter.enabled(), c.want.drive);
        for (auto* m : {&w.cmdanalysemore, &w.cmdDefrag, &w.SmartOptimize, &w.cmdCompact})
            EXPECT_EQ(m->enabled(), c.want.runs) << m->name();
        EXPECT_EQ(w.exitmnu.enabled(), c.want.exit);
        EXPECT_EQ(w.Arretdefrag.enabled(), c.want.stop);
        EXPECT_EQ(w.Picdepartvolume.enabled(), c.want.map);
        EXPECT_EQ(w.tmrTemperatures.enabled(), c.want.timer);
        EXPECT_EQ(w.LblIco[0]->foreColor(), c.want.ico0);
        EXPECT_EQ(w.LblIco[2]->foreColor(), c.want.ico2);
        EXPECT_EQ(w.Label6.foreColor(), c.want.label6);
        // Minimize has no column in the table because it stays enabled in all of these states.
        EXPECT_TRUE(w.minmnu.enabled());
    }
}

TEST(WorkingWindow, EngineLinkReachesTheControls) {
    analysis::defrag w;
    // The calls go through the engine's interface, not the form's own type, so this also covers
    // the overrides the engine reaches.
    engine::WorkingWindowLink& link = w;
    link.setFileBoxCaption("C:\\a.txt");
    EXPECT_EQ(w.etfich.caption(), "C:\\a.txt");
    link.setMoveLamp(platform::kLampOn);
    EXPECT_EQ(w.LblDefrag.foreColor(), platform::kLampOn);
    EXPECT_FALSE(link.silent());
    w.ChkNoFileDisplay.setValue(platform::vbChecked);
    EXPECT_TRUE(link.silent());
    link.enableScanTimer(true);
    EXPECT_TRUE(w.UpdateTimer.enabled());
    link.setProgressRange(0, 40);
    link.setProgressValue(12);
    EXPECT_EQ(w.PB.max(), 40);
    EXPECT_EQ(link.progressValue(), 12);
}

TEST(WorkingWindow, StatisticsClickChangesNothing) {
    AnalysisBench b;
    // Two separate runs make the file fragmented, so the statistics and the map hold something a
    // click could disturb.
    b.drive.volume->addFile("a", {{1000, 2}, {2000, 2}});
    b.window.cmdanalysemore.click();
    std::vector<std::string> before;
    // Caption and enabled flag are joined into one string for each control, so one vector
    // comparison finds a change in either.
    for (platform::Control* c : b.window.controls())
        before.push_back(c->caption() + (c->enabled() ? "+" : "-"));
    const auto columns = b.window.Picdepartvolume.columns();
    const auto yields = b.tk.yields();
    for (int i = 1; i <= 6; ++i) b.window.LblStats[i]->click();
    std::vector<std::string> after;
    for (platform::Control* c : b.window.controls())
        after.push_back(c->caption() + (c->enabled() ? "+" : "-"));
    EXPECT_EQ(after, before);
    EXPECT_EQ(b.window.Picdepartvolume.columns(), columns);
    EXPECT_EQ(b.tk.yields(), yields);
    // The toolkit may have shown other windows during the analysis, so the list need not be empty;
    // its last entry just must not be the details window.
    EXPECT_TRUE(b.tk.shown.empty() || b.tk.shown.back().first != "FrmDetails");
}

TEST(DetailsWindow, Captions) {
    analysis::FrmDetails d;
    EXPECT_EQ(d.caption(), "View details");
    EXPECT_EQ(d.Label5.caption(), "candidate for:");
    EXPECT_EQ(d.Label4[1]->caption(), "defrag");
    EXPECT_EQ(d.Label4[2]->caption(), "optimize");
    EXPECT_EQ(d.Label4[3]->caption(), "sys area");
    EXPECT_EQ(d.Swatch[1]->backColor(), analysis::kMapDefrag);
    EXPECT_EQ(d.Swatch[2]->backColor(), analysis::kMapOptimize);
    EXPECT_EQ(d.Swatch[3]->backColor(), analysis::kMapSysArea);
    for (auto* c : {&d.Command1, &d.Command2, &d.Command3}) EXPECT_EQ(c->caption(), "...");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.Label1[i]->caption(), "");
    EXPECT_EQ(d.ListView1.columnHeader, "Fragmented files");
}

// Opens the details window from a legend label and records what it lists while it is open.
struct Details : AnalysisBench {
    // One entry for each modal opening, copied while the window is open, so later openings cannot
    // alter what was recorded.
    std::vector<std::vector<std::string>> seen;
    // Optional hook that runs after the list is recorded and before the window is hidden, for
    // checks that need the window open.
    std::function<void()> inside;
    Details() {
        // The callback holds this, so a Details must stay where it was built; a copy's callback
        // would still write to the original.
        tk.onModal = [this](platform::Form& f) {
            seen.push_back(details.ListView1.items());
            if (inside) inside();
            tk.Hide(f);
        };
    }
};

TEST(DetailsWindow, NothingBeforeAnAnalysis) {
    for (int label = 0; label < 4; ++label) {
        Details b;
        // A filled list alone must not open the window: no analysis has run on this bench, and the
        // click has to notice that rather than look at the list.
        b.vs.FragmentedList.path = {"C:\\stale", ""};
        b.window.Label4[label]->click();
        EXPECT_TRUE(b.seen.empty());
        EXPECT_TRUE(b.tk.shown.empty());
    }
}

TEST(DetailsWindow, OpensWithTheFragmentedFilesInListOrder) {
    Details b;
    auto& v = *b.drive.volume;
    v.addFile("ten.dat", [] {
        std::vector<platform::emulated::Run> r;
        // Runs start ten clusters apart and are five long (1000, 1010, up to 1090), so none
        // touches the next and the file has exactly ten pieces. The file below gets nine the same
        // way.
        for (int i = 0; i < 10; ++i) r.push_back({1000 + 10 * i, 5});
        return r;
    }());
    v.addFile("nine.dat", [] {
        std::vector<platform::emulated::Run> r;
        for (int i = 0; i < 9; ++i) r.push_back({3000 + 10 * i, 5});
        return r;
    }());
    v.addFile("two.dat", {{5000, 2}, {6000, 2}});
    b.window.cmdanalysemore.click();
    // Starts as true, the opposite of what is expected, so the check also fails if the hook never
    // runs.
    bool command2Enabled = true;
    b.inside = [&] { command2Enabled = b.details.Command2.enabled(); };
    b.window.Label4[2]->click();
    b.window.Label4[0]->click();
    ASSERT_EQ(b.seen.size(), 2u);
    // By count text: " 10" < " 2" < " 9".
    const std::vector<std::string> want = {"C:\\ten.dat", "C:\\two.dat", "C:\\nine.dat"};
    EXPECT_EQ(b.seen[0], want);
    EXPECT_EQ(b.seen[1], want);  // every opening starts empty
    EXPECT_FALSE(command2Enabled);
    // The analysis was started without asking for file classes, so there are no candidate counts
    // to show and the button for them is disabled.
    EXPECT_EQ(b.details.Label1[1]->caption(), "N/A");
    EXPECT_EQ(b.details.Label1[2]->caption(), "N/A");
    ASSERT_FALSE(b.tk.shown.empty());
    EXPECT_EQ(b.tk.shown.back(), (std::pair<std::string, bool>("FrmDetails", true)));
}

TEST(DetailsWindow, CandidateButtons) {
    struct Case {
        const char* name;
        std::vector<std::string> optimize, prefetch, dirs;
        int optimizeCount, prefetchCount, dirsCount;
        std::vector<std::string> command2, command3;
    };
    // Blank entries are skipped and do not end a list: "C:\\o1", "", "C:\\o2", "" gives two lines.
    // The counts decide whether a list is used at all, so names with a count of 0 give nothing,
    // and directories are still listed when the prefetch count is 0.
    const Case cases[] = {
        {"prefetch files before directories",
         {"C:\\o1", "", "C:\\o2", ""},
         {"C:\\p1", "C:\\p2", ""},
         {"C:\\d1", "", ""},
         2,
         2,
         1,
         {"C:\\o1", "C:\\o2"},
         {"C:\\p1", "C:\\p2", "C:\\d1"}},
        {"zero counts list nothing", {"C:\\o1", ""}, {"C:\\p1", ""}, {"C:\\d1", ""}, 0, 0, 0, {}, {}},
        {"directories alone", {}, {""}, {"C:\\d1", "C:\\d2", ""}, 0, 0, 2, {}, {"C:\\d1", "C:\\d2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnalysisBench b;
        b.vs.OptimizeFiles = c.optimize;
        b.vs.PrefetchFiles = c.prefetch;
        b.vs.DirsToMove = c.dirs;
        b.vs.OptimizeFilesCount = c.optimizeCount;
        b.vs.PrefetchFilesCount = c.prefetchCount;
        b.vs.DirsToMoveCount = c.dirsCount;
        // Stands in for an analysis that sorted files into classes; the counts and lists above are
        // set by hand. It is set before the Load, after which Command2 has to be enabled.
        b.vs.ClassesReady = true;
        b.tk.Load(b.details);
        ASSERT_TRUE(b.details.Command2.enabled());
        // A leftover line that the click has to remove: the buttons replace the list and do not
        // add to it. In the first case Command3 must likewise show no "C:\\o1" from the click
        // before.
        b.details.ListView1.Add("old");
        b.details.Command2.click();
        EXPECT_EQ(b.details.ListView1.items(), c.command2);
        b.details.Command3.click();
        EXPECT_EQ(b.details.ListView1.items(), c.command3);
        b.details.Command1.click();  // no action
        EXPECT_EQ(b.details.ListView1.items(), c.command3);
    }
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

TEST(DetailsWindow, AfterAnOptimizePreparationPrefetchFilesComeFirst) {
    AnalysisBench b;
    auto& v = *b.drive.volume;
    v.addFile("WINDOWS\\app.exe", {{3000, 4}, {3500, 4}});  // fragmented as well
    v.addDirectory("Data", {{3100, 1}});
    const std::string layout = "[OptimalLayoutFile]\r\nC:\\WINDOWS\\app.exe\r\n";
    // The file is created with the size of the text before the text is stored, and it names
    // app.exe, which is what makes that file a prefetch candidate.
    v.setContent(v.addFile("WINDOWS\\Prefetch\\layout.ini", {{3200, 1}}, layout.size()), layout);
    // Has to be set before the analysis, which sorts files into classes during its pass; the
    // details window reads the result afterwards.
    b.vs.ClassifyFiles = true;
    b.window.Analyze_This();
    ASSERT_TRUE(b.vs.ClassesReady);
    // Only a lower bound, as the volume also holds the WINDOWS and Prefetch folders besides Data;
    // the checks below use the counted values instead of fixed ones.
    ASSERT_GE(b.vs.DirsToMoveCount, 1);
    b.tk.Load(b.details);
    b.details.Command3.click();
    const auto& items = b.details.ListView1.items();
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(items.front(), "C:\\WINDOWS\\app.exe");
    // The number of lines equals the sum of both counts, so neither blank entries nor duplicates
    // may slip into the list; the caption shows the same sum, for example "[ 3]" for 1 and 2.
    EXPECT_EQ(static_cast<std::int32_t>(items.size()), b.vs.PrefetchFilesCount + b.vs.DirsToMoveCount);
    EXPECT_NE(std::find(items.begin(), items.end(), "C:\\Data"), items.end());
    EXPECT_EQ(b.details.Label1[2]->caption(),
              "[ " + std::to_string(b.vs.DirsToMoveCount + b.vs.PrefetchFilesCount) + "]");
    // A listed file that is fragmented stands in both lists.
    const auto& fragmented = b.vs.FragmentedList.path;
    EXPECT_NE(std::find(fragmented.begin(), fragmented.end(), "C:\\WINDOWS\\app.exe"), fragmented.end());
}

}  // namespace
}  // namespace tw::testing
