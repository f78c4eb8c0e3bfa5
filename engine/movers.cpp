#include "engine/movers.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "engine/device_failure.h"
#include "engine/layout.h"
#include "engine/piece_forecast.h"
#include "engine/rounding.h"
#include "engine/volume.h"
#include "platform/records.h"

namespace tw::engine {

using platform::DWORD;
using platform::Handle;

namespace {

enum class Mover { Beyond, Toward, Into, Defrag, Mft };

// Files of this many extents that no run can hold are moved piece by piece.
constexpr std::int32_t kPieceByPieceExtents = 12;

const char* prefixOf(Mover m) {
    switch (m) {
        case Mover::Beyond:
            return "MVE:can't move: ";
        case Mover::Toward:
            return "OPT:can't move: ";
        case Mover::Into:
            return "PRF:can't move: ";
        default:
            return "DFR:can't move: ";
    }
}

std::int64_t runStart(const FreeRun& r) {
    return static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.StartHigh)) << 32) |
        static_cast<std::uint32_t>(r.Start));
}

// The clusters that hold the first 16 KB of the master file table, counted in 512-byte sectors.
std::int32_t mftHead(const VolumeState& vs) {
    const std::int64_t clusterBytes = std::int64_t{vs.SectorsPerCluster} * 512;
    if (clusterBytes <= 0 || clusterBytes >= 16384) return 1;
    return roundHalfEven32(16384.0 / static_cast<double>(clusterBytes));
}

// The first of the largest runs: its start and length (0 when the list is empty).
void largestRun(const FreeRuns& runs, std::int64_t& start, std::int32_t& length) {
    start = 0;
    length = 0;
    for (const FreeRun& r : runs)
        if (r.Length > length) {
            length = r.Length;
            start = runStart(r);
        }
}

// The cluster that holds file cluster vcn now: -1 in a stretch without clusters or past the end.
std::int32_t lcnAt(const FileLayout& layout, std::int64_t vcn) {
    std::int64_t first = 0;
    for (const FileExtent& x : layout.Extents) {
        if (vcn < x.NextVcn) return x.Lcn < 0 ? -1 : low32(x.Lcn + (vcn - first));
        first = x.NextVcn;
    }
    return -1;
}

// Moving a file in pieces no larger than the ones it has rewrites it for nothing (and a second
// pass would do it again): it is worth it only when the file ends up in fewer pieces. A move that
// would move nothing at all (no free run, or a first piece the shadow-copy rule refuses) is left
// to the loop, which says so in its own words.
bool piecesWorthMoving(Engine& e, const FileLayout& layout, const FreeRuns& runs, std::int64_t firstVcn,
                       std::int32_t largest) {
    const std::int32_t pieces = PieceCount(layout);
    std::int64_t clusters = 0;  // on the volume, stretches without clusters left out
    std::int64_t vcn = 0;
    for (const FileExtent& x : layout.Extents) {
        if (x.Lcn >= 0 && x.NextVcn > vcn) clusters += x.NextVcn - vcn;
        vcn = std::max(vcn, x.NextVcn);
    }
    // The largest free run is no longer than the file's average piece.
    if (largest > 0 && std::int64_t{largest} * pieces <= clusters) return false;
    const auto align = [&e](std::int32_t c, std::int32_t t, std::int32_t n) { return VssAlignment(e, c, t, n); };
    const PieceForecast forecast = ForecastPieceByPiece(layout, runs, firstVcn, align);
    return !forecast.piecesAfter || *forecast.piecesAfter < forecast.piecesBefore;
}

