// The POSIX host services behind the emulated personality: version, privileges, priority, power-off,
// environment expansion, the tray, opening links, the desktop folder and its launchers, OEM text.
#include "platform/emulated/host_services.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/records.h"
#include "tests/support/fat_image.h"

namespace tw::testing {
namespace {

using namespace tw::platform;
using emulated::PosixHostServices;

// A host whose every outside effect is a fake: environment, kernel, nice value, launcher, power-off.
struct FakeHost {
    // The hooks capture this, so a FakeHost must stay where it was built; a copied or moved one
    // would still change the members of the first. The registry path can be taken from dir here
    // because dir is declared before host and is therefore built first.
    FakeHost() : host(dir.file("registry")) {
        host.setLastError = [this](DWORD e) { lastError = e; };
        // An unset name (nullopt) is kept apart from a name set to empty text. The expansion test
        // needs both: an unset reference stays as written, a set but empty one vanishes.
        host.getEnv = [this](const std::string& n) -> std::optional<std::string> {
            auto it = env.find(n);
            if (it == env.end()) return std::nullopt;
            return it->second;
        };
        host.kernelRelease = [this] { return release; };
        // The answer is an errno value, 0 for success. A refusal returns before nice is written,
        // so a test can check that the old value is still in force.
        host.setNice = [this](int n) {
            if (refuseNice) return EPERM;
            nice = n;
            return 0;
        };
        // Reads the same field setNice writes, so GetPriorityClass sees what SetPriorityClass did,
        // and a test can also plant a starting value without any call.
        host.getNice = [this] { return nice; };
        host.mayRaiseTo = [this](int n) { return mayRaise; };
        // Each request is kept in order as a word, so a test sees a repeated or missing disk
        // request and not just the final state.
        host.setIoIdle = [this](bool idle) {
            ioClasses.push_back(idle ? "idle" : "best effort");
            return 0;
        };
        host.notice = [this](const std::string& text) { notices.push_back(text); };
        // The argument list is noted before the result is given, so a failing launch is recorded
        // too. It stays a list, which shows where one argument ends and the next begins.
        host.launch = [this](const std::vector<std::string>& argv) {
            launched.push_back(argv);
            return launchWorks;
        };
        host.powerOff = [this] {
            ++powerOffs;
            return true;
        };
        // The blank in the folder name is deliberate: the launcher test expects the program path
        // to come out in quotes.
        host.executablePath = "/opt/tide well/bin/tidewell";
    }
    TempDir dir;
    PosixHostServices host;
    std::map<std::string, std::string> env;
    std::string release = "6.1.0-18-amd64";
    int nice = 0;
    bool refuseNice = false;
    bool mayRaise = true;
    std::vector<std::string> ioClasses;
    std::vector<std::string> notices;
    bool launchWorks = true;
    std::vector<std::vector<std::string>> launched;
    int powerOffs = 0;
    DWORD lastError = 0;
};

// A file that cannot be opened reads as empty text, so a missing launcher shows up as a failed
// comparison. Binary mode keeps the bytes exactly as written.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(HostServices, VersionComesFromTheKernelRelease) {
    struct Case {
        const char* release;
        DWORD major, minor, build;
    } cases[] = {
        {.release = "6.1.0-18-amd64", .major = 6, .minor = 1, .build = 0},
        {.release = "5.15.153.1-microsoft-standard-WSL2", .major = 5, .minor = 15, .build = 153},
        {.release = "4.9", .major = 4, .minor = 9, .build = 0},
        {.release = "", .major = 0, .minor = 0, .build = 0},
    };
    for (const Case& c : cases) {
        FakeHost f;
        f.release = c.release;
        std::uint8_t info[kOsVersionInfoSize] = {};
        // The caller states the record size in the first four bytes before the call, as the
        // Windows interface requires; the last check of this test shows the call refusing another
        // size.
        putLe32(info, kOsVersionInfoSize);
        ASSERT_EQ(f.host.GetVersionExA(info), TRUE) << c.release;
        EXPECT_EQ(getLe32(info + kOsMajorOffset), c.major) << c.release;
        EXPECT_EQ(getLe32(info + kOsMinorOffset), c.minor) << c.release;
        EXPECT_EQ(getLe32(info + kOsBuildOffset), c.build) << c.release;
        EXPECT_EQ(getLe32(info + kOsPlatformOffset), 2u) << c.release;
    }
    FakeHost f;
    // The buffer itself has the full size; only the size written into it is wrong, so the refusal
    // must come from reading that field.
    std::uint8_t small[kOsVersionInfoSize] = {};
    putLe32(small, 20);  // a record size the call does not know
    EXPECT_EQ(f.host.GetVersionExA(small), FALSE);
    EXPECT_EQ(f.lastError, ERROR_INVALID_PARAMETER);
}

TEST(HostServices, PrivilegesAreGrantedForTheOnesTheProgramUses) {
    FakeHost f;
    Handle token = 0;
    ASSERT_EQ(
        f.host.OpenProcessToken(f.host.GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token),
        TRUE);
    for (const char* name : {"SeBackupPrivilege", "SeRestorePrivilege", "SeShutdownPrivilege"}) {
        Luid luid;
        ASSERT_EQ(f.host.LookupPrivilegeValueA(nullptr, name, &luid), TRUE) << name;
        const auto state = encodeTokenPrivileges(luid, SE_PRIVILEGE_ENABLED);
        // 16 bytes hold a record with one privilege: a 4-byte count, an 8-byte Luid and 4 bytes of
        // attributes. The previous state has the same shape and fits the same size.
        std::uint8_t previous[16];
        DWORD length = 0;
        EXPECT_EQ(f.host.AdjustTokenPrivileges(token, FALSE, state.data(), 16, previous, &length), TRUE)
            << name;
    }
    // A privilege outside the three above already fails at the lookup, before there is a Luid to
    // adjust.
    Luid luid;
    EXPECT_EQ(f.host.LookupPrivilegeValueA(nullptr, "SeTcbPrivilege", &luid), FALSE);
    // Starts as TRUE so that the FALSE expected below proves the call wrote its answer.
    BOOL wow = TRUE;
    EXPECT_EQ(f.host.IsWow64Process(f.host.GetCurrentProcess(), &wow), TRUE);
    EXPECT_EQ(wow, FALSE);
}

// Idle is idle for the disk too; a user who could not raise the priority again keeps the processor
// priority and says so; a refused raise is said, not silent.
TEST(HostServices, IdleAlsoTakesTheDiskAndIsNeverALoweringThatCannotBeUndone) {
    FakeHost f;
    // This handle, taken from f, is also passed to user below, so the handle of the current
    // process must mean the same to both host objects.
    const Handle self = f.host.GetCurrentProcess();
    ASSERT_EQ(f.host.SetPriorityClass(self, IDLE_PRIORITY_CLASS), TRUE);
    EXPECT_EQ(f.nice, 19);
    ASSERT_EQ(f.host.SetPriorityClass(self, NORMAL_PRIORITY_CLASS), TRUE);
    EXPECT_EQ(f.nice, 0);
    // Exactly one disk request per priority change, in the order of the two calls.
    EXPECT_EQ(f.ioClasses, (std::vector<std::string>{"idle", "best effort"}));
    EXPECT_TRUE(f.notices.empty());

    FakeHost user;
    user.mayRaise = false;
    // The call reports success although the nice value stays at 0: the disk part of idle was still
    // applied, and the notice tells the user about the rest.
    ASSERT_EQ(user.host.SetPriorityClass(self, IDLE_PRIORITY_CLASS), TRUE);
    EXPECT_EQ(user.nice, 0) << "a lowering this user could not undo is not made";
    EXPECT_EQ(user.ioClasses, std::vector<std::string>{"idle"});
    ASSERT_EQ(user.notices.size(), 1u);
    ASSERT_EQ(user.host.SetPriorityClass(self, NORMAL_PRIORITY_CLASS), TRUE);
    EXPECT_EQ(user.ioClasses.back(), "best effort") << "back to normal for the disk too";
    EXPECT_EQ(user.host.GetPriorityClass(self), NORMAL_PRIORITY_CLASS);

    // From here the kernel says no. The notice count goes from 1 to 2 over the next call, which
    // also shows that the return to normal above added no notice of its own.
    user.refuseNice = true;
    EXPECT_EQ(user.host.SetPriorityClass(self, HIGH_PRIORITY_CLASS), FALSE);
    ASSERT_EQ(user.notices.size(), 2u);
    EXPECT_NE(user.notices.back().find("refused"), std::string::npos) << user.notices.back();
}

TEST(HostServices, PriorityClassesAreNiceValues) {
    struct Case {
        DWORD priorityClass;
        int nice;
    } cases[] = {
        {.priorityClass = IDLE_PRIORITY_CLASS, .nice = 19},
        {.priorityClass = NORMAL_PRIORITY_CLASS, .nice = 0},
        {.priorityClass = ABOVE_NORMAL_PRIORITY_CLASS, .nice = -5},
        {.priorityClass = HIGH_PRIORITY_CLASS, .nice = -10},
    };
    for (const Case& c : cases) {
        FakeHost f;
        // 7 is none of the expected values, so each case passes only if the call really sets the
        // nice value.
        f.nice = 7;
        // Both rights are asked for because the same handle is used to set the class and then to
        // read it back.
        const Handle h = f.host.OpenProcess(PROCESS_SET_INFORMATION | PROCESS_QUERY_INFORMATION, FALSE,
                                            f.host.GetCurrentProcessId());
        ASSERT_NE(h, 0u);
        ASSERT_EQ(f.host.SetPriorityClass(h, c.priorityClass), TRUE);
        EXPECT_EQ(f.nice, c.nice);
        EXPECT_EQ(f.host.GetPriorityClass(h), c.priorityClass);
    }
    // Not allowed to raise it: the call fails and the priority stays where it was.
    FakeHost f;
    f.nice = 19;
    f.refuseNice = true;
    // The hook answers EPERM, which has to reach the caller as FALSE with ERROR_ACCESS_DENIED;
    // reading the class back then still finds nice 19, which is idle.
    EXPECT_EQ(f.host.SetPriorityClass(f.host.GetCurrentProcess(), HIGH_PRIORITY_CLASS), FALSE);
    EXPECT_EQ(f.lastError, ERROR_ACCESS_DENIED);
    EXPECT_EQ(f.host.GetPriorityClass(f.host.GetCurrentProcess()), IDLE_PRIORITY_CLASS);
    // A handle opened for querying only cannot set; another process cannot be opened.
    const Handle queryOnly =
        f.host.OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, f.host.GetCurrentProcessId());
    // With the kernel willing again, the failure below can come only from the rights of the
    // handle.
    f.refuseNice = false;
    EXPECT_EQ(f.host.SetPriorityClass(queryOnly, NORMAL_PRIORITY_CLASS), FALSE);
    EXPECT_EQ(f.nice, 19);
    // A failed OpenProcess returns 0, not INVALID_HANDLE_VALUE.
    EXPECT_EQ(f.host.OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, f.host.GetCurrentProcessId() + 1), 0u);
}

