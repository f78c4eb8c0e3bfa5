// The item-level calls of the emulated personality: paths and open rules, stream chains,
// directory searches, drive queries, text files, message texts, the disk checker, handles.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/emulated/emulated_api.h"
#include "platform/records.h"
#include "tests/support/memory_fixture.h"

namespace tw::platform::emulated {
namespace {

using testing::MemoryDrive;

// A small tree: C:\a (file), C:\dir\b (file with two named streams), C:\locked, C:\denied,
// C:\dir\sub (directory), C:\link (reparse point).
struct Tree : ::testing::Test {
    // Builds the tree anew for each test, since gtest constructs a fixture object per test.
    // Intermediate directories need no step of their own: adding dir\b also makes dir, which the
    // later searches list.
    Tree() {
        v.addFile("a", {{10, 2}});
        // The node is kept because named streams are attached to a node, not to a path.
        // StreamChains expects the streams back in the order they are added here, after the main
        // one.
        b = v.addFile("dir\\b", {{20, 1}, {30, 1}});
        v.addStream(b, "s1", {{40, 1}});
        v.addStream(b, "second", {});
        // The refusal belongs to the item, so an open of it fails whatever access or flags are
        // asked for; OpenRules tries this one with and without backup semantics.
        v.setRefusal(v.addFile("locked", {{50, 1}}), OpenRefusal::SharingViolation);
        v.setRefusal(v.addFile("denied", {{60, 1}}), OpenRefusal::AccessDenied);
        v.addDirectory("dir\\sub", {{70, 1}});
        v.setReparsePoint(v.addDirectory("link"));
    }
    // Must stay declared before v: members are initialised in declaration order, and v binds to
    // the volume that d has already mounted.
    MemoryDrive d{testing::plainVolume(1000)};
    // A reference into the mounted volume, so it is usable only as long as d keeps that volume
    // mounted.
    MemoryVolume& v = *d.volume;
    NodeId b = 0;
};

// Runs one open per row and checks either that a handle comes back and closes, or that the exact
// last error is set. The row's path is printed on failure, so a row can be added without naming
// it.
TEST_F(Tree, OpenRules) {
    struct Case {
        const char* path;
        DWORD access;
        DWORD flags;
        DWORD error;  // ERROR_SUCCESS: a handle
    };
    constexpr DWORD kAttr = FILE_READ_ATTRIBUTES;
    constexpr DWORD kRead = GENERIC_READ;
    constexpr DWORD kBackup = FILE_FLAG_BACKUP_SEMANTICS;
    constexpr DWORD kNoBuf = FILE_FLAG_NO_BUFFERING;
    const Case cases[] = {
        {"\\\\?\\C:\\a", kAttr, 0, ERROR_SUCCESS},
        {"\\\\?\\c:\\A", kAttr, kNoBuf, ERROR_SUCCESS},
        {"C:\\dir\\b", kRead, kNoBuf, ERROR_SUCCESS},
        {"\\\\?\\C:\\dir", kAttr, kNoBuf, ERROR_ACCESS_DENIED},
        {"\\\\?\\C:\\dir", kRead, kNoBuf, ERROR_ACCESS_DENIED},
        {"\\\\?\\C:\\dir", kRead, kBackup, ERROR_SUCCESS},
        {"\\\\?\\C:\\", kRead, kBackup, ERROR_SUCCESS},
        {"\\\\?\\C:\\", kAttr, 0, ERROR_ACCESS_DENIED},
        {"\\\\?\\C:\\locked", kAttr, 0, ERROR_SHARING_VIOLATION},
        {"\\\\?\\C:\\locked", kRead, kNoBuf, ERROR_SHARING_VIOLATION},
        {"\\\\?\\C:\\locked", kRead, kBackup, ERROR_SHARING_VIOLATION},
        {"\\\\?\\C:\\denied", kRead, kBackup, ERROR_ACCESS_DENIED},
        {"\\\\?\\C:\\missing", kAttr, 0, ERROR_FILE_NOT_FOUND},
        {"\\\\?\\C:\\nodir\\x", kAttr, 0, ERROR_PATH_NOT_FOUND},
        {"\\\\?\\C:\\a\\x", kAttr, 0, ERROR_PATH_NOT_FOUND},
        {"\\\\?\\Q:\\a", kAttr, 0, ERROR_PATH_NOT_FOUND},
        {"\\\\?\\C:\\dir\\b:s1", kAttr, 0, ERROR_SUCCESS},
        {"\\\\?\\C:\\dir\\b:S1:$DATA", kAttr, 0, ERROR_SUCCESS},
        {"\\\\?\\C:\\dir\\b::$DATA", kAttr, 0, ERROR_SUCCESS},
        {"\\\\?\\C:\\dir\\b:nope", kAttr, 0, ERROR_FILE_NOT_FOUND},
        {"\\\\?\\C:\\dir\\b:s1:$INDEX", kAttr, 0, ERROR_INVALID_NAME},
        {"\\\\?\\C:\\d*r\\b", kAttr, 0, ERROR_INVALID_NAME},
        {"relative\\a", kAttr, 0, ERROR_INVALID_NAME},
        {"", kAttr, 0, ERROR_PATH_NOT_FOUND},
        {"\\\\.\\C:", kRead, 0, ERROR_SUCCESS},
        {"\\\\.\\c:", kRead, 0, ERROR_SUCCESS},
        {"\\\\.\\Q:", kRead, 0, ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PhysicalDrive0", kRead, 0, ERROR_FILE_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Cleared per row, so an error left by the row before cannot pass for this row's.
        d.api.SetLastError(0);
        const Handle h =
            d.api.CreateFileW(c.path, c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, c.flags);
        if (c.error == ERROR_SUCCESS) {
            EXPECT_NE(h, INVALID_HANDLE_VALUE) << c.path << " error " << d.api.GetLastError();
            // Below 2^31 the value survives being cut to 32 bits and widened again, whether the
            // widening is signed or unsigned.
            EXPECT_LT(h, Handle{0x80000000u}) << "the move record carries 32 bits of a handle";
            EXPECT_TRUE(d.api.CloseHandle(h)) << c.path;
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
            EXPECT_EQ(d.api.GetLastError(), c.error) << c.path;
        }
    }
}

// Queries the streams of h with a buffer of the given length and follows the chain, returning the
// names and passing the call's result out through status. It checks the layout on the way with
// EXPECT, because ASSERT cannot be used in a function that returns a value.
std::vector<std::string> streamChain(Api& api, Handle h, DWORD length, NTSTATUS* status) {
    // Eight guard bytes follow the length the call is told of; they must still hold 0xCC
    // afterwards.
    std::vector<std::uint8_t> buffer(length + 8, 0xCC);
    IoStatusBlock iosb;
    *status = api.NtQueryInformationFile(h, &iosb, buffer.data(), length, FileStreamInformation);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(buffer[length + i], 0xCC) << "written past the buffer";
    std::vector<std::string> names;
    // Nothing was written, so the buffer still holds the fill; walking it would take 0xCCCCCCCC
    // for an offset.
    if (iosb.information == 0) return names;
    EXPECT_LE(iosb.information, length);
    for (std::size_t at = 0;;) {
        EXPECT_EQ(at % 8, 0u) << "entries are 8-byte aligned";
        // An entry starts with the distance to the next one, then the length of its name in bytes;
        // the name follows the fixed header and has no terminator to rely on.
        const std::uint32_t next = getLe32(buffer.data() + at);
        const std::uint32_t nameBytes = getLe32(buffer.data() + at + 4);
        EXPECT_LE(at + kStreamEntryHeaderSize + nameBytes, iosb.information);
        // The length is in bytes and UTF-16 units take two, hence the halving.
        names.push_back(utf16leToUtf8(buffer.data() + at + kStreamEntryHeaderSize, nameBytes / 2));
        // Offsets are relative to the current entry, and zero marks the last. A chain cut short by
        // a small buffer has to end in zero as well, or this walk would run past what was written.
        if (next == 0) break;
        at += next;
    }
    return names;
}

// Checks the full chain, chains cut by small buffers, and the items with no named stream or no
// data stream.
TEST_F(Tree, StreamChains) {
    const std::vector<std::string> all = {"::$DATA", ":s1:$DATA", ":second:$DATA"};
    const Handle file = d.api.CreateFileW("\\\\?\\C:\\dir\\b", FILE_READ_ATTRIBUTES, 3, OPEN_EXISTING, 0);
    NTSTATUS status = 0;
    EXPECT_EQ(streamChain(d.api, file, 4096, &status), all);
    EXPECT_EQ(status, STATUS_SUCCESS);
    // "::$DATA" takes 24 + 14 bytes, then ":s1:$DATA" from offset 40 takes 24 + 18.
    struct Case {
        DWORD length;
        std::size_t entries;
    };
    // The second entry ends at 40 + 42 = 82, so 81 bytes hold one entry and 82 hold two. The third
    // starts at 88, the next multiple of 8, and takes 24 + 26, ending at 138; 133 bytes therefore
    // still give two.
    for (const Case c : {Case{40, 1}, Case{81, 1}, Case{82, 2}, Case{133, 2}}) {
        const auto names = streamChain(d.api, file, c.length, &status);
        EXPECT_EQ(status, STATUS_BUFFER_OVERFLOW) << c.length;
        // An overflow delivers the whole entries that fit, never part of one.
        EXPECT_EQ(names, std::vector<std::string>(all.begin(), all.begin() + c.entries)) << c.length;
    }
    // A caller that grows its buffer until the chain fits comes to an end.
    DWORD length = 24;
    // At 24 bytes not even the first entry fits, and that too must be reported as an overflow: any
    // other status leaves the loop and fails the check below. With steps of 8, the first length
    // that holds all 138 bytes is 144.
    while (true) {
        const auto names = streamChain(d.api, file, length, &status);
        if (status != STATUS_BUFFER_OVERFLOW) break;
        length += 8;
    }
    EXPECT_EQ(status, STATUS_SUCCESS);

    const Handle a = d.api.CreateFileW("\\\\?\\C:\\a", FILE_READ_ATTRIBUTES, 3, OPEN_EXISTING, 0);
    EXPECT_EQ(streamChain(d.api, a, 4096, &status), std::vector<std::string>{"::$DATA"});
    const Handle dir =
        d.api.CreateFileW("\\\\?\\C:\\dir", GENERIC_READ, 3, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    // An empty chain with success differs from a failure, so the status is checked as well as the
    // names.
    EXPECT_EQ(streamChain(d.api, dir, 4096, &status), std::vector<std::string>{});
    EXPECT_EQ(status, STATUS_SUCCESS) << "a directory has no main data stream";
    IoStatusBlock iosb;
    std::uint8_t buffer[64];
    EXPECT_EQ(d.api.NtQueryInformationFile(INVALID_HANDLE_VALUE, &iosb, buffer, 64, FileStreamInformation),
              STATUS_INVALID_HANDLE);
}

// What one search gave. After a successful search the handle is kept although it is already
// closed, so that a test can try to close it again.
struct Listing {
    Handle search = INVALID_HANDLE_VALUE;
    // Taken straight after the first find call, before the later calls can change it.
    DWORD error = 0;
    std::vector<std::string> names;
    std::vector<DWORD> attributes;
};

// Runs a search from its first match to its end and closes it. On a failed start it returns early
// with the invalid handle, the error and no names.
Listing listAll(Api& api, const std::string& pattern) {
    Listing l;
    FindDataBuffer fd{};
    api.SetLastError(0);
    l.search = api.FindFirstFileW(pattern, fd.data());
    l.error = api.GetLastError();
    if (l.search == INVALID_HANDLE_VALUE) return l;
    // The first find call already delivers an entry, so the body runs before the next one is asked
    // for.
    do {
        l.names.push_back(findDataName(fd));
        l.attributes.push_back(getLe32(fd.data() + kFindAttributesOffset));
    } while (api.FindNextFileW(l.search, fd.data()));
    // The end of the list and a real failure both return false; only the last error tells them
    // apart. It is read before FindClose, which could replace it.
    EXPECT_EQ(api.GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(api.FindClose(l.search));
    return l;
}

TEST_F(Tree, DirectorySearches) {
    // A directory whose search pattern passes the classic 260-character limit.
    const std::string kLongDir = std::string(200, 'x') + "\\" + std::string(60, 'y');
    // The directory part is 200 + 1 + 60 = 261 characters, and the drive and "\*" bring the
    // pattern to 266. Adding the file also makes both directories, so the first shows up in the
    // root listing.
    v.addFile(kLongDir + "\\f", {});
    using Names = std::vector<std::string>;
    // Names come back sorted, not in the order the fixture adds them, and the root has no "." or
    // ".." entries, unlike the directories below it.
    const Names root = {"a", "denied", "dir", "link", "locked", std::string(200, 'x')};
    struct Case {
        std::string pattern;
        Names names;
        DWORD error;
    };
    const Case cases[] = {
        {"C:\\*", root, 0},
        {"C:\\*.*", root, 0},
        {"C:\\dir\\*", {".", "..", "b", "sub"}, 0},
        {"C:\\dir\\sub\\*", {".", ".."}, 0},
        {"C:\\DIR\\B", {"b"}, 0},
        {"C:\\d*", {"denied", "dir"}, 0},
        {"C:\\dir\\zzz", {}, ERROR_FILE_NOT_FOUND},
        {"C:\\nodir\\*", {}, ERROR_PATH_NOT_FOUND},
        {"Q:\\*", {}, ERROR_PATH_NOT_FOUND},
        {"C:\\" + kLongDir + "\\*", {}, ERROR_PATH_NOT_FOUND},
        {"\\\\?\\C:\\" + kLongDir + "\\*", {".", "..", "f"}, 0},
    };
    for (const Case& c : cases) {
        const Listing l = listAll(d.api, c.pattern);
        EXPECT_EQ(l.names, c.names) << c.pattern;
        if (c.error != 0) {
            EXPECT_EQ(l.search, INVALID_HANDLE_VALUE) << c.pattern;
            EXPECT_EQ(l.error, c.error) << c.pattern;
        }
    }
    const Listing l = listAll(d.api, "C:\\*");
    // The indexes follow the sorted root listing: 0 is a, 2 is dir, 3 is link.
    EXPECT_EQ(l.attributes[2] & FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(l.attributes[3] & FILE_ATTRIBUTE_REPARSE_POINT, FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_EQ(l.attributes[0] & FILE_ATTRIBUTE_DIRECTORY, 0u);

    FindDataBuffer fd{};
    EXPECT_FALSE(d.api.FindNextFileW(INVALID_HANDLE_VALUE, fd.data()));
    EXPECT_EQ(d.api.GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(d.api.FindClose(l.search)) << "closed already";
}

TEST(EmulatedDrives, LettersInOrderAndTheirFigures) {
    MemoryDrive d(testing::plainVolume(5000000000ll / 4096 * 4096 / 8 / 512 * 8), 'E');  // ~10^6 clusters
    // Mounted second and with a small letter, yet the drive strings below must list it first and
    // as a capital.
    d.mount('c', [] {
        MemoryVolumeOptions o = testing::plainVolume(1000, "FAT32");
        o.label = "A LONG LABEL";
        o.driveType = DRIVE_REMOVABLE;
        return o;
    }());
    d.volume->markUsed(0, 100);

    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    // Two strings of four bytes with their NULs, plus the closing NUL, need 9 bytes. On success
    // the count leaves out the closing NUL, hence 8 for the same list.
    EXPECT_EQ(d.api.GetLogicalDriveStringsA(8, buffer), 9u) << "too small: the size needed";
    EXPECT_EQ(buffer[0], 'x') << "and nothing written";
    EXPECT_EQ(d.api.GetLogicalDriveStringsA(sizeof buffer, buffer), 8u);
    // The explicit length keeps the embedded NULs in the comparison, the closing one included.
    EXPECT_EQ(std::string(buffer, 9), std::string("C:\\\0E:\\\0\0", 9));

    DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
    ASSERT_TRUE(d.api.GetDiskFreeSpaceA("E:\\", &spc, &bps, &freeClusters, &total));
    EXPECT_EQ(spc, 8u);
    EXPECT_EQ(bps, 512u);
    EXPECT_EQ(total, static_cast<DWORD>(d.volume->totalClusters()));
    // The 100 clusters marked used above are the whole difference, so nothing else on a fresh
    // volume counts as used.
    EXPECT_EQ(freeClusters, total - 100);
    EXPECT_FALSE(d.api.GetDiskFreeSpaceA("Q:\\", &spc, &bps, &freeClusters, &total));

    // Room for five characters and the NUL, fewer than the label has; the call succeeds all the
    // same.
    char label[6];
    char fs[32];
    DWORD serial = 0, maxComponent = 0, flags = 0;
    ASSERT_TRUE(
        d.api.GetVolumeInformationA("C:\\", label, sizeof label, &serial, &maxComponent, &flags, fs, 32));
    EXPECT_STREQ(label, "A LON") << "cut to the buffer, NUL-terminated";
    EXPECT_STREQ(fs, "FAT32");
    EXPECT_EQ(maxComponent, 255u);
    // A caller that does not want the label may pass null with size 0.
    ASSERT_TRUE(d.api.GetVolumeInformationA("E:\\", nullptr, 0, &serial, &maxComponent, &flags, fs, 32));
    EXPECT_STREQ(fs, "NTFS");
    EXPECT_FALSE(d.api.GetVolumeInformationA("Q:\\", label, 6, &serial, &maxComponent, &flags, fs, 32));
    EXPECT_EQ(d.api.GetLastError(), ERROR_PATH_NOT_FOUND);

    EXPECT_EQ(d.api.GetDriveTypeA("C:\\"), DRIVE_REMOVABLE);
    EXPECT_EQ(d.api.GetDriveTypeA("E:\\"), DRIVE_FIXED);
    EXPECT_EQ(d.api.GetDriveTypeA("Q:\\"), DRIVE_NO_ROOT_DIR);

    char windows[200];
    EXPECT_EQ(d.api.GetWindowsDirectoryA(windows, sizeof windows), 10u);
    EXPECT_STREQ(windows, "C:\\WINDOWS");
    d.api.setWindowsDirectory("D:\\WinNT");
    // The new path has 8 characters, so a buffer of 8 lacks room for the NUL. The size needed
    // counts that NUL, while the successful result above does not: 10 for C:\WINDOWS.
    EXPECT_EQ(d.api.GetWindowsDirectoryA(windows, 8), 9u) << "too small: the size needed";
}

TEST(EmulatedDrives, AdministratorWhenEveryVolumeIsWritable) {
    MemoryDrive d(testing::plainVolume(10));
    EXPECT_EQ(d.api.IsUserAnAdmin(), 1);
    MemoryVolume* e = d.mount('E', testing::plainVolume(10));
    // One volume that cannot be written is enough to lose the rights, although C: is still
    // writable.
    e->setWritable(false);
    EXPECT_EQ(d.api.IsUserAnAdmin(), 0);
    d.api.unmountAll();
    EXPECT_EQ(d.api.IsUserAnAdmin(), 0) << "no volume, no rights to act on one";
}

// Mounting over a letter in use replaces the volume there, and both volume and file handles opened
// on the old one must stop working rather than reach the new one.
TEST(EmulatedDrives, UnmountingInvalidatesHandles) {
    MemoryDrive d(testing::plainVolume(1000));
    d.volume->addFile("a", {{1, 1}});
    const Handle v = d.api.CreateFileW("\\\\.\\C:", GENERIC_READ, 3, OPEN_EXISTING, 0);
    const Handle f = d.api.CreateFileW("\\\\?\\C:\\a", FILE_READ_ATTRIBUTES, 3, OPEN_EXISTING, 0);
    d.api.mount('C', std::make_unique<MemoryVolume>(testing::plainVolume(1000)));
    std::uint8_t in[8] = {}, out[64];
    DWORD bytes = 0;
    // The buffers are well formed, so the stale handle is the only reason for this to fail.
    EXPECT_FALSE(d.api.DeviceIoControl(v, FSCTL_GET_VOLUME_BITMAP, in, 8, out, 64, &bytes));
    EXPECT_EQ(d.api.GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(d.api.CloseHandle(f));
    EXPECT_EQ(d.api.GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(EmulatedTextFiles, LinesWithoutLineEnds) {
    MemoryDrive d(testing::plainVolume(100));
    struct Case {
        const char* what;
        std::string content;
        std::vector<std::string> lines;
    };
    const std::string utf16 =
        std::string("\xFF\xFE", 2) + utf8ToUtf16le("[OptimalLayoutFile]\r\nC:\\A.EXE\r\n");
    // A line end closes a line and starts none, so "x\ny\n" is two lines. An empty line in the
    // middle is kept, and a last line without an end still counts.
    const Case cases[] = {
        {"CR LF",
         "[OptimalLayoutFile]\r\nC:\\A.EXE\r\n\r\nc:\\b.dll",
         {"[OptimalLayoutFile]", "C:\\A.EXE", "", "c:\\b.dll"}},
        {"LF only", "x\ny\n", {"x", "y"}},
        {"empty", "", {}},
        {"UTF-16 with its mark", utf16, {"[OptimalLayoutFile]", "C:\\A.EXE"}},
        {"a NUL stays for the reader to cut",
         std::string("C:\\a\0junk\r\n", 11),
         {std::string("C:\\a\0junk", 9)}},
    };
    for (const Case& c : cases) {
        // The row's index, taken from its address in the array, gives each row its own file:
        // layout0.ini, layout1.ini and so on. This works because c is a reference into cases, not
        // a copy.
        d.volume->setContent(
            d.volume->addFile(std::string("layout") + std::to_string(&c - cases) + ".ini", {}), c.content);
        const std::string path = "C:\\layout" + std::to_string(&c - cases) + ".ini";
        EXPECT_TRUE(d.api.FileExists(path)) << c.what;
        const Handle h = d.api.OpenTextFile(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.what;
        std::vector<std::string> lines;
        std::string line;
        while (d.api.ReadTextLine(h, &line)) lines.push_back(line);
        EXPECT_EQ(lines, c.lines) << c.what;
        EXPECT_TRUE(d.api.CloseHandle(h));
    }
    EXPECT_FALSE(d.api.FileExists("C:\\missing.ini"));
    EXPECT_EQ(d.api.OpenTextFile("C:\\missing.ini"), INVALID_HANDLE_VALUE);
    d.volume->addDirectory("Prefetch");
    EXPECT_FALSE(d.api.FileExists("C:\\Prefetch")) << "a directory is not a file";
}

TEST(EmulatedMessages, EveryCodeThePlatformGivesHasAText) {
    MemoryDrive d(testing::plainVolume(10));
    const DWORD codes[] = {ERROR_SUCCESS,        ERROR_INVALID_FUNCTION,  ERROR_FILE_NOT_FOUND,
                           ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED,     ERROR_INVALID_HANDLE,
                           ERROR_NO_MORE_FILES,  ERROR_WRITE_PROTECT,     ERROR_READ_FAULT,
                           ERROR_WRITE_FAULT,    ERROR_SHARING_VIOLATION, ERROR_HANDLE_EOF,
                           ERROR_NOT_SUPPORTED,  ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER,
                           ERROR_INVALID_NAME,   ERROR_MOD_NOT_FOUND,     ERROR_PROC_NOT_FOUND,
                           ERROR_NEGATIVE_SEEK,  ERROR_MORE_DATA,         ERROR_FILE_CORRUPT,
                           ERROR_DISK_FULL,      ERROR_IO_DEVICE,         ERROR_DEVICE_NOT_CONNECTED,
                           ERROR_NOT_READY};
    for (const DWORD code : codes) {
        char text[512];
        const DWORD n = d.api.FormatMessageA(0x1200, nullptr, code, 0, text, sizeof text);
        // Stops the test here for a missing text, since n - 2 below would wrap around for a
        // shorter one.
        ASSERT_GT(n, 2u) << code;
        EXPECT_EQ(std::string(text, n).substr(n - 2), "\r\n") << code;
        // Equal lengths show that the text is NUL-terminated, that the NUL is not counted and that
        // none lies inside.
        EXPECT_EQ(std::strlen(text), n) << code;
    }
    char text[512];
    const char* sharing =
        "The process cannot access the file because it is being used by another process.\r\n";
    EXPECT_EQ(d.api.FormatMessageA(0x1200, nullptr, 32, 0, text, sizeof text), std::strlen(sharing));
    EXPECT_STREQ(text, sharing);
    // An unknown code gives no text and sets its own last error, so a caller can tell it from a
    // message.
    EXPECT_EQ(d.api.FormatMessageA(0x1200, nullptr, 0xDEAD, 0, text, sizeof text), 0u);
    EXPECT_EQ(d.api.GetLastError(), 317u);
    EXPECT_EQ(d.api.FormatMessageA(0x1200, nullptr, 5, 0, text, 5), 0u) << "too small a buffer";
}

// Loads the checker library, runs it on a clean, a dirty and an unmounted drive, and then frees
// it. The result arrives through the callback, not as a return value.
TEST(EmulatedChecker, OneDoneMessageSaysWhetherTheVolumeIsClean) {
    MemoryDrive d(testing::plainVolume(10));
    d.mount('E', testing::plainVolume(10))->setDirty(true);
    const Handle lib = d.api.LoadLibraryA("FMIFS.DLL");
    ASSERT_NE(lib, Handle{0});
    EXPECT_TRUE(d.api.GetProcAddress(lib, "Chkdsk"));
    EXPECT_FALSE(d.api.GetProcAddress(lib, "Format"));
    struct Case {
        const char* root;
        std::uint8_t clean;
    };
    // A drive that is not mounted still gets its one message, and it says not clean, so a caller
    // waiting for the end is answered in that case too.
    for (const Case c : {Case{"C:\\", 1}, Case{"E:\\", 0}, Case{"Q:\\", 0}}) {
        std::vector<std::pair<DWORD, std::uint8_t>> messages;
        d.api.Chkdsk(lib, c.root, "NTFS", FALSE, FALSE, TRUE, FALSE,
                     [&](DWORD command, DWORD, const void* data) {
                         // The byte is copied out inside the callback, so nothing here depends on
                         // data after the callback returns.
                         messages.emplace_back(command, *static_cast<const std::uint8_t*>(data));
                         return TRUE;
                     });
        ASSERT_EQ(messages.size(), 1u) << c.root;
        EXPECT_EQ(messages[0].first, FMIFS_DONE) << c.root;
        EXPECT_EQ(messages[0].second, c.clean) << c.root;
    }
    EXPECT_TRUE(d.api.FreeLibrary(lib));
    // The handle is used up by the first call, so freeing it again must fail.
    EXPECT_FALSE(d.api.FreeLibrary(lib));
    EXPECT_EQ(d.api.LoadLibraryA("kernel32.dll"), Handle{0});
    EXPECT_EQ(d.api.GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(EmulatedHost, FailuresOfTheHostReachTheLastError) {
    MemoryDrive d(testing::plainVolume(10));
    d.api.SetLastError(0);
    EXPECT_FALSE(d.api.SetPriorityClass(d.api.GetCurrentProcess(), IDLE_PRIORITY_CLASS));
    EXPECT_EQ(d.api.GetLastError(), ERROR_NOT_SUPPORTED);
    // Two personalities keep their own last errors.
    MemoryDrive other(testing::plainVolume(10));
    // Set before the other personality's error is cleared: were the value shared, that clearing
    // would wipe it and the last check would see 0.
    other.api.SetLastError(ERROR_CRC);
    d.api.SetLastError(0);
    EXPECT_EQ(other.api.GetLastError(), ERROR_CRC);
}

}  // namespace
}  // namespace tw::platform::emulated