void moveFile(Engine& e, const std::string& path, Mover mover, bool flag) {
    VolumeState& vs = e.vs;
    const std::string prefix = prefixOf(mover);
    if (mover != Mover::Defrag && e.window && !e.window->silent()) e.window->setFileBoxCaption(path);

    std::int32_t total = 0;
    // The engine's kept list: valid until the next read, which only the piece-by-piece loop makes.
    const FreeRuns* runs = &ReadFreeRuns(e, path.substr(0, 2), total);
    const FileLayout layout = ReadFileLayout(e, path, false, false);
    if (mover == Mover::Defrag && layout.ExtentCount < 2) return;
    if (mover == Mover::Mft && layout.ExtentCount <= (flag ? 1 : 5)) return;

    const Handle file = OpenItem(e, path, 0);
    if (file == platform::INVALID_HANDLE_VALUE) {
        // The error text is asked for only when it is written: a failing formatter shows a box.
        if (vs.DebugEnabled) e.debug(prefix + path + ", last dll_err:" + e.errorText(e.api.GetLastError()));
        return;
    }
    // A file without extents has no length and no start: the first rule that needs them gives up
    // on the file as on one that does not open.
    const bool hasExtents = !layout.Extents.empty();
    auto giveUp = [&] {
        if (vs.DebugEnabled) e.debug(prefix + path + ", last dll_err:" + e.errorText(e.api.GetLastError()));
        e.api.CloseHandle(file);
    };
    // The storage failed under the move: no other run can help, and the log tells the real error.
    auto deviceFailed = [&](DWORD code) {
        if (vs.DebugEnabled) e.debug(prefix + path + ", last dll_err:" + e.errorText(code));
        e.api.CloseHandle(file);
    };
    const std::int32_t n = hasExtents ? low32(layout.Extents.back().NextVcn) : 0;
    const std::int32_t c = hasExtents ? low32(layout.Extents.front().Lcn) : -1;
    const std::int32_t endReserved = vs.EndReserved;
    const std::int32_t head = mover == Mover::Mft ? mftHead(vs) : 0;
    const bool isVolumeMft = mover == Mover::Into && path == vs.DriveRoot.substr(0, 2) + "\\$MFT";

    std::int64_t bestStart = 0;
    std::int32_t bestLength = 0;
    bool alignmentComputed = false;
    std::int32_t lastAlignment = 0;
    for (const FreeRun& r : *runs) {
        if (mover == Mover::Defrag || mover == Mover::Mft)
            if (r.Length > bestLength) {
                bestLength = r.Length;
                bestStart = runStart(r);
            }
        bool placeFits = false;
        bool noRunLeft = false;
        switch (mover) {
            case Mover::Beyond:
                placeFits = r.Start > endReserved;
                break;
            case Mover::Toward:
                e.yield();
                // A file in the reserve stays (one without extents starts nowhere, before it); and
                // no run further down lies before the file.
                noRunLeft = c < endReserved || (r.Start > endReserved && c > endReserved && c <= r.Start);
                placeFits = r.Start > endReserved && c > endReserved;
                break;
            case Mover::Into:
                placeFits = r.Start < endReserved;
                break;
            case Mover::Defrag:
                placeFits = true;
                break;
            case Mover::Mft:
                placeFits = flag && r.Start < endReserved && c > endReserved;
                break;
        }
        if (noRunLeft) break;
        if (!placeFits) continue;
        if (!hasExtents) return giveUp();
        if (r.Length < n) continue;

        std::int64_t target = runStart(r);
        std::int64_t startVcn = 0;
        std::int32_t count = n;
        if (isVolumeMft) {
            startVcn = 16;
            count = n - 16;
        } else if (mover == Mover::Mft) {
            startVcn = head;
            count = n - head;
        }
        const std::int32_t a = VssAlignment(e, c, low32(target), count);
        alignmentComputed = true;
        lastAlignment = a;
        if (a >= 1 && a <= 3) {
            if (!vs.DebugEnabled) continue;
            e.debug(prefix + path + " - vss_safe: " + std::to_string(a));
            e.api.CloseHandle(file);
            return;
        }
        if (a >= 4) target += a - 3;
        // A file no longer than its kept head has nothing to move.
        if (count <= 0) continue;
        const DWORD moved = MoveClusters(e, vs.VolumeHandle, file, startVcn, count, target);
        if (moved == 0) {
            e.moved.clusters += count;
            ++e.moved.items;
            e.api.CloseHandle(file);
            return;
        }
        if (vs.VolumeFailure != platform::ERROR_SUCCESS) return deviceFailed(moved);
    }
    switch (mover) {
        case Mover::Beyond:
        case Mover::Into:
            e.api.CloseHandle(file);
            e.debug(prefix + path + ", prolly no gap");
            return;
        case Mover::Toward:
            e.api.CloseHandle(file);
            if (!alignmentComputed || lastAlignment == 0) e.debug(prefix + path + ", prolly no gap");
            return;
        case Mover::Defrag:
        case Mover::Mft:
            break;
    }
    auto noGap = [&] {
        e.api.CloseHandle(file);
        if (mover == Mover::Defrag)
            e.debug("DFR:can't move: " + path + ", prolly no gap");
        else if (vs.DebugEnabled)
            e.debug("DFR:can't move: " + path + ", prolly no gap" +
                    ", last dll_err:" + e.errorText(e.api.GetLastError()));
    };
    if (layout.ExtentCount < kPieceByPieceExtents) return noGap();
    if (!piecesWorthMoving(e, layout, *runs, head, bestLength)) return noGap();

    // Piece by piece: each piece fills the largest free run of the moment. In VSS safe mode each
    // piece keeps the alignment of its own first cluster, as a whole move keeps the file's: a piece
    // the rule refuses ends the move (on a volume of one sector per cluster that is the first), and
    // a shifted piece is shortened so that it still ends inside its run.
    e.debug("DFR:partial_mv: " + path + " extents: " + std::to_string(layout.ExtentCount));
    std::int64_t vcn = mover == Mover::Mft ? head : 0;
    bool movedPiece = false;
    for (;;) {
        e.yield();
        if (bestLength == 0) break;
        const std::int32_t current = lcnAt(layout, vcn);
        const std::int32_t a = VssAlignment(e, current, low32(bestStart), bestLength);
        if (a >= 1 && a <= 3) {
            e.debug(prefix + path + " - vss_safe: " + std::to_string(a));
            break;
        }
        std::int64_t target = bestStart;
        std::int32_t count = bestLength;
        if (a >= 4) {
            target += a - 3;
            count -= a - 3;
            const std::int32_t shortened = VssAlignment(e, current, low32(target), count);
            if (shortened != 0) {
                e.debug(prefix + path + " - vss_safe: " + std::to_string(shortened));
                break;
            }
        }
        const DWORD result = MoveClusters(e, vs.VolumeHandle, file, vcn, count, target);
        if (result != 0 && vs.VolumeFailure != platform::ERROR_SUCCESS) return deviceFailed(result);
        if (result == 0) {
            // The last piece may ask for more than is left; only the clusters that exist move.
            e.moved.clusters += std::min<std::int64_t>(count, n - vcn);
            if (!movedPiece) ++e.moved.items;
            movedPiece = true;
        }
        if (result != 0 || vs.StopRequested) break;
        e.debug("DFR:partial_mv: " + path + "-" + std::to_string(vcn) + "-" + std::to_string(count) +
                "-ret:" + std::to_string(result));
        vcn += count;
        runs = &ReadFreeRuns(e, path.substr(0, 2), total);
        largestRun(*runs, bestStart, bestLength);
        if (vcn >= n) break;
    }
    e.api.CloseHandle(file);
}

}  // namespace

