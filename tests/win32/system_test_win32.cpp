// The Win32 personality over the running system (Windows, or Wine in its own prefix): the calls
// that system implements, through the same forwarding code as everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fat/block_device.h"
#include "platform/records.h"
#include "platform/win32/calls.h"
#include "platform/win32/win32_api.h"

// The seam's constants that the system's headers name too, as different types.
namespace {
// Runs the Win32 forwarding layer against the live system and checks its results, either through
// the layer itself or through direct system calls. Most tests share a fixture that wraps the
// system's call table in an api object. Text is UTF-8 on the api side and UTF-16 on the direct
// side, so two small helpers convert between them. Each test cleans up the keys, files, icons or
// priority it changed, in an order the system accepts, so that a later run starts from the same
// state. The last test leaves the api object out and exercises the file-backed block device
// directly.
constexpr tw::platform::HKEY kClassesRoot = tw::platform::HKEY_CLASSES_ROOT;
constexpr tw::platform::Handle kInvalidHandle = tw::platform::INVALID_HANDLE_VALUE;
}  // namespace

// After our own headers: the system's macros would otherwise rewrite the seam's constants.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shobjidl.h>

namespace {

namespace p = tw::platform;
namespace w = tw::platform::win32;

// Copies unit by unit, which is enough because wchar_t is 16 bits on Windows: a character such as
// 😀 stays a pair of surrogates.
std::wstring wide(const std::string& utf8) {
    const std::u16string s = w::widen(utf8);
    return std::wstring(s.begin(), s.end());
}

// The system ends this path with a backslash, so callers append a file name directly.
std::string tempFolder() {
    wchar_t path[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, path);
    return w::narrow(reinterpret_cast<const char16_t*>(path), std::wcslen(path));
}

// GoogleTest builds a new fixture object for each test, so no test sees an api object that another
// one used.
class SystemCalls : public ::testing::Test {
  protected:
    w::Win32Api api{*w::systemCalls()};
};

TEST_F(SystemCalls, RegistryKeysUnderClassesRootAreCreatedEnumeratedAndDeleted) {
    const std::string base = "TidewellTest.Drive\\shell";
    const std::string verb = "Défragmenter C";
    p::HKEY key = 0;
    // Creating the deepest key also creates its missing parents, so this one call makes the whole
    // chain that is taken apart again below.
    ASSERT_EQ(api.RegCreateKeyExA(kClassesRoot, base + "\\" + verb + "\\command", 0, "",
                                  REG_OPTION_NON_VOLATILE, p::KEY_ALL_ACCESS_0x3F, nullptr, &key, nullptr),
              0);
    const std::string command = "\"C:\\Program Files\\Tidewell\\tidewell.exe\" /dir \"%1\" /d";
    // The size of a REG_SZ value counts the terminating zero, hence the + 1.
    ASSERT_EQ(api.RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const std::uint8_t*>(command.c_str()),
                                 static_cast<p::DWORD>(command.size() + 1)),
              0);
    char name[64] = {};
    // In and out: the capacity of the name buffer goes in and the length of the name comes back.
    // dataSize works the same way.
    p::DWORD nameLength = sizeof name, type = 0;
    std::uint8_t data[256] = {};
    p::DWORD dataSize = sizeof data;
    // The unnamed default value is the only one set on this key, so it is found at index 0.
    ASSERT_EQ(api.RegEnumValueA(key, 0, name, &nameLength, nullptr, &type, data, &dataSize), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data)), command);
    EXPECT_EQ(api.RegCloseKey(key), 0);

    p::HKEY shell = 0;
    ASSERT_EQ(api.RegOpenKeyExA(kClassesRoot, base, 0, p::KEY_ALL_ACCESS_0x3F, &shell), 0);
    char child[64] = {};
    ASSERT_EQ(api.RegEnumKeyA(shell, 0, child, sizeof child), 0);
    // The é in the verb makes this a check of the text conversion in both directions, not just of
    // the enumeration.
    EXPECT_EQ(std::string(child), verb);
    // RegDeleteKeyA refuses a key that still has subkeys, so the chain is removed from the leaf
    // upwards: command, verb, shell, then the top key.
    EXPECT_EQ(api.RegDeleteKeyA(shell, verb + "\\command"), 0);
    EXPECT_EQ(api.RegDeleteKeyA(shell, verb), 0);
    EXPECT_EQ(api.RegEnumKeyA(shell, 0, child, sizeof child), static_cast<p::LONG>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(api.RegCloseKey(shell), 0);
    EXPECT_EQ(api.RegDeleteKeyA(kClassesRoot, base), 0);
    EXPECT_EQ(api.RegDeleteKeyA(kClassesRoot, "TidewellTest.Drive"), 0);
    // Opening the path again must fail, which shows that the deletions really took effect.
    p::HKEY gone = 0;
    EXPECT_EQ(api.RegOpenKeyExA(kClassesRoot, base, 0, KEY_QUERY_VALUE, &gone),
              static_cast<p::LONG>(ERROR_FILE_NOT_FOUND));
}

