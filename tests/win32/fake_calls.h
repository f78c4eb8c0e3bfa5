// A call table that answers like a small Windows: every call records what reached it, in the
// system's types (UTF-16 text, 64-bit handles, 64-bit record layouts), and fails where it is told to
// with the error it is given.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/records.h"
#include "platform/win32/calls.h"

namespace tw::testing {

using namespace tw::platform;
using platform::win32::Native;

// Stands in for the Windows call table so that tests can run platform code and then inspect the
// public fields for what it passed. Most calls record their arguments, consult the one-shot
// failNext through fails(), and then give a fixed or scripted answer. Handles of different kinds
// (files, searches, tokens, processes, libraries, registry keys) come from handOut() and share the
// one open map, so openCount() exposes a leak of any of them. The registry is a plain map that the
// Reg calls write and read back, addressed through the path remembered for each handle. A test
// sets the scripted fields before the calls it wants to influence.
class FakeCalls : public platform::win32::Calls {
  public:
    // Written only by failing calls and SetLastError; a call that succeeds leaves the old value
    // standing.
    DWORD lastError = 0;
    // The next call that can fail fails with this code (0: none fails).
    DWORD failNext = 0;
    std::vector<std::u16string> paths;      // every path or name a call was given
    std::map<Native, bool> open;            // native handles handed out, true while open
    Native nextNative = 0x7FF000000010ull;  // beyond 32 bits, as 64-bit handles may be
    std::vector<std::uint8_t> lastIn;       // the input record of the last device control
    DWORD lastCode = 0;
    Native lastDevice = 0;
    std::vector<std::uint8_t> lastTray;
    DWORD lastPriority = 0;
    Native lastProcess = 0;
    platform::win32::WideShortcut lastShortcut;
    // Full key path, then value name, then type and raw bytes. Both maps are sorted, so
    // enumeration runs in name order, not in order of creation.
    std::map<std::u16string, std::map<std::u16string, std::pair<DWORD, std::vector<std::uint8_t>>>> registry;
    // Path behind each key handle. A handle that was not handed out here, such as a predefined
    // root, gets an empty name on first lookup, so paths below it start with a backslash.
    std::map<Native, std::u16string> keyNames;
    // What the checker says, in the 64-bit layouts.
    std::function<void(const platform::win32::NativeChkdskCallback&)> checker;
    std::u16string fsName = u"FAT32";
    std::u16string label = u"KARTE";
    std::u16string message = u"Zugriff verweigert.\r\n";
    // Scripts the answer of NtFsControlFile, which does not consult failNext.
    NTSTATUS ntStatus = STATUS_SUCCESS;

    DWORD GetLastError() override { return lastError; }
    void SetLastError(DWORD code) override { lastError = code; }
    DWORD FormatMessageW(DWORD id, DWORD, char16_t* buffer, DWORD size) override {
        if (fails()) return 0;
        // The terminator needs a place too: the default message has 21 units, so a size of 21
        // fails and 22 is enough. The returned count leaves the terminator out.
        if (message.size() >= size) return fail(ERROR_INSUFFICIENT_BUFFER), 0;
        std::memcpy(buffer, message.c_str(), (message.size() + 1) * 2);
        return static_cast<DWORD>(message.size());
    }

