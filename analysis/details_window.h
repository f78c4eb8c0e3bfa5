// The fragmented-files window (form `FrmDetails`, caption "View details"): the legend of the
// candidate classes with the counts of the last analysis, a "..." button per class and a list
// of paths.
//
// Control arrays (std::array<std::unique_ptr<...>>, unused slots null):
//   Label4[1] .. Label4[3]   "defrag", "optimize", "sys area"  (swatches Swatch[1] .. Swatch[3])
//   Label1[0] .. Label1[2]   the counts in brackets, written by the analysis pass
#pragma once

#include <array>
#include <memory>

#include "toolkit/toolkit.h"

namespace tw::analysis {

struct Workbench;

class FrmDetails : public platform::Form {
  public:
    FrmDetails();

    void attach(Workbench& wb) { wb_ = &wb; }

    platform::PictureBox Picture1{*this, "Picture1"};
    platform::Label Label5{*this, "Label5"};  // "candidate for:"
    std::array<std::unique_ptr<platform::Shape>, 4> Swatch;
    std::array<std::unique_ptr<platform::Label>, 4> Label4;
    std::array<std::unique_ptr<platform::Label>, 3> Label1;
    platform::CommandButton Command1{*this, "Command1"};  // defrag: no action
    platform::CommandButton Command2{*this, "Command2"};  // optimize candidates
    platform::CommandButton Command3{*this, "Command3"};  // system-area candidates
    platform::ListView ListView1{*this, "ListView1"};     // one column, "Fragmented files"

    // Enables Command2 and Command3 when ClassesReady is set, disables both otherwise.
    void Form_Load() override;
    void Command2_Click();
    void Command3_Click();

    // The legend click of the working window: does nothing unless VolumePrepared or
    // ClassesReady is set; otherwise lists the paths of the FragmentedList in list order and
    // shows the window modally. Every opening starts from an empty list.
    void openWithFragmentedFiles();

  private:
    Workbench* wb_ = nullptr;
};

}  // namespace tw::analysis
