// Process-wide services of the job front end: token privileges, the priority class of the
// program's own process, and the power-off request at the end of a job.
#pragma once

#include <cstdint>
#include <string>

#include "platform/api.h"

namespace tw::frontend {

// Enables one privilege in the current process's token; true when the adjustment call succeeded
// (whether the privilege was really assigned is not examined).
bool EnablePrivilege(platform::Api& api, const std::string& privilegeName);

// Sets the priority class of the current process and returns the class in force afterwards. When
// the process cannot be opened for setting, the class stays unchanged and is still returned.
platform::DWORD SetProcessPriority(platform::Api& api, platform::DWORD priorityClass);

class clsExitWindows {
  public:
    explicit clsExitWindows(platform::Api& api) : api_(api) {}
    // aOption 8: forced power-off. Only starts the shutdown; returns at once. Other options do
    // nothing.
    void ExitWindows(std::int32_t aOption);

  private:
    platform::Api& api_;
};

}  // namespace tw::frontend