    Native CreateFileW(const char16_t* path, DWORD, DWORD, DWORD, DWORD) override {
        // Recorded before the failure check, so a test also sees the path of an open that was made
        // to fail.
        paths.push_back(path);
        if (fails()) return platform::win32::kNativeInvalid;
        return handOut();
    }
    BOOL CloseHandle(Native h) override {
        if (!isOpen(h)) return fail(ERROR_INVALID_HANDLE);
        // The entry stays in the map as false instead of being erased; a second close then fails
        // with ERROR_INVALID_HANDLE.
        open[h] = false;
        return TRUE;
    }
    BOOL DeviceIoControl(Native h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                         DWORD* returned) override {
        // A bad handle is refused before anything is recorded and before failNext is used up, so
        // the planned failure stays armed for a later call.
        if (!isOpen(h)) return fail(ERROR_INVALID_HANDLE);
        lastDevice = h;
        lastCode = code;
        // Copied, because the caller's record may be gone by the time the test looks at it. This
        // comes before fails(), so a request that was made to fail can still be inspected.
        lastIn.assign(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + inSize);
        if (fails()) return FALSE;
        // Answers with a recognisable pattern that fills the output.
        for (DWORD i = 0; i < outSize; ++i) static_cast<std::uint8_t*>(out)[i] = static_cast<std::uint8_t>(i * 7);
        if (returned != nullptr) *returned = outSize;
        return TRUE;
    }
    NTSTATUS NtFsControlFile(Native h, DWORD code, const void*, DWORD, void* out, DWORD outSize,
                             IoStatusBlock* iosb) override {
        lastDevice = h;
        lastCode = code;
        // Written whatever ntStatus says, so a test can pair a failure status with filled output.
        // Buffers under 8 bytes are left untouched.
        if (out != nullptr && outSize >= 8) putLe64(static_cast<std::uint8_t*>(out), 0x1234);
        *iosb = IoStatusBlock{ntStatus, outSize};
        return ntStatus;
    }
    NTSTATUS NtQueryInformationFile(Native h, void* buffer, DWORD length, DWORD infoClass,
                                    IoStatusBlock* iosb) override {
        lastDevice = h;
        lastCode = infoClass;
        // One entry: "::$DATA" of 4096 bytes.
        const std::u16string name = u"::$DATA";
        // Lengths here count bytes, not UTF-16 units: the 7 units of the name add 14 bytes to the
        // header.
        const DWORD need = static_cast<DWORD>(kStreamEntryHeaderSize + name.size() * 2);
        if (length < need) {
            *iosb = IoStatusBlock{STATUS_BUFFER_OVERFLOW, 0};
            return STATUS_BUFFER_OVERFLOW;
        }
        auto* b = static_cast<std::uint8_t*>(buffer);
        // A next-entry offset of 0 marks this entry as the last, which ends the caller's walk
        // through the list.
        putLe32(b, 0);
        putLe32(b + 4, static_cast<std::uint32_t>(name.size() * 2));
        putLe64(b + 8, 4096);
        putLe64(b + 16, 4096);
        std::memcpy(b + kStreamEntryHeaderSize, name.data(), name.size() * 2);
        *iosb = IoStatusBlock{STATUS_SUCCESS, need};
        return STATUS_SUCCESS;
    }
    Native FindFirstFileW(const char16_t* pattern, void* findData) override {
        paths.push_back(pattern);
        if (fails()) return platform::win32::kNativeInvalid;
        FindDataBuffer fd{};
        fillFindData(fd, "Grüße.txt", FILE_ATTRIBUTE_ARCHIVE, 5);
        // findData must have room for the whole record, as no size is passed in to check against.
        std::memcpy(findData, fd.data(), fd.size());
        return handOut();
    }
    BOOL FindNextFileW(Native h, void*) override {
        if (!isOpen(h)) return fail(ERROR_INVALID_HANDLE);
        // Each search yields just the one entry from FindFirstFileW, then ends with the code that
        // callers take as a normal end, not as an error.
        return fail(ERROR_NO_MORE_FILES);
    }
    BOOL FindClose(Native h) override { return CloseHandle(h); }
    DWORD SetFilePointer(Native h, LONG low, LONG*, DWORD) override {
        if (!isOpen(h)) return fail(ERROR_INVALID_HANDLE), INVALID_SET_FILE_POINTER;
        // Reports the low part as the new position but does not move fileAt, so later reads are
        // unaffected.
        return static_cast<DWORD>(low);
    }
    // Files read as the text in fileText, in chunks of at most 5 bytes.
    std::string fileText;
    // One position shared by all handles; opening a file does not rewind it. It must not exceed
    // fileText.size(), because ReadFile subtracts the two as unsigned values, so set it back to 0
    // when changing the text.
    std::size_t fileAt = 0;
    BOOL ReadFile(Native h, void* buffer, DWORD toRead, DWORD* read) override {
        if (!isOpen(h)) return fail(ERROR_INVALID_HANDLE);
        if (fails()) return FALSE;
        // Short reads force the caller to loop: 12 bytes of text arrive as 5, 5 and 2, then a
        // successful read of 0 bytes signals the end.
        const std::size_t n = std::min<std::size_t>({toRead, 5, fileText.size() - fileAt});
        std::memcpy(buffer, fileText.data() + fileAt, n);
        fileAt += n;
        *read = static_cast<DWORD>(n);
        return TRUE;
    }
    BOOL GetDiskFreeSpaceW(const char16_t* root, DWORD* spc, DWORD* bps, DWORD* free, DWORD* total) override {
        paths.push_back(root);
        if (fails()) return FALSE;
        *spc = 8, *bps = 512, *free = 100, *total = 1000;
        return TRUE;
    }
    BOOL GetVolumeInformationW(const char16_t* root, char16_t* name, DWORD nameSize, DWORD* serial, DWORD*,
                               DWORD*, char16_t* fs, DWORD fsSize) override {
        paths.push_back(root);
        if (fails()) return FALSE;
        if (name != nullptr) {
            // Equal sizes fail as well, since the terminator needs a unit: "KARTE" has 5 units and
            // takes a buffer of 6. The label is written before the file system name is checked, so
            // it may already be filled when the call fails.
            if (nameSize <= label.size()) return fail(24);
            std::memcpy(name, label.c_str(), (label.size() + 1) * 2);
        }
        if (fs != nullptr) {
            if (fsSize <= fsName.size()) return fail(24);
            std::memcpy(fs, fsName.c_str(), (fsName.size() + 1) * 2);
        }
        if (serial != nullptr) *serial = 0xABCD1234u;
        return TRUE;
    }
    DWORD GetDriveTypeW(const char16_t* root) override {
        paths.push_back(root);
        return DRIVE_REMOVABLE;
    }
    // The explicit length is needed because the text contains NULs; without it the string would
    // stop after the first drive.
    std::u16string drives = std::u16string(u"C:\\\0E:\\\0", 8);
    DWORD GetLogicalDriveStringsW(DWORD length, char16_t* buffer) override {
        // The list is 8 units and closes with one more NUL, so a buffer under 9 units gets back 9,
        // the size needed. On success the result is 8, without that last NUL.
        if (length < drives.size() + 1) return static_cast<DWORD>(drives.size() + 1);
        std::memcpy(buffer, drives.data(), drives.size() * 2);
        buffer[drives.size()] = 0;
        return static_cast<DWORD>(drives.size());
    }
    std::u16string windowsDir = u"C:\\Windows";
    DWORD GetWindowsDirectoryW(char16_t* buffer, DWORD size) override {
        // The two results differ by the terminator: "C:\Windows" returns 11 when the buffer is too
        // small and 10 once it is copied, so a result below size means success.
        if (size <= windowsDir.size()) return static_cast<DWORD>(windowsDir.size() + 1);
        std::memcpy(buffer, windowsDir.c_str(), (windowsDir.size() + 1) * 2);
        return static_cast<DWORD>(windowsDir.size());
    }
    DWORD GetFileAttributesW(const char16_t* path) override {
        paths.push_back(path);
        return fails() ? 0xFFFFFFFFu : FILE_ATTRIBUTE_ARCHIVE;
    }

