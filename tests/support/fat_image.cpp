/*
 * Builds FAT images for the tests and inspects them from outside by running mkfs.fat, mtools and
 * fsck.fat as child processes. The image helpers go through one routine that starts a program and
 * collects its text and exit status; the building ones also turn a non-zero status into a test
 * failure. Larger fixtures are layered on these: format, add small files, delete some to leave
 * gaps, then write files that must fit around them. Scratch files lie beside the image, so each
 * image belongs in a folder of its own, such as a TempDir. Order matters, since it decides which
 * clusters are free when a file is written.
 */
#include "tests/support/fat_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tw::testing {

namespace fs = std::filesystem;
using platform::fat::FatType;

// Forks and runs argv[0] through PATH, with stdout and stderr merged into one pipe in the order
// the program writes them. The close-on-exec flag closes the child's original pipe ends at exec,
// while the copies made by dup2 on 1 and 2 stay open. The parent must close its own write end
// before reading, or the read would never see end of file.
CommandResult runCommand(const std::vector<std::string>& argv) {
    CommandResult result;
    int pipefd[2];
    if (argv.empty() || ::pipe2(pipefd, O_CLOEXEC) != 0) return result;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return result;
    }
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        // mtools refuses images whose geometry it cannot map to a floppy without this.
        ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the list by this null pointer.
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    char buf[4096];
    // The output is drained before waiting for the child: one that writes more than the pipe holds
    // would block, and waiting first would then never end.
    for (;;) {
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that could not be started shows as 127, the child's own exit code after a failed
    // exec; one ended by a signal shows as -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Prefers the memory-backed /dev/shm and falls back to /tmp when that is not writable or the
// folder cannot be made there. mkdtemp replaces the X's in place, so the string then holds the
// real path.
TempDir::TempDir() {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/tidewell-fat-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
        tmpl = "/tmp/tidewell-fat-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a temporary directory");
    }
    path_ = tmpl;
}

// Uses the error_code form so that a failed removal does not throw out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

const char* fatTypeName(FatType type) {
    switch (type) {
        case FatType::Fat12:
            return "FAT12";
        case FatType::Fat16:
            return "FAT16";
        case FatType::Fat32:
            return "FAT32";
    }
    return "?";
}

namespace {

// ASSERT_EQ returns from this function alone: the test is marked failed, with the command line and
// its output, but the caller carries on with its next step.
void expectOk(const CommandResult& r, const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ASSERT_EQ(r.status, 0) << line << "\n" << r.output;
}

void run(const std::vector<std::string>& argv) {
    expectOk(runCommand(argv), argv);
}

// The image path needs a folder part, as the name is joined to that folder with a slash.
std::string local(const std::string& image, const std::string& name) {
    return fs::path(image).parent_path().string() + "/" + name;
}

}  // namespace

// Any old image is removed first because mkfs.fat -C creates the file itself. Sizes are in KiB
// and, with the sectors per cluster, keep the cluster count within the range of the type: 34816
// KiB is 69632 sectors, which at one sector per cluster leaves more than the 65525 clusters FAT32
// needs.
void makeFatImage(const std::string& image, FatType type) {
    std::error_code ec;
    fs::remove(image, ec);
    switch (type) {
        case FatType::Fat12:
            run({"mkfs.fat", "-F", "12", "-s", "2", "-n", "TWFAT12", "-C", image, "2048"});
            break;
        case FatType::Fat16:
            run({"mkfs.fat", "-F", "16", "-s", "1", "-n", "TWFAT16", "-C", image, "8192"});
            break;
        case FatType::Fat32:
            run({"mkfs.fat", "-F", "32", "-s", "1", "-n", "TWFAT32", "-C", image, "34816"});
            break;
    }
}

