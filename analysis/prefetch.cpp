#include "analysis/prefetch.h"

#include <string>

#include "engine/layout.h"

namespace tw::analysis {

void ReadPrefetchLayout(engine::Engine& e) {
    engine::VolumeState& vs = e.vs;
    const std::string drive = vs.PrefetchDir.substr(0, 2);
    if (drive.size() < 2 || drive != vs.DriveRoot.substr(0, 2)) return;

    std::vector<std::string>& list = vs.PrefetchFiles;
    list.resize(list.size() + 1000);
    const std::string layoutFile = vs.PrefetchDir + "\\layout.ini";
    if (!e.api.FileExists(layoutFile)) return;
    const platform::Handle h = e.api.OpenTextFile(layoutFile);
    if (h == platform::INVALID_HANDLE_VALUE) return;

    std::string line;
    while (e.api.ReadTextLine(h, &line)) {
        // Section headers, blank lines and other drives do not start with the drive; the
        // drive letter must match in case as well.
        if (line.compare(0, 2, drive) == 0 && line.size() >= 2) {
            const std::string path = line.substr(0, line.find('\0'));
            const engine::FileLayout layout = engine::ReadFileLayout(e, path, true, true);
            if (layout.Opened && engine::FirstAllocatedCluster(e, path) > 0) {
                const std::size_t at = static_cast<std::size_t>(vs.PrefetchFilesCount);
                if (at >= list.size()) list.resize(at + 101);
                list[at] = path;
                ++vs.PrefetchFilesCount;
                if (static_cast<std::size_t>(vs.PrefetchFilesCount) > list.size() - 1)
                    list.resize(static_cast<std::size_t>(vs.PrefetchFilesCount) + 101);
            }
        }
        e.yield();
    }
    e.api.CloseHandle(h);
    list.resize(static_cast<std::size_t>(vs.PrefetchFilesCount) + 1);
}

}  // namespace tw::analysis
