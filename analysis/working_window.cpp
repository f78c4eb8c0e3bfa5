/*
 * Lays out the working window and switches its controls between the running, idle and no-volume
 * states. The constructor runs before a Workbench is attached, so it touches only the window's own
 * controls; handlers that need the Workbench test wb_ and do nothing without it. Analysis and map
 * requests are passed on to the analysis layer, while closing, resizing and the temperature probe
 * go through hooks that may be unset. Form_Load leaves the window in the idle state.
 */
#include "analysis/working_window.h"

#include "analysis/analysis_pass.h"
#include "analysis/cluster_map.h"
#include "analysis/details_window.h"
#include "analysis/workbench.h"

namespace tw::analysis {

namespace {

using platform::Color;
using platform::kLampOff;
using platform::kLampOn;

// The lamps are glyphs; their colour is what tells on from off.
constexpr const char* kLampGlyph = "\xE2\x97\x8F";  // U+25CF black circle

// Legend geometry (twips): swatches of about 8 x 9 pixels, labels beside them.
constexpr int kSwatchTop = 60;
constexpr int kSwatchW = 120;
constexpr int kSwatchH = 135;
constexpr int kLegendLabelTop = 30;
constexpr int kLegendLabelH = 210;

void placeSwatch(platform::Shape& s, int left, Color fill) {
    s.setGeometry(left, kSwatchTop, kSwatchW, kSwatchH);
    s.setBackColor(fill);
    s.borderColor = kSwatchBorder;
}

void placeLegendLabel(platform::Label& l, int left, int width, const std::string& text) {
    l.setGeometry(left, kLegendLabelTop, width, kLegendLabelH);
    l.setCaption(text);
    l.setBackColor(kLegendBack);
}

}  // namespace

defrag::defrag() : platform::Form("defrag") {
    setCaption("Tidewell");
    clientWidth = 5910;
    clientHeight = 2670;
    // The outer size adds 60 twips on each side and 675 to the height, giving 6030 x 3345.
    setWidth(5910 + 2 * 60);
    setHeight(2670 + 675);

    Quitter.setCaption("Drive");
    Arretdefrag.setCaption("Stop");
    cmdanalysemore.setCaption("Analyze");
    cmdDefrag.setCaption("Defrag");
    SmartOptimize.setCaption("Optimize");
    cmdCompact.setCaption("Compact");
    cmdFull.setCaption("Full");
    minmnu.setCaption("Minimize");
    exitmnu.setCaption("Exit");

    // Legend strip.
    LegendStrip.setGeometry(0, 0, 5910, 270);
    LegendStrip.setBackColor(kLegendBack);
    LegendStrip.borderColor = kLegendBack;
    // The array slots are null until filled here, and placeLegendLabel takes a reference, so this
    // must come before the labels are placed.
    for (int i = 0; i < 4; ++i) Label4[i] = std::make_unique<platform::Label>(*this, "Label4", i);
    placeSwatch(ShpFree, 60, kMapFree);
    placeLegendLabel(*Label4[0], 210, 330, "free");
    placeSwatch(ShpUsed, 570, kMapUsed);
    placeLegendLabel(LblUsed, 720, 360, "used");
    placeSwatch(ShpMftArea, 1110, kMapMftZone);
    // The bar lies on the swatch, 30 twips from its left edge and 15 from its top and bottom, so
    // the zone colour shows around it.
    ShpMft.setGeometry(1140, kSwatchTop + 15, 30, kSwatchH - 30);
    ShpMft.setBackColor(kMapMft);
    ShpMft.borderColor = kMapMft;
    placeLegendLabel(LblMftArea, 1260, 780, "MFT (area)");
    ShpSeparator.setGeometry(2070, 30, 15, 210);
    ShpSeparator.setBackColor(kLegendSeparator);
    ShpSeparator.borderColor = kLegendSeparator;
    placeLegendLabel(LblCandidate, 2145, 1020, "candidate for:");
    placeSwatch(ShpDefrag, 3195, kMapDefrag);
    placeLegendLabel(*Label4[1], 3345, 540, "defrag");
    placeSwatch(ShpOptimize, 3915, kMapOptimize);
    placeLegendLabel(*Label4[2], 4065, 660, "optimize");
    placeSwatch(ShpSysArea, 4755, kMapSysArea);
    placeLegendLabel(*Label4[3], 4905, 900, "sys area");

    // Indicator strip.
    Picture1.setGeometry(0, 255, 5910, 255);
    Picture1.setBackColor(platform::kBlack);
    Picture1.setPixelSize(394, 17);
    const int lampLeft[3] = {60, 300, 540};
    for (int i = 0; i < 3; ++i) {
        LblIco[i] = std::make_unique<platform::Label>(*this, "LblIco", i);
        // Positions below are relative to Picture1: a lamp ends at 15 + 225 = 240, inside the
        // strip's height of 255.
        LblIco[i]->setContainer("Picture1");
        LblIco[i]->setGeometry(lampLeft[i], 15, 210, 225);
        LblIco[i]->setCaption(kLampGlyph);
        LblIco[i]->setBackColor(platform::kBlack);
        LblIco[i]->setForeColor(kLampOff);
    }
    LblRedraw.setContainer("Picture1");
    LblRedraw.setGeometry(3900, 15, 210, 225);
    LblDefrag.setContainer("Picture1");
    LblDefrag.setGeometry(4140, 15, 210, 225);
    for (platform::Label* l : {&LblRedraw, &LblDefrag}) {
        l->setCaption(kLampGlyph);
        l->setBackColor(platform::kBlack);
        l->setForeColor(kLampOff);
    }
    Label6.setContainer("Picture1");
    Label6.setGeometry(4440, 15, 1440, 225);
    // The literal is split because a hex escape takes every hex digit that follows, and C is one;
    // joined, the degree sign's second byte would run into it.
    Label6.setCaption(
        "?: temp ?? \xC2\xB0"
        "C");
    Label6.setBackColor(platform::kBlack);
    Label6.setForeColor(kLampOff);

    // The map: 5910 x 435 twips, 394 x 29 pixels.
    Picdepartvolume.setGeometry(0, 510, 5910, 435);
    Picdepartvolume.setBackColor(kMapFree);
    Picdepartvolume.setPixelSize(5910 / platform::kTwipsPerPixel, 435 / platform::kTwipsPerPixel);

    // Statistics grid: items 1..3 in the upper row, 4..6 in the lower, left to right.
    const int statsLeft[3] = {15, 1980, 3945};
    const int statsTop[2] = {990, 1275};
    const char* statsCaption[7] = {
        "", "files: ", "dirs: ", "free: ", "fragmented: ", "fragments: ", "max/file: "};
    // The column is the remainder and the row the quotient of (i - 1) / 3: item 5 has column 1 and
    // row 1, so left 1980 and top 1275.
    for (int i = 1; i <= 6; ++i) {
        const int left = statsLeft[(i - 1) % 3];
        const int top = statsTop[(i - 1) / 3];
        StatsBox[i] = std::make_unique<platform::Shape>(*this, "StatsBox", i);
        StatsBox[i]->setGeometry(left, top, 1935, 255);
        LblStats[i] = std::make_unique<platform::Label>(*this, "LblStats", i);
        LblStats[i]->setGeometry(left + 30, top + 15, 1935 - 60, 225);
        LblStats[i]->setCaption(statsCaption[i]);
        // i is captured by value, so each label keeps its own number after the loop.
        LblStats[i]->onClick = [this, i] { LblStats_Click(i); };
    }

    // File box and progress strip.
    FileBox.setGeometry(15, 1560, 5865, 780);
    // Inset in FileBox by 60 twips at the sides and 45 above and below.
    etfich.setGeometry(75, 1605, 5745, 690);
    ProgressBarPicBox.setGeometry(15, 2400, 5865, 255);
    ProgressBarPicBox.setPixelSize(391, 17);
    PB.setContainer("ProgressBarPicBox");
    PB.setGeometry(0, 0, 5865, 255);
    PB.setMin(0);
    PB.setValue(0);

    // Off-screen controls, beyond the right edge of the client area.
    ChkNoFileDisplay.setCaption("Silent");
    // Out of view but still in use: silent() reads this box.
    ChkNoFileDisplay.setGeometry(6120, 120, 1200, 255);
    Affiche.setCaption("Afficher pendant");
    Affiche.setGeometry(6120, 420, 1800, 255);
    etreste.setGeometry(6120, 720, 1800, 255);
    lblSummary.setGeometry(6120, 1020, 1800, 255);
    Label2.setCaption("Zone des clusters libres de la partition");
    Label2.setGeometry(6120, 1320, 3000, 255);
    Label3.setCaption("Cluster list");
    Label3.setGeometry(6120, 1620, 1800, 255);
    picImage.setGeometry(6120, 1920, 1800, 600);

    Arretdefrag.setEnabled(false);

    cmdanalysemore.onClick = [this] { cmdAnalyseMore_Click(); };
    Picdepartvolume.onClick = [this] { Picdepartvolume_Click(); };
    for (int i = 0; i < 4; ++i) Label4[i]->onClick = [this, i] { Label4_Click(i); };
}

void defrag::Form_Load() {
    // job is null before attach or without a job window; this window then keeps the position it
    // has.
    platform::Form* job = wb_ && wb_->job ? &wb_->job->jobForm() : nullptr;
    // Shown before its position is read below, where this window is put directly under it: a top
    // of 1000 and a height of 3000 give 4000.
    if (job) wb_->tk().Show(*job, false);
    if (onCreateTemperatures) onCreateTemperatures();
    if (job) {
        setLeft(job->left());
        setTop(job->top() + job->height());
    }
    Picdepartvolume.clearPicture();
    Picdepartvolume.Refresh();
    enterIdleState();
    PB.setMin(0);
    PB.setValue(PB.min());
}

// Without a hook, cancel stays as the caller passed it.
void defrag::Form_QueryUnload(bool& cancel, int unloadMode) {
    if (onQueryUnload) onQueryUnload(cancel, unloadMode);
}

void defrag::Form_Resize() {
    if (onResize) onResize();
}

void defrag::cmdAnalyseMore_Click() {
    if (wb_) AnalyzeFromMenu(*wb_);
}

void defrag::Picdepartvolume_Click() {
    // A click while a drawing yields would start a second full drawing inside the first.
    if (wb_ && mapDrawDepth == 0) analysis::RedrawMap(*wb_);
}

// index is not looked at: each legend label opens the same list.
void defrag::Label4_Click(int index) {
    if (wb_) wb_->details.openWithFragmentedFiles();
}

void defrag::LblStats_Click(int index) {}

void defrag::Analyze_This() {
    // The analysis:: qualifier is needed, as the member of the same name hides the free function
    // inside the class.
    if (wb_) analysis::Analyze_This(*wb_);
}

void defrag::RefreshVolumeMap(const std::string& drive) {
    if (wb_) analysis::RefreshVolumeMap(*wb_, drive);
}

void defrag::RedrawMap() {
    if (wb_) analysis::RedrawMap(*wb_);
}

void defrag::teken_plaatje(std::int32_t& clus, platform::Color kleurtje) {
    if (wb_) analysis::teken_plaatje(*wb_, clus, kleurtje);
}

// Lamps 0 and 2 are set opposite to each other, and Label6 follows lamp 0; LblIco[1] is left
// alone.
void defrag::setLamps(bool running) {
    LblIco[0]->setForeColor(running ? kLampOn : kLampOff);
    LblIco[2]->setForeColor(running ? kLampOff : kLampOn);
    Label6.setForeColor(running ? kLampOn : kLampOff);
}

// Running and idle are mirror images: what a pass locks out the idle window offers, and Stop the
// other way round; the map stays clickable in both.
void defrag::setRunning(bool running) {
    // minmnu is not in the list, so a pass leaves Minimize as it was.
    for (platform::MenuItem* m :
         {&Quitter, &cmdanalysemore, &cmdDefrag, &SmartOptimize, &cmdCompact, &cmdFull, &exitmnu})
        m->setEnabled(!running);
    Arretdefrag.setEnabled(running);
    // Set in both states because enterNoVolumeState disables the map, and this is what brings it
    // back.
    Picdepartvolume.setEnabled(true);
    tmrTemperatures.setEnabled(running);
    setLamps(running);
}

void defrag::enterRunningState() {
    setRunning(true);
}

void defrag::enterIdleState() {
    setRunning(false);
}

// Not built on setRunning, which would enable either the volume commands or Stop. Every control
// set here is set by setRunning too, so entering either other state replaces this one completely.
void defrag::enterNoVolumeState() {
    Quitter.setEnabled(true);
    for (platform::MenuItem* m : {&cmdanalysemore, &cmdDefrag, &SmartOptimize, &cmdCompact, &cmdFull, &Arretdefrag})
        m->setEnabled(false);
    Picdepartvolume.setEnabled(false);
    tmrTemperatures.setEnabled(false);
    setLamps(false);
}

}  // namespace tw::analysis
