// A FAT image mounted in the emulated Win32 personality: the calls the engine makes, end to end.
#include "platform/emulated/emulated_api.h"
#include "platform/emulated/host.h"
#include "platform/records.h"
#include "tests/fat/fat_fixture.h"

namespace tw::testing {
namespace {

using namespace platform;
using platform::fat::FatType;

TEST_P(FatTest, ThroughTheWin32Personality) {
    auto volume = openImage();
    ASSERT_TRUE(volume);
    // mount() takes over the ownership, so this plain pointer is valid only until unmountAll()
    // destroys the volume.
    auto* v = volume.get();
    const std::int64_t total = v->totalClusters(), free = v->freeClusters();
    emulated::NullHostServices host;
    emulated::EmulatedApi api(host);
    api.mount('E', std::move(volume));

    char fsName[32] = {};
    DWORD serial = 0, maxComponent = 0, flags = 0;
    ASSERT_TRUE(api.GetVolumeInformationA("E:\\", nullptr, 0, &serial, &maxComponent, &flags, fsName, 32));
    // Only FAT32 has a name of its own; the other FAT types are all reported as "FAT".
    EXPECT_STREQ(fsName, type() == FatType::Fat32 ? "FAT32" : "FAT");
    EXPECT_EQ(serial, v->serialNumber());
    DWORD spc = 0, bps = 0, freeC = 0, totalC = 0;
    ASSERT_TRUE(api.GetDiskFreeSpaceA("E:\\", &spc, &bps, &freeC, &totalC));
    EXPECT_EQ(std::int64_t(totalC), total);
    EXPECT_EQ(std::int64_t(freeC), free);
    EXPECT_EQ(api.GetDriveTypeA("E:\\"), DRIVE_FIXED);

    // A search of a subdirectory lists "." and ".." first, then the entries.
    FindDataBuffer fd{};
    const Handle search = api.FindFirstFileW("E:\\Sub dir\\Deeper level\\*", fd.data());
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // FindFirstFileW already delivers the first entry, so the list starts with it and the loop
    // adds the rest.
    std::vector<std::string> names{findDataName(fd)};
    while (api.FindNextFileW(search, fd.data())) names.push_back(findDataName(fd));
    api.FindClose(search);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[0], ".");
    EXPECT_EQ(names[1], "..");
    EXPECT_NE(std::find(names.begin(), names.end(), "A file with a rather long name.bin"), names.end());

    // The volume handle: raw boot sector read, no NTFS volume data, and a move of a whole file.
    const Handle vol =
        api.CreateFileW("\\\\.\\E:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(vol, INVALID_HANDLE_VALUE);
    std::uint8_t boot[512];
    DWORD got = 0;
    ASSERT_TRUE(api.ReadFile(vol, boot, 512, &got));
    EXPECT_EQ(got, 512u);
    // The first byte of the boot sector signature 55 AA, which shows that reading the volume
    // handle starts at sector 0.
    EXPECT_EQ(boot[510], 0x55);
    std::uint8_t ntfs[kNtfsVolumeDataSize];
    IoStatusBlock iosb{};
    // Any failure status will do here; what matters is that a FAT volume does not answer as NTFS.
    EXPECT_NE(api.NtFsControlFile(vol, &iosb, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, ntfs, sizeof ntfs),
              STATUS_SUCCESS);

    const auto node = *v->find("Big long name.dat");
    const auto n = static_cast<std::int64_t>(v->chain(node).size());
    const Handle file = api.CreateFileW("\\\\?\\E:\\Big long name.dat", GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The target is the last n clusters of the volume, which must be free in the fixture. With
    // 1000 clusters and n = 5 the file would go to 995..999, since LCNs count from 0.
    const MoveFileData move{.fileHandle = static_cast<std::uint32_t>(file),
                            .startingVcn = 0,
                            .startingLcn = total - n,
                            .clusterCount = std::uint32_t(n)};
    const auto bytes = encodeMoveFileData(move);
    ASSERT_TRUE(
        api.DeviceIoControl(vol, FSCTL_MOVE_FILE, bytes.data(), DWORD(bytes.size()), nullptr, 0, &got))
        << api.GetLastError();
    const auto ext = v->extents(node, "");
    // The whole chain was moved to one contiguous target, so a single extent must remain, whatever
    // the layout was before.
    ASSERT_TRUE(ext && ext->size() == 1);
    EXPECT_EQ((*ext)[0].lcn, total - n);
    api.CloseHandle(file);
    api.CloseHandle(vol);
    // The image is checked only after this, once the close has finished its writes. From here on v
    // must not be used.
    api.unmountAll();  // destroys the volume: the clean close
    std::string report;
    EXPECT_TRUE(fsckClean(image, &report)) << report;
    // The move may change where the data lies but not the names or contents, so the tree must
    // equal that of the untouched fixture.
    EXPECT_TRUE(readTree(image) == pristineFixture(type()).tree);
}

}  // namespace
}  // namespace tw::testing