TEST(HostServices, NiceValuesBetweenClassesMapToTheNearerOne) {
    struct Case {
        int nice;
        DWORD priorityClass;
    } cases[] = {
        {.nice = 19, .priorityClass = IDLE_PRIORITY_CLASS},
        {.nice = 15, .priorityClass = IDLE_PRIORITY_CLASS},
        {.nice = 10, .priorityClass = emulated::kBelowNormalPriorityClass},
        {.nice = 4, .priorityClass = NORMAL_PRIORITY_CLASS},
        {.nice = -2, .priorityClass = NORMAL_PRIORITY_CLASS},
        {.nice = -3, .priorityClass = ABOVE_NORMAL_PRIORITY_CLASS},
        {.nice = -8, .priorityClass = HIGH_PRIORITY_CLASS},
        {.nice = -20, .priorityClass = HIGH_PRIORITY_CLASS},
    };
    for (const Case& c : cases) {
        FakeHost f;
        // The nice value is planted without a SetPriorityClass call, so the class must be worked
        // out from it and not remembered. For example -3 is 2 away from -5 (above normal) but 3
        // away from 0 (normal), while -2 is nearer to 0; -20 lies past the last class value and
        // still reads as high.
        f.nice = c.nice;
        EXPECT_EQ(f.host.GetPriorityClass(f.host.GetCurrentProcess()), c.priorityClass) << c.nice;
    }
}

