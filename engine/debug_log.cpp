/*
 * Keeps the debug log as one growing string that tells its listener after each change, and
 * separately turns system error codes into text for callers.
 */
#include "engine/debug_log.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tw::engine {

void DebugLog::append(const std::string& text) {
    text_ += text;
    // The text has already changed here, so the listener can read it; calling an empty
    // std::function would throw.
    if (onChange) onChange();
}

void DebugLog::clear() {
    text_.clear();
    if (onChange) onChange();
}

void AppendDebugLine(DebugLog& log, const std::string& text) {
    log.append(text);
}

void ClearDebugLog(DebugLog& log) {
    log.clear();
}

std::string GetSystemErrorMessageText(platform::Api& api, platform::Toolkit& tk, platform::DWORD code) {
    constexpr platform::DWORD kBufferChars = 160;
    // 160 characters of the system's text, in UTF-8.
    std::array<char, platform::kFormatMessageBytesPerChar * kBufferChars + 1> buffer{};
    // No arguments are passed, so inserts such as %1 must stay unexpanded.
    const platform::DWORD n =
        api.FormatMessageA(platform::FORMAT_MESSAGE_FROM_SYSTEM | platform::FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, buffer.data(), kBufferChars);
    if (n > 0) {
        // A formatter that claims more than the buffer holds is never read past it.
        std::string text(buffer.data(), std::min<std::size_t>(n, buffer.size() - 1));
        // Without a NUL, find gives npos; min turns that into the size, so erase removes nothing
        // instead of throwing.
        text.erase(std::min(text.find('\0'), text.size()));
        if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
        return text;
    }
    // This is the formatter's own error, not the code passed in, read before later calls can
    // replace it.
    const platform::DWORD e = api.GetLastError();
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(e));
    tk.MsgBox("An error occurred with the FormatMessage API function call.\r\nError: " + std::to_string(e) +
                  " Hex(" + hex + ").",
              platform::vbOKOnly, tk.app.title);
    return "An internal system error occurred with the\r\nFormatMessage API function: " + std::to_string(e) +
           ". No futher information\r\nis available.";
}

}  // namespace tw::engine
