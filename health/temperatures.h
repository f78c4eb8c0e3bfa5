// The S.M.A.R.T. temperature probe: one reading of attribute 194 from the disk under the selected
// volume, classified as unavailable, normal or critical and raised as exactly one event.
#pragma once

#include <cstdint>
#include <functional>

#include "engine/volume_state.h"
#include "platform/api.h"

namespace tw::health {

// Above this the disk is too hot; the threshold itself is still normal.
inline constexpr std::int16_t kCriticalTemperature = 55;
inline constexpr std::uint8_t kTemperatureAttribute = 194;
inline constexpr int kAttributeEntries = 30;
inline constexpr int kAttributeEntrySize = 12;
inline constexpr int kAttributeTableOffset = 2;

// The temperature in the 512-byte attribute data: the first raw byte of the last entry with id 194,
// or 0 when there is none.
std::int16_t temperatureFromAttributes(const std::uint8_t* data512);

class clsTemperatures {
  public:
    // Reads DriveRoot of vs at every call, so a drive change is followed without a new probe.
    clsTemperatures(platform::Api& api, const engine::VolumeState& vs) : api_(api), vs_(vs) {}

    // Opens the drive's device, asks for the attribute table, closes the device and raises one event.
    // An unexpected error closes the device and raises none.
    void QueryHDDTemperature();

    std::function<void(std::int16_t intTemp)> HDDTempOK;
    std::function<void(std::int16_t intTemp)> HDDTempNA;
    std::function<void(std::int16_t intTemp)> HDDTempCritical;

  private:
    platform::Api& api_;
    const engine::VolumeState& vs_;
};

}  // namespace tw::health
