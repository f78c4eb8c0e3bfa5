#include "frontend/pass_figures.h"

#include <chrono>
#include <cstdio>

#include "analysis/analysis_pass.h"
#include "frontend/app.h"

namespace tw::frontend {

namespace {

// `now` is a number, or the word that stands for one not counted.
std::string row(const char* name, std::int64_t before, const std::string& now) {
    char line[96];
    std::snprintf(line, sizeof line, "%-14s%12lld%12s\n", name, static_cast<long long>(before), now.c_str());
    return line;
}

}  // namespace

std::string PassFiguresText(const analysis::StatisticsFigures& before, const analysis::StatisticsFigures& now,
                            const engine::MoveTally& moved, std::int64_t madeContiguous, double seconds) {
    const auto counted = [&now](std::int64_t n) { return now.countStopped ? std::string("stopped") : std::to_string(n); };
    std::string s = "figures             before         now\n";
    s += row("files", before.files, counted(now.files));
    s += row("dirs", before.directories, counted(now.directories));
    s += row("free clusters", before.freeClusters, std::to_string(now.freeClusters));
    s += row("fragmented", before.fragmented, counted(now.fragmented));
    s += row("fragments", before.fragments, counted(now.fragments));
    s += row("max/file", before.mostFragments, counted(now.mostFragments));
    if (now.countStopped) s += "the count after the pass was stopped: only the free space is counted\n";
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    const auto items = [](std::int64_t n) { return std::to_string(n) + (n == 1 ? " item" : " items"); };
    return s + "pass: " + time + ", " + std::to_string(moved.clusters) + " clusters of " + items(moved.items) +
           " moved" + (now.countStopped ? std::string() : ", " + items(madeContiguous) + " made contiguous") + "\n";
}

void attachPassFigures(App& app, std::function<void(const std::string&)> print) {
    auto wrap = [&app, print](std::function<void()> pass) {
        return [&app, print, pass] {
            if (!pass) return;
            app.engine.moved = {};
            app.wb.passFiguresFresh = false;
            const auto start = std::chrono::steady_clock::now();
            pass();
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!app.wb.passFiguresFresh) return;
            print(PassFiguresText(app.wb.analysedFigures, app.wb.passFigures, app.engine.moved, app.wb.madeContiguous,
                                  seconds));
        };
    };
    app.introfrm.defrag = wrap(app.introfrm.defrag);
    app.introfrm.optimizequick = wrap(app.introfrm.optimizequick);
    app.introfrm.compactquick = wrap(app.introfrm.compactquick);
    app.introfrm.fullquick = wrap(app.introfrm.fullquick);
}

}  // namespace tw::frontend