TEST(HostServices, PowerOffGoesThroughTheHookOnlyForPowerOff) {
    FakeHost f;
    EXPECT_EQ(f.host.ExitWindowsEx(EWX_POWEROFF | EWX_FORCE, 0xFFFFFFFFu), TRUE);
    EXPECT_EQ(f.powerOffs, 1);
    EXPECT_EQ(f.host.ExitWindowsEx(EWX_FORCE, 0), FALSE);  // a log-off: not offered
    // The count is still 1: the refused request never reached the hook.
    EXPECT_EQ(f.powerOffs, 1);
    // Replaces the counting hook with one that fails; its false must come back to the caller as
    // FALSE.
    f.host.powerOff = [] { return false; };
    EXPECT_EQ(f.host.ExitWindowsEx(EWX_POWEROFF | EWX_FORCE, 0xFFFFFFFFu), FALSE);
}

TEST(HostServices, EnvironmentReferencesAreExpandedAsWindowsDoes) {
    struct Case {
        const char* text;
        const char* expanded;
    } cases[] = {
        {.text = "%HOME%\\Desktop", .expanded = "/home/u\\Desktop"},
        {.text = "%home%", .expanded = "%home%"},  // the fake environment is exact; the real one folds case
        {.text = "%NOPE%x", .expanded = "%NOPE%x"},
        {.text = "100% of %HOME%", .expanded = "100% of /home/u"},
        {.text = "%NOPE%HOME%", .expanded = "%NOPE/home/u"},
        {.text = "%%", .expanded = "%%"},
        {.text = "50%", .expanded = "50%"},
        {.text = "%EMPTY%|", .expanded = "|"},
        {.text = "", .expanded = ""},
    };
    // An unknown reference is copied as written, but its closing percent may open the next one. In
    // %NOPE%HOME% the name NOPE is not found, so %NOPE is copied, and the second percent then
    // starts %HOME%, giving %NOPE/home/u. In the same way the lone percent after 100 does not hide
    // the reference that follows it.
    for (const Case& c : cases) {
        FakeHost f;
        f.env = {{"HOME", "/home/u"}, {"EMPTY", ""}};
        char buffer[64];
        // The filler makes the terminating NUL visible: without one, the string comparison below
        // would run on into the # signs.
        std::memset(buffer, '#', sizeof buffer);
        const DWORD needed = f.host.ExpandEnvironmentStringsA(c.text, buffer, sizeof buffer);
        // The size counts the NUL: /home/u\Desktop has 15 characters, so 16 is returned.
        EXPECT_EQ(needed, std::strlen(c.expanded) + 1) << c.text;
        EXPECT_STREQ(buffer, c.expanded) << c.text;
        // One byte short: the size is still told, and nothing is written.
        char tiny[64];
        std::memset(tiny, '#', sizeof tiny);
        // For the empty text needed is 1, so this call also covers a buffer size of zero.
        EXPECT_EQ(f.host.ExpandEnvironmentStringsA(c.text, tiny, needed - 1), needed) << c.text;
        EXPECT_EQ(tiny[0], '#') << c.text;
    }
}

