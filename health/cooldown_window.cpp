#include "health/cooldown_window.h"

#include "analysis/workbench.h"
#include "analysis/working_window.h"

namespace tw::health {

namespace {

std::string driveOf(const analysis::Workbench& wb) {
    return wb.engine.vs.DriveRoot.substr(0, 2);
}

void logHotDisk(analysis::Workbench& wb, std::int16_t t) {
    wb.engine.debug(kHotDiskLogPrefix + std::to_string(t));
}

// Label6 with a reading: "C: temp 43 °C".
std::string readingCaption(const analysis::Workbench& wb, std::int16_t t) {
    return driveOf(wb) + " temp " + std::to_string(t) + " °C";
}

// The working window shows a reading (or its absence) with a lit lamp.
void showReading(analysis::Workbench& wb, const std::string& caption) {
    wb.window.Label6.setForeColor(platform::kLampOn);
    wb.window.Label6.setCaption(caption);
}

// The working window stops probing for the rest of the pass; its temperature lamp goes dark.
void switchWatchOff(analysis::defrag& w) {
    w.tmrTemperatures.setEnabled(false);
    w.Label6.setForeColor(platform::kLampOff);
}

}  // namespace

HDDTempWarning::HDDTempWarning() : platform::Form("HDDTempWarning") {
    setCaption("Waiting for disk to cool down ...");
    setWidth(5400);
    setHeight(3300);
    clientWidth = 5280;
    clientHeight = 2880;
    Image1.setGeometry(120, 120, 720, 720);
    Image1.setPixelSize(48, 48);
    LblHDDTemp.setCaption("°C");
    LblHDDTemp.setGeometry(120, 960, 720, 375);
    Label1.setCaption("Tidewell is waiting for the disk to cool off and will automatically continue.");
    Label1.setGeometry(960, 120, 4200, 720);
    Command3.setCaption("&Continue (not recommended)");
    Command3.setGeometry(960, 960, 4200, 375);
    Command2.setCaption("&Stop defragmentation");
    Command2.setGeometry(960, 1440, 4200, 375);
    // Enter takes the safe way out of a hot disk; Esc does what the close box does.
    Command2.setDefault(true);
    Command3.setCancel(true);
    Command1.setCaption("&Disable temp probe (not recommended!)");
    Command1.setToolTip("This will disable the disk temperature monitor.");
    Command1.setGeometry(960, 1920, 4200, 375);

    Command1.onClick = [this] { Command1_Click(); };
    Command2.onClick = [this] { Command2_Click(); };
    Command3.onClick = [this] { Command3_Click(); };
    tmrTemperatures.onTimer = [this] { tmrTemperatures_Timer(); };
}

void HDDTempWarning::Form_Load() {
    if (wb_ == nullptr) return;
    Temperatures = std::make_unique<clsTemperatures>(wb_->api(), wb_->vs());
    Temperatures->HDDTempCritical = [this](std::int16_t t) { Temperatures_HDDTempCritical(t); };
    Temperatures->HDDTempOK = [this](std::int16_t t) { Temperatures_HDDTempOK(t); };
    // A reading without a value neither closes the window nor changes it: it keeps probing.
}

void HDDTempWarning::Form_Unload(bool& cancel) {
    // Closed by any means (also its close box), the window stops probing; it is opened again with its
    // timer set by the working window.
    tmrTemperatures.setEnabled(false);
}

void HDDTempWarning::tmrTemperatures_Timer() {
    if (Temperatures) Temperatures->QueryHDDTemperature();
}

void HDDTempWarning::Temperatures_HDDTempCritical(std::int16_t intTemp) {
    LblHDDTemp.setCaption(std::to_string(intTemp) + "°C");
    if (wb_) logHotDisk(*wb_, intTemp);
}

void HDDTempWarning::Temperatures_HDDTempOK(std::int16_t intTemp) {
    tmrTemperatures.setEnabled(false);
    close();
}

void HDDTempWarning::Command3_Click() {
    tmrTemperatures.setEnabled(false);
    close();
}

void HDDTempWarning::Command2_Click() {
    if (wb_ == nullptr) return close();
    analysis::defrag& w = wb_->window;
    switchWatchOff(w);
    tmrTemperatures.setEnabled(false);
    wb_->vs().StopRequested = true;
    w.etfich.setCaption("");
    w.RefreshVolumeMap(driveOf(*wb_));
    tmrTemperatures.setEnabled(false);
    close();
}

void HDDTempWarning::Command1_Click() {
    if (wb_ != nullptr) switchWatchOff(wb_->window);
    tmrTemperatures.setEnabled(false);
    close();
}

void HDDTempWarning::close() {
    if (wb_ != nullptr) wb_->tk().Unload(*this);
}

void TemperatureWatch::attach(analysis::Workbench& wb, HDDTempWarning& warning) {
    wb_ = &wb;
    warning_ = &warning;
    analysis::defrag& w = wb.window;
    w.onCreateTemperatures = [this] { createProbe(); };
    w.tmrTemperatures.onTimer = [this] { tmrTemperatures_Timer(); };
    if (w.loaded()) createProbe();
}

void TemperatureWatch::createProbe() {
    Temperatures = std::make_unique<clsTemperatures>(wb_->api(), wb_->vs());
    Temperatures->HDDTempOK = [this](std::int16_t t) { Temperatures_HDDTempOK(t); };
    Temperatures->HDDTempNA = [this](std::int16_t t) { Temperatures_HDDTempNA(t); };
    Temperatures->HDDTempCritical = [this](std::int16_t t) { Temperatures_HDDTempCritical(t); };
}

void TemperatureWatch::tmrTemperatures_Timer() {
    if (wb_ == nullptr) return;
    if (!Temperatures) createProbe();
    Temperatures->QueryHDDTemperature();
}

void TemperatureWatch::Temperatures_HDDTempOK(std::int16_t intTemp) {
    showReading(*wb_, readingCaption(*wb_, intTemp));
}

void TemperatureWatch::Temperatures_HDDTempNA(std::int16_t intTemp) {
    showReading(*wb_, driveOf(*wb_) + " temp N/A");
}

void TemperatureWatch::Temperatures_HDDTempCritical(std::int16_t intTemp) {
    const std::string t = std::to_string(intTemp);
    // The caption changes, the lamp's colour does not.
    wb_->window.Label6.setCaption(readingCaption(*wb_, intTemp));
    // The cool-down window is already open and modal: a further hot reading only updates the label.
    if (coolingDown_) return;
    warning_->attach(*wb_);
    warning_->LblHDDTemp.setCaption(t + "°C");
    warning_->tmrTemperatures.setEnabled(true);
    coolingDown_ = true;
    wb_->tk().Show(*warning_, true);
    coolingDown_ = false;
    logHotDisk(*wb_, intTemp);
}

void attachHealth(analysis::Workbench& wb, HDDTempWarning& warning, TemperatureWatch& watch) {
    warning.attach(wb);
    watch.attach(wb, warning);
}

}  // namespace tw::health
