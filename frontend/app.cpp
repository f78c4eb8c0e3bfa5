#include "frontend/app.h"

namespace tw::frontend {

App::App(platform::Api& api_, platform::Toolkit& tk_) : api(api_), tk(tk_) {
    introfrm.showDebugLog = [this] { ShowDebugLog(tk, frmDBG); };
}

App::~App() = default;

int App::exitStatus() const {
    if (startRefused_) return kExitRefused;
    switch (introfrm.lastJob) {
        case JobOutcome::InvalidArgument:
            return kExitInvalidArgument;
        case JobOutcome::DirtyVolume:
            return kExitDirtyVolume;
        case JobOutcome::Stopped:
            return kExitStopped;
        case JobOutcome::VolumeNotOpened:
            return kExitVolumeNotOpened;
        case JobOutcome::None:
        case JobOutcome::Done:
        case JobOutcome::ContextSettings:
            break;
    }
    return kExitDone;
}

}  // namespace tw::frontend
