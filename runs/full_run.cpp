#include "runs/full_run.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include "analysis/analysis_pass.h"
#include "analysis/working_window.h"
#include "engine/device_failure.h"
#include "engine/layout.h"
#include "engine/movers.h"
#include "engine/rounding.h"
#include "engine/volume.h"
#include "platform/records.h"
#include "runs/pass_steps.h"
#include "runs/run_control.h"
#include "runs/walk_lists.h"

namespace tw::runs {

namespace {

using platform::DWORD;

// Fresh reads and plans in one pass: each one follows a refused move, and an item refused twice
// stays, so this only ends a pass on a volume that other programs keep changing under it.
constexpr int kMostPlans = 50;
// Items named in the closing message; the debug log has them all.
constexpr std::size_t kItemsNamed = 20;

struct WalkedItem {
    std::string path;
    bool directory = false;
};

// Every file, named stream and directory under dir, in the order of the directory walk: a
// directory's children follow it, reparse points are left out as the walk leaves them.
void walkItems(engine::Engine& e, const std::string& dir, std::vector<WalkedItem>& out) {
    platform::FindDataBuffer fd{};
    const platform::Handle search = e.api.FindFirstFileW(dir + "*", fd.data());
    if (search == platform::INVALID_HANDLE_VALUE) return;
    for (bool first = true;; first = false) {
        if (!first && e.api.FindNextFileW(search, fd.data()) == 0) break;
        if (e.vs.StopRequested) break;
        const DWORD attributes = platform::getLe32(fd.data() + platform::kFindAttributesOffset);
        if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) continue;
        const std::string name = platform::findDataName(fd);
        if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
            if (!name.empty() && name[0] == '.') continue;
            out.push_back({dir + name, true});
            e.yield();
            walkItems(e, dir + name + "\\", out);
            continue;
        }
        out.push_back({dir + name, false});
        if (!engine::ListAlternateStreams(e, dir + name)) continue;
        const std::vector<std::string> streams = e.vs.StreamPaths;
        for (std::size_t i = 0; i + 1 < streams.size(); ++i)
            if (!streams[i].empty()) out.push_back({streams[i], false});
    }
    e.api.FindClose(search);
}

std::int64_t runStartOf(const engine::FreeRun& r) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(r.StartHigh)) << 32) |
                                     static_cast<std::uint32_t>(r.Start));
}

std::int64_t lengthOf(const FullItem& item) {
    std::int64_t n = 0;
    for (const ItemPiece& p : item.pieces) n += p.count;
    return n;
}

// An item's clusters as pieces; false when it has a stretch without clusters (sparse or
// compressed data keeps its shape: it stays).
bool piecesOf(const engine::FileLayout& layout, std::vector<ItemPiece>& pieces) {
    std::int64_t vcn = 0;
    for (const engine::FileExtent& x : layout.Extents) {
        if (x.Lcn < 0) return false;
        if (x.NextVcn > vcn) pieces.push_back({vcn, x.Lcn, x.NextVcn - vcn});
        vcn = x.NextVcn;
    }
    return true;
}

std::string rootToWalk(const engine::VolumeState& vs) {
    const std::string root = driveOf(vs) + "\\";
    return vs.JobDirectory.empty() ? root : root + vs.JobDirectory + "\\";
}

// The position of a move in the progress bar: the bar counts clusters, scaled to fit its range.
struct Progress {
    std::int64_t done = 0;
    std::int64_t total = 0;
    std::int64_t scale = 1;

    void start(analysis::defrag& w, std::int64_t toMove) {
        total = done + toMove;
        scale = std::max<std::int64_t>(1, total / std::numeric_limits<std::int32_t>::max() + 1);
        w.PB.setMin(0);
        w.PB.setMax(static_cast<std::int32_t>(std::max<std::int64_t>(1, total / scale)));
        w.PB.setValue(static_cast<std::int32_t>(done / scale));
    }
    void add(analysis::defrag& w, std::int64_t clusters) {
        done += clusters;
        w.PB.setValue(static_cast<std::int32_t>(std::min(done, total) / scale));
    }
};

class FullRun {
  public:
    explicit FullRun(analysis::Workbench& wb) : wb_(wb), e_(wb.engine), vs_(wb.vs()) {}

