// The five movers and the alignment rule on memory volumes: where each file ends up, what each
// logs, and that the file is closed on every path.
#include "engine/movers.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/debug_log.h"
#include "engine/layout.h"
#include "tests/engine/mover_fixture.h"

namespace tw::testing {
namespace {

using platform::emulated::MemoryVolumeOptions;
using platform::emulated::OpenRefusal;
using MoverFn = std::function<void(engine::Engine&, const std::string&)>;
// The four movers with the plain (engine, path) signature; DefragmentMft is called with a flag as
// well, so its test calls it directly. In the expected logs these write the prefixes MVE, OPT, PRF
// and DFR, in the order declared here.
const MoverFn kBeyond = engine::MoveBeyondReserve;
const MoverFn kToward = engine::MoveTowardFront;
const MoverFn kInto = engine::MoveIntoReserve;
const MoverFn kDefrag = engine::DefragmentFile;

// Each row builds its own volume, runs one mover on C:\f and compares the whole layout, the whole
// log, the captions and the count of open handles. A row that expects no move gives the same runs
// in file and after.
TEST(Movers, EachMoverTakesTheFirstRunItsRuleAccepts) {
    struct Case {
        const char* name;
        MoverFn mover;
        Pieces file;
        Pieces after;
        std::string log;
        bool caption;
        // The two runs lie on opposite sides of EndReserved (1000) and both hold 40 clusters, so
        // the place where such a file lands shows which rule chose it. A file of 60 fits only the
        // second run, one of 600 neither. Rows that leave out .free get this default.
        Pieces free = {{100, 50}, {5000, 500}};
    };
    // A run that starts at EndReserved lies on neither side of it; a run as long as the file holds it.
    const Pieces edges = {{1000, 40}, {3000, 40}};
    // Two rows need arithmetic. In "OPT never moves a file backward" the file at 3000 could fit at
    // 100, but that run is inside the reserve, and the run at 5000 lies behind the file. In the
    // row with 11 extents the file has 11 * 60 = 660 clusters against a longest run of 500; with
    // one extent more, DefragmentFile goes over to moving pieces, as the tests with twelve extents
    // show.
    const Case cases[] = {
        {.name = "MVE beyond the reserve",
         .mover = kBeyond,
         .file = {{8000, 40}},
         .after = {{5000, 40}},
         .log = "",
         .caption = true},
        {.name = "PRF into the reserve",
         .mover = kInto,
         .file = {{8000, 40}},
         .after = {{100, 40}},
         .log = "",
         .caption = true},
        {.name = "OPT toward the front",
         .mover = kToward,
         .file = {{8000, 40}},
         .after = {{5000, 40}},
         .log = "",
         .caption = true},
        {.name = "DFR anywhere",
         .mover = kDefrag,
         .file = {{8000, 20}, {8100, 20}},
         .after = {{100, 40}},
         .log = "",
         .caption = false},
        {.name = "OPT leaves a file below the reserve",
         .mover = kToward,
         .file = {{900, 40}},
         .after = {{900, 40}},
         .log = "OPT:can't move: C:\\f, prolly no gap\r\n",
         .caption = true},
        {.name = "OPT never moves a file backward",
         .mover = kToward,
         .file = {{3000, 40}},
         .after = {{3000, 40}},
         .log = "OPT:can't move: C:\\f, prolly no gap\r\n",
         .caption = true},
        {.name = "MVE without a run that holds it",
         .mover = kBeyond,
         .file = {{8000, 600}},
         .after = {{8000, 600}},
         .log = "MVE:can't move: C:\\f, prolly no gap\r\n",
         .caption = true},
        {.name = "PRF without a run that holds it",
         .mover = kInto,
         .file = {{8000, 60}},
         .after = {{8000, 60}},
         .log = "PRF:can't move: C:\\f, prolly no gap\r\n",
         .caption = true},
        {.name = "DFR leaves a contiguous file",
         .mover = kDefrag,
         .file = {{8000, 40}},
         .after = {{8000, 40}},
         .log = "",
         .caption = false},
        {.name = "DFR: 11 extents that fit nowhere stay",
         .mover = kDefrag,
         .file = {{8000, 60},
                  {8100, 60},
                  {8200, 60},
                  {8300, 60},
                  {8400, 60},
                  {8500, 60},
                  {8600, 60},
                  {8700, 60},
                  {8800, 60},
                  {8900, 60},
                  {9000, 60}},
         .after = {{8000, 60},
                   {8100, 60},
                   {8200, 60},
                   {8300, 60},
                   {8400, 60},
                   {8500, 60},
                   {8600, 60},
                   {8700, 60},
                   {8800, 60},
                   {8900, 60},
                   {9000, 60}},
         .log = "DFR:can't move: C:\\f, prolly no gap\r\n",
         .caption = false},
        {.name = "MVE skips the run at the reserve's end",
         .mover = kBeyond,
         .file = {{8000, 40}},
         .after = {{3000, 40}},
         .log = "",
         .caption = true,
         .free = edges},
        {.name = "PRF does not take the run at the reserve's end",
         .mover = kInto,
         .file = {{8000, 40}},
         .after = {{8000, 40}},
         .log = "PRF:can't move: C:\\f, prolly no gap\r\n",
         .caption = true,
         .free = edges},
        {.name = "OPT skips the run at the reserve's end",
         .mover = kToward,
         .file = {{8000, 40}},
         .after = {{3000, 40}},
         .log = "",
         .caption = true,
         .free = edges},
        {.name = "DFR takes any run as long as the file",
         .mover = kDefrag,
         .file = {{8000, 20}, {8100, 20}},
         .after = {{1000, 40}},
         .log = "",
         .caption = false,
         .free = edges},
    };
    for (const Case& c : cases) {
        // A new fixture per row, since a move changes the volume, the log and the captions that
        // the next row would otherwise start from.
        MoverFixture f(c.file, c.free);
        c.mover(f.e, "C:\\f");
        EXPECT_EQ(f.layout(), c.after) << c.name;
        EXPECT_EQ(f.log.text(), c.log) << c.name;
        // The caption is expected even when the file stays where it is, so it does not depend on a
        // successful move. The DFR rows expect none, moved or not.
        EXPECT_EQ(f.window.captions,
                  c.caption ? std::vector<std::string>{"C:\\f"} : std::vector<std::string>{})
            << c.name;
        EXPECT_EQ(f.leaked(), 0u) << c.name << ": the file is closed";
    }
}

// Counts lamp changes and yields around a single successful move. The yield counts are exact, so a
// yield added to or removed from a mover or the bitmap reading shows up here.
TEST(Movers, TheMoveLampLightsAroundEachMove) {
    MoverFixture f({{8000, 40}}, {{5000, 500}});
    // Read after the fixture is built, so yields made during the setup do not enter the
    // difference.
    const std::int64_t before = f.tk.yields();
    engine::MoveBeyondReserve(f.e, "C:\\f");
    EXPECT_EQ(f.window.lamps, (std::vector<platform::Color>{platform::kLampOn, platform::kLampOff}));
    // One bitmap window and the two yields of the move.
    EXPECT_EQ(f.tk.yields() - before, 3);
    // An assertion that ends the test, because the next lines index moves[0]. The contiguous file
    // goes in one request: 40 clusters from VCN 0 to the start of the free run.
    ASSERT_EQ(f.api.moves.size(), 1u);
    EXPECT_EQ(f.api.moves[0].startingVcn, 0);
    EXPECT_EQ(f.api.moves[0].clusterCount, 40u);
    EXPECT_EQ(f.api.moves[0].startingLcn, 5000);

    // The mover toward the front also yields before every run it looks at.
    MoverFixture g({{8000, 40}}, {{100, 50}, {5000, 500}});
    const std::int64_t start = g.tk.yields();
    engine::MoveTowardFront(g.e, "C:\\f");
    // One yield for the bitmap window, two for the runs looked at (100, which is passed over, and
    // 5000, which is taken) and two for the move itself: 5 in all.
    EXPECT_EQ(g.tk.yields() - start, 1 + 2 + 2);
    EXPECT_EQ(g.layout(), (Pieces{{5000, 40}}));
}

// The only free run lies beyond the reserve, so this call moves nothing. The PRF row without a
// fitting run shows that a caption is set even then, so an empty list here comes from silentBox
// and not from the missing move.
TEST(Movers, SilentLeavesTheFileBox) {
    MoverFixture f({{8000, 40}}, {{5000, 500}});
    f.window.silentBox = true;
    engine::MoveIntoReserve(f.e, "C:\\f");
    EXPECT_TRUE(f.window.captions.empty());
}

// Both free runs hold the 40 clusters. The first request, to 100, is made to fail, and the file
// must end up at 5000.
TEST(Movers, ARefusedMoveTriesTheNextRun) {
    MoverFixture f({{8000, 20}, {8100, 20}}, {{100, 50}, {5000, 500}});
    f.volume->failNth(platform::emulated::MemoryVolume::Call::MoveClusters, 1, platform::ERROR_ACCESS_DENIED);
    engine::DefragmentFile(f.e, "C:\\f");
    EXPECT_EQ(f.layout(), (Pieces{{5000, 40}}));
    // A refusal that a later run makes good leaves no trace in the log, although debug is on in
    // the fixture.
    EXPECT_EQ(f.log.text(), "");
}

// A file system answers a move it will not make with a full disk (no room for the file's
// records) or a denied access (a cluster it will not give) as a matter of course: on a volume that
// still takes writes that is the mover's "can't move", never a failed volume.
TEST(Movers, ADiskFullOrAccessDeniedMoveOnAWritableVolumeIsNoFailure) {
    // Both codes must behave alike here. The next test uses the same two codes on a volume that no
    // longer takes writes and expects the opposite result, so the code alone does not decide.
    for (const platform::DWORD code : {platform::ERROR_DISK_FULL, platform::ERROR_ACCESS_DENIED}) {
        SCOPED_TRACE(code);
        MoverFixture f({{8000, 20}, {8100, 20}}, {{100, 50}, {5000, 500}});
        f.volume->failNth(platform::emulated::MemoryVolume::Call::MoveClusters, 1, code);
        engine::DefragmentFile(f.e, "C:\\f");
        EXPECT_EQ(f.layout(), (Pieces{{5000, 40}})) << "the next run was tried";
        // StopRequested and VolumeFailure are checked together: a tolerated refusal may neither
        // end the pass nor leave a code behind for the report.
        EXPECT_FALSE(f.vs.StopRequested);
        EXPECT_EQ(f.vs.VolumeFailure, platform::ERROR_SUCCESS);
        EXPECT_EQ(f.leaked(), 0u);
    }
}

// A device that fails under the move is no reason to try another run: the pass is stopped, the
// first failure kept for its report, and the log gives the real error, not "prolly no gap".
TEST(Movers, ADeviceFailureStopsThePassAndLogsTheRealError) {
    using platform::emulated::MemoryVolume;
    struct Case {
        const char* name;
        std::function<void(engine::Engine&, const std::string&)> mover;
        const char* prefix;
        Pieces file;
    };
    // Each file is laid out so that its mover really sends a request: DFR needs more than one
    // extent, as it leaves a contiguous file alone, while MVE finds the run at 5000 and PRF the
    // one at 100. Without a request the injected failure would not be reached.
    const Case cases[] = {
        {.name = "DefragmentFile", .mover = engine::DefragmentFile, .prefix = "DFR:can't move: ",
         .file = {{8000, 20}, {8100, 20}}},
        {.name = "MoveBeyondReserve", .mover = engine::MoveBeyondReserve, .prefix = "MVE:can't move: ",
         .file = {{8000, 40}}},
        {.name = "MoveIntoReserve", .mover = engine::MoveIntoReserve, .prefix = "PRF:can't move: ",
         .file = {{8000, 40}}},
    };
    // A full disk is a failure when the storage under the volume filled up: the volume stopped
    // taking writes. So is any refusal that leaves the volume taking no writes.
    const struct {
        platform::DWORD code;
        // True for the two codes that count as a plain refusal while the volume is writable. The
        // other four must stop the pass even though the volume still takes writes.
        bool volumeReadOnly;
    } failures[] = {{platform::ERROR_DISK_FULL, true},
                    {platform::ERROR_ACCESS_DENIED, true},
                    {platform::ERROR_IO_DEVICE, false},
                    {platform::ERROR_DEVICE_NOT_CONNECTED, false},
                    {platform::ERROR_WRITE_PROTECT, false},
                    {platform::ERROR_NOT_READY, false}};
    // Six failures times three movers, 18 combinations, each on a volume of its own.
    for (const auto& [code, volumeReadOnly] : failures) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(code));
            MoverFixture f(c.file, {{100, 50}, {5000, 500}});
            f.volume->failNth(MemoryVolume::Call::MoveClusters, 1, code);
            // Done after the fixture is complete and before the mover runs, so the volume is
            // already without writes when the failed move is judged.
            if (volumeReadOnly) f.volume->setWritable(false);
            c.mover(f.e, "C:\\f");
            // This says most for DefragmentFile, for which the run at 5000 would also hold the
            // file. The other two have only one run on their side of the reserve.
            EXPECT_EQ(f.volume->callCount(MemoryVolume::Call::MoveClusters), 1) << "no second run was tried";
            EXPECT_EQ(f.layout(), c.file);
            EXPECT_TRUE(f.vs.StopRequested);
            EXPECT_EQ(f.vs.VolumeFailure, code);
            // The std::string around the middle part is needed: prefix is a char pointer, and two
            // char pointers cannot be added. The comparison is exact, so one line and nothing else
            // may be logged.
            EXPECT_EQ(f.log.text(), c.prefix + std::string("C:\\f, last dll_err:") + f.text(code) + "\r\n");
            EXPECT_EQ(f.leaked(), 0u) << "the file is closed";
        }
    }
    // The piece-by-piece move stops at the failing piece in the same way.
    Pieces scattered;
    // Twelve extents of 2 clusters make 24, and the free runs hold 5 each. No run takes the file
    // whole, so DefragmentFile turns to pieces and the failing first request is that of a piece.
    for (int i = 0; i < 12; ++i) scattered.push_back({8000 + i * 10, 2});
    MoverFixture f(scattered, {{100, 5}, {300, 5}});
    f.volume->failNth(MemoryVolume::Call::MoveClusters, 1, platform::ERROR_IO_DEVICE);
    engine::DefragmentFile(f.e, "C:\\f");
    EXPECT_EQ(f.vs.VolumeFailure, platform::ERROR_IO_DEVICE);
    // Searched for instead of compared whole, because the move by pieces writes partial_mv lines
    // of its own to the log.
    EXPECT_NE(f.log.text().find("DFR:can't move: C:\\f, last dll_err:" + f.text(platform::ERROR_IO_DEVICE)),
              std::string::npos)
        << f.log.text();
    EXPECT_EQ(f.leaked(), 0u);
}

