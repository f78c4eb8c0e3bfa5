#include "engine/volume.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "engine/bit_scan.h"
#include "engine/device_failure.h"
#include "platform/records.h"

namespace tw::engine {

using platform::DWORD;
using platform::Handle;

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";

// The capacity a list that needs `needed` slots grows to: twice what it has, or, once the list
// holds runs and a window past cluster 0 comes, what the density so far projects for the
// clusters that the window says the volume has (an eighth more), so that a scan from scratch
// grows its list once instead of copying it at every doubling. The projection is held to one
// record for every 96 clusters (a list no larger than the bitmap) and to 2^24 records, so that
// a window whose header lies costs no more than a bounded reservation.
std::size_t listRoom(std::size_t held, std::size_t needed, std::size_t capacity, std::int64_t windowStart,
                     std::size_t bitCount, std::int64_t bitmapSize) {
    std::size_t room = std::max(needed, capacity * 2);
    if (held == 0 || windowStart <= 0 || bitmapSize <= 0) return room;
    const double seen = static_cast<double>(windowStart) + static_cast<double>(bitCount);
    const double clusters = static_cast<double>(windowStart) + static_cast<double>(bitmapSize);
    const double limit = std::min(clusters / 96, static_cast<double>(std::size_t{1} << 24));
    const double projected = std::min(static_cast<double>(needed) * clusters / seen * 1.125, limit);
    if (projected > static_cast<double>(room)) room = static_cast<std::size_t>(projected);
    return room;
}

}  // namespace

Handle OpenVolume(Engine& e, const std::string& drive) {
    return e.api.CreateFileW(kDevicePrefix + drive, platform::GENERIC_READ,
                             platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING,
                             0);
}

void CloseVolume(Engine& e, Handle h) {
    if (h != platform::INVALID_HANDLE_VALUE) e.api.CloseHandle(h);
}

