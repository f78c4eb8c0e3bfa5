// The headless binding against small forms that carry the controls it looks for by name: the
// working window's status line and map, boxes and questions, Ctrl-C as Stop, timers by the clock,
// modal windows and the streamed debug log.
#include "toolkit/console/console_toolkit.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <array>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>

namespace tw::testing {
namespace {

using namespace tw::platform;
using console::ConsoleStreams;
using console::ConsoleToolkit;
using console::renderMapLine;

// The part of the working window the console shows.
struct WorkForm : Form {
    // The member initialisers further down run before this body, so the controls are already
    // attached to the form when they are set up here.
    WorkForm() : Form("defrag") {
        // Slot 0 of LblStats stays null: the array has seven slots so that the slot number equals
        // the label's own index, 1 to 6.
        for (int i = 1; i <= 6; ++i) LblStats[i] = std::make_unique<Label>(*this, "LblStats", i);
        // The same colour as kFree, so a column that no test draws on reads as free space.
        Picdepartvolume.setBackColor(rgb(0, 64, 0));
        // Ten pixels wide means ten map columns, which is why the expected map line of a pass has
        // ten cells.
        Picdepartvolume.setPixelSize(10, 29);
        // A disabled Stop item is how the toolkit recognises an idle window. The tests switch it
        // on to begin a pass and off to end one.
        Arretdefrag.setEnabled(false);
    }
    MenuItem Arretdefrag{*this, "Arretdefrag"};
    PictureBox Picdepartvolume{*this, "Picdepartvolume"};
    Label etfich{*this, "etfich"};
    ProgressBar PB{*this, "PB"};
    std::array<std::unique_ptr<Label>, 7> LblStats;

    // Paints map column x from top to bottom in one colour. The old pen is selected back before
    // the new one is deleted, as GDI asks: a pen must not be deleted while it is selected.
    void draw(int x, Color c) {
        const auto pen = Picdepartvolume.CreatePen(0, 1, c);
        const auto old = Picdepartvolume.SelectObject(pen);
        Picdepartvolume.MoveToEx(x, 0);
        Picdepartvolume.LineTo(x, 29);
        Picdepartvolume.SelectObject(old);
        Picdepartvolume.DeleteObject(pen);
    }
};

// A toolkit wired to string streams and to a clock the test moves by hand. The toolkit keeps the
// addresses of these members and the clock lambda captures this, so a Console must stay where it
// was built. tk is declared last and is therefore destroyed first, while the streams still exist.
// Tests declare their forms after the Console, so the forms go before the toolkit.
struct Console {
    std::ostringstream out, err;
    std::istringstream in;
    std::int64_t clockMs = 0;
    std::unique_ptr<ConsoleToolkit> tk;

