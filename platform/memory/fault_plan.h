// Which call of a volume model fails, and how: "the 3rd bitmap read fails with ERROR_READ_FAULT".
// Shared by the memory volume's own hooks and by FaultyVolume, which wraps any model.
#pragma once

#include <array>

#include "platform/api.h"

namespace tw::platform::emulated {

enum class FaultCall { MoveClusters, ReadBitmap, Extents, ReadBytes, ReadContent };

class FaultPlan {
  public:
    // The n-th call of that kind from now on fails with error (n counted from 1; n <= 0 clears).
    void failNth(FaultCall call, int n, DWORD error) {
        const auto i = static_cast<std::size_t>(call);
        faults_[i] = Fault{n > 0 ? calls_[i] + n : 0, error};
    }
    // Counts the call; true (and the error) when this is the one that fails.
    bool failsNow(FaultCall call, DWORD* error) const {
        const auto i = static_cast<std::size_t>(call);
        ++calls_[i];
        if (faults_[i].at == 0 || calls_[i] != faults_[i].at) return false;
        if (error != nullptr) *error = faults_[i].error;
        return true;
    }
    int count(FaultCall call) const { return calls_[static_cast<std::size_t>(call)]; }

  private:
    struct Fault {
        int at = 0;  // the call number that fails, 0 = none
        DWORD error = 0;
    };
    static constexpr std::size_t kCalls = 5;
    // Counting is not a change of the volume, so const reads count too.
    mutable std::array<int, kCalls> calls_{};
    std::array<Fault, kCalls> faults_{};
};

}  // namespace tw::platform::emulated
