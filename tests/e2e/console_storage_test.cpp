// The built program refuses what would destroy a volume: the same bytes mapped twice (links, loop
// devices, partitions, another process holding them), a debug log named like a mapped
// volume or written where no log can go, and a read-only device taken for writable. Every refusal
// leaves the image byte for byte as it was; two partitions of one image are two volumes and work.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/fat/open_volume.h"
#include "tests/e2e/fat_tools.h"
#include "tests/support/loop_tests.h"

namespace tw::testing {
namespace {

std::string program() {
    return std::filesystem::absolute("app/tidewell").string();
}

bool ready(std::string* why) {
    if (!haveTools({"mkfs.fat", "fsck.fat", "mcopy", "mshowfat"})) {
        *why = "dosfstools and mtools are needed";
        return false;
    }
    if (::access(program().c_str(), X_OK) != 0) {
        *why = "the program is not built at " + program();
        return false;
    }
    return true;
}

ToolResult tidewell(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program(), "--console"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

void expectFilesIntact(const FatImage& img, const std::string& context) {
    const ToolResult fsck = img.check();
    EXPECT_EQ(fsck.status, 0) << context << "\n" << fsck.output;
    for (const ImageFile& f : img.files()) {
        std::string got;
        ASSERT_TRUE(img.read(f.path, &got)) << context << ": " << f.path << " is gone";
        EXPECT_TRUE(got == f.content) << context << ": " << f.path << " changed";
    }
}

constexpr std::size_t kFirstPartition = 1u << 20;

// An MBR disk of two FAT12 partitions, the images of a and b, at 1 MiB and right after a.
std::string twoPartitionDisk(const std::string& a, const std::string& b) {
    std::string disk(kFirstPartition, '\0');
    const std::size_t sectorsA = a.size() / 512, sectorsB = b.size() / 512;
    auto entry = [&](int i, std::uint32_t first, std::uint32_t count) {
        char* e = disk.data() + 446 + 16 * i;
        e[4] = 0x01;
        for (int k = 0; k < 4; ++k) {
            e[8 + k] = static_cast<char>(first >> (8 * k));
            e[12 + k] = static_cast<char>(count >> (8 * k));
        }
    };
    entry(0, kFirstPartition / 512, static_cast<std::uint32_t>(sectorsA));
    entry(1, static_cast<std::uint32_t>(kFirstPartition / 512 + sectorsA), static_cast<std::uint32_t>(sectorsB));
    disk[510] = '\x55', disk[511] = '\xAA';
    return disk + a + b;
}

// A second process that takes its hold (hold() in the child: true when it has it) and keeps it
// until this is destroyed; then letGo() ends it in the child.
struct ChildHold {
    template <typename Hold, typename LetGo>
    ChildHold(Hold hold, LetGo letGo) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char c = hold() ? 1 : 0;
            if (::write(ready[1], &c, 1) != 1) ::_exit(1);
            while (::read(release[0], &c, 1) > 0) {
            }
            letGo();
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        releaseFd = release[1];
        char c = 0;
        up = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == 1;
        ::close(ready[0]);
    }
    ~ChildHold() {
        if (releaseFd >= 0) ::close(releaseFd);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    ChildHold(const ChildHold&) = delete;
    ChildHold& operator=(const ChildHold&) = delete;
    pid_t pid = -1;
    int releaseFd = -1;
    bool up = false;
};

// Another process holding volumes open, as another copy of the program would: a child of this
// one opens them and keeps them until it is let go, then closes them.
struct Holder : ChildHold {
    explicit Holder(const std::vector<std::string>& mappings)
        : ChildHold(
              [mappings] {
                  for (const std::string& m : mappings) {
                      std::string error;
                      held().push_back(platform::fat::openFatVolume(m, &error));
                      if (!held().back()) return false;
                  }
                  return true;
              },
              [] { held().clear(); }) {}
    static std::vector<std::unique_ptr<platform::fat::FatVolume>>& held() {
        static std::vector<std::unique_ptr<platform::fat::FatVolume>> volumes;
        return volumes;
    }
};

// A program holding path open with flags (O_RDWR, O_RDONLY), as one writing to a loop device
// does: no lock, no exclusive open.
struct OpenHolder : ChildHold {
    OpenHolder(const std::string& path, int flags)
        : ChildHold([path, flags] { return ::open(path.c_str(), flags | O_CLOEXEC) >= 0; }, [] {}) {}
};

TEST(ConsoleStorage, TheSameImageTwiceIsRefusedAndTwoPartitionsOfOneImageWork) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    FatImage one(12), two(12);
    ASSERT_EQ(one.error(), "");
    ASSERT_EQ(two.error(), "");
    const std::string dir = one.folder();
    const std::string partOne = readFile(one.image());
    const std::string disk = dir + "/disk.img";
    writeFile(disk, twoPartitionDisk(partOne, readFile(two.image())));
    const std::string link = dir + "/link.img", hard = dir + "/hard.img";
    std::filesystem::create_symlink(one.image(), link);
    std::filesystem::create_hard_link(one.image(), hard);
    const std::string image = readFile(one.image()), diskBytes = readFile(disk);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    };
    const Case refused[] = {
        {.name = "a symlink to the image",
         .args = {"--volume", "C:=" + one.image(), "--volume", "D:=" + link, "/drv", "C:", "/d"},
         .message = "drive D: maps the same image as C:"},
        {.name = "a hard link to the image",
         .args = {"--volume", "C:=" + one.image(), "--volume", "E:=" + hard, "/drv", "C:", "/d"},
         .message = "drive E: maps the same image as C:"},
        {.name = "one partition on two letters",
         .args = {"--volume", "C:=" + disk + "@2", "--volume", "D:=" + disk + "@2", "/drv", "C:", "/d"},
         .message = "drive D: maps the same partition as C:"},
        {.name = "the first FAT partition and partition 1",
         .args = {"--volume", "C:=" + disk, "--volume", "D:=" + disk + "@1", "/drv", "C:", "/d"},
         .message = "drive D: maps the same partition as C:"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        const ToolResult run = tidewell(c.args);
        EXPECT_EQ(run.status, 5) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("as drive"), std::string::npos) << "the drive is named once: " << run.output;
    }
    EXPECT_TRUE(readFile(one.image()) == image) << "a refused mapping changed the image";
    EXPECT_TRUE(readFile(disk) == diskBytes) << "a refused mapping changed the disk";

