#include "frontend/tray.h"

#include <algorithm>

namespace tw::frontend {

using namespace tw::platform;

namespace {
constexpr std::size_t kTipSize = kNotifyIconDataSize - kNidTipOffset;  // 64
}

NotifyIconRecord makeNotifyIconRecord(std::uint32_t window, std::uint32_t icon, const std::string& tip) {
    NotifyIconRecord r{};
    putLe32(r.data(), static_cast<std::uint32_t>(kNotifyIconDataSize));
    putLe32(r.data() + kNidWindowOffset, window);
    putLe32(r.data() + kNidIdOffset, kTrayIconId);
    putLe32(r.data() + kNidFlagsOffset, kTrayIconFlags);
    putLe32(r.data() + kNidCallbackOffset, kTrayCallbackMessage);
    putLe32(r.data() + kNidIconOffset, icon);
    // The caption cut at its first NUL, then a NUL and blanks to fill the field. A caption of 64
    // characters or more is cut to 63 so that the NUL is always there and no reader runs past the
    // field.
    const std::string text = tip.substr(0, tip.find('\0'));
    std::string field(kTipSize, ' ');
    const std::size_t n = std::min(text.size(), kTipSize - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), field.begin());
    field[n] = '\0';
    std::copy(field.begin(), field.end(), r.begin() + kNidTipOffset);
    return r;
}

std::string notifyIconTip(const NotifyIconRecord& record) {
    const auto* tip = reinterpret_cast<const char*>(record.data() + kNidTipOffset);
    const std::size_t n = std::find(tip, tip + kTipSize, '\0') - tip;
    return std::string(tip, n);
}

void TrayIcon::add(Api& api, std::uint32_t window, std::uint32_t icon, const std::string& tip) {
    record_ = makeNotifyIconRecord(window, icon, tip);
    api.Shell_NotifyIconA(NIM_ADD, record_.data());
}

void TrayIcon::remove(Api& api) {
    // Before the first add the record is all zero; the delete still carries the icon's identity so
    // that a binding can tell it apart from a foreign icon.
    if (getLe32(record_.data()) == 0) record_ = makeNotifyIconRecord(0, 0, "");
    api.Shell_NotifyIconA(NIM_DELETE, record_.data());
}

}  // namespace tw::frontend
