/*
 * Answers a set of Windows file, volume and disk-checker calls from volume models mounted under
 * drive letters. Paths go through resolve and drive roots through modelForRoot; both obtain the
 * model from volume(), which also makes that drive the one worked on and opens or releases
 * on-demand devices as the work moves between drives. What is opened lives in the handle table,
 * and an open device, item or search handle keeps its drive from being released. Failures are
 * mostly reported through the shared last-error value. A model must be mounted before its letter
 * can be used, and unmountAll closes the models and reports those that failed.
 */
#include "platform/emulated/emulated_api.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/records.h"

namespace tw::platform::emulated {
namespace {

// Both prefixes are four characters long once the escapes are read, which is why the code below
// cuts off 4.
constexpr char kLongPathPrefix[] = "\\\\?\\";
constexpr char kDevicePrefix[] = "\\\\.\\";
// The classic path limit of the directory search: 260 characters with the terminating NUL.
constexpr std::size_t kMaxPathCharacters = 259;

// Only ASCII letters change. The bytes of other UTF-8 characters pass through, so names differing
// in the case of such letters count as different.
char upperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool startsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

bool sameText(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upperAscii(a[i]) != upperAscii(b[i])) return false;
    return true;
}

// Wildcard match as the directory search does it: '*' any run, '?' one character, no case.
bool wildcardMatch(const std::string& pattern, const std::string& name) {
    // "*.*" also matches names without a dot, as in Windows.
    if (pattern == "*" || pattern == "*.*") return true;
    std::size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || upperAscii(pattern[p]) == upperAscii(name[n]))) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Notes where the star stands and which position of the name it was met at, and first
            // tries it with an empty run.
            starP = p++;
            starN = n;
        } else if (starP != std::string::npos) {
            // On a mismatch the latest star takes one character more and matching resumes behind
            // it. With "*b" and "abb" the star grows to "a", then to "ab", after which the final
            // "b" fits. Earlier stars need no second try, so no recursion is needed.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The name is used up, so only stars may be left in the pattern; anything else still wants a
    // character.
    return p == pattern.size();
}

// Characters that no name may hold; ':' is handled by the caller (it separates a stream).
bool badNameCharacter(char c) {
    // The backslash is missing from the list because paths are already split at it.
    return c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|' || c == '/' || c == '\0' ||
           (static_cast<unsigned char>(c) < 0x20);
}