void AppendFreeRuns(Engine& e, const std::uint8_t* window, std::size_t windowBytes, bool lastWindow,
                    FreeRunList& list, std::size_t& k) {
    auto& counters = e.vs.ScanCounters;
    std::int64_t windowStart = 0;
    std::int64_t bitmapSize = 0;
    if (windowBytes >= platform::kVolumeBitmapHeaderSize) {
        windowStart = platform::getLe64s(window + platform::kBitmapStartingLcnOffset);
        bitmapSize = platform::getLe64s(window + platform::kBitmapSizeOffset);
    }
    if (windowStart == 0) {
        counters[0] = 0;
        counters[1] = 0;
    }
    // The open run's length L and the cursor C are 32-bit cluster numbers; unsigned arithmetic
    // keeps a wrap defined. Bit i of this window is cluster C + L + i, whatever the window says.
    const std::uint32_t openLength = static_cast<std::uint32_t>(counters[0]);
    const std::uint32_t cursor = static_cast<std::uint32_t>(counters[1]);
    const std::uint32_t origin = cursor + openLength;
    const std::int32_t high = static_cast<std::int32_t>(static_cast<std::uint64_t>(windowStart) >> 32);

    std::size_t bitCount = 0;
    if (bitmapSize > 0) bitCount = bitmapSize / 8 < 4096 ? static_cast<std::size_t>(bitmapSize) : 32768;
    const std::size_t bitmapBytes =
        windowBytes > platform::kVolumeBitmapHeaderSize ? windowBytes - platform::kVolumeBitmapHeaderSize : 0;
    // A window that claims more clusters than its buffer holds is read only as far as the buffer.
    bitCount = std::min(bitCount, bitmapBytes * 8);
    const std::uint8_t* bits = window + platform::kVolumeBitmapHeaderSize;

    // First pass: the positions where a cluster differs from the one before it, each one the
    // start or the end of a free run.
    std::array<std::uint16_t, kBitmapWindowClusters + bits::kEdgeSlack> edges;
    const std::uint64_t before =
        openLength != 0 ? 0 : 1;  // the cluster before bit 0: free inside an open run
    const std::size_t edgeCount = bits::findEdges(bits, bitmapBytes, bitCount, before, edges.data());

    // Second pass: edges alternate between run ends and run starts; the first one ends the run
    // that was open when the window began, if one was.
    if (k < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(k), list.end());
    const std::size_t at = list.size();
    const bool openAtStart = openLength != 0;
    const std::size_t closed = (edgeCount + (openAtStart ? 1 : 0)) / 2;
    if (list.capacity() < at + closed + 1)
        list.reserve(listRoom(at, at + closed + 1, list.capacity(), windowStart, bitCount, bitmapSize));
    std::size_t j = 0;
    std::uint32_t runStart = cursor;
    if (openAtStart && edgeCount > 0) {
        list.push_back(FreeRun{static_cast<std::int32_t>(runStart), high,
                               static_cast<std::int32_t>(origin + edges[0] - runStart)});
        j = 1;
    }
    const std::size_t pairs = (edgeCount - j) / 2;
    // The slots are grown unwritten and written once, in blocks, not first filled with zeros.
    bits::appendRuns(list, edges.data() + j, pairs, origin, high);
    // What is open at the end of the window.
    const bool openAtEnd = openAtStart ? edgeCount % 2 == 0 : edgeCount % 2 == 1;
    if (edgeCount > 0 && openAtEnd) runStart = origin + edges[edgeCount - 1];
    const std::uint32_t end = origin + static_cast<std::uint32_t>(bitCount);
    std::uint32_t runLength = openAtEnd ? end - runStart : 0;
    std::uint32_t newCursor = openAtEnd ? runStart : end;

    if (!lastWindow) {
        k = list.size();
        list.emplace_back();
    } else {
        // The last run is stored; its length stays in the counter, as the cursor moves past it.
        if (runLength != 0) {
            list.push_back(
                FreeRun{static_cast<std::int32_t>(newCursor), high, static_cast<std::int32_t>(runLength)});
            newCursor += runLength;
        }
        k = list.size();
    }
    counters[0] = static_cast<std::int32_t>(runLength);
    counters[1] = static_cast<std::int32_t>(newCursor);
}

// The last free-run read, kept: every window as it was read, what the scan carried into it, and
// where its runs lie. A read compares each new window with the kept one; a window that is the same
// and is entered with the same open run gives the same runs, so only the runs of the windows that
// changed (and of those that a changed open run reaches) are rebuilt. A scan from scratch writes
// every window's runs into one block, each window in as many slots as it has runs; a rebuilt
// window whose runs no longer fit its slots moves them to the end of a second list, with room to
// grow, so no other window's runs move.
struct FreeRunStore {
    struct Window {
        DWORD bytes = 0;     // as handed to AppendFreeRuns
        bool last = false;
        bool aside = false;  // its runs are in `aside`, not in `list`
        std::int32_t inLength = 0, inCursor = 0;    // the counters on entry (after a reset at cluster 0)
        std::int32_t outLength = 0, outCursor = 0;  // and on return
        std::size_t at = 0;     // where its runs start
        std::size_t count = 0;  // its runs
        std::size_t room = 0;   // the slots it has from `at` on
    };
    std::vector<std::uint8_t> bits;  // kBitmapWindowBytes per window, as last read
    std::vector<Window> windows;
    FreeRunList list;     // the block a scan from scratch wrote
    FreeRunList aside;    // the runs of windows that outgrew their slots in the block
    FreeRunList scratch;  // one rebuilt window's runs, or the block being joined anew
    FreeRuns runs;        // what the read hands out: the windows' runs in order
    bool valid = false;  // windows, list and aside describe one complete read
    bool readBefore = false;  // a read has been made with this store, kept or not
};

std::shared_ptr<FreeRunStore> Engine::makeFreeRunStore() {
    return std::make_shared<FreeRunStore>();
}

