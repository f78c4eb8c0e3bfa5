// What the parts of the native Windows binding share: the window classes' names, a form's
// window and its controls' windows as the binding keeps them (Rendered, Bound), and the binding's
// private state with the procedures of its parts (Impl). Only the binding's own files include it:
// it brings the system's headers.
#pragma once

#include "toolkit/win32/win32_toolkit.h"

#ifndef UNICODE
#define UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which they build on.
#include <commctrl.h>
#include <shellapi.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tw::platform::win32ui {

inline constexpr wchar_t kFormClass[] = L"TidewellForm";
inline constexpr wchar_t kPictureClass[] = L"TidewellPicture";
inline constexpr wchar_t kTrayClass[] = L"TidewellTray";
inline constexpr wchar_t kInputClass[] = L"TidewellInput";
inline constexpr UINT kFirstId = 1000;
inline constexpr UINT_PTR kWatchTimer = 1;
inline constexpr int kComboDropPx = 200;
// The forms are laid out in twips for the small dialog font: 8 points, 11 pixels at 96 dots per
// inch, scaled with the window's DPI.
inline constexpr int kFontPx = 11;

// The lamps of the indicator strip are drawn as lights rather than as glyphs of a symbol font.
inline bool isLamp(const Control& c) {
    return c.kind() == ControlKind::Label &&
           (c.name() == "LblIco" || c.name() == "LblRedraw" || c.name() == "LblDefrag");
}

inline int buttonMask(WPARAM w) {
    return ((w & MK_LBUTTON) ? 1 : 0) | ((w & MK_RBUTTON) ? 2 : 0) | ((w & MK_MBUTTON) ? 4 : 0);
}
inline int shiftMask(WPARAM w) {
    return ((w & MK_SHIFT) ? 1 : 0) | ((w & MK_CONTROL) ? 2 : 0) | (GetKeyState(VK_MENU) < 0 ? 4 : 0);
}

inline HINSTANCE instance() {
    return GetModuleHandleW(nullptr);
}

inline COLORREF cref(Color c) {
    return RGB(colorRed(c), colorGreen(c), colorBlue(c));
}

// A window's text.
std::wstring windowText(HWND h);
// A multi-line edit shows line breaks only as CR LF; the models may hold bare LFs.
std::wstring crlf(const std::wstring& s);
// The DPI of a window (the system's when it has none), the frame around a client area at a given
// DPI, and the system's DPI.
UINT dpiOfWindow(HWND h);
void adjustForDpi(RECT& rc, DWORD style, bool menu, UINT dpi);
int systemDpi();

struct Rendered;

struct Bound {
    Control* control = nullptr;
    Rendered* rendered = nullptr;
    HWND hwnd = nullptr;
    UINT id = 0;
    bool ticking = false;
    bool timerRunning = false;
    int timerInterval = 0;
    int itemsShown = 0;      // list view rows already added
    std::wstring shownText;  // what an edit shows, as last written
    std::wstring shownTip;   // the tip the form's tooltip window holds for it
    HFONT ownFont = nullptr;
    // The picture box's back buffer.
    HBITMAP buffer = nullptr;
    std::uint32_t* bits = nullptr;
    int bufferW = 0, bufferH = 0;
};

struct Rendered {
    Form* form = nullptr;
    HWND hwnd = nullptr;
    HMENU menu = nullptr;
    UINT dpi = 96;
    HFONT font = nullptr;
    std::map<const Control*, Bound> bound;
    std::map<UINT, Control*> byId;
    bool updating = false;
    std::function<void(Form&, Control*)> previousObserver;
    int clientTwipsW = 0, clientTwipsH = 0;  // the designed client area
    HWND tips = nullptr;                      // the form's tooltip window
    bool placed = false;                      // put somewhere on its first show
    int px(int twips) const { return MulDiv(twips, static_cast<int>(dpi), 1440); }
    int twips(int pixels) const { return MulDiv(pixels, 1440, static_cast<int>(dpi)); }
};

struct Win32Toolkit::Impl {
    explicit Impl(Win32Toolkit& t) : tk(t) {}

    Win32Toolkit& tk;
    std::map<Form*, std::unique_ptr<Rendered>> rendered;
    std::vector<std::unique_ptr<Rendered>> retired;  // windows of unloaded forms, destroyed when idle
    std::map<Color, HBRUSH> brushes;
    HWND trayHwnd = nullptr;
    HICON icon = nullptr;
    HIMAGELIST driveImages = nullptr;
    bool trayShown = false;
    int depth = 0;  // nesting of handlers run from our window procedures
    int modalDepth = 0;

    // -- helpers --
    HBRUSH brush(Color c);
    static Color faceColor();

