#include "analysis/cluster_map.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "analysis/workbench.h"
#include "analysis/working_window.h"
#include "analysis/zones.h"
#include "engine/device_failure.h"
#include "engine/layout.h"
#include "engine/rounding.h"
#include "platform/records.h"

namespace tw::analysis {

namespace {

using platform::Color;

// Keeps the window's count of drawings in progress right on every way out.
class DrawingInProgress {
  public:
    explicit DrawingInProgress(defrag& w) : w_(w) { ++w_.mapDrawDepth; }
    ~DrawingInProgress() { --w_.mapDrawDepth; }
    DrawingInProgress(const DrawingInProgress&) = delete;
    DrawingInProgress& operator=(const DrawingInProgress&) = delete;

  private:
    defrag& w_;
};

// One full-height line in colour c with a pen of its own, the previous pen restored after it.
void drawColumn(platform::PictureBox& pic, int x, Color c) {
    const std::uint32_t pen = pic.CreatePen(0, 1, c);
    const std::uint32_t previous = pic.SelectObject(pen);
    pic.MoveToEx(x, 0);
    pic.LineTo(x, pic.scaleHeight());
    pic.SelectObject(previous);
    pic.DeleteObject(pen);
}

// Marks every element of one candidate list; the list may be refilled by a handler that runs
// inside a yield, so it is indexed afresh on every step.
void markList(Workbench& wb, const std::vector<std::string>& list, Color c) {
    platform::PictureBox& pic = wb.window.Picdepartvolume;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i % 100 == 0) pic.Refresh();
        wb.yield();
        if (i >= list.size()) break;
        const std::string path = list[i];
        if (path.empty()) continue;
        std::int32_t clus = engine::FirstAllocatedCluster(wb.engine, path);
        teken_plaatje(wb, clus, c);
    }
}

std::string driveOf(const engine::VolumeState& vs) {
    return vs.DriveRoot.substr(0, 2);
}

}  // namespace

// Where the compiler can pick a variant at load time, the processor's own population count is
// used when it has one; the portable variant counts the same bits.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define TW_WITH_POPCNT_VARIANT __attribute__((target_clones("popcnt", "default")))
#else
#define TW_WITH_POPCNT_VARIANT
#endif

TW_WITH_POPCNT_VARIANT
std::uint64_t CountUsedBits(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kFull = ~std::uint64_t{0};
    std::uint64_t a = 0, b = 0, c = 0, d = 0;
    std::size_t i = 0;
    // Blocks of four words: free and fully used blocks (most of a real bitmap) are counted
    // without looking at their bits; four independent sums keep the counts from waiting on
    // each other.
    for (; i + 32 <= n; i += 32) {
        std::uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        if ((w[0] | w[1] | w[2] | w[3]) == 0) continue;
        if ((w[0] & w[1] & w[2] & w[3]) == kFull) {
            a += 256;
            continue;
        }
        a += static_cast<std::uint64_t>(std::popcount(w[0]));
        b += static_cast<std::uint64_t>(std::popcount(w[1]));
        c += static_cast<std::uint64_t>(std::popcount(w[2]));
        d += static_cast<std::uint64_t>(std::popcount(w[3]));
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        a += static_cast<std::uint64_t>(std::popcount(w));
    }
    for (; i < n; ++i) a += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(p[i])));
    return a + b + c + d;
}

Color ColumnColor(std::uint64_t used, std::int64_t bytesPerColumn) {
    if (bytesPerColumn <= 0) return kMapFree;
    // The used fraction is single precision, and so is the blend.
    const float f = static_cast<float>(used) / static_cast<float>(8 * bytesPerColumn);
    const float blend[3] = {
        static_cast<float>(platform::colorRed(kMapUsed)) * f +
            static_cast<float>(platform::colorRed(kMapFree)) * (1 - f),
        static_cast<float>(platform::colorGreen(kMapUsed)) * f +
            static_cast<float>(platform::colorGreen(kMapFree)) * (1 - f),
        static_cast<float>(platform::colorBlue(kMapUsed)) * f +
            static_cast<float>(platform::colorBlue(kMapFree)) * (1 - f),
    };
    return platform::rgb(roundHalfEven32(blend[0]), roundHalfEven32(blend[1]), roundHalfEven32(blend[2]));
}

