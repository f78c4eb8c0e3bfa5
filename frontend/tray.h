// The notification-area icon of the job window: its 88-byte record, and the add and delete that
// hide the program there and bring it back.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/api.h"
#include "platform/records.h"

namespace tw::frontend {

inline constexpr platform::DWORD kTrayIconId = 1;
inline constexpr platform::DWORD kTrayIconFlags = 7;            // NIF_MESSAGE | NIF_ICON | NIF_TIP
inline constexpr platform::DWORD kTrayCallbackMessage = 0x200;  // WM_MOUSEMOVE
inline constexpr int kTrayLeftButtonDown = 0x201;               // WM_LBUTTONDOWN

using NotifyIconRecord = std::array<std::uint8_t, platform::kNotifyIconDataSize>;

// Fills the record: size 88, window, id 1, flags 7, callback 0x200, icon, and the tip field holding
// the text up to its first NUL, a NUL, then blanks, cut at 64 characters.
NotifyIconRecord makeNotifyIconRecord(std::uint32_t window, std::uint32_t icon, const std::string& tip);

// The tip as a binding reads it back: the field up to its first NUL.
std::string notifyIconTip(const NotifyIconRecord& record);

// The icon's record as the job window keeps it from the add to the delete.
class TrayIcon {
  public:
    // Fills the record afresh and adds the icon; the result is not examined.
    void add(platform::Api& api, std::uint32_t window, std::uint32_t icon, const std::string& tip);
    // Deletes the icon with the stored record; harmless when none was added.
    void remove(platform::Api& api);
    const NotifyIconRecord& record() const { return record_; }

  private:
    NotifyIconRecord record_{};
};

}  // namespace tw::frontend
