#include "health/chkdsk.h"

#include <cstring>

#include "analysis/workbench.h"
#include "analysis/working_window.h"

namespace tw::health {

using platform::BOOL;
using platform::DWORD;

IChkDskSink::~IChkDskSink() = default;

namespace {

// A text in a buffer of size bytes, cut at its first NUL (or at the buffer's end).
std::string cutAtNul(const char* buffer, std::size_t size) {
    return std::string(buffer, strnlen(buffer, size));
}

// The checker's text is tested for readability over at most this many bytes.
constexpr std::size_t kCheckedTextBytes = 255;

bool validLibrary(platform::Handle h) {
    return h != 0 && h != platform::INVALID_HANDLE_VALUE;
}

}  // namespace

void RunCheckDisk(platform::Api& api, platform::Toolkit& tk, DiskChecker& checker, const std::string& root,
                  IChkDskSink& sink) {
    if (checker.ActiveChkDskSink != nullptr) return;
    const platform::Handle library = api.LoadLibraryA("fmifs.dll");
    if (!validLibrary(library)) return;
    if (!api.GetProcAddress(library, "Chkdsk")) {
        api.FreeLibrary(library);
        return;
    }
    checker.ActiveChkDskSink = &sink;
    char fileSystem[32] = {};
    DWORD serial = 0;
    DWORD maxComponent = 0;
    DWORD flags = 0;
    if (api.GetVolumeInformationA(root, nullptr, 0, &serial, &maxComponent, &flags, fileSystem,
                                  sizeof fileSystem) != platform::FALSE) {
        const std::string name = cutAtNul(fileSystem, sizeof fileSystem);
        api.Chkdsk(library, root, name, platform::FALSE, platform::FALSE, platform::TRUE, platform::FALSE,
                   [&](DWORD command, DWORD subAction, const void* data) {
                       return ChkDskCallback(api, tk, checker, command, subAction, data);
                   });
    }
    api.FreeLibrary(library);
    checker.ActiveChkDskSink = nullptr;
}

BOOL ChkDskCallback(platform::Api& api, platform::Toolkit& tk, DiskChecker& checker, DWORD command,
                    DWORD subAction, const void* data) {
    tk.DoEvents();
    // The yield may have ended the check's owner; without a sink there is nobody to report to.
    IChkDskSink* sink = checker.ActiveChkDskSink;
    if (sink == nullptr) return platform::TRUE;
    bool cancel = false;
    switch (command) {
        case platform::FMIFS_PROGRESS: {
            // A progress message without readable data is dropped like unreadable text.
            if (api.IsBadReadPtr(data, sizeof(std::int32_t)) != platform::FALSE) break;
            std::int32_t percent = 0;
            std::memcpy(&percent, data, sizeof percent);
            sink->Progress(percent, cancel);
            break;
        }
        case platform::FMIFS_DONE: {
            // Without a readable result byte the check cannot be called a success.
            std::uint8_t succeeded = 0;
            if (api.IsBadReadPtr(data, 1) == platform::FALSE) std::memcpy(&succeeded, data, 1);
            sink->Done(succeeded == 0);
            break;
        }
        case platform::FMIFS_OUTPUT: {
            if (api.IsBadReadPtr(data, sizeof(platform::TextOutput)) != platform::FALSE) break;
            platform::TextOutput out;
            std::memcpy(&out, data, sizeof out);
            if (api.IsBadStringPtrA(out.output, kCheckedTextBytes) != platform::FALSE) break;
            // Only the bytes just tested are known to be readable: a text without a NUL among them
            // is cut there rather than read on into memory nobody vouched for.
            sink->Status(api.OemToCharA(cutAtNul(out.output, kCheckedTextBytes)), cancel);
            break;
        }
        default:
            break;
    }
    return cancel ? platform::FALSE : platform::TRUE;
}

void runchkdsk(DiskChecker& checker, analysis::Workbench& wb, const std::string& drive, IChkDskSink& sink,
               bool& CheckFinished) {
    CheckFinished = false;
    wb.tk().setMousePointer(platform::vbHourglass);
    wb.vs().DiskCheckFailed = false;
    // The check reports into the working window, so it must exist before the checker runs.
    wb.tk().Load(wb.window);
    wb.window.etfich.setCaption("");
    RunCheckDisk(wb.api(), wb.tk(), checker, drive + "\\", sink);
    CheckFinished = true;
    // Done restores the pointer; a check that never reported (no checker, unreadable volume) must not
    // leave the hourglass behind.
    wb.tk().setMousePointer(platform::vbDefault);
}

void JobWindowChkDskSink::Progress(std::int32_t lNewValue, bool& bCancel) {
    wb_.window.PB.setValue(lNewValue);
    bCancel = checkFinished_;
}

void JobWindowChkDskSink::Status(const std::string& sValue, bool& bCancel) {
    wb_.yield();
    bCancel = checkFinished_;
}

void JobWindowChkDskSink::Done(bool bError) {
    platform::Toolkit& tk = wb_.tk();
    tk.setMousePointer(platform::vbDefault);
    analysis::defrag& w = wb_.window;
    for (platform::MenuItem* m :
         {&w.Quitter, &w.cmdanalysemore, &w.cmdDefrag, &w.SmartOptimize, &w.cmdCompact})
        m->setEnabled(true);
    w.Arretdefrag.setEnabled(false);
    w.Picdepartvolume.setEnabled(true);
    w.tmrTemperatures.setEnabled(false);
    w.LblIco[0]->setForeColor(platform::kLampOff);
    w.LblIco[2]->setForeColor(platform::kLampOff);
    w.Label6.setForeColor(platform::kLampOff);
    w.PB.setValue(0);
    if (checkFinished_) {
        tk.MsgBox(kCheckCancelledText, platform::vbOKOnly, tk.app.title);
        return;
    }
    if (bError) {
        wb_.vs().DiskCheckFailed = true;
        tk.MsgBox(kVolumeDirtyText, platform::vbOKOnly | platform::vbExclamation, tk.app.title);
    }
}

}  // namespace tw::health