// Keeps counts from wrapping in 32-bit results: 0x100000000 becomes 0xFFFFFFFF instead of 0, and
// negative values become 0.
std::uint32_t clamp32(std::int64_t v) {
    if (v < 0) return 0;
    return v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// Copies text into a caller's character buffer, NUL-terminated and cut to fit.
void copyText(const std::string& text, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return;
    // The cut counts bytes and leaves one for the NUL: "DRIVE" in a buffer of 4 becomes "DRI". The
    // size was checked for 0 above, so the subtraction cannot wrap.
    const std::size_t n = std::min<std::size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// The text of a file as lines: UTF-16LE with its byte-order mark and UTF-8 with its mark are
// decoded to UTF-8; anything else passes byte for byte. Lines end at "\n", a "\r" before it is
// dropped, and a final line end opens no empty line.
std::vector<std::string> splitLines(const std::string& raw) {
    std::string text = raw;
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
        static_cast<unsigned char>(text[1]) == 0xFE) {
        // The length is in 16-bit units without the mark, so an odd byte at the end is ignored.
        text = utf16leToUtf8(reinterpret_cast<const std::uint8_t*>(raw.data()) + 2, (raw.size() - 2) / 2);
    } else if (startsWith(text, "\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\r\nb\n" gives "a" and "b": after the last line end start equals the size and the loop
    // stops. An empty line in the middle is kept.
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

EmulatedApi::EmulatedApi(HostServices& host) : host_(host) {
    // The callback captures this object, so it must not outlive it; the destructor takes it back.
    host_.setLastError = [this](DWORD code) { lastError_ = code; };
}

EmulatedApi::~EmulatedApi() {
    // Cleared before the volumes are closed, so from here on the host cannot set an error in an
    // object that is going away. The host itself must still exist at this point.
    host_.setLastError = nullptr;
    unmountAll();
}

// Puts a model under a letter, replacing what was there; a null model just removes the letter.
// Handles go first because their node ids belong to the old model.
void EmulatedApi::mount(char letter, std::unique_ptr<VolumeModel> model) {
    letter = upperAscii(letter);
    if (!isLetter(letter)) return;
    dropHandlesOf(letter);
    // The set is keyed by model address. Without this, a new model that happened to get the same
    // address would count as already reported.
    if (const auto it = volumes_.find(letter); it != volumes_.end()) checkerReported_.erase(it->second.get());
    // volume() casts the models of letters in this set to OnDemandVolume, so a plain model must
    // not inherit the entry.
    onDemand_.erase(letter);
    if (model)
        volumes_[letter] = std::move(model);
    else
        volumes_.erase(letter);
}

void EmulatedApi::mountOnDemand(char letter, std::unique_ptr<OnDemandVolume> model) {
    letter = upperAscii(letter);
    if (!isLetter(letter) || !model) return;
    mount(letter, std::move(model));
    // Must follow mount(), which removes the letter from this set.
    onDemand_.insert(letter);
    // If the letter was already the one worked on, volume() would see no change of drive and never
    // open the new device. Resetting it forces that step on the next use.
    if (working_ == letter) working_ = 0;
}

// Returns the model for a letter and makes that drive the one worked on. Null means that nothing
// is mounted there or that an on-demand device could not be held.
VolumeModel* EmulatedApi::volume(char letter) {
    letter = upperAscii(letter);
    const auto it = volumes_.find(letter);
    if (it == volumes_.end()) return nullptr;
    // hold() is tried only on a change of drive. After a failure, further calls for the same
    // letter return null without another attempt or another onOpenFailed, until a different
    // mounted drive has been used or the letter is mounted on demand again.
    if (letter != working_) {
        // Another drive is worked on now: the devices no longer worked on go back to the system.
        working_ = letter;
        for (const char other : std::set<char>(onDemand_)) releaseIfIdle(other);
        if (onDemand_.count(letter) != 0) {
            auto& device = static_cast<OnDemandVolume&>(*it->second);
            if (!device.hold() && onOpenFailed) onOpenFailed(letter, device.lastOpenError());
        }
    }
    // An on-demand drive whose device is not held looks to callers like a drive that is not there.
    if (onDemand_.count(letter) != 0 && !static_cast<OnDemandVolume&>(*it->second).held()) return nullptr;
    return it->second.get();
}

// Text handles are left out because they carry their lines with them, and library handles because
// they belong to no drive.
bool EmulatedApi::inUse(char letter) const {
    return std::any_of(handles_.begin(), handles_.end(), [letter](const auto& entry) {
        const Kind k = entry.second.kind;
        return entry.second.letter == letter && (k == Kind::Device || k == Kind::Item || k == Kind::Find);
    });
}

// Gives a device back unless it is the one worked on or a handle still needs it. Callers closing a
// handle must erase it first, or inUse would still find it.
void EmulatedApi::releaseIfIdle(char letter) {
    if (letter == working_ || onDemand_.count(letter) == 0 || inUse(letter)) return;
    const auto it = volumes_.find(letter);
    if (it == volumes_.end()) return;
    auto& device = static_cast<OnDemandVolume&>(*it->second);
    if (!device.held()) return;
    // The failure is only noted here, as in "D:, E:", and comes out through the next unmountAll.
    if (!device.release())
        failedReleases_ += (failedReleases_.empty() ? "" : ", ") + std::string(1, letter) + ":";
}

void EmulatedApi::markReadOnlyByChoice(char letter) {
    // Consulted by IsUserAnAdmin, where a marked letter may be read-only without counting against
    // the result.
    readOnlyByChoice_.insert(upperAscii(letter));
}

// Returns true only if each close succeeded and no earlier release of an on-demand device had
// failed.
bool EmulatedApi::unmountAll(std::string* failed) {
    handles_.clear();
    bool clean = failedReleases_.empty();
    if (!clean && failed != nullptr) *failed = failedReleases_;
    failedReleases_.clear();
    for (auto& [letter, model] : volumes_) {
        // A failed close does not end the loop, so the remaining volumes are still closed.
        if (model && !model->close()) {
            clean = false;
            if (failed != nullptr) *failed += (failed->empty() ? "" : ", ") + std::string(1, letter) + ":";
        }
    }
    volumes_.clear();
    onDemand_.clear();
    working_ = 0;
    // The addresses kept here belong to models that were just destroyed.
    checkerReported_.clear();
    return clean;
}

// Removes the same kinds of handle that inUse counts. An open text can still be read afterwards,
// from its own copy of the lines.
void EmulatedApi::dropHandlesOf(char letter) {
    std::erase_if(handles_, [letter](const auto& entry) {
        const Kind k = entry.second.kind;
        return entry.second.letter == letter && (k == Kind::Device || k == Kind::Item || k == Kind::Find);
    });
}

Handle EmulatedApi::fail(DWORD error, Handle result) {
    lastError_ = error;
    return result;
}

BOOL EmulatedApi::failBool(DWORD error) {
    lastError_ = error;
    return FALSE;
}

Handle EmulatedApi::newHandle(OpenObject object) {
    // Handles stay small (the move record carries only their low 32 bits) and are never reused
    // within a session, so a stale handle cannot reach a newer object.
    const Handle h = nextHandle_;
    nextHandle_ += 4;
    handles_.emplace(h, std::move(object));
    return h;
}

// A handle of another kind is treated like an unknown one, so a search handle cannot be used to
// read a volume. The pointer refers into the table and must not be used after the entry is erased.
EmulatedApi::OpenObject* EmulatedApi::object(Handle h, Kind kind) {
    const auto it = handles_.find(h);
    if (it == handles_.end() || it->second.kind != kind) return nullptr;
    return &it->second;
}

// SetFilePointer and ReadFile use the result without testing it. They rely on mount() and
// unmountAll() dropping device handles whenever a model is replaced or removed.
VolumeModel* EmulatedApi::modelOf(const OpenObject& o) {
    // A handle keeps its drive held, so the model is there without making it the one worked on.
    const auto it = volumes_.find(o.letter);
    return it == volumes_.end() ? nullptr : it->second.get();
}

// Only the start is examined: "C:", "C:\" and "C:\dir" all name drive C, while "C:dir" is refused.
VolumeModel* EmulatedApi::modelForRoot(const std::string& root, char* letter) {
    std::string r = root;
    if (startsWith(r, kLongPathPrefix)) r.erase(0, 4);
    if (r.size() < 2 || !isLetter(r[0]) || r[1] != ':') return nullptr;
    if (r.size() > 2 && r[2] != '\\') return nullptr;
    // Written before the drive is looked up, so the caller gets the letter even when the result is
    // null.
    if (letter != nullptr) *letter = upperAscii(r[0]);
    return volume(r[0]);
}

// Turns a path into a drive, a node and perhaps a stream, in three steps: find the model, split
// the rest at backslashes, then look up one component after another from the root. The outcome is
// in the error field of the result; the last error is left to the caller.
EmulatedApi::Resolved EmulatedApi::resolve(const std::string& path, bool withStream) {
    Resolved out;
    std::string_view p = path;
    const bool longPath = p.starts_with(kLongPathPrefix);
    if (longPath) p.remove_prefix(4);
    if (p.size() < 2 || !isLetter(p[0]) || p[1] != ':') {
        out.error = p.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME;
        return out;
    }
    out.letter = upperAscii(p[0]);
    // This can open an on-demand device and release others, so resolving a path is not a mere
    // lookup.
    out.model = volume(out.letter);
    if (out.model == nullptr) {
        out.error = ERROR_PATH_NOT_FOUND;
        return out;
    }
    // "C:name" would be relative to a current directory, and none is kept here.
    if (p.size() > 2 && p[2] != '\\') {
        out.error = ERROR_INVALID_NAME;
        return out;
    }
    // The components, as views into the path (kept from one call to the next for their room).
    thread_local std::vector<std::string_view> parts;
    // The views left from an earlier call may point into a string that is gone, so they are
    // cleared before anything reads them.
    parts.clear();
    // Position 3 is just past "C:\". Empty pieces are left out, so "C:\a\\b\" gives "a" and "b",
    // and "C:\" gives none and ends at the root.
    for (std::size_t start = 3; start < p.size();) {
        std::size_t end = p.find('\\', start);
        if (end == std::string_view::npos) end = p.size();
        if (end > start) parts.push_back(p.substr(start, end - start));
        start = end + 1;
    }
    // The last component may name a stream: "name:stream" or "name:stream:$DATA".
    if (!parts.empty()) {
        std::string_view& last = parts.back();
        const std::size_t colon = last.find(':');
        if (colon != std::string_view::npos) {
            if (!withStream) {
                out.error = ERROR_INVALID_NAME;
                return out;
            }
            // "f:s:$DATA" becomes file "f" with stream "s". "f::$DATA" leaves the stream empty and
            // so means the file itself. "f:s:other" and ":s" are invalid names.
            std::string_view stream = last.substr(colon + 1);
            last = last.substr(0, colon);
            const std::size_t type = stream.find(':');
            if (type != std::string_view::npos) {
                if (!sameText(std::string(stream.substr(type + 1)), "$DATA")) {
                    out.error = ERROR_INVALID_NAME;
                    return out;
                }
                stream = stream.substr(0, type);
            }
            if (stream.find(':') != std::string_view::npos || last.empty()) {
                out.error = ERROR_INVALID_NAME;
                return out;
            }
            out.stream = stream;
        }
    }
    NodeId node = out.model->root();
    std::vector<NodeId> trail;  // parents, for ".."
    std::string name;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        name.assign(parts[i]);
        // A colon in the last component was split off above, so one found here stands in a
        // directory name, where no stream is accepted.
        if (std::any_of(name.begin(), name.end(), [](char c) { return badNameCharacter(c) || c == ':'; })) {
            out.error = ERROR_INVALID_NAME;
            return out;
        }
        // Only paths without the long-path prefix are normalised, as Windows does.
        if (!longPath && name == ".") continue;
        if (!longPath && name == "..") {
            // With an empty trail the walk is at the root, and ".." stays there.
            if (!trail.empty()) {
                node = trail.back();
                trail.pop_back();
            }
            continue;
        }
        const auto child = out.model->lookup(node, name);
        const bool last = i + 1 == parts.size();
        if (!child) {
            // A missing last component and a missing directory on the way give different errors.
            // FindFirstFileW relies on this when it turns the first into the second for its
            // directory.
            out.error = last ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            return out;
        }
        if (!last && (out.model->attributes(*child) & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            out.error = ERROR_PATH_NOT_FOUND;
            return out;
        }
        // With the long-path prefix ".." is looked up like any other name, so no trail is needed.
        if (!longPath) trail.push_back(node);
        node = *child;
    }
    out.node = node;
    if (!out.stream.empty()) {
        const std::vector<std::string> names = out.model->streams(node);
        const auto it = std::find_if(names.begin(), names.end(),
                                     [&](const std::string& s) { return sameText(s, out.stream); });
        if (it == names.end()) {
            out.error = ERROR_FILE_NOT_FOUND;
            return out;
        }
        // The search ignored case; the model's own spelling replaces the caller's, so later calls
        // can use the name exactly as the model lists it.
        out.stream = *it;
    }
    return out;
}

// --- files and volumes ---------------------------------------------------------------------------

Handle EmulatedApi::CreateFileW(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                                DWORD flagsAndAttributes) {
    if (disposition != OPEN_EXISTING) return fail(ERROR_NOT_SUPPORTED);  // nothing is created here
    if (startsWith(path, kDevicePrefix)) {
        const std::string rest = path.substr(4);
        // Only the bare form, a letter and a colon, opens the volume. With a backslash after it
        // the rest is three characters long and is refused.
        if (rest.size() != 2 || !isLetter(rest[0]) || rest[1] != ':') return fail(ERROR_FILE_NOT_FOUND);
        const char letter = upperAscii(rest[0]);
        // Makes the drive the one worked on and its device held; from then on the new handle
        // counts as use and keeps it so.
        if (volume(letter) == nullptr) return fail(ERROR_FILE_NOT_FOUND);
        OpenObject o;
        o.kind = Kind::Device;
        o.letter = letter;
        return newHandle(std::move(o));
    }
    Resolved r = resolve(path, true);
    if (r.error != ERROR_SUCCESS) return fail(r.error);
    switch (r.model->openRefusal(r.node)) {
        case OpenRefusal::SharingViolation:
            return fail(ERROR_SHARING_VIOLATION);
        case OpenRefusal::AccessDenied:
            return fail(ERROR_ACCESS_DENIED);
        case OpenRefusal::None:
            break;
    }
    const bool directory = (r.model->attributes(r.node) & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // As in Windows, a directory opens only with the backup flag. A named stream of a directory is
    // exempt, since it is the stream that gets opened.
    if (directory && r.stream.empty() && (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) == 0)
        return fail(ERROR_ACCESS_DENIED);
    OpenObject o;
    o.kind = Kind::Item;
    o.letter = r.letter;
    o.node = r.node;
    o.stream = std::move(r.stream);
    return newHandle(std::move(o));
}

BOOL EmulatedApi::CloseHandle(Handle h) {
    const auto it = handles_.find(h);
    // Searches close with FindClose and libraries with FreeLibrary, as on Windows.
    if (it == handles_.end() || it->second.kind == Kind::Find || it->second.kind == Kind::Library)
        return failBool(ERROR_INVALID_HANDLE);
    // What is needed from the entry is copied out before the erase, which invalidates the
    // iterator.
    const bool device = it->second.kind == Kind::Device;
    const char letter = it->second.letter;
    VolumeModel* m = device ? modelOf(it->second) : nullptr;
    handles_.erase(it);
    // A pass that ends or stops closes a device handle (the map's, or the volume's): what the
    // volume still holds goes to the disk then, and it is left marked clean.
    if (m != nullptr) m->settle();
    // Comes after the settling above, so what the volume holds is written while its device is
    // still held. The drive worked on stays open for the next call.
    if (letter != working_) releaseIfIdle(letter);
    return TRUE;
}

Handle EmulatedApi::FindFirstFileW(const std::string& pattern, void* findData) {
    if (findData == nullptr) return fail(ERROR_INVALID_PARAMETER);
    const bool longPath = startsWith(pattern, kLongPathPrefix);
    if (!longPath && utf8ToUtf16le(pattern).size() / 2 > kMaxPathCharacters)
        return fail(ERROR_PATH_NOT_FOUND);
    const std::size_t slash = pattern.rfind('\\');
    // A pattern ending in a backslash names a directory but nothing to search for, so "C:\" alone
    // is refused.
    if (slash == std::string::npos || slash + 1 >= pattern.size()) return fail(ERROR_FILE_NOT_FOUND);
    // The backslash stays with the directory, so "C:\*" resolves "C:\", the root.
    const std::string dirPath = pattern.substr(0, slash + 1);
    const std::string namePattern = pattern.substr(slash + 1);
    // '*' and '?' are absent from this list because they are the wildcards.
    if (namePattern.find_first_of(":\"<>|/") != std::string::npos) return fail(ERROR_INVALID_NAME);
    const Resolved r = resolve(dirPath, false);
    if (r.error != ERROR_SUCCESS)
        return fail(r.error == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : r.error);
    switch (r.model->openRefusal(r.node)) {
        case OpenRefusal::SharingViolation:
            return fail(ERROR_SHARING_VIOLATION);
        case OpenRefusal::AccessDenied:
            return fail(ERROR_ACCESS_DENIED);
        case OpenRefusal::None:
            break;
    }
    auto listed = r.model->list(r.node);
    // A directory that is there but cannot be read is damaged, not missing.
    if (!listed)
        return fail((r.model->attributes(r.node) & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_FILE_CORRUPT
                                                                                  : ERROR_PATH_NOT_FOUND);
    OpenObject o;
    o.kind = Kind::Find;
    o.letter = r.letter;
    o.entries.reserve(listed->size());
    for (DirEntry& e : *listed) {
        // A name the model gives must be one Windows could list.
        if (e.name.empty() || e.name.find('\\') != std::string::npos || e.name.find(':') != std::string::npos)
            continue;
        // Only the long name is compared; the short name is passed along in the result but is not
        // searched.
        if (wildcardMatch(namePattern, e.name)) o.entries.push_back(std::move(e));
    }
    // An empty result is an error and creates no handle, so there is nothing for the caller to
    // close.
    if (o.entries.empty()) return fail(ERROR_FILE_NOT_FOUND);
    // Must come before the object is moved into the table. It also advances the position, so the
    // first FindNextFileW returns the second entry.
    nextFindEntry(o, findData);
    return newHandle(std::move(o));
}

// Writes the entry at the current position and steps on; false means the list is used up. The
// caller's buffer must have room for a whole FindDataBuffer, since that many bytes are copied.
bool EmulatedApi::nextFindEntry(OpenObject& find, void* findData) {
    if (find.next >= find.entries.size()) return false;
    const DirEntry& e = find.entries[find.next++];
    FindDataBuffer fd;  // filled in whole
    fillFindData(fd, e.name, e.attributes, e.size);
    // The copy is limited to one unit less than the field holds, which keeps the last unit for the
    // terminator.
    if (!e.shortName.empty()) {
        const std::string alt = utf8ToUtf16le(e.shortName);
        std::memcpy(fd.data() + kFindAltNameOffset, alt.data(),
                    std::min(alt.size(), 2 * (kFindAltNameUnits - 1)));
    }
    std::memcpy(findData, fd.data(), fd.size());
    return true;
}

BOOL EmulatedApi::FindNextFileW(Handle search, void* findData) {
    OpenObject* o = object(search, Kind::Find);
    if (o == nullptr) return failBool(ERROR_INVALID_HANDLE);
    if (findData == nullptr) return failBool(ERROR_INVALID_PARAMETER);
    // Running out of entries does not close the search; the handle stays valid until FindClose.
    if (!nextFindEntry(*o, findData)) return failBool(ERROR_NO_MORE_FILES);
    return TRUE;
}

BOOL EmulatedApi::FindClose(Handle search) {
    const OpenObject* find = object(search, Kind::Find);
    if (find == nullptr) return failBool(ERROR_INVALID_HANDLE);
    // Copied first because the pointer refers to the entry erased on the next line.
    const char letter = find->letter;
    handles_.erase(search);
    if (letter != working_) releaseIfIdle(letter);
    return TRUE;
}

DWORD EmulatedApi::SetFilePointer(Handle h, LONG distanceLow, LONG* distanceHigh, DWORD moveMethod) {
    OpenObject* o = object(h, Kind::Device);
    if (o == nullptr) return static_cast<DWORD>(fail(ERROR_INVALID_HANDLE, INVALID_SET_FILE_POINTER));
    VolumeModel* m = modelOf(*o);
    // Without a high half the distance is a signed 32-bit value; with one, the two halves form it.
    const std::int64_t distance =
        distanceHigh == nullptr
            ? std::int64_t{distanceLow}
            : static_cast<std::int64_t>(
                  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*distanceHigh)) << 32) |
                  static_cast<std::uint32_t>(distanceLow));
    const std::int64_t size = m->totalClusters() * m->sectorsPerCluster() * m->bytesPerSector();
    std::int64_t base = 0;
    if (moveMethod == 1)
        base = static_cast<std::int64_t>(o->position);
    else if (moveMethod == 2)
        base = size;
    else if (moveMethod != FILE_BEGIN)
        return static_cast<DWORD>(fail(ERROR_INVALID_PARAMETER, INVALID_SET_FILE_POINTER));
    // With method 2, a high half of -1 and a low half of -512 form the distance -512, so the
    // target is 512 bytes before the end. A target past the end is accepted here and refused by
    // ReadFile.
    const std::int64_t target = base + distance;
    if (target < 0) return static_cast<DWORD>(fail(ERROR_NEGATIVE_SEEK, INVALID_SET_FILE_POINTER));
    o->position = static_cast<std::uint64_t>(target);
    // Position 0x100000200 comes back as 1 in the high half and 0x200 as the result.
    if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(o->position >> 32);
    // A position whose low half is all ones is told from a failure by the last error.
    lastError_ = ERROR_SUCCESS;
    return static_cast<DWORD>(o->position & 0xFFFFFFFFu);
}

BOOL EmulatedApi::ReadFile(Handle h, void* buffer, DWORD toRead, DWORD* read) {
    // Zeroed before the checks, so each failure below reports no bytes read.
    if (read != nullptr) *read = 0;
    OpenObject* o = object(h, Kind::Device);
    if (o == nullptr) return failBool(ERROR_INVALID_HANDLE);
    if (buffer == nullptr && toRead > 0) return failBool(ERROR_INVALID_PARAMETER);
    VolumeModel* m = modelOf(*o);
    const std::uint64_t sector = m->bytesPerSector();
    // A volume reads whole sectors only, from sector boundaries.
    if (sector == 0 || o->position % sector != 0 || toRead % sector != 0)
        return failBool(ERROR_INVALID_PARAMETER);
    const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, m->totalClusters())) *
                               m->sectorsPerCluster() * sector;
    // Compared by subtraction so that a sum cannot wrap. A read across the end is refused whole:
    // with 1024 bytes in the volume and the position at 512, asking for 1024 fails instead of
    // returning 512.
    if (o->position > size || toRead > size - o->position) return failBool(ERROR_HANDLE_EOF);
    if (!m->readBytes(o->position, toRead, static_cast<std::uint8_t*>(buffer)))
        return failBool(ERROR_READ_FAULT);
    // Moves only after a successful read, so a failed one can be repeated from the same position.
    o->position += toRead;
    if (read != nullptr) *read = toRead;
    return TRUE;
}

BOOL EmulatedApi::GetDiskFreeSpaceA(const std::string& root, DWORD* sectorsPerCluster, DWORD* bytesPerSector,
                                    DWORD* freeClusters, DWORD* totalClusters) {
    VolumeModel* m = modelForRoot(root);
    if (m == nullptr) return failBool(ERROR_PATH_NOT_FOUND);
    if (sectorsPerCluster != nullptr) *sectorsPerCluster = m->sectorsPerCluster();
    if (bytesPerSector != nullptr) *bytesPerSector = m->bytesPerSector();
    // Counts above 32 bits show as 0xFFFFFFFF. Each output may be null and is then skipped.
    if (freeClusters != nullptr) *freeClusters = clamp32(m->freeClusters());
    if (totalClusters != nullptr) *totalClusters = clamp32(m->totalClusters());
    return TRUE;
}

BOOL EmulatedApi::GetVolumeInformationA(const std::string& root, char* volumeName, DWORD volumeNameSize,
                                        DWORD* serial, DWORD* maxComponentLength, DWORD* flags,
                                        char* fileSystemName, DWORD fileSystemNameSize) {
    VolumeModel* m = modelForRoot(root);
    if (m == nullptr) return failBool(ERROR_PATH_NOT_FOUND);
    const std::string fs = m->fileSystemName();
    copyText(m->label(), volumeName, volumeNameSize);
    copyText(fs, fileSystemName, fileSystemNameSize);
    if (serial != nullptr) *serial = m->serialNumber();
    if (maxComponentLength != nullptr) *maxComponentLength = 255;
    if (flags != nullptr) {
        // Case-preserved Unicode names everywhere; NTFS adds ACLs, compression, sparse files,
        // reparse points and named streams.
        *flags = fs == "NTFS" ? 0x000400FFu : 0x00000006u;
        // A volume opened read-only, or one whose storage failed and stopped taking writes.
        if (!m->writable()) *flags |= FILE_READ_ONLY_VOLUME;
    }
    return TRUE;
}

DWORD EmulatedApi::GetDriveTypeA(const std::string& root) {
    VolumeModel* m = modelForRoot(root);
    if (m == nullptr) return DRIVE_NO_ROOT_DIR;
    const DWORD kind = m->driveType();
    // Windows defines drive types 0 to 6; a larger value from the model is reported as unknown.
    return kind <= 6 ? kind : DRIVE_UNKNOWN;
}

DWORD EmulatedApi::GetLogicalDriveStringsA(DWORD bufferLength, char* buffer) {
    std::string text;
    // Walks the table directly and not through volume(), so listing the drives neither opens a
    // device nor changes the one worked on.
    for (const auto& [letter, model] : volumes_) {
        text += letter;
        text += ":\\";
        text += '\0';
    }
    const DWORD length = static_cast<DWORD>(text.size());
    // Each drive takes four bytes and the list one more NUL. For two drives the text is 8 bytes
    // and the buffer needs 9: a smaller one gets 9 back and stays untouched, a sufficient one gets
    // 8.
    if (buffer == nullptr || bufferLength < length + 1) return length + 1;
    std::memcpy(buffer, text.data(), text.size());
    buffer[length] = '\0';
    return length;
}

DWORD EmulatedApi::GetWindowsDirectoryA(char* buffer, DWORD size) {
    const DWORD length = static_cast<DWORD>(windowsDirectory_.size());
    // The two results differ by one: a directory of 10 characters returns 11 when the buffer is
    // too small and 10 once copied.
    if (buffer == nullptr || size <= length) return length + 1;
    copyText(windowsDirectory_, buffer, size);
    return length;
}

bool EmulatedApi::FileExists(const std::string& path) {
    const Resolved r = resolve(path, true);
    if (r.error != ERROR_SUCCESS) return false;
    // Directories do not count as files, but an existing named stream does, even on a directory.
    // The reason for a false result is not put in the last error.
    return !r.stream.empty() || (r.model->attributes(r.node) & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

Handle EmulatedApi::OpenTextFile(const std::string& path) {
    const Resolved r = resolve(path, false);
    if (r.error != ERROR_SUCCESS) return fail(r.error);
    if (r.model->openRefusal(r.node) == OpenRefusal::SharingViolation) return fail(ERROR_SHARING_VIOLATION);
    if (r.model->openRefusal(r.node) == OpenRefusal::AccessDenied) return fail(ERROR_ACCESS_DENIED);
    if ((r.model->attributes(r.node) & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(ERROR_ACCESS_DENIED);
    const auto content = r.model->readContent(r.node);
    if (!content) return fail(ERROR_READ_FAULT);
    OpenObject o;
    o.kind = Kind::Text;
    o.letter = r.letter;
    // The whole text is read and split now, so reading lines later needs neither the model nor its
    // device.
    o.lines = splitLines(*content);
    return newHandle(std::move(o));
}

bool EmulatedApi::ReadTextLine(Handle h, std::string* line) {
    OpenObject* o = object(h, Kind::Text);
    if (o == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return false;
    }
    // The end of the text returns false without setting an error, while a bad handle sets one. A
    // null line pointer skips a line.
    if (o->next >= o->lines.size()) return false;
    if (line != nullptr) *line = o->lines[o->next];
    ++o->next;
    return true;
}

// --- system ---------------------------------------------------------------------------------------

int EmulatedApi::IsUserAnAdmin() {
    // Yields 1 only when at least one volume is mounted and each is writable or was marked
    // read-only by choice. Nothing is asked about the user.
    if (volumes_.empty()) return 0;
    for (const auto& [letter, model] : volumes_)
        if (!model->writable() && readOnlyByChoice_.count(letter) == 0) return 0;
    return 1;
}

// --- the disk checker library ---------------------------------------------------------------------

Handle EmulatedApi::LoadLibraryA(const std::string& name) {
    // A failed load returns 0, passed explicitly as the result. The name is accepted in either
    // case, with or without its extension.
    if (!sameText(name, "fmifs.dll") && !sameText(name, "fmifs")) return fail(ERROR_MOD_NOT_FOUND, 0);
    OpenObject o;
    o.kind = Kind::Library;
    return newHandle(std::move(o));
}

bool EmulatedApi::GetProcAddress(Handle library, const std::string& name) {
    if (object(library, Kind::Library) == nullptr) {
        lastError_ = ERROR_INVALID_HANDLE;
        return false;
    }
    // Compared with case, as exported names are in Windows.
    if (name != "Chkdsk") {
        lastError_ = ERROR_PROC_NOT_FOUND;
        return false;
    }
    return true;
}

BOOL EmulatedApi::FreeLibrary(Handle library) {
    if (object(library, Kind::Library) == nullptr) return failBool(ERROR_INVALID_HANDLE);
    handles_.erase(library);
    return TRUE;
}

void EmulatedApi::Chkdsk(Handle library, const std::string& driveRoot, const std::string& fileSystem,
                         BOOL correctErrors, BOOL verbose, BOOL checkOnlyIfDirty, BOOL scanDrive,
                         const ChkdskCallback& callback) {
    // Only reads: the check reports whether the volume is clean and never repairs it.
    char letter = 0;
    // A bad library handle or a drive that is not available leaves this null. The callback then
    // gets only the final message, with the volume reported as not clean.
    VolumeModel* m = object(library, Kind::Library) != nullptr ? modelForRoot(driveRoot, &letter) : nullptr;
    if (m != nullptr) m->settle();  // the check looks at the volume as it is on the disk
    const std::uint8_t clean = (m != nullptr && !m->dirty()) ? 1 : 0;
    if (m != nullptr) {
        // insert succeeds only the first time for a model, so a volume's report goes to
        // checkerOutput once per mount, however often it is checked. Without an output function
        // the model is not marked.
        const bool toOutput = checkerOutput && checkerReported_.insert(m).second;
        bool goOn = true;
        for (const std::string& text : m->checkReport()) {
            const std::string line = std::string(1, letter) + ": " + text;
            if (toOutput) checkerOutput(line);
            // Once the callback returns FALSE it gets no more lines, but the loop runs on so that
            // checkerOutput still receives the full report.
            if (!goOn || !callback) continue;
            // Points into a string that lives for this round of the loop, so the callback must
            // copy text it wants to keep.
            const TextOutput out{1, line.c_str()};
            goOn = callback(FMIFS_OUTPUT, 0, &out) != FALSE;
        }
    }
    // Sent even after the callback asked to stop, so a caller waiting for the end always gets it.
    // The result is one byte, 1 for clean, valid only during the call.
    if (callback) callback(FMIFS_DONE, 0, &clean);
}

}  // namespace tw::platform::emulated