// Covers a file that cannot be opened, an empty file for two movers, and the same kind of failure
// with debug off. The error text in the log depends on the last error, so the blocks with an empty
// file set one before the call.
TEST(Movers, FilesThatCannotBeMovedAreLoggedWithTheirErrorText) {
    {
        MoverFixture f({{8000, 40}}, {{5000, 500}});
        f.volume->setRefusal(f.node, OpenRefusal::SharingViolation);
        engine::MoveBeyondReserve(f.e, "C:\\f");
        EXPECT_EQ(f.log.text(), "MVE:can't move: C:\\f, last dll_err:" +
                                    f.text(platform::ERROR_SHARING_VIOLATION) + "\r\n");
        EXPECT_EQ(f.layout(), (Pieces{{8000, 40}}));
    }
    {
        // An empty file reaches the size test of a run beyond the reserve: given up, closed.
        MoverFixture f({}, {{5000, 500}});
        f.api.SetLastError(platform::ERROR_HANDLE_EOF);
        engine::MoveBeyondReserve(f.e, "C:\\f");
        // rfind with position 0 tests only whether the log starts with this text. What follows is
        // the text for the last error, which this block does not pin down.
        EXPECT_EQ(f.log.text().rfind("MVE:can't move: C:\\f, last dll_err:", 0), 0u) << f.log.text();
        EXPECT_TRUE(f.api.moves.empty());
        EXPECT_EQ(f.leaked(), 0u);
    }
    {
        // An empty file starts before the reserve's end: the stop rule ends the loop, and the
        // mover says what a loop without a move says.
        for (const Pieces& free : {Pieces{{5000, 500}}, Pieces{}}) {
            // Run once with a free run and once with none: the message must be the same, and no
            // request may reach the volume in either case.
            MoverFixture f({}, free);
            f.api.SetLastError(platform::ERROR_HANDLE_EOF);
            engine::MoveTowardFront(f.e, "C:\\f");
            EXPECT_EQ(f.log.text(), "OPT:can't move: C:\\f, prolly no gap\r\n");
            EXPECT_TRUE(f.api.moves.empty());
            EXPECT_EQ(f.leaked(), 0u);
        }
    }
    {
        MoverFixture f({{8000, 40}}, {{5000, 500}});
        f.vs.DebugEnabled = false;
        // This call can move the file to 5000. Only afterwards is opening refused, so the second
        // call is the one that meets the error, and with debug off it must keep quiet about it.
        engine::MoveBeyondReserve(f.e, "C:\\f");
        f.volume->setRefusal(f.node, OpenRefusal::AccessDenied);
        engine::MoveIntoReserve(f.e, "C:\\f");
        EXPECT_EQ(f.log.text(), "") << "nothing is logged with debug off";
    }
}

