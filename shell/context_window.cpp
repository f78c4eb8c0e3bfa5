#include "shell/context_window.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tw::shell {

using platform::DWORD;
using platform::HKEY;
using platform::LONG;

namespace {

constexpr DWORD kNameBuffer = 255;
constexpr DWORD kDataBuffer = 255;
// Key names are at most 255 characters; value names may be longer than the first buffer.
constexpr DWORD kLongNameBuffer = 16384;
// Far beyond any command line; a value that asks for more is given up on like an unreadable one.
constexpr std::size_t kMaxValueBytes = std::size_t{1} << 20;

constexpr LONG code(DWORD e) {
    return static_cast<LONG>(e);
}

}  // namespace

bool SetStringValue(platform::Api& api, HKEY hive, const std::string& key, const std::string& valueName,
                    const std::string& value) {
    HKEY h = 0;
    DWORD disposition = 0;
    if (api.RegCreateKeyExA(hive, key, 0, "", platform::REG_OPTION_NON_VOLATILE,
                            platform::KEY_ALL_ACCESS_0x3F, nullptr, &h,
                            &disposition) != code(platform::ERROR_SUCCESS))
        return false;
    const LONG rc = api.RegSetValueExA(h, valueName, 0, platform::REG_SZ,
                                       reinterpret_cast<const std::uint8_t*>(value.c_str()),
                                       static_cast<DWORD>(value.size() + 1));
    api.RegCloseKey(h);
    return rc == code(platform::ERROR_SUCCESS);
}

std::string GetStringValue(platform::Api& api, HKEY hive, const std::string& key,
                           const std::string& valueName) {
    HKEY h = 0;
    if (api.RegOpenKeyExA(hive, key, 0, platform::KEY_QUERY_VALUE, &h) != code(platform::ERROR_SUCCESS))
        return "";
    std::string remembered;
    std::vector<char> name(kNameBuffer);
    std::vector<std::uint8_t> data(kDataBuffer);
    for (DWORD index = 0;;) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataSize = static_cast<DWORD>(data.size());
        DWORD type = 0;
        const LONG rc =
            api.RegEnumValueA(h, index, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize);
        if (rc == code(platform::ERROR_MORE_DATA) && data.size() < kMaxValueBytes) {
            // A long value (a command in a folder with a long path) is read whole: the same value is
            // asked for again with larger buffers, instead of ending the enumeration there. Every
            // retry at least doubles the data buffer, up to the limit.
            name.resize(std::max<std::size_t>(name.size(), kLongNameBuffer));
            data.resize(std::min(kMaxValueBytes, std::max<std::size_t>(dataSize, data.size() * 2)));
            continue;
        }
        if (rc != code(platform::ERROR_SUCCESS)) break;
        nameLength = std::min<DWORD>(nameLength, static_cast<DWORD>(name.size()));
        dataSize = std::min<DWORD>(dataSize, static_cast<DWORD>(data.size()));
        if (std::string(name.data(), nameLength) == valueName) {
            // The data without its last character, the terminating NUL.
            remembered = dataSize == 0
                             ? std::string()
                             : std::string(reinterpret_cast<const char*>(data.data()), dataSize - 1);
        }
        ++index;
    }
    api.RegCloseKey(h);
    return remembered;
}

void DeleteSubKeys(platform::Api& api, HKEY hive, const std::string& key) {
    HKEY h = 0;
    if (api.RegOpenKeyExA(hive, key, 0, platform::KEY_ALL_ACCESS_0x3F, &h) != code(platform::ERROR_SUCCESS))
        return;
    // Names are collected first: deleting while enumerating would shift the indexes.
    std::vector<std::string> names;
    char buffer[256];
    for (DWORD index = 0;; ++index) {
        std::memset(buffer, 0, sizeof buffer);
        if (api.RegEnumKeyA(h, index, buffer, sizeof buffer) != code(platform::ERROR_SUCCESS)) break;
        names.emplace_back(buffer, strnlen(buffer, sizeof buffer));
    }
    for (const std::string& n : names) {
        DeleteSubKeys(api, hive, key + "\\" + n);
        api.RegDeleteKeyA(h, n);
    }
    api.RegCloseKey(h);
}