    explicit Console(bool terminal = false, const std::string& input = "") : in(input) {
        ConsoleStreams s;
        s.out = &out;
        s.err = &err;
        s.in = &in;
        s.outTerminal = terminal;
        s.inTerminal = terminal;
        // Wider than the ten map columns, so the map line of a pass shows one cell per column and
        // needs no merging.
        s.width = 40;
        tk = std::make_unique<ConsoleToolkit>(s);
        // Time stands still until a test assigns clockMs, which makes redraw limits and timer
        // intervals exact.
        tk->setClock([this] { return clockMs; });
        tk->modalSleepMs = 0;
    }
};

// kFree, kHalf and kUsed are the base shades, told apart by how much is used; the other five are
// marks, each with a letter of its own in the plain map.
const Color kFree = rgb(0, 64, 0), kUsed = rgb(0, 255, 0), kHalf = rgb(0, 160, 0);
const Color kRed = rgb(255, 0, 0), kBlue = rgb(0, 0, 255), kLavender = rgb(192, 192, 255);
const Color kZone = rgb(255, 255, 192), kMft = rgb(192, 192, 0);

TEST(ConsoleMapLine, PlainCellsShowShareAndMarks) {
    struct Case {
        const char* name;
        std::vector<Color> columns;
        int width;
        std::string expected;
    };
    // In "pairs", eight columns go into four cells: free and free stay light; free and used have a
    // mean green of 159.5, next to kHalf's 160, and get the same dense shade; used and used are
    // solid; zone and red give F. Two columns in a width of ten give two cells, so a map is merged
    // but not stretched.
    const Case cases[] = {
        {.name = "one cell per column",
         .columns = {kFree, kHalf, kUsed, kRed, kBlue, kLavender, kZone, kMft},
         .width = 8,
         .expected = "\u2591\u2593\u2588FOSMT"},
        // Two columns a cell: a mark wins over the base, a defrag mark over the others.
        {.name = "pairs",
         .columns = {kFree, kFree, kFree, kUsed, kUsed, kUsed, kZone, kRed},
         .width = 4,
         .expected = "\u2591\u2593\u2588F"},
        {.name = "wider than the map", .columns = {kUsed, kFree}, .width = 10, .expected = "\u2588\u2591"},
        {.name = "no columns", .columns = {}, .width = 10, .expected = ""},
        {.name = "no room", .columns = {kUsed}, .width = 0, .expected = ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renderMapLine(c.columns, c.width, false), c.expected) << c.name;
    }
}

// In colour each cell is a solid block, since the colour already says what the letter would. A
// colour sequence is written only where the colour changes: the two red cells share one, so four
// cells need three sequences, and a single reset closes the line.
TEST(ConsoleMapLine, ColourCellsCarryTheColumnColour) {
    const std::string line = renderMapLine({kFree, kRed, kRed, kUsed}, 4, true);
    EXPECT_EQ(line,
              "\033[38;2;0;64;0m\u2588\033[38;2;255;0;0m\u2588\u2588\033[38;2;0;255;0m\u2588"
              "\033[0m");
}

// Off a terminal, a changed caption is what writes a line, and it takes along the progress and
// file name known by then. The first caption comes before either is set and stands alone; the
// second picks up 5 of 10 as " 50%" and the file set earlier.
TEST(ConsoleStatus, OneLinePerCaptionWhenNotATerminal) {
    Console con;
    WorkForm w;
    con.tk->Show(w);
    w.setCaption("Analyzing C:\\");
    w.etfich.setCaption("C:\\a.txt");  // file box and progress alone add no line
    w.PB.setMax(10);
    w.PB.setValue(5);
    con.tk->DoEvents();
    w.setCaption("Defragmenting C:\\");
    w.setCaption("Defragmenting C:\\");  // unchanged: nothing new
    EXPECT_EQ(con.out.str(), "Analyzing C:\\\n 50% | Defragmenting C:\\ | C:\\a.txt\n");
}

// ESC and BEL in a file name or a message each become one '?', while the printable rest of the
// sequence stays as harmless text. The CR LF inside the message is kept as a plain line break.
TEST(ConsoleStatus, ControlCharactersFromTheVolumeAreNotSentToTheTerminal) {
    Console con(true);
    WorkForm w;
    con.tk->Show(w);
    w.setCaption("Defragmenting C:\\");
    // Moves past the redraw limit, so that the new file name is really drawn and the check has
    // something to look at.
    con.clockMs = 1000;
    w.etfich.setCaption("C:\\e\033]0;x\007\033[2J");
    con.tk->MsgBox("Can't move C:\\evil\033[2J.txt\r\nnext line", vbOKOnly, "Tidewell");
    const std::string all = con.out.str() + con.err.str();
    EXPECT_NE(all.find("C:\\e?]0;x??[2J"), std::string::npos) << all;
    EXPECT_NE(all.find("tidewell: Can't move C:\\evil?[2J.txt\nnext line\n"), std::string::npos) << all;
    // Only the binding's own sequences remain: the redraw "\r ESC [K".
    std::size_t escapes = 0, redraws = 0;
    // Each redraw match holds exactly one ESC, so equal counts mean that no ESC stands anywhere
    // else. Near the end of the string compare sees fewer than three characters and simply does
    // not match.
    for (std::size_t i = 0; i < all.size(); ++i) {
        escapes += all[i] == '\033';
        redraws += all.compare(i, 3, "\r\033[") == 0;
    }
    EXPECT_EQ(escapes, redraws);
}

// On a terminal a change is drawn over the old line, but not too soon after the last drawing. With
// a maximum of 4, value 1 gives 25%, value 9 is held at 100%, and value 2, set 50 ms after a
// redraw, is held back until finish() writes it with the closing line break.
TEST(ConsoleStatus, RedrawnInPlaceOnATerminal) {
    Console con(true);
    WorkForm w;
    con.tk->Show(w);
    w.setCaption("Defragmenting C:\\");
    w.PB.setMax(4);
    con.clockMs = 1000;
    w.PB.setValue(1);
    con.clockMs = 2000;
    w.PB.setValue(9);  // beyond the maximum: drawn as full
    const std::string out = con.out.str();
    EXPECT_NE(out.find("\r\033[K 25% | Defragmenting C:\\"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\033[K100% | Defragmenting C:\\"), std::string::npos) << out;
    EXPECT_EQ(out.find('\n'), std::string::npos) << "the status line is one line";
    con.clockMs = 2050;
    w.PB.setValue(2);  // too soon for a redraw
    EXPECT_EQ(con.out.str().find("50%"), std::string::npos);
    con.tk->finish();
    const std::string end = con.out.str();
    const std::string last = "\r\033[K 50% | Defragmenting C:\\\n";
    // Must be an ASSERT: with a shorter output the unsigned subtraction below would wrap round and
    // substr would throw.
    ASSERT_GE(end.size(), last.size());
    EXPECT_EQ(end.substr(end.size() - last.size()), last) << "the last state stays";
}

// Switching Stop off marks the pass as finished, and the next yield prints the legend, the map and
// the statistics. The map reads column 0 as used, column 1 as F and the eight untouched columns as
// free.
TEST(ConsoleStatus, MapAndStatisticsAfterEveryPass) {
    Console con;
    WorkForm w;
    con.tk->Show(w);
    w.Arretdefrag.setEnabled(true);  // a pass starts
    w.draw(0, kUsed);
    w.draw(1, kRed);
    // Only labels 1 and 4 get text; the empty ones leave no gap in the statistics line, where the
    // two captions are joined by two spaces.
    w.LblStats[1]->setCaption("files: 12");
    w.LblStats[4]->setCaption("fragmented: 3");
    w.Arretdefrag.setEnabled(false);  // and ends
    EXPECT_EQ(con.out.str().find("map:"), std::string::npos) << "printed at the next yield, not mid-change";
    con.tk->DoEvents();
    const std::string expected = console::renderMapLegend(false) + "\n" + "map: \u2588F" +
                                 "\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\n" +
                                 "files: 12  fragmented: 3\n";
    EXPECT_EQ(con.out.str(), expected);
    // Further yields and the final finish() must not print the same pass again.
    con.tk->DoEvents();
    con.tk->finish();
    EXPECT_EQ(con.out.str(), expected) << "one map per pass";
}

// The legend comes once, before the first map; a terminal gets colour and a status line redrawn
// in place unless NO_COLOR is set or TERM is dumb, which get plain text.
TEST(ConsoleStatus, LegendOnceAndPlainTextForDumbTerminalsAndNoColor) {
    EXPECT_EQ(console::renderMapLegend(false),
              "legend:  \u2591 free  \u2592\u2593 partly used  \u2588 used  F defrag  O optimize  S sys area  M MFT zone  "
              "T MFT");
    EXPECT_NE(console::renderMapLegend(true).find("\033[38;2;255;0;0m\u2588\033[0m defrag"), std::string::npos);
    struct Case {
        const char* name;
        const char* term;
        bool noColor;
        bool escapes;
    };
    // The last row has to keep noColor false: the loop then ends with NO_COLOR unset, and the
    // restoring code at the end puts it back only if it was set before the test.
    const Case cases[] = {
        {.name = "colour terminal", .term = "xterm-256color", .noColor = false, .escapes = true},
        {.name = "NO_COLOR", .term = "xterm-256color", .noColor = true, .escapes = false},
        {.name = "TERM=dumb", .term = "dumb", .noColor = false, .escapes = false},
    };
    const char* savedTerm = std::getenv("TERM");
    const std::string term = savedTerm != nullptr ? savedTerm : "";
    const char* savedNoColor = std::getenv("NO_COLOR");
    for (const Case& c : cases) {
        ::setenv("TERM", c.term, 1);
        if (c.noColor)
            ::setenv("NO_COLOR", "1", 1);
        else
            ::unsetenv("NO_COLOR");
        // Built after the environment is set, so the toolkit sees this case's values whenever it
        // reads them.
        Console con(true);
        WorkForm w;
        con.tk->Show(w);
        // Two passes print two maps, which is what shows that the legend is not repeated with the
        // second.
        for (int pass = 0; pass < 2; ++pass) {
            w.Arretdefrag.setEnabled(true);
            w.setCaption("Defragmenting C:\\");
            w.draw(0, kRed);
            w.Arretdefrag.setEnabled(false);
            con.tk->DoEvents();
        }
        con.tk->printAfterPass("figures");
        const std::string out = con.out.str();
        EXPECT_EQ(out.find('\033') != std::string::npos, c.escapes) << c.name << "\n" << out;
        std::size_t legends = 0;
        for (std::size_t at = out.find("legend:"); at != std::string::npos; at = out.find("legend:", at + 1)) ++legends;
        EXPECT_EQ(legends, 1u) << c.name;
        EXPECT_LT(out.find("legend:"), out.find("map: ")) << c.name;
        EXPECT_EQ(out.substr(out.size() - 8), "figures\n") << c.name << ": after the pass's own lines";
    }
    if (savedTerm != nullptr)
        ::setenv("TERM", term.c_str(), 1);
    else
        ::unsetenv("TERM");
    if (savedNoColor != nullptr) ::setenv("NO_COLOR", savedNoColor, 1);
}

TEST(ConsoleBoxes, MessagesAndQuestions) {
    struct Case {
        const char* name;
        bool terminal;
        std::string input;
        int style;
        int answer;
        std::string err;
    };
    // The piped "y" is not accepted: without a terminal a question answers itself with No and
    // prints that answer. At a terminal the prompt ends in [y/N] and " yes" counts despite its
    // leading space. At end of input nobody has pressed Enter, so the toolkit adds the line break
    // itself. The title "Tidewell" does not appear, as it would only repeat the prefix.
    const Case cases[] = {
        {.name = "ok box",
         .terminal = false,
         .input = "",
         .style = vbOKOnly | vbCritical,
         .answer = vbOK,
         .err = "tidewell: Error opening the drive.\nClose some applications and try again.\n"},
        {.name = "question without a terminal is No",
         .terminal = false,
         .input = "y\n",
         .style = vbYesNo | vbQuestion,
         .answer = vbNo,
         .err = "tidewell: Go on? No\n"},
        {.name = "yes typed",
         .terminal = true,
         .input = " yes\n",
         .style = vbYesNo | vbQuestion,
         .answer = vbYes,
         .err = "tidewell: Go on? [y/N] "},
        {.name = "anything else is No",
         .terminal = true,
         .input = "n\n",
         .style = vbYesNo,
         .answer = vbNo,
         .err = "tidewell: Go on? [y/N] "},
        {.name = "end of input is No",
         .terminal = true,
         .input = "",
         .style = vbYesNo,
         .answer = vbNo,
         .err = "tidewell: Go on? [y/N] \n"},
    };
    for (const Case& c : cases) {
        Console con(c.terminal, c.input);
        // The low three bits of a style choose the buttons and the icon lies above them: vbYesNo
        // with vbQuestion is 4 + 32 = 36, and 36 & 7 is 4 again.
        const bool ok = (c.style & 7) == vbOKOnly;
        SCOPED_TRACE(c.name);
        const std::string prompt =
            ok ? "Error opening the drive.\r\nClose some applications and try again." : "Go on?";
        EXPECT_EQ(con.tk->MsgBox(prompt, c.style, "Tidewell"), c.answer) << c.name;
        EXPECT_EQ(con.err.str(), c.err) << c.name;
    }
}

// Every message on the error stream carries the one prefix, the program's name; a box with a
// title of its own keeps that title after it. The window's bare title is no status line.
TEST(ConsoleBoxes, OnePrefixAndNoBanner) {
    Console con;
    WorkForm w;
    w.setCaption("Tidewell");
    con.tk->Show(w);
    con.tk->DoEvents();
    con.tk->MsgBox("Desktop shortcut 'x' created.", vbInformation, "Shortcut Created");
    con.tk->MsgBox("no admin", vbOKOnly, "");
    con.tk->interrupt();
    con.tk->DoEvents();
    EXPECT_EQ(con.err.str(),
              "tidewell: Shortcut Created: Desktop shortcut 'x' created.\n"
              "tidewell: no admin\n"
              "tidewell: Interrupted.\n");
    EXPECT_EQ(con.out.str(), "");
    // A caption other than the program's bare name is a status line, and it is written at once,
    // without waiting for a yield.
    w.setCaption("Volume C:\\");
    EXPECT_EQ(con.out.str(), "Volume C:\\\n");
}

// Without a terminal the answer is empty, as if cancelled, and not the offered "x". The second
// call on the typed input reads the empty line left after "typed" and so returns the offered text.
TEST(ConsoleBoxes, InputBoxReadsOnlyATerminal) {
    Console piped(false, "typed\n");
    EXPECT_EQ(piped.tk->InputBox("Name?", "Tidewell", "x"), "");
    Console typed(true, "typed\n\n");
    EXPECT_EQ(typed.tk->InputBox("Name?", "Tidewell", "x"), "typed");
    EXPECT_EQ(typed.tk->InputBox("Name?", "Tidewell", "x"), "x") << "an empty line keeps the offered text";
}

// Stop as the working window has it: the question, then the flag on Yes.
struct StoppableForm : WorkForm {
    // The handler keeps a reference to the toolkit, so the toolkit must outlive the form. asked
    // counts the presses of Stop whatever the answer, while stopRequested records only a Yes.
    explicit StoppableForm(Toolkit& tk) {
        Arretdefrag.onClick = [this, &tk] {
            ++asked;
            if (tk.MsgBox("Are you sure?", vbYesNo | vbQuestion, "Paused ...") == vbYes) stopRequested = true;
        };
    }
    int asked = 0;
    bool stopRequested = false;
};

// interrupt() only leaves a note; the next DoEvents presses Stop. No terminal is attached, so the
// question would normally answer itself with No, and the Yes seen here comes from the interrupt.
// That Yes is used up by the one question: asking again directly gives No.
TEST(ConsoleInterrupt, FirstIsStopAnsweredYesSecondEndsTheProgram) {
    Console con;
    StoppableForm w(*con.tk);
    con.tk->Show(w);
    w.Arretdefrag.setEnabled(true);
    con.tk->interrupt();
    EXPECT_FALSE(w.stopRequested) << "taken at the next yield, not in the signal";
    con.tk->DoEvents();
    EXPECT_TRUE(w.stopRequested);
    EXPECT_FALSE(con.tk->endRequested()) << "the pass winds down by itself";
    EXPECT_NE(con.err.str().find("Paused ...: Are you sure? Yes"), std::string::npos) << con.err.str();

    // A later question is not answered for the user.
    EXPECT_EQ(con.tk->MsgBox("Are you sure?", vbYesNo | vbQuestion, "Paused ..."), vbNo);

    // Has to be set before the yield that takes the second interrupt, since that one ends the
    // program with this code. Stop is pressed that time too, hence two questions in all.
    con.tk->interruptExitCode = 4;
    con.tk->interrupt();
    con.tk->DoEvents();
    EXPECT_TRUE(con.tk->endRequested());
    EXPECT_EQ(con.tk->exitCode(), 4);
    EXPECT_EQ(w.asked, 2);
}

// With Stop disabled there is nothing to ask, so the first interrupt already ends the program,
// with 130, which is 128 plus SIGINT's 2. The interrupt is still remembered for a pass that starts
// later.
TEST(ConsoleInterrupt, WithoutARunningPassEndsTheProgram) {
    Console con;
    StoppableForm w(*con.tk);
    con.tk->Show(w);  // idle: Stop is disabled
    con.tk->interrupt();
    con.tk->DoEvents();
    EXPECT_EQ(w.asked, 0);
    EXPECT_TRUE(con.tk->endRequested());
    EXPECT_EQ(con.tk->exitCode(), 130);
    // A pass that a job starts anyway is stopped at its first yield.
    w.Arretdefrag.setEnabled(true);
    con.tk->DoEvents();
    EXPECT_TRUE(w.stopRequested);
    // Cleared so that a second press of Stop at the next yield would show.
    w.stopRequested = false;
    con.tk->DoEvents();
    EXPECT_EQ(w.asked, 1) << "stopped once";
}

// SIGTERM, SIGHUP and SIGPIPE: the first stops a running pass (or one that starts later) and ends
// the program with 128 + the signal; a second one changes nothing.
TEST(ConsoleInterrupt, AnEndingSignalStopsThePassAndEndsWithItsOwnCode) {
    struct Case {
        int signal;
        bool running;
        const char* line;
    };
    const Case cases[] = {
        {.signal = SIGTERM, .running = true, .line = "Terminated: stopping after the current move."},
        {.signal = SIGHUP, .running = true, .line = "Hung up: stopping after the current move."},
        {.signal = SIGPIPE, .running = true, .line = "Output closed: stopping after the current move."},
        {.signal = SIGTERM, .running = false, .line = "Terminated."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case needs a toolkit of its own, because the first signal stays in force for the
        // toolkit's whole life.
        Console con;
        StoppableForm w(*con.tk);
        con.tk->Show(w);
        w.Arretdefrag.setEnabled(c.running);
        con.tk->endBySignal(c.signal);
        EXPECT_FALSE(con.tk->endRequested()) << "taken at the next yield, not in the signal";
        con.tk->DoEvents();
        EXPECT_TRUE(con.tk->endRequested());
        EXPECT_EQ(con.tk->exitCode(), 128 + c.signal);
        EXPECT_EQ(con.tk->endingSignal(), c.signal);
        EXPECT_NE(con.err.str().find(c.line), std::string::npos) << con.err.str();
        // Stop is pressed now only if a pass was running; with an idle window the press is saved
        // up for the next pass.
        EXPECT_EQ(w.stopRequested, c.running);
        // A pass that starts afterwards is stopped at its first yield, once.
        w.Arretdefrag.setEnabled(true);
        w.stopRequested = false;
        con.tk->endBySignal(SIGHUP);
        con.tk->DoEvents();
        con.tk->DoEvents();
        // The opposite of the check above: a pass that was running has had its one stop and gets
        // no other, while the idle case gets it now. Either way Stop has been pressed once in
        // total.
        EXPECT_EQ(w.stopRequested, !c.running);
        EXPECT_EQ(w.asked, 1);
        EXPECT_EQ(con.tk->exitCode(), 128 + c.signal) << "the first signal decides";
    }
}

struct TimerForm : Form {
    // Each tick lowers the reading by one degree from 60, so ticks 1 to 3 show 59, 58 and 57. The
    // form closes itself at tick closeAfter, provided the test has supplied hide; an empty
    // std::function would throw when called, hence the check.
    TimerForm() : Form("HDDTempWarning") {
        setCaption("Waiting for disk to cool down ...");
        tmr.onTimer = [this] {
            ++ticks;
            LblHDDTemp.setCaption(std::to_string(60 - ticks) + "\u00b0C");
            if (ticks == closeAfter && hide) hide();
        };
    }
    Timer tmr{*this, "tmrTemperatures", 30000};
    Label LblHDDTemp{*this, "LblHDDTemp"};
    int ticks = 0;
    int closeAfter = 3;
    std::function<void()> hide;
};

// The first yield starts the 30000 ms interval at time 0. A yield at 29999 does nothing, and two
// yields at 30000 give one tick between them. Later jumps of the clock go well past the interval
// but find the timer first disabled and then its form unloaded.
TEST(ConsoleTimers, TickByTheClockOnlyWhileEnabledAndLoaded) {
    Console con;
    TimerForm f;
    con.tk->Load(f);
    f.tmr.setEnabled(true);
    con.tk->DoEvents();  // armed at 0
    con.clockMs = 29999;
    con.tk->DoEvents();
    EXPECT_EQ(f.ticks, 0);
    con.clockMs = 30000;
    con.tk->DoEvents();
    con.tk->DoEvents();
    EXPECT_EQ(f.ticks, 1);
    f.tmr.setEnabled(false);
    con.clockMs = 90000;
    con.tk->DoEvents();
    EXPECT_EQ(f.ticks, 1);
    f.tmr.setEnabled(true);
    con.tk->Unload(f);
    con.clockMs = 200000;
    con.tk->DoEvents();
    EXPECT_EQ(f.ticks, 1) << "an unloaded form's timer is silent";
}

TEST(ConsoleModal, CoolDownWindowWaitsAndPrintsItsTemperature) {
    Console con;
    TimerForm f;
    f.hide = [&] { con.tk->Hide(f); };
    // Everything that can close the window must be ready before the modal Show, which does not
    // return until the window is hidden.
    f.tmr.setEnabled(true);
    // Every yield of the modal loop moves the clock on by a tick's worth.
    con.tk->setClock([&] { return con.clockMs += 10000; });
    con.tk->Show(f, true);
    EXPECT_EQ(f.ticks, 3);
    EXPECT_FALSE(f.visible());
    const std::string err = con.err.str();
    EXPECT_NE(err.find("Waiting for disk to cool down ...: 59\u00b0C\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Waiting for disk to cool down ...: 57\u00b0C\n"), std::string::npos) << err;
}

TEST(ConsoleModal, CtrlCDuringTheCoolDownPressesItsStopButton) {
    Console con;
    StoppableForm w(*con.tk);
    TimerForm f;
    f.closeAfter = -1;  // stays hot
    // Added to the form from outside and declared after it, so it is destroyed first, while the
    // form is still there.
    CommandButton Command2{f, "Command2"};
    Command2.setCaption("&Stop defragmentation");
    bool pressed = false;
    Command2.onClick = [&] {
        pressed = true;
        con.tk->Hide(f);
    };
    f.tmr.setEnabled(true);
    con.tk->Show(w);
    w.Arretdefrag.setEnabled(true);
    // Replaces the form's own handler, so neither the temperature nor closeAfter plays a part
    // here. The interrupt is raised from inside the modal loop at the second tick, and only the
    // button can then close the window.
    f.tmr.onTimer = [&] {
        ++f.ticks;
        if (f.ticks == 2) con.tk->interrupt();
    };
    con.tk->setClock([&] { return con.clockMs += 10000; });
    con.tk->Show(f, true);  // returns once the button closed it
    EXPECT_TRUE(pressed);
    // The main window's Stop is enabled as well, so this shows that the modal window on top comes
    // first.
    EXPECT_EQ(w.asked, 0) << "the window's own stop, not the menu's question";
    EXPECT_FALSE(con.tk->endRequested());
}

// The form has no timer and no button, so nothing could ever hide it. The toolkit closes it as the
// close box would: Form_QueryUnload runs with vbFormControlMenu, and as cancel is left alone the
// form is unloaded.
TEST(ConsoleModal, WindowThatCannotCloseItselfIsClosed) {
    Console con;
    struct Settings : Form {
        Settings() : Form("frmContext") { setCaption("Settings"); }
        void Form_QueryUnload(bool& cancel, int mode) override { origin = mode; }
        int origin = -1;
    } f;
    con.tk->Show(f, true);  // returns instead of waiting for ever
    EXPECT_FALSE(f.loaded());
    EXPECT_EQ(f.origin, vbFormControlMenu);
}

struct LogForm : Form {
    LogForm() : Form("FrmDBG") { DBGTXT.multiLine = true; }
    TextBox DBGTXT{*this, "DBGTXT"};
};

// Text set while the form is only loaded is held back and comes out at Show. After that just the
// added part is written: "start" is not repeated when "more" follows it. Clearing the box starts
// the comparison afresh, so "fresh" is written whole. CR LF becomes a plain line break.
TEST(ConsoleLog, StreamedOnceTheWindowIsShown) {
    Console con;
    LogForm f;
    con.tk->Load(f);
    f.DBGTXT.setText("start\r\n");
    con.tk->DoEvents();
    EXPECT_EQ(con.err.str(), "") << "hidden: nothing streamed";
    con.tk->Show(f);
    f.DBGTXT.setText("start\r\nmore\r\n");
    f.DBGTXT.setText("");  // cleared
    f.DBGTXT.setText("fresh\r\n");
    EXPECT_EQ(con.err.str(), "start\nmore\nfresh\n");
}

TEST(ConsoleLog, ToAFile) {
    Console con;
    const std::string path = ::testing::TempDir() + "tidewell-console-log.txt";
    ASSERT_TRUE(con.tk->openLogFile(path));
    // A failed open returns false and leaves the log file opened before it in use, as the text
    // found in that file below shows.
    EXPECT_FALSE(con.tk->openLogFile("/nonexistent-dir/x/log.txt"));
    LogForm f;
    con.tk->Show(f);
    f.DBGTXT.setText("BMP, can't open : C:\r\n");
    // Read while the toolkit still has the log open, so each piece of text must reach the file at
    // once and not wait in a buffer.
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "BMP, can't open : C:\n");
    EXPECT_EQ(con.err.str(), "");
}

}  // namespace
}  // namespace tw::testing
