// The working window (form `defrag`): menu bar, legend, indicator lamps, the cluster map, the
// statistics grid, the file box and the progress bar, plus the off-screen switches. The engine
// reaches it through WorkingWindowLink; the analysis layer through the handlers below; the runs
// and the health layer wire their own handlers into the hooks and onClick/onTimer of the
// controls.
//
// Control arrays are std::array<std::unique_ptr<...>> indexed by their item numbers; unused
// slots are null:
//   LblIco[0], LblIco[1], LblIco[2]      lamps of the indicator strip
//   Label4[0] .. Label4[3]               legend labels "free", "defrag", "optimize", "sys area"
//   LblStats[1] .. LblStats[6]           statistics labels (slot 0 is null)
//   StatsBox[1] .. StatsBox[6]           the boxes around them (slot 0 is null)
// e.g. `w.LblIco[0]->setForeColor(platform::kLampOn)`, `w.LblStats[3]->caption()`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "toolkit/toolkit.h"

namespace tw::analysis {

struct Workbench;

// Colours of the map and its legend.
inline constexpr platform::Color kMapFree = platform::rgb(0, 64, 0);
inline constexpr platform::Color kMapUsed = platform::rgb(0, 255, 0);
inline constexpr platform::Color kMapMftZone = platform::rgb(255, 255, 192);
inline constexpr platform::Color kMapMft = platform::rgb(192, 192, 0);
inline constexpr platform::Color kMapDefrag = platform::rgb(255, 0, 0);
inline constexpr platform::Color kMapOptimize = platform::rgb(0, 0, 255);
inline constexpr platform::Color kMapSysArea = platform::rgb(192, 192, 255);
inline constexpr platform::Color kLegendBack = platform::rgb(165, 172, 199);
inline constexpr platform::Color kLegendSeparator = platform::rgb(64, 64, 64);
inline constexpr platform::Color kSwatchBorder = platform::rgb(130, 152, 185);

class defrag : public platform::Form, public engine::WorkingWindowLink {
  public:
    defrag();

    // The App constructs the forms, then the Workbench, then attaches it. Handlers that need the
    // volume do nothing before that.
    void attach(Workbench& wb) { wb_ = &wb; }
    Workbench* workbench() const { return wb_; }

    // Menu bar, in menu order.
    platform::MenuItem Quitter{*this, "Quitter"};                // "Drive"
    platform::MenuItem Arretdefrag{*this, "Arretdefrag"};        // "Stop"
    platform::MenuItem cmdanalysemore{*this, "cmdanalysemore"};  // "Analyze"
    platform::MenuItem cmdDefrag{*this, "cmdDefrag"};            // "Defrag"
    platform::MenuItem SmartOptimize{*this, "SmartOptimize"};    // "Optimize"
    platform::MenuItem cmdCompact{*this, "cmdCompact"};          // "Compact"
    platform::MenuItem cmdFull{*this, "cmdFull"};                // "Full"
    platform::MenuItem minmnu{*this, "minmnu"};                  // "Minimize"
    platform::MenuItem exitmnu{*this, "exitmnu"};                // "Exit"

    // Legend strip (top 0, height 270): background, swatches and their labels.
    platform::Shape LegendStrip{*this, "LegendStrip"};
    platform::Shape ShpFree{*this, "ShpFree"};
    platform::Shape ShpUsed{*this, "ShpUsed"};
    platform::Shape ShpMftArea{*this, "ShpMftArea"};
    platform::Shape ShpMft{*this, "ShpMft"};  // the olive bar inside the "MFT (area)" swatch
    platform::Shape ShpSeparator{*this, "ShpSeparator"};
    platform::Shape ShpDefrag{*this, "ShpDefrag"};
    platform::Shape ShpOptimize{*this, "ShpOptimize"};
    platform::Shape ShpSysArea{*this, "ShpSysArea"};
    platform::Label LblUsed{*this, "LblUsed"};               // "used"
    platform::Label LblMftArea{*this, "LblMftArea"};         // "MFT (area)"
    platform::Label LblCandidate{*this, "LblCandidate"};     // "candidate for:"
    std::array<std::unique_ptr<platform::Label>, 4> Label4;  // "free", "defrag", "optimize", "sys area"

