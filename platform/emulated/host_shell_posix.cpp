// Shell, registry and text calls of the POSIX host: the tray icon, opening web and mail links, the
// desktop folder and its launchers, the registry store and the OEM code page.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/emulated/host_services.h"
#include "platform/records.h"

namespace tw::platform::emulated {

namespace {

// Only the bytes A to Z change, so multi-byte UTF-8 characters pass through whole and the locale
// plays no part. The length stays the same.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && lowerAscii(s.substr(0, prefix.size())) == prefix;
}

// As above, suffix must be in lower case. The size test comes first because the subtraction after
// it would wrap around for a string shorter than the suffix.
bool endsWithNoCase(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && lowerAscii(s.substr(s.size() - suffix.size())) == suffix;
}

// The general escapes of desktop entry values.
std::string escapeValue(const std::string& s) {
    std::string out;
    // Each input byte is looked at once, so a backslash added here is not escaped a second time.
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// One argument of an Exec line: quoted when it holds a character the launcher's parser reserves.
std::string execArgument(const std::string& arg) {
    static const char* kReserved = " \t\n\"'\\><~|&;$*?#()`";
    // An empty argument needs the quotes too, or it would leave nothing but a blank in the line
    // and be lost.
    const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
    std::string out = quote ? "\"" : "";
    for (char c : arg) {
        // Inside the quotes these four still need a backslash: a$b becomes "a\$b". The other
        // reserved characters are covered by the quotes alone.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
        out += c;
        // A lone "%" would start a field code that the launcher replaces.
        if (c == '%') out += '%';
    }
    if (quote) out += '"';
    return out;
}

// Writes to a hidden temporary file and renames it over the final name, so a reader finds either
// the old file or the complete new one. The temporary file lies in the same folder because a
// rename cannot cross file systems. On failure it is removed and a file already under that name
// stays as it was.
bool writeFileAtomically(const std::string& folder, const std::string& name, const std::string& text,
                         mode_t mode) {
    std::string temp = folder + "/." + name + ".XXXXXX";
    // mkostemp replaces the X characters in place, so it needs a writable buffer that ends in a
    // zero byte.
    std::vector<char> pattern(temp.begin(), temp.end());
    pattern.push_back('\0');
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return false;
    // From here on temp is the name that was really created, which the rename and the unlink below
    // depend on.
    temp = pattern.data();
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal came before anything was written; the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        // A write may take fewer bytes than asked, so done advances by n and the loop goes on from
        // there. A result of 0 counts as a failure, which keeps the loop from spinning without
        // progress.
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // mkostemp creates the file for its owner alone; fchmod sets the wanted mode regardless of the
    // umask. The fsync must come before the rename, or a crash could leave the final name on a
    // file whose data never reached the disk.
    ok = ok && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // The descriptor is closed even after an earlier error, and a write error first reported by
    // close still prevents the rename.
    if (::close(fd) != 0) ok = false;
    ok = ok && std::rename(temp.c_str(), (folder + "/" + name).c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

// The value of XDG_DESKTOP_DIR in user-dirs.dirs: "$HOME/Path" or "/Path", in double quotes.
std::string desktopFromUserDirs(const std::string& file, const std::string& home) {
    // A file that cannot be opened yields no lines, and so the empty result that means "not set".
    std::ifstream in(file);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        const std::size_t start = line.find_first_not_of(" \t");
        // 16 is the length of "XDG_DESKTOP_DIR=". Comment lines fail this comparison, as does an
        // entry with a blank before the equals sign.
        if (start == std::string::npos || line.compare(start, 16, "XDG_DESKTOP_DIR=") != 0) continue;
        std::string raw = line.substr(start + 16);
        if (raw.size() < 2 || raw.front() != '"') continue;
        // The search runs from the end, so text after the closing quote is ignored. Position 0
        // means the opening quote is the only one.
        const std::size_t close = raw.find_last_of('"');
        if (close == 0) continue;
        std::string value;
        for (std::size_t i = 1; i < close; ++i) {
            // A backslash makes the next character literal. The bound keeps i from stepping onto
            // the closing quote.
            if (raw[i] == '\\' && i + 1 < close) ++i;
            value += raw[i];
        }
        // $HOME must be the whole first component: with home "/home/u", "$HOME/Desk" gives
        // "/home/u/Desk", while "$HOMES/Desk" falls to the next branch and is dropped for not
        // starting with a slash.
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty()) continue;
            value = home + value.substr(5);
        } else if (value.empty() || value[0] != '/') {
            continue;
        }
        // No break here: the last usable line wins, and an unusable one after it does not clear
        // the result.
        found = value;
    }
    return found;
}

}  // namespace

