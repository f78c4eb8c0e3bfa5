// Opening drive mappings: PATH and PATH@N, MBR partition tables, paths that are not volumes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/fat/storage_identity.h"
#include "platform/records.h"
#include "tests/fat/fat_fixture.h"
#include "tests/support/loop_tests.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;
using platform::fat::openFatVolume;
using platform::fat::parseDriveMapping;

// An "@N" counts as a partition number only at the very end and after a non-empty path. "a@1@2" is
// cut at its last "@" and gives path "a@1" and partition 2, while "@3" stays a path as a whole. A
// number as large as 99999 is left in the path as well, so the text is not cut without a partition
// to show for it.
TEST(FatOpen, DriveMappingSplitsOnlyATrailingPartitionNumber) {
    struct Case {
        const char* mapping;
        const char* path;
        // 0 means that no number was split off; the path then equals the mapping as given.
        int partition;
    };
    const Case cases[] = {
        {.mapping = "disk.img", .path = "disk.img", .partition = 0},
        {.mapping = "disk.img@2", .path = "disk.img", .partition = 2},
        {.mapping = "/dev/sdb@1", .path = "/dev/sdb", .partition = 1},
        {.mapping = "me@host.img", .path = "me@host.img", .partition = 0},
        {.mapping = "disk.img@", .path = "disk.img@", .partition = 0},
        {.mapping = "@3", .path = "@3", .partition = 0},
        {.mapping = "a@1@2", .path = "a@1", .partition = 2},
        {.mapping = "disk.img@99999", .path = "disk.img@99999", .partition = 0},
    };
    for (const Case& c : cases) {
        const auto vs = parseDriveMapping(c.mapping);
        EXPECT_EQ(vs.path, c.path) << c.mapping;
        EXPECT_EQ(vs.partition, c.partition) << c.mapping;
    }
}

// 1 << 20 is 1048576 bytes, or 2048 sectors of 512. The table entries in the tests give 2048 as
// their first sector, so the two must change together.
constexpr std::uint64_t kPartitionStart = 1u << 20;

// A disk image: an MBR whose entries are (type, first sector, sectors), the volume at 1 MiB.
std::vector<std::uint8_t> diskWith(const std::vector<std::uint8_t>& volume,
                                   const std::vector<std::array<std::uint32_t, 3>>& entries) {
    // Zero filling matters beyond the volume's own bytes: table entries that the caller does not
    // give keep type 0 and length 0, which is what makes "@2" an empty partition below.
    std::vector<std::uint8_t> disk(kPartitionStart + volume.size(), 0);
    std::copy(volume.begin(), volume.end(), disk.begin() + kPartitionStart);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The partition table starts at byte 446 with 16 bytes an entry, so four entries end at
        // 446 + 4 * 16 = 510, right where the signature begins. Callers must pass four at most.
        std::uint8_t* e = disk.data() + 446 + 16 * i;
        // Within an entry, byte 4 is the type, bytes 8 to 11 the first sector and bytes 12 to 15
        // the sector count, both little-endian. The older cylinder, head and sector fields stay
        // zero, so a reader has to go by the sector numbers.
        e[4] = static_cast<std::uint8_t>(entries[i][0]);
        platform::putLe32(e + 8, entries[i][1]);
        platform::putLe32(e + 12, entries[i][2]);
    }
    // Without this signature at the end of the first sector the table would not count as an MBR.
    disk[510] = 0x55, disk[511] = 0xAA;
    return disk;
}