DWORD MoveClusters(Engine& e, Handle volume, Handle file, std::int64_t startVcn, std::int32_t count,
                   std::int64_t startLcn) {
    if (e.window) e.window->setMoveLamp(platform::kLampOn);
    e.yield();
    platform::MoveFileData move;
    move.fileHandle = static_cast<std::uint32_t>(file);
    move.startingVcn = startVcn;
    move.startingLcn = startLcn;
    move.clusterCount = static_cast<std::uint32_t>(count);
    const auto record = platform::encodeMoveFileData(move);
    DWORD returned = 0;
    const bool ok = e.api.DeviceIoControl(volume, platform::FSCTL_MOVE_FILE, record.data(),
                                          static_cast<DWORD>(record.size()), nullptr, 0, &returned) != 0;
    DWORD result = ok ? 0 : e.api.GetLastError();
    // A refused move is never reported as a success, even when the platform left no error code.
    if (!ok && result == 0) result = platform::ERROR_INVALID_FUNCTION;
    // The volume of the move decides: the file's drive.
    NoteMoveFailure(e, e.vs.DriveRoot, result);
    if (e.window) e.window->setMoveLamp(platform::kLampOff);
    e.yield();
    return result;
}

void MoveBeyondReserve(Engine& e, const std::string& path) {
    moveFile(e, path, Mover::Beyond, false);
}
void MoveTowardFront(Engine& e, const std::string& path) {
    moveFile(e, path, Mover::Toward, false);
}
void MoveIntoReserve(Engine& e, const std::string& path) {
    moveFile(e, path, Mover::Into, false);
}
void DefragmentFile(Engine& e, const std::string& path) {
    moveFile(e, path, Mover::Defrag, false);
}
void DefragmentMft(Engine& e, const std::string& path, bool flag) {
    moveFile(e, path, Mover::Mft, flag);
}

std::int32_t VssAlignment(Engine& e, std::int32_t current, std::int32_t target, std::int32_t count) {
    const std::int32_t spc = e.vs.SectorsPerCluster;
    if (!e.vs.VssSafeMode || spc > 8) return 0;
    if (spc < 2) return 3;
    const std::int32_t unit = roundHalfEven32(16.0 / spc);
    // The sums are 32-bit: one that does not fit is the arithmetic failure.
    constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    const std::int64_t scaled = std::int64_t{count} * 16;
    if (scaled > kMax || scaled < kMin || unit == 0) return 2;
    if (static_cast<double>(scaled) / spc <= 16.0) return 1;
    const std::int64_t d = std::int64_t{target} - current;
    if (d > kMax || d < kMin) return 2;
    const std::int64_t rest = d % unit;  // the sign of d
    if (rest == 0) return 0;
    if (d > 0) return static_cast<std::int32_t>(unit - rest + 3);
    return static_cast<std::int32_t>(-rest + 3);
}

}  // namespace tw::engine
