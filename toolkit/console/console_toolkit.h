// The headless binding: no windows are drawn. The working window's caption, file box and progress
// bar become one status line, the cluster map is printed as one line of blocks after every pass,
// message boxes go to standard error, a Yes/No question reads the terminal (or takes No), and
// Ctrl-C is the Stop command. Forms are found by the names of their controls, so this binding
// knows no form class.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"

namespace tw::platform::console {

// Where the binding writes and reads, and whether those are terminals. The defaults are the
// process's standard streams, probed with isatty.
struct ConsoleStreams {
    std::ostream* out = nullptr;  // status line, map and statistics
    std::ostream* err = nullptr;  // message boxes and, by default, the streamed debug log
    std::istream* in = nullptr;   // answers to questions when inTerminal
    bool outTerminal = false;
    bool inTerminal = false;
    int width = 0;  // terminal columns; 0 = probe (or 100 when not a terminal)

    static ConsoleStreams standard();
};

// One line of block characters for the map columns, `width` cells wide (fewer when there are
// fewer columns). In colour every cell is a full block in the cell's colour; without colour the
// used share is shown by shade blocks and marks by letters: F defrag, O optimize, S system area,
// M MFT zone, T master file table.
std::string renderMapLine(const std::vector<Color>& columns, int width, bool colour);
// The one-line legend of that map, in the same form.
std::string renderMapLegend(bool colour);
// True when the terminal is to get plain text, without colour or a status line redrawn in place:
// TERM=dumb, or NO_COLOR set.
bool plainTerminal();

class ConsoleToolkit : public Toolkit {
  public:
    using Clock = std::function<std::int64_t()>;  // milliseconds, monotonic

    explicit ConsoleToolkit(ConsoleStreams streams = ConsoleStreams::standard());
    ~ConsoleToolkit() override;

    // Runs due timers by the clock, acts on Ctrl-C, and keeps the status line current.
    void DoEvents() override;
    // Nothing is ever waiting: keyboard input is read only when a question asks for it.
    bool GetInputState() override { return false; }
    // Prints "tidewell: prompt" to the error stream ("tidewell: title: prompt" for a box with a
    // title other than the program's). A Yes/No question reads a line from the input
    // when it is a terminal and is No otherwise (or when the line is not a yes).
    int MsgBox(const std::string& prompt, int style, const std::string& title) override;
    // Reads one line when the input is a terminal; empty (cancelled) otherwise.
    std::string InputBox(const std::string& prompt, const std::string& title,
                         const std::string& defaultText) override;
    void EndProgram(int exitCode) override;

    // Catches SIGINT for this toolkit (a handler that only sets a flag). Without it interrupt()
    // is the only way in, which is what tests use. A first Ctrl-C is Stop answered Yes (or the stop
    // button of an open cool-down wait); with no pass to stop it ends the program and stops a pass
    // that starts anyway; a second one also ends the program once the pass has wound down.
    void installInterruptHandler();
    // It also catches SIGTERM, SIGHUP and SIGPIPE (a closed terminal or pipe): the first of them
    // stops a running pass after its current move (or one that starts later) and ends the program
    // with exit code 128 + the signal once the pass has wound down.
    // The same as one Ctrl-C: taken at the next DoEvents.
    void interrupt() { ++pendingInterrupts_; }
    // The same as that signal arriving: taken at the next DoEvents.
    void endBySignal(int signal) { pendingEnding_ = signal; }
    // The ending signal taken (SIGTERM, SIGHUP, SIGPIPE), 0 when none came.
    int endingSignal() const { return endingSignal_; }
    int interruptsTaken() const { return interruptsTaken_; }
    // The exit code asked for when Ctrl-C ends the program (no pass to stop, or a second Ctrl-C).
    int interruptExitCode = 130;

    // Where the debug window's log goes once it is shown (the error stream by default).
    void setLogStream(std::ostream* log) { log_ = log; }
    // Opens (truncates) a file for the log; false when it cannot be written.
    bool openLogFile(const std::string& path);

    // Prints what is still pending (the map of a pass that just ended, the end of the status
    // line). The program's main calls it before it returns; safe to call more than once.
    void finish();
    // Prints text (lines) on the output after what a pass that just ended still has to print.
    void printAfterPass(const std::string& text);
    // The event loop when there is no job: nothing can be clicked without windows, so it only
    // finishes. Returns the exit code asked for, if any.
    int run();

    void setClock(Clock clock) { clock_ = std::move(clock); }
    // The prefix of every message the binding writes on the error stream ("tidewell: ...").
    std::string program = "tidewell";
    // A message of the program's own on the error stream, after that prefix.
    void say(const std::string& text);
    // Pause between yields of a modal loop, so waiting does not spin the processor.
    int modalSleepMs = 20;

  protected:
    void formShown(Form& f) override;
    void formHidden(Form& f) override;
    void formUnloaded(Form& f) override;
    void runModal(Form& f) override;

  private:
    struct Watched;
    void watchLoadedForms();
    Watched* watch(Form& f);
    void onFormChanged(Watched& w, Control* c);
    void takeInterrupts();
    Control* enabledStop() const;
    void clickStop(Control& stop);
    void fireTimers();
    void updateStatus(Watched& w, bool force);
    const std::string& statusText(const Watched& w);
    void printPassResult(Watched& w);
    void streamLog(Watched& w);
    void clearStatusLine();
    void writeLine(std::ostream& os, const std::string& text);
    std::string readAnswer(const std::string& prompt);
    std::string boxHeading(const std::string& prompt, const std::string& title) const;
    std::int64_t now() const { return clock_(); }

    ConsoleStreams s_;
    std::ostream* log_ = nullptr;
    std::unique_ptr<std::ostream> logFile_;
    Clock clock_;
    std::map<Form*, std::unique_ptr<Watched>> watched_;
    std::map<Timer*, std::int64_t> due_;
    std::vector<Timer*> ticking_;
    // The timers seen by a yield, one list per depth of ticks that yield (a deque: a deeper list
    // added does not move the ones in use).
    std::deque<std::vector<Timer*>> timerLists_;
    std::size_t timerDepth_ = 0;
    int pendingInterrupts_ = 0;
    std::uint64_t signalsSeen_ = 0;
    std::uint64_t endingSeen_ = 0;
    int pendingEnding_ = 0;
    int endingSignal_ = 0;
    bool handlerInstalled_ = false;
    int interruptsTaken_ = 0;
    bool answerStopYes_ = false;
    bool stopWanted_ = false;   // Ctrl-C came while no pass could be stopped
    bool statusShown_ = false;  // a status line is on the terminal, not yet ended
    std::string lastStatus_;
    std::string statusBuffer_;  // the status line being built
    std::int64_t lastStatusMs_ = 0;
    bool inMsgBox_ = false;
    bool legendShown_ = false;
};

}  // namespace tw::platform::console
