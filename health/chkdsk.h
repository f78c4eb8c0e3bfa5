// The dirty-volume check: the sink interface the job window implements, the one-check guard and the
// procedures that run the system's disk checker and turn its callback messages into sink calls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/api.h"
#include "toolkit/toolkit.h"

namespace tw::analysis {
struct Workbench;
}

namespace tw::health {

// What a disk check reports back. The bodies are empty so an implementer overrides only what it needs;
// bCancel is an out flag by which the implementer asks the checker to stop.
class IChkDskSink {
  public:
    virtual ~IChkDskSink();
    virtual void Done(bool bError) {}
    virtual void Progress(std::int32_t lNewValue, bool& bCancel) {}
    virtual void Status(const std::string& sValue, bool& bCancel) {}
};

// Owner of the sink of the check in progress. The App owns one; it is the only guard against two
// checks running at once (a second request while one runs is ignored).
class DiskChecker {
  public:
    IChkDskSink* ActiveChkDskSink = nullptr;
    bool checking() const { return ActiveChkDskSink != nullptr; }
};

// Runs one check of root ("C:\" form) and reports to sink. Returns at once when a check is already
// running; a missing checker or unreadable volume information skips the check without any report.
void RunCheckDisk(platform::Api& api, platform::Toolkit& tk, DiskChecker& checker, const std::string& root,
                  IChkDskSink& sink);

// The checker's callback: yields, then turns one message into a call on the active sink. Returns
// FALSE when the sink asked to cancel. Data that cannot be read produces no sink call.
platform::BOOL ChkDskCallback(platform::Api& api, platform::Toolkit& tk, DiskChecker& checker,
                              platform::DWORD command, platform::DWORD subAction, const void* data);

// The job window's check procedure for drive ("C:"): clears DiskCheckFailed and the working window's
// file box, shows the hourglass, runs the check with sink and sets CheckFinished when the checker has
// returned. The mouse pointer is restored also when no Done report arrived.
void runchkdsk(DiskChecker& checker, analysis::Workbench& wb, const std::string& drive, IChkDskSink& sink,
               bool& CheckFinished);

inline constexpr const char* kCheckCancelledText = "Disk check was cancelled!";
inline constexpr const char* kVolumeDirtyText =
    "One or more volumes are 'dirty'!\r\nYou should run Chkdsk to correct errors.";

// The job window's side of a check: the working window's progress bar follows the checker, and the
// end of the check returns the working window to idle and reports a cancelled or dirty check. The job
// window owns one and passes it (or forwards its own sink calls to it).
class JobWindowChkDskSink : public IChkDskSink {
  public:
    JobWindowChkDskSink(analysis::Workbench& wb, const bool& checkFinished)
        : wb_(wb), checkFinished_(checkFinished) {}
    void Done(bool bError) override;
    void Progress(std::int32_t lNewValue, bool& bCancel) override;
    void Status(const std::string& sValue, bool& bCancel) override;

  private:
    analysis::Workbench& wb_;
    const bool& checkFinished_;
};

}  // namespace tw::health