// Saves the link through the api, then reads it with the shell's own COM objects, so a mistake in
// the saving code cannot be hidden by a matching one in the reading code.
TEST_F(SystemCalls, DesktopShortcutIsARealLinkThatReadsBack) {
    const std::string link = tempFolder() + "Tidewell Défrag C.lnk";
    ::DeleteFileW(wide(link).c_str());
    p::ShortcutSpec s;
    s.linkPath = link;
    s.targetPath = "C:\\windows\\notepad.exe";
    s.arguments = "/drv C: /d /close";
    s.description = "Tidewell: Défrag C:";
    s.workingDirectory = "C:\\windows";
    // The icon is given as a path, a comma and the icon's index within that file.
    s.iconLocation = "C:\\windows\\notepad.exe,0";
    ASSERT_TRUE(api.SaveShortcut(s));

    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) || true);
    IShellLinkW* shellLink = nullptr;
    ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                             reinterpret_cast<void**>(&shellLink))));
    IPersistFile* file = nullptr;
    ASSERT_TRUE(SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))));
    // A shell link object starts empty; its getters report the file's contents only after this
    // load.
    ASSERT_TRUE(SUCCEEDED(file->Load(wide(link).c_str(), STGM_READ)));
    wchar_t text[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(shellLink->GetArguments(text, MAX_PATH)));
    EXPECT_EQ(std::wstring(text), L"/drv C: /d /close");
    ASSERT_TRUE(SUCCEEDED(shellLink->GetPath(text, MAX_PATH, nullptr, 0)));
    // Compared without regard to case, since Windows paths are case-insensitive and the shell may
    // hand back another spelling.
    EXPECT_EQ(_wcsicmp(text, L"C:\\windows\\notepad.exe"), 0) << w::narrow(reinterpret_cast<char16_t*>(text), std::wcslen(text));
    // Both interfaces have to be released before CoUninitialize, which may unload the code behind
    // them.
    file->Release();
    shellLink->Release();
    ::CoUninitialize();
    EXPECT_TRUE(::DeleteFileW(wide(link).c_str()));
}

TEST_F(SystemCalls, TrayIconIsAddedChangedAndRemoved) {
    // A tray icon belongs to a window. The predefined STATIC class provides one without
    // registering a class first.
    const HWND window = ::CreateWindowExW(0, L"STATIC", L"tray", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // The record is built as raw bytes, with little-endian fields at fixed offsets. Starting from
    // zeros leaves the fields not set here empty and ends the tip text.
    std::uint8_t r[p::kNotifyIconDataSize] = {};
    p::putLe32(r, p::kNotifyIconDataSize);
    // Window and icon handles carry only 32 significant bits even in a 64-bit process, so the
    // narrowing loses nothing.
    p::putLe32(r + p::kNidWindowOffset, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(window)));
    p::putLe32(r + p::kNidIdOffset, 1);
    p::putLe32(r + p::kNidFlagsOffset, NIF_TIP | NIF_ICON | NIF_MESSAGE);
    p::putLe32(r + p::kNidCallbackOffset, WM_USER + 1);
    p::putLe32(r + p::kNidIconOffset,
               static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(::LoadIconW(nullptr, MAKEINTRESOURCEW(32512)))));
    std::memcpy(r + p::kNidTipOffset, "Tidewell", 8);
    EXPECT_EQ(api.Shell_NotifyIconA(NIM_ADD, r), TRUE);
    // The 14 bytes cover the earlier 8-byte tip completely, and the zero after them still ends the
    // text.
    std::memcpy(r + p::kNidTipOffset, "Tidewell: 50 %", 14);
    EXPECT_EQ(api.Shell_NotifyIconA(NIM_MODIFY, r), TRUE);
    EXPECT_EQ(api.Shell_NotifyIconA(NIM_DELETE, r), TRUE);
    // Gone: a second removal is refused.
    EXPECT_EQ(api.Shell_NotifyIconA(NIM_DELETE, r), FALSE);
    ::DestroyWindow(window);
}

