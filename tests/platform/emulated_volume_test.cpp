// The volume-wide calls of the emulated personality: bitmap windows, retrieval batches, moves,
// NTFS volume data, raw reads and S.M.A.R.T., held to the Windows conventions the engine uses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/emulated/emulated_api.h"
#include "platform/memory/faulty_volume.h"
#include "platform/records.h"
#include "tests/support/memory_fixture.h"

namespace tw::platform::emulated {
namespace {

using testing::MemoryDrive;

// With creation flags 0 and the bare device name this opens the volume itself, the kind of handle
// the bitmap, move, raw read and S.M.A.R.T. calls below are sent to.
Handle openVolume(Api& api, const char* device = "\\\\.\\C:") {
    return api.CreateFileW(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0);
}

// The path comes with its drive, as in "C:\\f", and gets the long-path prefix here. On Windows,
// backup semantics let the same open work for directories too.
Handle openItem(Api& api, const std::string& path) {
    return api.CreateFileW("\\\\?\\" + path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
}

// One answer to a bitmap request. bytes counts the 16-byte header as well as the bitmap, start and
// size are the two header fields, and the bit of the first cluster sits in buffer[16].
struct Window {
    BOOL ok = FALSE;
    DWORD error = 0;
    DWORD bytes = 0;
    std::int64_t start = 0;
    std::int64_t size = 0;
    std::vector<std::uint8_t> buffer;
};

// outSize covers header and bitmap together: 4112 is 16 + 4096 bytes, which is room for 32768
// clusters. The input is the starting cluster as 8 little-endian bytes.
Window bitmapWindow(Api& api, Handle volume, std::int64_t start, DWORD outSize) {
    Window w;
    std::uint8_t in[8];
    putLe64(in, static_cast<std::uint64_t>(start));
    w.buffer.assign(outSize + 8, 0xCC);  // 8 guard bytes past the buffer
    // Cleared first so that w.error cannot be left over from an earlier call.
    api.SetLastError(0);
    w.ok = api.DeviceIoControl(volume, FSCTL_GET_VOLUME_BITMAP, in, 8, w.buffer.data(), outSize, &w.bytes);
    w.error = api.GetLastError();
    // Decoded whenever the buffer could hold a header, even if the call wrote none. In that case
    // both values are just the 0xCC fill, so check bytes >= 16 before using them.
    if (outSize >= 16) {
        w.start = getLe64s(w.buffer.data());
        w.size = getLe64s(w.buffer.data() + 8);
    }
    // EXPECT rather than ASSERT, because ASSERT leaves the function without a value and this one
    // returns a Window.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(w.buffer[outSize + i], 0xCC) << "written past the buffer";
    return w;
}

// A volume whose clean close fails is named, so the program cannot end as if all went well.
TEST(EmulatedVolumes, UnmountingSaysWhichVolumesCouldNotBeClosedCleanly) {
    // Everything but the result of close() is inherited, so the two volumes that fail differ from
    // C: in nothing else.
    struct ClosesBadly : emulated::MemoryVolume {
        bool close() override { return false; }
    };
    emulated::NullHostServices host;
    emulated::EmulatedApi api(host);
    api.mount('C', std::make_unique<emulated::MemoryVolume>());
    api.mount('E', std::make_unique<ClosesBadly>());
    api.mount('F', std::make_unique<ClosesBadly>());
    std::string failed;
    EXPECT_FALSE(api.unmountAll(&failed));
    // The names are joined in letter order, and C:, which closed well, is left out.
    EXPECT_EQ(failed, "E:, F:");
    EXPECT_EQ(api.volume('E'), nullptr) << "the models are gone either way";
    // The same Api object takes new mounts after unmountAll. The string is emptied before the
    // second call, so the last check shows that a clean run names no volume.
    api.mount('C', std::make_unique<emulated::MemoryVolume>());
    failed.clear();
    EXPECT_TRUE(api.unmountAll(&failed));
    EXPECT_TRUE(failed.empty());
}

TEST(EmulatedBitmap, WindowsFollowTheVolumeConventions) {
    // error is compared only when ok is FALSE, and headerStart only when bytes says that a header
    // was written; in the other rows those fields are placeholders.
    struct Case {
        const char* what;
        std::int64_t clusters;
        std::int64_t start;
        DWORD outSize;
        BOOL ok;
        DWORD error;
        std::int64_t headerStart;
        DWORD bytes;
    };
    // The byte counts are the header plus one bit per cluster, rounded up to whole bytes. 1000
    // clusters give 125 bytes; a start of 13 becomes 8, leaving 992 clusters or 124 bytes; 40000 -
    // 32768 leaves 7232 clusters or 904 bytes; 5 clusters still take a full byte, hence 17. A
    // volume of exactly 32768 clusters fills the window and is a plain success, since no cluster
    // is left over to justify ERROR_MORE_DATA.
    const Case cases[] = {
        {.what = "whole small volume",
         .clusters = 1000,
         .start = 0,
         .outSize = 4112,
         .ok = TRUE,
         .error = 0,
         .headerStart = 0,
         .bytes = 16 + 125},
        {.what = "start rounded down to 8",
         .clusters = 1000,
         .start = 13,
         .outSize = 4112,
         .ok = TRUE,
         .error = 0,
         .headerStart = 8,
         .bytes = 16 + 124},
        {.what = "more than one window",
         .clusters = 40000,
         .start = 0,
         .outSize = 4112,
         .ok = FALSE,
         .error = ERROR_MORE_DATA,
         .headerStart = 0,
         .bytes = 4112},
        {.what = "last window",
         .clusters = 40000,
         .start = 32768,
         .outSize = 4112,
         .ok = TRUE,
         .error = 0,
         .headerStart = 32768,
         .bytes = 16 + 904},
        {.what = "exact multiple of a window",
         .clusters = 32768,
         .start = 0,
         .outSize = 4112,
         .ok = TRUE,
         .error = 0,
         .headerStart = 0,
         .bytes = 4112},
        {.what = "tiny volume",
         .clusters = 5,
         .start = 0,
         .outSize = 4112,
         .ok = TRUE,
         .error = 0,
         .headerStart = 0,
         .bytes = 17},
        {.what = "start past the end",
         .clusters = 1000,
         .start = 1000,
         .outSize = 4112,
         .ok = FALSE,
         .error = ERROR_INVALID_PARAMETER,
         .headerStart = 0,
         .bytes = 0},
        {.what = "no room for the header",
         .clusters = 1000,
         .start = 0,
         .outSize = 15,
         .ok = FALSE,
         .error = ERROR_INSUFFICIENT_BUFFER,
         .headerStart = 0,
         .bytes = 0},
        {.what = "header only",
         .clusters = 1000,
         .start = 0,
         .outSize = 16,
         .ok = FALSE,
         .error = ERROR_MORE_DATA,
         .headerStart = 0,
         .bytes = 16},
        {.what = "zero-length volume",
         .clusters = 0,
         .start = 0,
         .outSize = 4112,
         .ok = FALSE,
         .error = ERROR_INVALID_PARAMETER,
         .headerStart = 0,
         .bytes = 0},
    };
    for (const Case& c : cases) {
        MemoryDrive d(testing::plainVolume(c.clusters));
        const Handle v = openVolume(d.api);
        const Window w = bitmapWindow(d.api, v, c.start, c.outSize);
        EXPECT_EQ(w.ok, c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(w.error, c.error) << c.what;
        }
        EXPECT_EQ(w.bytes, c.bytes) << c.what;
        // The two failures that give back 0 bytes leave no header to compare.
        if (c.bytes >= 16) {
            EXPECT_EQ(w.start, c.headerStart) << c.what;
            // The size field is not limited to what fits in the buffer: for 40000 clusters read
            // from 0 it is 40000, although only 32768 bits came back.
            EXPECT_EQ(w.size, c.clusters - c.headerStart) << c.what << ": BitmapSize runs to the end";
        }
    }
}

// The three sizes cover three windows with a short last one (70001 - 65536 = 4465 clusters), two
// windows that are exactly full, and a volume smaller than one bitmap byte.
TEST(EmulatedBitmap, WindowsTogetherGiveTheWholeBitmap) {
    // Read the way the free-run scan reads: 4096-byte windows 32768 clusters apart.
    for (const std::int64_t clusters : {std::int64_t{70001}, std::int64_t{65536}, std::int64_t{7}}) {
        MemoryDrive d(testing::plainVolume(clusters));
        // A step of 3 lines up neither with the 8 bits of a byte nor with the 32768 clusters of a
        // window. Reversed bits, a shifted byte or the first window returned twice would therefore
        // show up as a mismatch.
        for (std::int64_t lcn = 0; lcn < clusters; lcn += 3) d.volume->markUsed(lcn, 1);
        if (clusters > 32768) d.volume->markUsed(32760, 20);  // across a window boundary
        const Handle v = openVolume(d.api);
        std::int64_t start = 0;
        std::int64_t seen = 0;
        while (true) {
            const Window w = bitmapWindow(d.api, v, start, 4112);
            // ERROR_MORE_DATA is a usable answer with more to follow; any other failure has to
            // stop the test here, before the buffer is read as a bitmap.
            ASSERT_TRUE(w.ok || w.error == ERROR_MORE_DATA) << clusters;
            // size runs to the end of the volume, so it has to be cut to the bits the buffer holds
            // or the loop would read past it. For 70001 clusters the sizes are 70001, 37233 and
            // 4465, cut to 32768, 32768 and 4465.
            const std::int64_t bits = std::min<std::int64_t>(w.size, 32768);
            for (std::int64_t i = 0; i < bits; ++i) {
                // The lowest bit of each byte is the first cluster: offset 10 is bit 2 of byte 1
                // after the header.
                const bool used = (w.buffer[16 + i / 8] >> (i % 8)) & 1;
                ASSERT_EQ(used, d.volume->clusterInUse(start + i)) << clusters << " cluster " << start + i;
            }
            seen += bits;
            // Success, not the size, ends the scan, so a volume of 65536 clusters must succeed on
            // its second window instead of asking for an empty third one.
            if (w.ok) break;
            start += 32768;
        }
        EXPECT_EQ(seen, clusters);
    }
}

TEST(EmulatedBitmap, FailuresDoNotCrash) {
    MemoryDrive d(testing::plainVolume(100000));
    const Handle v = openVolume(d.api);
    // Each window costs one ReadBitmap call, so the third failure falls on the window that starts
    // at 65536, after two good ones.
    d.volume->failNth(MemoryVolume::Call::ReadBitmap, 3, ERROR_READ_FAULT);
    EXPECT_EQ(bitmapWindow(d.api, v, 0, 4112).error, ERROR_MORE_DATA);
    EXPECT_EQ(bitmapWindow(d.api, v, 32768, 4112).error, ERROR_MORE_DATA);
    const Window failed = bitmapWindow(d.api, v, 65536, 4112);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, ERROR_READ_FAULT);
    // The injected error arrives unchanged, and the zero count keeps a caller from taking old
    // buffer contents for a bitmap.
    EXPECT_EQ(failed.bytes, 0u);

    std::uint8_t in[8] = {};
    std::uint8_t out[32];
    // A nonzero start value, so the zero expected below proves that the failing call stored the
    // count itself.
    DWORD bytes = 7;
    EXPECT_FALSE(
        d.api.DeviceIoControl(INVALID_HANDLE_VALUE, FSCTL_GET_VOLUME_BITMAP, in, 8, out, 32, &bytes));
    EXPECT_EQ(d.api.GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(bytes, 0u);
    // The starting cluster is a required input; leaving it out is an error and does not mean "from
    // 0".
    EXPECT_FALSE(d.api.DeviceIoControl(v, FSCTL_GET_VOLUME_BITMAP, nullptr, 0, out, 32, &bytes));
    EXPECT_EQ(d.api.GetLastError(), ERROR_INVALID_PARAMETER);
    // The comma operator orders the two steps: the file is added before it is opened. The bitmap
    // belongs to the volume, so a file's handle is refused.
    const Handle file = (d.volume->addFile("f", {{5, 1}}), openItem(d.api, "C:\\f"));
    EXPECT_FALSE(d.api.DeviceIoControl(file, FSCTL_GET_VOLUME_BITMAP, in, 8, out, 32, &bytes));
}

// In each pair nextVcn is the first VCN after the extent and lcn is where the extent begins. Its
// length is nextVcn minus the nextVcn of the pair before, or minus startVcn for the first pair. An
// lcn of -1 marks a hole.
struct Pointers {
    BOOL ok = FALSE;
    DWORD error = 0;
    std::uint32_t count = 0;
    std::int64_t startVcn = 0;
    std::vector<Extent> pairs;
};

// Asks for the extents from startVcn on and decodes the answer: the pair count at offset 0, the
// real starting VCN at 8, then pairs of 16 bytes from offset 16.
Pointers retrieval(Api& api, Handle file, std::int64_t startVcn, DWORD outSize = kRetrievalBufferSize) {
    Pointers p;
    std::uint8_t in[8];
    putLe64(in, static_cast<std::uint64_t>(startVcn));
    std::vector<std::uint8_t> out(outSize, 0xCC);
    DWORD bytes = 0;
    api.SetLastError(0);
    p.ok = api.DeviceIoControl(file, FSCTL_GET_RETRIEVAL_POINTERS, in, 8, out.data(), outSize, &bytes);
    p.error = api.GetLastError();
    // Without a header the defaults stay, so a failed call reads as count 0, startVcn 0 and no
    // pairs. The end-of-file cases rely on that.
    if (outSize < 16 || bytes < 16) return p;
    p.count = getLe32(out.data());
    p.startVcn = getLe64s(out.data() + 8);
    // The byte count covers whole pairs only, whatever room is left at the end of the buffer.
    EXPECT_EQ(bytes, 16 + 16 * p.count);
    for (std::uint32_t i = 0; i < p.count; ++i)
        p.pairs.push_back(Extent{getLe64s(out.data() + 16 + 16 * i), getLe64s(out.data() + 24 + 16 * i)});
    return p;
}

TEST(EmulatedRetrieval, BatchesOf1024Pairs) {
    MemoryDrive d(testing::plainVolume(10000));
    std::vector<emulated::Run> runs;
    // Every second cluster is used, so no two runs touch and could be joined. Run i holds VCN i at
    // LCN 2 * i, which is one run more than a batch can carry.
    for (int i = 0; i < 1025; ++i) runs.push_back({2 * i, 1});  // 1025 separate extents
    d.volume->addFile("frag", runs);
    const Handle f = openItem(d.api, "C:\\frag");
    const Pointers first = retrieval(d.api, f, 0);
    EXPECT_FALSE(first.ok);
    EXPECT_EQ(first.error, ERROR_MORE_DATA);
    ASSERT_EQ(first.count, 1024u);
    EXPECT_EQ(first.pairs[1023].nextVcn, 1024);
    EXPECT_EQ(first.pairs[1023].lcn, 2046);
    // The nextVcn of the last pair is the start of the next request; the remaining run is number
    // 1024, at LCN 2048.
    const Pointers second = retrieval(d.api, f, first.pairs[1023].nextVcn);
    EXPECT_TRUE(second.ok);
    ASSERT_EQ(second.count, 1u);
    EXPECT_EQ(second.startVcn, 1024);
    EXPECT_EQ(second.pairs[0].nextVcn, 1025);
    EXPECT_EQ(second.pairs[0].lcn, 2048);
}

TEST(EmulatedRetrieval, StartsAtTheExtentThatHoldsTheVcn) {
    MemoryDrive d(testing::plainVolume(10000));
    // Runs are written as first LCN and length, while the expected pairs below are nextVcn and
    // LCN. VCNs 0 to 4 lie at 100, 5 to 7 are a hole, 8 to 12 lie at 300, and 13 is the first one
    // past the end.
    d.volume->addFile("holes", {{100, 5}, {-1, 3}, {300, 5}});
    d.volume->addFile("empty", {});
    const Handle f = openItem(d.api, "C:\\holes");
    struct Case {
        std::int64_t vcn;
        BOOL ok;
        DWORD error;
        std::int64_t startVcn;
        std::vector<Extent> pairs;
    };
    // A VCN inside an extent brings back the whole extent: 6 lies in the hole, so startVcn is 5.
    // The caller has to allow for an answer that begins before the VCN it asked for.
    const Case cases[] = {
        {.vcn = 0, .ok = TRUE, .error = 0, .startVcn = 0, .pairs = {{5, 100}, {8, -1}, {13, 300}}},
        {.vcn = 6, .ok = TRUE, .error = 0, .startVcn = 5, .pairs = {{8, -1}, {13, 300}}},
        {.vcn = 12, .ok = TRUE, .error = 0, .startVcn = 8, .pairs = {{13, 300}}},
        {.vcn = 13, .ok = FALSE, .error = ERROR_HANDLE_EOF, .startVcn = 0, .pairs = {}},
    };
    for (const Case& c : cases) {
        const Pointers p = retrieval(d.api, f, c.vcn);
        EXPECT_EQ(p.ok, c.ok) << c.vcn;
        if (!c.ok) {
            EXPECT_EQ(p.error, c.error) << c.vcn;
        }
        EXPECT_EQ(p.startVcn, c.startVcn) << c.vcn;
        ASSERT_EQ(p.pairs.size(), c.pairs.size()) << c.vcn;
        for (std::size_t i = 0; i < p.pairs.size(); ++i) {
            EXPECT_EQ(p.pairs[i].nextVcn, c.pairs[i].nextVcn) << c.vcn;
            EXPECT_EQ(p.pairs[i].lcn, c.pairs[i].lcn) << c.vcn;
        }
    }
    // 56 bytes leave 40 after the header: two pairs and 8 bytes over, and no half pair is written
    // there.
    const Pointers small = retrieval(d.api, f, 0, 16 + 2 * 16 + 8);  // room for two pairs only
    EXPECT_EQ(small.error, ERROR_MORE_DATA);
    EXPECT_EQ(small.count, 2u);
    // A file without extents has no VCN 0 either, so the very first request already ends with
    // end-of-file.
    const Pointers empty = retrieval(d.api, openItem(d.api, "C:\\empty"), 0);
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.error, ERROR_HANDLE_EOF);
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(retrieval(d.api, INVALID_HANDLE_VALUE, 0).error, ERROR_INVALID_HANDLE);
    // Even with an injected code of 0 the failure must be seen, and it is reported as a corrupt
    // file.
    d.volume->failNth(MemoryVolume::Call::Extents, 1, 0);
    const Pointers damaged = retrieval(d.api, f, 0);
    EXPECT_FALSE(damaged.ok);
    EXPECT_EQ(damaged.error, ERROR_FILE_CORRUPT);
}

// The call goes to the volume handle, and the file to be moved is named by its handle inside the
// input record, cut to 32 bits there. The reason for a FALSE result is left in GetLastError.
BOOL moveFile(Api& api, Handle volume, Handle file, std::int64_t vcn, std::int64_t lcn, std::uint32_t count) {
    const auto record = encodeMoveFileData({static_cast<std::uint32_t>(file), vcn, lcn, count});
    DWORD bytes = 0;
    return api.DeviceIoControl(volume, FSCTL_MOVE_FILE, record.data(), record.size(), nullptr, 0, &bytes);
}

TEST(EmulatedMove, MovesThroughTheVolumeHandle) {
    struct Case {
        const char* what;
        std::int64_t vcn, lcn;
        std::uint32_t count;
        BOOL ok;
        DWORD error;
        std::vector<Extent> after;
    };
    // Each row starts with f at 100-104 and 300-304 and with 500-509 in use. A move to 495 would
    // cover 495-504 and hit used clusters; 995 + 10 passes the end at 1000. From VCN 5 only 5
    // clusters are left, so 400 becomes 5 and they land on 105-109, joining the first extent. The
    // clipping has to come before the free-space check, since 400 clusters from 105 would reach
    // into 500-504.
    const Case cases[] = {
        {.what = "to free clusters",
         .vcn = 0,
         .lcn = 600,
         .count = 10,
         .ok = TRUE,
         .error = 0,
         .after = {{10, 600}}},
        {.what = "onto used clusters",
         .vcn = 0,
         .lcn = 495,
         .count = 10,
         .ok = FALSE,
         .error = ERROR_ACCESS_DENIED,
         .after = {{5, 100}, {10, 300}}},
        {.what = "past the end of the volume",
         .vcn = 0,
         .lcn = 995,
         .count = 10,
         .ok = FALSE,
         .error = ERROR_INVALID_PARAMETER,
         .after = {{5, 100}, {10, 300}}},
        {.what = "a piece longer than the rest of the file is clipped",
         .vcn = 5,
         .lcn = 105,
         .count = 400,
         .ok = TRUE,
         .error = 0,
         .after = {{10, 100}}},
        {.what = "no clusters",
         .vcn = 0,
         .lcn = 600,
         .count = 0,
         .ok = FALSE,
         .error = ERROR_INVALID_PARAMETER,
         .after = {{5, 100}, {10, 300}}},
        {.what = "a VCN outside the file",
         .vcn = 10,
         .lcn = 600,
         .count = 1,
         .ok = FALSE,
         .error = ERROR_INVALID_PARAMETER,
         .after = {{5, 100}, {10, 300}}},
    };
    for (const Case& c : cases) {
        MemoryDrive d(testing::plainVolume(1000));
        d.volume->markUsed(500, 10);
        d.volume->addFile("f", {{100, 5}, {300, 5}});
        const Handle v = openVolume(d.api);
        const Handle f = openItem(d.api, "C:\\f");
        d.api.SetLastError(0);
        EXPECT_EQ(moveFile(d.api, v, f, c.vcn, c.lcn, c.count), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(d.api.GetLastError(), c.error) << c.what;
        }
        // Reading the extents back also shows that a refused move left the file where it was.
        const Pointers p = retrieval(d.api, f, 0);
        ASSERT_EQ(p.pairs.size(), c.after.size()) << c.what;
        for (std::size_t i = 0; i < p.pairs.size(); ++i) {
            EXPECT_EQ(p.pairs[i].nextVcn, c.after[i].nextVcn) << c.what;
            EXPECT_EQ(p.pairs[i].lcn, c.after[i].lcn) << c.what;
        }
    }
}

TEST(EmulatedMove, TheFileHandleMustBeAnOpenItemOfTheSameVolume) {
    MemoryDrive d(testing::plainVolume(1000));
    MemoryVolume* e = d.mount('E', testing::plainVolume(1000));
    d.volume->addFile("f", {{100, 5}});
    e->addFile("g", {{100, 5}});
    const Handle c = openVolume(d.api);
    const Handle f = openItem(d.api, "C:\\f");
    const Handle g = openItem(d.api, "E:\\g");
    const Handle searchLike = openVolume(d.api, "\\\\.\\E:");
    // In turn: a file on another volume, the handle of another volume, the handle of the volume
    // itself, and a number that came from no open call.
    const Handle cases[] = {g, searchLike, c, Handle{0x7FFFFFF0}};
    for (const Handle h : cases) {
        d.api.SetLastError(0);
        EXPECT_FALSE(moveFile(d.api, c, h, 0, 600, 5)) << h;
        EXPECT_EQ(d.api.GetLastError(), ERROR_INVALID_HANDLE) << h;
    }
    EXPECT_FALSE(moveFile(d.api, f, f, 0, 600, 5)) << "a move goes through the volume handle";
    EXPECT_TRUE(moveFile(d.api, c, f, 0, 600, 5));
    d.api.CloseHandle(f);
    EXPECT_FALSE(moveFile(d.api, c, f, 0, 700, 5)) << "a closed handle moves nothing";
    EXPECT_EQ(d.api.GetLastError(), ERROR_INVALID_HANDLE);
    // The file still lies at 600, so the try at 700 with the closed handle changed nothing.
    EXPECT_EQ(d.volume->runsOf(*d.volume->find("f"))[0].lcn, 600);

    // The 1 means the next call from here on, although a move has already gone through above.
    d.volume->failNth(MemoryVolume::Call::MoveClusters, 1, ERROR_WRITE_FAULT);
    const Handle again = openItem(d.api, "C:\\f");
    EXPECT_FALSE(moveFile(d.api, c, again, 0, 700, 5));
    EXPECT_EQ(d.api.GetLastError(), ERROR_WRITE_FAULT);
}

TEST(EmulatedVolumeData, MftZoneOnNtfsAndFailureOnFat) {
    MemoryDrive d;  // NTFS with its $MFT
    d.volume->setMftZone(25000, 37500);
    MemoryDrive fat(testing::plainVolume(1000, "FAT32"));
    // 96 bytes is the full size of the answer; the last check shows that a buffer one byte shorter
    // is not accepted.
    std::uint8_t out[96];
    IoStatusBlock iosb;
    EXPECT_EQ(
        d.api.NtFsControlFile(openVolume(d.api), &iosb, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, out, 96),
        STATUS_SUCCESS);
    EXPECT_EQ(getLe64s(out + kNtfsMftZoneStartOffset), 25000);
    EXPECT_EQ(getLe64s(out + kNtfsMftZoneEndOffset), 37500);
    EXPECT_EQ(getLe64s(out + kNtfsTotalClustersOffset), 100000);
    EXPECT_EQ(getLe64s(out + kNtfsFreeClustersOffset), d.volume->freeClusters());
    EXPECT_EQ(getLe32(out + kNtfsBytesPerClusterOffset), 4096u);
    EXPECT_EQ(getLe64s(out + kNtfsMftStartLcnOffset), d.volume->runsOf(*d.volume->find("$MFT"))[0].lcn);
    EXPECT_EQ(iosb.information, 96u);
    // On a FAT volume the request itself is refused. These results come back as NTSTATUS values,
    // not through GetLastError.
    EXPECT_EQ(
        fat.api.NtFsControlFile(openVolume(fat.api), &iosb, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, out, 96),
        STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(
        d.api.NtFsControlFile(INVALID_HANDLE_VALUE, &iosb, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, out, 96),
        STATUS_INVALID_HANDLE);
    EXPECT_NE(
        d.api.NtFsControlFile(openVolume(d.api), &iosb, FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0, out, 95),
        STATUS_SUCCESS);
}

TEST(EmulatedDevice, RawReadsOfTheBootSector) {
    struct Case {
        const char* fs;
        std::size_t typeOffset;
        const char* type;
    };
    // The type name is 8 characters padded with spaces, and its place in the boot sector depends
    // on the file system.
    const Case cases[] = {{"NTFS", 3, "NTFS    "}, {"FAT", 54, "FAT16   "}, {"FAT32", 82, "FAT32   "}};
    for (const Case& c : cases) {
        MemoryDrive d(testing::plainVolume(10000, c.fs));
        const Handle v = openVolume(d.api);
        LONG high = 0;
        EXPECT_EQ(d.api.SetFilePointer(v, 0, &high, FILE_BEGIN), 0u);
        std::uint8_t sector[512];
        DWORD read = 0;
        ASSERT_TRUE(d.api.ReadFile(v, sector, 512, &read)) << c.fs;
        EXPECT_EQ(read, 512u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(sector) + c.typeOffset, 8), c.type);
        // Offset 11 holds the bytes per sector and offset 13 the sectors per cluster, so 512 * 8
        // gives clusters of 4096 bytes. The closing signature is the bytes 55 AA, which read as
        // 0xAA55 in little-endian order.
        EXPECT_EQ(getLe16(sector + 11), 512u);
        EXPECT_EQ(sector[13], 8u);
        EXPECT_EQ(getLe16(sector + 510), 0xAA55u);
    }
    MemoryDrive d(testing::plainVolume(10));  // 10 clusters of 8 sectors: 40960 bytes
    const Handle v = openVolume(d.api);
    std::uint8_t buffer[1024];
    DWORD read = 0;
    LONG high = 0;
    // The position is 40448. The good read moves it on to 40960, so the second read starts at the
    // end of the volume without another seek.
    d.api.SetFilePointer(v, 40960 - 512, &high, FILE_BEGIN);
    EXPECT_TRUE(d.api.ReadFile(v, buffer, 512, &read)) << "the last sector";
    EXPECT_FALSE(d.api.ReadFile(v, buffer, 512, &read)) << "past the end";
    EXPECT_EQ(d.api.GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_EQ(read, 0u);
    d.api.SetFilePointer(v, 100, &high, FILE_BEGIN);
    EXPECT_FALSE(d.api.ReadFile(v, buffer, 512, &read)) << "not on a sector boundary";
    // Without a high part the distance is a signed 32-bit number, so -1 is a place before the
    // start and not a large offset.
    EXPECT_EQ(d.api.SetFilePointer(v, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(d.api.GetLastError(), ERROR_NEGATIVE_SEEK);
    high = 1;  // 4 GiB: past this volume
    // Seeking past the end is allowed and returns the low half of the new position, 0, with the
    // high half in high. It is the read that fails.
    EXPECT_EQ(d.api.SetFilePointer(v, 0, &high, FILE_BEGIN), 0u);
    EXPECT_EQ(high, 1);
    EXPECT_FALSE(d.api.ReadFile(v, buffer, 512, &read));
    EXPECT_FALSE(d.api.ReadFile(INVALID_HANDLE_VALUE, buffer, 512, &read));
    EXPECT_EQ(d.api.GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(EmulatedDevice, SmartDataOnlyWhereTheDiskHasIt) {
    MemoryDrive d(testing::plainVolume(1000));
    const Handle v = openVolume(d.api);
    // The same request serves both control codes. Both are refused until setSmart gives the volume
    // some data.
    const auto in = encodeSendCmdIn(0, IdeRegs{0xD8, 1, 1, 0x4F, 0xC2, 0, 0xB0, 0}, 0);
    std::uint8_t out[kSendCmdOutSize];
    DWORD bytes = 0;
    EXPECT_FALSE(d.api.DeviceIoControl(v, SMART_SEND_DRIVE_COMMAND, in.data(), 32, out, sizeof out, &bytes));
    EXPECT_EQ(d.api.GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(d.api.DeviceIoControl(v, SMART_RCV_DRIVE_DATA, in.data(), 32, out, sizeof out, &bytes));

    std::uint8_t attributes[512] = {};
    attributes[2] = 194;
    attributes[2 + 5] = 45;
    d.volume->setSmart(attributes);
    EXPECT_TRUE(d.api.DeviceIoControl(v, SMART_SEND_DRIVE_COMMAND, in.data(), 32, out, sizeof out, &bytes));
    // Overwritten so that the comparison below can only succeed with bytes written by this call.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_TRUE(d.api.DeviceIoControl(v, SMART_RCV_DRIVE_DATA, in.data(), 32, out, sizeof out, &bytes));
    EXPECT_EQ(bytes, kSendCmdOutSize);
    EXPECT_EQ(getLe32(out), 512u);
    EXPECT_EQ(0, std::memcmp(out + kSendCmdOutDataOffset, attributes, 512));
    // A buffer that is too short is refused outright; there is no shortened answer.
    EXPECT_FALSE(d.api.DeviceIoControl(v, SMART_RCV_DRIVE_DATA, in.data(), 32, out, 527, &bytes));
}

TEST(EmulatedFaults, TheNthCallOfAWrappedVolumeFailsThroughThePersonality) {
    // Each action makes one call of its kind; the second of three fails, the others do not.
    struct Case {
        FaultCall call;
        DWORD injected;
        DWORD seen;  // the last error the personality gives
        // The number is the attempt, 0 to 2. The action returns TRUE when its call went through.
        std::function<BOOL(Api&, int)> act;
    };
    // The injected and the seen code differ where the personality translates: trouble with extents
    // becomes a corrupt file, and failed byte or content reads become a read fault. Bitmap and
    // move errors pass through as they are.
    const Case cases[] = {
        {FaultCall::ReadBitmap, ERROR_CRC, ERROR_CRC,
         [](Api& api, int) {
             const Window w = bitmapWindow(api, openVolume(api), 0, 4112);
             // An incomplete bitmap still counts as a call that worked.
             return static_cast<BOOL>(w.ok || w.error == ERROR_MORE_DATA);
         }},
        {FaultCall::Extents, ERROR_CRC, ERROR_FILE_CORRUPT,
         [](Api& api, int) { return retrieval(api, openItem(api, "C:\\f"), 0).ok; }},
        {FaultCall::MoveClusters, ERROR_WRITE_FAULT, ERROR_WRITE_FAULT,
         [](Api& api, int i) {
             // Each attempt has its own target, 600, 610 and 620, because after the first move the
             // file itself occupies 600-604 and a second move there would fail without any fault.
             return moveFile(api, openVolume(api), openItem(api, "C:\\f"), 0, 600 + 10 * i, 5);
         }},
        {FaultCall::ReadBytes, ERROR_CRC, ERROR_READ_FAULT,
         [](Api& api, int) {
             std::uint8_t sector[512];
             DWORD read = 0;
             return api.ReadFile(openVolume(api), sector, 512, &read);
         }},
        {FaultCall::ReadContent, ERROR_CRC, ERROR_READ_FAULT,
         [](Api& api, int) { return static_cast<BOOL>(api.OpenTextFile("C:\\f") != INVALID_HANDLE_VALUE); }},
    };
    for (const Case& c : cases) {
        const int kind = static_cast<int>(c.call);
        auto memory = std::make_unique<MemoryVolume>(testing::plainVolume(1000));
        memory->addFile("f", {{100, 5}});
        auto faulty = std::make_unique<FaultyVolume>(std::move(memory));
        // The reference is taken before ownership passes to the Api; it is needed afterwards to
        // set the fault and to read the call count.
        FaultyVolume& volume = *faulty;
        MemoryDrive d(testing::plainVolume(10));
        // This takes the place of the fixture's own 10-cluster C:, so the actions reach the
        // wrapped volume and d.volume is no longer the one under test.
        d.api.mount('C', std::move(faulty));
        volume.failNth(c.call, 2, c.injected);
        EXPECT_TRUE(c.act(d.api, 0)) << kind;
        // Cleared so that the code checked next comes from the second attempt.
        d.api.SetLastError(0);
        EXPECT_FALSE(c.act(d.api, 1)) << kind;
        EXPECT_EQ(d.api.GetLastError(), c.seen) << kind;
        EXPECT_TRUE(c.act(d.api, 2)) << kind;
        // Three actions, three calls: the failed one is counted too, and neither mounting nor
        // opening handles added a call of this kind.
        EXPECT_EQ(volume.callCount(c.call), 3) << kind;
    }
}

}  // namespace
}  // namespace tw::platform::emulated
