// The debug log: one append-only text of CRLF-ended lines, and the system's error texts that
// the engine's log lines carry. The window that shows the log (FrmDBG) lives in frontend/.
#pragma once

#include <functional>
#include <string>

#include "platform/api.h"
#include "toolkit/toolkit.h"

namespace tw::engine {

class DebugLog {
  public:
    // Appends text (the caller ends it with "\r\n") and notifies the listener.
    void append(const std::string& text);
    // Empties the log and notifies the listener.
    void clear();
    const std::string& text() const { return text_; }
    // Called after every change (the log window scrolls to its last line).
    std::function<void()> onChange;

  private:
    std::string text_;
};

// Callers test DebugEnabled themselves.
void AppendDebugLine(DebugLog& log, const std::string& text);
void ClearDebugLog(DebugLog& log);

// The system's message text for an error code, without a trailing CRLF. When the formatter fails
// the user is told in a message box and a fixed text is returned.
std::string GetSystemErrorMessageText(platform::Api& api, platform::Toolkit& tk, platform::DWORD code);

}  // namespace tw::engine