// Builds the raw record for Shell_NotifyIconA. The tip field is 64 bytes, filled with blanks
// before the tip and its NUL are copied over the front. A 13-character tip thus leaves a NUL and
// 50 blanks behind it; a tip of 64 or more fills the field and has no NUL at all.
std::array<std::uint8_t, kNotifyIconDataSize> iconRecord(std::uint32_t window, const std::string& tip) {
    std::array<std::uint8_t, kNotifyIconDataSize> r{};
    putLe32(r.data(), kNotifyIconDataSize);
    putLe32(r.data() + kNidWindowOffset, window);
    putLe32(r.data() + kNidIdOffset, 1);
    putLe32(r.data() + kNidFlagsOffset, 7);
    std::memset(r.data() + kNidTipOffset, ' ', 64);
    std::memcpy(r.data() + kNidTipOffset, tip.c_str(), std::min<std::size_t>(tip.size() + 1, 64));
    return r;
}

TEST(HostServices, TrayIconMessagesReachTheHostWithTheTip) {
    FakeHost f;
    const auto rec = iconRecord(0x1234, "Tidewell - C:");
    // Without a tray host the messages are recorded; the tip ends at its NUL, not at the blanks.
    EXPECT_EQ(f.host.Shell_NotifyIconA(NIM_ADD, rec.data()), TRUE);
    EXPECT_EQ(f.host.Shell_NotifyIconA(NIM_ADD, rec.data()), FALSE);  // already there
    EXPECT_EQ(f.host.Shell_NotifyIconA(NIM_DELETE, rec.data()), TRUE);
    EXPECT_EQ(f.host.Shell_NotifyIconA(NIM_DELETE, rec.data()), FALSE);  // gone
    // Two entries for four calls: the refused second add and second delete are not logged.
    const std::vector<std::pair<DWORD, std::string>> expected = {{NIM_ADD, "Tidewell - C:"},
                                                                 {NIM_DELETE, "Tidewell - C:"}};
    EXPECT_EQ(f.host.trayLog, expected);

    std::vector<std::pair<DWORD, std::string>> shown;
    f.host.trayHost = [&](DWORD m, const std::string& tip) {
        shown.emplace_back(m, tip);
        return true;
    };
    const auto full = iconRecord(0x1234, std::string(70, 'x'));  // no NUL in the 64 bytes
    // The icon was deleted above, so the same window and id can be added again. With no NUL to
    // find, reading must stop at the end of the field: 64 of the 70 characters arrive.
    EXPECT_EQ(f.host.Shell_NotifyIconA(NIM_ADD, full.data()), TRUE);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].second, std::string(64, 'x'));
    EXPECT_EQ(f.host.Shell_NotifyIconA(NIM_ADD, nullptr), FALSE);
}