// The sharing violation makes every attempt fail, which is what brings the whole sequence into the
// record; an attempt that succeeded would leave no need for those after it.
TEST(Movers, AMoverOpensTheFileInThreeAttempts) {
    MoverFixture f({{8000, 40}}, {{5000, 500}});
    f.volume->setRefusal(f.node, OpenRefusal::SharingViolation);
    // Drops opens recorded before the mover runs, so that the count of six below belongs to this
    // one call.
    f.api.opens.clear();
    engine::MoveBeyondReserve(f.e, "C:\\f");
    const std::string path = "\\\\?\\C:\\f|";
    // The order matters: attributes only and no flags, then reading without buffering, then
    // reading with backup semantics.
    const std::vector<std::string> attempts = {path + std::to_string(platform::FILE_READ_ATTRIBUTES) + "|0",
                                               path + std::to_string(platform::GENERIC_READ) + "|" +
                                                   std::to_string(platform::FILE_FLAG_NO_BUFFERING),
                                               path + std::to_string(platform::GENERIC_READ) + "|" +
                                                   std::to_string(platform::FILE_FLAG_BACKUP_SEMANTICS)};
    // Must hold before the next line forms begin() + 3. Only the last three opens are compared by
    // content; the first three are merely counted.
    ASSERT_EQ(f.api.opens.size(), 6u) << "three for the layout, three for the move";
    EXPECT_EQ(std::vector<std::string>(f.api.opens.begin() + 3, f.api.opens.end()), attempts);
}