    int IsUserAnAdmin() override { return 1; }
    BOOL GetVersionExA(void*) override { return TRUE; }
    // This value is not in the open map, so openCount() ignores it and CloseHandle would refuse
    // it.
    Native GetCurrentProcess() override { return platform::win32::kNativeInvalid; }
    DWORD GetCurrentProcessId() override { return 4242; }
    BOOL IsWow64Process(Native p, BOOL* wow64) override {
        lastProcess = p;
        *wow64 = FALSE;
        return TRUE;
    }
    BOOL OpenProcessToken(Native p, DWORD, Native* token) override {
        lastProcess = p;
        if (fails()) return FALSE;
        *token = handOut();
        return TRUE;
    }
    BOOL LookupPrivilegeValueW(const char16_t* system, const char16_t* name, Luid* luid) override {
        // A null system name means the local machine; it is recorded as a marker because a string
        // cannot be built from a null pointer. Each lookup adds two entries, system first.
        paths.push_back(system == nullptr ? u"<local>" : system);
        paths.push_back(name);
        *luid = Luid{19, 0};
        return TRUE;
    }
    BOOL AdjustTokenPrivileges(Native token, BOOL, const void* state, DWORD length, void*, DWORD*) override {
        if (!isOpen(token)) return fail(ERROR_INVALID_HANDLE);
        // Shares lastIn with DeviceIoControl, so the later of the two calls overwrites the record
        // of the earlier one.
        lastIn.assign(static_cast<const std::uint8_t*>(state), static_cast<const std::uint8_t*>(state) + length);
        return TRUE;
    }
    // Failure is 0 here, not the invalid handle value that CreateFileW returns; callers have to
    // test for the right one.
    Native OpenProcess(DWORD, BOOL, DWORD) override { return fails() ? 0 : handOut(); }
    BOOL SetPriorityClass(Native p, DWORD c) override {
        lastProcess = p;
        if (fails()) return FALSE;
        // Stored only on success, so a refused change leaves GetPriorityClass reporting the
        // earlier class. The one value serves every process handle.
        lastPriority = c;
        return TRUE;
    }
    DWORD GetPriorityClass(Native p) override {
        lastProcess = p;
        return lastPriority;
    }
    BOOL ExitWindowsEx(DWORD, DWORD) override { return fail(ERROR_ACCESS_DENIED); }
    DWORD ExpandEnvironmentStringsW(const char16_t* source, char16_t* destination, DWORD size) override {
        std::u16string s = source;
        const auto at = s.find(u"%SystemRoot%");
        // 12 is the length of "%SystemRoot%". Only the first occurrence is replaced, and other
        // variables stay as written.
        if (at != std::u16string::npos) s.replace(at, 12, windowsDir);
        if (size <= s.size()) return static_cast<DWORD>(s.size() + 1);
        std::memcpy(destination, s.c_str(), (s.size() + 1) * 2);
        // Unlike GetWindowsDirectoryW, the count includes the terminator in both cases:
        // "%SystemRoot%\system32" expands to 19 units and returns 20. Callers detect a short
        // buffer by a result greater than size.
        return static_cast<DWORD>(s.size() + 1);
    }

