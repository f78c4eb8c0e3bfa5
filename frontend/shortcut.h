// Desktop job shortcuts: the shortcut object, the special folders, and two small path routines.
#pragma once

#include <cstdint>
#include <string>

#include "frontend/text.h"
#include "platform/api.h"
#include "toolkit/toolkit.h"

namespace tw::frontend {

// The path trimmed of outer blanks and ending in a backslash; an empty path becomes "\".
std::string AddSlash(const std::string& path);

// Environment references expanded through a 500-character buffer; empty when the text is empty
// or the expansion does not fit.
std::string ExpandEnvStrings(platform::Api& api, const std::string& text);

// The folder behind a key; only "AllUsersDeskTop" is known (any case, outer blanks ignored): the
// all-users desktop, or the user's desktop when the system reports none. Empty otherwise.
std::string GetSpecialFolder(platform::Api& api, const std::string& SpcFolder);

// True when the title can stand as a file name: not empty, not "." or "..", no "/", "\" or NUL.
bool isUsableShortcutTitle(const std::string& title);

class cShortcut {
  public:
    explicit cShortcut(platform::Api& api) : api_(api) {}
    // Writes sName + ".lnk" into the folder DestLoc names. Returns false when the shortcut could
    // not be saved (no folder, or the save failed), so the caller can say so.
    bool CreateShortcut(const std::string& sName, const std::string& sPath, const std::string& sArg,
                        const std::string& sDesc, const std::string& sDir, const std::string& sIcon,
                        const std::string& DestLoc, std::int32_t WinStyle);

  private:
    platform::Api& api_;
};

// The job window's "Create desktop shortcut Job" button: asks for a title, writes the shortcut
// with jobArgs as its arguments and tells the user the outcome.
void CreateJobShortcut(platform::Api& api, platform::Toolkit& tk, const std::string& jobArgs);

}  // namespace tw::frontend
