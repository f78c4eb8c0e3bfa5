/*
 * Runs command-line programs without a shell and uses them to build FAT volumes whose larger files
 * are in pieces. A name is resolved to a path, spawned with its streams redirected, and its wait
 * status folded into one number; runTool does this in one blocking call, while Child splits it
 * into a start and a later wait or timed signal. FatImage drives the same path: its constructor
 * formats an image, fills it, deletes some files and writes bigger ones. The first step that fails
 * leaves its reason in error_ and ends the construction, so error() has to be looked at before the
 * image is used.
 */
#include "tests/e2e/fat_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tw::testing {

namespace {

// A name with a slash is taken as a path and returned unchecked; a bare name is tried in each
// directory in turn. An empty result means that nothing executable was found.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // The system folders come last, so PATH still decides when it has the program, and tools kept
    // in an sbin folder are found even when PATH leaves it out.
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::stringstream ss(dirs);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The pointers borrow from argv, so its strings must outlive the spawn call. The closing null is
// how posix_spawn finds the end of the list.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}

// Folds a wait status into one number as a shell does: exit 3 gives 3, death by signal 9 gives 128
// + 9 = 137.
int statusOf(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// Bytes that differ from file to file and offset to offset, so a misplaced cluster shows.
std::string contentFor(std::uint32_t seed, std::size_t size) {
    std::string out(size, '\0');
    // The same seed and size give the same bytes in any run. The state is stepped once per byte
    // and only its low eight bits are kept.
    std::uint32_t x = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

// posix_spawn rather than fork: it does not copy the address space, which under the sanitizers
// is large and makes every fork slow.
pid_t spawn(const std::string& program, const std::vector<std::string>& argv, int outFd, int errFd,
            int closeFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these actions out in the order they are added. The copies made by dup2
    // lose the close-on-exec flag, so descriptors opened with O_CLOEXEC still reach the program as
    // its standard output and error.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    if (closeFd >= 0) posix_spawn_file_actions_addclose(&actions, closeFd);
    auto args = argvOf(argv);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of -1 and may leave pid unspecified on failure,
    // so pid is set back to the -1 that callers test for.
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

}  // namespace

// An empty argv throws from at(0). A program that is not found leaves status at -1 with the reason
// in output.
ToolResult runTool(const std::vector<std::string>& argv) {
    ToolResult r;
    const std::string program = findProgram(argv.at(0));
    if (program.empty()) {
        r.output = argv[0] + ": not found";
        return r;
    }
    int fds[2];
    if (::pipe(fds) != 0) return r;
    const pid_t pid = spawn(program, argv, fds[1], fds[1], fds[0]);
    ::close(fds[1]);
    // With the parent's write end closed, read returns 0 once the last process holding the other
    // copy is gone. The pipe is drained before waitpid, because a child that fills it blocks until
    // someone reads and would never exit.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int raw = 0;
    // The check on pid matters: waitpid given -1 would wait for any child, not for this one.
    if (pid > 0 && ::waitpid(pid, &raw, 0) == pid) r.status = statusOf(raw);
    return r;
}

std::string tidewellProgram() {
    // Another build of the program may be put in its place (the Windows one under Wine).
    if (const char* other = std::getenv("TIDEWELL_E2E_PROGRAM"); other != nullptr && *other != '\0') return other;
    return std::filesystem::absolute("app/tidewell").string();
}

// Sets *why only when it returns false. The tools are looked for before the program, so a missing
// tool is the reason given when both are absent.
bool e2eReady(std::string* why) {
    if (!haveTools({"mkfs.fat", "fsck.fat", "mcopy", "mmd", "mdel", "mshowfat"})) {
        *why = "dosfstools and mtools are needed";
        return false;
    }
    if (::access(tidewellProgram().c_str(), X_OK) != 0) {
        *why = "the program is not built at " + tidewellProgram();
        return false;
    }
    return true;
}

bool haveTools(const std::vector<std::string>& names) {
    for (const std::string& n : names) {
        if (findProgram(n).empty()) return false;
    }
    return true;
}

Child Child::start(const std::vector<std::string>& argv, const std::string& outPath,
                   const std::string& errPath) {
    Child c;
    c.outPath = outPath;
    c.errPath = errPath;
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // If either file could not be opened nothing is spawned and pid stays -1, which wait() answers
    // with -1. The parent's descriptors are closed afterwards, as the child has its own copies.
    if (out >= 0 && err >= 0) c.pid = spawn(findProgram(argv.at(0)), argv, out, err, -1);
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
    return c;
}

Child Child::startWithClosedOutput(const std::vector<std::string>& argv, const std::string& errPath) {
    Child c;
    c.errPath = errPath;
    int fds[2];
    // Close-on-exec keeps the child from inheriting the read end, so no reader is left and its
    // first write to standard output fails with a broken pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) return c;
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(fds[0]);  // the reader is gone before the child starts
    if (err >= 0) c.pid = spawn(findProgram(argv.at(0)), argv, fds[1], err, -1);
    ::close(fds[1]);
    if (err >= 0) ::close(err);
    return c;
}

bool Child::signalWhenShown(const std::string& marker, int signal, std::chrono::microseconds after) {
    // Looked for often, so that a signal timed from the marker lands where it was meant to.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while (std::chrono::steady_clock::now() < deadline) {
        // The file is read again in full on each round, and before the child's end is checked, so
        // a marker already printed counts even if the child has just exited.
        if (readFile(outPath).find(marker) != std::string::npos) {
            // Slept to just short of the moment, then waited out on the clock: a sleep alone
            // overshoots by more than a small pass takes.
            const auto at = std::chrono::steady_clock::now() + after;
            // For a delay of 1000 microseconds this sleeps until 700 and spins for the last 300;
            // at 400 or less it only spins.
            if (after > std::chrono::microseconds(400))
                std::this_thread::sleep_until(at - std::chrono::microseconds(300));
            while (std::chrono::steady_clock::now() < at) {
            }
            if (signal != 0) ::kill(pid, signal);
            return true;
        }
        int raw = 0;
        // WNOHANG gives 0 while the child runs. Any other answer ends the loop, and the status is
        // stored now because a reaped child cannot be waited for again.
        if (const pid_t ended = ::waitpid(pid, &raw, WNOHANG); ended != 0) {
            endStatus = ended == pid ? statusOf(raw) : -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    pid = -1;
    return false;
}

// Clears pid after reaping, so a second call returns -1 instead of waiting on a number the system
// may have reused.
int Child::wait() {
    int raw = 0;
    if (pid <= 0 || ::waitpid(pid, &raw, 0) != pid) return -1;
    pid = -1;
    return statusOf(raw);
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

FatImage::FatImage(int fatBits, int scale) : fatBits_(fatBits) {
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    char pattern[] = "/tmp/tidewell-e2e-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        error_ = "no temporary folder";
        return;
    }
    dir_ = pattern;
    image_ = dir_ + "/volume.img";
    // The fixed volume ID and --invariant keep the formatted volume the same from run to run.
    std::vector<std::string> mkfs = {"mkfs.fat", "-F",       std::to_string(fatBits),
                                     "-i",       "7D0E11A5", "--invariant"};
    // FAT32 needs at least 65525 clusters. 40960 KiB is 81920 sectors of 512 bytes, enough only
    // with one sector to a cluster.
    if (fatBits == 32) mkfs.insert(mkfs.end(), {"-s", "1"});
    const int kib = fatBits == 12 ? 2048 : fatBits == 16 ? 16384 : 40960;
    mkfs.insert(mkfs.end(), {"-C", image_, std::to_string(kib)});
    ToolResult made = runTool(mkfs);
    if (made.status != 0) {
        error_ = "mkfs.fat failed: " + made.output;
        return;
    }
    const std::string longDir = "/Long directory name for testing";
    // Parents stand before their children, since mmd does not create missing parents.
    for (const std::string& d : {std::string("/SYSTEM"), longDir, longDir + "/Nested level one",
                                 longDir + "/Nested level one/two"}) {
        if (!mtools({"mmd", "-i", image_, "::" + d})) return;
    }
    // Small files, every other one deleted again: the holes the large files are written into.
    const int small = 24 * scale;
    for (int i = 0; i < small; ++i) {
        char name[96];
        if (i % 2 == 0) {
            std::snprintf(name, sizeof name, "/SYSTEM/small%03d.bin", i);
        } else {
            std::snprintf(name, sizeof name, "%s/Nested level one/A rather long file name %03d.txt",
                          longDir.c_str(), i);
        }
        // Sizes run from 600 to 3599 bytes, never empty: i = 5 gives 600 + 3665 % 3000 = 1265.
        const std::size_t size = 600 + static_cast<std::size_t>(i) * 733 % 3000;
        if (!put(name, contentFor(static_cast<std::uint32_t>(i + 1), size))) return;
    }
    std::vector<ImageFile> kept;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        // Of each four files, 0 and 3 stay and 1 and 2 go, one from each directory. The deleted
        // ones were written one after the other, so their space adds up to wider holes.
        if (i % 4 == 1 || i % 4 == 2) {
            if (!mtools({"mdel", "-i", image_, "::" + files_[i].path})) return;
        } else {
            kept.push_back(files_[i]);
        }
    }
    files_ = kept;
    // Has to come before the large files are written, or they would go behind the small ones
    // instead of into the holes.
    if (fatBits == 32) resetAllocationHint();
    const int large = 3 * scale;
    for (int i = 0; i < large; ++i) {
        const std::string name =
            i % 2 == 0 ? "/big" + std::to_string(i) + ".dat"
                       : longDir + "/Nested level one/two/large file " + std::to_string(i) + ".bin";
        // Two deleted neighbours held at most 7198 bytes together, less than the 12288 of the
        // smallest large file, so one such pair cannot take it whole.
        const std::size_t size = 12 * 1024 + static_cast<std::size_t>(i) * 1500;
        if (!put(name, contentFor(static_cast<std::uint32_t>(1000 + i), size))) return;
    }
    for (const ImageFile& f : files_) {
        if (fragments(f.path) > 1) fragmented_.push_back(f.path);
    }
    if (fragmented_.empty()) error_ = "the image came out without fragmented files";
}

FatImage::~FatImage() {
    // An empty dir_ means that no folder was made. The error_code overload keeps a failed removal
    // from throwing out of the destructor.
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

bool FatImage::mtools(const std::vector<std::string>& args) {
    ToolResult r = runTool(args);
    if (r.status == 0) return true;
    error_ = args[0] + " failed: " + r.output;
    return false;
}

// The inner block closes the stream, so the bytes are on disk before mcopy reads them. files_ gets
// its entry only after the copy succeeded.
bool FatImage::put(const std::string& path, const std::string& content) {
    const std::string local = dir_ + "/put.tmp";
    {
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        out << content;
    }
    if (!mtools({"mcopy", "-o", "-i", image_, local, "::" + path})) return false;
    files_.push_back({path, content});
    return true;
}

// mtools on FAT32 allocates after the last cluster it handed out (the FSInfo hint); pointing the
// hint back to cluster 2 makes the next files fill the holes.
void FatImage::resetAllocationHint() {
    std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
    // The FSInfo sector is sector 1, and its next-free field lies at offset 492, little-endian.
    // Opening for both reading and writing keeps the rest of the image.
    f.seekp(512 + 492);
    const char two[4] = {2, 0, 0, 0};
    f.write(two, 4);
}

int FatImage::fragments(const std::string& path) const {
    ToolResult r = runTool({"mshowfat", "-i", image_, "::" + path});
    if (r.status != 0) return -1;
    int n = 0;
    // mshowfat puts each extent in angle brackets: "<3-9> <12>" counts 2, and an empty file counts
    // 0.
    for (char c : r.output) n += c == '<';
    return n;
}

// *content is left alone on failure.
bool FatImage::read(const std::string& path, std::string* content) const {
    const std::string local = dir_ + "/read.tmp";
    ToolResult r = runTool({"mcopy", "-n", "-o", "-i", image_, "::" + path, local});
    if (r.status != 0) return false;
    *content = readFile(local);
    return true;
}

ToolResult FatImage::check() const {
    return runTool({"fsck.fat", "-n", image_});
}

}  // namespace tw::testing