FreeRunList FreeRuns::list() const {
    FreeRunList out;
    out.reserve(size_);
    for (const Piece& p : pieces_) out.insert(out.end(), p.begin, p.end);
    return out;
}

namespace {

// Asks for the kept copy of a window ahead of the call that reads the new one, so that the
// comparison after it finds the copy in the cache instead of waiting on memory. The copy is asked
// for past the larger caches: a kept bitmap of many megabytes would otherwise push the volume's
// own bitmap out of them, and the call that reads it would wait on memory instead.
void prefetchWindow(const std::uint8_t* kept) {
#if defined(__GNUC__)
    for (std::size_t at = 0; at < kBitmapWindowBytes; at += 64) __builtin_prefetch(kept + at, 0, 0);
#else
    (void)kept;
#endif
}

// Once the windows moved aside hold more than an eighth of the block's slots, the runs are joined
// into one block again, so that the second list stays small beside the first and the runs stay in
// few pieces; the copy of the whole list that costs comes once for every eighth of it rebuilt.
bool asideTooLarge(const FreeRunStore& store) {
    return store.aside.size() > store.list.size() / 8 + 64;
}

void joinRuns(FreeRunStore& store) {
    std::size_t total = 0;
    for (const FreeRunStore::Window& w : store.windows) total += w.count;
    FreeRunList& block = store.scratch;
    block.clear();
    block.reserve(total);
    for (FreeRunStore::Window& w : store.windows) {
        const FreeRunList& home = w.aside ? store.aside : store.list;
        const std::size_t at = block.size();
        block.insert(block.end(), home.begin() + static_cast<std::ptrdiff_t>(w.at),
                     home.begin() + static_cast<std::ptrdiff_t>(w.at + w.count));
        w.at = at;
        w.room = w.count;
        w.aside = false;
    }
    store.list.swap(block);
    store.aside.clear();
}

}  // namespace