TEST_F(SystemCalls, PriorityClassesRoundTripAndPrivilegesAdjust) {
    const p::Handle self = api.GetCurrentProcess();
    // NORMAL comes last, so the loop leaves the test process at its usual priority.
    for (p::DWORD c : {IDLE_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS}) {
        ASSERT_EQ(api.SetPriorityClass(self, c), TRUE) << c;
        EXPECT_EQ(api.GetPriorityClass(self), c);
    }
    const p::Handle byId =
        api.OpenProcess(PROCESS_SET_INFORMATION | PROCESS_QUERY_INFORMATION, FALSE, api.GetCurrentProcessId());
    ASSERT_NE(byId, 0u);
    ASSERT_EQ(api.SetPriorityClass(byId, IDLE_PRIORITY_CLASS), TRUE);
    // Set through the handle opened by id and read through the pseudo handle: both must name this
    // same process.
    EXPECT_EQ(api.GetPriorityClass(self), IDLE_PRIORITY_CLASS);
    EXPECT_EQ(api.SetPriorityClass(byId, NORMAL_PRIORITY_CLASS), TRUE);
    EXPECT_EQ(api.CloseHandle(byId), TRUE);

    p::BOOL wow64 = TRUE;
    EXPECT_EQ(api.IsWow64Process(self, &wow64), TRUE);
    EXPECT_EQ(wow64, FALSE);  // a 64-bit program
    p::Handle token = 0;
    // Adjusting needs the first right; getting the previous state back needs TOKEN_QUERY as well.
    ASSERT_EQ(api.OpenProcessToken(self, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token), TRUE);
    p::Luid luid;
    ASSERT_EQ(api.LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &luid), TRUE);
    EXPECT_EQ(luid.lowPart, 19u);  // the shutdown privilege's well-known number
    const auto privileges = p::encodeTokenPrivileges(luid, SE_PRIVILEGE_ENABLED);
    std::uint8_t previous[p::kTokenPrivilegesSize] = {};
    p::DWORD length = 0;
    // The system also returns TRUE when the token lacks the privilege, so this check holds for
    // accounts that may not shut the machine down.
    EXPECT_EQ(api.AdjustTokenPrivileges(token, FALSE, privileges.data(), sizeof previous, previous, &length),
              TRUE);
    EXPECT_EQ(api.LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid), FALSE);
    EXPECT_EQ(api.GetLastError(), 1313u);  // ERROR_NO_SUCH_PRIVILEGE
    EXPECT_EQ(api.CloseHandle(token), TRUE);
}

TEST_F(SystemCalls, DrivesFreeSpaceAndVolumeInformation) {
    char list[256] = {};
    const p::DWORD n = api.GetLogicalDriveStringsA(sizeof list, list);
    ASSERT_GT(n, 0u);
    std::vector<std::string> roots;
    // The list is a run of zero-terminated strings closed by an empty one. For "C:\" the step is 3
    // + 1 = 4 bytes, to the start of the next root.
    for (const char* at = list; *at != '\0'; at += std::strlen(at) + 1) roots.push_back(at);
    EXPECT_NE(std::find(roots.begin(), roots.end(), "C:\\"), roots.end());
    EXPECT_EQ(api.GetDriveTypeA("C:\\"), DRIVE_FIXED);
    p::DWORD spc = 0, bps = 0, free = 0, total = 0;
    ASSERT_EQ(api.GetDiskFreeSpaceA("C:\\", &spc, &bps, &free, &total), TRUE);
    // Sectors per cluster times bytes per sector gives the cluster size; free and total are
    // counted in clusters.
    EXPECT_GT(spc * bps, 0u);
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
    char label[64] = {}, fs[32] = {};
    p::DWORD serial = 0, maxComponent = 0, flags = 0;
    ASSERT_EQ(api.GetVolumeInformationA("C:\\", label, sizeof label, &serial, &maxComponent, &flags, fs, sizeof fs),
              TRUE);
    EXPECT_GT(std::strlen(fs), 0u);
    EXPECT_GE(maxComponent, 12u);
    char dir[MAX_PATH] = {};
    ASSERT_GT(api.GetWindowsDirectoryA(dir, sizeof dir), 0u);
    EXPECT_EQ(_stricmp(dir, "C:\\windows"), 0) << dir;
    // Relies on the machine having no drive Q:. Just some error code is required, not a particular
    // one.
    EXPECT_EQ(api.GetDiskFreeSpaceA("Q:\\", &spc, &bps, &free, &total), FALSE);
    EXPECT_NE(api.GetLastError(), 0u);
}

