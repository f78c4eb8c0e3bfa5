// The Win32 personality over a fake call table: what reaches the system is UTF-16 text, the
// system's own handles and the 64-bit record layouts; what comes back to the core is UTF-8, our
// handles, the seam's records and the system's last error.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/win32_api.h"
#include "tests/win32/fake_calls.h"

namespace tw::testing {
namespace {

using platform::win32::kNativeInvalid;
using platform::win32::Win32Api;

TEST(Win32Text, Utf8AndUtf16RoundTrip) {
    // The samples cover UTF-8 sequences of one, two, three and four bytes, and the empty text,
    // which must come back empty.
    const std::string samples[] = {"C:\\plain", "C:\\Grüße\\日本語.txt", "D:\\emoji \xF0\x9F\x98\x80", ""};
    for (const std::string& s : samples) EXPECT_EQ(platform::win32::narrow(platform::win32::widen(s)), s) << s;
    // The round trip alone would also pass if both directions shared a mistake, so one result is
    // pinned. U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, give 0xD83D and its lower
    // ten, 0x200, give 0xDE00.
    EXPECT_EQ(platform::win32::widen("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00"));
}

TEST(Win32Files, PathsReachTheSystemAsExactUtf16AndHandlesMapBothWays) {
    FakeCalls calls;
    Win32Api api(calls);
    // A path beyond MAX_PATH in the long form, with characters outside any ANSI code page.
    std::string longPath = "\\\\?\\C:\\";
    for (int i = 0; i < 30; ++i) longPath += "Verzeichnis_\xC3\xA9t\xC3\xA9_" + std::to_string(i) + "\\";
    longPath += "\xE6\x97\xA5\xE6\x9C\xAC.bin";
    // The path has 637 bytes, which become 573 UTF-16 units, so it stays beyond 260 after the
    // conversion too.
    ASSERT_GT(longPath.size(), 260u);
    const Handle h = api.CreateFileW(longPath, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(calls.paths.size(), 1u);
    EXPECT_EQ(calls.paths[0], platform::win32::widen(longPath));
    EXPECT_EQ(platform::win32::narrow(calls.paths[0]), longPath);
    // Our handle is small (the move record holds 32 bits of it); the system's is not.
    EXPECT_LT(h, 0x100000000ull);
    // The system's handle is fetched while ours is still open, because the fake has to be asked
    // about it again after the close, when our handle no longer leads to it.
    const Native native = api.native(h);
    // The fake deals out handles wider than 32 bits, so one cut to 32 bits anywhere on the way
    // would not be found open.
    EXPECT_GT(native, 0xFFFFFFFFull);
    EXPECT_TRUE(calls.isOpen(native));

    EXPECT_EQ(api.CloseHandle(h), TRUE);
    EXPECT_FALSE(calls.isOpen(native));
    // A closed handle reaches nothing, and says so with the system's code.
    EXPECT_EQ(api.CloseHandle(h), FALSE);
    EXPECT_EQ(api.GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(api.ReadFile(h, nullptr, 0, nullptr), FALSE);
    EXPECT_EQ(api.GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Win32Files, AFailingCallGivesTheSystemsLastErrorAndItsText) {
    FakeCalls calls;
    Win32Api api(calls);
    // The fake fails its next call with this code and then works again, so the code is set
    // directly before the call under test.
    calls.failNext = ERROR_SHARING_VIOLATION;
    EXPECT_EQ(api.CreateFileW("C:\\busy", GENERIC_READ, 0, OPEN_EXISTING, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(api.GetLastError(), ERROR_SHARING_VIOLATION);
    calls.failNext = ERROR_PATH_NOT_FOUND;
    FindDataBuffer fd{};
    EXPECT_EQ(api.FindFirstFileW("C:\\gone\\*", fd.data()), INVALID_HANDLE_VALUE);
    EXPECT_EQ(api.GetLastError(), ERROR_PATH_NOT_FOUND);

    // The system text comes back as UTF-8, line end included.
    char text[64 * kFormatMessageBytesPerChar + 1] = {};
    // The two counts differ in unit: the 64 passed in limits the system's UTF-16 characters, while
    // the result is the length in UTF-8 bytes. The buffer is therefore sized at
    // kFormatMessageBytesPerChar for each character, plus the NUL.
    const DWORD n = api.FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                       ERROR_ACCESS_DENIED, 0, text, 64);
    EXPECT_EQ(std::string(text, n), "Zugriff verweigert.\r\n");
    calls.message = u"Das System kann die angegebene Datei nicht finden: \u00C4rger.\r\n";
    // Here the units matter: the umlaut is one UTF-16 unit but two bytes, so a character count
    // returned as the length would cut the last byte off the text.
    const DWORD m = api.FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, text, 64);
    EXPECT_EQ(std::string(text, m), "Das System kann die angegebene Datei nicht finden: \xC3\x84rger.\r\n");
    char tiny[8 * kFormatMessageBytesPerChar + 1] = {};
    // The long message set above is still in place and does not fit 8 characters. The call gives 0
    // and an error, not a shortened text.
    EXPECT_EQ(api.FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, tiny, 8), 0u);
    EXPECT_EQ(api.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// The limit is in characters of the system's text, not in bytes of its UTF-8: a Russian text of
// 150 characters (300 bytes) or a Chinese one of 150 (450 bytes) fits a 160-character buffer; one
// character more than the buffer holds does not.
TEST(Win32Errors, TheMessageLimitCountsTheSystemsCharacters) {
    // The message is built from count copies of one character, given in both encodings. The
    // surrogate pair is two UTF-16 units a copy: 79 copies make 158 units, 159 with the NUL, and
    // fit in 160, though their UTF-8 takes 316 bytes.
    struct Case {
        const char* name;
        std::u16string unit;
        std::string utf8;
        std::size_t count;
        bool fits;
    };
    // The limit includes the NUL: 159 units and the NUL fill the 160 exactly, while 160 units
    // would need 161.
    const Case cases[] = {
        {"Russian, 150", u"\u0416", "\xD0\x96", 150, true},
        {"Chinese, 150", u"\u4E2D", "\xE4\xB8\xAD", 150, true},
        {"Chinese, 159 (the most with the NUL)", u"\u4E2D", "\xE4\xB8\xAD", 159, true},
        {"Russian, 160", u"\u0416", "\xD0\x96", 160, false},
        {"a pair of surrogates, 79", u"\U0001F600", "\xF0\x9F\x98\x80", 79, true},
    };
    for (const Case& c : cases) {
        // A fresh fake and personality for each case keep the last error of a refused case from
        // showing up in the next.
        FakeCalls calls;
        Win32Api api(calls);
        calls.message.clear();
        std::string expected;
        for (std::size_t i = 0; i < c.count; ++i) {
            calls.message += c.unit;
            expected += c.utf8;
        }
        // The buffer starts out filled with 0x7F, so the NUL checked at buffer[n] must have been
        // written by the call. For 159 Chinese characters that is index 477.
        std::vector<char> buffer(160 * kFormatMessageBytesPerChar + 1, '\x7F');
        const DWORD n = api.FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 5, 0,
                                           buffer.data(), 160);
        if (c.fits) {
            EXPECT_EQ(n, expected.size()) << c.name;
            EXPECT_EQ(std::string(buffer.data(), n), expected) << c.name;
            EXPECT_EQ(buffer[n], '\0') << c.name;
        } else {
            EXPECT_EQ(n, 0u) << c.name;
            EXPECT_EQ(api.GetLastError(), ERROR_INSUFFICIENT_BUFFER) << c.name;
        }
    }
}

TEST(Win32Files, FindDataAndTextFilesComeBackInTheSeamsForm) {
    FakeCalls calls;
    Win32Api api(calls);
    FindDataBuffer fd{};
    const Handle search = api.FindFirstFileW("C:\\Daten\\*", fd.data());
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(findDataName(fd), "Grüße.txt");
    // The fake's search holds a single entry, so the second step already reports the end, as a
    // failure with its own code. The search stays open after that and still has to be closed.
    EXPECT_EQ(api.FindNextFileW(search, fd.data()), FALSE);
    EXPECT_EQ(api.GetLastError(), ERROR_NO_MORE_FILES);
    // A search is no file: CloseHandle refuses it, FindClose ends it.
    EXPECT_EQ(api.CloseHandle(search), FALSE);
    // The refused CloseHandle must leave the search intact, or this call would fail and the
    // system's handle would stay open in the count below.
    EXPECT_EQ(api.FindClose(search), TRUE);
    EXPECT_EQ(calls.openCount(), 0);

    // A UTF-16 file with its mark, read in small pieces, gives UTF-8 lines; the file is closed at once.
    calls.fileText = std::string("\xFF\xFE", 2) + utf8ToUtf16le("C:\\A.EXE\r\nC:\\Ärger.dll\r\n");
    const Handle text = api.OpenTextFile("C:\\Windows\\Prefetch\\layout.ini");
    ASSERT_NE(text, INVALID_HANDLE_VALUE);
    // The system's file is already closed here, yet our text handle goes on giving lines until it
    // is closed itself. Reading lines therefore needs no open system handle.
    EXPECT_EQ(calls.openCount(), 0);
    std::string line;
    ASSERT_TRUE(api.ReadTextLine(text, &line));
    EXPECT_EQ(line, "C:\\A.EXE");
    ASSERT_TRUE(api.ReadTextLine(text, &line));
    EXPECT_EQ(line, "C:\\Ärger.dll");
    // The line end after the second line closes that line and starts no empty third one.
    EXPECT_FALSE(api.ReadTextLine(text, &line));
    EXPECT_EQ(api.CloseHandle(text), TRUE);
}

TEST(Win32Volumes, MoveRecordCarriesTheSystemsFileHandleIn64Bits) {
    FakeCalls calls;
    Win32Api api(calls);
    const Handle volume = api.CreateFileW("\\\\.\\C:", GENERIC_READ, 3, OPEN_EXISTING, 0);
    const Handle file = api.CreateFileW("C:\\big.bin", FILE_READ_ATTRIBUTES, 3, OPEN_EXISTING, 0);
    // The record the core builds has room for 32 bits of the file handle, hence the cast. The
    // target cluster 0x123456789 needs more than 32 bits, so a field cut short would be noticed.
    const MoveFileData move{static_cast<std::uint32_t>(file), 7, 0x123456789ll, 99};
    const auto record = encodeMoveFileData(move);
    ASSERT_EQ(api.DeviceIoControl(volume, FSCTL_MOVE_FILE, record.data(), kMoveFileDataSize, nullptr, 0, nullptr),
              TRUE);
    EXPECT_EQ(calls.lastDevice, api.native(volume));
    // The system's record starts with an 8-byte handle, which puts the start cluster in the file
    // at 8, the target cluster on the volume at 16 and the 4-byte count at 24. Four bytes of
    // padding bring 28 up to 32.
    ASSERT_EQ(calls.lastIn.size(), 32u);
    EXPECT_EQ(getLe64(calls.lastIn.data()), api.native(file));
    EXPECT_EQ(getLe64s(calls.lastIn.data() + 8), 7);
    EXPECT_EQ(getLe64s(calls.lastIn.data() + 16), 0x123456789ll);
    EXPECT_EQ(getLe32(calls.lastIn.data() + 24), 99u);

    // A file handle that names nothing open never reaches the system.
    calls.lastIn.clear();
    // The recorded input was emptied first, so finding it still empty afterwards proves that the
    // bad handle was caught before the system was called. The volume handle is valid; the one
    // inside the record is what gets refused.
    const auto stale = encodeMoveFileData(MoveFileData{0xDEAD0, 0, 0, 1});
    EXPECT_EQ(api.DeviceIoControl(volume, FSCTL_MOVE_FILE, stale.data(), kMoveFileDataSize, nullptr, 0, nullptr),
              FALSE);
    EXPECT_EQ(api.GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(calls.lastIn.empty());
}

TEST(Win32Volumes, RecordsWithOneLayoutPassUnchangedWithTheirErrors) {
    FakeCalls calls;
    Win32Api api(calls);
    const Handle volume = api.CreateFileW("\\\\.\\E:", GENERIC_READ, 3, OPEN_EXISTING, 0);
    struct Case {
        DWORD code;
        std::size_t in, out;
    } cases[] = {{FSCTL_GET_VOLUME_BITMAP, kVolumeBitmapInputSize, 4096 + kVolumeBitmapHeaderSize},
                 {FSCTL_GET_RETRIEVAL_POINTERS, kRetrievalInputSize, kRetrievalBufferSize},
                 {SMART_SEND_DRIVE_COMMAND, kSendCmdInSize, kSendCmdOutDataOffset},
                 {SMART_RCV_DRIVE_DATA, kSendCmdInSize, kSendCmdOutSize}};
    for (const Case& c : cases) {
        std::vector<std::uint8_t> in(c.in);
        // The input counts 1, 2, 3 and so on, so bytes that were moved, dropped or replaced on the
        // way show up in the comparison with what the fake received.
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i + 1);
        std::vector<std::uint8_t> out(c.out);
        DWORD returned = 0;
        ASSERT_EQ(api.DeviceIoControl(volume, c.code, in.data(), static_cast<DWORD>(in.size()), out.data(),
                                      static_cast<DWORD>(out.size()), &returned),
                  TRUE);
        EXPECT_EQ(calls.lastCode, c.code);
        EXPECT_EQ(calls.lastIn, in);
        EXPECT_EQ(returned, c.out);
        // The output vector starts as zeros, so this value must have come from the call.
        EXPECT_EQ(out[3], 21);
        // ERROR_MORE_DATA and any other code come back as the system gave them.
        calls.failNext = ERROR_MORE_DATA;
        // For the bitmap and the retrieval pointers ERROR_MORE_DATA means that part of the data
        // was delivered and more follows. The core can continue such a query only if the code is
        // neither hidden nor replaced.
        EXPECT_EQ(api.DeviceIoControl(volume, c.code, in.data(), static_cast<DWORD>(in.size()), out.data(),
                                      static_cast<DWORD>(out.size()), &returned),
                  FALSE);
        EXPECT_EQ(api.GetLastError(), ERROR_MORE_DATA);
    }
}

TEST(Win32Volumes, NativeCallsReportTheirStatusBlock) {
    FakeCalls calls;
    Win32Api api(calls);
    const Handle volume = api.CreateFileW("\\\\.\\C:", GENERIC_READ, 3, OPEN_EXISTING, 0);
    std::uint8_t data[kNtfsVolumeDataSize] = {};
    IoStatusBlock iosb;
    // This family returns its status directly instead of through GetLastError, and the status
    // block carries the number of bytes written.
    EXPECT_EQ(api.NtFsControlFile(volume, &iosb, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, data, sizeof data),
              STATUS_SUCCESS);
    EXPECT_EQ(iosb.information, sizeof data);
    EXPECT_EQ(getLe64(data), 0x1234u);
    calls.ntStatus = platform::win32::kStatusNotImplemented;
    // A failure must reach both places, the returned value and the status block, since a caller
    // may look at either.
    EXPECT_EQ(api.NtFsControlFile(volume, &iosb, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, data, sizeof data),
              platform::win32::kStatusNotImplemented);
    EXPECT_EQ(iosb.status, platform::win32::kStatusNotImplemented);

    const Handle file = api.CreateFileW("C:\\a", FILE_READ_ATTRIBUTES, 3, OPEN_EXISTING, 0);
    std::uint8_t streams[256] = {};
    ASSERT_EQ(api.NtQueryInformationFile(file, &iosb, streams, sizeof streams, FileStreamInformation),
              STATUS_SUCCESS);
    EXPECT_EQ(calls.lastDevice, api.native(file));
    // The entry gives the length of its name at offset 4 in bytes, and the conversion wants UTF-16
    // units, hence the division by 2: the 7 characters of ::$DATA take 14 bytes.
    EXPECT_EQ(utf16leToUtf8(streams + kStreamEntryHeaderSize, getLe32(streams + 4) / 2), "::$DATA");
    // Eight bytes cannot hold even the fixed part of one entry, which gives the overflow status.
    EXPECT_EQ(api.NtQueryInformationFile(file, &iosb, streams, 8, FileStreamInformation), STATUS_BUFFER_OVERFLOW);
    // An unknown handle is answered with the status form of the error, matching how this call
    // reports, and not with ERROR_INVALID_HANDLE.
    EXPECT_EQ(api.NtQueryInformationFile(0x9990, &iosb, streams, sizeof streams, FileStreamInformation),
              STATUS_INVALID_HANDLE);
}

TEST(Win32Volumes, DriveQueriesKeepTheirBufferRules) {
    FakeCalls calls;
    Win32Api api(calls);
    char list[16] = {};
    EXPECT_EQ(api.GetLogicalDriveStringsA(4, list), 9u);  // too small: the size needed
    // Two texts of three characters with their NULs make 8. The closing NUL of the list is left
    // out of this count but included in the size asked for above, 9.
    EXPECT_EQ(api.GetLogicalDriveStringsA(sizeof list, list), 8u);
    EXPECT_EQ(std::string(list, 9), std::string("C:\\\0E:\\\0\0", 9));
    char dir[11] = {};
    // The same rule for a single text: the directory has 10 characters, so a buffer of 10 is
    // refused with 11, the size including the NUL, and one of 11 succeeds with 10.
    EXPECT_EQ(api.GetWindowsDirectoryA(dir, 10), 11u);
    EXPECT_EQ(api.GetWindowsDirectoryA(dir, sizeof dir), 10u);
    EXPECT_STREQ(dir, "C:\\Windows");
    EXPECT_EQ(api.GetDriveTypeA("E:\\"), DRIVE_REMOVABLE);
    EXPECT_EQ(calls.paths.back(), u"E:\\");

    char name[16] = {}, fs[8] = {};
    DWORD serial = 0;
    calls.label = u"K\u00C4RTE";  // 5 units, 6 UTF-8 bytes
    ASSERT_EQ(api.GetVolumeInformationA("E:\\", name, sizeof name, &serial, nullptr, nullptr, fs, sizeof fs), TRUE);
    EXPECT_STREQ(name, "K\xC3\x84RTE");
    EXPECT_STREQ(fs, "FAT32");
    EXPECT_EQ(serial, 0xABCD1234u);
    // The UTF-8 form needs one byte more than the caller gave.
    EXPECT_EQ(api.GetVolumeInformationA("E:\\", name, 6, &serial, nullptr, nullptr, fs, sizeof fs), FALSE);
    EXPECT_EQ(api.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    calls.failNext = ERROR_NOT_READY;
    // The name is not asked for here: null with length 0. The drive's own error must come through,
    // not a complaint about the buffer.
    EXPECT_EQ(api.GetVolumeInformationA("A:\\", nullptr, 0, &serial, nullptr, nullptr, fs, sizeof fs), FALSE);
    EXPECT_EQ(api.GetLastError(), ERROR_NOT_READY);

    DWORD spc = 0, bps = 0, free = 0, total = 0;
    ASSERT_EQ(api.GetDiskFreeSpaceA("E:\\", &spc, &bps, &free, &total), TRUE);
    EXPECT_EQ(spc * bps, 4096u);
    EXPECT_EQ(free, 100u);
}

TEST(Win32System, ProcessTokenAndPriorityUseTheSystemsHandles) {
    FakeCalls calls;
    Win32Api api(calls);
    // The system's pseudo handle has all bits set; ours must not look like a failed open.
    const Handle self = api.GetCurrentProcess();
    EXPECT_NE(self, INVALID_HANDLE_VALUE);
    // Asking again gives the same handle, so repeated calls do not pile up entries.
    EXPECT_EQ(api.GetCurrentProcess(), self);
    ASSERT_EQ(api.SetPriorityClass(self, IDLE_PRIORITY_CLASS), TRUE);
    // On the way out our handle turns back into the system's pseudo handle, whose bits are those
    // of an invalid one. The translation must not take that value for a failed lookup.
    EXPECT_EQ(calls.lastProcess, kNativeInvalid);
    EXPECT_EQ(api.GetPriorityClass(self), IDLE_PRIORITY_CLASS);
    EXPECT_EQ(api.CloseHandle(self), TRUE);
    EXPECT_EQ(api.SetPriorityClass(self, HIGH_PRIORITY_CLASS), TRUE);  // the pseudo handle stays valid

    const Handle other = api.OpenProcess(PROCESS_SET_INFORMATION, FALSE, 4242);
    // OpenProcess reports failure as 0, unlike CreateFileW with its INVALID_HANDLE_VALUE, so the
    // check differs.
    ASSERT_NE(other, 0u);
    EXPECT_EQ(api.SetPriorityClass(other, NORMAL_PRIORITY_CLASS), TRUE);
    EXPECT_EQ(calls.lastProcess, api.native(other));
    calls.failNext = ERROR_ACCESS_DENIED;
    EXPECT_EQ(api.SetPriorityClass(other, HIGH_PRIORITY_CLASS), FALSE);
    EXPECT_EQ(api.GetLastError(), ERROR_ACCESS_DENIED);

    Handle token = 0;
    ASSERT_EQ(api.OpenProcessToken(self, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token), TRUE);
    Luid luid;
    ASSERT_EQ(api.LookupPrivilegeValueA(nullptr, "SeShutdownPrivilege", &luid), TRUE);
    EXPECT_EQ(calls.paths.back(), u"SeShutdownPrivilege");
    const auto privileges = encodeTokenPrivileges(luid, SE_PRIVILEGE_ENABLED);
    std::uint8_t previous[kTokenPrivilegesSize] = {};
    DWORD length = 0;
    ASSERT_EQ(api.AdjustTokenPrivileges(token, FALSE, privileges.data(), sizeof previous, previous, &length), TRUE);
    // The privileges record has the same layout on both sides and is handed on byte for byte; the
    // token handle is what gets translated.
    EXPECT_EQ(calls.lastIn, std::vector<std::uint8_t>(privileges.begin(), privileges.end()));
    // No failure is set up for this call: the fake refuses the shutdown by itself, and the refusal
    // must come back as FALSE with its code.
    EXPECT_EQ(api.ExitWindowsEx(EWX_POWEROFF | EWX_FORCE, 0), FALSE);
    EXPECT_EQ(api.GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(api.CloseHandle(token), TRUE);
    // The token was closed just before, so its handle is refused even though the record is still a
    // good one.
    EXPECT_EQ(api.AdjustTokenPrivileges(token, FALSE, privileges.data(), 0, nullptr, nullptr), FALSE);
    EXPECT_EQ(api.GetLastError(), ERROR_INVALID_HANDLE);

    char expanded[64] = {};
    // The expanded text has 19 characters, and this function counts the NUL as well on success,
    // unlike GetWindowsDirectoryA above.
    EXPECT_EQ(api.ExpandEnvironmentStringsA("%SystemRoot%\\Prefetch", expanded, sizeof expanded), 20u);
    EXPECT_STREQ(expanded, "C:\\Windows\\Prefetch");
}

TEST(Win32Shell, TrayRecordIsReencodedForTheWideSixtyFourBitLayout) {
    FakeCalls calls;
    Win32Api api(calls);
    std::array<std::uint8_t, kNotifyIconDataSize> r{};
    putLe32(r.data(), kNotifyIconDataSize);
    putLe32(r.data() + kNidWindowOffset, 0x000A01F2u);
    putLe32(r.data() + kNidIdOffset, 1);
    putLe32(r.data() + kNidFlagsOffset, 7);
    putLe32(r.data() + kNidCallbackOffset, 0x200);
    putLe32(r.data() + kNidIconOffset, 0x80010033u);  // a handle with its top bit set
    const std::string tip = "Tidewell – Laufwerk Ä:";
    // The tip is copied without a NUL; the zeroed record supplies it. It is 25 bytes long but 22
    // UTF-16 units, which is why the check further down measures the widened text.
    std::memcpy(r.data() + kNidTipOffset, tip.data(), tip.size());
    ASSERT_EQ(api.Shell_NotifyIconA(NIM_ADD, r.data()), TRUE);
    const std::uint8_t* n = calls.lastTray.data();
    EXPECT_EQ(getLe32(n), platform::win32::kNativeNidSize);
    // Handles grow from 4 to 8 bytes and must start on a multiple of 8. The window therefore moves
    // to 8, after the size and its padding, and the icon to 32, after the callback at 24 and four
    // more bytes of padding.
    EXPECT_EQ(getLe64(n + 8), 0x000A01F2u);
    EXPECT_EQ(getLe32(n + 16), 1u);
    EXPECT_EQ(getLe32(n + 20), 7u);
    EXPECT_EQ(getLe32(n + 24), 0x200u);
    // Handles are widened with their sign: the top bit of 0x80010033 is set, so the upper half is
    // filled with ones. The window handle above has it clear and gets zeros.
    EXPECT_EQ(getLe64(n + 32), 0xFFFFFFFF80010033ull);
    EXPECT_EQ(utf16leToUtf8(n + 40, std::char_traits<char16_t>::length(platform::win32::widen(tip).c_str())), tip);

    // A tip of 63 bytes fills the wide tip without overrunning it, ending with a NUL.
    std::memset(r.data() + kNidTipOffset, 'x', 63);
    const auto wide = platform::win32::nativeNotifyIconData(r.data());
    // The tip starts at 40 with two bytes a unit: the last x is unit 62 at offset 164, and the NUL
    // is unit 63 at 166.
    EXPECT_EQ(getLe16(wide.data() + 40 + 2 * 62), u'x');
    EXPECT_EQ(getLe16(wide.data() + 40 + 2 * 63), 0);
}

TEST(Win32Shell, ShortcutFoldersAndLaunching) {
    FakeCalls calls;
    Win32Api api(calls);
    EXPECT_EQ(api.SpecialFolder("AllUsersDesktop"), "C:\\Users\\Public\\Desktop");
    EXPECT_EQ(api.SpecialFolder("Desktop"), "");
    EXPECT_EQ(api.SpecialFolder("Favorites"), "");
    ShortcutSpec s;
    s.linkPath = "C:\\Users\\Public\\Desktop\\Défrag C.lnk";
    s.targetPath = "C:\\Programme\\Tidewell\\tidewell.exe";
    s.arguments = "/drv C: /d";
    // The text joins the icon's file and its index with a comma. The system takes them apart, so
    // the checks below expect the bare path and the number 2.
    s.iconLocation = "C:\\Programme\\Tidewell\\tidewell.exe,2";
    s.windowStyle = 7;
    ASSERT_TRUE(api.SaveShortcut(s));
    EXPECT_EQ(calls.lastShortcut.linkPath, platform::win32::widen(s.linkPath));
    EXPECT_EQ(calls.lastShortcut.arguments, u"/drv C: /d");
    EXPECT_EQ(calls.lastShortcut.iconLocation, u"C:\\Programme\\Tidewell\\tidewell.exe");
    EXPECT_EQ(calls.lastShortcut.iconIndex, 2);
    EXPECT_EQ(calls.lastShortcut.showCommand, 7);
    // ShellExecuteA reports success by a value above 32; smaller ones are error codes.
    EXPECT_GT(api.ShellExecuteA(0, "open", "https://example.invalid/ä", "", "", 1), 32);
    EXPECT_EQ(calls.paths.back(), u"https://example.invalid/\u00E4");
}

TEST(Win32Registry, ClassesRootKeysAndTextValuesCrossInUtf16) {
    FakeCalls calls;
    Win32Api api(calls);
    HKEY key = 0;
    ASSERT_EQ(api.RegCreateKeyExA(HKEY_CLASSES_ROOT, "Directory\\shell\\Défrag", 0, "", REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS_0x3F, nullptr, &key, nullptr),
              0);
    // HKEY_CLASSES_ROOT is the system's own key, widened with its sign.
    EXPECT_EQ(calls.keyNames.count(platform::win32::kNativeClassesRoot), 1u);
    const std::string command = "\"C:\\Programme\\Tidewell\\tidewell.exe\" /dir \"%1\" /d – ü";
    // The size of a text value includes its NUL, hence the 1 added. It counts UTF-8 bytes here and
    // must be worked out anew for the UTF-16 that is stored.
    ASSERT_EQ(api.RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const std::uint8_t*>(command.c_str()),
                                 static_cast<DWORD>(command.size() + 1)),
              0);
    // Looking up with [] creates an empty entry when none is there, so a value stored under
    // another key fails the checks below on its type and size.
    const auto& stored = calls.registry[u"\\Directory\\shell\\D\u00E9frag"][u""];
    EXPECT_EQ(stored.first, REG_SZ);
    const std::u16string wide = platform::win32::widen(command);
    ASSERT_EQ(stored.second.size(), (wide.size() + 1) * 2);  // UTF-16 with its NUL
    EXPECT_EQ(utf16leToUtf8(stored.second.data(), wide.size()), command);

    char name[32] = {};
    // Both lengths work in two directions: they go in as the room available and come back as the
    // length found. They are set again before the short-buffer call, because the first one left
    // nameLength at 0, the length of the default value's empty name.
    DWORD nameLength = sizeof name, type = 0;
    std::uint8_t data[128] = {};
    DWORD dataSize = sizeof data;
    ASSERT_EQ(api.RegEnumValueA(key, 0, name, &nameLength, nullptr, &type, data, &dataSize), 0);
    EXPECT_EQ(nameLength, 0u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(dataSize, command.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data)), command);
    nameLength = sizeof name;
    dataSize = 10;
    // With too little room the registry call returns the code itself, not through GetLastError,
    // and still sets the size needed, in UTF-8 bytes with the NUL, so the caller can try again.
    EXPECT_EQ(api.RegEnumValueA(key, 0, name, &nameLength, nullptr, &type, data, &dataSize),
              static_cast<LONG>(ERROR_MORE_DATA));
    EXPECT_EQ(dataSize, command.size() + 1);
    EXPECT_EQ(api.RegEnumValueA(key, 1, name, &nameLength, nullptr, &type, data, &dataSize),
              static_cast<LONG>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(api.RegCloseKey(key), 0);
    EXPECT_EQ(api.RegCloseKey(key), static_cast<LONG>(ERROR_INVALID_HANDLE));

    HKEY shell = 0;
    // This key was not created by name; it exists as the parent of the one created above.
    ASSERT_EQ(api.RegOpenKeyExA(HKEY_CLASSES_ROOT, "Directory\\shell", 0, KEY_QUERY_VALUE, &shell), 0);
    char child[8] = {};
    EXPECT_EQ(api.RegEnumKeyA(shell, 0, child, 6), static_cast<LONG>(ERROR_MORE_DATA));  // "Défrag" is 7 bytes
    // Seven bytes and the NUL fill the 8 of child exactly. The failed attempt before it did not
    // use up index 0.
    ASSERT_EQ(api.RegEnumKeyA(shell, 0, child, sizeof child), 0);
    EXPECT_STREQ(child, "Défrag");
    EXPECT_EQ(api.RegDeleteKeyA(shell, "Défrag"), 0);
    EXPECT_EQ(api.RegEnumKeyA(shell, 0, child, sizeof child), static_cast<LONG>(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(api.RegCloseKey(shell), 0);
    // A predefined root can be closed with success though it was not opened here, and the count
    // below shows that both opened keys were given back.
    EXPECT_EQ(api.RegCloseKey(HKEY_CLASSES_ROOT), 0);
    EXPECT_EQ(calls.openCount(), 0);
}

TEST(Win32DiskChecker, CallbackDataIsReadFromTheSixtyFourBitLayouts) {
    FakeCalls calls;
    Win32Api api(calls);
    // The literal is split because a hex escape takes in every hex digit that follows, and the f
    // of "ft" is one. Byte 0x81 is ü in the OEM code pages used for German.
    const std::string report = "Das Dateisystem ist FAT32.\r\nGepr\x81" "ft.";  // OEM text
    // This stands in for the library's checker and drives the callback as the system would, with
    // progress, text and end. It takes report by reference, and the text record holds a bare
    // pointer into it, so report must outlive the check.
    calls.checker = [&](const platform::win32::NativeChkdskCallback& cb) {
        const std::uint32_t percent = 40;
        EXPECT_EQ(cb(FMIFS_PROGRESS, 0, &percent), TRUE);
        std::uint8_t text[platform::win32::kNativeTextOutputSize] = {};
        putLe32(text, 2);
        // The line count sits at 0 and the 8-byte pointer at 8, after four bytes of padding.
        // Writing the pointer at 4 would follow the 32-bit layout.
        putLe64(text + 8, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(report.c_str())));
        EXPECT_EQ(cb(FMIFS_OUTPUT, 0, text), TRUE);
        const std::uint8_t done = 1;
        // The receiver answers FALSE to the end message, and that answer must travel back through
        // the personality unchanged.
        EXPECT_EQ(cb(FMIFS_DONE, 0, &done), FALSE);
    };
    const Handle library = api.LoadLibraryA("fmifs.dll");
    ASSERT_NE(library, 0u);
    EXPECT_EQ(calls.paths.back(), u"fmifs.dll");
    ASSERT_TRUE(api.GetProcAddress(library, "Chkdsk"));
    EXPECT_FALSE(api.GetProcAddress(library, "Format"));
    std::vector<std::string> seen;
    api.Chkdsk(library, "E:\\", "FAT32", FALSE, FALSE, TRUE, FALSE, [&](DWORD command, DWORD, const void* data) {
        if (command == FMIFS_PROGRESS) seen.push_back("progress " + std::to_string(getLe32(static_cast<const std::uint8_t*>(data))));
        if (command == FMIFS_OUTPUT) {
            // The receiver sees the seam's own TextOutput, not the system's record, so the pointer
            // has been read from its 64-bit place by now. The text is still OEM bytes, which
            // OemToCharA turns into UTF-8.
            const auto* out = static_cast<const TextOutput*>(data);
            seen.push_back(std::to_string(out->lines) + " lines: " + api.OemToCharA(out->output));
        }
        if (command == FMIFS_DONE) seen.push_back("done " + std::to_string(*static_cast<const std::uint8_t*>(data)));
        return command == FMIFS_DONE ? FALSE : TRUE;
    });
    EXPECT_EQ(calls.checked, (std::vector<std::u16string>{u"E:\\", u"FAT32"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"progress 40", "2 lines: Das Dateisystem ist FAT32.\r\nGeprüft.",
                                              "done 1"}));
    EXPECT_EQ(api.FreeLibrary(library), TRUE);
    EXPECT_EQ(api.FreeLibrary(library), FALSE);
    EXPECT_EQ(api.GetLastError(), ERROR_INVALID_HANDLE);
    calls.failNext = ERROR_MOD_NOT_FOUND;
    // LoadLibraryA signals failure with 0, and the reason must still be readable afterwards.
    EXPECT_EQ(api.LoadLibraryA("fmifs.dll"), 0u);
    EXPECT_EQ(api.GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
}  // namespace tw::testing