    // Partition 2 defragmented while partition 1 is mapped too: partition 1 keeps every byte,
    // partition 2 comes out whole and clean.
    const ToolResult run =
        tidewell({"--volume", "C:=" + disk + "@1", "--volume", "D:=" + disk + "@2", "/drv", "D:", "/d"});
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string after = readFile(disk);
    ASSERT_EQ(after.size(), diskBytes.size());
    EXPECT_TRUE(after.compare(0, kFirstPartition + partOne.size(), diskBytes, 0, kFirstPartition + partOne.size()) == 0)
        << "the MBR or partition 1 changed";
    writeFile(two.image(), after.substr(kFirstPartition + partOne.size()));
    expectFilesIntact(two, "partition 2");
    for (const std::string& path : two.fragmentedPaths()) EXPECT_EQ(two.fragments(path), 1) << path;
}

TEST(ConsoleStorage, BytesHeldByAnotherProcessAreRefusedAndOthersAreNot) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    FatImage one(12), two(12);
    ASSERT_EQ(one.error(), "");
    ASSERT_EQ(two.error(), "");
    const std::string dir = one.folder();
    const std::string disk = dir + "/disk.img";
    writeFile(disk, twoPartitionDisk(readFile(one.image()), readFile(two.image())));
    const std::string before = readFile(disk);
    Holder holder({disk + "@1"});
    ASSERT_TRUE(holder.up);
    const std::string pid = std::to_string(holder.pid);
    for (const std::string& mapping : {disk, disk + "@1"}) {
        SCOPED_TRACE(mapping);
        const ToolResult run = tidewell({"--volume", "C:=" + mapping, "/drv", "C:", "/d"});
        EXPECT_EQ(run.status, 5) << run.output;
        EXPECT_NE(run.output.find("is in use by another program (process " + pid + ","), std::string::npos)
            << run.output;
    }
    const ToolResult other = tidewell({"--volume", "D:=" + disk + "@2", "/drv", "D:", "/d"});
    EXPECT_EQ(other.status, 0) << other.output;
    EXPECT_TRUE(readFile(disk).compare(0, kFirstPartition + readFile(one.image()).size(), before, 0,
                                      kFirstPartition + readFile(one.image()).size()) == 0)
        << "the held partition changed";
}