    // The offset of a control's container chain, in twips.
    static POINT containerOffset(const Form& f, const Control& c);
    static int nesting(const Form& f, const Control& c);
    static RECT placeTwips(const Form& f, const Control& c);
    RECT placePx(const Rendered& r, const Control& c) const;

    // What lies under a control: the last visible shape of the form that holds its middle, else
    // the picture box it sits in, else the window's face.
    Color backgroundUnder(const Rendered& r, const Control& c) const;

    HFONT makeFont(UINT dpi, const std::string& face, int pointsTimes10, int pixelsAt96);

    // -- forms --
    Rendered& render(Form& f);

    void watchLoadedForms();

    static DWORD formStyle() {
        return WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    }

    void build(Rendered& r);

    HWND child(Rendered& r, Bound& b, const wchar_t* cls, DWORD style, DWORD ex = 0);
    // The height a drop-down list is given below its box, in the form's pixels.
    static int dropHeight(const Rendered& r);
    // The control's tip in the form's tooltip window, added, changed or taken away.
    void applyTip(Rendered& r, Bound& b);
    // A form without a position of its own opens centred over the window it was opened from, or on
    // the screen's work area when there is none.
    void placeOnFirstShow(Rendered& r);

    static LRESULT CALLBACK labelSubclass(HWND h, UINT msg, WPARAM w, LPARAM l, UINT_PTR, DWORD_PTR data);

    // A group box draws only its line and title; what lies inside is filled here first, so the
    // controls it holds sit on the window's face and nothing beneath shows through.
    static LRESULT CALLBACK frameSubclass(HWND h, UINT msg, WPARAM w, LPARAM l, UINT_PTR, DWORD_PTR data);

    void create(Rendered& r, Bound& b);

    void rebuildMenu(Rendered& r);

    void apply(Rendered& r, Control& c);

    void applyText(Bound& b, TextBox& box);

    void applyList(Bound& b, ListView& lv);

    static std::wstring rowText(HWND h, int row);

    void applyCombo(Bound& b, ImageCombo& ic);

    static int imageIndex(int image) { return image == 2 ? 1 : 0; }

    void applyForm(Rendered& r);

    void relayout(Rendered& r, UINT dpi);

    // -- painting --
    void paintForm(Rendered& r, HDC dc);

    void ensureBuffer(Bound& b, int w, int h);

    // The picture is drawn into its back buffer, one model column over its share of the width
    // (one pixel at the designed size), then shown in one copy.
    void paintPicture(Bound& b, HDC dc);

    void drawLamp(const DRAWITEMSTRUCT& d, Bound& b);

    // -- events --
    void command(Rendered& r, WPARAM w, LPARAM l);

    void timer(Rendered& r, UINT_PTR id);

    // The window of an unloaded form goes once no handler of ours is running any more, never
    // under a click that is still running inside it.
    void destroyRetired();

    void destroy(Rendered& r);

    struct Depth {
        Impl& impl;
        explicit Depth(Impl& i) : impl(i) { ++impl.depth; }
        ~Depth() { --impl.depth; }
    };

    static Impl* self;

    static LRESULT CALLBACK formProc(HWND h, UINT msg, WPARAM w, LPARAM l);

    bool formMessage(Rendered& r, HWND h, UINT msg, WPARAM w, LPARAM l, LRESULT& result);

    static LRESULT CALLBACK pictureProc(HWND h, UINT msg, WPARAM w, LPARAM l);

    static LRESULT CALLBACK trayProc(HWND h, UINT msg, WPARAM w, LPARAM l);

    void trayMouse(UINT message);

    bool trayCall(DWORD what, const std::string& tip);

    // -- pictures drawn in code --
    static HBITMAP canvas(HDC screen, int w, int h, std::uint32_t** bits);

    // The map in miniature: columns from dark green to green over a dark platter.
    HICON makeIcon();

    // The drive images of the image combo: a grey box with a slot and a green light; the system
    // drive carries a blue band.
    HIMAGELIST drives();

    // -- input box --
    struct InputState {
        HWND edit = nullptr;
        bool done = false;
        bool accepted = false;
        std::wstring text;
    };

    static LRESULT CALLBACK inputProc(HWND h, UINT msg, WPARAM w, LPARAM l);

    HWND activeOwner() const;

    // Every visible form window but the one given is disabled while a modal window is up.
    std::vector<HWND> disableOthers(HWND except);
    static void enableAgain(const std::vector<HWND>& windows);

    // One message, or none when the queue is empty and wait is false. False on WM_QUIT, which is
    // left in the queue for the outer loops.
    bool pump(bool wait, HWND dialog = nullptr);
};

}  // namespace tw::platform::win32ui
