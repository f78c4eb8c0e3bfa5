// The cool-down window (form HDDTempWarning): shown modally while the disk is too hot, so the pass
// that yielded to the working window's temperature tick waits inside that yield. It probes on its
// own and closes at the first normal reading; its buttons continue, stop the pass or switch the
// temperature watch off for the rest of the pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "health/temperatures.h"
#include "toolkit/toolkit.h"

namespace tw::analysis {
struct Workbench;
}

namespace tw::health {

inline constexpr const char* kHotDiskLogPrefix = "HD Temp HIGH: ";

class HDDTempWarning : public platform::Form {
  public:
    HDDTempWarning();

    // The App constructs the forms and the Workbench, then attaches it; handlers that reach the
    // working window or the volume state do nothing before that.
    void attach(analysis::Workbench& wb) { wb_ = &wb; }

    platform::Label LblHDDTemp{*this, "LblHDDTemp"};
    platform::Label Label1{*this, "Label1"};
    platform::PictureBox Image1{*this, "Image1"};
    platform::CommandButton Command3{*this, "Command3"};  // "&Continue (not recommended)"
    platform::CommandButton Command2{*this, "Command2"};  // "&Stop defragmentation"
    platform::CommandButton Command1{*this, "Command1"};  // "&Disable temp probe (not recommended!)"
    platform::Timer tmrTemperatures{*this, "tmrTemperatures", 30000};

    // The window's own probe, created when it loads.
    std::unique_ptr<clsTemperatures> Temperatures;

    void Form_Load() override;
    void Form_Unload(bool& cancel) override;

    void tmrTemperatures_Timer();
    void Temperatures_HDDTempCritical(std::int16_t intTemp);
    void Temperatures_HDDTempOK(std::int16_t intTemp);
    void Command1_Click();
    void Command2_Click();
    void Command3_Click();

  private:
    void close();
    analysis::Workbench* wb_ = nullptr;
};

// The working window's side of the watch: its probe (created when the window loads), the tick of
// its tmrTemperatures and the three event handlers that show the reading in Label6 and open the
// cool-down window on a critical one.
class TemperatureWatch {
  public:
    void attach(analysis::Workbench& wb, HDDTempWarning& warning);

    std::unique_ptr<clsTemperatures> Temperatures;

    void tmrTemperatures_Timer();
    void Temperatures_HDDTempOK(std::int16_t intTemp);
    void Temperatures_HDDTempNA(std::int16_t intTemp);
    void Temperatures_HDDTempCritical(std::int16_t intTemp);

    // The cool-down window is open (shown modally from a critical reading of this watch).
    bool coolingDown() const { return coolingDown_; }

  private:
    void createProbe();
    analysis::Workbench* wb_ = nullptr;
    HDDTempWarning* warning_ = nullptr;
    bool coolingDown_ = false;
};

// Wires the temperature watch into the working window (its tmrTemperatures tick and probe creation)
// and attaches the cool-down window. The App owns both objects; they must outlive wb's window.
void attachHealth(analysis::Workbench& wb, HDDTempWarning& warning, TemperatureWatch& watch);

}  // namespace tw::health
