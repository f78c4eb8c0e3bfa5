/*
 * Walks a folder tree depth first, tallies its files, directories and fragments, and then adds the
 * free space of the volume. CountVolumeFigures fetches the cluster size before the walk, because
 * item multiplies by it for directories. Counter holds a reference to the caller's result, so
 * walk, item and stopNow all write to one VolumeFigures. A stopped walk still has its list sorted
 * and its free space read.
 */
#include "analysis/volume_figures.h"

#include <algorithm>

#include "engine/layout.h"
#include "engine/volume.h"
#include "platform/records.h"

namespace tw::analysis {

namespace {

struct Counter {
    engine::Engine& e;
    const CountRules& rules;
    VolumeFigures& out;

    void item(const std::string& path, bool directory, std::uint64_t size) {
        ++(directory ? out.directories : out.files);
        const engine::FileLayout layout = engine::ReadFileLayoutQuiet(e, path, false);
        if (!layout.Opened) {
            // An empty file has no layout either; only an item that does not open is unreadable.
            if (!opens(path)) ++out.unreadable;
            return;
        }
        const std::int32_t pieces = rules.fragmentsOf ? rules.fragmentsOf(layout) : ContiguousPieces(layout);
        if (pieces <= 1 || (rules.excluded && rules.excluded(path))) return;
        ItemFigures f;
        f.path = path;
        f.directory = directory;
        f.fragments = pieces;
        std::int64_t clusters = 0, previous = 0;
        // NextVcn is the cluster after the extent, so a length is the difference from the extent
        // before. NextVcn 8, 24, 32 with Lcn 100, -1, 300 gives 8 + 8 = 16 clusters and
        // firstCluster 100.
        for (const engine::FileExtent& x : layout.Extents) {
            if (x.Lcn >= 0) {
                clusters += x.NextVcn - previous;
                if (f.firstCluster < 0) f.firstCluster = x.Lcn;
            }
            // Stretches without clusters advance this too; otherwise the last extent of that
            // example would count 24 clusters instead of 8.
            previous = x.NextVcn;
        }
        f.size = directory ? static_cast<std::uint64_t>(clusters) * out.clusterBytes : size;
        out.fragments += pieces;
        out.mostFragments = std::max(out.mostFragments, pieces);
        out.fragmented.push_back(std::move(f));
    }

    bool stopNow() {
        if (!out.stopped && rules.stop && rules.stop()) out.stopped = true;
        return out.stopped;
    }

    bool opens(const std::string& path) {
        const platform::Handle h = engine::OpenItem(e, path, 0);
        if (h == platform::INVALID_HANDLE_VALUE) return false;
        e.api.CloseHandle(h);
        return true;
    }

    // dir must end in a backslash, since the pattern and the names are appended directly. Each
    // level keeps its search handle open while it recurses.
    void walk(const std::string& dir) {
        platform::FindDataBuffer fd{};
        const platform::Handle search = e.api.FindFirstFileW(dir + "*", fd.data());
        // Nothing to match is an empty folder; any other failure leaves its contents out, and
        // the folder counts as unreadable, as the walk of a pass counts it.
        if (search == platform::INVALID_HANDLE_VALUE) {
            const platform::DWORD error = e.api.GetLastError();
            if (error != platform::ERROR_FILE_NOT_FOUND && error != platform::ERROR_NO_MORE_FILES)
                ++out.unreadable;
            return;
        }
        for (bool first = true;; first = false) {
            if (!first && e.api.FindNextFileW(search, fd.data()) == 0) {
                if (e.api.GetLastError() != platform::ERROR_NO_MORE_FILES) ++out.unreadable;
                break;
            }
            const platform::DWORD attributes = platform::getLe32(fd.data() + platform::kFindAttributesOffset);
            // Reparse points are neither counted nor entered, so a junction to a parent folder
            // cannot make the walk loop.
            if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) continue;
            const std::string name = platform::findDataName(fd);
            if (name.empty() || name == "." || name == "..") continue;
            if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
                if (name[0] == '.' && !rules.dotDirectories) continue;
                item(dir + name, true, 0);
                e.yield();
                if (stopNow()) break;
                walk(dir + name + "\\");
                // Leaving by break lets every level close its own search handle on the way up.
                if (out.stopped) break;
            } else {
                const std::uint64_t size =
                    (std::uint64_t{platform::getLe32(fd.data() + platform::kFindSizeHighOffset)} << 32) |
                    platform::getLe32(fd.data() + platform::kFindSizeLowOffset);
                item(dir + name, false, size);
            }
        }
        e.api.FindClose(search);
    }
};

}  // namespace

// An extent starts a new piece unless it begins where the last allocated one ended: 8 clusters at
// 100, a hole, then 8 at 108 are one piece; with the second at 300 there are two.
std::int32_t ContiguousPieces(const engine::FileLayout& layout) {
    std::int32_t pieces = 0;
    std::int64_t previousVcn = 0;
    std::int64_t end = -1;  // the cluster after the last allocated one seen
    for (const engine::FileExtent& x : layout.Extents) {
        const std::int64_t length = x.NextVcn - previousVcn;
        previousVcn = x.NextVcn;
        if (x.Lcn < 0 || length <= 0) continue;
        if (x.Lcn != end) ++pieces;
        end = x.Lcn + length;
    }
    return pieces;
}

VolumeFigures CountVolumeFigures(engine::Engine& e, const std::string& root, const CountRules& rules) {
    VolumeFigures out;
    platform::DWORD spc = 0, bps = 0, freeClusters = 0, totalClusters = 0;
    // The drive root is the first three characters of root. On failure clusterBytes stays 0, and
    // the directory sizes computed from it are 0 as well.
    if (e.api.GetDiskFreeSpaceA(root.substr(0, 3), &spc, &bps, &freeClusters, &totalClusters) != 0)
        out.clusterBytes = spc * bps;
    Counter counter{e, rules, out};
    if (!counter.stopNow()) counter.walk(root);
    // Equal counts fall back to the path, so the order does not depend on the enumeration.
    std::stable_sort(out.fragmented.begin(), out.fragmented.end(), [](const ItemFigures& a, const ItemFigures& b) {
        if (a.fragments != b.fragments) return a.fragments > b.fragments;
        return a.path < b.path;
    });
    std::int32_t total = 0;
    for (const engine::FreeRun& r : engine::ReadFreeRuns(e, root.substr(0, 2), total)) {
        if (r.Length <= 0) continue;
        out.freeClusters += r.Length;
        out.largestFreeRun = std::max<std::int64_t>(out.largestFreeRun, r.Length);
    }
    out.totalClusters = total;
    return out;
}

}  // namespace tw::analysis
