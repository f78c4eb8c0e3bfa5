/*
 * Carries calls made with 32-bit handles and UTF-8 text over to 64-bit Windows calls in UTF-16.
 * The caller holds small numbers; handles_ maps them to a system object and its kind, and keys_
 * does the same for registry keys. A typical call looks its number up, widens its text, forwards
 * through calls_ and narrows what comes back, while a number the tables do not know is refused
 * before the system is asked. Records whose layout differs between 32 and 64 bits are rebuilt on
 * the way. What is still open is released by the destructor, so calls_ must outlive this object.
 */
#include "platform/win32/win32_api.h"

#include <algorithm>
#include <cstring>

namespace tw::platform::win32 {
namespace {

// Room for any path, name or text the system hands back (the longest path is 32767 units).
constexpr DWORD kWideRoom = 32768;
constexpr DWORD kInvalidFileAttributes = 0xFFFFFFFFu;
constexpr DWORD kRegExpandSz = 2;
constexpr DWORD kRegMultiSz = 7;
// A registry value name holds at most 16383 units, a key name 255.
constexpr DWORD kValueNameRoom = 16384;
constexpr DWORD kKeyNameRoom = 256;

// Turns an empty text into a null pointer, which the shell reads as "not given" (a null operation
// means the default verb). The pointer borrows from s, so s must be a variable that lives through
// the call.
const char16_t* orNull(const std::u16string& s) {
    return s.empty() ? nullptr : s.c_str();
}

// Copies UTF-8 text NUL-terminated into a caller's buffer; false when it does not fit.
bool copyOut(const std::string& text, char* buffer, DWORD size) {
    // The size has to exceed the text by at least one byte for the NUL: a 3-byte text needs 4. On
    // false the buffer has not been touched.
    if (buffer == nullptr || size <= text.size()) return false;
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return true;
}

// Window and icon handles are 32-bit significant: they widen with their sign.
Native userHandle(std::uint32_t h) {
    // The inner cast gives the 32 bits their sign, the next one extends it: 0xFFFFFFFF becomes
    // 0xFFFFFFFFFFFFFFFF, while 0x00010203 keeps its value.
    return static_cast<Native>(static_cast<std::int64_t>(static_cast<std::int32_t>(h)));
}

// Registry string values hold their terminating NUL; the text is the units before it.
bool isTextValue(DWORD type) {
    // A multi-string value is left out on purpose of the logic here: it holds several NULs, so
    // cutting it at the first one would lose all texts but one.
    return type == REG_SZ || type == kRegExpandSz;
}

// The text of a file as lines: UTF-16LE with its byte-order mark and UTF-8 with its mark are
// decoded to UTF-8; anything else passes byte for byte. Lines end at "\n", a "\r" before it is
// dropped, and a final line end opens no empty line.
std::vector<std::string> splitLines(const std::string& raw) {
    std::string text = raw;
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
        // Decodes from raw, past the two mark bytes. The division drops an odd byte at the end,
        // since half a unit is no character.
        text = utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(raw.data()) + 2, (raw.size() - 2) / 2);
    } else if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // For "a\r\nb\n" this yields "a" and "b": after the last "\n" start equals the size and the
    // loop ends. An empty text yields no lines at all, whereas an empty line in the middle is
    // kept.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// Builds each unit from its two bytes, low byte first, so the result does not depend on the byte
// order of the host. The casts to unsigned char matter: "é" arrives as E9 00, and a signed E9
// would extend to FFE9 instead of giving 00E9.
std::u16string widen(const std::string& utf8) {
    const std::string bytes = utf8ToUtf16le(utf8);
    std::u16string out(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

// The reverse of widen: the units are laid out low byte first and then decoded. The length comes
// from the caller, so the text needs no terminating NUL.
std::string narrow(const char16_t* utf16, std::size_t units) {
    std::string bytes(units * 2, '\0');
    for (std::size_t i = 0; i < units; ++i) {
        bytes[2 * i] = static_cast<char>(utf16[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<char>((utf16[i] >> 8) & 0xFF);
    }
    return utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(bytes.data()), units);
}

std::string narrow(const std::u16string& utf16) {
    return narrow(utf16.data(), utf16.size());
}

// Only the file handle changes width; the start clusters keep their bits through the unsigned
// casts. The array starts zeroed, so the four bytes after the 32-bit count, 28 to 31, go out as
// zero rather than as stray memory.
std::array<std::uint8_t, kNativeMoveFileDataSize> nativeMoveFileData(const MoveFileData& move, Native file) {
    std::array<std::uint8_t, kNativeMoveFileDataSize> b{};
    putLe64(b.data(), file);
    putLe64(b.data() + kNativeMoveVcnOffset, static_cast<std::uint64_t>(move.startingVcn));
    putLe64(b.data() + kNativeMoveLcnOffset, static_cast<std::uint64_t>(move.startingLcn));
    putLe32(b.data() + kNativeMoveCountOffset, move.clusterCount);
    return b;
}

// Rebuilds the record field by field, because the two widened handles shift what follows them. The
// source must be readable for its full kNotifyIconDataSize bytes, and its own size field is not
// consulted.
std::array<std::uint8_t, kNativeNidSize> nativeNotifyIconData(const std::uint8_t* r) {
    std::array<std::uint8_t, kNativeNidSize> b{};
    // Windows tells the versions of this record apart by its size field, so it must state the size
    // of the rebuilt record, not that of the source.
    putLe32(b.data(), static_cast<std::uint32_t>(kNativeNidSize));
    putLe64(b.data() + kNativeNidWindowOffset, userHandle(getLe32(r + kNidWindowOffset)));
    putLe32(b.data() + kNativeNidIdOffset, getLe32(r + kNidIdOffset));
    putLe32(b.data() + kNativeNidFlagsOffset, getLe32(r + kNidFlagsOffset));
    putLe32(b.data() + kNativeNidCallbackOffset, getLe32(r + kNidCallbackOffset));
    putLe64(b.data() + kNativeNidIconOffset, userHandle(getLe32(r + kNidIconOffset)));
    const auto* tip = reinterpret_cast<const char*>(r + kNidTipOffset);
    // The tip may fill its field without a NUL; the bound keeps the scan inside the record.
    const std::size_t length = strnlen(tip, kNotifyIconDataSize - kNidTipOffset);
    std::u16string wide = widen(std::string(tip, length));
    // Cut on a whole character, leaving room for the terminating NUL.
    if (wide.size() > kNativeNidTipUnits - 1) {
        wide.resize(kNativeNidTipUnits - 1);
        // If the last unit kept is the first half of a surrogate pair, its other half was just cut
        // off. With a pair at units 62 and 63, the cut to 63 units keeps only unit 62 of it, and
        // dropping that leaves 62 whole units.
        if (wide.back() >= 0xD800 && wide.back() < 0xDC00) wide.pop_back();
    }
    // No NUL is written here: the array is zeroed and at most 63 of the 64 units are filled.
    for (std::size_t i = 0; i < wide.size(); ++i) putLe16(b.data() + kNativeNidTipOffset + 2 * i, wide[i]);
    return b;
}

// Each kind has its own way of release. Text entries own no system object, and the pseudo handle
// of the own process is not closed, so both are passed over.
Win32Api::~Win32Api() {
    for (auto& [h, e] : handles_) {
        if (e.kind == Kind::Find) calls_.FindClose(e.native);
        else if (e.kind == Kind::Library) calls_.FreeLibrary(e.native);
        else if (e.kind != Kind::Text && e.native != calls_.GetCurrentProcess()) calls_.CloseHandle(e.native);
    }
    for (auto& [k, n] : keys_) calls_.RegCloseKey(n);
}

Handle Win32Api::add(Kind kind, Native native) {
    // Handles stay small and are never reused, so a stale handle cannot reach a newer object.
    const Handle h = nextHandle_;
    nextHandle_ += 4;
    // The entry starts without lines and with its read position at 0; only text files use these
    // two.
    handles_[h] = Entry{kind, native, {}, 0};
    return h;
}

// Looks a number up and checks its kind. Asking for Object also accepts tokens and processes,
// since they are system objects too, but asking for Token accepts nothing else; searches,
// libraries and text files match only their own kind. The pointer returned goes stale once the
// entry is erased.
Win32Api::Entry* Win32Api::find(Handle h, Kind kind) {
    const auto it = handles_.find(h);
    if (it == handles_.end()) return nullptr;
    const Kind k = it->second.kind;
    const bool systemObject = k == Kind::Object || k == Kind::Token || k == Kind::Process;
    if (k == kind || (kind == Kind::Object && systemObject)) return &it->second;
    return nullptr;
}

// Accepts any system object, a file as well as a process. Whether the object suits the call is
// left to Windows, which then sets its own error.
Win32Api::Entry* Win32Api::findProcessLike(Handle h) {
    return find(h, Kind::Object);
}

// Gives the system's handle behind a number for any kind that has one. Text files have none, so
// they answer like an unknown number.
Native Win32Api::native(Handle h) const {
    const auto it = handles_.find(h);
    return it == handles_.end() || it->second.kind == Kind::Text ? kNativeInvalid : it->second.native;
}

// Returns FALSE so that a method with a BOOL result can refuse a handle in one statement. Methods
// that signal failure by another value call it for the error code and return their own.
BOOL Win32Api::invalidHandle() {
    calls_.SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

// Keys are counted and stored apart from handles, so the handle lookups above do not find them and
// a key is released only through RegCloseKey or the destructor.
HKEY Win32Api::addKey(Native key) {
    const HKEY k = nextKey_;
    nextKey_ += 4;
    keys_[k] = key;
    return k;
}

// HKEY_CLASSES_ROOT is predefined and was not opened here, so it has no entry and is translated by
// hand. Any other key must have come from addKey; on false, *out is unchanged.
bool Win32Api::nativeKey(HKEY key, Native* out) const {
    if (key == HKEY_CLASSES_ROOT) {
        *out = kNativeClassesRoot;
        return true;
    }
    const auto it = keys_.find(key);
    if (it == keys_.end()) return false;
    *out = it->second;
    return true;
}

// --- files and volumes -----------------------------------------------------------------------------

Handle Win32Api::CreateFileW(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                             DWORD flagsAndAttributes) {
    const Native n = calls_.CreateFileW(widen(path).c_str(), access, share, disposition, flagsAndAttributes);
    // The system's error code is still in place for the caller, as nothing is called in between.
    if (n == kNativeInvalid) return INVALID_HANDLE_VALUE;
    return add(Kind::Object, n);
}

BOOL Win32Api::CloseHandle(Handle h) {
    const auto it = handles_.find(h);
    // Searches close with FindClose and libraries with FreeLibrary.
    if (it == handles_.end() || it->second.kind == Kind::Find || it->second.kind == Kind::Library)
        return invalidHandle();
    // A text file's system handle was already closed when it was read, so only the entry goes.
    if (it->second.kind == Kind::Text) {
        handles_.erase(it);
        return TRUE;
    }
    // The entry stays as well, so the number keeps working after a close.
    if (h == currentProcess_) return TRUE;  // the pseudo handle needs no closing
    // The entry is erased even if the system reports a failure; a second close of this number is
    // then refused here and does not reach the system.
    const BOOL ok = calls_.CloseHandle(it->second.native);
    handles_.erase(it);
    return ok;
}

BOOL Win32Api::DeviceIoControl(Handle h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                               DWORD* bytesReturned) {
    const Entry* e = find(h, Kind::Object);
    if (e == nullptr) return invalidHandle();
    // Two handles are involved: h is the volume the request goes to, and the record names the file
    // whose clusters move. Both must be known here, or the request ends with ERROR_INVALID_HANDLE.
    if (code == FSCTL_MOVE_FILE) {
        // The file's handle inside the record is one of ours, in 32 bits; Windows wants its own in 64.
        if (in == nullptr || inSize < kMoveFileDataSize) {
            calls_.SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const MoveFileData move = decodeMoveFileData(static_cast<const std::uint8_t*>(in));
        const Entry* file = find(Handle{move.fileHandle}, Kind::Object);
        if (file == nullptr) return invalidHandle();
        const auto record = nativeMoveFileData(move, file->native);
        return calls_.DeviceIoControl(e->native, code, record.data(), static_cast<DWORD>(record.size()), out,
                                      outSize, bytesReturned);
    }
    // Buffers of the other codes pass untranslated. A code whose record carries a handle or a
    // pointer would need a branch of its own, like the one above.
    return calls_.DeviceIoControl(e->native, code, in, inSize, out, outSize, bytesReturned);
}

NTSTATUS Win32Api::NtFsControlFile(Handle h, IoStatusBlock* iosb, DWORD code, const void* in, DWORD inSize,
                                   void* out, DWORD outSize) {
    const Entry* e = find(h, Kind::Object);
    IoStatusBlock local;
    // The caller may pass no status block, but the call below gets one in any case.
    IoStatusBlock* status = iosb != nullptr ? iosb : &local;
    // The refusal is reported as a native call does it, through the returned status and the block;
    // the last error is left alone.
    if (e == nullptr) {
        *status = IoStatusBlock{STATUS_INVALID_HANDLE, 0};
        return STATUS_INVALID_HANDLE;
    }
    return calls_.NtFsControlFile(e->native, code, in, inSize, out, outSize, status);
}

NTSTATUS Win32Api::NtQueryInformationFile(Handle h, IoStatusBlock* iosb, void* buffer, DWORD length,
                                          DWORD infoClass) {
    const Entry* e = find(h, Kind::Object);
    IoStatusBlock local;
    IoStatusBlock* status = iosb != nullptr ? iosb : &local;
    if (e == nullptr) {
        *status = IoStatusBlock{STATUS_INVALID_HANDLE, 0};
        return STATUS_INVALID_HANDLE;
    }
    return calls_.NtQueryInformationFile(e->native, buffer, length, infoClass, status);
}

Handle Win32Api::FindFirstFileW(const std::string& pattern, void* findData) {
    // WIN32_FIND_DATAW has one layout on 32 and 64 bits: the record passes unchanged.
    const Native n = calls_.FindFirstFileW(widen(pattern).c_str(), findData);
    // A failed search yields the same invalid value as a failed open, not 0. A successful one is
    // stored as Find, which keeps it away from CloseHandle.
    if (n == kNativeInvalid) return INVALID_HANDLE_VALUE;
    return add(Kind::Find, n);
}

BOOL Win32Api::FindNextFileW(Handle search, void* findData) {
    const Entry* e = find(search, Kind::Find);
    if (e == nullptr) return invalidHandle();
    return calls_.FindNextFileW(e->native, findData);
}

BOOL Win32Api::FindClose(Handle search) {
    const Entry* e = find(search, Kind::Find);
    if (e == nullptr) return invalidHandle();
    // The system handle is used before the erase, because e points into the entry that goes.
    const BOOL ok = calls_.FindClose(e->native);
    handles_.erase(search);
    return ok;
}

DWORD Win32Api::SetFilePointer(Handle h, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) {
    const Entry* e = find(h, Kind::Object);
    if (e == nullptr) {
        // The FALSE that invalidHandle returns would read as position 0 here, so the call's own
        // failure value is returned instead.
        invalidHandle();
        return INVALID_SET_FILE_POINTER;
    }
    return calls_.SetFilePointer(e->native, distanceLow, distanceHigh, moveMethod);
}

BOOL Win32Api::ReadFile(Handle h, void* buffer, DWORD toRead, DWORD* read) {
    const Entry* e = find(h, Kind::Object);
    if (e == nullptr) return invalidHandle();
    return calls_.ReadFile(e->native, buffer, toRead, read);
}

BOOL Win32Api::GetDiskFreeSpaceA(const std::string& root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                 DWORD* freeClusters, DWORD* totalClusters) {
    return calls_.GetDiskFreeSpaceW(widen(root).c_str(), sectorsPerCluster, bytesPerSector, freeClusters,
                                    totalClusters);
}

BOOL Win32Api::GetVolumeInformationA(const std::string& root, char* volumeName, DWORD volumeNameSize,
                                     DWORD* serial, DWORD* maxComponentLength, DWORD* flags,
                                     char* fileSystemName, DWORD fileSystemNameSize) {
    // A UTF-8 text never has fewer bytes than its UTF-16 form has units, so the caller's sizes
    // are room enough for the wide answer that fits.
    std::u16string name(volumeNameSize, u'\0');
    // Each answer first lands in a wide buffer of the caller's size, and a null output asks for
    // nothing. Fitting in UTF-16 does not mean fitting in UTF-8: a label of three Cyrillic letters
    // takes 4 units with its NUL but 7 bytes, so a size of 6 passes the wide call and is refused
    // by copyOut below.
    std::u16string fs(fileSystemNameSize, u'\0');
    if (!calls_.GetVolumeInformationW(widen(root).c_str(), volumeName != nullptr ? name.data() : nullptr,
                                      volumeName != nullptr ? volumeNameSize : 0, serial, maxComponentLength,
                                      flags, fileSystemName != nullptr ? fs.data() : nullptr,
                                      fileSystemName != nullptr ? fileSystemNameSize : 0))
        return FALSE;
    // The buffers keep their full size after the call, so the text is measured up to its first
    // NUL; otherwise the padding would be counted as text.
    auto cut = [](const std::u16string& s) { return narrow(s.c_str(), std::char_traits<char16_t>::length(s.c_str())); };
    if ((volumeName != nullptr && !copyOut(cut(name), volumeName, volumeNameSize)) ||
        (fileSystemName != nullptr && !copyOut(cut(fs), fileSystemName, fileSystemNameSize))) {
        // By now the serial number and the other figures have been written, and possibly the
        // volume name too, so on FALSE the outputs are not necessarily untouched.
        calls_.SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    return TRUE;
}

DWORD Win32Api::GetDriveTypeA(const std::string& root) {
    return calls_.GetDriveTypeW(widen(root).c_str());
}

DWORD Win32Api::GetLogicalDriveStringsA(DWORD bufferLength, char* buffer) {
    std::u16string wide(kWideRoom, u'\0');
    const DWORD n = calls_.GetLogicalDriveStringsW(kWideRoom, wide.data());
    if (n == 0 || n > kWideRoom) return 0;
    // The list as UTF-8: each root, its NUL, and the final NUL.
    std::string list;
    // Walks the roots one NUL at a time. An empty text marks the end of the list, and a missing
    // NUL stops the walk as well.
    for (std::size_t at = 0; at < n;) {
        const std::size_t end = wide.find(u'\0', at);
        if (end == at || end == std::u16string::npos) break;
        list += narrow(wide.data() + at, end - at);
        list += '\0';
        at = end + 1;
    }
    // For "C:\" and "D:\" the list is 8 bytes and its final NUL makes 9. A smaller or null buffer
    // gets 9, the room needed; otherwise the result is 8, which leaves the final NUL out.
    if (buffer == nullptr || bufferLength < list.size() + 1) return static_cast<DWORD>(list.size() + 1);
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = '\0';
    return static_cast<DWORD>(list.size());
}

DWORD Win32Api::GetWindowsDirectoryA(char* buffer, DWORD size) {
    std::u16string wide(kWideRoom, u'\0');
    const DWORD n = calls_.GetWindowsDirectoryW(wide.data(), kWideRoom);
    // On success the system returns the length without the NUL, so a value that reaches the room
    // given means the path did not fit.
    if (n == 0 || n >= kWideRoom) return 0;
    const std::string text = narrow(wide.data(), n);
    // "C:\Windows" has 10 bytes: with room for 11 the result is 10, with less it is 11. A result
    // not below size therefore tells the caller that the buffer was left unwritten.
    if (!copyOut(text, buffer, size)) return static_cast<DWORD>(text.size() + 1);
    return static_cast<DWORD>(text.size());
}

bool Win32Api::FileExists(const std::string& path) {
    const DWORD attributes = calls_.GetFileAttributesW(widen(path).c_str());
    // A directory answers false, and so does a path whose attributes cannot be read for whatever
    // reason.
    return attributes != kInvalidFileAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Handle Win32Api::OpenTextFile(const std::string& path) {
    const Native n =
        calls_.CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    if (n == kNativeInvalid) return INVALID_HANDLE_VALUE;
    std::string raw;
    char chunk[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = calls_.ReadFile(n, chunk, sizeof chunk, &got) != FALSE) && got > 0) raw.append(chunk, got);
    // Taken before CloseHandle, which may replace the last error; a failed read is then reported
    // with its own code.
    const DWORD error = calls_.GetLastError();
    calls_.CloseHandle(n);
    if (!ok) {
        calls_.SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // The file has been read and closed by now, so the entry has no system handle. Later changes
    // to the file do not show in the lines handed out.
    const Handle h = add(Kind::Text, kNativeInvalid);
    handles_[h].lines = splitLines(raw);
    return h;
}

// Each handle keeps its own position. False means the end of the lines or an unknown handle,
// without an error code to tell them apart; a null line skips one.
bool Win32Api::ReadTextLine(Handle h, std::string* line) {
    Entry* e = find(h, Kind::Text);
    if (e == nullptr || e->next >= e->lines.size()) return false;
    if (line != nullptr) *line = e->lines[e->next];
    ++e->next;
    return true;
}

// --- errors ----------------------------------------------------------------------------------------

DWORD Win32Api::FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId,
                               char* buffer, DWORD size) {
    // Only the system's message table is served, and source is not used.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0) {
        calls_.SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (buffer == nullptr || size == 0) {
        calls_.SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The limit is the system's own, in characters of its text: a Russian or a Chinese text of
    // up to size - 1 characters fits, however many bytes its UTF-8 takes. The system refuses a
    // longer one itself.
    const DWORD units = std::min(size, kWideRoom);
    // The size counts characters, not bytes, so the buffer must have room for
    // kFormatMessageBytesPerChar times the size, plus the NUL.
    std::u16string wide(units, u'\0');
    const DWORD n = calls_.FormatMessageW(messageId, languageId, wide.data(), units);
    if (n == 0) return 0;
    // At least one unit exists here because size 0 was refused above, so units - 1 cannot wrap
    // round; the bound keeps the read inside the wide buffer.
    const std::string text = narrow(wide.data(), std::min(n, units - 1));
    // The caller's buffer holds kFormatMessageBytesPerChar bytes a character and the NUL.
    if (text.size() > static_cast<std::size_t>(kFormatMessageBytesPerChar) * units) {
        calls_.SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<DWORD>(text.size());
}

// --- process, token and system ---------------------------------------------------------------------

Handle Win32Api::GetCurrentProcess() {
    // The system's pseudo handle has all bits set, which the core would take for a failed open: it
    // gets a number of its own.
    if (currentProcess_ == 0) currentProcess_ = add(Kind::Process, calls_.GetCurrentProcess());
    // The entry is made on the first call and reused, so repeated calls return one and the same
    // number.
    return currentProcess_;
}

BOOL Win32Api::IsWow64Process(Handle process, BOOL* wow64) {
    const Entry* e = findProcessLike(process);
    if (e == nullptr) return invalidHandle();
    return calls_.IsWow64Process(e->native, wow64);
}

BOOL Win32Api::OpenProcessToken(Handle process, DWORD access, Handle* token) {
    // Cleared first, so that a failure leaves 0 and not an old value that might pass for a token.
    if (token != nullptr) *token = 0;
    const Entry* e = findProcessLike(process);
    if (e == nullptr) return invalidHandle();
    Native n = 0;
    if (!calls_.OpenProcessToken(e->native, access, &n)) return FALSE;
    // The table takes the token before the null test, so the destructor can release it even when
    // the caller gave no place for its number.
    const Handle h = add(Kind::Token, n);
    if (token != nullptr) *token = h;
    return TRUE;
}

BOOL Win32Api::LookupPrivilegeValueA(const char* systemName, const std::string& name, Luid* luid) {
    // A null system name means the local computer and must stay null, not become an empty text.
    // The variable keeps the widened name alive until the call returns.
    const std::u16string system = systemName != nullptr ? widen(systemName) : std::u16string();
    return calls_.LookupPrivilegeValueW(systemName != nullptr ? system.c_str() : nullptr, widen(name).c_str(),
                                        luid);
}

BOOL Win32Api::AdjustTokenPrivileges(Handle token, BOOL disableAll, const void* newState, DWORD bufferLength,
                                     void* previousState, DWORD* returnLength) {
    // Only a token will do here. TRUE does not mean that all privileges were granted: Windows then
    // leaves ERROR_NOT_ALL_ASSIGNED in the last error, which nothing here overwrites.
    const Entry* e = find(token, Kind::Token);
    if (e == nullptr) return invalidHandle();
    return calls_.AdjustTokenPrivileges(e->native, disableAll, newState, bufferLength, previousState,
                                        returnLength);
}

Handle Win32Api::OpenProcess(DWORD access, BOOL inherit, DWORD processId) {
    const Native n = calls_.OpenProcess(access, inherit, processId);
    // Failure is 0 for this call, unlike the all-bits value of a failed file open.
    if (n == 0) return 0;
    return add(Kind::Process, n);
}

BOOL Win32Api::SetPriorityClass(Handle process, DWORD priorityClass) {
    const Entry* e = findProcessLike(process);
    if (e == nullptr) return invalidHandle();
    return calls_.SetPriorityClass(e->native, priorityClass);
}

DWORD Win32Api::GetPriorityClass(Handle process) {
    const Entry* e = findProcessLike(process);
    // FALSE doubles as 0, the value by which GetPriorityClass reports failure.
    if (e == nullptr) return invalidHandle();
    return calls_.GetPriorityClass(e->native);
}

DWORD Win32Api::ExpandEnvironmentStringsA(const std::string& source, char* destination, DWORD size) {
    std::u16string wide(kWideRoom, u'\0');
    const DWORD n = calls_.ExpandEnvironmentStringsW(widen(source).c_str(), wide.data(), kWideRoom);
    if (n == 0 || n > kWideRoom) return 0;
    const std::string text = narrow(wide.data(), n - 1);  // n counts the terminating NUL
    // Both results are the same count with the NUL, so the caller must compare it with its size: a
    // text of 10 bytes returns 11 whether the size was 11, and the text was copied, or 5, and it
    // was not.
    if (!copyOut(text, destination, size)) return static_cast<DWORD>(text.size() + 1);
    return static_cast<DWORD>(text.size() + 1);
}

// --- shell -----------------------------------------------------------------------------------------

BOOL Win32Api::Shell_NotifyIconA(DWORD message, const void* notifyIconData) {
    if (notifyIconData == nullptr) {
        calls_.SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto record = nativeNotifyIconData(static_cast<const std::uint8_t*>(notifyIconData));
    return calls_.Shell_NotifyIconW(message, record.data());
}

std::intptr_t Win32Api::ShellExecuteA(Handle owner, const std::string& operation, const std::string& file,
                                      const std::string& parameters, const std::string& directory,
                                      std::int32_t showCommand) {
    // The four texts are kept in variables because orNull hands out pointers into them. The file
    // alone goes without orNull, so an empty one stays an empty text.
    const std::u16string op = widen(operation), f = widen(file), p = widen(parameters), d = widen(directory);
    return calls_.ShellExecuteW(userHandle(static_cast<std::uint32_t>(owner)), orNull(op), f.c_str(), orNull(p),
                                orNull(d), showCommand);
}

std::string Win32Api::SpecialFolder(const std::string& item) {
    if (item == "AllUsersDesktop") return narrow(calls_.FolderPath(kCsidlCommonDesktopDirectory));
    if (item == "Desktop") return narrow(calls_.FolderPath(kCsidlDesktopDirectory));
    // An unknown name gives the same empty text as a folder the system does not have.
    return {};
}

bool Win32Api::SaveShortcut(const ShortcutSpec& s) {
    WideShortcut w;
    w.linkPath = widen(s.linkPath);
    w.targetPath = widen(s.targetPath);
    w.arguments = widen(s.arguments);
    w.description = widen(s.description);
    w.workingDirectory = widen(s.workingDirectory);
    w.showCommand = s.windowStyle;
    // "path,index" names an icon inside a file; a plain path its first icon.
    std::string icon = s.iconLocation;
    // The last comma decides, so commas earlier in the path do no harm. "shell32.dll,3" gives the
    // path "shell32.dll" and index 3; "a,b.ico" has letters after its comma and stays whole with
    // index 0.
    const std::size_t comma = icon.rfind(',');
    if (comma != std::string::npos && comma + 1 < icon.size() &&
        icon.find_first_not_of("-0123456789", comma + 1) == std::string::npos) {
        w.iconIndex = std::stoi(icon.substr(comma + 1));
        icon.erase(comma);
    }
    w.iconLocation = widen(icon);
    return calls_.SaveShellLink(w);
}

// --- registry --------------------------------------------------------------------------------------

LONG Win32Api::RegCreateKeyExA(HKEY hive, const std::string& subKey, DWORD, const std::string&, DWORD options,
                               DWORD samDesired, const void*, HKEY* result, DWORD* disposition) {
    if (result != nullptr) *result = 0;
    Native parent = 0;
    // Registry calls return their error code directly, so the last error is not set here.
    if (!nativeKey(hive, &parent)) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    Native key = 0;
    const LONG status = calls_.RegCreateKeyExW(parent, widen(subKey).c_str(), options, samDesired, &key, disposition);
    if (status != static_cast<LONG>(ERROR_SUCCESS)) return status;
    // A caller that wants no handle still gets the key created; it is closed at once, as no number
    // would exist to close it by.
    if (result != nullptr)
        *result = addKey(key);
    else
        calls_.RegCloseKey(key);
    return status;
}

LONG Win32Api::RegSetValueExA(HKEY key, const std::string& valueName, DWORD, DWORD type, const std::uint8_t* data,
                              DWORD dataSize) {
    Native k = 0;
    if (!nativeKey(key, &k)) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    const std::u16string name = widen(valueName);
    // Values that are not text go through byte for byte. Null data takes this way too, since no
    // text can be built from it.
    if (!isTextValue(type) || data == nullptr)
        return calls_.RegSetValueExW(k, name.c_str(), type, data, dataSize);
    // The text goes to the registry in UTF-16, with its terminating NUL.
    std::string text(reinterpret_cast<const char*>(data), dataSize);
    const std::size_t nul = text.find('\0');
    if (nul != std::string::npos) text.erase(nul);
    const std::u16string wide = widen(text);
    // One unit more than the text, zeroed, supplies the NUL whether or not the caller's data had
    // one. "ab" with its NUL comes in as 3 bytes and goes out as 6: 61 00 62 00 00 00.
    std::vector<std::uint8_t> bytes((wide.size() + 1) * 2, 0);
    for (std::size_t i = 0; i < wide.size(); ++i) putLe16(bytes.data() + 2 * i, wide[i]);
    return calls_.RegSetValueExW(k, name.c_str(), type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

LONG Win32Api::RegOpenKeyExA(HKEY hive, const std::string& subKey, DWORD options, DWORD samDesired,
                             HKEY* result) {
    if (result != nullptr) *result = 0;
    Native parent = 0;
    if (!nativeKey(hive, &parent)) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    Native key = 0;
    const LONG status = calls_.RegOpenKeyExW(parent, widen(subKey).c_str(), options, samDesired, &key);
    if (status != static_cast<LONG>(ERROR_SUCCESS)) return status;
    // As with creation, a key opened without a place for its number is closed again at once.
    if (result != nullptr)
        *result = addKey(key);
    else
        calls_.RegCloseKey(key);
    return status;
}

LONG Win32Api::RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD*, DWORD* type,
                             std::uint8_t* data, DWORD* dataSize) {
    Native k = 0;
    if (!nativeKey(key, &k)) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    std::u16string wideName(kValueNameRoom, u'\0');
    std::vector<std::uint8_t> raw(4096);
    DWORD valueType = 0;
    LONG status = 0;
    for (;;) {
        // Both sizes are set anew on each pass, because the call overwrites them with the lengths
        // it found.
        DWORD nameUnits = kValueNameRoom;
        DWORD rawSize = static_cast<DWORD>(raw.size());
        status = calls_.RegEnumValueW(k, index, wideName.data(), &nameUnits, &valueType, raw.data(), &rawSize);
        // A value of 6000 bytes fails the first pass at 4096, reports 6000 and is read on the
        // second. Growth is demanded each time, so the loop cannot repeat at one size, and it
        // stops at 16 MiB (1 << 24); beyond that ERROR_MORE_DATA goes back to the caller.
        if (status == static_cast<LONG>(ERROR_MORE_DATA) && rawSize > raw.size() && rawSize <= (1u << 24)) {
            raw.resize(rawSize);
            continue;
        }
        if (status != static_cast<LONG>(ERROR_SUCCESS)) return status;
        wideName.resize(nameUnits);
        raw.resize(rawSize);
        break;
    }
    const std::string valueName = narrow(wideName);
    std::vector<std::uint8_t> value = raw;
    // Text is cut at its first NUL, converted and given exactly one NUL again, so the size
    // reported below is that of the UTF-8 form and can differ from the size in the registry.
    if (isTextValue(valueType)) {
        std::u16string text(raw.size() / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = getLe16(raw.data() + 2 * i);
        const std::size_t nul = text.find(u'\0');
        if (nul != std::u16string::npos) text.erase(nul);
        const std::string utf8 = narrow(text);
        value.assign(utf8.begin(), utf8.end());
        value.push_back(0);
    } else if (valueType == kRegMultiSz) {
        // Several texts, each with its NUL, and a final NUL.
        std::string utf8;
        std::u16string text(raw.size() / 2, u'\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = getLe16(raw.data() + 2 * i);
        for (std::size_t at = 0; at < text.size();) {
            // A last text without a NUL runs to the end of the data and still gets one below. The
            // units of "a", NUL, "b", NUL, NUL become 5 bytes of the same shape.
            const std::size_t end = std::min(text.find(u'\0', at), text.size());
            if (end == at) break;
            utf8 += narrow(text.data() + at, end - at);
            utf8 += '\0';
            at = end + 1;
        }
        utf8 += '\0';
        value.assign(utf8.begin(), utf8.end());
    }
    // Both sizes are checked before anything is copied, so a refusal leaves the name and data
    // buffers as they were. The name needs one byte more than its length for the NUL, and its
    // needed length is not reported.
    if (name != nullptr && (nameLength == nullptr || *nameLength <= valueName.size()))
        return static_cast<LONG>(ERROR_MORE_DATA);
    if (data != nullptr && (dataSize == nullptr || *dataSize < value.size())) {
        // Tells the caller how much room to bring for a second try with the same index.
        if (dataSize != nullptr) *dataSize = static_cast<DWORD>(value.size());
        return static_cast<LONG>(ERROR_MORE_DATA);
    }
    if (name != nullptr) copyOut(valueName, name, *nameLength);
    if (nameLength != nullptr) *nameLength = static_cast<DWORD>(valueName.size());
    if (type != nullptr) *type = valueType;
    if (data != nullptr && !value.empty()) std::memcpy(data, value.data(), value.size());
    // With null data only the size is delivered, so a caller can ask for it first.
    if (dataSize != nullptr) *dataSize = static_cast<DWORD>(value.size());
    return static_cast<LONG>(ERROR_SUCCESS);
}

LONG Win32Api::RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD nameSize) {
    Native k = 0;
    if (!nativeKey(key, &k)) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    std::u16string wide(kKeyNameRoom, u'\0');
    const LONG status = calls_.RegEnumKeyW(k, index, wide.data(), kKeyNameRoom);
    if (status != static_cast<LONG>(ERROR_SUCCESS)) return status;
    const std::string text = narrow(wide.c_str(), std::char_traits<char16_t>::length(wide.c_str()));
    // The 255 units of the longest name can take 765 bytes in UTF-8, so a buffer of 256 bytes may
    // be too small for a name the system returned.
    if (!copyOut(text, name, nameSize)) return static_cast<LONG>(ERROR_MORE_DATA);
    return status;
}

LONG Win32Api::RegDeleteKeyA(HKEY key, const std::string& subKey) {
    Native k = 0;
    if (!nativeKey(key, &k)) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    // Windows deletes a key only when it has no subkeys, so a tree has to be removed from its
    // leaves up.
    return calls_.RegDeleteKeyW(k, widen(subKey).c_str());
}

LONG Win32Api::RegCloseKey(HKEY key) {
    if (key == HKEY_CLASSES_ROOT) return static_cast<LONG>(ERROR_SUCCESS);  // a predefined key stays open
    const auto it = keys_.find(key);
    if (it == keys_.end()) return static_cast<LONG>(ERROR_INVALID_HANDLE);
    const LONG status = calls_.RegCloseKey(it->second);
    // The number is given up even if the system reported a failure, so a second close gets
    // ERROR_INVALID_HANDLE.
    keys_.erase(it);
    return status;
}

// --- the disk checker library ------------------------------------------------------------------------

Handle Win32Api::LoadLibraryA(const std::string& name) {
    const Native n = calls_.LoadLibraryW(widen(name).c_str());
    // A failed load gives 0, and no entry is made.
    if (n == 0) return 0;
    return add(Kind::Library, n);
}

bool Win32Api::GetProcAddress(Handle library, const std::string& name) {
    const Entry* e = find(library, Kind::Library);
    if (e == nullptr) {
        invalidHandle();
        return false;
    }
    // Answers only whether the procedure exists. Its address is not handed out; the checker is run
    // through Chkdsk below.
    return calls_.GetProcAddress(e->native, name.c_str());
}

BOOL Win32Api::FreeLibrary(Handle library) {
    const Entry* e = find(library, Kind::Library);
    if (e == nullptr) return invalidHandle();
    // As in FindClose, the handle is read from the entry before the entry is erased.
    const BOOL ok = calls_.FreeLibrary(e->native);
    handles_.erase(library);
    return ok;
}

void Win32Api::Chkdsk(Handle library, const std::string& driveRoot, const std::string& fileSystem,
                      BOOL correctErrors, BOOL verbose, BOOL checkOnlyIfDirty, BOOL scanDrive,
                      const ChkdskCallback& callback) {
    // The method returns nothing, so an unknown library shows only in the last error and in the
    // callback not being called.
    const Entry* e = find(library, Kind::Library);
    if (e == nullptr) {
        invalidHandle();
        return;
    }
    // The checker's text output holds a 64-bit pointer at 8; the core reads the seam's TextOutput.
    calls_.Chkdsk(e->native, widen(driveRoot).c_str(), widen(fileSystem).c_str(), correctErrors, verbose,
                  checkOnlyIfDirty, scanDrive, [&callback](DWORD command, DWORD subAction, const void* data) {
                      // Only text output is translated. Data of the other commands reaches the
                      // callback in the layout of 64-bit Windows.
                      if (command != FMIFS_OUTPUT || data == nullptr) return callback(command, subAction, data);
                      const auto* raw = static_cast<const std::uint8_t*>(data);
                      TextOutput text;
                      text.lines = getLe32(raw);
                      std::uint64_t pointer = getLe64(raw + kNativeTextOutputPointerOffset);
                      text.output = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(pointer));
                      // The translated record lives on this stack frame, so the callback must copy
                      // what it wants to keep. Its result goes back to the checker unchanged.
                      return callback(command, subAction, &text);
                  });
}

}  // namespace tw::platform::win32