    BOOL Shell_NotifyIconW(DWORD, const void* data) override {
        // Copies a fixed number of bytes, so data must point to a full record in the 64-bit
        // layout.
        lastTray.assign(static_cast<const std::uint8_t*>(data),
                        static_cast<const std::uint8_t*>(data) + platform::win32::kNativeNidSize);
        return TRUE;
    }
    std::intptr_t ShellExecuteW(Native, const char16_t*, const char16_t* file, const char16_t*, const char16_t*,
                                std::int32_t) override {
        paths.push_back(file);
        // ShellExecute reports success with values above 32, so 42 reads as a successful start.
        return 42;
    }
    std::u16string FolderPath(int csidl) override {
        return csidl == platform::win32::kCsidlCommonDesktopDirectory ? u"C:\\Users\\Public\\Desktop" : u"";
    }
    bool SaveShellLink(const platform::win32::WideShortcut& s) override {
        lastShortcut = s;
        return true;
    }

    LONG RegCreateKeyExW(Native key, const char16_t* subKey, DWORD, DWORD, Native* result, DWORD*) override {
        const std::u16string name = keyNames[key] + u"\\" + subKey;
        // Every key on the way is made too.
        for (std::size_t at = keyNames[key].size() + 1; at != std::u16string::npos; at = name.find(u'\\', at + 1))
            registry[name.substr(0, at)];
        registry[name];
        *result = handOut();
        keyNames[*result] = name;
        return 0;
    }
    LONG RegSetValueExW(Native key, const char16_t* name, DWORD type, const std::uint8_t* data,
                        DWORD size) override {
        // The registry calls return their error code directly and leave lastError and failNext
        // alone.
        if (!isOpen(key)) return static_cast<LONG>(ERROR_INVALID_HANDLE);
        registry[keyNames[key]][name] = {type, std::vector<std::uint8_t>(data, data + size)};
        return 0;
    }
    LONG RegOpenKeyExW(Native key, const char16_t* subKey, DWORD, DWORD, Native* result) override {
        const std::u16string name = keyNames[key] + u"\\" + subKey;
        // Looks up with count() because operator[] would create the missing key and make the open
        // succeed.
        if (registry.count(name) == 0) return static_cast<LONG>(ERROR_FILE_NOT_FOUND);
        *result = handOut();
        keyNames[*result] = name;
        return 0;
    }
    LONG RegEnumValueW(Native key, DWORD index, char16_t* name, DWORD* nameLength, DWORD* type,
                       std::uint8_t* data, DWORD* dataSize) override {
        const auto& values = registry[keyNames[key]];
        if (index >= values.size()) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
        auto it = values.begin();
        std::advance(it, index);
        // The name needs room for its terminator, hence <=, while the data has none and may fill
        // its buffer exactly. On ERROR_MORE_DATA only the data size is reported back, and nothing
        // is copied.
        if (*nameLength <= it->first.size() || *dataSize < it->second.second.size()) {
            *dataSize = static_cast<DWORD>(it->second.second.size());
            return static_cast<LONG>(ERROR_MORE_DATA);
        }
        std::memcpy(name, it->first.c_str(), (it->first.size() + 1) * 2);
        *nameLength = static_cast<DWORD>(it->first.size());
        *type = it->second.first;
        std::memcpy(data, it->second.second.data(), it->second.second.size());
        *dataSize = static_cast<DWORD>(it->second.second.size());
        return 0;
    }
    LONG RegEnumKeyW(Native key, DWORD index, char16_t* name, DWORD size) override {
        const std::u16string prefix = keyNames[key] + u"\\";
        DWORD i = 0;
        for (const auto& [k, v] : registry) {
            // Keeps direct children only: below \A, the path \A\B counts, but \A\B\C has a further
            // backslash after the prefix and is skipped.
            if (k.rfind(prefix, 0) != 0 || k.find(u'\\', prefix.size()) != std::u16string::npos) continue;
            // The index counts matching children, not map entries. Deleting a child moves the
            // later ones down by one, which matters to a caller that deletes while enumerating.
            if (i++ != index) continue;
            const std::u16string child = k.substr(prefix.size());
            if (size <= child.size()) return static_cast<LONG>(ERROR_MORE_DATA);
            std::memcpy(name, child.c_str(), (child.size() + 1) * 2);
            return 0;
        }
        return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
    }
    LONG RegDeleteKeyW(Native key, const char16_t* subKey) override {
        return registry.erase(keyNames[key] + u"\\" + subKey) == 1 ? 0 : static_cast<LONG>(ERROR_FILE_NOT_FOUND);
    }
    LONG RegCloseKey(Native key) override {
        if (!isOpen(key)) return static_cast<LONG>(ERROR_INVALID_HANDLE);
        open[key] = false;
        return 0;
    }

