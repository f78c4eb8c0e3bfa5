// A memory volume whose only free clusters are given runs, with one file laid out as given: the
// ground the movers' tests stand on.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "engine/debug_log.h"
#include "tests/engine/engine_fixture.h"

namespace tw::platform::emulated {
inline bool operator==(const Run& a, const Run& b) {
    return a.lcn == b.lcn && a.length == b.length;
}
inline std::ostream& operator<<(std::ostream& os, const Run& r) {
    return os << "{" << r.lcn << "," << r.length << "}";
}
}  // namespace tw::platform::emulated

namespace tw::testing {

using Piece = platform::emulated::Run;
using Pieces = std::vector<Piece>;

// A volume of 20000 clusters whose only free clusters are the given runs, with one file (C:\f
// unless named otherwise) laid out as given. EndReserved 1000.
struct MoverFixture : EngineFixture {
    MoverFixture(const Pieces& file, const Pieces& free,
                 platform::emulated::MemoryVolumeOptions options = volumeOptions("FAT32", 20000),
                 const std::string& name = "f")
        : EngineFixture(options) {
        node = volume->addFile(name, file);
        occupyAllBut(free);
        vs.EndReserved = 1000;
        vs.DebugEnabled = true;
    }
    void occupyAllBut(const Pieces& free) {
        const std::int64_t total = volume->totalClusters();
        auto isFree = [&](std::int64_t c) {
            for (const Piece& p : free)
                if (c >= p.lcn && c < p.lcn + p.length) return true;
            return false;
        };
        for (std::int64_t c = 0; c < total;) {
            std::int64_t end = c;
            while (end < total && !isFree(end) && !volume->clusterInUse(end)) ++end;
            if (end > c) volume->markUsed(c, end - c);
            c = end == c ? c + 1 : end;
        }
    }
    Pieces layout() const { return volume->runsOf(node); }
    std::string text(platform::DWORD code) { return engine::GetSystemErrorMessageText(api, tk, code); }

    platform::emulated::NodeId node = 0;
};

}  // namespace tw::testing
