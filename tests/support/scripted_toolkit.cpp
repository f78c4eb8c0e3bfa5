/*
 * Drives time and answers for the code under test. The clock stands still until that code yields;
 * a yield moves it on, runs the scheduled actions and then fires the timers of loaded forms. A
 * modal form is a loop of such yields, so an action or a tick can close it. Boxes return at once
 * with a scripted answer and are kept for the test to inspect.
 */
#include "tests/support/scripted_toolkit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tw::testing {

using platform::ControlKind;
using platform::Timer;

ScriptedToolkit::ScriptedToolkit() {
    app.title = "Tidewell";
    app.path = "C:\\Tools";
    app.exeName = "Tidewell";
}

void ScriptedToolkit::DoEvents() {
    ++yields_;
    nowMs_ += stepMs_;
    // Actions first, so "at yield n" acts before the timers of that yield.
    while (!atYield_.empty() && atYield_.begin()->first <= yields_) {
        // Taken out of the map before it runs: an action may yield itself, and would otherwise be
        // found and run again.
        auto action = std::move(atYield_.begin()->second);
        atYield_.erase(atYield_.begin());
        action();
    }
    while (!atTime_.empty() && atTime_.begin()->first <= nowMs_) {
        auto action = std::move(atTime_.begin()->second);
        atTime_.erase(atTime_.begin());
        action();
    }
    fireTimers();
}

void ScriptedToolkit::fireTimers() {
    // Snapshot: a tick may load or unload forms. Each depth of yields inside ticks keeps its own
    // list between yields, so a yield allocates nothing once the list has grown.
    if (timerLists_.size() <= timerDepth_) timerLists_.emplace_back();
    std::vector<Timer*>& timers = timerLists_[timerDepth_];
    timers.clear();
    for (platform::Form* f : loadedForms()) {
        for (platform::Control* c : f->timers()) timers.push_back(static_cast<Timer*>(c));
    }
    // Forgets timers that are disabled or no longer loaded, so one that comes back waits a full
    // interval. The pointer is looked up among the live timers before it is followed.
    for (auto it = due_.begin(); it != due_.end();) {
        const bool alive = std::find(timers.begin(), timers.end(), it->first) != timers.end();
        if (!alive || !it->first->enabled()) {
            it = due_.erase(it);
        } else {
            ++it;
        }
    }
    for (Timer* t : timers) {
        if (!t->enabled() || t->interval() <= 0) continue;
        // First seen at 100 ms with an interval of 250, a timer is due at 350. With steps of 100
        // it ticks at 400 and is next due at 650: lateness is not made up.
        auto [it, armed] = due_.try_emplace(t, nowMs_ + t->interval());
        if (armed || it->second > nowMs_) continue;
        // A timer does not fire again while its own tick is still running.
        if (std::find(ticking_.begin(), ticking_.end(), t) != ticking_.end()) continue;
        it->second = nowMs_ + t->interval();
        ticking_.push_back(t);
        ++timerDepth_;
        t->tick();
        --timerDepth_;
        // Looked up again because ticks nested in this one may have reallocated the vector.
        ticking_.erase(std::find(ticking_.begin(), ticking_.end(), t));
    }
}

int ScriptedToolkit::MsgBox(const std::string& prompt, int style, const std::string& title) {
    Box box{prompt, style, title, 0};
    const bool yesNo = (style & 0x7) == platform::vbYesNo;
    if (onMsgBox) {
        // The handler sees answer 0, and boxes it opens itself are recorded before this one.
        box.answer = onMsgBox(box);
    } else if (!answers_.empty()) {
        box.answer = answers_.front();
        answers_.pop_front();
    } else {
        box.answer = yesNo ? platform::vbNo : platform::vbOK;
    }
    boxes_.push_back(box);
    return box.answer;
}

std::string ScriptedToolkit::InputBox(const std::string& prompt, const std::string& title,
                                      const std::string& defaultText) {
    Input in{prompt, title, defaultText, ""};
    if (!inputs_.empty()) {
        in.answer = inputs_.front();
        inputs_.pop_front();
    }
    inputBoxes_.push_back(in);
    return in.answer;
}

void ScriptedToolkit::atYield(std::int64_t n, std::function<void()> action) {
    atYield_.emplace(n, std::move(action));
}

void ScriptedToolkit::atTime(std::int64_t ms, std::function<void()> action) {
    atTime_.emplace(ms, std::move(action));
}

std::vector<std::string> ScriptedToolkit::boxPrompts() const {
    std::vector<std::string> out;
    for (const Box& b : boxes_) out.push_back(b.prompt);
    return out;
}

void ScriptedToolkit::runModal(platform::Form& f) {
    if (onModal) onModal(f);
    std::int64_t spent = 0;
    while (f.visible() && !endRequested()) {
        // With a limit of 3, three yields run and the fourth round fails the test.
        if (++spent > maxModalYields) {
            ADD_FAILURE() << "modal form " << f.name() << " never closed";
            Hide(f);
            break;
        }
        DoEvents();
    }
}

}  // namespace tw::testing