    // Indicator strip (top 255, height 255, black).
    platform::PictureBox Picture1{*this, "Picture1"};
    std::array<std::unique_ptr<platform::Label>, 3> LblIco;
    platform::Label LblRedraw{*this, "LblRedraw"};
    platform::Label LblDefrag{*this, "LblDefrag"};
    platform::Label Label6{*this, "Label6"};  // "?: temp ?? °C"

    // The cluster map, 394 x 29 pixels.
    platform::PictureBox Picdepartvolume{*this, "Picdepartvolume"};

    // Statistics grid.
    std::array<std::unique_ptr<platform::Shape>, 7> StatsBox;
    std::array<std::unique_ptr<platform::Label>, 7> LblStats;

    // File box and progress strip.
    platform::Shape FileBox{*this, "FileBox"};
    platform::Label etfich{*this, "etfich"};
    platform::PictureBox ProgressBarPicBox{*this, "ProgressBarPicBox"};
    platform::ProgressBar PB{*this, "PB"};

    // Off-screen controls.
    platform::CheckBox ChkNoFileDisplay{*this, "ChkNoFileDisplay"};  // "Silent": read by the movers
    platform::CheckBox Affiche{*this, "Affiche"};  // "Afficher pendant": refresh the map after every file
    platform::Label etreste{*this, "etreste"};
    platform::Label lblSummary{*this, "lblSummary"};
    platform::Label Label2{*this, "Label2"};
    platform::Label Label3{*this, "Label3"};
    platform::PictureBox picImage{*this, "picImage"};

    // Timers: UpdateTimer 2000 ms (off), tmrTemperatures 30000 ms (off until a pass runs).
    platform::Timer UpdateTimer{*this, "UpdateTimer", 2000};
    platform::Timer tmrTemperatures{*this, "tmrTemperatures", 30000};

    // Clusters per map column of the last base drawing; teken_plaatje divides by it.
    std::int32_t ClustersPerColumn = 0;
    // Drawings of the map in progress (they yield); a click on the map meanwhile is ignored.
    int mapDrawDepth = 0;

    // Hooks of higher layers. Form_QueryUnload and Form_Resize forward to them when set.
    std::function<void(bool& cancel, int unloadMode)> onQueryUnload;
    std::function<void()> onResize;
    // Creates the temperature probe object (Temperatures) when the window loads.
    std::function<void()> onCreateTemperatures;

    // Form events.
    void Form_Load() override;
    void Form_QueryUnload(bool& cancel, int unloadMode) override;
    void Form_Resize() override;

    // Handlers of this layer (wired to onClick in the constructor).
    void cmdAnalyseMore_Click();
    void Picdepartvolume_Click();
    void Label4_Click(int index);
    void LblStats_Click(int index);

    // Public procedures of the window, forwarding to the analysis layer (no-ops before attach).
    void Analyze_This();
    void RefreshVolumeMap(const std::string& drive);
    void RedrawMap();
    void teken_plaatje(std::int32_t& clus, platform::Color kleurtje);

    // Window states.
    // Running: Drive, Analyze, Defrag, Optimize, Compact and Exit disabled; Stop and the map
    // enabled; tmrTemperatures on; LblIco(0) green, LblIco(2) dark green, Label6 green.
    void enterRunningState();
    // Idle with a volume: Drive, Analyze, Defrag, Optimize, Compact, Exit and the map enabled;
    // Stop disabled; tmrTemperatures off; LblIco(0) dark green, LblIco(2) green, Label6 dark green.
    void enterIdleState();
    // No volume: Drive enabled; Analyze, Defrag, Optimize, Compact, Stop and the map disabled;
    // Exit left as it is; tmrTemperatures off; lamps as in the idle state.
    void enterNoVolumeState();

    // WorkingWindowLink.
    void setFileBoxCaption(const std::string& text) override { etfich.setCaption(text); }
    void setMoveLamp(platform::Color color) override { LblDefrag.setForeColor(color); }
    bool silent() const override { return ChkNoFileDisplay.value() == platform::vbChecked; }
    void enableScanTimer(bool on) override { UpdateTimer.setEnabled(on); }
    void setProgressRange(std::int32_t min, std::int32_t max) override {
        PB.setMin(min);
        PB.setMax(max);
    }
    void setProgressValue(std::int32_t value) override { PB.setValue(value); }
    std::int32_t progressValue() const override { return PB.value(); }

  private:
    void setLamps(bool running);
    void setRunning(bool running);
    Workbench* wb_ = nullptr;
};

}  // namespace tw::analysis