const FreeRuns& ReadFreeRuns(Engine& e, const std::string& drive, std::int32_t& total) {
    FreeRunStore& store = *e.freeRuns;
    FreeRunList& list = store.list;
    FreeRuns& runs = store.runs;
    runs.clear();
    const Handle volume = e.vs.VolumeHandle;
    if (volume == platform::INVALID_HANDLE_VALUE) {
        list.clear();
        store.aside.clear();
        store.valid = false;
        return runs;
    }
    total = 0;
    auto& counters = e.vs.ScanCounters;
    // Every window is read, held against the kept one and turned into runs before the next is
    // read, while it is still in the cache. With a kept read, a window's runs are kept where the
    // window and the open run entering it are the same and rebuilt where not; without one, or
    // past the kept read's last window, the scan goes on from scratch at the end of the block.
    bool kept = store.valid;
    const std::size_t keptWindows = kept ? store.windows.size() : 0;
    if (!kept) {
        list.assign(1, FreeRun{});
        store.aside.clear();
    }
    store.valid = false;  // until this read is complete
    // The first read keeps no copy of the windows, so that a caller who reads the free runs once
    // (the analysis) does not pay for a copy of the bitmap; the movers read them again and again,
    // and from their second read on the windows are kept.
    const bool keep = store.readBefore;
    store.readBefore = true;
    FreeRunStore::Window unkept;  // the figures of the window at hand, when nothing is kept
    bool fromScratch = !kept;     // some window's runs were appended to the block
    std::size_t k = 0;            // the block's next free slot, for a window read from scratch
    std::size_t read = 0;         // windows read successfully
    bool failed = false;
    std::int64_t start = 0;
    std::uint8_t in[platform::kVolumeBitmapInputSize];
    std::uint8_t window[kBitmapWindowBytes];
    for (;;) {
        e.yield();
        platform::putLe64(in, static_cast<std::uint64_t>(start));
        if (kept && read < keptWindows) prefetchWindow(store.bits.data() + read * kBitmapWindowBytes);
        DWORD returned = 0;
        const bool ok = e.api.DeviceIoControl(volume, platform::FSCTL_GET_VOLUME_BITMAP, in, sizeof in,
                                              window, sizeof window, &returned) != 0;
        bool more = !ok && e.api.GetLastError() == platform::ERROR_MORE_DATA;
        if (!ok && !more) {
            failed = true;  // that buffer is not used
            break;
        }
        // What the call did not report is cleared, so nothing of an earlier window is left in it.
        if (returned < sizeof window) std::memset(window + returned, 0, sizeof window - returned);
        if (total == 0)
            total = static_cast<std::int32_t>(platform::getLe32(window + platform::kBitmapSizeOffset));
        const std::size_t bytes = returned >= platform::kVolumeBitmapHeaderSize
                                      ? std::min<std::size_t>(returned, sizeof window)
                                      : sizeof window;
        // A window whose own size ends inside it is the last one, whatever the call says: a
        // volume that keeps asking for more would otherwise be read for ever.
        if (more && platform::getLe64s(window + platform::kBitmapSizeOffset) <= kBitmapWindowClusters)
            more = false;
        if (keep && read == 0 && store.windows.empty()) {
            // Room for the windows the first one announces, so the kept copy grows once.
            const std::int64_t size = platform::getLe64s(window + platform::kBitmapSizeOffset);
            const std::int64_t n = std::clamp<std::int64_t>(size / kBitmapWindowClusters + 1, 1, 1 << 20);
            store.bits.reserve(static_cast<std::size_t>(n) * kBitmapWindowBytes);
            store.windows.reserve(static_cast<std::size_t>(n));
        }
        if (kept && read >= keptWindows) {
            // More windows than the kept read had: from here on from scratch, after the block.
            kept = false;
            fromScratch = true;
            k = list.size();
        }
        bool same = false;
        if (keep && store.windows.size() <= read) {
            store.windows.emplace_back();
            store.bits.insert(store.bits.end(), window, window + sizeof window);
        } else if (keep) {
            std::uint8_t* copy = store.bits.data() + read * kBitmapWindowBytes;
            const FreeRunStore::Window& w = store.windows[read];
            same = kept && w.bytes == bytes && w.last == !more && std::memcmp(copy, window, sizeof window) == 0;
            if (!same) std::memcpy(copy, window, sizeof window);
        }
        FreeRunStore::Window& w = keep ? store.windows[read] : unkept;
        w.bytes = static_cast<DWORD>(bytes);
        w.last = !more;
        // The counters the window is entered with (reset at cluster 0).
        const bool atZero = bytes >= platform::kVolumeBitmapHeaderSize &&
                            platform::getLe64s(window + platform::kBitmapStartingLcnOffset) == 0;
        const std::int32_t inLength = atZero ? 0 : counters[0];
        const std::int32_t inCursor = atZero ? 0 : counters[1];
        if (!kept) {
            const std::size_t before = k;
            AppendFreeRuns(e, window, bytes, w.last, list, k);
            w.aside = false;
            w.at = before;
            w.count = w.room = k - before;
        } else if (same && w.inLength == inLength && w.inCursor == inCursor) {
            counters[0] = w.outLength;
            counters[1] = w.outCursor;
        } else {
            // Rebuilt in the scratch list, then put in the window's slots; runs that no longer
            // fit them go to the end of the second list, with room for a few more.
            FreeRunList& scratch = store.scratch;
            scratch.assign(1, FreeRun{});
            std::size_t count = 0;  // a non-final window leaves its open slot at count
            AppendFreeRuns(e, window, bytes, w.last, scratch, count);
            if (count > w.room) {
                w.aside = true;
                w.at = store.aside.size();
                w.room = count + count / 4 + 4;
                growUnwritten(store.aside, w.room);
            }
            FreeRunList& home = w.aside ? store.aside : list;
            std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count),
                      home.begin() + static_cast<std::ptrdiff_t>(w.at));
            w.count = count;
        }
        w.inLength = inLength;
        w.inCursor = inCursor;
        w.outLength = counters[0];
        w.outCursor = counters[1];
        ++read;
        start += kBitmapWindowClusters;
        if (!more) break;
    }
    // Only the runs closed so far when the scan stopped on a failed call; nothing without a
    // window. The block ends with the last window's runs, not with an open slot.
    if (fromScratch) list.resize(read == 0 ? 0 : std::min(k, list.size()));
    store.windows.resize(keep ? read : 0);
    store.bits.resize(store.windows.size() * kBitmapWindowBytes);
    store.valid = keep && !failed;
    if (store.valid && asideTooLarge(store)) joinRuns(store);
    if (keep) {
        for (const FreeRunStore::Window& w : store.windows)
            runs.append((w.aside ? store.aside : list).data() + w.at, w.count);
    } else {
        runs.append(list.data(), list.size());
    }
    return runs;
}