// A relative XDG_CONFIG_HOME is ignored. With no HOME either, the path becomes relative to the
// current directory. This reads the process environment directly, not the getEnv hook that
// SpecialFolder uses.
std::string defaultRegistryPath() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::string(config) + "/tidewell/registry";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : ".") + "/.config/tidewell/registry";
}

// Splits at blanks and tabs outside double quotes. The quotes only switch the mode and are
// dropped, so a"b c"d gives the one argument ab cd. A backslash is an ordinary character, and an
// unclosed quote runs to the end of the line.
std::vector<std::string> splitCommandLine(const std::string& line) {
    std::vector<std::string> args;
    std::string current;
    bool inQuotes = false;
    // Set once an argument has begun, even if it has no characters yet: "" thus yields an empty
    // argument, while a run of blanks yields none.
    bool any = false;
    for (char c : line) {
        if (c == '"') {
            inQuotes = !inQuotes;
            any = true;
        } else if ((c == ' ' || c == '\t') && !inQuotes) {
            if (any) args.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) args.push_back(current);
    return args;
}

// Two layers in a fixed order: quoting for each argument, then value escaping over the whole line,
// since a reader undoes them in reverse. The argument C:\x becomes "C:\\x" after the first and
// "C:\\\\x" in the file.
std::string desktopExecValue(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = execArgument(program);
    for (const std::string& a : arguments) line += " " + execArgument(a);
    return escapeValue(line);
}

BOOL PosixHostServices::Shell_NotifyIconA(DWORD message, const void* notifyIconData) {
    const auto* p = static_cast<const std::uint8_t*>(notifyIconData);
    if (p == nullptr || (message != NIM_ADD && message != NIM_MODIFY && message != NIM_DELETE)) {
        fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // An icon is identified by its window and its id together, so two windows may use the same id.
    const auto icon = std::make_pair(getLe32(p + kNidWindowOffset), getLe32(p + kNidIdOffset));
    const char* tipBytes = reinterpret_cast<const char*>(p + kNidTipOffset);
    // The tip may fill its field without a terminating zero; the length limit stops the scan at
    // the end of the structure.
    const std::string tip(tipBytes, strnlen(tipBytes, kNotifyIconDataSize - kNidTipOffset));
    // As the system does: adding an icon that is there, or changing or removing one that is not, fails.
    const bool present = trayIcons_.count(icon) != 0;
    // Equal means conflict: an add with the icon present (true, true), or a modify or delete with
    // it absent (false, false).
    if ((message == NIM_ADD) == present) {
        fail(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Without a tray host the message is only recorded in trayLog and counts as done.
    if (trayHost) {
        if (!trayHost(message, tip)) {
            fail(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
    } else {
        trayLog.emplace_back(message, tip);
    }
    // The set changes only after the host has accepted the message, so a refused add can be tried
    // again and a refused delete leaves the icon known.
    if (message == NIM_ADD) trayIcons_.insert(icon);
    if (message == NIM_DELETE) trayIcons_.erase(icon);
    return TRUE;
}

std::intptr_t PosixHostServices::ShellExecuteA(Handle owner, const std::string& operation,
                                               const std::string& file, const std::string& parameters,
                                               const std::string& directory, std::int32_t showCommand) {
    // Only links to the web and to mail are opened: anything else could name a program or a file to
    // run. The link is one argument of the opener, never text for a shell.
    const bool openVerb = operation.empty() || lowerAscii(operation) == "open";
    const bool link = startsWithNoCase(file, "http://") || startsWithNoCase(file, "https://") ||
                      startsWithNoCase(file, "mailto:");
    // The length 3 is given because the literal begins with a zero byte, which would otherwise end
    // it at once and leave nothing to search for.
    const bool clean = file.find_first_of(std::string("\0\r\n", 3)) == std::string::npos;
    if (!openVerb || !link || !clean) {
        fail(ERROR_FILE_NOT_FOUND);
        return kSeErrFileNotFound;
    }
    // An unset launch hook counts as a failed start. The return value differs from that of a
    // refused link, though both set the same last error.
    if (!launch || !launch({"xdg-open", file})) {
        fail(ERROR_FILE_NOT_FOUND);
        return kSeErrNoAssoc;
    }
    return kShellExecuteOk;
}

// Sources in falling priority: the XDG_DESKTOP_DIR variable, the entry in user-dirs.dirs, then
// Desktop under the home folder. Empty means none could be worked out. The folder need not exist;
// SaveShortcut creates it when needed.
std::string PosixHostServices::SpecialFolder(const std::string& item) {
    const std::string key = lowerAscii(item);
    if (key != "desktop") return {};  // also "AllUsersDesktop": there is no desktop shared by all users
    // An unset hook, an unset variable and an empty one all come out as an empty string.
    auto env = [this](const char* name) {
        const std::optional<std::string> v = getEnv ? getEnv(name) : std::nullopt;
        return v ? *v : std::string();
    };
    const std::string direct = env("XDG_DESKTOP_DIR");
    if (!direct.empty()) return direct;
    const std::string home = env("HOME");
    std::string config = env("XDG_CONFIG_HOME");
    if (config.empty() || config[0] != '/') config = home.empty() ? std::string() : home + "/.config";
    if (!config.empty()) {
        const std::string fromFile = desktopFromUserDirs(config + "/user-dirs.dirs", home);
        if (!fromFile.empty()) return fromFile;
    }
    return home.empty() ? std::string() : home + "/Desktop";
}

// Turns a link path into a desktop entry: "/home/u/Desktop\App.lnk" is written as
// "/home/u/Desktop/App.desktop". The folder part is a host path; only the last separator is a
// backslash.
bool PosixHostServices::SaveShortcut(const ShortcutSpec& shortcut) {
    const std::string& link = shortcut.linkPath;
    if (!endsWithNoCase(link, ".lnk")) return false;
    const std::size_t sep = link.find_last_of('\\');
    if (sep == std::string::npos || sep == 0) return false;
    std::string folder = link.substr(0, sep);
    // Takes off the 4 characters of ".lnk" and all up to the separator. For "/d\App.lnk" the size
    // is 10 and sep is 2, so 10 - 4 - 2 - 1 = 3 characters remain: "App". The suffix holds no
    // backslash, so the length cannot go below zero.
    const std::string title = link.substr(sep + 1, link.size() - 4 - sep - 1);
    // The title becomes a file name, so a slash in it would lead into another folder, and a zero
    // byte would cut the path short at the system calls.
    if (title.empty() || title == "." || title == ".." || title.find('/') != std::string::npos ||
        title.find('\0') != std::string::npos || folder.find('\0') != std::string::npos)
        return false;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    struct stat st {};
    // A desktop folder that is not there yet (a fresh account, a desktop without one) is made, as
    // the desktop itself would make it; a name taken by something else is left alone.
    if (::stat(folder.c_str(), &st) != 0) {
        std::error_code ec;
        // errno is tested before create_directories runs, as that call may change it. Any error
        // but a missing path, such as denied access, ends here.
        if (errno != ENOENT || !std::filesystem::create_directories(folder, ec)) return false;
        // The first stat failed and filled nothing in, so st must be read again for the type test
        // below.
        if (::stat(folder.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode)) return false;

    // The job window names the program as "<folder>\<name>.exe"; here that is this executable.
    const std::string target =
        endsWithNoCase(shortcut.targetPath, ".exe") ? executablePath : shortcut.targetPath;
    if (target.empty()) return false;
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + escapeValue(title) + "\n";
    if (!shortcut.description.empty()) text += "Comment=" + escapeValue(shortcut.description) + "\n";
    // The host's own launcher arguments come first, before those of the shortcut.
    std::vector<std::string> arguments = launcherArguments;
    for (std::string& a : splitCommandLine(shortcut.arguments)) arguments.push_back(std::move(a));
    text += "Exec=" + desktopExecValue(target, arguments) + "\n";
    if (!shortcut.workingDirectory.empty()) text += "Path=" + escapeValue(shortcut.workingDirectory) + "\n";
    // The icon the package installs into the hicolor theme.
    text += "Icon=tidewell\n";
    text += "Terminal=false\n";
    // Mode 0755 sets the execute bit, without which some desktops will not start a launcher. An
    // entry of the same name is replaced.
    return writeFileAtomically(folder, title + ".desktop", text, 0755);
}

// The registry calls pass only what the store uses. Here reserved, cls, options, samDesired and
// security are dropped, so the requested access rights have no effect on the result.
LONG PosixHostServices::RegCreateKeyExA(HKEY hive, const std::string& subKey, DWORD reserved,
                                        const std::string& cls, DWORD options, DWORD samDesired,
                                        const void* security, HKEY* result, DWORD* disposition) {
    return registry_.createKey(hive, subKey, result, disposition);
}

LONG PosixHostServices::RegSetValueExA(HKEY key, const std::string& valueName, DWORD reserved, DWORD type,
                                       const std::uint8_t* data, DWORD dataSize) {
    return registry_.setValue(key, valueName, type, data, dataSize);
}

LONG PosixHostServices::RegOpenKeyExA(HKEY hive, const std::string& subKey, DWORD options, DWORD samDesired,
                                      HKEY* result) {
    return registry_.openKey(hive, subKey, result);
}

LONG PosixHostServices::RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* reserved,
                                      DWORD* type, std::uint8_t* data, DWORD* dataSize) {
    return registry_.enumValue(key, index, name, nameLength, type, data, dataSize);
}

LONG PosixHostServices::RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD nameSize) {
    return registry_.enumKey(key, index, name, nameSize);
}

LONG PosixHostServices::RegDeleteKeyA(HKEY key, const std::string& subKey) {
    return registry_.deleteKey(key, subKey);
}

LONG PosixHostServices::RegCloseKey(HKEY key) {
    return registry_.closeKey(key);
}

// Bytes below 0x80, control characters included, are copied unchanged; the others go through the
// table and are encoded as UTF-8.
std::string cp437ToUtf8(const std::string& oem) {
    // The upper half of code page 437, as Unicode code points.
    static constexpr char16_t kHigh[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
        0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
        0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
        0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
        0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
        0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
        0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
        0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
        0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
        0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
        0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
    std::string out;
    // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, pass the
    // test below and be copied raw.
    for (unsigned char c : oem) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        const char16_t u = kHigh[c - 0x80];
        // The table runs from 0x00A0 to 0x25A0, so two or three bytes always suffice. Byte 0x81
        // maps to 0x00FC and gives C3 BC; byte 0xB0 maps to 0x2591 and gives E2 96 91.
        if (u < 0x800) {
            out += static_cast<char>(0xC0 | (u >> 6));
            out += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (u >> 12));
            out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    return out;
}

}  // namespace tw::platform::emulated