    void run() {
        analysis::defrag& w = wb_.window;
        for (int plans = 0; plans < kMostPlans; ++plans) {
            // The moves made so far settle with the handle's close, so the fresh read finds the
            // clusters they freed free (a volume that commits moves in groups frees them last).
            // After a target taken meanwhile the handle stays open: closing it would also take
            // away a journal the volume made for this pass, to be made again in the next plan's way.
            if (plans > 0 && !targetTaken_ && !reopenVolume()) return;
            targetTaken_ = false;
            const FullPlanInput in = ReadFullPlanInput(wb_, readOptions());
            if (vs_.StopRequested) return;
            const FullPlan plan = PlanFull(in);
            noteLeftInPieces(in, plan);
            progress_.start(w, plan.movedClusters());
            if (execute(in, plan)) break;
            if (vs_.StopRequested || vs_.VolumeFailure != platform::ERROR_SUCCESS) return;
        }
        noteRefusedInPieces();
    }

    // The items that stay in pieces, with the reason, for the closing message.
    const std::map<std::string, std::string>& leftInPieces() const { return leftInPieces_; }

  private:
    // False when the volume cannot be opened again (the device went away, or another program holds
    // it): the pass stops there as on a failing device, instead of planning over a volume it
    // cannot read and ending as if it were done.
    bool reopenVolume() {
        engine::CloseVolume(e_, vs_.VolumeHandle);
        vs_.VolumeHandle = engine::OpenVolume(e_, driveOf(vs_));
        if (vs_.VolumeHandle != platform::INVALID_HANDLE_VALUE) return true;
        if (!engine::NoteDeviceFailure(e_, e_.api.GetLastError()))
            engine::NoteDeviceFailure(e_, platform::ERROR_NOT_READY);
        return false;
    }

    FullReadOptions readOptions() const {
        FullReadOptions o;
        o.stays.assign(settled_.begin(), settled_.end());
        for (const auto& [path, refusal] : refused_)
            if (refusal.count >= 2) o.stays.push_back(path);
        o.whole.assign(wholeOnly_.begin(), wholeOnly_.end());
        o.directoriesStay = directoriesStay_;
        return o;
    }

    // The items the volume would not move, as far as they are still in pieces.
    void noteRefusedInPieces() {
        for (const auto& [path, refusal] : refused_) {
            if (refusal.count < 2 || leftInPieces_.count(path) > 0) continue;
            if (engine::ReadFileLayoutQuiet(e_, path, false).ExtentCount < 2) continue;
            leftInPieces_.emplace(path, "the volume refused to move it: " +
                                            (refusal.text.empty() ? e_.errorText(refusal.code) : refusal.text));
        }
    }

    void noteLeftInPieces(const FullPlanInput& in, const FullPlan& plan) {
        for (const LeftInPieces& left : plan.leftInPieces) {
            const std::string& path = in.items[left.item].path;
            if (leftInPieces_.emplace(path, left.reason).second)
                e_.debug("FUL:can't move: " + path + ", " + left.reason);
        }
    }

    // Carries the plan out; true when it ran to its end, false when a move was refused (or the
    // pass stopped), so the rest needs a fresh read.
    bool execute(const FullPlanInput& in, const FullPlan& plan) {
        analysis::defrag& w = wb_.window;
        std::vector<std::size_t> lastMove(in.items.size(), plan.moves.size());
        for (std::size_t k = 0; k < plan.moves.size(); ++k) lastMove[plan.moves[k].item] = k;
        // In waves, so that a volume committing moves in groups ends a group once a wave rather
        // than before nearly every move (most of them go where the one before freed clusters).
        std::vector<std::size_t> order;
        order.reserve(plan.moves.size());
        for (const std::vector<std::size_t>& wave : plan.waves) order.insert(order.end(), wave.begin(), wave.end());
        for (const std::size_t k : order) {
            const FullMove& m = plan.moves[k];
            const std::string& path = in.items[m.item].path;
            wb_.yield();
            w.etfich.setCaption(path);
            if (!moveOne(path, m, lengthOf(in.items[m.item]), in.items[m.item].directory)) return false;
            progress_.add(w, m.count);
            if (lastMove[m.item] == k) settled_.insert(path);
            wb_.yield();
            if (vs_.StopRequested) {
                showStopped(wb_);
                return false;
            }
            if (w.Affiche.value() == platform::vbChecked) w.RefreshVolumeMap(driveOf(vs_));
        }
        return true;
    }

