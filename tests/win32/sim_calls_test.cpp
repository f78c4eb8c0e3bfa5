// The Win32 personality over a machine whose drive is a real FAT image (mkfs.fat, mtools) beneath
// its call table: what the forwarding code reads and moves is what the volume holds, and what it
// writes, fsck.fat and mtools find on the image afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "engine/volume_state.h"
#include "health/temperatures.h"
#include "platform/emulated/emulated_api.h"
#include "platform/fat/open_volume.h"
#include "platform/memory/memory_volume.h"
#include "platform/records.h"
#include "platform/win32/win32_api.h"
#include "tests/support/fat_image.h"
#include "tests/win32/fake_calls.h"
#include "tests/win32/sim/sim_calls.h"

namespace tw::testing {
namespace {

using platform::fat::FatType;
using platform::win32::kNativeInvalid;
using platform::win32::Win32Api;

// One image mapped as C: beneath the call table, and the personality above it.
struct Machine {
    platform::emulated::NullHostServices host;
    platform::emulated::EmulatedApi volumes{host};
    FakeCalls system;
    SimCalls calls{volumes, system};
    std::unique_ptr<Win32Api> api = std::make_unique<Win32Api>(calls);

    explicit Machine(const std::string& image) {
        std::string error;
        auto v = platform::fat::openFatVolume(image, &error);
        EXPECT_NE(v, nullptr) << error;
        if (v) volumes.mount('C', std::move(v));
    }
    // Closes every handle and the volume cleanly, so the image can be checked.
    void shutDown() {
        api.reset();
        EXPECT_EQ(calls.openHandles(), 0u);
        EXPECT_TRUE(volumes.unmountAll());
    }
    Handle volume() { return api->CreateFileW("\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0); }
    Handle file(const std::string& path, DWORD flags = 0) {
        return api->CreateFileW("\\\\?\\C:\\" + path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                OPEN_EXISTING, flags);
    }
};

struct Pair {
    std::int64_t nextVcn, lcn;
    bool operator==(const Pair&) const = default;
};

// Every extent of a file from VCN 0, in answers of `outSize` bytes; each answer must start where
// the one before ended.
std::vector<Pair> retrieval(Win32Api& api, Handle file, DWORD outSize, int* answers) {
    std::vector<Pair> pairs;
    std::vector<std::uint8_t> out(outSize);
    std::int64_t vcn = 0;
    *answers = 0;
    for (;;) {
        std::uint8_t in[8];
        putLe64(in, static_cast<std::uint64_t>(vcn));
        DWORD got = 0;
        const BOOL ok = api.DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, in, 8, out.data(), outSize, &got);
        const DWORD error = ok ? 0 : api.GetLastError();
        if (!ok && error != ERROR_MORE_DATA) {
            ADD_FAILURE() << "retrieval from " << vcn << " failed with " << error;
            return pairs;
        }
        ++*answers;
        const std::uint32_t n = getLe32(out.data());
        EXPECT_EQ(getLe64s(out.data() + 8), vcn) << "the answer starts where it was asked";
        EXPECT_EQ(got, kRetrievalHeaderSize + n * kRetrievalPairSize);
        for (std::uint32_t i = 0; i < n; ++i)
            pairs.push_back({getLe64s(out.data() + 16 + 16 * i), getLe64s(out.data() + 24 + 16 * i)});
        if (ok) return pairs;
        vcn = pairs.back().nextVcn;
    }
}

// The extents of a chain of data clusters as mshowfat lists it; LCN 0 is data cluster 2.
std::vector<Pair> extentsOfChain(const std::vector<std::uint32_t>& chain) {
    std::vector<Pair> pairs;
    std::int64_t runStart = 0;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const std::int64_t vcn = static_cast<std::int64_t>(i);
        const std::int64_t lcn = std::int64_t{chain[i]} - 2;
        if (!pairs.empty() && pairs.back().lcn + (vcn - runStart) == lcn) {
            ++pairs.back().nextVcn;
        } else {
            runStart = vcn;
            pairs.push_back({vcn + 1, lcn});
        }
    }
    return pairs;
}

TEST(SimulatedVolume, RetrievalPointersComeInSeveralAnswersFromEachStartingVcn) {
    TempDir dir;
    const std::string image = dir.file("many.img");
    makeManyExtentFixture(image, {40});
    const std::vector<Pair> chain = extentsOfChain(showFat(image, "MANY0.DAT"));
    ASSERT_EQ(chain.size(), 40u);

    Machine m(image);
    const Handle f = m.file("MANY0.DAT");
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // The full buffer takes them in one answer; one of three pairs in fourteen, the last short.
    for (const auto& [size, expectedAnswers] : {std::pair<DWORD, int>{16400, 1}, {16 + 3 * 16, 14}, {16 + 16, 40}}) {
        int answers = 0;
        EXPECT_EQ(retrieval(*m.api, f, size, &answers), chain) << size << "-byte answers";
        EXPECT_EQ(answers, expectedAnswers) << size << "-byte answers";
    }
    // A starting VCN inside an extent is answered from that extent's first VCN.
    std::uint8_t in[8], out[64];
    putLe64(in, static_cast<std::uint64_t>(chain[4].nextVcn - 1));
    ASSERT_EQ(m.api->DeviceIoControl(f, FSCTL_GET_RETRIEVAL_POINTERS, in, 8, out, sizeof out, nullptr), FALSE);
    EXPECT_EQ(m.api->GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(getLe64s(out + 8), chain[3].nextVcn);
    EXPECT_EQ(getLe64s(out + 24), chain[4].lcn);
    // Past the end there is nothing; a buffer without room for one pair is too small.
    putLe64(in, static_cast<std::uint64_t>(chain.back().nextVcn));
    EXPECT_EQ(m.api->DeviceIoControl(f, FSCTL_GET_RETRIEVAL_POINTERS, in, 8, out, sizeof out, nullptr), FALSE);
    EXPECT_EQ(m.api->GetLastError(), ERROR_HANDLE_EOF);
    putLe64(in, 0);
    EXPECT_EQ(m.api->DeviceIoControl(f, FSCTL_GET_RETRIEVAL_POINTERS, in, 8, out, 16, nullptr), FALSE);
    EXPECT_EQ(m.api->GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // A cap on the pairs per answer holds for the full buffer too.
    m.calls.pairsPerAnswer = 7;
    int answers = 0;
    EXPECT_EQ(retrieval(*m.api, f, 16400, &answers), chain);
    EXPECT_EQ(answers, 6);
    m.api->CloseHandle(f);
    m.shutDown();
}

TEST(SimulatedVolume, BitmapWindowsStartOnAMultipleOfEightAndSayThereIsMore) {
    TempDir dir;
    const std::string image = dir.file("fat16.img");
    makeStandardFixture(image, FatType::Fat16);
    Machine m(image);
    const Handle v = m.volume();
    ASSERT_NE(v, INVALID_HANDLE_VALUE);
    DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
    ASSERT_TRUE(m.api->GetDiskFreeSpaceA("C:\\", &spc, &bps, &freeClusters, &total));

    // The whole bitmap at once, then in windows of 5 bytes from a start that is no multiple of 8.
    std::vector<std::uint8_t> whole(16 + total / 8 + 1);
    std::uint8_t in[8];
    putLe64(in, 0);
    ASSERT_TRUE(m.api->DeviceIoControl(v, FSCTL_GET_VOLUME_BITMAP, in, 8, whole.data(),
                                       static_cast<DWORD>(whole.size()), nullptr));
    EXPECT_EQ(getLe64(whole.data() + 8), total);
    std::int64_t used = 0;
    for (DWORD c = 0; c < total; ++c) used += (whole[16 + c / 8] >> (c % 8)) & 1;
    EXPECT_EQ(total - used, freeClusters) << "the bitmap and the free count agree";

    std::int64_t asked = 13;
    std::vector<std::uint8_t> joined;
    for (int windows = 0;; ++windows) {
        ASSERT_LT(windows, 100000);
        std::uint8_t out[16 + 5];
        putLe64(in, static_cast<std::uint64_t>(asked));
        DWORD got = 0;
        const BOOL ok = m.api->DeviceIoControl(v, FSCTL_GET_VOLUME_BITMAP, in, 8, out, sizeof out, &got);
        const std::int64_t start = getLe64s(out);
        EXPECT_EQ(start, asked & ~7) << "rounded down to 8";
        EXPECT_EQ(getLe64s(out + 8), std::int64_t{total} - start);
        joined.insert(joined.end(), out + 16, out + got);
        if (ok) break;
        ASSERT_EQ(m.api->GetLastError(), ERROR_MORE_DATA);
        EXPECT_EQ(got, sizeof out) << "a window that says more is full";
        asked = start + 5 * 8;
    }
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), whole.begin() + 16 + 1));
    EXPECT_EQ(joined.size(), whole.size() - 16 - 1);
    // A start past the volume's end is refused.
    putLe64(in, total + 8);
    std::uint8_t out[32];
    EXPECT_FALSE(m.api->DeviceIoControl(v, FSCTL_GET_VOLUME_BITMAP, in, 8, out, sizeof out, nullptr));
    EXPECT_EQ(m.api->GetLastError(), ERROR_INVALID_PARAMETER);