TEST(Movers, ErrorTextsAreAskedForOnlyWhenTheyAreLogged) {
    // A failing message formatter shows a box; with debug off no text is needed, so none shows.
    for (bool debug : {false, true}) {
        MoverFixture f({{8000, 40}}, {{5000, 500}});
        f.volume->setRefusal(f.node, OpenRefusal::SharingViolation);
        // With the formatter failing, each request for an error text shows up as a box, which
        // makes the boxes a count of the texts asked for.
        f.api.failMessages = true;
        f.vs.DebugEnabled = debug;
        engine::MoveBeyondReserve(f.e, "C:\\f");
        engine::ReadFileLayout(f.e, "C:\\f", true, true);
        // The three boxes belong to the mover and the separate ReadFileLayout call together, so a
        // change to how either asks for texts shifts this number.
        EXPECT_EQ(f.tk.boxes().size(), debug ? 3u : 0u) << debug;
        // The fallback text stands where the system's error text would be. With debug on, the line
        // must be the first in the log (position 0); with debug off, it must be missing.
        EXPECT_EQ(f.log.text().find("MVE:can't move: C:\\f, last dll_err:An internal system error"),
                  debug ? 0u : std::string::npos);
    }
}

// The file has 12 * 30 = 360 clusters and the longest run 200, so it cannot move whole. The checks
// fix the first piece exactly, and for the rest only that extents get fewer and no cluster is
// lost.
TEST(Movers, TwelveExtentsThatFitNowhereMovePieceByPiece) {
    Pieces file;
    for (int i = 0; i < 12; ++i) file.push_back({8000 + 100 * i, 30});  // 360 clusters
    MoverFixture f(file, {{100, 50}, {2000, 200}, {5000, 150}});
    engine::DefragmentFile(f.e, "C:\\f");
    const std::string log = f.log.text();
    // The numbers in a partial_mv line are the starting VCN, the cluster count and the result: 200
    // clusters from VCN 0, result 0.
    EXPECT_EQ(log.rfind("DFR:partial_mv: C:\\f extents: 12\r\nDFR:partial_mv: C:\\f-0-200-ret:0\r\n", 0), 0u)
        << log;
    EXPECT_EQ(f.layout().front(), (Piece{2000, 200}));
    // The first piece alone achieves this: 200 clusters swallow six extents (180) and 20 clusters
    // of the seventh, which leaves the new run, a rest of 10 clusters and five whole extents, 7 in
    // all.
    EXPECT_LT(f.layout().size(), 12u);
    std::int64_t clusters = 0;
    for (const Piece& p : f.layout()) clusters += p.length;
    EXPECT_EQ(clusters, 360) << "nothing lost";
    EXPECT_EQ(f.leaked(), 0u);
}