// The same volume bytes go into the image for each case; only the table and the mapping's suffix
// differ, so the outcome depends on those two alone.
TEST(FatOpen, PartitionTablesAndPathsThatAreNotVolumes) {
    const Pristine& p = pristineFixture(FatType::Fat16);
    const std::vector<std::uint8_t> volume = readBytesOf(p.image);
    // The image ends exactly where the volume does. An entry of this many sectors from 2048
    // therefore just fits, and sectors + 1 reaches one sector past the end.
    const auto sectors = static_cast<std::uint32_t>(volume.size() / 512);
    TempDir dir;
    const std::string disk = dir.file("disk.img");
    struct Case {
        const char* name;
        std::vector<std::array<std::uint32_t, 3>> entries;
        const char* suffix;
        const char* error;  // "" = opens
    };
    const Case cases[] = {
        {"first FAT partition", {{0x06, 2048, sectors}}, "", ""},
        {"partition given", {{0x06, 2048, sectors}}, "@1", ""},
        {"FAT after a Linux partition", {{0x83, 1, 100}, {0x0E, 2048, sectors}}, "", ""},
        {"empty partition given", {{0x06, 2048, sectors}}, "@2", "is empty"},
        {"partition number out of range", {{0x06, 2048, sectors}}, "@5", "not one of 1 to 4"},
        {"no FAT partition", {{0x83, 2048, sectors}}, "", "no FAT partition"},
        {"partition past the end", {{0x06, 2048, sectors + 1}}, "", "outside"},
        {"GPT", {{0xEE, 1, sectors}}, "", "GPT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The image is rewritten under the same name in each turn. The volume opened below is
        // local to the loop body, so it is gone before the next rewrite.
        writeBytesTo(disk, diskWith(volume, c.entries));
        std::string error;
        auto v = openFatVolume(disk + c.suffix, &error);
        if (*c.error) {
            EXPECT_FALSE(v);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // The reason alone is not enough: the text must also name the image, so that a user
            // with several mappings can tell which one failed.
            EXPECT_NE(error.find(disk), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(v) << error;
        // Matching the fixture's entry count shows that the volume was found at the right offset,
        // not merely that something opened.
        EXPECT_EQ(walkTree(*v).size(), p.tree.size());
    }

    // A move inside a partition stays inside it: the MBR area is untouched and the volume checks
    // clean with its content intact.
    const std::vector<std::uint8_t> before = diskWith(volume, {{0x06, 2048, sectors}});
    writeBytesTo(disk, before);
    {
        std::string error;
        auto v = openFatVolume(disk + "@1", &error);
        ASSERT_TRUE(v) << error;
        const auto node = *v->find("Big long name.dat");
        const auto n = static_cast<std::int64_t>(v->chain(node).size());
        // The whole chain goes to the last n clusters. With 1000 clusters and n = 10 the target is
        // 990, the highest one that still holds all ten. A wrong partition offset or length would
        // show here, next to the partition's far edge.
        ASSERT_EQ(v->moveClusters(node, "", 0, n, v->totalClusters() - n), platform::ERROR_SUCCESS);
    }
    // The volume's scope has closed by now, so these are the bytes it left behind for good.
    const std::vector<std::uint8_t> after = readBytesOf(disk);
    // This has to stop the test on a mismatch: the comparison and the slice below step
    // kPartitionStart bytes into the vector and would run past the end of a shorter one.
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kPartitionStart, after.begin()));
    const std::string part = dir.file("part.img");
    // The partition is cut out into a file of its own because the checker and the tree reader are
    // given a bare volume here, with no table in front.
    writeBytesTo(part, std::vector<std::uint8_t>(after.begin() + kPartitionStart, after.end()));
    std::string report;
    EXPECT_TRUE(fsckClean(part, &report)) << report;
    EXPECT_TRUE(readTree(part) == p.tree);

    // A file that does not exist, a directory and an empty path. The wording is left open; what
    // counts is that no volume comes back and that some reason is given.
    for (const std::string& bad : {dir.file("missing.img"), dir.path(), std::string("")}) {
        std::string error;
        EXPECT_FALSE(openFatVolume(bad, &error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

// Attaches an image to a loop device for the test's lifetime (root only).
struct LoopDevice {
    explicit LoopDevice(const std::string& image, const std::vector<std::string>& options = {}) {
        // "-f" picks the first unused device and "--show" prints its name, which is the way the
        // path below becomes known.
        std::vector<std::string> argv = {"losetup", "-f", "--show"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(image);
        const CommandResult r = runCommand(argv);
        // On failure the path stays empty. Users of this type must test for that before they use
        // the device, and the destructor relies on it to detach nothing.
        if (r.status == 0) path = r.output.substr(0, r.output.find('\n'));
    }
    ~LoopDevice() {
        if (!path.empty()) runCommand({"losetup", "-d", path});
    }
    std::string path;
};

TEST(FatOpen, BlockDeviceIsOpenedExclusively) {
    // Attaching loop devices changes the machine's state, so this runs only when asked for.
    if (std::string why; !loopTestsWanted(&why)) GTEST_SKIP() << why;
    const Pristine& p = pristineFixture(FatType::Fat16);
    TempDir dir;
    const std::string image = dir.file("device.img");
    // The test moves clusters, so it works on a copy and keeps the fixture as the reference to
    // compare with.
    copySparse(p.image, image);
    {
        // The inner scope and the order inside it matter: the volume is declared after the device
        // and so is destroyed first, and the device is detached before the image file is checked
        // below.
        LoopDevice loop(image);
        if (loop.path.empty()) GTEST_SKIP() << "no loop device";
        std::string error;
        auto v = openFatVolume(loop.path, &error);
        ASSERT_TRUE(v) << error;
        EXPECT_EQ(v->driveType(), platform::DRIVE_FIXED);
        EXPECT_EQ(walkTree(*v).size(), p.tree.size());
        std::string second;
        // The first volume is still open, so even this same process must not get the device a
        // second time.
        EXPECT_FALSE(openFatVolume(loop.path, &second));
        EXPECT_NE(second.find("in use"), std::string::npos) << second;
        // Another process meets the exclusive open: the program started on the device is refused
        // naming this process, and any other program's exclusive open is refused too.
        const std::string program = std::filesystem::absolute("app/tidewell").string();
        if (::access(program.c_str(), X_OK) == 0) {
            const CommandResult other = runCommand({program, "--console", "--volume", "C:=" + loop.path, "/drv", "C:", "/d"});
            EXPECT_EQ(other.status, 5) << other.output;
            EXPECT_NE(other.output.find(loop.path + " is in use (mounted or held by another program: process " +
                                        std::to_string(::getpid())),
                      std::string::npos)
                << other.output;
        }
        // The child leaves through _exit, so it runs none of the destructors it inherited;
        // otherwise it would detach the loop device while the parent still uses it.
        const pid_t child = ::fork();
        if (child == 0) {
            // On Linux, O_EXCL without O_CREAT asks for a block device exclusively and fails with
            // EBUSY while another holder has it. Any other error, or success, makes the child exit
            // with 1.
            const int fd = ::open(loop.path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
            ::_exit(fd < 0 && errno == EBUSY ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another exclusive open was let in";
        const auto node = *v->find("Big long name.dat");
        const auto n = static_cast<std::int64_t>(v->chain(node).size());
        ASSERT_EQ(v->moveClusters(node, "", 0, n, v->totalClusters() - n), platform::ERROR_SUCCESS);
        // Closing by hand lets the test see the result, which a destructor could not report.
        EXPECT_TRUE(v->close());
    }
    std::string report;
    EXPECT_TRUE(fsckClean(image, &report)) << report;
    EXPECT_TRUE(readTree(image) == p.tree);
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

TEST(FatOpen, MountedDevicesAndTheirImagesAreRefused) {
    if (std::string why; !loopTestsWanted(&why)) GTEST_SKIP() << why;
    // The kernel here may lack a FAT driver, so an ext2 volume stands in for "mounted": the
    // refusal comes before anything is read.
    TempDir dir;
    const std::string image = dir.file("mounted.img");
    const std::string where = dir.file("mnt");
    ASSERT_EQ(runCommand({"truncate", "-s", "8M", image}).status, 0);
    ASSERT_EQ(runCommand({"mkfs.ext2", "-q", image}).status, 0);
    // The order of declaration sets the teardown, which runs backwards: the second device is
    // detached, the file system unmounted, this device detached, and the directory goes last.
    LoopDevice loop(image);
    if (loop.path.empty()) GTEST_SKIP() << "no loop device";
    ASSERT_EQ(runCommand({"mkdir", where}).status, 0);
    if (runCommand({"mount", loop.path, where}).status != 0) GTEST_SKIP() << "cannot mount";
    // Unmounted before the loop device goes, whatever the outcome.
    struct Unmount {
        std::string where;
        ~Unmount() { runCommand({"umount", where}); }
    } unmount{where};
    // A second loop device over the same image reaches the mounted bytes too.
    LoopDevice second(image);
    if (second.path.empty()) GTEST_SKIP() << "no second loop device";
    // Three ways to the same mounted bytes: the mounted device, the file behind it, and a sibling
    // device over that file. Each refusal must name the mount point, though only the first path is
    // what was mounted.
    for (const std::string& path : {loop.path, image, second.path}) {
        std::string error;
        EXPECT_FALSE(openFatVolume(path, &error)) << path;
        EXPECT_NE(error.find("is mounted on " + where), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace tw::testing

namespace tw::testing {
namespace {

using platform::fat::identifyStorage;
using platform::fat::StorageClaim;
using platform::fat::StorageIdentity;

// The mount tables and the read-only flag come from the caller, so their refusals are tested
// without mounting anything or attaching a device.
TEST(FatOpen, AMountedImageAndARefusingDeviceAsTheSystemReportsThem) {
    const Pristine& p = pristineFixture(FatType::Fat16);
    TempDir dir;
    // The blank in the folder name is deliberate: it makes the lookup depend on the escaping used
    // in mount tables.
    std::filesystem::create_directories(dir.file("my cards"));
    const std::string image = dir.file("my cards/card.img");
    const std::string other = dir.file("other.img");
    copySparse(p.image, image);
    copySparse(p.image, other);
    const std::vector<std::uint8_t> before = readBytesOf(image);
    auto write = [&](const std::string& name, const std::string& text) {
        const std::string path = dir.file(name);
        std::FILE* f = std::fopen(path.c_str(), "w");
        // EXPECT and not ASSERT, because a fatal assertion returns no value and so cannot be used
        // in a lambda that returns a string.
        EXPECT_NE(f, nullptr);
        if (f != nullptr) std::fputs(text.c_str(), f), std::fclose(f);
        return path;
    };
    // A driver that mounted the image straight (a FUSE mount names the file, blanks escaped), in
    // a table beside the system's root device, which holds neither image.
    struct stat root {};
    ASSERT_EQ(::stat("/", &root), 0);
    std::string escaped;
    // A blank is written as a backslash and 040, its octal code, so "my cards" becomes
    // "my\040cards" in the table.
    for (const char ch : image) escaped += ch == ' ' ? std::string("\\040") : std::string(1, ch);
    platform::fat::HostSources sources;
    sources.mountInfo = write("mountinfo", "22 1 " + std::to_string(major(root.st_dev)) + ":" +
                                               std::to_string(minor(root.st_dev)) + " / / rw - ext4 /dev/root rw\n");
    sources.mountTables = {write("mounts", "/dev/root / ext4 rw 0 0\n" + escaped +
                                               " /media/my\\040card fuseblk rw,nosuid 0 0\n")};
    // Asking for reading only must not get round the refusal.
    for (const bool readOnly : {false, true}) {
        std::string error;
        platform::fat::OpenOptions options{.readOnly = readOnly};
        options.sources = sources;
        EXPECT_FALSE(openFatVolume(image, &error, std::move(options))) << "readOnly " << readOnly;
        // The whole text is compared, which also proves that the mount point is decoded: the table
        // holds "my\040card" and the message shows "my card".
        EXPECT_EQ(error, image + " is mounted on /media/my card; unmount it before using it here");
    }
    {
        std::string error;
        platform::fat::OpenOptions options;
        options.sources = sources;
        auto v = openFatVolume(other, &error, std::move(options));
        ASSERT_TRUE(v) << "an image that is not in the table: " << error;
        // With the very same tables an unlisted image opens for writing, so the refusal above came
        // from the image's own row.
        EXPECT_TRUE(v->writable());
    }
    // A device that refuses writes opens for reading only, and moves nothing.
    {
        std::string error;
        platform::fat::OpenOptions options;
        // The callback answers yes for whatever descriptor it is given, so an ordinary file plays
        // the part of a write-protected device.
        options.sources.readOnly = [](int) { return true; };
        auto v = openFatVolume(other, &error, std::move(options));
        ASSERT_TRUE(v) << error;
        EXPECT_FALSE(v->writable());
        const auto node = *v->find("Big long name.dat");
        // One cluster to the last cluster is a request within the volume's bounds, like the moves
        // that succeed in the other tests, so what differs here is the missing right to write.
        EXPECT_NE(v->moveClusters(node, "", 0, 1, v->totalClusters() - 1), platform::ERROR_SUCCESS);
    }
    EXPECT_TRUE(readBytesOf(image) == before);
    std::string report;
    EXPECT_TRUE(fsckClean(other, &report)) << report;
}

TEST(StorageClaim, HoldsTheBytesInThisProcessAndAgainstOtherProcesses) {
    TempDir dir;
    const std::string file = dir.file("store.img");
    const std::string link = dir.file("link.img");
    // The file is two halves of 1 MiB: low covers bytes 0 to 1048575 and high starts at 1048576.
    // They touch without sharing a byte, so they do not overlap although their storage is the
    // same.
    constexpr std::uint64_t kHalf = 1u << 20;
    writeBytesTo(file, std::vector<std::uint8_t>(2 * kHalf, 0));
    std::filesystem::create_symlink(file, link);
    const auto whole = identifyStorage(file, nullptr);
    const auto viaLink = identifyStorage(link, nullptr);
    ASSERT_TRUE(whole && viaLink);
    EXPECT_TRUE(viaLink->overlaps(*whole));
    const StorageIdentity low = whole->slice(0, kHalf), high = whole->slice(kHalf, kHalf);
    EXPECT_FALSE(low.overlaps(high));
    EXPECT_TRUE(low.sameStorage(high));

    std::string error;
    auto held = StorageClaim::acquire(low, true, file, "C:", &error);
    ASSERT_TRUE(held) << error;
    struct Case {
        const char* name;
        StorageIdentity storage;
        bool write;
        const char* drive;
        const char* message;  // "" = granted
    };
    const Case cases[] = {
        {.name = "the other half", .storage = high, .write = true, .drive = "D:", .message = ""},
        {.name = "the same half by a link",
         .storage = viaLink->slice(0, kHalf),
         .write = true,
         .drive = "D:",
         .message = "drive D: maps the same image as C:"},
        {.name = "reading what a writer holds",
         .storage = low,
         .write = false,
         .drive = "E:",
         .message = "drive E: maps the same image as C:"},
        {.name = "the whole, by no drive",
         .storage = *whole,
         .write = true,
         .drive = "",
         .message = " is in use: the same image is open here as C:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        // Each claim is asked for through the link, while the held one was taken through the file,
        // so conflicts must be found by the bytes and not by the path. A granted claim ends with
        // its turn and cannot disturb the next case.
        auto claim = StorageClaim::acquire(c.storage, c.write, link, c.drive, &why);
        EXPECT_EQ(claim != nullptr, *c.message == '\0') << why;
        if (*c.message) {
            EXPECT_NE(why.find(c.message), std::string::npos) << why;
        }
    }
    // The writer has to go first, since a held write claim refuses readers too, as the table above
    // shows.
    held.reset();
    // Readers share; a writer waits for them all.
    auto readerOne = StorageClaim::acquire(low, false, file, "C:", &error);
    auto readerTwo = StorageClaim::acquire(low, false, file, "D:", &error);
    EXPECT_TRUE(readerOne && readerTwo) << error;
    EXPECT_FALSE(StorageClaim::acquire(low, true, file, "E:", &error));
    // Both readers are released before the fork, so the child starts with no live claim that could
    // block its own.
    readerOne.reset();
    readerTwo.reset();

    // Another process holding the low half for writing: the low half is refused naming it, the
    // high half is free.
    int ready[2], release[2];
    // The pipes keep the two processes in step. Through ready the child sends one byte, 1 if it
    // got the claim and 0 if not. Nothing is ever written to release; the parent closing its end
    // is the signal to finish.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        std::string ignored;
        auto claim = StorageClaim::acquire(low, true, file, "C:", &ignored);
        char byte = claim ? 1 : 0;
        if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        // This blocks with the claim held until the parent closes its write end and read returns
        // 0. The child had to close its own copy of that end first, or the end of the pipe would
        // never be seen.
        while (::read(release[0], &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    // Waiting for the byte ensures that the child has made its attempt before the parent tries. As
    // the parent has closed its copy of the write end, a child that dies early gives a result of 0
    // here instead of a hang.
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1) << "the child got no claim";
    std::string refused;
    EXPECT_FALSE(StorageClaim::acquire(low, false, link, "C:", &refused));
    EXPECT_NE(refused.find(link + " is in use by another program (process " + std::to_string(child) + ","),
              std::string::npos)
        << refused;
    EXPECT_TRUE(StorageClaim::acquire(high, true, file, "D:", &error)) << error;
    ::close(release[1]);
    ::close(ready[0]);
    ::waitpid(child, nullptr, 0);
    // The child ended by _exit without destroying its claim, so this shows that the end of a
    // process is enough to free the bytes.
    EXPECT_TRUE(StorageClaim::acquire(low, true, file, "C:", &error)) << error;
}

TEST(FatOpen, LoopDevicesAndPartitionsAreKnownByTheBytesTheyReach) {
    if (std::string why; !loopTestsWanted(&why)) GTEST_SKIP() << why;
    const Pristine& p = pristineFixture(FatType::Fat16);
    std::vector<std::uint8_t> two = readBytesOf(p.image);
    // Taken before the data is doubled, so it is the size of one volume and of each partition: the
    // first starts at sector 2048, the second directly after it at 2048 + sectors.
    const auto sectors = static_cast<std::uint32_t>(two.size() / 512);
    two.insert(two.end(), two.begin(), two.end());
    TempDir dir;
    const std::string disk = dir.file("disk.img");
    const std::vector<std::uint8_t> before = diskWith(two, {{0x06, 2048, sectors}, {0x06, 2048 + sectors, sectors}});
    writeBytesTo(disk, before);
    // "-P" asks the kernel to read the partition table and make a device for each partition. The
    // other loop device instead covers the first partition alone, by offset and size limit.
    LoopDevice whole(disk, {"-P"});
    LoopDevice first(disk, {"-o", std::to_string(kPartitionStart), "--sizelimit", std::to_string(sectors * 512ull)});
    if (whole.path.empty() || first.path.empty()) GTEST_SKIP() << "no loop device";

    // A loop device with an offset is that range of its file.
    const auto viaLoop = identifyStorage(first.path, nullptr);
    const auto file = identifyStorage(disk, nullptr);
    ASSERT_TRUE(viaLoop && file);
    EXPECT_TRUE(viaLoop->sameStorage(*file));
    EXPECT_EQ(viaLoop->offset, kPartitionStart);
    EXPECT_EQ(viaLoop->length, sectors * 512ull);

    // The partitions' own devices, added by hand where the kernel does not read the table.
    const std::string part1 = whole.path + "p1", part2 = whole.path + "p2";
    // addpart counts in sectors of 512 bytes: partition number, start, length. Its status is not
    // looked at, as the check for both device files below decides.
    if (!std::filesystem::exists(part1)) {
        runCommand({"addpart", whole.path, "1", "2048", std::to_string(sectors)});
        runCommand({"addpart", whole.path, "2", std::to_string(2048 + sectors), std::to_string(sectors)});
    }
    const bool partitionDevices = std::filesystem::exists(part1) && std::filesystem::exists(part2);
    {
        std::string error;
        platform::fat::OpenOptions c;
        c.drive = "C:";
        auto held = openFatVolume(disk + "@1", &error, std::move(c));
        ASSERT_TRUE(held) << error;
        struct Case {
            std::string mapping;
            const char* message;  // "" = opens
        };
        // The whole device without a number picks the first FAT partition, so it collides with C:
        // just as "@1" does, while the second partition shares no bytes with it and opens.
        std::vector<Case> cases = {
            {.mapping = first.path, .message = "drive D: maps the same image as C:"},
            {.mapping = whole.path + "@1", .message = "drive D: maps the same partition as C:"},
            {.mapping = whole.path, .message = "drive D: maps the same partition as C:"},
            {.mapping = whole.path + "@2", .message = ""},
        };
        if (partitionDevices) {
            cases.push_back({.mapping = part1, .message = "drive D: maps the same partition as C:"});
            cases.push_back({.mapping = part2, .message = ""});
        } else {
            // This marks the test as failed but lets the remaining cases run, so that missing
            // devices cannot pass for success.
            ADD_FAILURE() << "no partition devices of " << whole.path << "; their cases did not run";
        }
        for (const Case& k : cases) {
            SCOPED_TRACE(k.mapping);
            std::string why;
            platform::fat::OpenOptions d;
            d.drive = "D:";
            auto v = openFatVolume(k.mapping, &why, std::move(d));
            EXPECT_EQ(v != nullptr, *k.message == '\0') << why;
            if (*k.message) {
                EXPECT_NE(why.find(k.message), std::string::npos) << why;
            }
        }
    }
    // Both partitions of one loop device at once: they share its one exclusive descriptor.
    {
        std::string error;
        auto one = openFatVolume(whole.path + "@1", &error);
        ASSERT_TRUE(one) << error;
        auto other = openFatVolume(whole.path + "@2", &error);
        ASSERT_TRUE(other) << error;
        EXPECT_EQ(walkTree(*other).size(), p.tree.size());
    }
    EXPECT_TRUE(readBytesOf(disk) == before) << "opening changed the disk";
}

}  // namespace
}  // namespace tw::testing
