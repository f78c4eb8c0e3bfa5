// A toolkit for tests: a virtual clock that moves on at every yield and fires the timers of loaded
// forms, actions scheduled at chosen yields, queued answers to message and input boxes, and a
// record of every box shown. "At the 40th yield press Stop and answer Yes" reads:
//   tk.atYield(40, [&] { tk.answerNext(vbYes); window.Arretdefrag.click(); });
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"

namespace tw::testing {

class ScriptedToolkit : public platform::Toolkit {
public:
    struct Box {
        std::string prompt;
        int style = 0;
        std::string title;
        int answer = 0;
    };
    struct Input {
        std::string prompt;
        std::string title;
        std::string defaultText;
        std::string answer;
    };

    ScriptedToolkit();

    // Advances the clock by the step, runs the actions due at this yield, then fires due timers.
    void DoEvents() override;
    bool GetInputState() override { return inputWaiting; }
    // Answers with the next queued answer; without one, OK for an OK box and No for a Yes/No box.
    int MsgBox(const std::string& prompt, int style, const std::string& title) override;
    // Answers with the next queued text; without one, the empty text (cancelled).
    std::string InputBox(const std::string& prompt, const std::string& title,
                         const std::string& defaultText) override;

    std::int64_t nowMs() const { return nowMs_; }
    std::int64_t yields() const { return yields_; }
    void setStepMs(int ms) { stepMs_ = ms; }
    // Runs action inside yield number n (counted from 1 since construction).
    void atYield(std::int64_t n, std::function<void()> action);
    // Runs action inside the n-th yield from now.
    void afterYields(std::int64_t n, std::function<void()> action) { atYield(yields_ + n, std::move(action)); }
    // Runs action inside the first yield at or after the virtual time ms.
    void atTime(std::int64_t ms, std::function<void()> action);

    void answerNext(int answer) { answers_.push_back(answer); }
    void answerInputNext(const std::string& text) { inputs_.push_back(text); }
    // Decides the answer of a box when set (takes precedence over queued answers).
    std::function<int(const Box&)> onMsgBox;
    const std::vector<Box>& boxes() const { return boxes_; }
    const std::vector<Input>& inputBoxes() const { return inputBoxes_; }
    std::vector<std::string> boxPrompts() const;

    // Called once when a form is shown modally, before its loop runs.
    std::function<void(platform::Form&)> onModal;
    // A modal loop that runs this many yields without closing fails the test and is closed.
    std::int64_t maxModalYields = 1000000;
    bool inputWaiting = false;
    // Forms shown, in order (name and whether modal).
    std::vector<std::pair<std::string, bool>> shown;

protected:
    void formShown(platform::Form& f) override { shown.emplace_back(f.name(), f.modal()); }
    void runModal(platform::Form& f) override;

private:
    void fireTimers();

    std::int64_t nowMs_ = 0;
    std::int64_t yields_ = 0;
    int stepMs_ = 100;
    std::multimap<std::int64_t, std::function<void()>> atYield_;
    std::multimap<std::int64_t, std::function<void()>> atTime_;
    std::deque<int> answers_;
    std::deque<std::string> inputs_;
    std::vector<Box> boxes_;
    std::vector<Input> inputBoxes_;
    std::map<platform::Timer*, std::int64_t> due_;
    std::vector<platform::Timer*> ticking_;
    // The timers seen by a yield, one list per depth of ticks that yield (a deque: a deeper list
    // added does not move the ones in use).
    std::deque<std::vector<platform::Timer*>> timerLists_;
    std::size_t timerDepth_ = 0;
};

}  // namespace tw::testing