TEST(HostServices, OnlyWebAndMailLinksAreOpenedAndAsOneArgument) {
    struct Case {
        const char* operation;
        const char* file;
        std::intptr_t result;
    } cases[] = {
        {.operation = "open", .file = "https://example.org/a b;$(rm -rf ~)'\"", .result = 42},
        {.operation = "open", .file = "http://example.org/", .result = 42},
        {.operation = "OPEN", .file = "HTTPS://example.org/", .result = 42},
        {.operation = "", .file = "mailto:someone@example.org?subject=x&body=y", .result = 42},
        {.operation = "open", .file = "file:///etc/passwd", .result = 2},
        {.operation = "open", .file = "/bin/sh", .result = 2},
        {.operation = "open", .file = "-e http://example.org/", .result = 2},
        {.operation = "open", .file = "javascript:alert(1)", .result = 2},
        {.operation = "open", .file = "http://example.org/\nsecond", .result = 2},
        {.operation = "print", .file = "http://example.org/", .result = 2},
    };
    // ShellExecute reports success with a value above 32, here 42, and failure with one of 32 or
    // less, here 2. The scheme and the operation match in either case, and an empty operation
    // counts as open. Text before the scheme or a line break inside the link is refused.
    for (const Case& c : cases) {
        FakeHost f;
        EXPECT_EQ(f.host.ShellExecuteA(0, c.operation, c.file, "", "", 1), c.result) << c.file;
        if (c.result == 42) {
            // The link must arrive whole as the second element, blanks, quotes and dollar sign
            // included, since no shell splits it.
            const std::vector<std::vector<std::string>> expected = {{"xdg-open", c.file}};
            EXPECT_EQ(f.launched, expected) << c.file;
        } else {
            // A refused link must not reach the launcher at all, not merely return an error.
            EXPECT_TRUE(f.launched.empty()) << c.file;
        }
    }
    FakeHost f;
    f.launchWorks = false;  // no opener installed
    // Here the link is accepted but the launch fails, so only the range is checked, not a
    // particular code.
    EXPECT_LE(f.host.ShellExecuteA(0, "open", "https://example.org/", "", "", 1), 32);
}

