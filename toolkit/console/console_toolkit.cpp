#include "toolkit/console/console_toolkit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "toolkit/console/console_terminal.h"

namespace tw::platform::console {

namespace {

// Signals are process-wide, so their count is the one thing kept outside an object. The handler
// only bumps it; each toolkit that installed the handler takes what it has not seen at its next
// yield.
std::atomic<std::uint64_t> gInterruptCount{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the signal handler needs a lock-free counter");

void onInterrupt() {
    gInterruptCount.fetch_add(1, std::memory_order_relaxed);
}

// SIGTERM, SIGHUP and SIGPIPE end the program (on Windows: the console closing, as a hang-up): the
// last one to arrive and how many came.
std::atomic<int> gEndingSignal{0};
std::atomic<std::uint64_t> gEndingCount{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free int");

void onEndingSignal(int signal) {
    gEndingSignal.store(signal, std::memory_order_relaxed);
    gEndingCount.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Windows line ends become plain ones on a POSIX terminal.
std::string plainLines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// Texts shown come from the volume (file names of an untrusted image among them): control
// characters, which a terminal would take as commands, are shown as '?'. Line ends stay where
// asked for.
std::string printable(const std::string& text, bool keepLineEnds) {
    std::string out = text;
    for (char& ch : out) {
        const auto byte = static_cast<unsigned char>(ch);
        if (keepLineEnds && ch == '\n') continue;
        if (byte < 0x20 || byte == 0x7F) ch = '?';
    }
    return out;
}

// Cuts a UTF-8 text to at most `cells` characters (one cell per code point is close enough for
// the paths and captions shown here).
std::string fitCells(const std::string& text, int cells) {
    if (cells <= 0) return {};
    int count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte
        if (count == cells) return text.substr(0, i);
        ++count;
    }
    return text;
}

struct MarkKind {
    Color colour;
    char letter;
};
// In the order a shared cell shows them: what a pass will work on outranks the zones.
constexpr MarkKind kMarks[] = {
    {rgb(255, 0, 0), 'F'},      // candidate for defragmenting
    {rgb(0, 0, 255), 'O'},      // candidate for optimizing
    {rgb(192, 192, 255), 'S'},  // system-area candidate
    {rgb(192, 192, 0), 'T'},    // master file table
    {rgb(255, 255, 192), 'M'},  // MFT zone
};

bool isYes(const std::string& line) {
    const auto first = line.find_first_not_of(" \t");
    return first != std::string::npos && (line[first] == 'y' || line[first] == 'Y');
}

}  // namespace

ConsoleStreams ConsoleStreams::standard() {
    ConsoleStreams s;
    s.out = &std::cout;
    s.err = &std::cerr;
    s.in = &std::cin;
    s.outTerminal = terminal::stdoutIsTerminal();
    s.inTerminal = terminal::stdinIsTerminal();
    if (s.outTerminal) s.width = terminal::width();
    if (s.width == 0) {
        const char* columns = std::getenv("COLUMNS");
        if (columns != nullptr) s.width = std::atoi(columns);
    }
    if (s.width <= 0) s.width = 100;
    return s;
}

std::string renderMapLine(const std::vector<Color>& columns, int width, bool colour) {
    const int n = static_cast<int>(columns.size());
    const int cells = std::min(std::max(width, 0), n);
    std::string line;
    Color lastColour = 0;
    for (int i = 0; i < cells; ++i) {
        const int from = static_cast<int>(static_cast<std::int64_t>(i) * n / cells);
        const int to = static_cast<int>(static_cast<std::int64_t>(i + 1) * n / cells);
        const MarkKind* mark = nullptr;
        double usedSum = 0;
        for (int x = from; x < to; ++x) {
            const Color c = columns[static_cast<std::size_t>(x)];
            for (const MarkKind& m : kMarks) {
                if (c == m.colour && (mark == nullptr || &m < mark)) mark = &m;
            }
            // Base columns run from dark green (free) to green (used); anything else counts as free.
            if (colorRed(c) == 0 && colorBlue(c) == 0 && colorGreen(c) >= 64) {
                usedSum += (colorGreen(c) - 64) / 191.0;
            }
        }
        const double used = usedSum / std::max(to - from, 1);
        if (colour) {
            const Color c =
                mark != nullptr ? mark->colour : rgb(0, 64 + static_cast<int>(used * 191 + 0.5), 0);
            // The colour is sent only where it changes.
            if (i == 0 || c != lastColour) {
                line += "\033[38;2;" + std::to_string(colorRed(c)) + ';' + std::to_string(colorGreen(c)) +
                        ';' + std::to_string(colorBlue(c)) + "m";
            }
            lastColour = c;
            line += "\u2588";
            continue;
        }
        if (mark != nullptr) {
            line.push_back(mark->letter);
        } else if (used <= 0.0) {
            line += "\u2591";
        } else if (used < 0.5) {
            line += "\u2592";
        } else if (used < 1.0) {
            line += "\u2593";
        } else {
            line += "\u2588";
        }
    }
    if (colour && cells > 0) line += "\033[0m";
    return line;
}

bool plainTerminal() {
    const char* term = std::getenv("TERM");
    return std::getenv("NO_COLOR") != nullptr || (term != nullptr && std::strcmp(term, "dumb") == 0);
}

std::string renderMapLegend(bool colour) {
    struct Entry {
        Color colour;
        const char* plain;
        const char* text;
    };
    const Entry entries[] = {
        {rgb(0, 64, 0), "\u2591", "free"},
        {rgb(0, 160, 0), "\u2592\u2593", "partly used"},
        {rgb(0, 255, 0), "\u2588", "used"},
        {kMarks[0].colour, "F", "defrag"},
        {kMarks[1].colour, "O", "optimize"},
        {kMarks[2].colour, "S", "sys area"},
        {kMarks[4].colour, "M", "MFT zone"},
        {kMarks[3].colour, "T", "MFT"},
    };
    std::string line = "legend:";
    for (const Entry& e : entries) {
        line += "  ";
        if (colour) {
            line += "\033[38;2;" + std::to_string(colorRed(e.colour)) + ';' + std::to_string(colorGreen(e.colour)) +
                    ';' + std::to_string(colorBlue(e.colour)) + "m\u2588\033[0m";
        } else {
            line += e.plain;
        }
        line += std::string(" ") + e.text;
    }
    return line;
}

// What the binding keeps about one loaded form: which of the known roles it plays (found by its
// controls' names) and what it last printed for it.
struct ConsoleToolkit::Watched {
    Form* form = nullptr;
    std::function<void(Form&, Control*)> previous;  // an observer that was there before
    // The working window: status line and map.
    Control* stop = nullptr;  // Arretdefrag: enabled while a pass runs
    Control* fileBox = nullptr;
    ProgressBar* progress = nullptr;
    PictureBox* map = nullptr;
    bool running = false;
    bool passEnded = false;  // a pass ended and its map is not printed yet
    std::string lastCaption;
    // The debug window.
    Control* logBox = nullptr;
    bool streaming = false;
    std::size_t logPrinted = 0;
    // The cool-down window.
    Control* temperature = nullptr;
    std::string lastTemperature;
};

ConsoleToolkit::ConsoleToolkit(ConsoleStreams streams) : s_(streams), clock_(steadyMs) {
    if (s_.out == nullptr) s_.out = &std::cout;
    if (s_.err == nullptr) s_.err = &std::cerr;
    if (s_.in == nullptr) s_.in = &std::cin;
    if (s_.width <= 0) s_.width = 100;
    log_ = s_.err;
}

ConsoleToolkit::~ConsoleToolkit() {
    // Forms are not touched here: their owner (the App) is usually gone already.
    if (handlerInstalled_) terminal::removeInterruptHandler();
}

void ConsoleToolkit::installInterruptHandler() {
    endingSeen_ = gEndingCount.load();
    if (terminal::installInterruptHandler(onInterrupt, onEndingSignal)) {
        handlerInstalled_ = true;
        signalsSeen_ = gInterruptCount.load();
    }
}

bool ConsoleToolkit::openLogFile(const std::string& path) {
    auto file = std::make_unique<std::ofstream>(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!*file) return false;
    logFile_ = std::move(file);
    log_ = logFile_.get();
    return true;
}

void ConsoleToolkit::DoEvents() {
    watchLoadedForms();
    for (auto& [form, w] : watched_) {
        if (w->passEnded) printPassResult(*w);
    }
    takeInterrupts();
    fireTimers();
    for (auto& [form, w] : watched_) {
        if (w->map != nullptr) updateStatus(*w, false);
    }
}

void ConsoleToolkit::watchLoadedForms() {
    for (Form* f : loadedForms()) watch(*f);
}

ConsoleToolkit::Watched* ConsoleToolkit::watch(Form& f) {
    auto it = watched_.find(&f);
    if (it != watched_.end()) return it->second.get();
    auto w = std::make_unique<Watched>();
    w->form = &f;
    Control* picture = f.find("Picdepartvolume");
    Control* bar = f.find("PB");
    w->stop = f.find("Arretdefrag");
    w->fileBox = f.find("etfich");
    if (picture != nullptr && picture->kind() == ControlKind::PictureBox && bar != nullptr &&
        bar->kind() == ControlKind::ProgressBar && w->stop != nullptr) {
        w->map = static_cast<PictureBox*>(picture);
        w->progress = static_cast<ProgressBar*>(bar);
        w->running = w->stop->enabled();
    } else {
        w->stop = nullptr;
        w->fileBox = nullptr;
    }
    w->logBox = f.find("DBGTXT");
    w->temperature = f.find("LblHDDTemp");
    w->previous = f.onChanged;
    Watched* raw = w.get();
    f.onChanged = [this, raw](Form& form, Control* c) {
        if (raw->previous) raw->previous(form, c);
        onFormChanged(*raw, c);
    };
    watched_.emplace(&f, std::move(w));
    return raw;
}

void ConsoleToolkit::onFormChanged(Watched& w, Control* c) {
    if (w.map != nullptr && c == w.stop) {
        const bool running = w.stop->enabled();
        if (running && !w.running && w.passEnded) printPassResult(w);
        if (!running && w.running) w.passEnded = true;
        w.running = running;
    }
    if (w.map != nullptr && (c == nullptr || c == w.fileBox || c == w.progress)) {
        updateStatus(w, c == nullptr && w.form->caption() != w.lastCaption);
    }
    if (w.logBox != nullptr && c == w.logBox && w.streaming) streamLog(w);
    if (w.temperature != nullptr && c == w.temperature && w.form->visible()) {
        const std::string& t = w.temperature->caption();
        if (t != w.lastTemperature) {
            w.lastTemperature = t;
            clearStatusLine();
            say(printable(w.form->caption() + ": " + t, false));
        }
    }
}

void ConsoleToolkit::updateStatus(Watched& w, bool force) {
    const std::string& caption = w.form->caption();
    if (!s_.outTerminal || plainTerminal()) {
        // A log file, a pipe or a plain terminal gets one line per caption, not a flood of progress.
        if (caption == w.lastCaption) return;
        w.lastCaption = caption;
        const std::string& line = statusText(w);
        if (caption.empty() || line.empty()) return;
        writeLine(*s_.out, printable(line, false));
        return;
    }
    // Built in a kept buffer: most yields find the same text and allocate nothing.
    const std::string& text = statusText(w);
    if (text.empty() && !statusShown_) return;
    const bool captionChanged = caption != w.lastCaption;
    if (captionChanged) w.lastCaption = caption;
    if (text == lastStatus_ && statusShown_) return;
    const std::int64_t t = now();
    if (!force && !captionChanged && statusShown_ && t - lastStatusMs_ < 100)
        return;  // redrawn at a later yield
    lastStatus_ = text;
    lastStatusMs_ = t;
    *s_.out << "\r\033[K" << fitCells(printable(text, false), s_.width - 1) << std::flush;
    statusShown_ = true;
}

const std::string& ConsoleToolkit::statusText(const Watched& w) {
    // The percentage comes first, so a narrow terminal that cuts the line keeps it.
    std::string& text = statusBuffer_;
    text.clear();
    const ProgressBar& pb = *w.progress;
    const bool progress = pb.max() > pb.min() && pb.value() > pb.min();
    const bool file = w.fileBox != nullptr && !w.fileBox->caption().empty();
    // The working window's bare title, before any volume work, says nothing: it is no status.
    if (!progress && !file && w.form->caption() == app.title) return text;
    if (progress) {
        const std::int64_t span = static_cast<std::int64_t>(pb.max()) - pb.min();
        const std::int64_t done =
            std::clamp<std::int64_t>(static_cast<std::int64_t>(pb.value()) - pb.min(), 0, span);
        char percent[24];
        std::snprintf(percent, sizeof percent, "%3lld%% | ", static_cast<long long>(done * 100 / span));
        text.append(percent);
    }
    text.append(w.form->caption());
    if (file) {
        text.append(" | ");
        text.append(w.fileBox->caption());
    }
    return text;
}

void ConsoleToolkit::clearStatusLine() {
    if (!statusShown_) return;
    *s_.out << "\n" << std::flush;
    statusShown_ = false;
    lastStatus_.clear();
}

void ConsoleToolkit::writeLine(std::ostream& os, const std::string& text) {
    if (&os == s_.out || &os == s_.err) clearStatusLine();
    os << text << "\n" << std::flush;
}

void ConsoleToolkit::printPassResult(Watched& w) {
    w.passEnded = false;
    updateStatus(w, true);  // a redraw held back by the rate limit is shown before the line ends
    const bool colour = s_.outTerminal && !plainTerminal();
    if (!legendShown_) {
        legendShown_ = true;
        writeLine(*s_.out, renderMapLegend(colour));
    }
    writeLine(*s_.out, "map: " + renderMapLine(w.map->columns(), s_.width - 6, colour));
    std::string stats;
    for (int i = 1; i <= 6; ++i) {
        const Control* label = w.form->find("LblStats", i);
        if (label == nullptr || label->caption().empty()) continue;
        if (!stats.empty()) stats += "  ";
        stats += label->caption();
    }
    if (!stats.empty()) writeLine(*s_.out, stats);
}

void ConsoleToolkit::streamLog(Watched& w) {
    const std::string& text = w.logBox->caption();
    // The box only grows until the log is cleared; a shorter text is a fresh log.
    if (text.size() < w.logPrinted) w.logPrinted = 0;
    if (text.size() == w.logPrinted) return;
    const std::string tail = plainLines(text.substr(w.logPrinted));
    w.logPrinted = text.size();
    if (log_ == s_.err || log_ == s_.out) clearStatusLine();
    *log_ << tail;
    if (!tail.empty() && tail.back() != '\n') *log_ << '\n';
    log_->flush();
}

Control* ConsoleToolkit::enabledStop() const {
    // A modal window that holds the pass (the cool-down wait) is left by its own stop button.
    for (Form* f : loadedForms()) {
        if (!f->visible() || !f->modal()) continue;
        for (Control* c : f->controls()) {
            if (c->kind() != ControlKind::CommandButton || !c->enabled()) continue;
            std::string text;
            for (char ch : c->caption())
                if (ch != '&') text.push_back(ch);
            if (text.rfind("Stop", 0) == 0) return c;
        }
    }
    for (Form* f : loadedForms()) {
        Control* c = f->find("Arretdefrag");
        if (c != nullptr && c->kind() == ControlKind::MenuItem && c->enabled()) return c;
    }
    return nullptr;
}

void ConsoleToolkit::clickStop(Control& stop) {
    // Ctrl-C is Stop with its question answered Yes.
    answerStopYes_ = true;
    stop.click();
    answerStopYes_ = false;
}

void ConsoleToolkit::takeInterrupts() {
    if (handlerInstalled_) {
        const std::uint64_t count = gInterruptCount.load();
        pendingInterrupts_ += static_cast<int>(count - signalsSeen_);
        signalsSeen_ = count;
        const std::uint64_t ending = gEndingCount.load();
        if (ending != endingSeen_ && pendingEnding_ == 0) pendingEnding_ = gEndingSignal.load();
        endingSeen_ = ending;
    }
    if (pendingEnding_ != 0) {
        // The first ending signal stops the pass after its current move and ends the program
        // once the pass has wound down, every volume closed; later ones change nothing.
        const int signal = pendingEnding_;
        pendingEnding_ = 0;
        if (endingSignal_ == 0) {
            endingSignal_ = signal;
            Control* stop = enabledStop();
            say(std::string(terminal::signalName(signal)) +
                                   (stop != nullptr ? ": stopping after the current move." : "."));
            if (stop != nullptr)
                clickStop(*stop);
            else
                stopWanted_ = true;  // a pass that starts anyway is stopped at once
            EndProgram(128 + signal);
        }
    }
    // A Ctrl-C that came while no pass ran still stops the pass a job starts afterwards.
    if (stopWanted_) {
        if (Control* stop = enabledStop()) {
            stopWanted_ = false;
            clickStop(*stop);
        }
    }
    while (pendingInterrupts_ > 0) {
        --pendingInterrupts_;
        ++interruptsTaken_;
        Control* stop = enabledStop();
        if (stop == nullptr) {
            say("Interrupted.");
            stopWanted_ = true;
            EndProgram(interruptExitCode);
            continue;
        }
        say(interruptsTaken_ == 1 ? "Interrupted: stopping after the current file."
                                  : "Interrupted again: ending after the current move.");
        clickStop(*stop);
        if (interruptsTaken_ >= 2) EndProgram(interruptExitCode);
    }
}

void ConsoleToolkit::fireTimers() {
    // Snapshot: a tick may load or unload forms. Each depth of yields inside ticks keeps its own
    // list between yields, so a yield allocates nothing once the list has grown.
    if (timerLists_.size() <= timerDepth_) timerLists_.emplace_back();
    std::vector<Timer*>& timers = timerLists_[timerDepth_];
    timers.clear();
    for (Form* f : loadedForms()) {
        for (Control* c : f->timers()) timers.push_back(static_cast<Timer*>(c));
    }
    for (auto it = due_.begin(); it != due_.end();) {
        const bool alive = std::find(timers.begin(), timers.end(), it->first) != timers.end();
        it = (!alive || !it->first->enabled()) ? due_.erase(it) : std::next(it);
    }
    // The clock is read once per yield, and only when some timer runs.
    bool clockRead = false;
    std::int64_t t = 0;
    for (Timer* timer : timers) {
        if (!timer->enabled() || timer->interval() <= 0) continue;
        if (!clockRead) {
            t = now();
            clockRead = true;
        }
        auto [it, armed] = due_.try_emplace(timer, t + timer->interval());
        if (armed || it->second > t) continue;
        // A tick that yields does not run its own timer again inside itself.
        if (std::find(ticking_.begin(), ticking_.end(), timer) != ticking_.end()) continue;
        it->second = t + timer->interval();
        ticking_.push_back(timer);
        ++timerDepth_;
        timer->tick();
        --timerDepth_;
        ticking_.erase(std::find(ticking_.begin(), ticking_.end(), timer));
    }
}

void ConsoleToolkit::say(const std::string& text) {
    writeLine(*s_.err, program + ": " + text);
}

std::string ConsoleToolkit::boxHeading(const std::string& prompt, const std::string& title) const {
    // One prefix, the program's name, as every message of the program on standard error has; a
    // box with a title of its own ("Shortcut Created") keeps it after the prefix.
    std::string heading = program + ": ";
    if (!title.empty() && title != app.title) heading += title + ": ";
    return printable(heading + plainLines(prompt), true);
}

std::string ConsoleToolkit::readAnswer(const std::string& prompt) {
    *s_.err << prompt << std::flush;
    std::string line;
    if (!std::getline(*s_.in, line)) {
        // End of input or a Ctrl-C while waiting: no answer.
        s_.in->clear();
        *s_.err << "\n" << std::flush;
        return {};
    }
    return line;
}

int ConsoleToolkit::MsgBox(const std::string& prompt, int style, const std::string& title) {
    for (auto& [form, w] : watched_) {
        if (w->passEnded) printPassResult(*w);
    }
    const std::string heading = boxHeading(prompt, title);
    const bool yesNo = (style & 0x7) == vbYesNo;
    if (!yesNo) {
        writeLine(*s_.err, heading);
        return vbOK;
    }
    if (answerStopYes_ && prompt == "Are you sure?") {
        answerStopYes_ = false;
        writeLine(*s_.err, heading + " Yes");
        return vbYes;
    }
    if (!s_.inTerminal) {
        writeLine(*s_.err, heading + " No");
        return vbNo;
    }
    clearStatusLine();
    return isYes(readAnswer(heading + " [y/N] ")) ? vbYes : vbNo;
}

std::string ConsoleToolkit::InputBox(const std::string& prompt, const std::string& title,
                                     const std::string& defaultText) {
    const std::string heading = boxHeading(prompt, title);
    if (!s_.inTerminal) {
        writeLine(*s_.err, heading + " (no answer)");
        return {};
    }
    clearStatusLine();
    const std::string line =
        readAnswer(heading + (defaultText.empty() ? "" : " [" + defaultText + "]") + " ");
    // An empty line takes the offered text, as OK on an untouched box does.
    return line.empty() ? defaultText : line;
}

void ConsoleToolkit::EndProgram(int exitCode) {
    Toolkit::EndProgram(exitCode);
}

void ConsoleToolkit::finish() {
    watchLoadedForms();
    for (auto& [form, w] : watched_) {
        if (w->passEnded) printPassResult(*w);
        if (w->map != nullptr) updateStatus(*w, true);
    }
    clearStatusLine();
}

void ConsoleToolkit::printAfterPass(const std::string& text) {
    watchLoadedForms();
    for (auto& [form, w] : watched_) {
        if (w->passEnded) printPassResult(*w);
    }
    clearStatusLine();
    *s_.out << text;
    if (!text.empty() && text.back() != '\n') *s_.out << '\n';
    s_.out->flush();
}

int ConsoleToolkit::run() {
    finish();
    return exitCode();
}

void ConsoleToolkit::formShown(Form& f) {
    Watched* w = watch(f);
    if (w->logBox != nullptr && !w->streaming) {
        w->streaming = true;
        streamLog(*w);
    }
    if (w->map != nullptr) updateStatus(*w, true);
}

void ConsoleToolkit::formHidden(Form& f) {}

void ConsoleToolkit::formUnloaded(Form& f) {
    auto it = watched_.find(&f);
    if (it == watched_.end()) return;
    if (it->second->passEnded) printPassResult(*it->second);
    f.onChanged = it->second->previous;
    for (auto d = due_.begin(); d != due_.end();) {
        d = (&d->first->owner() == &f) ? due_.erase(d) : std::next(d);
    }
    watched_.erase(it);
}

void ConsoleToolkit::runModal(Form& f) {
    Watched* w = watch(f);
    // Without a display only a window that closes by itself (on a timer) can be waited for.
    bool selfClosing = false;
    for (Control* c : f.controls()) {
        if (c->kind() == ControlKind::Timer && c->enabled()) selfClosing = true;
    }
    if (!selfClosing) {
        say(f.caption() + ": this window needs a display; closed.");
        if (!Unload(f, vbFormControlMenu)) Hide(f);
        return;
    }
    say(f.caption());
    if (w->temperature != nullptr && !w->temperature->caption().empty()) {
        w->lastTemperature = w->temperature->caption();
        say(f.caption() + ": " + w->lastTemperature);
    }
    while (f.visible() && f.loaded() && !endRequested()) {
        DoEvents();
        if (f.visible() && modalSleepMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(modalSleepMs));
    }
}

}  // namespace tw::platform::console