TEST_F(SystemCalls, VersionEnvironmentFoldersAndOemText) {
    std::uint8_t info[p::kOsVersionInfoSize] = {};
    // The caller must fill in the record's size before the call, because the system uses it to
    // tell which layout it was given.
    p::putLe32(info, p::kOsVersionInfoSize);
    ASSERT_EQ(api.GetVersionExA(info), TRUE);
    EXPECT_GE(p::getLe32(info + p::kOsMajorOffset), 5u);
    EXPECT_EQ(p::getLe32(info + p::kOsPlatformOffset), 2u);  // the NT family
    char expanded[MAX_PATH] = {};
    const p::DWORD n = api.ExpandEnvironmentStringsA("%SystemRoot%\\Prefetch", expanded, sizeof expanded);
    // The count includes the terminating zero: "C:\windows\Prefetch" has 19 characters, so n is
    // 20.
    EXPECT_EQ(n, std::strlen(expanded) + 1);
    EXPECT_EQ(_stricmp(expanded, "C:\\windows\\Prefetch"), 0) << expanded;
    char tiny[4] = {};
    EXPECT_EQ(api.ExpandEnvironmentStringsA("%SystemRoot%\\Prefetch", tiny, sizeof tiny), n);  // the size needed
    EXPECT_FALSE(api.SpecialFolder("Desktop").empty());
    EXPECT_EQ(api.SpecialFolder("Favorites"), "");
    // ASCII characters are the same in the OEM and ANSI code pages, so this text must come through
    // unchanged.
    EXPECT_EQ(api.OemToCharA("CHKDSK 100%"), "CHKDSK 100%");
}

