/*
 * Walks a directory tree depth first, notes the paths of items in more than one extent, sorts
 * paths into candidate lists by first cluster when ClassifyFiles is set, and finally reads the
 * layouts of the fragmented ones. ScanVolume starts the walk; WalkDirectory and directorySteps
 * call each other to descend, while fileSteps handles a file and its named streams. The candidate
 * lists and counters live in VolumeState, and the fragmented list is passed down by reference.
 * EndReserved, OptimizeArea, the MFT zone and PrefetchDir must be set before a classifying walk.
 */
#include "engine/walk.h"

#include "engine/layout.h"
#include "platform/records.h"

namespace tw::engine {

namespace {

constexpr std::size_t kFragmentedInitialSlots = 10001;
constexpr std::size_t kSmallListSlots = 10001;
constexpr std::size_t kLargeListSlots = 100001;

// Exact, case-sensitive: the first as many characters of p as prefix has.
bool beginsWith(const std::string& p, const std::string& prefix) {
    return p.compare(0, prefix.size(), prefix) == 0;
}

// Stores p at index count and counts it. The lists grow as vectors do; the slot counts that the
// walk's growth steps would give are seen by nobody, since the walk trims every list before it
// returns.
void appendCandidate(std::vector<std::string>& list, std::int32_t& count, const std::string& p) {
    const std::size_t index = static_cast<std::size_t>(count);
    if (index >= list.size()) list.resize(index + 1);
    list[index] = p;
    ++count;
    if (static_cast<std::size_t>(count) >= list.size()) list.resize(static_cast<std::size_t>(count) + 1);
}

// Counts before storing, so the first path lands in slot 1 and slot 0 stays unused;
// ScanCounters[2] is both the number of paths and the index of the last one.
void appendFragmented(VolumeState& vs, std::vector<std::string>& list, const std::string& p) {
    const std::size_t index = static_cast<std::size_t>(++vs.ScanCounters[2]);
    if (index >= list.size()) list.resize(index + 1);
    list[index] = p;
}

// A directory whose listing failed, or broke off: counted, and logged with the system's text.
void noteUnread(Engine& e, const std::string& dir, platform::DWORD error) {
    ++e.vs.UnreadItemCount;
    if (e.vs.DebugEnabled) e.debug("DIR:can't read: " + dir + ", last dll_err:" + e.errorText(error));
}

// Two slots beyond the count suit both numberings: three fragmented paths take slots 1 to 3 of
// five, with a spare at either end, while three candidates take 0 to 2.
void trim(std::vector<std::string>& list, std::int32_t count) {
    list.resize(static_cast<std::size_t>(count) + 2);
}

// The first cluster of an item from its first batch, with a second query when extent 0 gives
// no usable start.
std::int32_t firstCluster(Engine& e, const FileLayout& layout, const std::string& p) {
    std::int32_t l = layout.ExtentCount > 0 ? low32(layout.Extents[0].Lcn) : 0;
    // An item without extents (l is 0) comes here, and so does one that begins with a hole (Lcn
    // -1).
    if (l < 2) l = FirstAllocatedCluster(e, p);
    return l;
}

void directorySteps(Engine& e, const std::string& p, std::vector<std::string>& list) {
    VolumeState& vs = e.vs;
    ++vs.DirectoryCount;
    const FileLayout layout = ReadFileLayout(e, p, true, true);
    if (layout.ExtentCount > 1) appendFragmented(vs, list, p);
    if (vs.ClassifyFiles) {
        const std::int32_t l = firstCluster(e, layout, p);
        if (l > 0) appendCandidate(vs.DirsToMove, vs.DirsToMoveCount, p);
        if (l > 0 && l < vs.EndReserved && !beginsWith(p, vs.PrefetchDir))
            appendCandidate(vs.MoveOutFiles, vs.MoveOutFilesCount, p);
    }
    e.yield();
    // The backslash is needed because WalkDirectory appends the wildcard and the names straight to
    // dir. Passing false keeps the counts gathered so far.
    WalkDirectory(e, p + "\\", list, false);
}

void fileSteps(Engine& e, const std::string& p, std::vector<std::string>& list) {
    VolumeState& vs = e.vs;
    ++vs.FileCount;
    const FileLayout layout = ReadFileLayout(e, p, true, true);
    if (layout.ExtentCount > 1) appendFragmented(vs, list, p);
    if (!layout.Opened || !vs.ClassifyFiles) return;
    const std::int32_t l = firstCluster(e, layout, p);
    // The rules are tested independently, so one path can enter several lists, or one list twice:
    // with EndReserved 500 and a zone from 100 to 200, cluster 150 meets both move-out rules. The
    // zone bounds are exclusive, and equal bounds match nothing.
    if (l > 0 && l < vs.EndReserved) appendCandidate(vs.MoveOutFiles, vs.MoveOutFilesCount, p);
    if (vs.MftZoneStart < l && l < vs.MftZoneEnd) appendCandidate(vs.MoveOutFiles, vs.MoveOutFilesCount, p);
    if (l > 0 && l > vs.OptimizeArea && !beginsWith(p, vs.PrefetchDir))
        appendCandidate(vs.OptimizeFiles, vs.OptimizeFilesCount, p);

    if (!ListAlternateStreams(e, p)) return;
    // Streams take part with the start of their extent 0 as it stands: a leading hole matches no rule.
    // Nothing below touches StreamPaths until the next file lists its streams.
    const std::vector<std::string>& streams = vs.StreamPaths;
    // Comparing i + 1 leaves out the empty last slot and, unlike size() - 1, cannot wrap when the
    // list is empty.
    for (std::size_t i = 0; i + 1 < streams.size(); ++i) {
        const std::string& s = streams[i];
        const FileLayout sl = ReadFileLayout(e, s, true, true);
        if (!sl.Opened) continue;
        const std::int32_t ls = low32(sl.Extents[0].Lcn);
        if (ls >= 1 && ls < vs.EndReserved && !beginsWith(s, vs.PrefetchDir))
            appendCandidate(vs.MoveOutFiles, vs.MoveOutFilesCount, s);
        if (vs.MftZoneStart < ls && ls < vs.MftZoneEnd)
            appendCandidate(vs.MoveOutFiles, vs.MoveOutFilesCount, s);
        if (ls >= 1 && ls > vs.OptimizeArea) appendCandidate(vs.OptimizeFiles, vs.OptimizeFilesCount, s);
    }
}

}  // namespace

void WalkDirectory(Engine& e, const std::string& dir, std::vector<std::string>& list, bool topLevel) {
    VolumeState& vs = e.vs;
    // A stop seen on entry empties the lists but leaves their counts, so the counts no longer
    // describe the lists afterwards.
    if (vs.StopRequested) {
        list.clear();
        vs.DirsToMove.clear();
        vs.MoveOutFiles.clear();
        vs.OptimizeFiles.clear();
        vs.PrefetchFiles.clear();
        return;
    }
    // Nested walks append to the same lists, so the reset belongs to the outermost call alone.
    // FileCount and DirectoryCount are not reset here; they add to what they hold on entry.
    if (topLevel) {
        vs.ScanCounters[2] = 0;
        vs.UnreadItemCount = 0;
        vs.DirsToMoveCount = 0;
        vs.MoveOutFilesCount = 0;
        vs.OptimizeFilesCount = 0;
        vs.PrefetchFilesCount = 0;
        list.resize(kFragmentedInitialSlots);
        if (vs.ClassifyFiles) {
            vs.DirsToMove.resize(kSmallListSlots);
            vs.PrefetchFiles.resize(kSmallListSlots);
            vs.MoveOutFiles.resize(kLargeListSlots);
            vs.OptimizeFiles.resize(kLargeListSlots);
        }
    }

    platform::FindDataBuffer fd{};
    const platform::Handle search = e.api.FindFirstFileW(dir + "*", fd.data());
    // Nothing to match is an empty directory; any other failure leaves its contents out.
    if (search == platform::INVALID_HANDLE_VALUE) {
        const platform::DWORD error = e.api.GetLastError();
        if (error != platform::ERROR_FILE_NOT_FOUND && error != platform::ERROR_NO_MORE_FILES)
            noteUnread(e, dir, error);
    }
    if (search != platform::INVALID_HANDLE_VALUE) {
        // FindFirstFileW has already delivered the first entry, so the search advances from the
        // second round on, at the top, where a continue further down also passes.
        for (bool first = true;; first = false) {
            if (!first) {
                if (e.api.FindNextFileW(search, fd.data()) == 0) {
                    const platform::DWORD error = e.api.GetLastError();
                    if (error != platform::ERROR_NO_MORE_FILES) noteUnread(e, dir, error);
                    break;
                }
                if (vs.StopRequested) {
                    // This return bypasses the FindClose after the loop, so the handle is closed
                    // here. The lists stay untrimmed at this level.
                    e.api.FindClose(search);
                    return;
                }
            }
            const platform::DWORD attributes = platform::getLe32(fd.data() + platform::kFindAttributesOffset);
            if (attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) continue;
            const std::string name = platform::findDataName(fd);
            if (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
                // Skips "." and "..", which would send the walk round the same directories without
                // end. Other directories whose names begin with a dot are passed over too,
                // contents included.
                if (!name.empty() && name[0] == '.') continue;
                directorySteps(e, dir + name, list);
            } else {
                fileSteps(e, dir + name, list);
            }
        }
        e.api.FindClose(search);
    }

    // Nested calls trim as well, and the append helpers grow the lists again when the parent goes
    // on. ClassesReady likewise turns true once the first directory is finished, before the whole
    // walk is.
    trim(list, vs.ScanCounters[2]);
    if (vs.ClassifyFiles) {
        trim(vs.DirsToMove, vs.DirsToMoveCount);
        trim(vs.MoveOutFiles, vs.MoveOutFilesCount);
        trim(vs.OptimizeFiles, vs.OptimizeFilesCount);
        trim(vs.PrefetchFiles, vs.PrefetchFilesCount);
        vs.ClassesReady = true;
    }
}

std::vector<FileLayout> ScanVolume(Engine& e, const std::string& root, bool progress) {
    VolumeState& vs = e.vs;
    WorkingWindowLink* w = e.window;
    std::vector<std::string> list;
    if (w) w->enableScanTimer(true);
    WalkDirectory(e, root, list, true);
    if (w) {
        w->enableScanTimer(false);
        w->setFileBoxCaption("");
    }
    e.yield();
    // A completed walk leaves at least two slots even with nothing fragmented, so an empty result
    // means a stop, and size() - 1 below cannot wrap.
    if (vs.StopRequested || list.empty()) return {};

    const std::size_t n = list.size() - 1;
    std::vector<FileLayout> result(n + 1);
    if (progress && w) {
        w->setProgressRange(0, static_cast<std::int32_t>(n + 1));
        w->setProgressValue(0);
    }
    for (std::size_t i = 0; i <= n; ++i) {
        if (e.tk.GetInputState()) e.yield();
        if (vs.StopRequested) return {};
        // The empty first and last slots keep their empty layouts; nothing is opened for them.
        if (!list[i].empty()) result[i] = ReadFileLayout(e, list[i], false, false);
        if (vs.StopRequested) return {};
        if (progress && w) {
            w->setProgressValue(w->progressValue() + 1);
            if (e.tk.GetInputState()) e.yield();
        }
    }
    return result;
}

}  // namespace tw::engine