// The first row has two runs of 100 clusters with a shorter one between them, so it tells "first
// of the longest" from "last of the longest" and from "first found". The second has no free
// cluster at all.
TEST(Movers, EachPieceTakesTheFirstOfTheLargestRuns) {
    struct Case {
        const char* name;
        Pieces free;
        std::string log;  // the start of the log
        bool moved;
        // Read only when moved is true; the -1 of the row without a move is a filler.
        std::int64_t firstTarget;
    };
    const Case cases[] = {
        {.name = "two runs of the greatest length: the first",
         .free = {{2000, 100}, {3000, 50}, {5000, 100}},
         .log = "DFR:partial_mv: C:\\f extents: 12\r\nDFR:partial_mv: C:\\f-0-100-ret:0\r\n",
         .moved = true,
         .firstTarget = 2000},
        {.name = "no free run: nothing is asked of the volume",
         .free = {},
         .log = "DFR:partial_mv: C:\\f extents: 12\r\n",
         .moved = false,
         .firstTarget = -1},
    };
    for (const Case& c : cases) {
        Pieces file;
        for (int i = 0; i < 12; ++i) file.push_back({8000 + 100 * i, 30});  // 360 clusters
        MoverFixture f(file, c.free);
        engine::DefragmentFile(f.e, "C:\\f");
        EXPECT_EQ(f.log.text().rfind(c.log, 0), 0u) << c.name << ": " << f.log.text();
        // Ends the test on a mismatch, so moves[0] below is indexed only when there is a move.
        ASSERT_EQ(f.api.moves.empty(), !c.moved) << c.name;
        if (c.moved)
            EXPECT_EQ(f.api.moves[0].startingLcn, c.firstTarget) << c.name;
        else
            EXPECT_EQ(f.layout(), file) << c.name;
        EXPECT_EQ(f.leaked(), 0u) << c.name;
    }
}

// The file has 360 clusters and three runs of 100 are free, so without the stop there would be
// room for further pieces after the first.
TEST(Movers, StopEndsThePieceByPieceMoveAfterAPiece) {
    Pieces file;
    for (int i = 0; i < 12; ++i) file.push_back({8000 + 100 * i, 30});
    MoverFixture f(file, {{2000, 100}, {5000, 100}, {6000, 100}});
    // The hook runs after a control call and raises the stop only once a move has succeeded, as a
    // user stopping in the middle of a file would. It holds f by reference, which works because
    // the hook lives in f.api and f outlives the call.
    f.api.afterControl = [&](platform::DWORD code, platform::BOOL& ok, void*, platform::DWORD) {
        if (code == platform::FSCTL_MOVE_FILE && ok) f.vs.StopRequested = true;
    };
    engine::DefragmentFile(f.e, "C:\\f");
    EXPECT_EQ(f.api.moves.size(), 1u);
    // The header line is written before the first piece. The missing line for the piece shows that
    // the stop is looked at between the move and its log entry.
    EXPECT_EQ(f.log.text(), "DFR:partial_mv: C:\\f extents: 12\r\n") << "the stopped piece is not logged";
    EXPECT_EQ(f.leaked(), 0u);
}