void DeleteKey(platform::Api& api, platform::Toolkit& tk, HKEY hive, const std::string& keyIn) {
    std::string key = keyIn;
    if (!key.empty() && key.back() == '\\') key.pop_back();
    DeleteSubKeys(api, hive, key);
    const std::size_t sep = key.rfind('\\');
    if (sep == std::string::npos) {
        api.RegDeleteKeyA(hive, key);
        return;
    }
    HKEY parent = 0;
    if (api.RegOpenKeyExA(hive, key.substr(0, sep), 0, platform::KEY_ALL_ACCESS_0x3F, &parent) !=
        code(platform::ERROR_SUCCESS)) {
        tk.MsgBox("Error opening parent key", platform::vbOKOnly, tk.app.title);
        return;
    }
    api.RegDeleteKeyA(parent, key.substr(sep + 1));
    api.RegCloseKey(parent);
}

std::string contextCommandLine(int item, const std::string& programFile) {
    const ContextEntry& e = kContextEntries[static_cast<std::size_t>(item)];
    return "\"" + programFile + "\"" + e.options + (e.folder ? "\"%1\"" : "%1");
}

frmContext::frmContext(platform::Api& api, platform::Toolkit& tk)
    : platform::Form("frmContext"), api_(api), tk_(tk) {
    setCaption("Context menu items");
    setWidth(5610);
    setHeight(3960);
    clientWidth = 5490;
    clientHeight = 3540;
    Frame1.setCaption("Choose items to display in Explorer context menus");
    Frame1.setGeometry(120, 120, 5250, 2760);
    Label1.setCaption("Folders:");
    Label1.setContainer("Frame1");
    Label1.setGeometry(120, 300, 4900, 255);
    Label2.setCaption("Drives:");
    Label2.setContainer("Frame1");
    Label2.setGeometry(120, 1200, 4900, 255);
    // One column: the two folder items under "Folders:", the four drive items under "Drives:".
    const int tops[6] = {540, 840, 1440, 1740, 2040, 2340};
    for (int i = 0; i < 6; ++i) {
        Check1[i] = std::make_unique<platform::CheckBox>(*this, "Check1", i);
        Check1[i]->setCaption(kContextEntries[static_cast<std::size_t>(i)].caption);
        Check1[i]->setContainer("Frame1");
        Check1[i]->setGeometry(360, tops[i], 4800, 255);
    }
    cmdOK.setCaption("OK");
    cmdOK.setGeometry(1320, 3000, 1215, 375);
    cmdCancel.setCaption("Cancel");
    cmdCancel.setGeometry(2640, 3000, 1215, 375);
    cmdOK.setDefault(true);
    cmdCancel.setCancel(true);
    cmdApply.setCaption("Apply");
    cmdApply.setGeometry(3960, 3000, 1215, 375);

    cmdOK.onClick = [this] { cmdOK_Click(); };
    cmdCancel.onClick = [this] { cmdCancel_Click(); };
    cmdApply.onClick = [this] { cmdApply_Click(); };
}

std::string frmContext::commandProgram() const {
    if (!programFile.empty()) return programFile;
    const std::string& folder = tk_.app.path;
    // A program in a drive root ("C:\") needs no second separator.
    return folder + (!folder.empty() && folder.back() == '\\' ? "" : "\\") + "Tidewell.exe";
}

void frmContext::Form_Load() {
    for (std::size_t i = 0; i < kContextEntries.size(); ++i) {
        const std::string command = GetStringValue(api_, platform::HKEY_CLASSES_ROOT,
                                                   std::string(kContextEntries[i].verbKey) + "\\command", "");
        // Every box is set, not only the ticked ones: a window loaded again shows the registry as it
        // is now, not the boxes left from its last showing.
        Check1[i]->setValue(command.empty() ? platform::vbUnchecked : platform::vbChecked);
    }
}

void frmContext::Form_QueryUnload(bool& cancel, int unloadMode) {
    if (unloadMode == platform::vbFormControlMenu) cmdCancel_Click();
}

void frmContext::cmdApply_Click() {
    const std::string program = commandProgram();
    for (std::size_t i = 0; i < kContextEntries.size(); ++i) {
        if (Check1[i]->value() != platform::vbChecked) continue;
        SetStringValue(api_, platform::HKEY_CLASSES_ROOT,
                       std::string(kContextEntries[i].verbKey) + "\\command", "",
                       contextCommandLine(static_cast<int>(i), program));
    }
    for (std::size_t i = 0; i < kContextEntries.size(); ++i) {
        if (Check1[i]->value() != platform::vbUnchecked) continue;
        DeleteKey(api_, tk_, platform::HKEY_CLASSES_ROOT, kContextEntries[i].verbKey);
    }
}

void frmContext::cmdOK_Click() {
    cmdApply_Click();
    tk_.EndProgram(0);
}

void frmContext::cmdCancel_Click() {
    tk_.EndProgram(0);
}

}  // namespace tw::shell
