// Fragmented FAT images made with the independent tools (mkfs.fat, mtools) and checked with them
// (fsck.fat -n, mshowfat, mcopy), and the built program run on them as a child process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tw::testing {

struct ToolResult {
    int status = -1;     // exit status; 128 + signal when killed by one; -1 when it could not start
    std::string output;  // standard output and error together
};

// Runs a program (looked up in PATH, /usr/sbin and /sbin) with argv and no shell.
ToolResult runTool(const std::vector<std::string>& argv);
// The built program (the tests run in the build folder), and whether it and the FAT tools are
// there; why not when they are not.
std::string tidewellProgram();
bool e2eReady(std::string* why);
// True when every named tool can be found.
bool haveTools(const std::vector<std::string>& names);

// A child process with standard output and error going to files and standard input from
// /dev/null (so questions take their default answer).
struct Child {
    pid_t pid = -1;
    std::string outPath, errPath;
    int endStatus = -1;
    static Child start(const std::vector<std::string>& argv, const std::string& outPath,
                       const std::string& errPath);
    // As start, but standard output is a pipe that nobody reads: closed before the child writes.
    static Child startWithClosedOutput(const std::vector<std::string>& argv, const std::string& errPath);
    // Waits for the end; the exit status as runTool gives it.
    int wait();
    // Waits until standard output shows `marker`, then `after` more, then sends `signal` (0 sends
    // nothing): true. False when the child ended first (it is reaped, pid is -1 and endStatus
    // holds its exit status).
    bool signalWhenShown(const std::string& marker, int signal,
                         std::chrono::microseconds after = std::chrono::microseconds(0));
};

std::string readFile(const std::string& path);

struct ImageFile {
    std::string path;  // on the volume, "/" separated, from the root
    std::string content;
};

// A fresh image in its own temporary folder: nested and long-named directories, small files, and
// large files written into the holes left by deleted ones, so they are fragmented.
class FatImage {
  public:
    // fatBits 12, 16 or 32; scale multiplies the number of files.
    FatImage(int fatBits, int scale = 1);
    ~FatImage();
    FatImage(const FatImage&) = delete;
    FatImage& operator=(const FatImage&) = delete;

    // Empty when the image was made; otherwise what went wrong.
    const std::string& error() const { return error_; }
    const std::string& image() const { return image_; }
    const std::string& folder() const { return dir_; }
    // The files that must survive every run, with their contents.
    const std::vector<ImageFile>& files() const { return files_; }
    // The files made to be fragmented.
    const std::vector<std::string>& fragmentedPaths() const { return fragmented_; }

    // Extents of a file's cluster chain (mshowfat); -1 when it cannot be read.
    int fragments(const std::string& path) const;
    // A file's bytes read back with mcopy; nullopt-like: ok false when it cannot be read.
    bool read(const std::string& path, std::string* content) const;
    // fsck.fat -n: status and report.
    ToolResult check() const;

  private:
    bool mtools(const std::vector<std::string>& args);
    bool put(const std::string& path, const std::string& content);
    void resetAllocationHint();

    int fatBits_;
    std::string dir_, image_, error_;
    std::vector<ImageFile> files_;
    std::vector<std::string> fragmented_;
};

}  // namespace tw::testing