// Two different heads are kept: MoveIntoReserve leaves 16 clusters, and only for the path of $MFT,
// while DefragmentMft leaves 4 for the path it is given, here an ordinary file.
TEST(Movers, TheMasterFileTableKeepsItsHead) {
    MemoryVolumeOptions ntfs = volumeOptions("NTFS", 20000, 8);
    // One block below adds its own file named $MFT through the fixture, so the options are used
    // with withMft off.
    ntfs.withMft = false;
    {
        // PRF on the volume's $MFT leaves its first 16 clusters.
        MoverFixture f({{8000, 64}}, {{100, 100}}, ntfs);
        engine::MoveIntoReserve(f.e, "C:\\f");
        EXPECT_EQ(f.layout(), (Pieces{{100, 64}})) << "any other path moves whole";
    }
    {
        MoverFixture f({{8000, 64}}, {{100, 100}}, ntfs, "$MFT");
        engine::MoveIntoReserve(f.e, "C:\\$MFT");
        // Same layout and free run as the block before; only the name differs. Of 64 clusters 16
        // stay at 8000, and the other 64 - 16 = 48 go to 100.
        EXPECT_EQ(f.layout(), (Pieces{{8000, 16}, {100, 48}}));
    }
    {
        // DefragmentMft with its flag: a whole move into the front after the 4-cluster head
        // (16 KB in 4 KB clusters).
        MoverFixture f({{8000, 30}, {9000, 30}}, {{100, 100}}, ntfs);
        engine::DefragmentMft(f.e, "C:\\f", true);
        // The file has 60 clusters. The first 4 stay, and the remaining 26 of the first extent and
        // 30 of the second join into one run of 56.
        EXPECT_EQ(f.layout(), (Pieces{{8000, 4}, {100, 56}}));
        EXPECT_EQ(f.window.captions, std::vector<std::string>{"C:\\f"});
    }
    {
        // Without the flag: 6 extents are only logged, 5 not even that.
        Pieces six;
        for (int i = 0; i < 6; ++i) six.push_back({8000 + 100 * i, 10});
        MoverFixture f(six, {{100, 100}}, ntfs);
        f.api.SetLastError(platform::ERROR_SUCCESS);
        engine::DefragmentMft(f.e, "C:\\f", false);
        // The free run of 100 would hold the 60 clusters, so it is the missing flag and not a lack
        // of room that keeps the file in place.
        EXPECT_EQ(f.layout(), six);
        EXPECT_EQ(f.log.text().rfind("DFR:can't move: C:\\f, prolly no gap, last dll_err:", 0), 0u)
            << f.log.text();
        f.log.clear();
        six.pop_back();
        MoverFixture g(six, {{100, 100}}, ntfs);
        engine::DefragmentMft(g.e, "C:\\f", false);
        EXPECT_EQ(g.log.text(), "");
        EXPECT_TRUE(g.api.moves.empty());
    }
    {
        // Without the flag, 12 extents move in pieces after the head.
        Pieces twelve;
        for (int i = 0; i < 12; ++i) twelve.push_back({8000 + 100 * i, 10});
        MoverFixture f(twelve, {{100, 60}, {3000, 80}}, ntfs);
        engine::DefragmentMft(f.e, "C:\\f", false);
        ASSERT_FALSE(f.api.moves.empty());
        // 120 clusters less the head of 4 leave 116, more than either run holds. The first piece
        // therefore starts at VCN 4 and goes to the longer run, 80 clusters at 3000, although the
        // run at 100 comes first on the volume.
        EXPECT_EQ(f.api.moves[0].startingVcn, 4);
        EXPECT_EQ(f.api.moves[0].startingLcn, 3000);
        EXPECT_EQ(f.layout().front(), (Piece{8000, 4}));
        EXPECT_EQ(f.leaked(), 0u);
    }
}

