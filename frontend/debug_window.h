// The debug window: one multi-line text box that mirrors the debug log. The window is built
// with the App, so lines appended while it is hidden are all there when it is shown.
#pragma once

#include <cstdint>

#include "engine/debug_log.h"
#include "toolkit/toolkit.h"

namespace tw::frontend {

class FrmDBG : public platform::Form {
  public:
    // Follows log: every change of the log is copied into DBGTXT.
    explicit FrmDBG(engine::DebugLog& log);
    ~FrmDBG() override;

    platform::TextBox DBGTXT;

    // Change handler of DBGTXT: asks for the box to be scrolled to its last line, so the newest
    // line is always in view. The counter records each request; the bindings keep a multi-line
    // box at its last line after every change of its text.
    void DBGTXT_Change();
    std::uint64_t scrollToEnd = 0;

  private:
    engine::DebugLog& log_;
};

// Shows the debug window modeless.
void ShowDebugLog(platform::Toolkit& tk, FrmDBG& window);

}  // namespace tw::frontend