MapResult RefreshVolumeMap(Workbench& wb, const std::string& drive) {
    platform::Api& api = wb.api();
    platform::Toolkit& tk = wb.tk();
    const int style = platform::vbOKOnly | platform::vbCritical;
    const platform::Handle h =
        api.CreateFileW("\\\\.\\" + drive, platform::GENERIC_READ,
                        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
    if (h == platform::INVALID_HANDLE_VALUE) {
        tk.MsgBox("Error opening the drive.\r\nClose some applications and try again.", style, tk.app.title);
        return MapResult::OpenFailed;
    }

    const std::int32_t n = ComputeVolumeZones(wb.engine, drive);
    if (n <= 0) {
        api.CloseHandle(h);
        wb.vs().MapReadFailed = true;
        tk.MsgBox("Error reading the drive information.", style, tk.app.title);
        return MapResult::NoClusters;
    }

    // Header, the bitmap of n clusters, and room to spare: n \ 8 + 17 bytes.
    const std::size_t bitmapBytes = static_cast<std::size_t>(n / 8) + 1;
    std::vector<std::uint8_t> buffer(platform::kVolumeBitmapHeaderSize + bitmapBytes, 0);
    std::uint8_t input[platform::kVolumeBitmapInputSize] = {};
    platform::DWORD returned = 0;
    const platform::BOOL ok =
        api.DeviceIoControl(h, platform::FSCTL_GET_VOLUME_BITMAP, input, sizeof input, buffer.data(),
                            static_cast<platform::DWORD>(buffer.size()), &returned);
    const platform::DWORD error = ok ? platform::ERROR_SUCCESS : api.GetLastError();
    api.CloseHandle(h);
    if (!ok) {
        // During a pass a failing device ends the pass, which names the volume and the failure;
        // one failure gets one message.
        if (wb.passRunning && engine::IsDeviceFailure(error)) {
            engine::NoteDeviceFailure(wb.engine, error);
        } else {
            wb.vs().MapReadFailed = true;
            tk.MsgBox("Error reading the drive information.", style, tk.app.title);
        }
        return MapResult::ReadFailed;
    }

    MapBitmap bitmap;
    bitmap.StartingLcn = platform::getLe64s(buffer.data() + platform::kBitmapStartingLcnOffset);
    bitmap.BitmapSize = platform::getLe64s(buffer.data() + platform::kBitmapSizeOffset);
    bitmap.bits.assign(bitmapBytes + 16, 0);
    std::memcpy(bitmap.bits.data(), buffer.data() + platform::kVolumeBitmapHeaderSize, bitmapBytes);
    DrawVolumeMap(wb, bitmap);
    return MapResult::Drawn;
}

void DrawVolumeMap(Workbench& wb, const MapBitmap& bitmap) {
    defrag& w = wb.window;
    DrawingInProgress busy(w);
    platform::PictureBox& pic = w.Picdepartvolume;
    engine::VolumeState& vs = wb.vs();

    pic.Cls();
    const std::int64_t width = pic.scaleWidth();
    const std::int64_t bytes = static_cast<std::int64_t>(bitmap.bits.size());
    std::int64_t bytesPerColumn = width > 0 ? bytes / width : 0;
    std::int64_t columns = width;
    if (bytesPerColumn == 0) {
        // A bitmap shorter than the picture is wide (a floppy disk): one column per byte.
        bytesPerColumn = 1;
        columns = std::min(width, bytes);
    }
    // Cluster numbers are 32-bit, so a column never needs to stand for more of them.
    w.ClustersPerColumn = static_cast<std::int32_t>(std::min<std::int64_t>(8 * bytesPerColumn, INT32_MAX));

    w.LblRedraw.setForeColor(platform::kLampOn);
    wb.yield();

    for (std::int64_t x = 0; x < columns; ++x) {
        const std::uint64_t used =
            CountUsedBits(bitmap.bits.data() + x * bytesPerColumn, static_cast<std::size_t>(bytesPerColumn));
        drawColumn(pic, static_cast<int>(x), ColumnColor(used, bytesPerColumn));
        if (x % 10 == 0) pic.Refresh();
    }
    pic.Refresh();

    // The MFT zone, one mark per eighth of a column. The figures may change while the marks
    // yield (a nested refresh), so they are read once. Marks past the right edge would draw
    // nothing (a small volume shows the zone of a larger one queried before), so they stop there.
    const std::int64_t zoneStart = vs.MftZoneStart;
    const std::int64_t zoneEnd = vs.MftZoneEnd;
    const double pastEdge = (static_cast<double>(width) + 0.5) * w.ClustersPerColumn;
    for (std::int64_t c = zoneStart; c <= zoneEnd && c < pastEdge; c += bytesPerColumn) {
        wb.yield();
        std::int32_t clus = static_cast<std::int32_t>(c);
        teken_plaatje(wb, clus, kMapMftZone);
        wb.yield();
    }

    if (vs.FileSystemName == "NTFS") {
        const engine::FileLayout mft = engine::ReadFileLayout(wb.engine, driveOf(vs) + "\\$MFT", true, true);
        const std::int64_t step = w.ClustersPerColumn;
        std::int64_t previousVcn = 0;
        for (const engine::FileExtent& extent : mft.Extents) {
            const std::int64_t start = static_cast<std::int32_t>(static_cast<std::uint32_t>(extent.Lcn));
            const std::int64_t length = extent.NextVcn - previousVcn;
            previousVcn = extent.NextVcn;
            for (std::int64_t c = start; c <= start + length && c < pastEdge; c += step) {
                wb.yield();
                std::int32_t clus = static_cast<std::int32_t>(c);
                teken_plaatje(wb, clus, kMapMft);
                wb.yield();
            }
        }
    }

    pic.Refresh();
    wb.yield();
    w.LblRedraw.setForeColor(platform::kLampOff);
    wb.yield();
}

void teken_plaatje(Workbench& wb, std::int32_t& clus, Color kleurtje) {
    defrag& w = wb.window;
    // Before the first base drawing there is no column width to divide by.
    if (w.ClustersPerColumn <= 0) return;
    const std::int64_t x =
        roundHalfEven(static_cast<double>(clus) / static_cast<double>(w.ClustersPerColumn));
    if (x < 0 || x >= w.Picdepartvolume.scaleWidth()) return;
    drawColumn(w.Picdepartvolume, static_cast<int>(x), kleurtje);
}

void RedrawMap(Workbench& wb) {
    defrag& w = wb.window;
    DrawingInProgress busy(w);
    engine::VolumeState& vs = wb.vs();
    w.LblRedraw.setForeColor(platform::kLampOn);
    wb.yield();
    RefreshVolumeMap(wb, driveOf(vs));
    if (vs.ClassesReady) {
        markList(wb, vs.PrefetchFiles, kMapSysArea);
        markList(wb, vs.DirsToMove, kMapSysArea);
        markList(wb, vs.OptimizeFiles, kMapOptimize);
    }
    markList(wb, vs.FragmentedList.path, kMapDefrag);
    w.Picdepartvolume.Refresh();
    wb.yield();
    w.Picdepartvolume.Refresh();
    w.LblRedraw.setForeColor(platform::kLampOff);
    wb.yield();
}

}  // namespace tw::analysis
