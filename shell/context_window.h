// Explorer context-menu entries: the registry routines they are written with and the settings
// window frmContext that lets the user choose which of the six entries exist.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "platform/api.h"
#include "toolkit/toolkit.h"

namespace tw::shell {

// Creates or opens key, sets the REG_SZ value (with its terminating NUL) and closes the key. True when
// the value was written.
bool SetStringValue(platform::Api& api, platform::HKEY hive, const std::string& key,
                    const std::string& valueName, const std::string& value);
// The data of the named value ("" selects the default value), of any length; "" when the key or the
// value cannot be read.
std::string GetStringValue(platform::Api& api, platform::HKEY hive, const std::string& key,
                           const std::string& valueName);
// Deletes key with everything below it. A parent key that cannot be opened is reported with the message
// "Error opening parent key".
void DeleteKey(platform::Api& api, platform::Toolkit& tk, platform::HKEY hive, const std::string& key);
// Deletes everything below key, depth first.
void DeleteSubKeys(platform::Api& api, platform::HKEY hive, const std::string& key);

struct ContextEntry {
    const char* caption;
    const char* verbKey;
    const char* options;
    bool folder;  // folder entries quote the item placeholder
};

// The six entries, by their check box item numbers.
inline constexpr std::array<ContextEntry, 6> kContextEntries = {{
    {"Defrag", "Directory\\shell\\Tidewell Defrag", " /d /dir ", true},
    {"Defrag silent (minimized, low priority then close)", "Directory\\shell\\Tidewell Defrag Background",
     " /min /close /d /dir ", true},
    {"Defrag", "Drive\\shell\\Tidewell Defrag", " /d /drv ", false},
    {"Defrag silent (minimized, low priority then close)", "Drive\\shell\\Tidewell Defrag Background",
     " /min /close /d /drv ", false},
    {"Optimize", "Drive\\shell\\Tidewell Optimize", " /o /drv ", false},
    {"Optimize then shutdown", "Drive\\shell\\Tidewell Optimize Shutdown", " /down /o /drv ", false},
}};

// The command line of entry item for the program file programFile. The program's path is quoted, so a
// folder with a blank in its name cannot make the shell start another program (C:\Program.exe).
std::string contextCommandLine(int item, const std::string& programFile);

class frmContext : public platform::Form {
  public:
    frmContext(platform::Api& api, platform::Toolkit& tk);

    platform::Frame Frame1{*this, "Frame1"};  // "Choose items to display in Explorer context menus"
    platform::Label Label1{*this, "Label1"};  // "Folders:"
    platform::Label Label2{*this, "Label2"};  // "Drives:"
    std::array<std::unique_ptr<platform::CheckBox>, 6> Check1;
    platform::CommandButton cmdOK{*this, "cmdOK"};
    platform::CommandButton cmdCancel{*this, "cmdCancel"};
    platform::CommandButton cmdApply{*this, "cmdApply"};

    // The program file written into the command lines. Empty: the folder of the program (tk.app.path)
    // followed by "\Tidewell.exe", as on Windows; the App on other systems sets the real executable.
    std::string programFile;
    std::string commandProgram() const;

    void Form_Load() override;
    // The close box ends the program as Cancel does: in this mode there is no other window.
    void Form_QueryUnload(bool& cancel, int unloadMode) override;
    void cmdApply_Click();
    void cmdOK_Click();
    void cmdCancel_Click();

  private:
    platform::Api& api_;
    platform::Toolkit& tk_;
};

}  // namespace tw::shell