    Native LoadLibraryW(const char16_t* name) override {
        paths.push_back(name);
        return fails() ? 0 : handOut();
    }
    bool GetProcAddress(Native library, const char* name) override {
        // Only this one export exists, and only while the library handle is open.
        return isOpen(library) && std::string(name) == "Chkdsk";
    }
    BOOL FreeLibrary(Native library) override { return CloseHandle(library); }
    std::vector<std::u16string> checked;
    bool Chkdsk(Native library, const char16_t* root, const char16_t* fs, BOOL, BOOL, BOOL, BOOL,
                const platform::win32::NativeChkdskCallback& callback) override {
        if (!isOpen(library)) return false;
        checked = {root, fs};
        // Runs the test's script inside the call, so all callbacks have happened before Chkdsk
        // returns. With no checker set, the callback is never invoked and the call still succeeds.
        if (checker) checker(callback);
        return true;
    }
    std::u16string OemToWide(const std::string& oem) override {
        std::u16string out;
        // The loop variable has to be unsigned: as a signed char, byte 0x81 would be negative and
        // never equal 0x81. Other bytes keep their numeric value.
        for (unsigned char c : oem) out.push_back(c == 0x81 ? u'\u00FC' : static_cast<char16_t>(c));  // 437: ü
        return out;
    }

    bool isOpen(Native h) const {
        // Uses find() so that asking about an unknown handle does not add it to the map.
        const auto it = open.find(h);
        return it != open.end() && it->second;
    }
    int openCount() const {
        int n = 0;
        for (const auto& [h, o] : open) n += o ? 1 : 0;
        return n;
    }

  private:
    // Uses up failNext, so exactly one call fails and the next one works again. Calls that never
    // ask, such as GetDriveTypeW, leave it armed.
    bool fails() {
        if (failNext == 0) return false;
        lastError = failNext;
        failNext = 0;
        return true;
    }
    // Returns FALSE so that a BOOL call can set the error and return in one statement; calls with
    // another failure value put it after a comma.
    BOOL fail(DWORD code) {
        lastError = code;
        return FALSE;
    }
    Native handOut() {
        const Native h = nextNative;
        // Values are never reused, so a stale handle cannot be mistaken for a newer one.
        nextNative += 0x10;
        open[h] = true;
        return h;
    }
};

}  // namespace tw::testing