TEST(Movers, ShadowCopyRuleRefusesOrShifts) {
    struct Case {
        const char* name;
        std::uint32_t sectorsPerCluster;
        bool debug;
        Pieces after;
        std::string log;
        // Counts requests sent to the volume, including those that fail, so a row can tell a run
        // refused by the rule (0) from a move that was tried and turned down (1).
        int moves;
        MoverFn mover = kBeyond;
        Pieces free = {{5000, 500}, {6000, 500}};
    };
    // The file starts at 8001. With eight sectors per cluster the unit is 16 / 8 = 2 clusters;
    // 5000 is 3001 clusters away, an odd distance, so the target becomes 5001. In a run of exactly
    // 40 clusters the shifted file would end on cluster 5040, which is in use.
    const Case cases[] = {
        // The size test is made before the shift: the shifted move reaches a used cluster and fails.
        {.name = "a shift past the end of a run: MVE finds no gap",
         .sectorsPerCluster = 8,
         .debug = true,
         .after = {{8001, 40}},
         .log = "MVE:can't move: C:\\f, prolly no gap\r\n",
         .moves = 1,
         .free = {{5000, 40}}},
        {.name = "a shift past the end of a run: OPT, whose last code was a shift, says nothing",
         .sectorsPerCluster = 8,
         .debug = true,
         .after = {{8001, 40}},
         .log = "",
         .moves = 1,
         .mover = kToward,
         .free = {{5000, 40}}},
        {.name = "one sector per cluster, debug: refused at once",
         .sectorsPerCluster = 1,
         .debug = true,
         .after = {{8001, 40}},
         .log = "MVE:can't move: C:\\f - vss_safe: 3\r\n",
         .moves = 0},
        {.name = "one sector per cluster, quiet: every run refused",
         .sectorsPerCluster = 1,
         .debug = false,
         .after = {{8001, 40}},
         .log = "",
         .moves = 0},
        {.name = "eight sectors: the target shifts by one",
         .sectorsPerCluster = 8,
         .debug = true,
         .after = {{5001, 40}},
         .log = "",
         .moves = 1},
        {.name = "sixteen sectors: no rule",
         .sectorsPerCluster = 16,
         .debug = true,
         .after = {{5000, 40}},
         .log = "",
         .moves = 1},
    };
    for (const Case& c : cases) {
        MoverFixture f({{8001, 40}}, c.free, volumeOptions("FAT32", 20000, c.sectorsPerCluster));
        f.vs.VssSafeMode = true;
        f.vs.DebugEnabled = c.debug;
        c.mover(f.e, "C:\\f");
        EXPECT_EQ(f.layout(), c.after) << c.name;
        EXPECT_EQ(f.log.text(), c.log) << c.name;
        EXPECT_EQ(static_cast<int>(f.api.moves.size()), c.moves) << c.name;
        EXPECT_EQ(f.leaked(), 0u) << c.name;
    }
}

// A file of twelve extents that no free run holds whole, in VSS safe mode: the pieces keep the
// alignment of their own first clusters, and the debug switch changes the log, never the moves.
TEST(Movers, ShadowCopyRuleHoldsForPiecesWhateverTheLog) {
    struct Case {
        const char* name;
        std::uint32_t sectorsPerCluster;
        bool moves;
    };
    const Case cases[] = {
        {.name = "one sector per cluster: no aligned move, the file stays", .sectorsPerCluster = 1, .moves = false},
        {.name = "two sectors: eight-cluster units", .sectorsPerCluster = 2, .moves = true},
        {.name = "four sectors: four-cluster units", .sectorsPerCluster = 4, .moves = true},
    };
    Pieces file;
    for (int i = 0; i < 12; ++i) file.push_back({8001 + 100 * i, 30});  // 360 clusters
    const Pieces free = {{100, 50}, {2000, 200}, {5003, 150}};
    // Finds where a file cluster lay before any move, by walking the extents and taking each
    // length off the VCN. VCN 199 passes six extents (180) and gives 8601 + 19 = 8620. A VCN past
    // the end gives -1, typed as int64 because both returns must agree on the deduced type.
    const auto lcnBefore = [&](std::int64_t vcn) {
        for (const Piece& p : file) {
            if (vcn < p.length) return p.lcn + vcn;
            vcn -= p.length;
        }
        return std::int64_t{-1};
    };
    for (const Case& c : cases) {
        // Entry 0 holds the requests made with debug on, entry 1 those made with it off. They are
        // copied out, since the fixture is gone at the end of each round.
        std::vector<std::vector<platform::MoveFileData>> movesByLog;
        for (bool debug : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (debug ? ", debug" : ", quiet"));
            MoverFixture f(file, free, volumeOptions("FAT32", 20000, c.sectorsPerCluster));
            f.vs.VssSafeMode = true;
            f.vs.DebugEnabled = debug;
            engine::DefragmentFile(f.e, "C:\\f");
            // Sixteen sectors expressed in clusters: 8 for two sectors per cluster, 4 for four.
            const std::int64_t unit = 16 / c.sectorsPerCluster;
            std::int64_t moved = 0;
            for (const platform::MoveFileData& m : f.api.moves) {
                // Only the first cluster of each piece is checked, since one piece can span
                // several old extents. The distance may be negative; its remainder is still 0
                // exactly when it is a multiple of the unit.
                EXPECT_EQ((m.startingLcn - lcnBefore(m.startingVcn)) % unit, 0)
                    << "piece at " << m.startingVcn << " to " << m.startingLcn;
                moved += m.clusterCount;
            }
            EXPECT_EQ(moved > 0, c.moves);
            if (!c.moves) {
                EXPECT_EQ(f.layout(), file);
            }
            std::int64_t clusters = 0;
            for (const Piece& p : f.layout()) clusters += p.length;
            EXPECT_EQ(clusters, 360) << "nothing lost";
            EXPECT_EQ(f.leaked(), 0u);
            movesByLog.push_back(f.api.moves);
        }
        // Equal sizes are required before the loop indexes both lists with the same i.
        ASSERT_EQ(movesByLog[0].size(), movesByLog[1].size()) << c.name;
        for (std::size_t i = 0; i < movesByLog[0].size(); ++i) {
            EXPECT_EQ(movesByLog[0][i].startingVcn, movesByLog[1][i].startingVcn) << c.name;
            EXPECT_EQ(movesByLog[0][i].startingLcn, movesByLog[1][i].startingLcn) << c.name;
            EXPECT_EQ(movesByLog[0][i].clusterCount, movesByLog[1][i].clusterCount) << c.name;
        }
    }
    {
        // The first piece shifts by one and is one cluster shorter, so it still ends inside its run.
        MoverFixture f(file, free, volumeOptions("FAT32", 20000, 4));
        f.vs.VssSafeMode = true;
        engine::DefragmentFile(f.e, "C:\\f");
        ASSERT_FALSE(f.api.moves.empty());
        EXPECT_EQ(f.api.moves[0].startingLcn, 2001);
        // The distance from 8001 to 2000 is 6001, one more than a multiple of 4, so the target
        // moves to 2001. From there 200 - 1 = 199 clusters reach up to 2200, the end of the run.
        EXPECT_EQ(f.api.moves[0].clusterCount, 199u);
        EXPECT_EQ(f.log.text().rfind("DFR:partial_mv: C:\\f extents: 12\r\nDFR:partial_mv: C:\\f-0-199-ret:0\r\n", 0),
                  0u)
            << f.log.text();
    }
}

