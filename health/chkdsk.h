// The dirty-volume check: the sink interface the job window implements, the one-check guard and the
// procedures that run the system's disk checker and turn its callback messages into sink calls.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace tw::health