bool QueryNtfsVolumeData(Engine& e, const std::string& drive, std::array<std::uint8_t, 96>& record) {
    platform::IoStatusBlock iosb;
    return e.api.NtFsControlFile(e.vs.VolumeHandle, &iosb, platform::FSCTL_GET_NTFS_VOLUME_DATA, nullptr, 0,
                                 record.data(),
                                 static_cast<DWORD>(record.size())) == platform::STATUS_SUCCESS;
}

void ReadMftZone(Engine& e, const std::string& drive) {
    std::array<std::uint8_t, 96> record{};
    if (!QueryNtfsVolumeData(e, drive, record)) return;
    e.vs.MftZoneStart =
        static_cast<std::int32_t>(platform::getLe32(record.data() + platform::kNtfsMftZoneStartOffset));
    e.vs.MftZoneEnd =
        static_cast<std::int32_t>(platform::getLe32(record.data() + platform::kNtfsMftZoneEndOffset));
}

void ReadVolumeSectors(Engine& e, std::uint64_t sector, std::int32_t count) {
    VolumeState& vs = e.vs;
    vs.SectorIoFailed = false;
    vs.SectorNumber = sector;
    vs.SectorIoHandle =
        e.api.CreateFileW(vs.VolumeDevicePath, platform::GENERIC_READ | platform::GENERIC_WRITE,
                          platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    if (vs.SectorIoHandle == platform::INVALID_HANDLE_VALUE) {
        vs.SectorIoFailed = true;
        return;
    }
    auto finish = [&](bool failed) {
        if (failed) vs.SectorIoFailed = true;
        e.api.CloseHandle(vs.SectorIoHandle);
        vs.SectorIoHandle = platform::INVALID_HANDLE_VALUE;
    };
    if (count < 0 || vs.BytesPerSector < 0) return finish(true);
    const std::uint64_t offset = sector * static_cast<std::uint64_t>(vs.BytesPerSector);
    platform::LONG highPart = static_cast<platform::LONG>(offset >> 32);
    // A low half of all bits set is a valid position; only the last error tells a failure apart.
    e.api.SetLastError(platform::ERROR_SUCCESS);
    const DWORD low =
        e.api.SetFilePointer(vs.SectorIoHandle, static_cast<platform::LONG>(offset & 0xFFFFFFFFu), &highPart,
                             platform::FILE_BEGIN);
    if (low == platform::INVALID_SET_FILE_POINTER && e.api.GetLastError() != platform::ERROR_SUCCESS)
        return finish(true);
    vs.SectorReadBuffer.assign(static_cast<std::size_t>(count), 0);
    DWORD read = 0;
    const bool ok =
        e.api.ReadFile(vs.SectorIoHandle, vs.SectorReadBuffer.data(), static_cast<DWORD>(count), &read) != 0;
    // The buffer holds exactly the bytes read; a short read is a failure, so no caller takes a
    // text from bytes that never came.
    if (read < vs.SectorReadBuffer.size()) vs.SectorReadBuffer.resize(read);
    finish(!ok || read < static_cast<DWORD>(count));
}

}  // namespace tw::engine
