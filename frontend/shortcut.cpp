/*
 * Turns a title typed by the user into a link file on the desktop that starts the program again
 * with a given job line. CreateJobShortcut asks for the title and checks it, then hands it to
 * CreateShortcut, which finds the folder, expands the paths and gives one filled ShortcutSpec to
 * the Api to save. A missing folder and a failed save both come back as the same false, which ends
 * in one message box.
 */
#include "frontend/shortcut.h"

#include <algorithm>
#include <vector>

namespace tw::frontend {

using namespace tw::platform;

namespace {
constexpr DWORD kExpandBufferSize = 500;
}  // namespace

std::string AddSlash(const std::string& path) {
    std::string p = TrimBlanks(path);
    // The empty test must come first, because back() on an empty string is undefined. "C:\Tools"
    // gains a backslash, while "C:\" stays as it is.
    if (p.empty() || p.back() != '\\') p += '\\';
    return p;
}

std::string ExpandEnvStrings(Api& api, const std::string& text) {
    const std::string source = TrimBlanks(text);
    if (source.empty()) return {};
    std::vector<char> buffer(kExpandBufferSize, '\0');
    const DWORD needed = api.ExpandEnvironmentStringsA(source, buffer.data(), kExpandBufferSize);
    // The returned count includes the closing NUL, so 500 still fits and 501 gives an empty
    // result. A count of 0, the sign of failure, passes this test; a buffer left untouched then
    // reads as empty text because it was filled with NULs.
    if (needed > kExpandBufferSize) return {};
    const auto nul = std::find(buffer.begin(), buffer.end(), '\0');
    if (nul == buffer.end()) return {};
    return std::string(buffer.begin(), nul);
}

std::string GetSpecialFolder(Api& api, const std::string& SpcFolder) {
    if (lowerCase(TrimBlanks(SpcFolder)) != "allusersdesktop") return {};
    std::string folder = api.SpecialFolder("AllUsersDesktop");
    if (folder.empty()) folder = api.SpecialFolder("Desktop");
    return folder;
}

bool isUsableShortcutTitle(const std::string& title) {
    if (title.empty() || title == "." || title == "..") return false;
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
    // string would end before it and a title containing NUL would pass.
    return title.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// sName goes into the link path unchecked, so a caller must first put it through
// isUsableShortcutTitle. "Nightly" and the folder "D:\Desk" give "D:\Desk\Nightly.lnk".
bool cShortcut::CreateShortcut(const std::string& sName, const std::string& sPath, const std::string& sArg,
                               const std::string& sDesc, const std::string& sDir, const std::string& sIcon,
                               const std::string& DestLoc, std::int32_t WinStyle) {
    const std::string folder = GetSpecialFolder(api_, DestLoc);
    // Without a folder the link would land at the root of whatever the system makes of "\".
    if (folder.empty()) return false;
    ShortcutSpec s;
    s.linkPath = AddSlash(folder) + sName + ".lnk";
    s.targetPath = ExpandEnvStrings(api_, sPath);
    s.description = sDesc;
    if (!sArg.empty()) s.arguments = ExpandEnvStrings(api_, sArg);
    if (!sDir.empty()) s.workingDirectory = ExpandEnvStrings(api_, sDir);
    if (!sIcon.empty()) s.iconLocation = ExpandEnvStrings(api_, sIcon);
    s.windowStyle = WinStyle;
    return api_.SaveShortcut(s);
}

void CreateJobShortcut(Api& api, Toolkit& tk, const std::string& jobArgs) {
    const std::string title =
        TrimBlanks(tk.InputBox("Enter Title for This Desktop Shortcut:", "Enter Shortcut Title", "Tidewell"));
    // An empty or all-blank answer ends here silently, with nothing written.
    if (title.empty()) return;
    // A title with a path separator would write somewhere else than the desktop, and "." or ".."
    // name no file at all: refuse them before anything is written.
    if (!isUsableShortcutTitle(title)) {
        std::string shown = title;
        std::replace(shown.begin(), shown.end(), '\0', '?');  // a NUL would cut the message short
        tk.MsgBox("The title '" + shown + "' cannot be used as a file name." + "\r\n" +
                      "Leave out the characters / and \\.",
                  vbExclamation, tk.app.title);
        return;
    }
    cShortcut shortcut(api);
    const bool saved = shortcut.CreateShortcut(title, AddSlash(tk.app.path) + tk.app.exeName + ".exe",
                                               jobArgs, "", "", "", "AllUsersDeskTop", 1);
    if (!saved) {
        tk.MsgBox("Desktop shortcut '" + title + "' could not be created.", vbExclamation, tk.app.title);
        return;
    }
    tk.MsgBox("Desktop shortcut '" + title + "' created.", vbInformation, "Shortcut Created");
}

}  // namespace tw::frontend
