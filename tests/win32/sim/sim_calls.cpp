/*
 * Translates between two sets of handles: the 64-bit ones given to callers and those of the
 * volumes object beneath. An open stores an Object holding the inner handle, the path as opened
 * and a kind, and later calls look it up by handle and kind before passing the inner handle on.
 * Paths become UTF-8 on the way down, and each drive letter is worked out from the path again when
 * needed. Most calls leave their outcome in lastError_, copied from the volumes by take() or set
 * by fail(); the status-returning Nt calls do not touch it. File reads, move records and
 * S.M.A.R.T. answers are worked out here instead of being passed straight through.
 */
#include "tests/win32/sim/sim_calls.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/records.h"
#include "platform/win32/win32_api.h"

namespace tw::testing {
namespace {

using namespace tw::platform;
using platform::volume::NodeId;
using platform::volume::VolumeModel;
using platform::win32::kNativeInvalid;
using platform::win32::narrow;
using platform::win32::widen;

constexpr DWORD kInvalidFileAttributes = 0xFFFFFFFFu;
constexpr DWORD kErrorBadLength = 24;

// A null pointer becomes empty text, because building a std::u16string from null is undefined.
std::string utf8(const char16_t* text) {
    return text == nullptr ? std::string() : narrow(std::u16string(text));
}

// The path without its "\\?\" or "\\.\" prefix.
std::string_view bare(std::string_view p) {
    if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\")) p.remove_prefix(4);
    return p;
}

// The drive letter in upper case, or 0 when the path names none. "\\?\c:\x" and "C:" both give
// 'C', so either spelling finds the same volume and the same smartData key.
char driveLetter(std::string_view p) {
    p = bare(p);
    if (p.size() < 2 || p[1] != ':') return 0;
    const char c = p[0];
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    return c >= 'A' && c <= 'Z' ? c : 0;
}

// The item a path names on its volume, walked as the file system compares names; nullopt when
// there is none. Streams, "." and ".." are not walked: the personality answers for those.
std::optional<NodeId> locate(VolumeModel& m, std::string_view p) {
    p = bare(p);
    NodeId node = m.root();
    // Index 3 is just past "X:\". For "C:\a\b" the parts are "a" (3 to 4) and "b" (5 to 6), then
    // start becomes 7 and the loop ends. A bare "C:" or "C:\" never enters the loop and gives the
    // root.
    for (std::size_t start = 3; start < p.size();) {
        std::size_t end = p.find('\\', start);
        if (end == std::string_view::npos) end = p.size();
        const std::string_view part = p.substr(start, end - start);
        start = end + 1;
        // A doubled or trailing backslash leaves an empty part, which does not change the node.
        if (part.empty()) continue;
        if (part == "." || part == ".." || part.find(':') != std::string_view::npos) return std::nullopt;
        const auto child = m.lookup(node, std::string(part));
        if (!child) return std::nullopt;
        node = *child;
    }
    return node;
}

// A text of the personality as UTF-16 into a caller's buffer of `size` units; false when it does
// not fit with its NUL.
bool copyWide(const std::string& text, char16_t* buffer, DWORD size) {
    // A null buffer means the caller does not want this text, so it counts as success.
    if (buffer == nullptr) return true;
    const std::u16string w = widen(text);
    // Equality fails too, because the NUL needs a unit of its own: 3 units of text need a size of
    // 4.
    if (w.size() >= size) return false;
    std::memcpy(buffer, w.c_str(), (w.size() + 1) * sizeof(char16_t));
    return true;
}

}  // namespace

// Set on both sides: GetLastError answers from lastError_, while the system table keeps its own
// copy.
void SimCalls::SetLastError(DWORD code) {
    lastError_ = code;
    system_.SetLastError(code);
}

DWORD SimCalls::FormatMessageW(DWORD messageId, DWORD languageId, char16_t* buffer, DWORD size) {
    const DWORD n = system_.FormatMessageW(messageId, languageId, buffer, size);
    // Read straight after the call, before another call on the system table can replace it.
    lastError_ = system_.GetLastError();
    return n;
}

bool SimCalls::onVolumes(const std::u16string& path) const {
    const char letter = driveLetter(narrow(path));
    return letter != 0 && volumes_.volume(letter) != nullptr;
}

// Takes the next number and never gives a closed one out again, so a stale handle stays unknown
// instead of reaching a newer object. The three kinds share the one counter.
SimCalls::Native SimCalls::add(Object object) {
    const Native n = next_;
    next_ += 8;
    objects_.emplace(n, std::move(object));
    return n;
}

// A handle of another kind is treated like an unknown one, so a search handle given to ReadFile
// gets an invalid-handle error. The pointer stays good while other handles are added, as map nodes
// do not move, but not after its own entry is erased.
SimCalls::Object* SimCalls::find(Native h, Kind kind) {
    const auto it = objects_.find(h);
    return it == objects_.end() || it->second.kind != kind ? nullptr : &it->second;
}

// --- files and volumes -------------------------------------------------------------------------

SimCalls::Native SimCalls::CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition,
                                       DWORD flags) {
    const std::u16string wide = path == nullptr ? std::u16string() : std::u16string(path);
    // Every drive of this machine is a mapped volume: a path elsewhere names nothing.
    if (!onVolumes(wide)) {
        // A letter with no volume behind it ("E:\x") is a missing path; text with no drive letter,
        // a null path included, is a missing file.
        lastError_ = driveLetter(narrow(wide)) != 0 ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
        return kNativeInvalid;
    }
    const std::string p = narrow(wide);
    const Handle inner = volumes_.CreateFileW(p, access, share, disposition, flags);
    if (inner == INVALID_HANDLE_VALUE) return take(kNativeInvalid);
    Object o;
    o.inner = inner;
    // Kept because moveFile, smart and readContent work out the drive, and readContent also the
    // item, from this path later.
    o.path = wide;
    o.device = std::string_view(p).starts_with("\\\\.\\");
    if (!o.device) {
        VolumeModel& m = *volumes_.volume(driveLetter(p));
        // When locate finds nothing, as for a stream such as "data.bin:notes", directory stays
        // false. ReadFile and the FAT rule in moveFile depend on this flag.
        if (const auto node = locate(m, p)) o.directory = (m.attributes(*node) & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }
    lastError_ = ERROR_SUCCESS;
    return add(std::move(o));
}

BOOL SimCalls::CloseHandle(Native h) {
    const auto it = objects_.find(h);
    if (it == objects_.end() || it->second.kind != Kind::Object) return fail(ERROR_INVALID_HANDLE);
    // Copied out first, because erase destroys the object that holds it. The entry is gone even if
    // the inner close then fails.
    const Handle inner = it->second.inner;
    objects_.erase(it);
    return take(volumes_.CloseHandle(inner));
}

BOOL SimCalls::DeviceIoControl(Native h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                               DWORD* bytesReturned) {
    // Cleared before any check, so every failure that returns early reports zero bytes.
    if (bytesReturned != nullptr) *bytesReturned = 0;
    Object* o = find(h, Kind::Object);
    if (o == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Taken aside before the general forwarding, because the record carries one of our 64-bit
    // handles, which the volumes do not know.
    if (code == FSCTL_MOVE_FILE) return moveFile(*o, in, inSize);
    // Without attribute data for the drive, or on a handle that is no device, the command falls
    // through to the volumes' own answer.
    if ((code == SMART_SEND_DRIVE_COMMAND || code == SMART_RCV_DRIVE_DATA) && o->device) {
        const auto data = smartData.find(driveLetter(narrow(o->path)));
        if (data != smartData.end()) return smart(data->second, code, out, outSize, bytesReturned);
    }
    // Shrinking the buffer size makes the volumes themselves stop early and report more data. With
    // a cap of 7 the size becomes 16 + 7 * 16 = 128 bytes, so a file of 40 extents takes 6
    // answers. A buffer already that small is left as it is.
    if (code == FSCTL_GET_RETRIEVAL_POINTERS && pairsPerAnswer > 0 &&
        outSize > kRetrievalHeaderSize + pairsPerAnswer * kRetrievalPairSize)
        outSize = static_cast<DWORD>(kRetrievalHeaderSize + pairsPerAnswer * kRetrievalPairSize);
    return take(volumes_.DeviceIoControl(o->inner, code, in, inSize, out, outSize, bytesReturned));
}

// The move record as 64-bit Windows takes it: the file's handle in 8 bytes at 0, the starting
// VCN at 8, the starting LCN at 16 and the count at 24. Each field is checked as the system
// checks it before anything moves.
BOOL SimCalls::moveFile(Object& device, const void* in, DWORD inSize) {
    if (!device.device) return fail(ERROR_INVALID_PARAMETER);  // the move is asked of the volume
    // This refusal and the one above return before the record is kept, so neither shows up in
    // moves.
    if (in == nullptr || inSize < platform::win32::kNativeMoveFileDataSize) return fail(ERROR_INVALID_PARAMETER);
    const auto* b = static_cast<const std::uint8_t*>(in);
    Move move;
    const Native fileHandle = getLe64(b);
    move.startingVcn = getLe64s(b + platform::win32::kNativeMoveVcnOffset);
    move.startingLcn = getLe64s(b + platform::win32::kNativeMoveLcnOffset);
    move.clusterCount = getLe32(b + platform::win32::kNativeMoveCountOffset);
    Object* file = find(fileHandle, Kind::Object);
    if (file == nullptr || file->device) {
        // A handle that names no open file of this machine reaches nothing.
        move.error = ERROR_INVALID_HANDLE;
    } else {
        move.path = file->path;
        VolumeModel* m = volumes_.volume(driveLetter(narrow(file->path)));
        // A prefix test, so "FAT32" matches as well as "FAT".
        const bool fat = m != nullptr && m->fileSystemName().rfind("FAT", 0) == 0;
        // The letters are compared in upper case, so the two handles may have been opened with
        // different spellings of the drive.
        if (driveLetter(narrow(file->path)) != driveLetter(narrow(device.path))) {
            move.error = ERROR_INVALID_PARAMETER;  // a file of another volume
        } else if (fat && file->directory && move.startingVcn == 0) {
            // FAT keeps a directory's first cluster in its children's ".." entries and its
            // parent's entry: the system does not move it.
            move.error = ERROR_ACCESS_DENIED;
        } else if (const auto refusal = refusals.find(++movesAsked_); refusal != refusals.end()) {
            // The counter in the condition rises for each record that gets this far, refused or
            // not, and for none stopped by the branches above. With refusals {2: 5}, the second
            // such record fails with 5, and the first and third go to the volume.
            move.error = refusal->second;
        } else {
            MoveFileData seam;
            // The volumes' own handle, not the caller's: this record has only 32 bits for it.
            seam.fileHandle = static_cast<std::uint32_t>(file->inner);
            seam.startingVcn = move.startingVcn;
            seam.startingLcn = move.startingLcn;
            seam.clusterCount = move.clusterCount;
            const auto record = encodeMoveFileData(seam);
            const BOOL ok = volumes_.DeviceIoControl(device.inner, FSCTL_MOVE_FILE, record.data(),
                                                     static_cast<DWORD>(record.size()), nullptr, 0, nullptr);
            move.error = ok ? ERROR_SUCCESS : volumes_.GetLastError();
        }
    }
    // Kept whether the move was made or refused; path is empty when the record's handle named no
    // open file.
    moves.push_back(move);
    lastError_ = move.error;
    return move.error == ERROR_SUCCESS ? 1 : 0;
}

// The drive's answer to the S.M.A.R.T. commands: the feature switched on, then the attribute table
// after the 16-byte head of the command's output.
BOOL SimCalls::smart(const std::array<std::uint8_t, 512>& data, DWORD code, void* out, DWORD outSize,
                     DWORD* bytesReturned) {
    auto* o = static_cast<std::uint8_t*>(out);
    // The send command needs room for the head only, the receive command for the whole output.
    const std::size_t need = code == SMART_SEND_DRIVE_COMMAND ? kSendCmdOutDataOffset : kSendCmdOutSize;
    if (o == nullptr || outSize < need) return fail(ERROR_INSUFFICIENT_BUFFER);
    // For the send command these zeros are the whole answer; for the receive command they fill
    // what the copies below leave untouched.
    std::memset(o, 0, need);
    if (code == SMART_RCV_DRIVE_DATA) {
        putLe32(o, static_cast<std::uint32_t>(data.size()));
        std::memcpy(o + kSendCmdOutDataOffset, data.data(), data.size());
    }
    if (bytesReturned != nullptr) *bytesReturned = static_cast<DWORD>(need);
    lastError_ = ERROR_SUCCESS;
    return 1;
}

// Swaps the caller's handle for the inner one and reorders the arguments. An unknown handle is
// reported both in the status block, when there is one, and in the return value; lastError_ stays
// as it was.
NTSTATUS SimCalls::NtFsControlFile(Native h, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                                   IoStatusBlock* iosb) {
    Object* o = find(h, Kind::Object);
    if (o == nullptr) {
        if (iosb != nullptr) *iosb = IoStatusBlock{STATUS_INVALID_HANDLE, 0};
        return STATUS_INVALID_HANDLE;
    }
    return volumes_.NtFsControlFile(o->inner, iosb, code, in, inSize, out, outSize);
}

NTSTATUS SimCalls::NtQueryInformationFile(Native h, void* buffer, DWORD length, DWORD infoClass,
                                          IoStatusBlock* iosb) {
    Object* o = find(h, Kind::Object);
    if (o == nullptr) {
        if (iosb != nullptr) *iosb = IoStatusBlock{STATUS_INVALID_HANDLE, 0};
        return STATUS_INVALID_HANDLE;
    }
    return volumes_.NtQueryInformationFile(o->inner, iosb, buffer, length, infoClass);
}

SimCalls::Native SimCalls::FindFirstFileW(const char16_t* pattern, void* findData) {
    const std::u16string wide = pattern == nullptr ? std::u16string() : std::u16string(pattern);
    if (!onVolumes(wide)) {
        lastError_ = ERROR_PATH_NOT_FOUND;
        return kNativeInvalid;
    }
    const Handle inner = volumes_.FindFirstFileW(narrow(wide), findData);
    if (inner == INVALID_HANDLE_VALUE) return take(kNativeInvalid);
    Object o;
    // This kind keeps the handle away from CloseHandle: only FindClose releases it.
    o.kind = Kind::Find;
    o.inner = inner;
    o.path = wide;
    lastError_ = ERROR_SUCCESS;
    return add(std::move(o));
}

BOOL SimCalls::FindNextFileW(Native search, void* findData) {
    Object* o = find(search, Kind::Find);
    if (o == nullptr) return fail(ERROR_INVALID_HANDLE);
    // The end of the search arrives here as a failure too, with ERROR_NO_MORE_FILES as the last
    // error.
    return take(volumes_.FindNextFileW(o->inner, findData));
}

BOOL SimCalls::FindClose(Native search) {
    Object* o = find(search, Kind::Find);
    if (o == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Copied before the erase, after which o points at nothing.
    const Handle inner = o->inner;
    objects_.erase(search);
    return take(volumes_.FindClose(inner));
}

DWORD SimCalls::SetFilePointer(Native h, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) {
    Object* o = find(h, Kind::Object);
    if (o == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return INVALID_SET_FILE_POINTER;
    }
    // The volumes keep a device's position; a file's is kept in its Object and used by ReadFile.
    if (o->device) return take(volumes_.SetFilePointer(o->inner, distanceLow, distanceHigh, moveMethod));
    // A file's position: only from its start is asked of it here.
    if (moveMethod != FILE_BEGIN || distanceLow < 0) {
        lastError_ = ERROR_INVALID_PARAMETER;
        return INVALID_SET_FILE_POINTER;
    }
    // The high half is shifted above the low one: low 0x10 with high 1 gives 0x100000010, and the
    // call returns the low half, 0x10. The file's end is not checked here, as ReadFile limits the
    // position itself.
    o->position = static_cast<std::uint32_t>(distanceLow) |
                  (distanceHigh != nullptr ? static_cast<std::uint64_t>(*distanceHigh) << 32 : 0);
    lastError_ = ERROR_SUCCESS;
    return static_cast<DWORD>(o->position);
}

// Loads the whole file on the first read, and later reads through the same handle use that copy,
// so they do not see changes made on the volume since. The contentRead flag tells an empty file
// from one not read yet. A failure is not remembered, so the next read tries again.
bool SimCalls::readContent(Object& file) {
    if (file.contentRead) return true;
    const std::string p = narrow(file.path);
    VolumeModel* m = volumes_.volume(driveLetter(p));
    const auto node = m != nullptr ? locate(*m, p) : std::nullopt;
    const auto content = node ? m->readContent(*node) : std::nullopt;
    if (!content) return false;
    file.content = *content;
    file.contentRead = true;
    return true;
}

BOOL SimCalls::ReadFile(Native h, void* buffer, DWORD toRead, DWORD* read) {
    if (read != nullptr) *read = 0;
    Object* o = find(h, Kind::Object);
    if (o == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (o->device) return take(volumes_.ReadFile(o->inner, buffer, toRead, read));
    // A file reads its bytes as they lie on the volume, up to its end.
    if (o->directory) return fail(ERROR_ACCESS_DENIED);
    if (!readContent(*o)) return fail(ERROR_READ_FAULT);
    // Limits the start to the file's size, so the subtraction below cannot wrap. With 10 bytes,
    // position 8 and 4 asked, 2 are copied and the position becomes 10; the next read succeeds
    // with 0 bytes, which is how the end of the file shows.
    const std::uint64_t at = std::min<std::uint64_t>(o->position, o->content.size());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(toRead, o->content.size() - at));
    if (n > 0) std::memcpy(buffer, o->content.data() + at, n);
    o->position = at + n;
    if (read != nullptr) *read = static_cast<DWORD>(n);
    lastError_ = ERROR_SUCCESS;
    return 1;
}

BOOL SimCalls::GetDiskFreeSpaceW(const char16_t* root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                 DWORD* freeClusters, DWORD* totalClusters) {
    return take(volumes_.GetDiskFreeSpaceA(utf8(root), sectorsPerCluster, bytesPerSector, freeClusters,
                                           totalClusters));
}

BOOL SimCalls::GetVolumeInformationW(const char16_t* root, char16_t* volumeName, DWORD volumeNameSize,
                                     DWORD* serial, DWORD* maxComponentLength, DWORD* flags,
                                     char16_t* fileSystemName, DWORD fileSystemNameSize) {
    char name[1024] = {};
    char fs[1024] = {};
    // The serial number, component length and flags go straight into the caller's variables, so
    // they are already filled in if a name then proves too long for its buffer.
    if (!volumes_.GetVolumeInformationA(utf8(root), name, sizeof name, serial, maxComponentLength, flags, fs,
                                        sizeof fs))
        return take(0);
    if (!copyWide(name, volumeName, volumeNameSize) || !copyWide(fs, fileSystemName, fileSystemNameSize))
        return fail(kErrorBadLength);
    lastError_ = ERROR_SUCCESS;
    return 1;
}

DWORD SimCalls::GetDriveTypeW(const char16_t* root) {
    return take(volumes_.GetDriveTypeA(utf8(root)));
}

DWORD SimCalls::GetLogicalDriveStringsW(DWORD bufferLength, char16_t* buffer) {
    // Each root takes 4 bytes, "X:\" and its NUL, and one more NUL closes the list; 26 letters
    // need 105 bytes.
    char list[27 * 4 + 1] = {};
    const DWORD n = volumes_.GetLogicalDriveStringsA(sizeof list, list);
    // The drive roots are ASCII: one unit each.
    if (buffer == nullptr || bufferLength < n + 1) return n + 1;
    // Runs up to and including n to copy the closing NUL: one drive gives n = 4 and 5 units
    // written.
    for (DWORD i = 0; i <= n; ++i) buffer[i] = static_cast<char16_t>(static_cast<unsigned char>(list[i]));
    return n;
}

// On success the length comes back without the NUL, and for a missing or short buffer the size
// needed with it. For "C:\WINDOWS", 10 units long, a size of 10 returns 11 and writes nothing,
// while a size of 11 returns 10.
DWORD SimCalls::GetWindowsDirectoryW(char16_t* buffer, DWORD size) {
    char dir[32768] = {};
    const DWORD n = volumes_.GetWindowsDirectoryA(dir, sizeof dir);
    if (n == 0 || n >= sizeof dir) return 0;
    // From here on the length is counted in UTF-16 units, which can be fewer than the n bytes when
    // the name is not plain ASCII.
    const std::u16string w = widen(std::string(dir, n));
    if (buffer == nullptr || size <= w.size()) return static_cast<DWORD>(w.size() + 1);
    std::memcpy(buffer, w.c_str(), (w.size() + 1) * sizeof(char16_t));
    return static_cast<DWORD>(w.size());
}

DWORD SimCalls::GetFileAttributesW(const char16_t* path) {
    const std::string p = utf8(path);
    VolumeModel* m = onVolumes(widen(p)) ? volumes_.volume(driveLetter(p)) : nullptr;
    const auto node = m != nullptr ? locate(*m, p) : std::nullopt;
    if (!node) {
        lastError_ = ERROR_FILE_NOT_FOUND;
        return kInvalidFileAttributes;
    }
    lastError_ = ERROR_SUCCESS;
    // m cannot be null here, since node is only set when a volume was found.
    return m->attributes(*node);
}

// --- the disk checker ------------------------------------------------------------------------------

SimCalls::Native SimCalls::LoadLibraryW(const char16_t* name) {
    const Handle inner = volumes_.LoadLibraryA(utf8(name));
    // A failed load is 0, unlike a failed open or search, which is kNativeInvalid.
    if (inner == 0) return take(Native{0});
    Object o;
    o.kind = Kind::Library;
    o.inner = inner;
    o.path = name;
    lastError_ = ERROR_SUCCESS;
    return add(std::move(o));
}

// Tells only whether the library has the function; no address is handed out, and the checker is
// run through Chkdsk with the library handle.
bool SimCalls::GetProcAddress(Native library, const char* name) {
    Object* o = find(library, Kind::Library);
    if (o == nullptr) return fail(ERROR_INVALID_HANDLE) != 0;
    return take(volumes_.GetProcAddress(o->inner, name == nullptr ? std::string() : name));
}

BOOL SimCalls::FreeLibrary(Native library) {
    Object* o = find(library, Kind::Library);
    if (o == nullptr) return fail(ERROR_INVALID_HANDLE);
    const Handle inner = o->inner;
    objects_.erase(library);
    return take(volumes_.FreeLibrary(inner));
}

// True means only that the library handle was good and the checker was called. What it found
// reaches the caller through the callback alone, and lastError_ is not changed.
bool SimCalls::Chkdsk(Native library, const char16_t* driveRoot, const char16_t* fileSystem, BOOL correctErrors,
                      BOOL verbose, BOOL checkOnlyIfDirty, BOOL scanDrive,
                      const platform::win32::NativeChkdskCallback& callback) {
    Object* o = find(library, Kind::Library);
    if (o == nullptr) return false;
    // The checker's text record in the 64-bit layout: the line count, then the text's address at 8.
    volumes_.Chkdsk(o->inner, utf8(driveRoot), utf8(fileSystem), correctErrors, verbose, checkOnlyIfDirty,
                    scanDrive, [&callback](DWORD command, DWORD subAction, const void* data) -> BOOL {
                        // Only text output has its record rebuilt; other commands, and output
                        // without data, go to the callback as they came.
                        if (command != FMIFS_OUTPUT || data == nullptr) return callback(command, subAction, data);
                        const auto* text = static_cast<const TextOutput*>(data);
                        // Zeroed so that the gap between the 4-byte line count and the address at
                        // 8 holds no stray bytes. The record lives on this stack frame, so the
                        // callback must copy whatever it wants to keep.
                        std::uint8_t record[platform::win32::kNativeTextOutputSize] = {};
                        putLe32(record, text->lines);
                        putLe64(record + platform::win32::kNativeTextOutputPointerOffset,
                                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text->output)));
                        return callback(command, subAction, record);
                    });
    return true;
}

}  // namespace tw::testing
