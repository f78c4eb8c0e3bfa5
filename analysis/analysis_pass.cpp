/*
 * Prepares a volume for a run: it empties the results of the previous one, redraws the cluster
 * map, walks the files, lists and sorts the fragmented ones and publishes the figures. Both entry
 * points go through one shared routine, which refreshes the map before it starts the pass and
 * settles VolumePrepared after it. The pass and the later recount use the same exclusion test and
 * fragment count, so their figures can be compared. All steps share the volume state, and
 * StopRequested in it is how a handler running inside a yield ends the work early.
 */
#include "analysis/analysis_pass.h"

#include <algorithm>
#include <vector>

#include "analysis/cluster_map.h"
#include "analysis/details_window.h"
#include "analysis/prefetch.h"
#include "analysis/sort.h"
#include "analysis/upper_case.h"
#include "analysis/volume_figures.h"
#include "analysis/workbench.h"
#include "analysis/working_window.h"
#include "analysis/zones.h"
#include "engine/layout.h"
#include "engine/rounding.h"
#include "engine/walk.h"

namespace tw::analysis {

namespace {

template <typename T>
void release(std::vector<T>& v) {
    // Swapping with an empty temporary gives the storage back, where clear() would keep the
    // capacity of a large volume's list.
    std::vector<T>().swap(v);
}

// Steps 2 to 13 of a preparation; fromMenu adds hiding the job window and an Analyze that
// never classifies.
void prepare(Workbench& wb, bool fromMenu) {
    defrag& w = wb.window;
    engine::VolumeState& vs = wb.vs();
    if (fromMenu && wb.job) wb.tk().Hide(wb.job->jobForm());

    // A stop left over from an earlier run would otherwise end this pass at its first test.
    vs.StopRequested = false;
    vs.FileCount = 0;
    vs.DirectoryCount = 0;
    // The counts go with their lists, so no reader walks entries that are gone.
    release(vs.DirsToMove);
    release(vs.MoveOutFiles);
    release(vs.OptimizeFiles);
    release(vs.PrefetchFiles);
    release(vs.StreamPaths);
    // ReadPrefetchLayout writes at index PrefetchFilesCount, so this count has to be zero again
    // before its list is refilled.
    vs.DirsToMoveCount = vs.MoveOutFilesCount = vs.OptimizeFilesCount = vs.PrefetchFilesCount = 0;
    release(vs.FragmentedList.path);
    release(vs.FragmentedList.count);

    w.enterRunningState();
    w.Label6.setCaption("");

    const std::string drive = vs.DriveRoot.substr(0, 2);
    // Only NoClusters ends the preparation. After a failed open or bitmap read the pass still
    // runs, since the walk does not depend on the picture.
    const MapResult map = RefreshVolumeMap(wb, drive);
    if (map != MapResult::NoClusters && vs.DebugEnabled) LogVolumeConstants(wb.engine, drive);
    // This must come before the pass, which reads the flag to choose between marking the map and
    // reading the prefetch layout. The flag is not restored afterwards.
    if (fromMenu) vs.ClassifyFiles = false;
    if (map == MapResult::NoClusters) {
        // Without figures nothing below can be computed: the preparation ends as a stopped one,
        // so no run goes on with it.
        vs.StopRequested = true;
    } else {
        AnalysisPass(wb);
    }

    w.enterIdleState();
    w.PB.setValue(0);
    const std::string volumeCaption = "Volume " + vs.DriveRoot.substr(0, 3);
    // Set first and taken back below when StopRequested is set, so a stopped pass and a volume
    // without clusters both end as not prepared.
    vs.VolumePrepared = true;
    if (fromMenu) w.setCaption(volumeCaption);
    if (vs.StopRequested) {
        // A stopped pass returns with its progress caption still showing, so the plain volume
        // caption is put back for either caller.
        w.setCaption(volumeCaption);
        vs.VolumePrepared = false;
    }
}

void publishStatistics(defrag& w, const StatisticsFigures& f) {
    // A count stopped before its end says so in place of figures that would pass for the whole.
    const auto counted = [&f](std::int64_t n) { return f.countStopped ? std::string("stopped") : std::to_string(n); };
    w.LblStats[1]->setCaption("files: " + counted(f.files));
    w.LblStats[2]->setCaption("dirs: " + counted(f.directories));
    // The cluster figures come from the volume and not from the walk, so they stay valid and are
    // shown even when the count was stopped.
    w.LblStats[3]->setCaption(FreeStatsText(f.freeClusters, f.totalClusters));
    w.LblStats[4]->setCaption("fragmented: " + counted(f.fragmented));
    w.LblStats[5]->setCaption("fragments: " + counted(f.fragments));
    w.LblStats[6]->setCaption("max/file: " + counted(f.mostFragments));
}

}  // namespace

void RecountStatistics(Workbench& wb) {
    engine::VolumeState& vs = wb.vs();
    const std::string drive = vs.DriveRoot.substr(0, 2);
    // With drive "C:" and JobDirectory "Data" the root is "C:\Data\"; with an empty JobDirectory
    // it is "C:\".
    const std::string root = vs.JobDirectory.empty() ? drive + "\\" : drive + "\\" + vs.JobDirectory + "\\";
    const std::string exclusion = wb.job ? wb.job->exclusionText() : std::string();
    // The analysis pass's own rules: its walk, its fragment count, its exclusions.
    const auto pieces = [&](const engine::FileLayout& l) {
        return vs.FileSystemName == "NTFS" && l.ExtentCount > 1 ? NtfsFragmentCount(wb, l) : l.ExtentCount;
    };
    CountRules rules;
    rules.dotDirectories = false;
    rules.fragmentsOf = pieces;
    rules.excluded = [&](const std::string& p) { return !exclusion.empty() && IsExcluded(exclusion, p); };
    // A Stop (or a close or an ending signal, which ask for one) ends the count: nobody waits for
    // a walk of the whole volume after the user asked the pass to end.
    rules.stop = [&vs] { return vs.StopRequested; };
    const VolumeFigures f = CountVolumeFigures(wb.engine, root, rules);

    wb.passFigures = {.files = f.files,
                      .directories = f.directories,
                      .freeClusters = vs.FreeClusters,
                      .totalClusters = vs.TotalClusters,
                      .fragmented = static_cast<std::int64_t>(f.fragmented.size()),
                      .fragments = f.fragments,
                      .mostFragments = f.mostFragments,
                      .countStopped = f.stopped};
    // A stopped count is partial, so the totals of the earlier analysis stay in place.
    if (!f.stopped) {
        vs.FileCount = static_cast<std::int32_t>(f.files);
        vs.DirectoryCount = static_cast<std::int32_t>(f.directories);
    }
    publishStatistics(wb.window, wb.passFigures);
    // Counts the files the analysis listed as fragmented that now have at most one fragment. Each
    // is read again from the volume, and one that no longer opens is not counted. After a stopped
    // count the result stays 0.
    wb.madeContiguous = 0;
    for (const std::string& p : vs.FragmentedList.path) {
        if (f.stopped) break;
        // The pass leaves one empty entry in the list, which names no file.
        if (p.empty()) continue;
        const engine::FileLayout l = engine::ReadFileLayoutQuiet(wb.engine, p, false);
        if (l.Opened && pieces(l) <= 1) ++wb.madeContiguous;
    }
    wb.passFiguresFresh = true;
}

void AnalyzeFromMenu(Workbench& wb) {
    prepare(wb, true);
}

void Analyze_This(Workbench& wb) {
    prepare(wb, false);
}

bool IsExcluded(const std::string& exclusionText, const std::string& path) {
    if (exclusionText.empty() || path.empty()) return false;
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos) return false;
    // The pattern is compared as a whole string, not matched as a wildcard: "C:\x\a.Tmp" gives
    // "*.TMP", which equals "*.tmp" once that is folded to upper case too.
    const std::string wanted = "*" + upperUtf8(path.substr(dot));
    std::size_t i = 0;
    while (i < exclusionText.size()) {
        // Lists are written with semicolons, commas or blanks between the patterns.
        const std::size_t end = exclusionText.find_first_of(";, \t", i);
        const std::size_t stop = end == std::string::npos ? exclusionText.size() : end;
        // The test stop > i drops the empty pieces between neighbouring separators. In "*.tmp;
        // *.vhd" the first piece ends at 5, the blank at 6 gives an empty piece, and the next
        // pattern starts at 7.
        if (stop > i && upperUtf8(exclusionText.substr(i, stop - i)) == wanted) return true;
        i = stop + 1;
    }
    return false;
}

