/*
 * Keeps a tree of registry keys in memory and mirrors it to a tab-separated text file, one record
 * per line. The constructor loads the file; a call that changes the tree edits it first and then
 * runs save(), which writes the whole store anew and, on failure, reloads the file so that the
 * edit is undone. Handles stand for folded key paths, not for nodes, and are looked up again on
 * each call, because a reload rebuilds the nodes. Nothing here locks, so calls on one store must
 * not overlap.
 */
#include "platform/emulated/host_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tw::platform::emulated {

namespace {

// The first line of a store must equal this text exactly. Any other first line makes loadFile()
// move the file aside as damaged, so changing the text abandons existing stores.
constexpr const char* kHeader = "tidewell registry 1";
// Counted in bytes, for one component of a path and not for the whole path.
constexpr std::size_t kMaxKeyNameLength = 255;
// A store is a handful of context-menu entries; anything this large is not one of ours.
constexpr off_t kMaxStoreBytes = 16 * 1024 * 1024;

LONG result(DWORD code) {
    return static_cast<LONG>(code);
}

// Folds ASCII letters only, whatever the locale. Map keys, handle paths and lookups must all pass
// through here, or a key would be stored under one name and searched under another.
std::string fold(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Fields are separated by tabs and records by line ends, so those, the escape character itself and
// every other control byte are written as %XX; all other bytes stand as they are.
std::string escape(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // Taken as unsigned: as a negative char, a byte from 0x80 up would pass the test for control
    // bytes.
    for (unsigned char c : s) {
        // A terminating NUL in value data is written as %00 and a tab as %09, so neither can break
        // up a record.
        if (c < 0x20 || c == 0x7F || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes escape(), accepting lower-case digits as well. On false, out holds only the part decoded
// so far and must not be used.
bool unescape(const std::string& s, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            *out += s[i];
            continue;
        }
        // Both digits must be present: in "a%4" the sign is at index 1, and 1 + 2 reaches the size
        // 3, so the text is refused.
        if (i + 2 >= s.size()) return false;
        const int hi = hexDigit(s[i + 1]);
        const int lo = hexDigit(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += static_cast<char>(hi * 16 + lo);
        // Moves to the second digit; the loop's own step then goes past it.
        i += 2;
    }
    return true;
}

// Keeps empty fields, so a value with neither name nor data still gives the four fields a "V"
// record must have.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

bool writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal before any byte was written is no failure; the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, since retrying without progress could loop for ever.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Creates missing parents first, by recursion: for "/a/b/c" with only "/a" present it makes "/a/b"
// and then "/a/b/c". An existing path that is no directory gives false.
bool makeDirectories(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(dir.substr(0, slash))) return false;
    // EEXIST is accepted because another process may have made the folder since the stat above.
    // Mode 0700 keeps new folders to the user.
    return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// "registry" gives ".", "/registry" gives "/" and "/a/registry" gives "/a"; the result is never
// empty, so save() can open it as a directory.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Writes a key's "K" record before its values and its children. loadFile() depends on that order,
// as it refuses a "V" record whose key it has not met yet. The root has an empty path and gets no
// record, nor do values set directly on it.
void serialize(const RegistryStore::Key& key, const std::string& path, std::string* out) {
    if (!path.empty()) {
        *out += "K\t" + escape(path) + "\n";
        for (const auto& v : key.values)
            *out += "V\t" + escape(path) + "\t" + escape(v.name) + "\t" + escape(v.data) + "\n";
    }
    // The path is built from the names as created, not the folded ones, so the case survives a
    // reload.
    for (const auto& [folded, child] : key.children)
        serialize(*child, path.empty() ? child->name : path + "\\" + child->name, out);
}

}  // namespace

bool splitKeyPath(const std::string& subKey, std::vector<std::string>* parts) {
    parts->clear();
    std::size_t start = 0;
    // The bound includes size() so that the last component is handled too. For "a\b" start goes 0,
    // 2, 4 and the loop ends; an empty text gives one empty component, which is dropped, and so an
    // empty list.
    while (start <= subKey.size()) {
        std::size_t sep = subKey.find('\\', start);
        if (sep == std::string::npos) sep = subKey.size();
        const std::string part = subKey.substr(start, sep - start);
        if (part.size() > kMaxKeyNameLength) return false;
        if (!part.empty()) parts->push_back(part);
        start = sep + 1;
    }
    return true;
}

RegistryStore::RegistryStore(std::string path) : path_(std::move(path)) {
    // The answer is not needed: after a failed load the store holds just the system keys, and
    // recoveredFromDamage() tells whether a file was set aside.
    load();
}

// Expects components that are already folded. An empty path gives the root; a missing step gives
// null.
RegistryStore::Key* RegistryStore::find(const KeyPath& path) {
    Key* node = &root_;
    for (const std::string& part : path) {
        auto it = node->children.find(part);
        if (it == node->children.end()) return nullptr;
        node = it->second.get();
    }
    return node;
}

// Turns a handle into its folded path and its present node. The node pointer holds only until the
// next save(), which may reload the tree.
LONG RegistryStore::resolve(HKEY key, KeyPath* path, Key** node) {
    if (key == HKEY_CLASSES_ROOT) {
        path->clear();
        *node = &root_;
        return result(ERROR_SUCCESS);
    }
    auto it = handles_.find(key);
    if (it == handles_.end()) return result(ERROR_INVALID_HANDLE);
    *path = it->second;
    *node = find(*path);
    // The handle is known but its key has been deleted. If a key is later created at the same
    // path, the handle works again.
    return *node == nullptr ? kErrorKeyDeleted : result(ERROR_SUCCESS);
}

// Numbers only count upwards, so a closed handle's number is not handed out again and a late use
// of it fails in resolve().
HKEY RegistryStore::newHandle(KeyPath path) {
    const HKEY h = nextHandle_++;
    handles_.emplace(h, std::move(path));
    return h;
}

LONG RegistryStore::createKey(HKEY parent, const std::string& subKey, HKEY* out, DWORD* disposition) {
    // Cleared before any check, so a caller who ignores the error is left with 0 and not a stale
    // handle.
    if (out != nullptr) *out = 0;
    if (out == nullptr) return result(ERROR_INVALID_PARAMETER);
    KeyPath path;
    Key* node = nullptr;
    if (LONG rc = resolve(parent, &path, &node); rc != 0) return rc;
    std::vector<std::string> parts;
    if (!splitKeyPath(subKey, &parts)) return result(ERROR_INVALID_PARAMETER);
    bool created = false;
    // Walks down from the parent, creating each missing level. With no components at all, the new
    // handle names the parent key itself.
    for (const std::string& part : parts) {
        const std::string folded = fold(part);
        auto it = node->children.find(folded);
        if (it == node->children.end()) {
            auto child = std::make_unique<Key>();
            child->name = part;
            it = node->children.emplace(folded, std::move(child)).first;
            created = true;
        }
        node = it->second.get();
        path.push_back(folded);
    }
    // Opening an existing key writes nothing. When save() fails it has already reloaded the tree,
    // so node is dangling from here on and must not be touched.
    if (created && !save()) return result(ERROR_ACCESS_DENIED);
    if (disposition != nullptr) *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
    *out = newHandle(std::move(path));
    return result(ERROR_SUCCESS);
}

LONG RegistryStore::openKey(HKEY parent, const std::string& subKey, HKEY* out) {
    if (out != nullptr) *out = 0;
    if (out == nullptr) return result(ERROR_INVALID_PARAMETER);
    KeyPath path;
    Key* node = nullptr;
    if (LONG rc = resolve(parent, &path, &node); rc != 0) return rc;
    std::vector<std::string> parts;
    // An overlong name cannot exist in the store, so it is reported as not found, where
    // createKey() calls it an invalid parameter.
    if (!splitKeyPath(subKey, &parts)) return result(ERROR_FILE_NOT_FOUND);
    for (const std::string& part : parts) path.push_back(fold(part));
    if (find(path) == nullptr) return result(ERROR_FILE_NOT_FOUND);
    *out = newHandle(std::move(path));
    return result(ERROR_SUCCESS);
}

LONG RegistryStore::setValue(HKEY key, const std::string& name, DWORD type, const std::uint8_t* data,
                             DWORD size) {
    KeyPath path;
    Key* node = nullptr;
    if (LONG rc = resolve(key, &path, &node); rc != 0) return rc;
    if (type != REG_SZ) return result(ERROR_INVALID_PARAMETER);
    if (data == nullptr && size != 0) return result(ERROR_INVALID_PARAMETER);
    // Null data with size 0 is allowed and stores an empty value; the bytes are copied as given,
    // with no NUL added.
    const std::string bytes =
        size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
    const std::string folded = fold(name);
    bool replaced = false;
    // A value whose name differs only in case is the same value: it keeps its first spelling and
    // its place in the order, and only the data changes.
    for (Value& v : node->values) {
        if (fold(v.name) == folded) {
            v.data = bytes;
            replaced = true;
            break;
        }
    }
    if (!replaced) node->values.push_back(Value{name, bytes});
    return save() ? result(ERROR_SUCCESS) : result(ERROR_ACCESS_DENIED);
}

LONG RegistryStore::enumValue(HKEY key, DWORD index, char* name, DWORD* nameLength, DWORD* type,
                              std::uint8_t* data, DWORD* dataSize) {
    KeyPath path;
    Key* node = nullptr;
    if (LONG rc = resolve(key, &path, &node); rc != 0) return rc;
    if (index >= node->values.size()) return result(ERROR_NO_MORE_ITEMS);
    if (name == nullptr || nameLength == nullptr) return result(ERROR_INVALID_PARAMETER);
    const Value& v = node->values[index];
    // The buffer must also hold the NUL, so the name "abc" needs a length of 4 on entry, while 3
    // is reported back on success.
    if (v.name.size() + 1 > *nameLength) return result(ERROR_MORE_DATA);
    std::memcpy(name, v.name.c_str(), v.name.size() + 1);
    *nameLength = static_cast<DWORD>(v.name.size());
    if (type != nullptr) *type = REG_SZ;
    const auto needed = static_cast<DWORD>(v.data.size());
    // Without a data buffer the call only reports the size needed, which lets a caller allocate
    // before asking again.
    if (data == nullptr) {
        if (dataSize != nullptr) *dataSize = needed;
        return result(ERROR_SUCCESS);
    }
    if (dataSize == nullptr) return result(ERROR_INVALID_PARAMETER);
    if (*dataSize < needed) {
        *dataSize = needed;
        return result(ERROR_MORE_DATA);
    }
    if (needed != 0) std::memcpy(data, v.data.data(), needed);
    *dataSize = needed;
    return result(ERROR_SUCCESS);
}

LONG RegistryStore::enumKey(HKEY key, DWORD index, char* name, DWORD nameSize) {
    KeyPath path;
    Key* node = nullptr;
    if (LONG rc = resolve(key, &path, &node); rc != 0) return rc;
    // The index counts in the order of the folded names. Deleting a key moves those after it down
    // by one, so a loop that deletes as it goes must not advance its index as well.
    if (index >= node->children.size()) return result(ERROR_NO_MORE_ITEMS);
    if (name == nullptr) return result(ERROR_INVALID_PARAMETER);
    auto it = node->children.begin();
    std::advance(it, index);
    const std::string& child = it->second->name;
    if (child.size() + 1 > nameSize) return result(ERROR_MORE_DATA);
    std::memcpy(name, child.c_str(), child.size() + 1);
    return result(ERROR_SUCCESS);
}

LONG RegistryStore::deleteKey(HKEY key, const std::string& subKey) {
    KeyPath path;
    Key* node = nullptr;
    if (LONG rc = resolve(key, &path, &node); rc != 0) return rc;
    std::vector<std::string> parts;
    if (!splitKeyPath(subKey, &parts)) return result(ERROR_FILE_NOT_FOUND);
    // An empty subKey adds nothing here, so the key behind the handle is itself the one deleted.
    for (const std::string& part : parts) path.push_back(fold(part));
    if (path.empty()) return result(ERROR_ACCESS_DENIED);  // the hive itself
    Key* target = find(path);
    if (target == nullptr) return result(ERROR_FILE_NOT_FOUND);
    if (!target->children.empty()) return result(ERROR_ACCESS_DENIED);
    // Copied, because pop_back() destroys the component it came from.
    const std::string leaf = path.back();
    path.pop_back();
    // The parent must exist, as its child was just found. Handles still open on the deleted key
    // stay in handles_ and answer kErrorKeyDeleted until closed.
    find(path)->children.erase(leaf);
    return save() ? result(ERROR_SUCCESS) : result(ERROR_ACCESS_DENIED);
}

LONG RegistryStore::closeKey(HKEY key) {
    // The root is no entry of handles_, so closing it succeeds without effect, however often it is
    // done.
    if (key == HKEY_CLASSES_ROOT) return result(ERROR_SUCCESS);
    return handles_.erase(key) == 1 ? result(ERROR_SUCCESS) : result(ERROR_INVALID_HANDLE);
}

// The keys every Windows system has under HKEY_CLASSES_ROOT and the context-menu entries live in.
void RegistryStore::addSystemKeys() {
    for (const char* path : {"Directory\\shell", "Drive\\shell"}) {
        std::vector<std::string> parts;
        splitKeyPath(path, &parts);
        Key* node = &root_;
        for (const std::string& part : parts) {
            // Adds only what is absent, leaving loaded keys with their values and spelling. A
            // deleted system key comes back this way at the next load.
            auto& slot = node->children[fold(part)];
            if (!slot) {
                slot = std::make_unique<Key>();
                slot->name = part;
            }
            node = slot.get();
        }
    }
}

bool RegistryStore::load() {
    const bool ok = loadFile();
    // Done after a failed load too, so the two keys are there in either case.
    addSystemKeys();
    return ok;
}

bool RegistryStore::loadFile() {
    root_.children.clear();
    root_.values.clear();
    // A store that is no regular file (a FIFO, a device, a directory) is set aside like a damaged
    // one without being opened: opening a FIFO waits for a writer, and opening a device may act.
    struct stat st {};
    // Only a missing file counts as a new, empty store. Any other failure gives false and leaves
    // the file in place.
    if (::stat(path_.c_str(), &st) != 0) return errno == ENOENT;
    int fd = -1;
    if (S_ISREG(st.st_mode)) {
        // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the
        // stat.
        fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return errno == ENOENT;
    }
    std::string text;
    // Checked again on what was opened: the name may have changed hands since.
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxStoreBytes;
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The size was checked before reading, but the file may have grown meanwhile, so the limit
        // is applied to what was read as well.
        if (text.size() > static_cast<std::size_t>(kMaxStoreBytes)) ok = false;
    }
    if (fd >= 0) ::close(fd);

    std::size_t pos = 0;
    bool first = true;
    while (ok && pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            ok = false;  // a record without its line end: the file was cut short
            break;
        }
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (first) {
            ok = line == kHeader;
            first = false;
            continue;
        }
        const std::vector<std::string> f = splitTabs(line);
        std::string keyPath;
        if (f.size() < 2 || !unescape(f[1], &keyPath)) {
            ok = false;
            break;
        }
        std::vector<std::string> parts;
        if (!splitKeyPath(keyPath, &parts) || parts.empty()) {
            ok = false;
            break;
        }
        if (f[0] == "K" && f.size() == 2) {
            Key* node = &root_;
            for (const std::string& part : parts) {
                // Missing parents are created along the way, and a key that is already there keeps
                // the spelling of its first record.
                auto& slot = node->children[fold(part)];
                if (!slot) {
                    slot = std::make_unique<Key>();
                    slot->name = part;
                }
                node = slot.get();
            }
            continue;
        }
        std::string name, data;
        KeyPath folded;
        for (const std::string& part : parts) folded.push_back(fold(part));
        Key* node = find(folded);
        // A "V" record needs exactly four fields and a key that an earlier "K" record created; a
        // record of any other kind also ends up here and marks the file as damaged.
        if (f[0] != "V" || f.size() != 4 || node == nullptr || !unescape(f[2], &name) ||
            !unescape(f[3], &data)) {
            ok = false;
            break;
        }
        node->values.push_back(Value{name, data});
    }
    if (ok && first && !text.empty()) ok = false;
    if (ok) return true;
    // Keep the damaged file for whoever wants to look at it, and go on with an empty store.
    root_.children.clear();
    root_.values.clear();
    std::rename(path_.c_str(), (path_ + ".bad").c_str());
    recovered_ = true;
    return false;
}

bool RegistryStore::save() {
    std::string text = std::string(kHeader) + "\n";
    serialize(root_, "", &text);
    const std::string folder = folderOf(path_);
    bool ok = makeDirectories(folder);
    // The temporary file lies beside the store, because rename() replaces a file in one step only
    // within one file system. The process id keeps two processes from writing the same one.
    const std::string temp = path_ + ".tmp." + std::to_string(::getpid());
    int fd = ok ? ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
    ok = fd >= 0;
    // Synced before the rename; otherwise a crash could leave the store's name on a file whose
    // contents never reached the disk.
    if (ok) ok = writeAll(fd, text) && ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (ok) ok = std::rename(temp.c_str(), path_.c_str()) == 0;
    if (!ok) {
        // Removed only if this call opened it.
        if (fd >= 0) ::unlink(temp.c_str());
        // The change did not reach the disk: go back to what the file holds, so that what is read
        // back is always what was written.
        load();
        return false;
    }
    // Syncing the folder makes the rename itself durable. A failure here is passed over, since the
    // new store is already in place.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace tw::platform::emulated
