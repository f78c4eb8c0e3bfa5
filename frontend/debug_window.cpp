#include "frontend/debug_window.h"

namespace tw::frontend {

FrmDBG::FrmDBG(engine::DebugLog& log) : Form("FrmDBG"), DBGTXT(*this, "DBGTXT"), log_(log) {
    setCaption("Debug");
    setWidth(7200);
    setHeight(4800);
    clientWidth = 7080;
    clientHeight = 4380;
    DBGTXT.multiLine = true;
    DBGTXT.fontName = "Lucida Sans Unicode";
    DBGTXT.setGeometry(0, 0, clientWidth, clientHeight);
    DBGTXT.onChange = [this] { DBGTXT_Change(); };
    DBGTXT.setText(log_.text());
    log_.onChange = [this] { DBGTXT.setText(log_.text()); };
}

FrmDBG::~FrmDBG() {
    // The log may outlive the window: drop the listener so it never calls into a destroyed window.
    log_.onChange = nullptr;
}

void FrmDBG::DBGTXT_Change() {
    ++scrollToEnd;
}

void ShowDebugLog(platform::Toolkit& tk, FrmDBG& window) {
    tk.Show(window, false);
}

}  // namespace tw::frontend
