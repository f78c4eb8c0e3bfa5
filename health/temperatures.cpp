#include "health/temperatures.h"

#include <array>
#include <exception>
#include <string>

#include "platform/records.h"

namespace tw::health {

namespace {

using platform::DWORD;

// Registers of the S.M.A.R.T. command: the signature 0x4F/0xC2 in the cylinder registers tells the
// drive the command is meant for its S.M.A.R.T. feature set.
platform::IdeRegs smartRegs(std::uint8_t feature) {
    platform::IdeRegs r;
    r.features = feature;
    r.sectorCount = 1;
    r.sectorNumber = 1;
    r.cylLow = 0x4F;
    r.cylHigh = 0xC2;
    r.driveHead = 0;
    r.command = 0xB0;
    return r;
}

constexpr std::uint8_t kEnableOperations = 0xD8;
constexpr std::uint8_t kReadAttributeValues = 0xD0;

void raise(const std::function<void(std::int16_t)>& event, std::int16_t t) {
    if (event) event(t);
}

}  // namespace

std::int16_t temperatureFromAttributes(const std::uint8_t* data512) {
    std::int16_t t = 0;
    for (int i = 0; i < kAttributeEntries; ++i) {
        const std::uint8_t* entry = data512 + kAttributeTableOffset + i * kAttributeEntrySize;
        // id (1), flags (2), current (1), worst (1), then the raw value least significant byte first.
        if (entry[0] == kTemperatureAttribute) t = static_cast<std::int16_t>(entry[5]);
    }
    return t;
}

void clsTemperatures::QueryHDDTemperature() {
    platform::Handle device = platform::INVALID_HANDLE_VALUE;
    std::int16_t t = 0;
    try {
        const std::string drive = vs_.DriveRoot.substr(0, 2);
        device = api_.CreateFileA("\\\\.\\" + drive, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                  platform::OPEN_EXISTING, 0);
        // A failed open is not tested: the requests below then fail on the invalid handle.
        std::array<std::uint8_t, platform::kSendCmdOutSize> out{};
        DWORD returned = 0;
        const auto enable = platform::encodeSendCmdIn(0, smartRegs(kEnableOperations), 0);
        const bool available =
            api_.DeviceIoControl(device, platform::SMART_SEND_DRIVE_COMMAND, enable.data(), enable.size(),
                                 out.data(), out.size(), &returned) != platform::FALSE ||
            api_.GetLastError() == platform::ERROR_INVALID_FUNCTION;
        if (available) {
            const auto read = platform::encodeSendCmdIn(512, smartRegs(kReadAttributeValues), 0);
            out.fill(0);
            // A failed read leaves the data zero, which reads as no temperature.
            if (api_.DeviceIoControl(device, platform::SMART_RCV_DRIVE_DATA, read.data(), read.size(),
                                     out.data(), out.size(), &returned) == platform::FALSE)
                out.fill(0);
            t = temperatureFromAttributes(out.data() + platform::kSendCmdOutDataOffset);
        }
    } catch (const std::exception&) {
        if (device != platform::INVALID_HANDLE_VALUE) api_.CloseHandle(device);
        api_.SetLastError(platform::ERROR_SUCCESS);
        return;
    }
    if (device != platform::INVALID_HANDLE_VALUE) api_.CloseHandle(device);
    if (t == 0) {
        raise(HDDTempNA, 0);
    } else if (t > kCriticalTemperature) {
        raise(HDDTempCritical, t);
    } else {
        raise(HDDTempOK, t);
    }
}

}  // namespace tw::health