TEST_F(SystemCalls, FailuresGiveTheSystemsCodeAndText) {
    const p::Handle h = api.CreateFileW("C:\\no such folder\\nothing.bin", GENERIC_READ, FILE_SHARE_READ,
                                        OPEN_EXISTING, 0);
    EXPECT_EQ(h, kInvalidHandle);
    // Kept at once, since a later call may replace the thread's last error.
    const p::DWORD code = api.GetLastError();
    // The parent folder is what is missing, so the code is path not found rather than file not
    // found.
    EXPECT_EQ(code, ERROR_PATH_NOT_FOUND);
    char text[512] = {};
    // Inserts are ignored because no arguments are passed for them. The capacity leaves one byte
    // for the terminator and is divided by the bytes a character may take, so the converted text
    // still fits in the buffer.
    const p::DWORD n = api.FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                          code, 0, text, (sizeof text - 1) / p::kFormatMessageBytesPerChar);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(std::strlen(text), n);
    EXPECT_EQ(api.LoadLibraryA("no_such_library_here.dll"), 0u);
    EXPECT_EQ(api.GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(SystemCalls, LongAndNonAsciiPathsRoundTrip) {
    // A folder chain beyond MAX_PATH, in the long form, with names no ANSI code page holds.
    std::string path = "\\\\?\\" + tempFolder() + "tidewell-日本語-" + std::to_string(::GetCurrentProcessId());
    // Holds the folders in the order they were made, so that the cleanup can walk it backwards.
    std::vector<std::string> made;
    ::CreateDirectoryW(wide(path).c_str(), nullptr);
    made.push_back(path);
    while (path.size() < 300) {
        path += "\\Überlänge_Verzeichnis_ÆØÅ";
        // CreateDirectoryW makes one level per call, so every folder of the chain gets a call of
        // its own.
        ASSERT_TRUE(::CreateDirectoryW(wide(path).c_str(), nullptr)) << ::GetLastError();
        made.push_back(path);
    }
    const std::string file = path + "\\Grüße 😀.txt";
    const HANDLE out = ::CreateFileW(wide(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    ::DWORD written = 0;
    ::WriteFile(out, "Inhalt", 6, &written, nullptr);
    ::CloseHandle(out);

    const p::Handle in = api.CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(in, kInvalidHandle) << api.GetLastError();
    char buffer[16] = {};
    p::DWORD read = 0;
    // Asking for 16 bytes of a 6-byte file still succeeds; the count tells how much of the buffer
    // is valid.
    ASSERT_EQ(api.ReadFile(in, buffer, sizeof buffer, &read), TRUE);
    EXPECT_EQ(std::string(buffer, read), "Inhalt");
    EXPECT_EQ(api.CloseHandle(in), TRUE);
    p::FindDataBuffer fd{};
    const p::Handle search = api.FindFirstFileW(path + "\\*.txt", fd.data());
    ASSERT_NE(search, kInvalidHandle);
    EXPECT_EQ(p::findDataName(fd), "Grüße 😀.txt");
    // A search handle is closed with FindClose, not CloseHandle, and an open one could keep the
    // folder from being removed.
    EXPECT_EQ(api.FindClose(search), TRUE);
    EXPECT_TRUE(api.FileExists(file));

    EXPECT_TRUE(::DeleteFileW(wide(file).c_str()));
    // Deepest first, because RemoveDirectoryW removes only empty folders.
    for (auto it = made.rbegin(); it != made.rend(); ++it) EXPECT_TRUE(::RemoveDirectoryW(wide(*it).c_str()));
}

TEST_F(SystemCalls, RawReadsOfAnImageBackedDrive) {
    // The test driver maps a drive letter of the prefix onto a FAT image (dosdevices "x::").
    const char* letter = std::getenv("TIDEWELL_WINE_IMAGE_DRIVE");
    if (letter == nullptr || *letter == '\0') GTEST_SKIP() << "no image-backed drive given";
    // Only the first character of the variable is used: "x::" gives \\.\x:. A trailing backslash
    // would name the root folder instead of the volume.
    const std::string device = std::string("\\\\.\\") + letter[0] + ":";
    const p::Handle h = api.CreateFileW(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                        OPEN_EXISTING, 0);
    ASSERT_NE(h, kInvalidHandle) << api.GetLastError();
    // Raw volume reads work in whole sectors from a sector boundary, hence a full 512 bytes from
    // position 0.
    std::uint8_t sector[512] = {};
    p::LONG high = 0;
    ASSERT_EQ(api.SetFilePointer(h, 0, &high, FILE_BEGIN), 0u);
    p::DWORD read = 0;
    ASSERT_EQ(api.ReadFile(h, sector, sizeof sector, &read), TRUE);
    EXPECT_EQ(read, 512u);
    // A boot sector ends with the signature bytes 55 AA.
    EXPECT_EQ(sector[510], 0x55);
    EXPECT_EQ(sector[511], 0xAA);
    EXPECT_EQ(p::getLe16(sector + 11), 512u);  // bytes per sector of the image's boot sector
    EXPECT_EQ(api.CloseHandle(h), TRUE);
}

TEST(SystemBlockDevice, ImageFileIsOpenedExclusivelyAndReadAndWrittenInPlace) {
    // The process id keeps test runs that go on at the same time from meeting on one file.
    const std::string path = tempFolder() + "tidewell-blöck-" + std::to_string(::GetCurrentProcessId()) + ".img";
    {
        const HANDLE h = ::CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<char> zeros(8192, 0);
        ::DWORD n = 0;
        ::WriteFile(h, zeros.data(), static_cast<::DWORD>(zeros.size()), &n, nullptr);
        ::CloseHandle(h);
    }
    std::string error;
    auto dev = p::fat::FileBlockDevice::open(path, false, &error);
    ASSERT_NE(dev, nullptr) << error;
    EXPECT_EQ(dev->size(), 8192u);
    EXPECT_TRUE(dev->writable());
    // Offset 5000 lies 392 bytes into a 512-byte sector, so the device must accept positions that
    // are not aligned.
    ASSERT_TRUE(dev->write(5000, "tidewell", 8));
    ASSERT_TRUE(dev->flush());
    char back[8] = {};
    ASSERT_TRUE(dev->read(5000, back, 8));
    EXPECT_EQ(std::string(back, 8), "tidewell");
    // Only 2 bytes remain between 8190 and the end at 8192; a read across the end fails as a whole
    // instead of coming back short.
    EXPECT_FALSE(dev->read(8190, back, 8));
    EXPECT_EQ(dev->lastError(), ERROR_READ_FAULT);
    // Nobody else may open it while it is held, not even for reading.
    const HANDLE other = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    // This open offers to share both reading and writing, so the refusal comes from the access the
    // device's own handle denies.
    EXPECT_EQ(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<::DWORD>(ERROR_SHARING_VIOLATION));
    std::string again;
    // Exclusion goes by handle, not by process, so a second open from this same program is refused
    // too.
    EXPECT_EQ(p::fat::FileBlockDevice::open(path, false, &again), nullptr);
    EXPECT_NE(again.find("in use"), std::string::npos) << again;
    // Releases the device's hold on the file; the open below shares nothing and would fail while
    // the device is alive.
    dev.reset();
    // The bytes reached the file.
    const HANDLE check = ::CreateFileW(wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(check, INVALID_HANDLE_VALUE);
    ::SetFilePointer(check, 5000, nullptr, FILE_BEGIN);
    ::DWORD n = 0;
    ::ReadFile(check, back, 8, &n, nullptr);
    ::CloseHandle(check);
    // The count matters here: back was filled by earlier reads, and only n == 8 shows that these
    // bytes came from the file.
    EXPECT_EQ(std::string(back, n), "tidewell");
    EXPECT_TRUE(::DeleteFileW(wide(path).c_str()));
}

}  // namespace
