/*
 * Runs mkntfs to lay an empty volume into a file, then mounts that file through the NTFS library
 * and edits it in place. Operations that take an item's path first resolve it to an inode number
 * with inodeOf, which walks down from the root, then open that inode, change it and close it
 * again, so no inode stays open between calls. The mounted volume is the shared state: once close
 * has cleared it, inodeOf returns 0 and later operations fail with a message instead of reaching
 * the library. The static functions report through their error argument, the others through fail.
 */
#include "platform/ntfs/ntfs_image_writer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/ntfs/libntfs.h"

namespace tw::platform::ntfs {
namespace {

// UTF-16 name of a UTF-8 one; empty on a name the library cannot convert.
std::vector<ntfschar> wide(const std::string& name) {
    // A null pointer asks the library to allocate the result, so it is freed here on every path.
    ntfschar* out = nullptr;
    const int n = ntfs_mbstoucs(name.c_str(), &out);
    std::vector<ntfschar> result;
    if (n > 0 && out != nullptr) result.assign(out, out + n);
    std::free(out);
    return result;
}

// Empty parts are dropped, so "/a//b/" gives a and b, while "" and "/" give no parts at all, which
// inodeOf takes as the root.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Returns the tool's exit status, 127 when the child cannot redirect its output or start the tool,
// and -1 when fork or waitpid fails or a signal ended the child.
int runTool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the call; execvp needs the list to end in a
    // null pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The tool's chatter is of no use to the caller.
        if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(127);
        // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would
        // run and flush a second time.
        if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(127);
        ::execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

std::unique_ptr<NtfsImageWriter> NtfsImageWriter::format(const std::string& path, std::uint64_t bytes,
                                                         std::uint32_t clusterBytes, const std::string& label,
                                                         std::string* error) {
    // A missing file is fine, since fopen creates it below.
    if (::truncate(path.c_str(), 0) != 0 && errno != ENOENT) {
        if (error) *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        // Extending by ftruncate gives the file its full size, reading as zeros, without writing
        // the bytes.
        if (f == nullptr || ::ftruncate(fileno(f), static_cast<off_t>(bytes)) != 0) {
            if (f) std::fclose(f);
            if (error) *error = path + ": cannot create the image";
            return nullptr;
        }
        std::fclose(f);
    }
    for (const char* tool : {"/usr/sbin/mkntfs", "/sbin/mkntfs", "mkntfs"}) {
        // The absolute candidates cover a PATH without the sbin directories; the bare name skips
        // this test and is left to execvp's search. The first candidate run decides the outcome.
        if (tool[0] == '/' && ::access(tool, X_OK) != 0) continue;
        // -F makes mkntfs accept a regular file instead of a block device; the quick format need
        // not zero clusters that already read as zeros.
        const int rc = runTool({tool, "-F", "-Q", "-f", "-q", "-c", std::to_string(clusterBytes), "-L", label, path});
        if (rc != 0) {
            if (error) *error = "mkntfs failed on " + path + " (status " + std::to_string(rc) + ")";
            return nullptr;
        }
        return open(path, error);
    }
    if (error) *error = "mkntfs is not installed";
    return nullptr;
}

std::unique_ptr<NtfsImageWriter> NtfsImageWriter::open(const std::string& path, std::string* error) {
    ntfs_log_set_levels(0);
    // Silences the library's log for the whole process, not just this volume.
    ntfs_log_clear_levels(~0u);
    std::unique_ptr<NtfsImageWriter> w(new NtfsImageWriter());
    // If the mount fails, volume_ stays null and the destructor's close does nothing.
    w->volume_ = ntfs_mount(path.c_str(), NTFS_MNT_NONE);
    if (w->volume_ == nullptr) {
        if (error) *error = path + ": the NTFS library cannot mount it (" + std::strerror(errno) + ")";
        return nullptr;
    }
    // Lets the library compress new files in directories marked by setCompressed.
    NVolSetCompression(w->volume_);
    return w;
}

// The unmount result is lost here; a caller that needs it calls close first.
NtfsImageWriter::~NtfsImageWriter() { close(); }

bool NtfsImageWriter::close() {
    if (volume_ == nullptr) return true;
    const int rc = ntfs_umount(volume_, FALSE);
    // Cleared whatever the result, so the volume is not unmounted twice; a repeated close returns
    // true, and only the first one carries the outcome.
    volume_ = nullptr;
    return rc == 0;
}

// Returns false so that callers can end with "return fail(...)" or "|| fail(...)". errno is read
// at this moment, after any cleanup the caller did.
bool NtfsImageWriter::fail(const std::string& message) {
    error_ = message + " (" + std::strerror(errno) + ")";
    return false;
}

// The inode number of the item at path, created on the way when asked; 0 when it is missing or
// cannot be made.
std::uint64_t NtfsImageWriter::inodeOf(const std::string& path, bool create, bool directory) {
    if (volume_ == nullptr) return 0;
    const std::vector<std::string> parts = split(path);
    std::uint64_t current = FILE_root;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        ntfs_inode* dir = ntfs_inode_open(volume_, current);
        if (dir == nullptr) return 0;
        std::vector<ntfschar> name = wide(parts[i]);
        // NTFS names hold at most 255 UTF-16 units, which also keeps the u8 cast below exact.
        if (name.empty() || name.size() > 255) {
            ntfs_inode_close(dir);
            return 0;
        }
        const u64 found = ntfs_inode_lookup_by_name(dir, name.data(), static_cast<int>(name.size()));
        if (found != static_cast<u64>(-1)) {
            ntfs_inode_close(dir);
            // MREF drops the sequence number in the top 16 bits and keeps the record number. The
            // kind of an existing item is not compared with directory.
            current = MREF(found);
            continue;
        }
        if (!create) {
            ntfs_inode_close(dir);
            return 0;
        }
        // Parents are directories whatever the caller asked: creating "/a/b.txt" as a file makes a
        // directory a, then a regular file b.txt.
        const mode_t type = (!last || directory) ? S_IFDIR : S_IFREG;
        ntfs_inode* made = ntfs_create(dir, const_cpu_to_le32(0), name.data(), static_cast<u8>(name.size()), type);
        if (made == nullptr) {
            ntfs_inode_close(dir);
            return 0;
        }
        // The number must be read before the close frees made. Closing it with dir passed in lets
        // the library update the directory entry through the inode already open.
        current = made->mft_no;
        ntfs_inode_close_in_dir(made, dir);
        ntfs_inode_close(dir);
    }
    return current;
}

bool NtfsImageWriter::makeDirectory(const std::string& path) {
    return inodeOf(path, true, true) != 0 || fail("cannot make " + path);
}

// Overwrites in place and does not truncate: bytes outside the written range keep their contents.
// Missing parent directories are made on the way.
bool NtfsImageWriter::write(const std::string& path, const std::string& data, std::uint64_t offset,
                            const std::string& stream) {
    const std::uint64_t ino = inodeOf(path, true, false);
    if (ino == 0) return fail("cannot create " + path);
    ntfs_inode* ni = ntfs_inode_open(volume_, ino);
    if (ni == nullptr) return fail("cannot open " + path);
    std::vector<ntfschar> name;
    if (!stream.empty()) {
        name = wide(stream);
        if (name.empty()) {
            ntfs_inode_close(ni);
            return fail("bad stream name " + stream);
        }
        // The stream is added empty and only when absent, so writing again to an existing one
        // keeps its data.
        if (ntfs_attr_exist(ni, AT_DATA, name.data(), static_cast<u32>(name.size())) == 0 &&
            ntfs_attr_add(ni, AT_DATA, name.data(), static_cast<u8>(name.size()), nullptr, 0) != 0) {
            ntfs_inode_close(ni);
            return fail("cannot add stream " + stream + " to " + path);
        }
    }
    ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, name.empty() ? AT_UNNAMED : name.data(),
                                   static_cast<u32>(name.size()));
    if (na == nullptr) {
        ntfs_inode_close(ni);
        return fail("cannot open the data of " + path);
    }
    s64 done = 0;
    const s64 total = static_cast<s64>(data.size());
    while (done < total) {
        // A call may write less than asked: if 6 of 10 bytes at offset 100 go out, the next call
        // writes 4 at 106.
        const s64 n = ntfs_attr_pwrite(na, static_cast<s64>(offset) + done, total - done, data.data() + done);
        if (n <= 0) break;
        done += n;
    }
    // Compressed data needs pclose to finish its last compression block, and that must come before
    // ntfs_attr_close frees na.
    const bool closed = (na->data_flags & ATTR_COMPRESSION_MASK) == 0 || ntfs_attr_pclose(na) == 0;
    ntfs_attr_close(na);
    // Closing the inode writes out its pending changes, so its result counts as part of the write.
    const bool synced = ntfs_inode_close(ni) == 0;
    if (done != total || !closed || !synced) return fail("cannot write " + path);
    return true;
}