TEST(HostServices, DesktopFolderFollowsTheFreedesktopRules) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        const char* userDirs;  // content of user-dirs.dirs in the config folder, nullptr for none
        const char* expected;
    } cases[] = {
        {.what = "variable set",
         .env = {{"XDG_DESKTOP_DIR", "/srv/desk"}, {"HOME", "/home/u"}},
         .userDirs = "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
         .expected = "/srv/desk"},
        {.what = "user dirs with $HOME",
         .env = {{"HOME", "/home/u"}},
         .userDirs = "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n",
         .expected = "/home/u/Bureau"},
        {.what = "user dirs absolute",
         .env = {{"HOME", "/home/u"}},
         .userDirs = "XDG_DESKTOP_DIR=\"/data/My \\\"Desk\\\"\"\n",
         .expected = "/data/My \"Desk\""},
        {.what = "user dirs relative (invalid)",
         .env = {{"HOME", "/home/u"}},
         .userDirs = "XDG_DESKTOP_DIR=\"Desk\"\n",
         .expected = "/home/u/Desktop"},
        {.what = "no user dirs",
         .env = {{"HOME", "/home/u"}},
         .userDirs = nullptr,
         .expected = "/home/u/Desktop"},
        {.what = "nothing at all", .env = {}, .userDirs = nullptr, .expected = ""},
    };
    for (const Case& c : cases) {
        FakeHost f;
        f.env = c.env;
        // Set after the map is assigned, since the assignment would wipe it. It points the lookup
        // at the temporary folder.
        f.env["XDG_CONFIG_HOME"] = f.dir.path();
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before SpecialFolder reads it.
        if (c.userDirs != nullptr) std::ofstream(f.dir.file("user-dirs.dirs")) << c.userDirs;
        // The order of precedence is the environment variable, then user-dirs.dirs, then Desktop
        // under HOME, then empty text. A relative entry in the file is skipped, so it ends at the
        // HOME default.
        EXPECT_EQ(f.host.SpecialFolder("Desktop"), c.expected) << c.what;
        EXPECT_EQ(f.host.SpecialFolder("AllUsersDesktop"), "") << c.what;
    }
}

TEST(HostServices, ExecValuesQuoteReservedCharactersAndDoublePercent) {
    struct Case {
        std::vector<std::string> args;
        const char* exec;
    } cases[] = {
        {.args = {"/drv", "C:", "/o", "/low"}, .exec = "/usr/bin/tidewell /drv C: /o /low"},
        {.args = {"/dir", "C:\\My Files"}, .exec = "/usr/bin/tidewell /dir \"C:\\\\\\\\My Files\""},
        {.args = {"100%"}, .exec = "/usr/bin/tidewell 100%%"},
        {.args = {"a$b`c\"d"}, .exec = "/usr/bin/tidewell \"a\\\\$b\\\\`c\\\\\"d\""},
        {.args = {""}, .exec = "/usr/bin/tidewell \"\""},
    };
    // Quoted arguments are escaped twice, once for the Exec quoting and once for the string value
    // in the desktop file. The one backslash of C:\My Files becomes two and then four; a dollar
    // sign gets one backslash, which is then doubled. A percent sign is doubled because Exec uses
    // it for field codes, and an empty argument needs quotes to survive.
    for (const Case& c : cases) EXPECT_EQ(emulated::desktopExecValue("/usr/bin/tidewell", c.args), c.exec);
    const std::vector<std::string> split = {"/dir", "C:\\My Files", "/d"};
    // Extra blanks make no empty arguments, the quotes are removed, and the backslash inside them
    // stays a plain character.
    EXPECT_EQ(emulated::splitCommandLine(" /dir \"C:\\My Files\"  /d "), split);
}