// With u = 16 / spc and d = target - current, a misaligned target gives a code of shift + 3: for d
// > 0 the shift is u - d mod u, for d < 0 it is |d mod u|. Spc 2, 100 to 205: u = 8, d = 105,
// remainder 1, shift 7, code 10. Code 0 means the target can stay.
TEST(VssAlignment, Codes) {
    struct Case {
        bool safe;
        std::int32_t spc, current, target, count, code;
    };
    // Some rows sit at a limit. At eight sectors per cluster a count of 8 gives code 1 and 9 gives
    // a shift. The row with current -2147483647 has a distance of 4294967294, which does not fit
    // into 32 bits signed, and gives code 2, as does the very large count.
    const Case cases[] = {
        {.safe = false, .spc = 8, .current = 8001, .target = 5000, .count = 40, .code = 0},
        {.safe = true, .spc = 16, .current = 8001, .target = 5000, .count = 40, .code = 0},
        {.safe = true, .spc = 1, .current = 8000, .target = 5000, .count = 40, .code = 3},
        {.safe = true, .spc = 8, .current = 8001, .target = 5000, .count = 40, .code = 4},
        {.safe = true, .spc = 8, .current = 8000, .target = 5001, .count = 40, .code = 4},
        {.safe = true, .spc = 8, .current = 8000, .target = 5000, .count = 40, .code = 0},
        {.safe = true, .spc = 4, .current = 100, .target = 201, .count = 40, .code = 6},
        {.safe = true, .spc = 2, .current = 100, .target = 205, .count = 40, .code = 10},
        {.safe = true, .spc = 8, .current = 100, .target = 205, .count = 8, .code = 1},
        {.safe = true, .spc = 8, .current = 100, .target = 205, .count = 9, .code = 4},
        {.safe = true, .spc = 2, .current = 100, .target = 95, .count = 40, .code = 8},  // d = -5: |-5 mod 8|
                                                                                         // + 3
        {.safe = true, .spc = 3, .current = 0, .target = 7, .count = 40, .code = 6},     // u = 5: 5 - 2 + 3
        {.safe = true, .spc = 8, .current = -2147483647, .target = 2147483647, .count = 40, .code = 2},
        {.safe = true, .spc = 8, .current = 0, .target = 1, .count = 200000000, .code = 2},
    };
    for (const Case& c : cases) {
        EngineFixture f;
        f.vs.VssSafeMode = c.safe;
        // Set by hand on a plain engine fixture: the function gets its positions as numbers, so no
        // file has to be laid out.
        f.vs.SectorsPerCluster = c.spc;
        EXPECT_EQ(engine::VssAlignment(f.e, c.current, c.target, c.count), c.code)
            << "spc " << c.spc << " C " << c.current << " T " << c.target << " count " << c.count;
    }
}

}  // namespace
}  // namespace tw::testing