// The inner block closes the stream, so the content is flushed before mcopy reads it. An existing
// file of that name is overwritten without a prompt.
void putFile(const std::string& image, const std::string& path, const std::string& content) {
    const std::string src = local(image, ".put-source");
    {
        std::ofstream out(src, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    run({"mcopy", "-n", "-o", "-i", image, src, "::/" + path});
    fs::remove(src);
}

void makeDir(const std::string& image, const std::string& path) {
    run({"mmd", "-i", image, "::/" + path});
}

void deleteFile(const std::string& image, const std::string& path) {
    run({"mdel", "-i", image, "::/" + path});
}

// Returns the file's clusters in chain order, with each range expanded: "<2-3> <6-7> <10>" gives
// 2, 3, 6, 7, 10. A jump between neighbours in the result marks a new extent.
std::vector<std::uint32_t> showFat(const std::string& image, const std::string& path) {
    const std::vector<std::string> argv{"mshowfat", "-i", image, "::/" + path};
    const CommandResult r = runCommand(argv);
    expectOk(r, argv);
    // "::/name <2-3> <6-7> <10>"
    std::vector<std::uint32_t> chain;
    std::size_t at = 0;
    while ((at = r.output.find('<', at)) != std::string::npos) {
        const std::size_t end = r.output.find('>', at);
        if (end == std::string::npos) break;
        const std::string run = r.output.substr(at + 1, end - at - 1);
        const std::size_t dash = run.find('-');
        const std::uint32_t first = std::stoul(run.substr(0, dash));
        const std::uint32_t last = dash == std::string::npos ? first : std::stoul(run.substr(dash + 1));
        for (std::uint32_t c = first; c <= last; ++c) chain.push_back(c);
        at = end;
    }
    return chain;
}

// Maps each path, relative to the image's root and with forward slashes, to its content, or to
// "<dir>" for a folder. Leftovers in the scratch folder would turn up as entries, so it is emptied
// first.
std::map<std::string, std::string> readTree(const std::string& image) {
    const std::string out = local(image, ".tree-out");
    std::error_code ec;
    fs::remove_all(out, ec);
    fs::create_directories(out);
    run({"mcopy", "-s", "-n", "-i", image, "::/", out + "/"});
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
        const std::string rel = fs::relative(e.path(), out).generic_string();
        if (e.is_directory()) {
            tree[rel] = "<dir>";
            continue;
        }
        std::ifstream in(e.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        tree[rel] = s.str();
    }
    fs::remove_all(out, ec);
    return tree;
}

// With -n the image is only read. The output pointer may be null; otherwise it gets the tool's
// text whatever the verdict, so a test can print it.
bool fsckClean(const std::string& image, std::string* output) {
    const CommandResult r = runCommand({"fsck.fat", "-n", image});
    if (output) *output = r.output;
    // fsck.fat -n reports findings in its text even where its status stays 0.
    const bool findings =
        r.output.find("differ") != std::string::npos || r.output.find("Dirty bit") != std::string::npos ||
        r.output.find("Free cluster summary") != std::string::npos ||
        r.output.find("Reclaimed") != std::string::npos || r.output.find("Free cluster") != std::string::npos;
    return r.status == 0 && !findings;
}

// Changes the image in place. The status is handed back unasserted, because fsck.fat also exits
// non-zero when it found and repaired something.
int fsckRepair(const std::string& image, std::string* output) {
    const CommandResult r = runCommand({"fsck.fat", "-a", "-w", image});
    if (output) *output = r.output;
    return r.status;
}

// Repeatable xorshift bytes: the same seed gives the same content, and a shorter result is a
// prefix of a longer one. The + 1 keeps seed 0 from giving state 0, which xorshift never leaves.
std::string patternContent(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        s[i] = static_cast<char>(x & 0xFF);
    }
    return s;
}

// Opens at the end so that tellg gives the size, then rewinds to read. A file that cannot be
// opened gives an empty vector.
std::vector<std::uint8_t> readBytesOf(const std::string& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

void writeBytesTo(const std::string& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Blocks of zeros are skipped, not written, which leaves holes in the target; O_TRUNC makes sure
// no old data shows through them. For 192 KiB with data only in the middle third, there is one
// write at offset 65536.
void copySparse(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(in, 0) << from;
    ASSERT_GE(out, 0) << to;
    std::vector<char> buf(64 * 1024);
    static const std::vector<char> zero(64 * 1024, 0);
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0) break;
        if (std::memcmp(buf.data(), zero.data(), static_cast<std::size_t>(n)) != 0) {
            ASSERT_EQ(::pwrite(out, buf.data(), static_cast<std::size_t>(n), at), n);
        }
        at += n;
    }
    // Sets the full length, which the writes alone would miss when the source ends in zeros.
    ASSERT_EQ(::ftruncate(out, at), 0);
    ::close(in);
    ::close(out);
}

// For FAT32 images with 512-byte sectors only. Bytes 48 and 49 of the boot sector give the FSInfo
// sector, low byte first: sector 1 puts the hint at 512 + 492 = 1004. All ones means "unknown", so
// a search for free clusters has no hint leading it past the gaps left by deleted files.
void forgetNextFreeHint(const std::string& image) {
    std::vector<std::uint8_t> bytes = readBytesOf(image);
    const std::size_t fsInfo = std::size_t(bytes[48] | (bytes[49] << 8)) * 512;
    for (int k = 0; k < 4; ++k) bytes[fsInfo + 492 + k] = 0xFF;
    writeBytesTo(image, bytes);
}

// Writes twice as many 512-byte files as holes wanted and deletes the even ones; the odd ones stay
// as walls between the gaps. For 3 holes, files 0 to 5 are written and 0, 2 and 4 deleted. Each
// file fills one cluster only where a cluster is 512 bytes.
void makeSingleClusterHoles(const std::string& image, int holes) {
    const std::string src = local(image, ".holes");
    fs::create_directories(src);
    // One mcopy and one mdel for all the small files: a call per file would take seconds.
    std::vector<std::string> put = {"mcopy", "-n", "-o", "-i", image};
    std::vector<std::string> del = {"mdel", "-i", image};
    for (int i = 0; i < 2 * holes; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "S%05d.BIN", i);
        std::ofstream(src + "/" + name, std::ios::binary) << patternContent(512, 1000 + i);
        put.push_back(src + "/" + name);
        if (i % 2 == 0) del.push_back(std::string("::/HOLES/") + name);
    }
    makeDir(image, "HOLES");
    put.push_back("::/HOLES/");
    run(put);
    run(del);
    std::error_code ec;
    fs::remove_all(src, ec);
}