    // FAT has no NTFS volume data, and a file's only stream is its main one.
    IoStatusBlock iosb{};
    std::uint8_t ntfs[kNtfsVolumeDataSize];
    EXPECT_NE(m.api->NtFsControlFile(v, &iosb, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, ntfs, sizeof ntfs),
              STATUS_SUCCESS);
    const Handle f = m.file("F1.BIN");
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    std::uint8_t streams[4096];
    ASSERT_EQ(m.api->NtQueryInformationFile(f, &iosb, streams, sizeof streams, FileStreamInformation), STATUS_SUCCESS);
    EXPECT_EQ(getLe32(streams), 0u) << "one entry";
    EXPECT_EQ(utf16leToUtf8(streams + kStreamEntryHeaderSize, getLe32(streams + 4) / 2), "::$DATA");
    m.api->CloseHandle(f);
    m.api->CloseHandle(v);
    m.shutDown();
}

TEST(SimulatedVolume, DrivesSearchesAndFilesAreTheImages) {
    TempDir dir;
    const std::string image = dir.file("fat12.img");
    makeStandardFixture(image, FatType::Fat12);
    makeDir(image, "WINDOWS");
    makeDir(image, "WINDOWS/Prefetch");
    const std::string layout = "\xFF\xFE" + std::string("C\0:\0\\\0a\0\r\0\n\0", 12);
    putFile(image, "WINDOWS/Prefetch/layout.ini", layout);
    Machine m(image);

    char drives[64] = {};
    EXPECT_EQ(m.api->GetLogicalDriveStringsA(sizeof drives, drives), 4u);
    EXPECT_EQ(std::string(drives, 4), std::string("C:\\\0", 4));
    char fs[32] = {}, label[32] = {};
    ASSERT_TRUE(m.api->GetVolumeInformationA("C:\\", label, sizeof label, nullptr, nullptr, nullptr, fs, sizeof fs));
    EXPECT_STREQ(fs, "FAT");
    EXPECT_EQ(m.api->GetDriveTypeA("C:\\"), DRIVE_FIXED);
    EXPECT_EQ(m.api->GetDriveTypeA("D:\\"), DRIVE_NO_ROOT_DIR);
    EXPECT_EQ(m.api->IsUserAnAdmin(), 1);

    // The root's entries, with the long names mtools wrote.
    FindDataBuffer fd{};
    const Handle search = m.api->FindFirstFileW("C:\\*", fd.data());
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    do names.push_back(findDataName(fd));
    while (m.api->FindNextFileW(search, fd.data()));
    EXPECT_EQ(m.api->GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(m.api->FindClose(search));
    EXPECT_NE(std::find(names.begin(), names.end(), "Big long name.dat"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Sub dir"), names.end());
    EXPECT_EQ(m.api->FindFirstFileW("E:\\*", fd.data()), INVALID_HANDLE_VALUE);

    // A directory opens only with backup semantics; a file reads its bytes as they are.
    EXPECT_EQ(m.file("Sub dir"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(m.api->GetLastError(), ERROR_ACCESS_DENIED);
    const Handle d = m.file("Sub dir", FILE_FLAG_BACKUP_SEMANTICS);
    EXPECT_NE(d, INVALID_HANDLE_VALUE);
    m.api->CloseHandle(d);
    EXPECT_TRUE(m.api->FileExists("C:\\WINDOWS\\Prefetch\\layout.ini"));
    EXPECT_FALSE(m.api->FileExists("C:\\WINDOWS\\Prefetch"));
    const Handle text = m.api->OpenTextFile("C:\\WINDOWS\\Prefetch\\layout.ini");
    ASSERT_NE(text, INVALID_HANDLE_VALUE);
    std::string line;
    ASSERT_TRUE(m.api->ReadTextLine(text, &line));
    EXPECT_EQ(line, "C:\\a");
    m.api->CloseHandle(text);
    m.shutDown();
}

// A raw move record, as 64-bit Windows receives it, straight to the call table.
BOOL rawMove(SimCalls& calls, Native device, Native file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count,
             DWORD size = 32) {
    std::uint8_t record[32] = {};
    putLe64(record, file);
    putLe64(record + 8, static_cast<std::uint64_t>(vcn));
    putLe64(record + 16, static_cast<std::uint64_t>(lcn));
    putLe32(record + 24, count);
    return calls.DeviceIoControl(device, FSCTL_MOVE_FILE, record, size, nullptr, 0, nullptr);
}

TEST(SimulatedVolume, TheMoveRecordIsCheckedFieldByFieldAndAppliedOnTheImage) {
    TempDir dir;
    const std::string image = dir.file("fat16.img");
    makeStandardFixture(image, FatType::Fat16);
    const FixtureLayout layout;
    const auto before = readTree(image);
    const std::vector<std::uint32_t> chain = showFat(image, layout.fragmented);
    ASSERT_GT(extentsOfChain(chain).size(), 1u);
    const std::vector<std::uint32_t> busy = showFat(image, "F1.BIN");
    ASSERT_GE(busy.front(), 3u) << "F1.BIN lies after the deleted F0.BIN";

    Machine m(image);
    const Handle v = m.volume();
    const Handle f = m.file(layout.fragmented);
    const Handle sub = m.file("Sub dir", FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(v, INVALID_HANDLE_VALUE);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    ASSERT_NE(sub, INVALID_HANDLE_VALUE);
    const Native nv = m.api->native(v), nf = m.api->native(f), nsub = m.api->native(sub);
    DWORD spc = 0, bps = 0, freeClusters = 0, total = 0;
    ASSERT_TRUE(m.api->GetDiskFreeSpaceA("C:\\", &spc, &bps, &freeClusters, &total));
    const auto count = static_cast<std::uint32_t>(chain.size());
    // A free stretch large enough, found in the bitmap: the clusters after the last in use.
    std::vector<std::uint8_t> bitmap(16 + total / 8 + 1);
    std::uint8_t in[8] = {};
    ASSERT_TRUE(m.api->DeviceIoControl(v, FSCTL_GET_VOLUME_BITMAP, in, 8, bitmap.data(),
                                       static_cast<DWORD>(bitmap.size()), nullptr));
    std::int64_t target = total;
    while (target > 0 && ((bitmap[16 + (target - 1) / 8] >> ((target - 1) % 8)) & 1) == 0) --target;
    target += 7;
    ASSERT_LE(target + count, std::int64_t{total});

    struct Case {
        const char* what;
        Native device, file;
        std::int64_t vcn, lcn;
        std::uint32_t count;
        DWORD size;
        DWORD error;
    };
    const Case refused[] = {
        {"a handle that names no open file", nv, nf + 0x1000, 0, target, count, 32, ERROR_INVALID_HANDLE},
        {"the volume's own handle as the file", nv, nv, 0, target, count, 32, ERROR_INVALID_HANDLE},
        {"the record of a 32-bit program (24 bytes)", nv, nf, 0, target, count, 24, ERROR_INVALID_PARAMETER},
        {"asked of the file instead of the volume", nf, nf, 0, target, count, 32, ERROR_INVALID_PARAMETER},
        {"a negative starting VCN", nv, nf, -1, target, count, 32, ERROR_INVALID_PARAMETER},
        {"a starting VCN past the file's end", nv, nf, count, target, 1, 32, ERROR_INVALID_PARAMETER},
        {"a negative starting LCN", nv, nf, 0, -8, count, 32, ERROR_INVALID_PARAMETER},
        {"a target past the volume's end", nv, nf, 0, total - 1, count, 32, ERROR_INVALID_PARAMETER},
        {"no clusters", nv, nf, 0, target, 0, 32, ERROR_INVALID_PARAMETER},
        {"a target in use by another file", nv, nf, 0, std::int64_t{busy[0]} - 2, count, 32, ERROR_ACCESS_DENIED},
        {"a target that ends in use", nv, nf, 0, std::int64_t{busy[0]} - 3, 2, 32, ERROR_ACCESS_DENIED},
        {"the first cluster of a FAT directory", nv, nsub, 0, target, 1, 32, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : refused) {
        m.calls.SetLastError(0);
        EXPECT_EQ(rawMove(m.calls, c.device, c.file, c.vcn, c.lcn, c.count, c.size), FALSE) << c.what;
        EXPECT_EQ(m.calls.GetLastError(), c.error) << c.what;
    }
    // Refused moves changed nothing.
    int answers = 0;
    EXPECT_EQ(retrieval(*m.api, f, 16400, &answers), extentsOfChain(chain));

    // Through the personality, with our own handle in the 32-bit record: the whole file moves.
    MoveFileData move;
    move.fileHandle = static_cast<std::uint32_t>(f);
    move.startingVcn = 0;
    move.startingLcn = target;
    move.clusterCount = count;
    const auto record = encodeMoveFileData(move);
    ASSERT_TRUE(m.api->DeviceIoControl(v, FSCTL_MOVE_FILE, record.data(), 32, nullptr, 0, nullptr))
        << m.api->GetLastError();
    ASSERT_FALSE(m.calls.moves.empty());
    const SimCalls::Move& last = m.calls.moves.back();
    EXPECT_EQ(platform::win32::narrow(last.path), "\\\\?\\C:\\" + layout.fragmented);
    EXPECT_EQ(last.startingLcn, target);
    EXPECT_EQ(last.clusterCount, count);
    EXPECT_EQ(last.error, 0u);
    EXPECT_EQ(retrieval(*m.api, f, 16400, &answers), (std::vector<Pair>{{count, target}}));
    // The same target again is now in use.
    EXPECT_FALSE(m.api->DeviceIoControl(v, FSCTL_MOVE_FILE, record.data(), 32, nullptr, 0, nullptr));
    EXPECT_EQ(m.api->GetLastError(), ERROR_ACCESS_DENIED);
    m.api->CloseHandle(sub);
    m.api->CloseHandle(f);
    m.api->CloseHandle(v);
    m.shutDown();

    std::string report;
    EXPECT_TRUE(fsckClean(image, &report)) << report;
    EXPECT_EQ(readTree(image), before);
    EXPECT_EQ(showFat(image, layout.fragmented).front(), static_cast<std::uint32_t>(target + 2));
}

// NTFS answers beneath the call table, from a memory volume with NTFS semantics (the NTFS backend
// over its library is built for Linux only): the volume data with its MFT zone, named streams
// that open and have layouts of their own, and directories whose first cluster moves.
TEST(SimulatedVolume, AnNtfsVolumeGivesItsVolumeDataStreamsAndMovesDirectories) {
    platform::emulated::NullHostServices host;
    platform::emulated::EmulatedApi volumes{host};
    auto memory = std::make_unique<platform::emulated::MemoryVolume>();
    platform::emulated::MemoryVolume& ntfs = *memory;
    const auto file = ntfs.addFile("data.bin", {{5000, 4}, {7000, 4}});
    ntfs.addStream(file, "notes", {{9000, 2}});
    ntfs.addDirectory("Folder", {{11000, 1}});
    volumes.mount('C', std::move(memory));
    FakeCalls system;
    SimCalls calls{volumes, system};
    {
        Win32Api api(calls);
        const Handle v = api.CreateFileW("\\\\.\\C:", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
        ASSERT_NE(v, INVALID_HANDLE_VALUE);
        IoStatusBlock iosb{};
        std::uint8_t data[kNtfsVolumeDataSize] = {};
        ASSERT_EQ(api.NtFsControlFile(v, &iosb, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, data, sizeof data),
                  STATUS_SUCCESS);
        std::int64_t zoneStart = 0, zoneEnd = 0;
        ASSERT_TRUE(ntfs.ntfsMftZone(&zoneStart, &zoneEnd));
        EXPECT_EQ(getLe64s(data + kNtfsMftZoneStartOffset), zoneStart);
        EXPECT_EQ(getLe64s(data + kNtfsMftZoneEndOffset), zoneEnd);
        EXPECT_EQ(getLe64(data + kNtfsTotalClustersOffset), 100000u);

        const Handle f = api.CreateFileW("\\\\?\\C:\\data.bin", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         OPEN_EXISTING, 0);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        std::uint8_t buffer[4096];
        ASSERT_EQ(api.NtQueryInformationFile(f, &iosb, buffer, sizeof buffer, FileStreamInformation), STATUS_SUCCESS);
        std::vector<std::string> names;
        for (std::size_t at = 0;;) {
            names.push_back(utf16leToUtf8(buffer + at + kStreamEntryHeaderSize, getLe32(buffer + at + 4) / 2));
            if (getLe32(buffer + at) == 0) break;
            at += getLe32(buffer + at);
        }
        EXPECT_EQ(names, (std::vector<std::string>{"::$DATA", ":notes:$DATA"}));
        // A buffer too small for both entries says so.
        EXPECT_EQ(api.NtQueryInformationFile(f, &iosb, buffer, 40, FileStreamInformation), STATUS_BUFFER_OVERFLOW);

        const Handle s = api.CreateFileW("\\\\?\\C:\\data.bin:notes", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         OPEN_EXISTING, 0);
        ASSERT_NE(s, INVALID_HANDLE_VALUE);
        int answers = 0;
        EXPECT_EQ(retrieval(api, s, 16400, &answers), (std::vector<Pair>{{2, 9000}}));
        EXPECT_EQ(retrieval(api, f, 16 + 16, &answers), (std::vector<Pair>{{4, 5000}, {8, 7000}}));
        EXPECT_EQ(answers, 2);

        // On NTFS a directory's first cluster moves like a file's.
        const Handle d = api.CreateFileW("\\\\?\\C:\\Folder", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
        ASSERT_NE(d, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(rawMove(calls, api.native(v), api.native(d), 0, 20000, 1)) << calls.GetLastError();
        EXPECT_EQ(retrieval(api, d, 16400, &answers), (std::vector<Pair>{{1, 20000}}));
        for (const Handle h : {d, s, f, v}) EXPECT_TRUE(api.CloseHandle(h));
    }
    EXPECT_EQ(calls.openHandles(), 0u);
}

// The temperature probe asks the drive's device through the personality: a disk whose attribute
// table carries a temperature gives it, one over the limit is critical, an image without
// S.M.A.R.T. gives none.
TEST(SimulatedVolume, TheTemperatureProbeReadsTheDrivesAttributeTable) {
    TempDir dir;
    const std::string image = dir.file("fat16.img");
    makeFatImage(image, FatType::Fat16);
    Machine m(image);
    engine::VolumeState vs;
    vs.DriveRoot = "C:\\";
    health::clsTemperatures probe(*m.api, vs);
    std::string heard;
    probe.HDDTempOK = [&](std::int16_t t) { heard = "ok " + std::to_string(t); };
    probe.HDDTempCritical = [&](std::int16_t t) { heard = "critical " + std::to_string(t); };
    probe.HDDTempNA = [&](std::int16_t) { heard = "n/a"; };
    auto disk = [](std::uint8_t celsius) {
        std::array<std::uint8_t, 512> data{};
        // The third entry of the table: id, flags (2), current, worst, raw value.
        std::uint8_t* entry = data.data() + health::kAttributeTableOffset + 2 * health::kAttributeEntrySize;
        entry[0] = health::kTemperatureAttribute;
        entry[3] = 100;
        entry[5] = celsius;
        return data;
    };
    const std::pair<int, std::string> cases[] = {{0, "n/a"}, {41, "ok 41"}, {55, "ok 55"}, {56, "critical 56"}};
    for (const auto& [celsius, expected] : cases) {
        m.calls.smartData.clear();
        if (celsius != 0) m.calls.smartData['C'] = disk(static_cast<std::uint8_t>(celsius));
        heard.clear();
        probe.QueryHDDTemperature();
        EXPECT_EQ(heard, expected) << celsius;
    }
    m.shutDown();
}

}  // namespace
}  // namespace tw::testing