TEST(ConsoleStorage, LogThatWouldDestroyAVolumeOrCannotBeWrittenIsAProgramOptionError) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    FatImage img(12);
    ASSERT_EQ(img.error(), "");
    const std::string link = img.folder() + "/link.img";
    std::filesystem::create_symlink(img.image(), link);
    const std::string before = readFile(img.image());
    struct Case {
        const char* name;
        std::string log;
        const char* message;
    };
    const Case cases[] = {
        {.name = "the image", .log = img.image(), .message = "is the image of drive C:"},
        {.name = "a symlink to the image", .log = link, .message = "is the image of drive C:"},
        {.name = "a device that takes nothing", .log = "/dev/full", .message = "cannot take a log"},
        {.name = "a kernel file", .log = "/proc/sys/kernel/hostname", .message = "a file of the kernel"},
        {.name = "a directory", .log = img.folder(), .message = "is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult run = tidewell({"--log", c.log, "--volume", "C:=" + img.image(), "/drv", "C:", "/d", "/dbg"});
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_TRUE(readFile(img.image()) == before) << "the image changed";
    }
    // A log beside the image is written.
    const std::string log = img.folder() + "/debug.log";
    const ToolResult run = tidewell({"--log", log, "--volume", "C:=" + img.image(), "/drv", "C:", "/d", "/dbg"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(readFile(log).empty());
    expectFilesIntact(img, "after the run with a log");
}

TEST(ConsoleStorage, MessagesSayWhatIsWrongWithTheVolume) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    std::string bytes = readFile(img.image());
    bytes[11] = 0, bytes[12] = 0;  // bytes per sector
    writeFile(img.image(), bytes);
    const ToolResult run = tidewell({"--volume", "C:=" + img.image(), "/drv", "C:", "/d"});
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_NE(run.output.find("not a FAT volume: bytes per sector is 0"), std::string::npos) << run.output;
    EXPECT_TRUE(readFile(img.image()) == bytes);
}

// Attaches a file to a loop device for the test's lifetime (root only).
struct Loop {
    explicit Loop(const std::string& file, bool readOnly = false) {
        std::vector<std::string> argv = {"losetup", "-f", "--show"};
        if (readOnly) argv.push_back("-r");
        argv.push_back(file);
        const ToolResult r = runTool(argv);
        if (r.status == 0) path = r.output.substr(0, r.output.find('\n'));
    }
    ~Loop() {
        if (!path.empty()) runTool({"losetup", "-d", path});
    }
    std::string path;
};

bool loopTests(std::string* why) {
    return loopTestsWanted(why) && ready(why);
}

TEST(ConsoleStorageLoop, ALoopDeviceIsTheImageBehindIt) {
    std::string why;
    if (!loopTests(&why)) GTEST_SKIP() << why;
    FatImage img(12);
    ASSERT_EQ(img.error(), "");
    Loop a(img.image()), b(img.image());
    if (a.path.empty() || b.path.empty()) GTEST_SKIP() << "no loop device";
    const std::string before = readFile(img.image());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {.name = "the image and a loop device over it",
         .args = {"--volume", "C:=" + img.image(), "--volume", "D:=" + a.path, "/drv", "C:", "/d"},
         .status = 5,
         .message = "drive D: maps the same image as C:"},
        {.name = "two loop devices over one file",
         .args = {"--volume", "C:=" + a.path, "--volume", "D:=" + b.path, "/drv", "C:", "/d"},
         .status = 5,
         .message = "drive D: maps the same image as C:"},
        {.name = "one loop device on two letters",
         .args = {"--volume", "C:=" + a.path, "--volume", "D:=" + a.path, "/drv", "C:", "/d"},
         .status = 5,
         .message = "drive D: maps the same image as C:"},
        {.name = "a log on the loop device of the image",
         .args = {"--log", a.path, "--volume", "C:=" + img.image(), "/drv", "C:", "/d", "/dbg"},
         .status = 1,
         .message = "is the image of drive C:"},
        {.name = "a log on the image of the loop device",
         .args = {"--log", img.image(), "--volume", "C:=" + a.path, "/drv", "C:", "/d", "/dbg"},
         .status = 1,
         .message = "is the image of drive C:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult run = tidewell(c.args);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_TRUE(readFile(img.image()) == before) << "the image changed";
    }
    // Held by another copy of the program through the image: the loop device is refused too.
    {
        Holder holder({img.image()});
        ASSERT_TRUE(holder.up);
        const ToolResult run = tidewell({"--volume", "C:=" + a.path, "/drv", "C:", "/d"});
        EXPECT_EQ(run.status, 5) << run.output;
        EXPECT_NE(run.output.find("is in use by another program (process " + std::to_string(holder.pid)),
                  std::string::npos)
            << run.output;
    }
    EXPECT_TRUE(readFile(img.image()) == before) << "the image changed";
    // Alone, the loop device works.
    const ToolResult run = tidewell({"--volume", "C:=" + a.path, "/drv", "C:", "/d"});
    EXPECT_EQ(run.status, 0) << run.output;
    expectFilesIntact(img, "defragmented through the loop device");
}

TEST(ConsoleStorageLoop, ALoopDeviceAnotherProgramWritesToStopsEveryWayToItsBytes) {
    std::string why;
    if (!loopTests(&why)) GTEST_SKIP() << why;
    FatImage img(12);
    ASSERT_EQ(img.error(), "");
    Loop a(img.image()), b(img.image());
    if (a.path.empty() || b.path.empty()) GTEST_SKIP() << "no loop device";
    const std::string before = readFile(img.image());
    {
        OpenHolder writer(a.path, O_RDWR);
        ASSERT_TRUE(writer.up) << "the second process could not open " << a.path;
        const std::string held = "(process " + std::to_string(writer.pid);
        // The image itself, the loop device the writer has, another loop device over the file.
        for (const std::string& source : {img.image(), a.path, b.path}) {
            SCOPED_TRACE(source);
            const ToolResult run = tidewell({"--volume", "C:=" + source, "/drv", "C:", "/d"});
            EXPECT_EQ(run.status, 5) << run.output;
            EXPECT_NE(run.output.find(source + " is in use by another program " + held), std::string::npos)
                << run.output;
            EXPECT_NE(run.output.find("has " + a.path + " open for writing)"), std::string::npos) << run.output;
            EXPECT_TRUE(readFile(img.image()) == before) << "the image changed";
        }
        // Reading the volume writes nothing: the report still runs.
        const ToolResult report = tidewell({"--report", "--volume", "C:=" + img.image()});
        EXPECT_NE(report.status, 5) << report.output;
    }
    // A program that only reads the loop device is no writer.
    OpenHolder reader(a.path, O_RDONLY);
    ASSERT_TRUE(reader.up);
    const ToolResult run = tidewell({"--volume", "C:=" + img.image(), "/drv", "C:", "/d"});
    EXPECT_EQ(run.status, 0) << run.output;
    expectFilesIntact(img, "defragmented while another program read the loop device");
}

TEST(ConsoleStorageLoop, AReadOnlyDeviceIsNotWritable) {
    std::string why;
    if (!loopTests(&why)) GTEST_SKIP() << why;
    FatImage img(12);
    ASSERT_EQ(img.error(), "");
    Loop ro(img.image(), true);
    if (ro.path.empty()) GTEST_SKIP() << "no loop device";
    const std::string before = readFile(img.image());
    const ToolResult run = tidewell({"--volume", "C:=" + ro.path, "/drv", "C:", "/d"});
    EXPECT_EQ(run.status, 6) << run.output;
    EXPECT_NE(run.output.find("no admin"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("drive C (" + ro.path + ") is read-only: the device or image cannot be written"),
              std::string::npos)
        << run.output;
    EXPECT_TRUE(readFile(img.image()) == before) << "the image changed";
}

// The volume serial of a FAT image, as launchers name a card: "1A2B-3C4D".
std::string serialOf(const std::string& image) {
    const std::string b = readFile(image).substr(0, 512);
    const bool fat32 = b.size() == 512 && b[22] == 0 && b[23] == 0;  // no sectors per FAT here: FAT32
    const std::size_t at = fat32 ? 67 : 39;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    char text[16];
    std::snprintf(text, sizeof text, "%04X-%04X", v >> 16, v & 0xFFFF);
    return text;
}

// The program started by an ordinary user (nobody): an image the user owns works without root; a
// device the user may not open says what to do.
TEST(ConsoleStorage, AnOrdinaryUserWorksOnTheirOwnImageAndIsToldWhatADeviceNeeds) {
    std::string why;
    if (!ready(&why)) GTEST_SKIP() << why;
    if (::geteuid() != 0 || !haveTools({"setpriv"})) GTEST_SKIP() << "needs root and setpriv to run as another user";
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    ASSERT_EQ(::chown(img.folder().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown(img.image().c_str(), 65534, 65534), 0);
    const auto asNobody = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program(),
                                         "--console"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runTool(argv);
    };
    const ToolResult own = asNobody({"--volume", "C:=" + img.image(), "/drv", "C:", "/d"});
    EXPECT_EQ(own.status, 0) << own.output;
    for (const std::string& path : img.fragmentedPaths()) EXPECT_EQ(img.fragments(path), 1) << path;

    std::string loopWhy;
    if (!loopTests(&loopWhy)) GTEST_SKIP() << "the device part: " << loopWhy;
    Loop loop(img.image());
    if (loop.path.empty()) GTEST_SKIP() << "no loop device";
    const ToolResult device = asNobody({"--volume", "C:=" + loop.path, "/drv", "C:", "/d"});
    EXPECT_EQ(device.status, 5) << device.output;
    EXPECT_NE(device.output.find("Permission denied (run as root, or as a member of group disk)"), std::string::npos)
        << device.output;
}

// A launcher names a card by its volume serial: the job finds the card under another device name
// at its next plug-in, and says so clearly when the card is not there.
TEST(ConsoleStorageLoop, ACardNamedByItsSerialIsFoundUnderItsNextDeviceName) {
    std::string why;
    if (!loopTests(&why)) GTEST_SKIP() << why;
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    const std::string name = "C:=UUID=" + serialOf(img.image());
    {
        Loop first(img.image());
        if (first.path.empty()) GTEST_SKIP() << "no loop device";
        const ToolResult run = tidewell({"--volume", name, "/drv", "C:", "/c"});
        EXPECT_EQ(run.status, 0) << run.output;
    }
    {
        // Another device takes the first name; the card comes back under the next one.
        const std::string other = img.folder() + "/other.img";
        writeFile(other, std::string(1 << 20, '\0'));
        Loop taken(other), second(img.image());
        if (second.path.empty()) GTEST_SKIP() << "no second loop device";
        const ToolResult run = tidewell({"--volume", name, "/drv", "C:", "/d"});
        EXPECT_EQ(run.status, 0) << run.output;
        for (const std::string& path : img.fragmentedPaths()) EXPECT_EQ(img.fragments(path), 1) << path;
    }
    const ToolResult gone = tidewell({"--volume", name, "/drv", "C:", "/d"});
    EXPECT_EQ(gone.status, 5) << gone.output;
    EXPECT_NE(gone.output.find("no disk or card with the volume serial " + serialOf(img.image()) + " is attached"),
              std::string::npos)
        << gone.output;
}

// Found without --volume, a read-only device (losetup -r, as a write-protected card) is listed and
// said to be read-only; its report works, and a pass on it stops at once, saying nothing changed.
TEST(ConsoleStorageLoop, AReadOnlyDeviceFoundByItselfIsListedAndReported) {
    std::string why;
    if (!loopTests(&why)) GTEST_SKIP() << why;
    FatImage img(16);
    ASSERT_EQ(img.error(), "");
    Loop ro(img.image(), true);
    if (ro.path.empty()) GTEST_SKIP() << "no loop device";
    const std::string before = readFile(img.image());
    const ToolResult report = runTool({program(), "--report"});
    const std::size_t at = report.output.find(" is " + ro.path + " (FAT16)");
    ASSERT_NE(at, std::string::npos) << report.output;
    const std::string drive = report.output.substr(at - 2, 2);  // "E:"
    EXPECT_NE(report.output.find("drive " + drive.substr(0, 1) + " (" + ro.path + ") is read-only"),
              std::string::npos)
        << report.output;
    const ToolResult own = runTool({program(), "--report", "/drv", drive});
    EXPECT_EQ(own.status, 10) << own.output;  // the image is made fragmented
    EXPECT_NE(own.output.find("Contiguity report of " + drive + "\\"), std::string::npos) << own.output;
    const ToolResult pass = tidewell({"/drv", drive, "/d"});
    EXPECT_EQ(pass.status, 7) << pass.output;
    EXPECT_EQ(pass.output.find("no admin"), std::string::npos) << pass.output;
    EXPECT_NE(pass.output.find("Nothing on it was changed."), std::string::npos) << pass.output;
    EXPECT_TRUE(readFile(img.image()) == before) << "the image changed";
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

// Whether this process could open the device exclusively now, as a tool that formats or checks
// it would (the errno otherwise).
int exclusiveOpenError(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

// The drive letter ("D:") the program gives a device it finds, from the lines it says at start.
std::string driveOf(const std::string& output, const std::string& device) {
    const std::size_t at = output.find(" is " + device + " (FAT");
    return at == std::string::npos || at < 2 ? std::string() : output.substr(at - 2, 2);
}

// Two devices found without --volume: while a pass works on one, the other is free for another
// program to open exclusively, and both are left clean. A pass over before the program is stopped
// proves nothing and is made again on fresh images.
TEST(ConsoleStorageLoop, WhileAPassWorksOnOneFoundDeviceAnotherProgramMayOpenTheOther) {
    std::string why;
    if (!loopTests(&why)) GTEST_SKIP() << why;
    bool caught = false;
    for (int attempt = 0; attempt < 4 && !caught; ++attempt) {
        FatImage idle(16), worked(32, 12);
        ASSERT_EQ(idle.error(), "");
        ASSERT_EQ(worked.error(), "");
        Loop a(idle.image()), b(worked.image());
        if (a.path.empty() || b.path.empty()) GTEST_SKIP() << "no loop device";
        const ToolResult listed = runTool({program(), "--report"});
        const std::string drive = driveOf(listed.output, b.path);
        ASSERT_NE(drive, "") << listed.output;
        ASSERT_NE(driveOf(listed.output, a.path), "") << listed.output;
        EXPECT_EQ(exclusiveOpenError(a.path), 0) << "nothing holds a device between runs";
        Child child = Child::start({program(), "--console", "/drv", drive, "/d"}, worked.folder() + "/out.txt",
                                   worked.folder() + "/err.txt");
        ASSERT_GT(child.pid, 0);
        if (!child.signalWhenShown("Defragmenting volume", SIGSTOP)) continue;
        const int busy = exclusiveOpenError(b.path);
        const int other = exclusiveOpenError(a.path);
        ::kill(child.pid, SIGCONT);
        const int status = child.wait();
        const std::string err = readFile(child.errPath);
        EXPECT_EQ(status, 0) << err;
        if (busy != EBUSY) continue;  // the program was past its pass and had let the device go
        caught = true;
        EXPECT_EQ(other, 0) << "the device not worked on is held: " << std::strerror(other);
        expectFilesIntact(idle, "the device not worked on");
        expectFilesIntact(worked, "the device worked on");
    }
    EXPECT_TRUE(caught) << "no attempt was stopped while the program held the device it works on";
}

}  // namespace
}  // namespace tw::testing