// Each number is a file's length in clusters, and their sum is the number of holes: {3, 2} makes 5
// holes, then files of 1536 and 1024 bytes. The hint is reset after the deletions and before the
// files are written, so that they can land in the holes.
void makeManyExtentFixture(const std::string& image, const std::vector<int>& extents) {
    makeFatImage(image, FatType::Fat32);
    int holes = 0;
    for (int n : extents) holes += n;
    makeSingleClusterHoles(image, holes);
    forgetNextFreeHint(image);
    for (std::size_t i = 0; i < extents.size(); ++i)
        putFile(image, "MANY" + std::to_string(i) + ".DAT",
                patternContent(static_cast<std::size_t>(extents[i]) * 512, 50 + static_cast<std::uint32_t>(i)));
}

void makeStandardFixture(const std::string& image, FatType type) {
    makeFatImage(image, type);
    const FixtureLayout layout;
    // Ten small files, every other one deleted: holes for the large files to fall into.
    const std::size_t small = type == FatType::Fat12 ? 3000 : 1500;
    for (int i = 0; i < 10; ++i)
        putFile(image, "F" + std::to_string(i) + ".BIN", patternContent(small, 100 + i));
    for (int i = 0; i < 10; i += 2) deleteFile(image, "F" + std::to_string(i) + ".BIN");
    if (type == FatType::Fat32) forgetNextFreeHint(image);
    // A small file takes three clusters on each type (3000 bytes at 1024, or 1500 at 512), so the
    // five deleted ones free 15. This file needs 18 and cannot fit in those gaps alone.
    putFile(image, layout.fragmented, patternContent(small * 6, 7));
    putFile(image, "empty.txt", "");
    makeDir(image, "Sub dir");
    makeDir(image, layout.nested);
    makeDir(image, layout.nested + "/Leaf one");
    makeDir(image, layout.nested + "/Leaf two");
    putFile(image, layout.nested + "/Leaf one/note.txt", patternContent(700, 11));
    putFile(image, layout.nested + "/A file with a rather long name.bin", patternContent(small * 2, 12));
    // A directory that grows while files are added elsewhere, so its clusters lie apart.
    makeDir(image, layout.spread);
    // Each long name takes four 32-byte directory entries, so twelve need 1536 bytes, more than
    // one cluster on any of the types. The file written between two entries takes clusters the
    // directory would otherwise grow into.
    for (int i = 0; i < 12; ++i) {
        putFile(image, layout.spread + "/entry number " + std::to_string(i) + " with a long name.dat",
                patternContent(300 + i, 200 + i));
        putFile(image, "between" + std::to_string(i) + ".bin", patternContent(small, 300 + i));
    }
}

}  // namespace tw::testing