    // One move through the move call; false when the system refused it. A part refused is
    // asked for whole next time: a file whose map of pieces has no room to grow moves only so.
    bool moveOne(const std::string& path, const FullMove& m, std::int64_t length, bool directory) {
        const platform::Handle file = engine::OpenItem(e_, path, 0);
        if (file == platform::INVALID_HANDLE_VALUE) {
            refuse(path, e_.api.GetLastError());
            return false;
        }
        if (vs_.VssSafeMode) {
            const engine::FileLayout layout = engine::ReadFileLayoutQuiet(e_, path, false);
            const std::int32_t first = layout.Extents.empty() ? -1 : engine::low32(layout.Extents.front().Lcn);
            const std::int32_t a = engine::VssAlignment(e_, first, engine::low32(m.lcn), static_cast<std::int32_t>(m.count));
            if (a != 0) {
                e_.api.CloseHandle(file);
                e_.debug("FUL:can't move: " + path + " - vss_safe: " + std::to_string(a));
                refused_[path] = {2, 0, "not moved aligned for shadow copies (" + std::to_string(a) + ")"};
                return false;
            }
        }
        const DWORD result =
            engine::MoveClusters(e_, vs_.VolumeHandle, file, m.vcn, static_cast<std::int32_t>(m.count), m.lcn);
        e_.api.CloseHandle(file);
        if (result != 0) {
            // A failing device stops the pass (MoveClusters judged and noted it); anything else is
            // this item's.
            if (vs_.VolumeFailure != platform::ERROR_SUCCESS) return false;
            e_.debug("FUL:refused: " + path + ", clusters " + std::to_string(m.vcn) + "+" + std::to_string(m.count) +
                     " of " + std::to_string(length) + " to " + std::to_string(m.lcn));
            // Clusters another writer took since the read (another program, or the volume's own
            // journal, made at a pass's first move) are not the item's fault: the fresh read plans
            // around them, and the item keeps its chances and its way of moving.
            if (!targetStillFree(m)) {
                targetTaken_ = true;
                e_.debug("FUL:can't move: " + path + ", its target was taken meanwhile: planned again around it");
                return false;
            }
            refuse(path, result);
            if (m.count < length && wholeOnly_.insert(path).second) refused_[path].count = 0;
            // A system whose move call will not move one directory moves none (Windows on FAT,
            // whose directory entries and ".." name a directory's first cluster): the next plans
            // leave them all where they are instead of meeting each refusal in turn. A directory
            // that is only in use, or whose target was taken, says nothing of the others.
            if (directory && !directoriesStay_) {
                directoriesStay_ = true;
                e_.debug("FUL:can't move: " + path + ", directories stay where they are");
            }
            return false;
        }
        e_.moved.clusters += m.count;
        if (movedItems_.insert(path).second) ++e_.moved.items;
        return true;
    }

    bool targetStillFree(const FullMove& m) {
        std::int32_t total = 0;
        for (const engine::FreeRun& r : engine::ReadFreeRuns(e_, driveOf(vs_), total)) {
            const std::int64_t start = runStartOf(r);
            if (start <= m.lcn && m.lcn + m.count <= start + r.Length) return true;
        }
        return false;
    }

    void refuse(const std::string& path, DWORD code) {
        Refusal& r = refused_[path];
        ++r.count;
        r.code = code;
        // The error text is asked for only when it is written: a failing formatter shows a box.
        if (vs_.DebugEnabled) e_.debug("FUL:can't move: " + path + ", last dll_err:" + e_.errorText(code));
    }

    analysis::Workbench& wb_;
    engine::Engine& e_;
    engine::VolumeState& vs_;
    Progress progress_;
    std::set<std::string> settled_;
    std::set<std::string> movedItems_;
    struct Refusal {
        int count = 0;
        DWORD code = 0;
        std::string text;  // said instead of the code's text
    };
    std::map<std::string, Refusal> refused_;
    std::set<std::string> wholeOnly_;
    bool directoriesStay_ = false;
    bool targetTaken_ = false;  // the last plan ended at a target another writer had taken
    std::map<std::string, std::string> leftInPieces_;
};

