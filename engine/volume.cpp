#include "engine/volume.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/records.h"

namespace tw::engine {

using platform::DWORD;
using platform::Handle;

namespace {

constexpr char kDevicePrefix[] = "\\\\.\\";

// Word i of a bitmap of `bytes` bytes, least significant bit first; a partial last word reads its
// missing bytes as zero, so nothing past the buffer is touched.
inline std::uint64_t bitmapWord(const std::uint8_t* bits, std::size_t bytes, std::size_t i) {
    const std::size_t at = i * 8;
    if (at + 8 <= bytes) return platform::getLe64(bits + at);
    std::uint64_t w = 0;
    for (std::size_t b = at; b < bytes; ++b) w |= static_cast<std::uint64_t>(bits[b]) << (8 * (b - at));
    return w;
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
                    std::vector<FreeRun>& list, std::size_t& k) {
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
    // Run length and cursor are 32-bit cluster numbers; unsigned arithmetic keeps a wrap defined.
    std::uint32_t runLength = static_cast<std::uint32_t>(counters[0]);
    std::uint32_t cursor = static_cast<std::uint32_t>(counters[1]);
    const std::int32_t high = static_cast<std::int32_t>(static_cast<std::uint64_t>(windowStart) >> 32);

    std::size_t bitCount = 0;
    if (bitmapSize > 0) bitCount = bitmapSize / 8 < 4096 ? static_cast<std::size_t>(bitmapSize) : 32768;
    const std::size_t bitmapBytes =
        windowBytes > platform::kVolumeBitmapHeaderSize ? windowBytes - platform::kVolumeBitmapHeaderSize : 0;
    // A window that claims more clusters than its buffer holds is read only as far as the buffer.
    bitCount = std::min(bitCount, bitmapBytes * 8);
    const std::uint8_t* bits = window + platform::kVolumeBitmapHeaderSize;

    // Slot k is the empty slot the previous window left (or the list's first slot). Runs are
    // appended behind the closed ones and the empty slot is put back at the end.
    list.resize(std::min(k, list.size()));
    const std::size_t need = list.size() + bitCount / 2 + 2;
    if (list.capacity() < need) list.reserve(std::max(need, list.capacity() * 2));

    auto close = [&] {
        list.push_back(
            FreeRun{static_cast<std::int32_t>(cursor), high, static_cast<std::int32_t>(runLength)});
        cursor += runLength;
        runLength = 0;
    };

    const std::size_t words = (bitCount + 63) / 64;
    for (std::size_t wi = 0; wi < words; ++wi) {
        const std::uint64_t used = bitmapWord(bits, bitmapBytes, wi);
        const unsigned valid = static_cast<unsigned>(std::min<std::size_t>(64, bitCount - wi * 64));
        // Whole words of one kind are the common case on real volumes.
        if (valid == 64) {
            if (used == ~std::uint64_t{0} && runLength == 0) {
                cursor += 64;
                continue;
            }
            if (used == 0) {
                runLength += 64;
                continue;
            }
        }
        unsigned pos = 0;
        while (pos < valid) {
            if (runLength != 0) {
                // Inside a free run: it ends at the next cluster in use.
                const std::uint64_t rest = used >> pos;
                const unsigned gap = rest == 0 ? 64 : static_cast<unsigned>(std::countr_zero(rest));
                if (gap >= valid - pos) {
                    runLength += valid - pos;
                    break;
                }
                runLength += gap;
                pos += gap;
                close();
            } else {
                // Clusters in use: the next free one starts a run.
                const std::uint64_t rest = ~used >> pos;
                const unsigned span = rest == 0 ? 64 : static_cast<unsigned>(std::countr_zero(rest));
                if (span >= valid - pos) {
                    cursor += valid - pos;
                    break;
                }
                cursor += span;
                pos += span;
                runLength = 1;  // the free cluster at pos
                ++pos;
            }
        }
    }

    if (!lastWindow) {
        k = list.size();
        list.emplace_back();
    } else {
        // The last run is stored; its length stays in the counter, as the cursor moves past it.
        if (runLength != 0) {
            list.push_back(
                FreeRun{static_cast<std::int32_t>(cursor), high, static_cast<std::int32_t>(runLength)});
            cursor += runLength;
        }
        k = list.size();
    }
    counters[0] = static_cast<std::int32_t>(runLength);
    counters[1] = static_cast<std::int32_t>(cursor);
}

std::vector<FreeRun> ReadFreeRuns(Engine& e, const std::string& drive, std::int32_t& total) {
    std::vector<FreeRun> list;
    const Handle volume = e.vs.VolumeHandle;
    if (volume == platform::INVALID_HANDLE_VALUE) return list;
    total = 0;
    list.resize(1);
    std::size_t k = 0;
    bool processed = false;
    std::int64_t start = 0;
    std::uint8_t in[platform::kVolumeBitmapInputSize];
    std::uint8_t window[kBitmapWindowBytes];
    for (;;) {
        e.yield();
        platform::putLe64(in, static_cast<std::uint64_t>(start));
        std::memset(window, 0, sizeof window);
        DWORD returned = 0;
        const bool ok = e.api.DeviceIoControl(volume, platform::FSCTL_GET_VOLUME_BITMAP, in, sizeof in,
                                              window, sizeof window, &returned) != 0;
        const bool more = !ok && e.api.GetLastError() == platform::ERROR_MORE_DATA;
        if (!ok && !more) {
            // Only the runs already closed: the open slot goes, and no window means no list.
            if (processed)
                list.resize(std::min(k, list.size()));
            else
                list.clear();
            return list;
        }
        if (total == 0)
            total = static_cast<std::int32_t>(platform::getLe32(window + platform::kBitmapSizeOffset));
        const std::size_t bytes = returned >= platform::kVolumeBitmapHeaderSize
                                      ? std::min<std::size_t>(returned, sizeof window)
                                      : sizeof window;
        AppendFreeRuns(e, window, bytes, !more, list, k);
        processed = true;
        start += kBitmapWindowClusters;
        if (!more) break;
    }
    return list;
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