bool NtfsImageWriter::append(const std::string& path, const std::string& data, const std::string& stream) {
    const std::uint64_t ino = inodeOf(path, true, false);
    if (ino == 0) return fail("cannot create " + path);
    // Stays 0 when the stream does not exist yet, and write then creates it; for a 5-byte stream
    // the data goes in at offset 5.
    s64 size = 0;
    if (ntfs_inode* ni = ntfs_inode_open(volume_, ino)) {
        std::vector<ntfschar> name = wide(stream);
        if (ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, stream.empty() ? AT_UNNAMED : name.data(),
                                           static_cast<u32>(name.size()))) {
            size = na->data_size;
            ntfs_attr_close(na);
        }
        // Closed before write opens the same inode again, so that two in-memory copies of the
        // record are not in use together.
        ntfs_inode_close(ni);
    }
    return write(path, data, static_cast<std::uint64_t>(size), stream);
}

bool NtfsImageWriter::setCompressed(const std::string& directory) {
    const std::uint64_t ino = inodeOf(directory, true, true);
    if (ino == 0) return fail("cannot make " + directory);
    ntfs_inode* ni = ntfs_inode_open(volume_, ino);
    if (ni == nullptr) return fail("cannot open " + directory);
    ni->flags = static_cast<FILE_ATTR_FLAGS>(ni->flags | FILE_ATTR_COMPRESSED);
    // Has the close also bring the flags kept with the file name in the parent's index up to date,
    // not just the inode's own record.
    NInoFileNameSetDirty(ni);
    ntfs_inode_mark_dirty(ni);
    return ntfs_inode_close(ni) == 0 || fail("cannot mark " + directory + " compressed");
}

bool NtfsImageWriter::setShortName(const std::string& path, const std::string& shortName) {
    const std::size_t slash = path.rfind('/');
    // "/a/b.txt" gives the parent "/a"; "/b.txt" gives "", which resolves to the root just as "/"
    // does.
    const std::uint64_t parent = inodeOf(slash == std::string::npos ? "/" : path.substr(0, slash), false, true);
    const std::uint64_t item = inodeOf(path, false, false);
    if (parent == 0 || item == 0) return fail("no such item: " + path);
    ntfs_inode* dir = ntfs_inode_open(volume_, parent);
    // The item is opened only once its parent is, so a null ni covers both failures and leaves at
    // most dir to close.
    ntfs_inode* ni = dir != nullptr ? ntfs_inode_open(volume_, item) : nullptr;
    if (ni == nullptr) {
        if (dir != nullptr) ntfs_inode_close(dir);
        return fail("cannot open " + path);
    }
    // The library closes both inodes, whether it succeeds or not.
    return ntfs_set_ntfs_dos_name(ni, dir, shortName.data(), shortName.size(), 0) == 0 ||
           fail("cannot give " + path + " the DOS name " + shortName);
}

}  // namespace tw::platform::ntfs