// After a pass that was not stopped: which items stay in pieces and why. Not shown to a job that
// ends the program or the computer by itself, which has nobody to answer the box.
void reportLeftInPieces(analysis::Workbench& wb, const std::map<std::string, std::string>& left) {
    const engine::VolumeState& vs = wb.vs();
    if (left.empty() || vs.StopRequested || vs.CloseWhenDone || vs.ShutdownWhenDone) return;
    std::string text = "These items stay in pieces:";
    std::size_t named = 0;
    for (const auto& [path, reason] : left) {
        if (named++ == kItemsNamed) {
            text += "\r\nand " + std::to_string(left.size() - kItemsNamed) + " more.";
            break;
        }
        text += "\r\n" + path + ": " + reason;
    }
    wb.tk().MsgBox(text, platform::vbOKOnly + platform::vbExclamation, wb.tk().app.title);
}

void runFull(analysis::Workbench& wb) {
    analysis::defrag& w = wb.window;
    engine::VolumeState& vs = wb.vs();
    // Classified, for the prefetch list.
    if (!startPass(wb, vs.ClassesReady, true)) return;

    enterRunState(wb);
    vs.StopRequested = false;
    w.PB.setMin(0);
    w.PB.setMax(1);
    w.PB.setValue(0);
    beginPhase(wb, "Full optimizing volume ");

    FullRun full(wb);
    full.run();

    const bool stopped = vs.StopRequested;
    endClassifyingRun(wb);
    w.setCaption("Volume " + rootOf(vs));
    if (!stopped) reportLeftInPieces(wb, full.leftInPieces());
}

}  // namespace

FullPlanInput ReadFullPlanInput(analysis::Workbench& wb, const FullReadOptions& options) {
    engine::Engine& e = wb.engine;
    engine::VolumeState& vs = wb.vs();
    FullPlanInput in;

    std::vector<WalkedItem> walked;
    walkItems(e, rootToWalk(vs), walked);

    std::int32_t total = 0;
    const engine::FreeRuns& runs = engine::ReadFreeRuns(e, driveOf(vs), total);
    in.totalClusters = total;
    for (const engine::FreeRun& r : runs) in.freeRuns.push_back({runStartOf(r), r.Length});
    if (vs.FileSystemName == "NTFS" && vs.MftZoneEnd > vs.MftZoneStart)
        in.reserved.push_back({vs.MftZoneStart, std::int64_t{vs.MftZoneEnd} - vs.MftZoneStart});

    const std::int32_t spc = vs.SectorsPerCluster;
    if (vs.VssSafeMode && spc <= 8) {
        // The move rule: a distance in whole units of 16 sectors, and no item of a cluster's
        // sectors or fewer; with one sector a cluster nothing can move.
        in.alignUnit = spc < 2 ? 1 : roundHalfEven32(16.0 / spc);
        in.minMoveClusters = spc < 2 ? std::numeric_limits<std::int64_t>::max() : spc;
    }

    // The planned order: directories, the prefetch-listed files in their list's order, the rest.
    std::unordered_map<std::string, std::size_t> prefetchRank;
    for (std::int32_t i = 0; i < walkCount(vs.PrefetchFiles); ++i) {
        const std::string p = elementAt(vs.PrefetchFiles, i);
        if (!p.empty()) prefetchRank.emplace(p, prefetchRank.size());
    }
    std::stable_sort(walked.begin(), walked.end(), [&](const WalkedItem& a, const WalkedItem& b) {
        auto rank = [&](const WalkedItem& x) -> std::size_t {
            if (x.directory) return 0;
            const auto it = prefetchRank.find(x.path);
            return it == prefetchRank.end() ? std::numeric_limits<std::size_t>::max() : 1 + it->second;
        };
        return rank(a) < rank(b);
    });

    const std::set<std::string> staying(options.stays.begin(), options.stays.end());
    const std::set<std::string> wholeOnly(options.whole.begin(), options.whole.end());
    for (const WalkedItem& w : walked) {
        if (e.tk.GetInputState()) e.yield();
        if (vs.StopRequested) return in;
        const engine::FileLayout layout = engine::ReadFileLayoutQuiet(e, w.path, false);
        if (!layout.Opened) continue;  // in use: its clusters count as fixed
        const bool stays = staying.count(w.path) > 0 || (w.directory && options.directoriesStay);
        FullItem item{w.path, w.directory, {}, stays, wholeOnly.count(w.path) > 0};
        if (!piecesOf(layout, item.pieces)) item.stays = true;
        in.items.push_back(std::move(item));
    }
    return in;
}

void fullquick(analysis::Workbench& wb) {
    enterDirectly(wb, runFull);
}

void cmdFull_Click(analysis::Workbench& wb) {
    runFromMenu(wb, runFull, true);
}

}  // namespace tw::runs
