// A device for drives mapped on demand, without a device: it counts how often it was opened and
// closed, says whether it is open now, and can be made to refuse its next opens, as a device that
// another program took meanwhile.
#pragma once

#include <memory>
#include <string>

#include "platform/emulated/on_demand_volume.h"
#include "platform/memory/memory_volume.h"

namespace tw::testing {

struct CountedDevice {
    platform::emulated::MemoryVolumeOptions options;
    int opens = 0;
    int closes = 0;
    bool open = false;
    std::string refusal;  // when set, every open fails with it

    std::unique_ptr<platform::emulated::OnDemandVolume> onDemand() {
        struct Counted : platform::emulated::MemoryVolume {
            Counted(CountedDevice& d) : MemoryVolume(d.options), device(d) {}
            bool close() override {
                ++device.closes;
                device.open = false;
                return true;
            }
            CountedDevice& device;
        };
        auto opener = [this](std::string* error) -> std::unique_ptr<platform::emulated::VolumeModel> {
            if (!refusal.empty()) {
                *error = refusal;
                return nullptr;
            }
            ++opens;
            open = true;
            return std::make_unique<Counted>(*this);
        };
        return std::make_unique<platform::emulated::OnDemandVolume>(opener, options.writable);
    }
};

}  // namespace tw::testing
