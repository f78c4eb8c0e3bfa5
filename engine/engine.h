// What every engine routine takes: the platform, the toolkit (for yields), the shared volume
// state, the debug log, and the narrow view of the working window that the engine owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/debug_log.h"
#include "engine/volume_state.h"
#include "platform/api.h"
#include "toolkit/toolkit.h"

namespace tw::engine {

// The engine's view of the working window. The working window implements it; without a window
// (a null pointer in Engine) the effects are dropped.
class WorkingWindowLink {
  public:
    virtual ~WorkingWindowLink() = default;
    // Caption of the file box `etfich`.
    virtual void setFileBoxCaption(const std::string& text) = 0;
    // Fore colour of the move lamp `LblDefrag`.
    virtual void setMoveLamp(platform::Color color) = 0;
    // The "Silent" check box `ChkNoFileDisplay` is ticked.
    virtual bool silent() const = 0;
    // The scan timer `UpdateTimer`.
    virtual void enableScanTimer(bool on) = 0;
    // The progress bar `PB`.
    virtual void setProgressRange(std::int32_t min, std::int32_t max) = 0;
    virtual void setProgressValue(std::int32_t value) = 0;
    virtual std::int32_t progressValue() const = 0;
};

// What the free-run scan keeps from one read to the next (engine/volume.cpp).
struct FreeRunStore;

// What the movers have moved since it was last cleared: clusters, and the files with a move.
struct MoveTally {
    std::int64_t clusters = 0;
    std::int64_t items = 0;
};

struct Engine {
    platform::Api& api;
    platform::Toolkit& tk;
    VolumeState& vs;
    DebugLog& log;
    WorkingWindowLink* window = nullptr;
    std::shared_ptr<FreeRunStore> freeRuns = makeFreeRunStore();
    MoveTally moved{};

    static std::shared_ptr<FreeRunStore> makeFreeRunStore();

    void yield() { tk.DoEvents(); }
    // Appends a line when DebugEnabled is set; text is given without its CRLF.
    void debug(const std::string& line) {
        if (vs.DebugEnabled) AppendDebugLine(log, line + "\r\n");
    }
    std::string errorText(platform::DWORD code) { return GetSystemErrorMessageText(api, tk, code); }
};

}  // namespace tw::engine