std::string FreeStatsText(std::int32_t freeClusters, std::int32_t totalClusters) {
    // Dividing by 100.0 keeps the fraction of small totals, and a total of zero gives 0 percent
    // instead of a division by zero. For 125 free of 1000 the quotient is 12.5, which rounds half
    // to even, to 12.
    const std::int64_t percent =
        totalClusters > 0 ? roundHalfEven(static_cast<double>(freeClusters) / (totalClusters / 100.0)) : 0;
    return "free:  " + std::to_string(freeClusters) + " (" + std::to_string(percent) + "%)";
}

std::int32_t NtfsFragmentCount(Workbench& wb, const engine::FileLayout& layout) {
    // ExtentCount and the stored extents may differ, so the smaller one bounds the loop, and a
    // negative count is taken as 0.
    const std::size_t k =
        std::min(layout.Extents.size(), static_cast<std::size_t>(std::max(layout.ExtentCount, 0)));
    std::vector<std::int64_t> start(k), length(k);
    std::int64_t previous = 0;
    for (std::size_t j = 0; j < k; ++j) {
        // Only the low 32 bits are kept, so the -1 that marks a stretch without clusters is still
        // -1 for the comparisons below.
        start[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(layout.Extents[j].Lcn));
        length[j] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(layout.Extents[j].NextVcn - previous));
        // NextVcn is the end of an extent, so each length is its distance from the end of the one
        // before.
        previous = layout.Extents[j].NextVcn;
    }
    // The count starts at one and grows at each break, so a layout without extents also returns 1.
    std::int32_t n = 1;
    std::size_t j = 0;
    while (true) {
        wb.yield();
        if (j == 0 && k > 0 && start[0] == -1) break;
        if (j + 1 > k) break;
        const std::int64_t end = start[j] + length[j];
        ++j;
        if (j + 1 > k) break;
        // Take extents at 100 (10 clusters), -1 (5), 110 (10) and 200 (10). The first ends at 110,
        // the stretch is stepped over, and 110 matches, so n stays 1. The third ends at 120, which
        // is not 200, so n becomes 2.
        if (start[j] == -1) {
            ++j;
            if (j + 1 > k) break;
        }
        if (start[j] != end) ++n;
    }
    return n;
}

