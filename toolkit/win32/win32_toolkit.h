// The native Windows binding: every form is rendered generically from its control models (kind,
// name, twip geometry, caption, colours, enabled and visible, container) with the system's own
// controls. Clicks, text edits, choices and timer ticks go back to the models; a yield drains the
// thread's message queue; a modal form runs a nested message loop with the other windows
// disabled. Texts are UTF-8 in the models and UTF-16 towards the system. Window handles appear
// here only as opaque pointers, so the core never sees the system's headers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"

namespace tw::platform::win32ui {

// A window handle of the system, opaque here.
using WindowHandle = void*;

// UTF-8 <-> UTF-16. Invalid UTF-8 becomes U+FFFD rather than being dropped.
std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

// Asks for per-monitor DPI awareness (version 2, then version 1, then system-wide, whichever the
// system offers) before the first window exists. Returns the level reached: 2, 1, 0 (system) or
// -1 (none could be set, e.g. already set by the manifest).
int enableDpiAwareness();

// The running program's file (UTF-8, from the system's own record of it).
std::string programPath();

// An image of 32-bit pixels 0x00RRGGBB, row by row from the top.
struct Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Writes an image as a PNG file (uncompressed deflate blocks); false when it cannot be written.
bool writePng(const Image& image, const std::string& path);

// One toolkit per process: its window procedures reach it as the one instance.
class Win32Toolkit : public Toolkit {
  public:
    Win32Toolkit();
    ~Win32Toolkit() override;
    Win32Toolkit(const Win32Toolkit&) = delete;
    Win32Toolkit& operator=(const Win32Toolkit&) = delete;

    void DoEvents() override;
    // True when mouse or keyboard input waits in the thread's queue.
    bool GetInputState() override;
    int MsgBox(const std::string& prompt, int style, const std::string& title) override;
    std::string InputBox(const std::string& prompt, const std::string& title,
                         const std::string& defaultText) override;
    int screenWidth() const override;
    int screenHeight() const override;
    void setMousePointer(int pointer) override;
    void EndProgram(int exitCode) override;

    // The program's message loop; returns the exit code once EndProgram was asked for.
    int run();

    // The notification-area icon. Its mouse messages reach the tray form's Form_MouseMove with
    // the message number times the horizontal twips per pixel in place of the pointer position,
    // which is how a form receives them as its callback message.
    void trayAdd(const std::string& tip);
    void trayDelete();
    // NIM_ADD (0) and NIM_MODIFY (1) show the icon with the tip, NIM_DELETE (2) removes it.
    bool trayMessage(std::uint32_t message, const std::string& tip);
    bool trayVisible() const;
    std::string trayForm = "Introfrm";
    // The hidden window that receives the icon's messages, and the callback message it uses.
    WindowHandle trayWindow() const;
    static constexpr std::uint32_t kTrayCallback = 0x8000 + 1;  // WM_APP + 1

    // The window of a form (created when first asked for), the window of one of its controls (none
    // for menu items, timers and shapes), and the command id of a menu item (0 when none).
    WindowHandle window(Form& f);
    WindowHandle control(const Control& c) const;
    unsigned commandId(const Control& c) const;
    // Dots per inch of a form's window, and a length in twips in that window's pixels.
    int dpi(Form& f);
    int pixels(Form& f, int twips);
    // The back buffer of a picture box as it was last painted (empty before the first paint).
    Image pictureBuffer(const Control& c) const;
    // The tip the system shows when the pointer rests on a control, read back from the form's
    // tooltip window; empty when it has none.
    std::string shownToolTip(const Control& c) const;
    // The form's window as drawn: frame, menu and every control, read from the screen after it
    // was brought to the front and repainted. Empty when the window is not shown.
    Image capture(Form& f);

  protected:
    void formShown(Form& f) override;
    void formHidden(Form& f) override;
    void formUnloaded(Form& f) override;
    void runModal(Form& f) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::platform::win32ui