TEST(HostServices, ShortcutBecomesADesktopLauncherOfThisProgram) {
    FakeHost f;
    ShortcutSpec s;
    // The last backslash separates the folder from the title; the title without .lnk becomes both
    // the Name entry and the file name.
    s.linkPath = f.dir.path() + "\\Nightly C optimize.lnk";
    // This path does not show up in the launcher: the Exec line names executablePath instead.
    s.targetPath = "C:\\Tools\\Tidewell.exe";
    s.arguments = "/drv C: /o /low /min /down";
    s.windowStyle = 1;
    ASSERT_TRUE(f.host.SaveShortcut(s));
    const std::string file = f.dir.file("Nightly C optimize.desktop");
    // The whole text is compared, so an added, missing or reordered key fails here.
    EXPECT_EQ(slurp(file),
              "[Desktop Entry]\nType=Application\nName=Nightly C optimize\n"
              "Exec=\"/opt/tide well/bin/tidewell\" /drv C: /o /low /min /down\nIcon=tidewell\n"
              "Terminal=false\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, which must include execute for
    // everyone.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Saving again replaces the launcher whole, leaving no temporary file behind.
    s.arguments = "/drv D: /d";
    ASSERT_TRUE(f.host.SaveShortcut(s));
    EXPECT_NE(slurp(file).find("Exec=\"/opt/tide well/bin/tidewell\" /drv D: /d\n"), std::string::npos);
    // The drive mappings of the running program come first, so the job finds its drive.
    f.host.launcherArguments = {"--volume", "D:=/srv/images/d disk.img"};
    // Each launcher argument is quoted on its own, so the mapping with a blank in its path stays
    // one argument, while s.arguments is first split into its parts.
    ASSERT_TRUE(f.host.SaveShortcut(s));
    EXPECT_NE(slurp(file).find(
                  "Exec=\"/opt/tide well/bin/tidewell\" --volume \"D:=/srv/images/d disk.img\" /drv D: /d\n"),
              std::string::npos);
    // Only names with an extension are counted, so the registry path of the fixture does not
    // matter. After three saves under one title a single launcher must be left.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(f.dir.path()))
        entries += e.path().extension() != "" ? 1 : 0;
    EXPECT_EQ(entries, 1);

    struct Refused {
        const char* what;
        std::string link;
    } refused[] = {
        {.what = "slash in the title", .link = f.dir.path() + "\\a/b.lnk"},
        {.what = "dot", .link = f.dir.path() + "\\..lnk"},
        {.what = "dot dot", .link = f.dir.path() + "\\...lnk"},
        {.what = "NUL", .link = f.dir.path() + "\\a" + std::string(1, '\0') + "b.lnk"},
        {.what = "empty title", .link = f.dir.path() + "\\.lnk"},
        {.what = "not a link", .link = f.dir.path() + "\\job.txt"},
        {.what = "the folder's name taken by a file", .link = file + "\\job.lnk"},
    };
    // The title is what remains between the last backslash and .lnk, so ..lnk gives a single dot
    // and ...lnk gives two, names that stand for folders. Only the link changes from the last
    // successful save, so each refusal is due to the link alone.
    for (const Refused& r : refused) {
        s.linkPath = r.link;
        EXPECT_FALSE(f.host.SaveShortcut(s)) << r.what;
    }

    // A desktop folder not made yet (a fresh account) is made, with the folders above it.
    s.linkPath = f.dir.path() + "/home/ann/Desktop\\job.lnk";
    // Slashes are accepted here because they are in the folder part; the same character in the
    // title was refused above.
    ASSERT_TRUE(f.host.SaveShortcut(s));
    EXPECT_NE(slurp(f.dir.path() + "/home/ann/Desktop/job.desktop").find("Exec="), std::string::npos);
}

TEST(HostServices, OemTextIsCodePage437) {
    FakeHost f;
    EXPECT_EQ(f.host.OemToCharA("plain 7-bit"), "plain 7-bit");
    // The result is UTF-8. Byte 0xE9 tells the code pages apart: it is a capital theta in 437 but
    // an accented e in Latin-1, while 0x82 is the accented e in 437.
    EXPECT_EQ(f.host.OemToCharA("\x82t\xE9 \xB0\xDB \x9B"),
              "\xC3\xA9t\xCE\x98 \xE2\x96\x91\xE2\x96\x88 \xC2\xA2");
    // The last byte of the code page is the no-break space, U+00A0, and must not turn into an
    // ordinary blank.
    EXPECT_EQ(f.host.OemToCharA("\xFF"), "\xC2\xA0");
}

}  // namespace
}  // namespace tw::testing