void AnalysisPass(Workbench& wb) {
    defrag& w = wb.window;
    engine::VolumeState& vs = wb.vs();
    const std::string root3 = vs.DriveRoot.substr(0, 3);

    w.PB.setMin(0);
    w.PB.setMax(1);
    w.PB.setValue(0);
    vs.LockedFileCount = 0;
    // Both flags drop before the first yield, so a handler running during the pass does not take
    // the old results for current ones.
    vs.VolumePrepared = false;
    vs.ClassesReady = false;
    vs.FragmentedList.clear();

    w.setCaption("Enumerating files on volume " + root3);
    wb.yield();

    const std::string drive = vs.DriveRoot.substr(0, 2);
    const std::string root = vs.JobDirectory.empty() ? drive + "\\" : drive + "\\" + vs.JobDirectory + "\\";
    const std::vector<engine::FileLayout> layouts = engine::ScanVolume(wb.engine, root, true);
    // A stop during the walk discards the layouts and leaves the fragmented list empty.
    if (vs.StopRequested) {
        w.PB.setValue(0);
        return;
    }

    const std::int32_t slots = static_cast<std::int32_t>(layouts.size());
    w.PB.setMin(0);
    w.PB.setMax(slots);
    w.PB.setValue(0);
    engine::FragmentedRows& list = vs.FragmentedList;
    list.clear();
    // The list always keeps one empty entry open at its end: a file is written into it and a new
    // one is added, so two fragmented files give three entries.
    list.path.emplace_back();
    list.count.emplace_back();
    w.setCaption("Analyzing files on volume " + root3);

    std::int32_t fragmented = 0;
    std::int64_t fragmentsTotal = 0;
    std::int32_t largest = 0;
    for (std::int32_t i = 0; i < slots; ++i) {
        // Read again for each file, so a change made to the exclusions while the pass yields
        // applies from the next file on.
        const std::string exclusion = wb.job ? wb.job->exclusionText() : std::string();
        bool eligible = exclusion.empty();
        // Returning here skips the sort and the statistics, and the rows found so far stay in the
        // list.
        if (vs.StopRequested) return;
        if (w.PB.value() < i) w.PB.setValue(i);
        wb.yield();

        const engine::FileLayout& layout = layouts[static_cast<std::size_t>(i)];
        if (!exclusion.empty() && !layout.Path.empty()) eligible = !IsExcluded(exclusion, layout.Path);

        const std::int32_t n = vs.FileSystemName == "NTFS" && layout.ExtentCount > 1
                                   ? NtfsFragmentCount(wb, layout)
                                   : layout.ExtentCount;
        if (n <= 1 || !eligible) continue;
        if (!layout.Path.empty() && layout.Opened) {
            ++fragmented;
            // Only the first extent is marked, in the one column its starting cluster falls in.
            if (!vs.ClassifyFiles && !layout.Extents.empty()) {
                std::int32_t clus =
                    static_cast<std::int32_t>(static_cast<std::uint32_t>(layout.Extents[0].Lcn));
                teken_plaatje(wb, clus, kMapDefrag);
                w.Picdepartvolume.Refresh();
            }
            list.path.back() = layout.Path;
            // The row shows the raw extent count, while n, which joins adjacent extents on NTFS,
            // decides whether the file is listed.
            list.count.back() = " " + std::to_string(layout.ExtentCount);
            list.path.emplace_back();
            list.count.emplace_back();
            if (vs.DebugEnabled)
                engine::AppendDebugLine(
                    wb.log(), "fragged: " + layout.Path + ", fragments: " + std::to_string(n) + "\r\n");
        }
        // Files with one fragment were skipped above and add nothing: counts of 1, 3 and 5 give a
        // total of 8 and a largest of 5.
        fragmentsTotal += n;
        largest = std::max(largest, n);
    }

    // The range takes in the open empty entry as well, so readers should skip empty paths wherever
    // they stand and not expect one at the end.
    Quicksort(wb, list, 0, static_cast<std::int32_t>(list.size()) - 1);
    // Has to run before the figures below, which use PrefetchFilesCount.
    if (vs.ClassifyFiles) ReadPrefetchLayout(wb.engine);

    // The file and directory totals are taken from the volume state; the loop above counts only
    // fragmented files.
    wb.analysedFigures = {.files = vs.FileCount,
                          .directories = vs.DirectoryCount,
                          .freeClusters = vs.FreeClusters,
                          .totalClusters = vs.TotalClusters,
                          .fragmented = fragmented,
                          .fragments = fragmentsTotal,
                          .mostFragments = largest};
    publishStatistics(w, wb.analysedFigures);

    FrmDetails& d = wb.details;
    d.Label1[0]->setCaption("[" + std::to_string(fragmented) + "]");
    if (vs.ClassesReady) {
        d.Label1[1]->setCaption("[" + std::to_string(vs.OptimizeFilesCount) + "]");
        // Widened to 64 bits before adding, so the sum of two 32-bit counts cannot overflow.
        d.Label1[2]->setCaption(
            "[ " + std::to_string(static_cast<std::int64_t>(vs.DirsToMoveCount) + vs.PrefetchFilesCount) +
            "]");
    } else {
        // Without classes a zero would look like a result, so the labels say that there is none.
        d.Label1[1]->setCaption("N/A");
        d.Label1[2]->setCaption("N/A");
    }
    d.Command2.setEnabled(vs.ClassesReady);
    d.Command3.setEnabled(vs.ClassesReady);

    w.setCaption("Volume " + root3);

    if (vs.DebugEnabled) {
        const std::string lines[] = {
            "total files   : " + std::to_string(vs.FileCount),
            "total dirs    : " + std::to_string(vs.DirectoryCount),
            "fragged       : " + std::to_string(fragmented),
            "move_out_files: " + std::to_string(vs.MoveOutFilesCount),
            "optimize_files: " + std::to_string(vs.OptimizeFilesCount),
            "dirs_to_move  : " + std::to_string(vs.DirsToMoveCount),
            "prefetch_files: " + std::to_string(vs.PrefetchFilesCount),
            "locked  _files: " + std::to_string(vs.LockedFileCount),
        };
        for (const std::string& line : lines) engine::AppendDebugLine(wb.log(), line + "\r\n");
        if (vs.UnreadItemCount > 0)
            engine::AppendDebugLine(wb.log(), "unreadable    : " + std::to_string(vs.UnreadItemCount) + "\r\n");
        engine::AppendDebugLine(wb.log(), std::string(46, '*') + "\r\n");
    }
    // Figures that leave out part of the volume are not passed off as the whole.
    if (vs.UnreadItemCount > 0) {
        const bool one = vs.UnreadItemCount == 1;
        const std::string text = std::to_string(vs.UnreadItemCount) + (one ? " folder" : " folders") + " on " +
                                 root3 + " could not be read: the analysis leaves out what " +
                                 (one ? "it holds" : "they hold") + ".";
        // An unattended job waits for nobody: the text goes to the log (and wherever the program
        // writes its notices); the box is for a person who started the pass from the window.
        if (wb.unattended) {
            engine::AppendDebugLine(wb.log(), text + "\r\n");
            if (wb.unattendedNotice) wb.unattendedNotice(text);
        } else {
            wb.tk().MsgBox(text, platform::vbOKOnly + platform::vbExclamation, wb.tk().app.title);
        }
    }
}

}  // namespace tw::analysis
