#include "analysis/prefetch.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "engine/layout.h"

namespace tw::analysis {

void ReadPrefetchLayout(engine::Engine& e) {
    engine::VolumeState& vs = e.vs;
    const std::string drive = vs.PrefetchDir.substr(0, 2);
    if (drive.size() < 2 || drive != vs.DriveRoot.substr(0, 2)) return;

    std::vector<std::string>& list = vs.PrefetchFiles;
    // The list grows in steps of 100 entries; its storage doubles, so a long layout is not
    // copied again at every step.
    auto growTo = [&list](std::size_t size) {
        if (size > list.capacity()) list.reserve(std::max(size, 2 * list.capacity()));
        list.resize(size);
    };
    growTo(list.size() + 1000);
    const std::string layoutFile = vs.PrefetchDir + "\\layout.ini";
    if (!e.api.FileExists(layoutFile)) return;
    const platform::Handle h = e.api.OpenTextFile(layoutFile);
    if (h == platform::INVALID_HANDLE_VALUE) return;

    // A file is listed once, however many lines name it (the same path again, another case of
    // it, another link to it): moving it into the zone a second time gains nothing, and a layout
    // of thousands of repeats would otherwise cost thousands of moves. No two files share their
    // first cluster, so it tells them apart.
    std::unordered_set<std::int32_t> listed;
    std::string line;
    while (e.api.ReadTextLine(h, &line)) {
        // Section headers, blank lines and other drives do not start with the drive; the
        // drive letter must match in case as well.
        if (line.compare(0, 2, drive) == 0 && line.size() >= 2) {
            const std::string path = line.substr(0, line.find('\0'));
            const engine::FileLayout layout = engine::ReadFileLayout(e, path, true, true);
            const std::int32_t first = layout.Opened ? engine::FirstAllocatedCluster(e, path) : 0;
            if (first > 0 && listed.insert(first).second) {
                const std::size_t at = static_cast<std::size_t>(vs.PrefetchFilesCount);
                if (at >= list.size()) growTo(at + 101);
                list[at] = path;
                ++vs.PrefetchFilesCount;
                if (static_cast<std::size_t>(vs.PrefetchFilesCount) > list.size() - 1)
                    growTo(static_cast<std::size_t>(vs.PrefetchFilesCount) + 101);
            }
        }
        e.yield();
    }
    e.api.CloseHandle(h);
    list.resize(static_cast<std::size_t>(vs.PrefetchFilesCount) + 1);
}

}  // namespace tw::analysis
