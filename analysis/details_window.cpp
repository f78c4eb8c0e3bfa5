/*
 * Builds the details window and fills its single list view from the lists an analysis left in the
 * shared VolumeState. The window keeps no paths of its own: each way of filling it clears the view
 * and copies one class of candidates afresh. attach must have supplied the Workbench first, as
 * without it the handlers do nothing.
 */
#include "analysis/details_window.h"

#include <string>
#include <vector>

#include "analysis/workbench.h"
#include "analysis/working_window.h"

namespace tw::analysis {

namespace {

// Empty entries are normal here: FragmentedList and PrefetchFiles both carry a spare slot beyond
// their last path.
void addNonEmpty(platform::ListView& view, const std::vector<std::string>& items) {
    for (const std::string& path : items)
        if (!path.empty()) view.Add(path);
}

}  // namespace

FrmDetails::FrmDetails() : platform::Form("FrmDetails") {
    setCaption("View details");
    clientWidth = 7200;
    clientHeight = 4200;
    setWidth(7200 + 2 * 60);
    setHeight(4200 + 405);

    Picture1.setGeometry(0, 0, 7200, 330);
    Picture1.setBackColor(kLegendBack);
    Picture1.setPixelSize(480, 22);
    Label5.setContainer("Picture1");
    Label5.setGeometry(60, 60, 1020, 210);
    Label5.setCaption("candidate for:");

    // Slot 0 is a filler, so that names and colours share the index 1 to 3 of the swatches.
    const char* names[4] = {"", "defrag", "optimize", "sys area"};
    const platform::Color fills[4] = {0, kMapDefrag, kMapOptimize, kMapSysArea};
    platform::CommandButton* buttons[3] = {&Command1, &Command2, &Command3};
    for (int i = 1; i <= 3; ++i) {
        // Each class: swatch, name, count in brackets, "..." button.
        const int left = 1140 + (i - 1) * 2000;
        // The classes start at 1140, 3140 and 5140; the last button ends at 5140 + 1620 + 300 =
        // 7060, inside the picture's width of 7200.
        Swatch[i] = std::make_unique<platform::Shape>(*this, "Swatch", i);
        Swatch[i]->setContainer("Picture1");
        Swatch[i]->setGeometry(left, 90, 120, 135);
        Swatch[i]->setBackColor(fills[i]);
        Swatch[i]->borderColor = kSwatchBorder;
        Label4[i] = std::make_unique<platform::Label>(*this, "Label4", i);
        Label4[i]->setContainer("Picture1");
        Label4[i]->setGeometry(left + 180, 60, 660, 210);
        Label4[i]->setCaption(names[i]);
        // Label1 counts from 0, unlike Swatch and Label4: the defrag count is Label1[0], next to
        // Swatch[1].
        Label1[i - 1] = std::make_unique<platform::Label>(*this, "Label1", i - 1);
        Label1[i - 1]->setContainer("Picture1");
        Label1[i - 1]->setGeometry(left + 870, 60, 720, 210);
        buttons[i - 1]->setContainer("Picture1");
        buttons[i - 1]->setGeometry(left + 1620, 45, 300, 240);
        buttons[i - 1]->setCaption("...");
    }

    ListView1.setGeometry(0, 330, 7200, 3870);
    ListView1.columnHeader = "Fragmented files";

    Command2.onClick = [this] { Command2_Click(); };
    Command3.onClick = [this] { Command3_Click(); };
}

void FrmDetails::Form_Load() {
    // A window not yet attached counts as not ready, which leaves both buttons disabled.
    const bool ready = wb_ && wb_->vs().ClassesReady;
    Command2.setEnabled(ready);
    Command3.setEnabled(ready);
}

void FrmDetails::Command2_Click() {
    if (!wb_) return;
    const engine::VolumeState& vs = wb_->vs();
    ListView1.Clear();
    if (vs.OptimizeFilesCount >= 1) addNonEmpty(ListView1, vs.OptimizeFiles);
}

void FrmDetails::Command3_Click() {
    if (!wb_) return;
    const engine::VolumeState& vs = wb_->vs();
    ListView1.Clear();
    // Prefetch files come first, then directories; together they make up the "sys area" count.
    if (vs.PrefetchFilesCount > 0) addNonEmpty(ListView1, vs.PrefetchFiles);
    if (vs.DirsToMoveCount >= 1) addNonEmpty(ListView1, vs.DirsToMove);
}

void FrmDetails::openWithFragmentedFiles() {
    if (!wb_) return;
    const engine::VolumeState& vs = wb_->vs();
    // Either flag is enough, so the window stays shut only when there is neither a finished
    // preparation nor a classification.
    if (!vs.VolumePrepared && !vs.ClassesReady) return;
    ListView1.Clear();
    // Filled before Show, so the paths are already there when the modal window appears.
    addNonEmpty(ListView1, vs.FragmentedList.path);
    wb_->tk().Show(*this, true);
}

}  // namespace tw::analysis
