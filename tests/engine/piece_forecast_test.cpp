// A file moved piece by piece only when it ends up in fewer pieces: the forecast of the move, held
// against the move itself on random memory volumes, and the files the movers leave alone.
#include "engine/piece_forecast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

#include "engine/layout.h"
#include "engine/movers.h"
#include "tests/engine/mover_fixture.h"

namespace tw::testing {
namespace {

using platform::emulated::MemoryVolumeOptions;

Pieces spread(int n, std::int64_t from, std::int64_t length, std::int64_t step = 100) {
    Pieces p;
    for (int i = 0; i < n; ++i) p.push_back({from + step * i, length});
    return p;
}

std::int32_t piecesOf(MoverFixture& f) {
    return engine::PieceCount(engine::ReadFileLayout(f.e, "C:\\f", false, false));
}

engine::PieceForecast forecastOf(MoverFixture& f, std::int64_t firstVcn = 0) {
    std::int32_t total = 0;
    const engine::FreeRuns& runs = engine::ReadFreeRuns(f.e, "C:", total);
    return engine::ForecastPieceByPiece(
        engine::ReadFileLayout(f.e, "C:\\f", false, false), runs, firstVcn,
        [&f](std::int32_t c, std::int32_t t, std::int32_t n) { return engine::VssAlignment(f.e, c, t, n); });
}

TEST(PieceCount, CountsStretchesThatDoNotGoOnWhereTheLastEnded) {
    struct Case {
        const char* name;
        Pieces runs;
        std::int32_t pieces;
    };
    const Case cases[] = {
        {.name = "one stretch", .runs = {{100, 5}}, .pieces = 1},
        {.name = "apart", .runs = {{100, 5}, {300, 5}}, .pieces = 2},
        {.name = "a hole between stretches that meet on the volume",
         .runs = {{100, 5}, {-1, 3}, {105, 5}},
         .pieces = 1},
        {.name = "a hole between stretches apart", .runs = {{100, 5}, {-1, 3}, {300, 5}}, .pieces = 2},
        {.name = "only a hole", .runs = {{-1, 4}}, .pieces = 0},
    };
    for (const Case& c : cases) {
        MemoryVolumeOptions ntfs = volumeOptions("NTFS", 20000);
        ntfs.withMft = false;
        MoverFixture f(c.runs, {}, ntfs);
        EXPECT_EQ(piecesOf(f), c.pieces) << c.name;
    }
}

// What the mover does with a file of twelve extents that no free run holds whole.
TEST(PieceByPiece, AMoveThatCannotLowerTheNumberOfPiecesIsNotMade) {
    struct Case {
        const char* name;
        Pieces file;
        Pieces free;
        bool moves;
    };
    Pieces eleventens = {{100, 11}};
    for (int i = 1; i <= 11; ++i) eleventens.push_back({100 + 100 * i, 10});
    const Case cases[] = {
        {.name = "the largest free run is as long as the file's pieces",
         .file = spread(12, 8000, 30),
         .free = {{100, 20}, {2000, 25}, {3000, 30}},
         .moves = false},
        {.name = "longer runs, but as many pieces afterwards",
         .file = spread(12, 8000, 10),
         .free = eleventens,
         .moves = false},
        {.name = "fewer pieces afterwards",
         .file = spread(12, 8000, 30),
         .free = {{100, 50}, {2000, 200}, {5000, 150}},
         .moves = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MoverFixture f(c.file, c.free);
        const engine::PieceForecast forecast = forecastOf(f);
        engine::DefragmentFile(f.e, "C:\\f");
        EXPECT_EQ(f.leaked(), 0u);
        if (!c.moves) {
            EXPECT_TRUE(f.api.moves.empty());
            EXPECT_EQ(f.layout(), c.file);
            EXPECT_EQ(f.log.text(), "DFR:can't move: C:\\f, prolly no gap\r\n");
            continue;
        }
        ASSERT_TRUE(forecast.piecesAfter);
        EXPECT_LT(piecesOf(f), 12);
        EXPECT_EQ(piecesOf(f), *forecast.piecesAfter) << "the forecast is what the move does";
        EXPECT_EQ(f.log.text().rfind("DFR:partial_mv: C:\\f extents: 12\r\n", 0), 0u) << f.log.text();
    }
    {
        // The master file table's step says it in its own words, with the last error.
        MemoryVolumeOptions ntfs = volumeOptions("NTFS", 20000, 8);
        ntfs.withMft = false;
        const Pieces file = spread(12, 8000, 30);
        MoverFixture f(file, {{100, 20}, {3000, 30}}, ntfs);
        engine::DefragmentMft(f.e, "C:\\f", false);
        EXPECT_TRUE(f.api.moves.empty());
        EXPECT_EQ(f.layout(), file);
        EXPECT_EQ(f.log.text().rfind("DFR:can't move: C:\\f, prolly no gap, last dll_err:", 0), 0u)
            << f.log.text();
        EXPECT_EQ(f.leaked(), 0u);
    }
}

// On random volumes (pieces, holes, the shadow-copy rule on and off), a file that no free run
// holds whole is moved exactly when the forecast says it ends in fewer pieces, and then ends in
// the pieces the forecast gives; otherwise it is not touched.
TEST(PieceByPiece, TheForecastIsWhatTheMoveDoes) {
    std::mt19937 rng(20270104);
    int lowered = 0, leftShort = 0, leftSame = 0, nothingToMove = 0;
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::uint32_t sectors = std::array<std::uint32_t, 4>{1, 2, 4, 8}[rng() % 4];
        MemoryVolumeOptions ntfs = volumeOptions("NTFS", 6000, sectors);
        ntfs.withMft = false;
        // Stretches of the file at random places in the back half, some of them holes.
        Pieces file;
        std::int64_t at = 3000, clusters = 0;
        const int stretches = 12 + static_cast<int>(rng() % 30);
        for (int i = 0; i < stretches; ++i) {
            const std::int64_t length = 1 + rng() % 20;
            if (rng() % 8 == 0) {
                file.push_back({-1, length});
                continue;
            }
            // Now and then a stretch right after the last one, so that neighbours meet.
            at += rng() % 4 == 0 ? 0 : 1 + rng() % 30;
            file.push_back({at, length});
            at += length;
            clusters += length;
        }
        if (file.back().lcn < 0) file.push_back({at + 5, 3}), clusters += 3;
        // Free runs in the front half, none long enough for the whole file.
        Pieces free;
        const std::int64_t longest =
            1 + static_cast<std::int64_t>(
                    rng() % std::max<std::int64_t>(1, std::min<std::int64_t>(clusters - 1, 40)));
        for (std::int64_t lcn = 10; lcn < 2900;) {
            const std::int64_t length = 1 + rng() % longest;
            if (rng() % 3 == 0 && lcn + length < 2900) free.push_back({lcn, length});
            lcn += length + 1 + rng() % 40;
        }
        // Some free clusters between the file's own stretches too.
        for (std::int64_t lcn = 3000; lcn < at; lcn += 1 + rng() % 50)
            if (rng() % 2 == 0) free.push_back({lcn, 1});
        MoverFixture f(file, free, ntfs);
        f.vs.VssSafeMode = rng() % 3 == 0;
        const std::int32_t before = piecesOf(f);
        const Pieces layoutBefore = f.layout();
        const engine::PieceForecast forecast = forecastOf(f);
        ASSERT_EQ(forecast.piecesBefore, before);
        std::int64_t largest = 0;
        std::int32_t total = 0;
        for (const engine::FreeRun& r : engine::ReadFreeRuns(f.e, "C:", total))
            largest = std::max<std::int64_t>(largest, r.Length);
        // Moved whole, or too few extents to be moved in pieces: not this test's case.
        if (largest >= clusters || engine::ReadFileLayout(f.e, "C:\\f", false, false).ExtentCount < 12)
            continue;

        engine::DefragmentFile(f.e, "C:\\f");
        EXPECT_EQ(f.leaked(), 0u);
        std::int64_t after = 0;
        for (const Piece& p : f.layout())
            if (p.lcn >= 0) after += p.length;
        EXPECT_EQ(after, clusters) << "nothing lost";
        const bool shortRuns = largest * before <= clusters;
        if (forecast.piecesAfter && (shortRuns || *forecast.piecesAfter >= before)) {
            ++(shortRuns ? leftShort : leftSame);
            EXPECT_TRUE(f.api.moves.empty());
            EXPECT_EQ(f.layout(), layoutBefore);
            EXPECT_EQ(f.log.text(), "DFR:can't move: C:\\f, prolly no gap\r\n");
        } else if (forecast.piecesAfter) {
            ++lowered;
            EXPECT_FALSE(f.api.moves.empty());
            EXPECT_EQ(piecesOf(f), *forecast.piecesAfter) << f.log.text();
            EXPECT_LT(piecesOf(f), before);
        } else {
            ++nothingToMove;
            EXPECT_EQ(f.layout(), layoutBefore);
        }
    }
    // Every outcome comes up often enough to count.
    EXPECT_GT(lowered, 20);
    EXPECT_GT(leftShort, 20) << "runs no longer than the average piece";
    EXPECT_GT(leftSame, 5) << "as many pieces afterwards";
    EXPECT_GT(nothingToMove, 5);
}

}  // namespace
}  // namespace tw::testing
