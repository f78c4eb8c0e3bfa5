/*
 * Shows form models as native Win32 windows and carries window messages back into those models. A
 * form gets one window and one record on first use; after that its observer pushes model changes
 * into the window, while the window procedures turn input, timer ticks and close requests into
 * model calls. A per-form flag stops the two directions from feeding each other. Windows of
 * unloaded forms are parked and destroyed once no handler is on the stack. Main, modal and
 * yielding loops share one thread's message queue, so handlers can nest.
 */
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
#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

namespace tw::platform::win32ui {

// --- text ----------------------------------------------------------------------------------------

std::wstring widen(const std::string& utf8) {
    // An empty string is answered here because the conversion call treats a length of zero as an
    // error.
    if (utf8.empty()) return {};
    // The first call measures and the second fills. The explicit length keeps embedded zero
    // characters and leaves the terminator out of the count: the two bytes C3 A9 give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(const std::wstring& utf16) {
    if (utf16.empty()) return {};
    // Mirrors widen: measure, then fill, with an explicit length. The byte count can exceed the
    // unit count, since a surrogate pair of two units becomes four bytes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

namespace {

std::wstring windowText(HWND h) {
    // The reported length is an upper bound, so the buffer gets one more place for the terminator
    // and is then cut to what was really copied. A failed or empty read gives an empty string.
    const int n = GetWindowTextLengthW(h);
    std::wstring s(static_cast<std::size_t>(n) + 1, L'\0');
    const int got = GetWindowTextW(h, s.data(), n + 1);
    s.resize(static_cast<std::size_t>(std::max(got, 0)));
    return s;
}

// A multi-line edit shows line breaks only as CR LF; the models may hold bare LFs.
std::wstring crlf(const std::wstring& s) {
    std::wstring out;
    out.reserve(s.size() + s.size() / 16);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A CR goes in only before an LF that has none, so text already in CR LF form passes
        // unchanged and a second pass alters nothing: "a\nb\r\n" becomes "a\r\nb\r\n".
        if (s[i] == L'\n' && (i == 0 || s[i - 1] != L'\r')) out += L'\r';
        out += s[i];
    }
    return out;
}

// Goes through the channel accessors, so the model's colour layout need not match COLORREF, which
// holds red in its lowest byte.
COLORREF cref(Color c) {
    return RGB(colorRed(c), colorGreen(c), colorBlue(c));
}

}  // namespace

std::string programPath() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A path that does not fit is reported with n equal to the buffer size, and a failure with 0;
    // both end as an empty string rather than a cut path.
    path.resize(n < path.size() ? n : 0);
    return narrow(path);
}

// --- DPI -----------------------------------------------------------------------------------------

int enableDpiAwareness() {
    // Tries the finest awareness first and returns what was reached: 2 for per monitor version 2,
    // 1 for per monitor, 0 for system wide, -1 for none. The functions are looked up at run time
    // because older systems lack them, and a missing import would stop the program from starting.
    // Awareness has to be settled before the first window is created.
    HMODULE user = GetModuleHandleW(L"user32.dll");
    using SetContext = BOOL(WINAPI*)(HANDLE);
    if (auto set = reinterpret_cast<SetContext>(
            reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDpiAwarenessContext")))) {
        // Per monitor, version 2 (-4), then version 1 (-3).
        if (set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4)))) return 2;
        if (set(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-3)))) return 1;
    }
    if (HMODULE shcore = LoadLibraryW(L"shcore.dll")) {
        using SetAwareness = HRESULT(WINAPI*)(int);
        auto set = reinterpret_cast<SetAwareness>(
            reinterpret_cast<void*>(GetProcAddress(shcore, "SetProcessDpiAwareness")));
        if (set != nullptr && SUCCEEDED(set(2))) return 1;  // per monitor
    }
    using SetAware = BOOL(WINAPI*)();
    if (auto set = reinterpret_cast<SetAware>(reinterpret_cast<void*>(GetProcAddress(user, "SetProcessDPIAware")))) {
        if (set()) return 0;
    }
    return -1;
}

namespace {

UINT dpiOfWindow(HWND h) {
    using GetDpi = UINT(WINAPI*)(HWND);
    // Looked up once and kept. A null result means the system has no per-window DPI, and the
    // screen's value is used below.
    static const auto get = reinterpret_cast<GetDpi>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (get != nullptr && h != nullptr) {
        const UINT d = get(h);
        if (d != 0) return d;
    }
    // Reached for a null window too, which is how systemDpi asks for the screen's DPI. 96 is the
    // last resort, so callers can divide by the result.
    HDC dc = GetDC(nullptr);
    const int d = GetDeviceCaps(dc, LOGPIXELSX);
    ReleaseDC(nullptr, dc);
    return d > 0 ? static_cast<UINT>(d) : 96;
}

// The frame around a client area at a given DPI (the system's own frame metrics where the
// system cannot scale them per DPI).
void adjustForDpi(RECT& rc, DWORD style, bool menu, UINT dpi) {
    using Adjust = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const auto adjust = reinterpret_cast<Adjust>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
    // The rectangle comes in as a client area and goes out as the outer frame around it, so left
    // and top usually turn negative; callers take differences, not corners. The second call also
    // serves when the first one fails.
    if (adjust != nullptr && adjust(&rc, style, menu, 0, dpi)) return;
    AdjustWindowRectEx(&rc, style, menu, 0);
}

int systemDpi() {
    return static_cast<int>(dpiOfWindow(nullptr));
}

// --- PNG -----------------------------------------------------------------------------------------

std::uint32_t crc32(const std::uint8_t* p, std::size_t n, std::uint32_t crc = 0) {
    // The table is filled on the first call and kept. The value is complemented on entry and on
    // exit, so an earlier result can be passed in as crc to carry on over the next bytes, and n =
    // 0 returns crc as it came.
    static std::uint32_t table[256];
    static bool ready = false;
    if (!ready) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Eight shifts push one byte through the reflected polynomial. For i = 128 seven plain
            // shifts leave 1, and the eighth yields table[128] = 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
        ready = true;
    }
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// PNG numbers and the zlib checksum are stored high byte first: 0x00000102 goes out as 00 00 01
// 02.
void putBe32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The length counts the data alone, while the CRC covers type and data. That is why start is taken
// after the length has been written. The type must supply four characters.
void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
    putBe32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    putBe32(out, crc32(out.data() + start, out.size() - start));
}

}  // namespace

bool writePng(const Image& image, const std::string& path) {
    if (image.width <= 0 || image.height <= 0) return false;
    // Raw scan lines: filter byte 0, then RGB.
    std::vector<std::uint8_t> raw;
    // Each line takes one filter byte and three bytes per pixel, so a 2 by 2 image needs 2 * (1 +
    // 6) = 14 bytes.
    raw.reserve(static_cast<std::size_t>(image.height) * (1 + 3 * static_cast<std::size_t>(image.width)));
    for (int y = 0; y < image.height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < image.width; ++x) {
            // Pixels are read as 0x00RRGGBB; the top byte is dropped, so the file has no
            // transparency.
            const std::uint32_t p = image.at(x, y);
            raw.push_back(static_cast<std::uint8_t>(p >> 16));
            raw.push_back(static_cast<std::uint8_t>(p >> 8));
            raw.push_back(static_cast<std::uint8_t>(p));
        }
    }
    // A zlib stream of stored blocks.
    std::vector<std::uint8_t> z = {0x78, 0x01};
    std::size_t at = 0;
    // A stored block holds at most 65535 bytes. 70000 raw bytes give one block of 65535 and one of
    // 4465, and the second carries the final flag.
    do {
        const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
        const bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        // The length and its complement go low byte first, unlike the big-endian numbers around
        // them; a decoder rejects the block if the two do not match.
        z.push_back(static_cast<std::uint8_t>(n));
        z.push_back(static_cast<std::uint8_t>(n >> 8));
        z.push_back(static_cast<std::uint8_t>(~n));
        z.push_back(static_cast<std::uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                 raw.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
    } while (at < raw.size());
    // The Adler-32 sum runs over the raw bytes, not over the block headers. Taking the remainder
    // at each step keeps both halves within 16 bits: a black 1 by 1 image has four zero bytes, so
    // a stays 1, b reaches 4 and the sum is 0x00040001.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    putBe32(z, (b << 16) | a);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    putBe32(ihdr, static_cast<std::uint32_t>(image.width));
    putBe32(ihdr, static_cast<std::uint32_t>(image.height));
    // The three zeros select deflate, the standard filter set and no interlacing, which is how the
    // stream above was built.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
    chunk(png, "IHDR", ihdr);
    chunk(png, "IDAT", z);
    chunk(png, "IEND", {});
    HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(h, png.data(), static_cast<DWORD>(png.size()), &written, nullptr);
    CloseHandle(h);
    // A write can report success and still store fewer bytes, so the count is checked as well.
    return ok && written == png.size();
}

// --- the binding ---------------------------------------------------------------------------------

namespace {

constexpr wchar_t kFormClass[] = L"TidewellForm";
constexpr wchar_t kPictureClass[] = L"TidewellPicture";
constexpr wchar_t kTrayClass[] = L"TidewellTray";
constexpr wchar_t kInputClass[] = L"TidewellInput";
// Control ids start well above IDOK and IDCANCEL, which the dialog keyboard handling sends for
// Enter and Escape; those two then match no control. A timer control's id also serves as its Win32
// timer id.
constexpr UINT kFirstId = 1000;
// Belongs to the tray window, while the timers of forms hang on the form windows, so the small
// number cannot meet a control id.
constexpr UINT_PTR kWatchTimer = 1;
// Extra height at 96 dots per inch for the open list of a combo box, scaled in apply.
constexpr int kComboDropPx = 200;
// The forms are laid out in twips for the small dialog font: 8 points, 11 pixels at 96 dots per
// inch, scaled with the window's DPI.
constexpr int kFontPx = 11;

// The lamps of the indicator strip are drawn as lights rather than as glyphs of a symbol font.
bool isLamp(const Control& c) {
    // Both the kind and the name must match. The answer selects the owner-drawn style in create,
    // which routes painting through WM_DRAWITEM to drawLamp.
    return c.kind() == ControlKind::Label &&
           (c.name() == "LblIco" || c.name() == "LblRedraw" || c.name() == "LblDefrag");
}

// Bits are 1 for left, 2 for right and 4 for middle, so left and middle together give 5.
int buttonMask(WPARAM w) {
    return ((w & MK_LBUTTON) ? 1 : 0) | ((w & MK_RBUTTON) ? 2 : 0) | ((w & MK_MBUTTON) ? 4 : 0);
}
int shiftMask(WPARAM w) {
    // Mouse messages carry Shift and Ctrl but not Alt, so Alt is read from the key state, which is
    // negative while the key is down.
    return ((w & MK_SHIFT) ? 1 : 0) | ((w & MK_CONTROL) ? 2 : 0) | (GetKeyState(VK_MENU) < 0 ? 4 : 0);
}

HINSTANCE instance() {
    return GetModuleHandleW(nullptr);
}

}  // namespace

// Declared ahead because a Bound points to its Rendered and a Rendered holds its Bounds.
struct Rendered;

// The tie between one control and its child window. Its address is stored in the window's user
// data and in the subclass data, so it must not move; the std::map that holds it keeps its nodes
// in place.
struct Bound {
    Control* control = nullptr;
    Rendered* rendered = nullptr;
    HWND hwnd = nullptr;
    UINT id = 0;
    // True while this timer's own tick is running, which may pump messages and meet the next
    // WM_TIMER.
    bool ticking = false;
    bool timerRunning = false;
    // The interval last given to SetTimer, compared in apply to see whether a restart is needed.
    int timerInterval = 0;
    int itemsShown = 0;      // list view rows already added
    std::wstring shownText;  // what an edit shows, as last written
    // Set for a text box that names its own font, otherwise null and the form's font is used.
    // Owned here: relayout replaces it and destroy deletes it.
    HFONT ownFont = nullptr;
    // The picture box's back buffer.
    HBITMAP buffer = nullptr;
    // Points into the memory of buffer, so it is valid as long as that bitmap exists and is null
    // when there is none.
    std::uint32_t* bits = nullptr;
    int bufferW = 0, bufferH = 0;
};

// One form with its window, menu, font and controls. It lives on the heap because the window's
// user data and the observer both keep its address, which must survive the move from rendered to
// retired.
struct Rendered {
    Form* form = nullptr;
    HWND hwnd = nullptr;
    HMENU menu = nullptr;
    UINT dpi = 96;
    HFONT font = nullptr;
    std::map<const Control*, Bound> bound;
    std::map<UINT, Control*> byId;
    // True while model values are being written to windows. The notifications Windows sends in
    // answer are then ignored, or they would be written back as if the user had caused them.
    bool updating = false;
    // The observer found on the form when it was rendered; formUnloaded puts it back.
    std::function<void(Form&, Control*)> previousObserver;
    int clientTwipsW = 0, clientTwipsH = 0;  // the designed client area
    // An inch has 1440 twips, so 1500 twips are 100 pixels at 96 DPI and 150 at 144. MulDiv rounds
    // to the nearest whole number and computes the product in 64 bits.
    int px(int twips) const { return MulDiv(twips, static_cast<int>(dpi), 1440); }
    // The way back loses what px rounded off: at 96 DPI the results are multiples of 15.
    int twips(int pixels) const { return MulDiv(pixels, 1440, static_cast<int>(dpi)); }
};

struct Win32Toolkit::Impl {
    explicit Impl(Win32Toolkit& t) : tk(t) {}

    // The toolkit owns this object, so the reference holds for its whole life.
    Win32Toolkit& tk;
    // Keyed by the form's address. The entry goes when the form is unloaded, so a later load gets
    // a new window.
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
    HBRUSH brush(Color c) {
        // Brushes are kept per colour until the toolkit is destroyed. Callers must not delete
        // them, and they may be handed to Windows as the answer to a colour message, which needs a
        // brush that outlives the call.
        auto it = brushes.find(c);
        if (it != brushes.end()) return it->second;
        HBRUSH b = CreateSolidBrush(cref(c));
        brushes.emplace(c, b);
        return b;
    }
    static Color faceColor() {
        // Read afresh on each call, so a change of the system colours shows at the next painting.
        const COLORREF c = GetSysColor(COLOR_BTNFACE);
        return rgb(GetRValue(c), GetGValue(c), GetBValue(c));
    }

    // The offset of a control's container chain, in twips.
    static POINT containerOffset(const Form& f, const Control& c) {
        POINT p{0, 0};
        const Control* at = &c;
        // Positions in the model are relative to the holder, while all child windows hang directly
        // on the form, so the holders' corners are added up. A control in a frame at left 200
        // inside a picture box at left 1000 gets 1200. The limit of 8 steps ends the walk if
        // containers name each other in a circle.
        for (int guard = 0; guard < 8 && !at->container().empty(); ++guard) {
            const Control* holder = f.find(at->container());
            if (holder == nullptr || holder == at) break;
            p.x += holder->left();
            p.y += holder->top();
            at = holder;
        }
        return p;
    }
    static int nesting(const Form& f, const Control& c) {
        int n = 0;
        const Control* at = &c;
        // Counts the holders above a control with the same stops as containerOffset: 0 for one
        // placed directly on the form.
        for (; n < 8 && !at->container().empty(); ++n) {
            const Control* holder = f.find(at->container());
            if (holder == nullptr || holder == at) break;
            at = holder;
        }
        return n;
    }
    static RECT placeTwips(const Form& f, const Control& c) {
        const POINT o = containerOffset(f, c);
        return RECT{o.x + c.left(), o.y + c.top(), o.x + c.left() + c.width(), o.y + c.top() + c.height()};
    }
    RECT placePx(const Rendered& r, const Control& c) const {
        const RECT t = placeTwips(*r.form, c);
        // Width and height are scaled by themselves, not taken from the rounded far edge, so
        // controls of equal size stay equal wherever they lie. At 96 DPI, left 5 and width 18 give
        // 1 pixel here; the difference of the rounded edges would be 2.
        return RECT{r.px(t.left), r.px(t.top), r.px(t.left) + r.px(c.width()), r.px(t.top) + r.px(c.height())};
    }

    // What lies under a control: the last visible shape of the form that holds its middle, else
    // the picture box it sits in, else the window's face.
    Color backgroundUnder(const Rendered& r, const Control& c) const {
        const Form& f = *r.form;
        const RECT me = placeTwips(f, c);
        // The middle alone decides, so a control that straddles two shapes takes the colour under
        // its centre.
        const int mx = (me.left + me.right) / 2, my = (me.top + me.bottom) / 2;
        Color found = faceColor();
        bool haveShape = false;
        for (const Control* o : f.controls()) {
            if (o == &c) break;  // only what is drawn before it
            if (o->kind() != ControlKind::Shape || !o->visible()) continue;
            const RECT s = placeTwips(f, *o);
            if (mx >= s.left && mx < s.right && my >= s.top && my < s.bottom) {
                found = o->backColor();
                haveShape = true;
            }
        }
        if (haveShape) return found;
        // The direct holder is looked at and no further: a label in a frame in a picture box gets
        // the window's face.
        if (!c.container().empty()) {
            const Control* holder = f.find(c.container());
            if (holder != nullptr && holder->kind() == ControlKind::PictureBox) return holder->backColor();
        }
        return found;
    }

    HFONT makeFont(UINT dpi, const std::string& face, int pointsTimes10, int pixelsAt96) {
        LOGFONTW lf{};
        // A negative height asks for the size of the characters without the line's inner spacing.
        // The size comes in tenths of a point or in pixels at 96 DPI: 80 tenths at 96 DPI give
        // -11, and 11 pixels at 144 DPI give -17.
        lf.lfHeight = pointsTimes10 > 0 ? -MulDiv(pointsTimes10, static_cast<int>(dpi), 720)
                                        : -MulDiv(pixelsAt96, static_cast<int>(dpi), 96);
        lf.lfWeight = FW_NORMAL;
        lf.lfCharSet = DEFAULT_CHARSET;
        lf.lfQuality = CLEARTYPE_QUALITY;
        const std::wstring name = widen(face.empty() ? std::string("Tahoma") : face);
        // The structure starts zeroed, so a name cut at 31 characters still ends in a terminator.
        wcsncpy(lf.lfFaceName, name.c_str(), LF_FACESIZE - 1);
        return CreateFontIndirectW(&lf);
    }

    // -- forms --
    Rendered& render(Form& f) {
        auto it = rendered.find(&f);
        // Rendering is done once; later calls return the same record, so callers use this freely
        // as a lookup.
        if (it != rendered.end()) return *it->second;
        auto r = std::make_unique<Rendered>();
        r->form = &f;
        Rendered& ref = *r;
        // Entered in the map before build runs, so a nested call for the same form finds this
        // record instead of making a second window.
        rendered.emplace(&f, std::move(r));
        build(ref);
        return ref;
    }

    void watchLoadedForms() {
        for (Form* f : tk.loadedForms()) render(*f);
    }

    // No sizing border or maximise box, so the user cannot change the size. WS_CLIPCHILDREN keeps
    // the form's full repaint off its controls. applyForm computes the frame from this same style.
    static DWORD formStyle() { return WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN; }

    void build(Rendered& r) {
        Form& f = *r.form;
        // The designed client area; a form without one is as large as what it holds.
        int cw = f.clientWidth, ch = f.clientHeight;
        if (cw <= 0 || ch <= 0) {
            for (const Control* c : f.controls()) {
                // Menu items and timers take no room, and contained controls lie inside their
                // holder. Each missing dimension is worked out separately, so a form that gives
                // its width and no height keeps that width.
                if (!c->container().empty() || c->kind() == ControlKind::MenuItem || c->kind() == ControlKind::Timer)
                    continue;
                if (f.clientWidth <= 0) cw = std::max(cw, c->left() + c->width());
                if (f.clientHeight <= 0) ch = std::max(ch, c->top() + c->height());
            }
        }
        // A lower bound, so that an empty form still gets a window that can be seen and moved.
        r.clientTwipsW = std::max(cw, 120 * kTwipsPerPixel);
        r.clientTwipsH = std::max(ch, 40 * kTwipsPerPixel);

        // Created hidden with a provisional size; applyForm sets the real one and formShown makes
        // it visible. The record travels as the creation parameter and formProc picks it up.
        r.hwnd = CreateWindowExW(0, kFormClass, widen(f.caption()).c_str(), formStyle(), CW_USEDEFAULT, CW_USEDEFAULT,
                                 200, 100, nullptr, nullptr, instance(), &r);
        // The DPI depends on the monitor the window landed on, so it can be asked only now, and it
        // must be known before fonts and positions are computed.
        r.dpi = dpiOfWindow(r.hwnd);
        r.font = makeFont(r.dpi, "", 0, kFontPx);

        UINT next = kFirstId;
        for (Control* c : f.controls()) {
            Bound& b = r.bound[c];
            // Filled before create, because child hands the id and the address of this entry to
            // the new window.
            b.control = c;
            b.rendered = &r;
            b.id = next++;
            r.byId[b.id] = c;
            create(r, b);
        }
        // Containers lie beneath what they hold: the outermost at the bottom.
        std::vector<Control*> holders;
        for (Control* c : f.controls()) {
            const Bound& b = r.bound[c];
            if (b.hwnd == nullptr) continue;
            if (c->kind() == ControlKind::Frame || c->kind() == ControlKind::PictureBox) holders.push_back(c);
        }
        // Deepest holders come first. Each is then sent to the bottom in turn, so the last one
        // sent, the outermost, ends lowest. With a frame inside a picture box the frame goes first
        // and the picture box ends under it.
        std::stable_sort(holders.begin(), holders.end(), [&f](Control* a, Control* b) {
            return nesting(f, *a) > nesting(f, *b);
        });
        for (Control* c : holders) {
            SetWindowPos(r.bound[c].hwnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        }
        rebuildMenu(r);
        for (Control* c : f.controls()) apply(r, *c);
        // Comes after the menu is attached, since the outer size depends on whether there is a
        // menu bar.
        applyForm(r);

        // The binding's observer; a form keeps at most one, so an earlier one is called first.
        auto previous = f.onChanged;
        r.previousObserver = previous;
        // Keeps a reference to the record, which stays good because formUnloaded takes this
        // observer off before the record is retired. A null control means that the form itself
        // changed.
        f.onChanged = [this, previous, &r](Form& form, Control* c) {
            if (previous) previous(form, c);
            if (c == nullptr) {
                applyForm(r);
            } else {
                apply(r, *c);
            }
        };
    }

    HWND child(Rendered& r, Bound& b, const wchar_t* cls, DWORD style, DWORD ex = 0) {
        // Created hidden at a placeholder size; apply places and shows it. The class is compared
        // by address, so a picture must be asked for with kPictureClass itself. Only that class
        // gets the Bound at creation, because pictureProc reads it from the first messages on.
        HWND h = CreateWindowExW(ex, cls, L"", WS_CHILD | WS_CLIPSIBLINGS | style, 0, 0, 10, 10, r.hwnd,
                                 reinterpret_cast<HMENU>(static_cast<UINT_PTR>(b.id)), instance(),
                                 cls == kPictureClass ? &b : nullptr);
        if (h == nullptr) return nullptr;
        // The form's colour and owner-draw handlers find the control through this pointer.
        // Messages sent during creation find null there and get the default treatment.
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&b));
        SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(r.font), FALSE);
        return h;
    }

    static LRESULT CALLBACK labelSubclass(HWND h, UINT msg, WPARAM w, LPARAM l, UINT_PTR, DWORD_PTR data) {
        if (msg == WM_MOUSEMOVE) {
            auto* b = reinterpret_cast<Bound*>(data);
            Rendered& r = *b->rendered;
            // The halves of the parameter are signed: with the mouse captured, a position left of
            // or above the window is negative and would otherwise turn into a large number.
            const float x = static_cast<float>(r.twips(static_cast<short>(LOWORD(l))));
            const float y = static_cast<float>(r.twips(static_cast<short>(HIWORD(l))));
            if (b->control->onMouseMove) {
                b->control->onMouseMove(buttonMask(w), shiftMask(w), x, y);
            } else {
                // The form's own handler gets it, in its own coordinates.
                POINT p{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
                MapWindowPoints(h, r.hwnd, &p, 1);
                r.form->Form_MouseMove(buttonMask(w), shiftMask(w), static_cast<float>(r.twips(p.x)),
                                       static_cast<float>(r.twips(p.y)));
            }
        }
        return DefSubclassProc(h, msg, w, l);
    }

    // A group box draws only its line and title; what lies inside is filled here first, so the
    // controls it holds sit on the window's face and nothing beneath shows through.
    static LRESULT CALLBACK frameSubclass(HWND h, UINT msg, WPARAM w, LPARAM l, UINT_PTR, DWORD_PTR data) {
        // Claims the erase is done, since the paint below fills the whole area; erasing first
        // would flicker.
        if (msg == WM_ERASEBKGND) return 1;
        if (msg == WM_PAINT && self != nullptr) {
            auto* b = reinterpret_cast<Bound*>(data);
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(h, &ps);
            RECT client;
            GetClientRect(h, &client);
            FillRect(dc, &client, self->brush(self->backgroundUnder(*b->rendered, *b->control)));
            // Has the group box draw its line and title into the context already open, on top of
            // the fill. Passing WM_PAINT on would find the update region already validated.
            DefSubclassProc(h, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
            EndPaint(h, &ps);
            return 0;
        }
        return DefSubclassProc(h, msg, w, l);
    }

    void create(Rendered& r, Bound& b) {
        Control& c = *b.control;
        switch (c.kind()) {
            case ControlKind::MenuItem:
            case ControlKind::Shape:
                break;  // the menu bar, and the form's own painting
            case ControlKind::Timer:
                break;
            case ControlKind::Label: {
                // Without SS_NOTIFY a static control lets the mouse through to the form, and
                // neither clicks nor the moves that labelSubclass handles would arrive.
                DWORD style = SS_NOTIFY;
                if (isLamp(c)) {
                    // The static types are values of one field, not separate flags, so owner
                    // drawing is chosen instead of a text alignment, not added to it.
                    style |= SS_OWNERDRAW;
                } else {
                    // A label taller than 510 twips may wrap its text; a lower one stays on a
                    // single line. SS_NOPREFIX below shows an ampersand as it is written.
                    style |= c.height() > 2 * 255 ? SS_LEFT : SS_LEFTNOWORDWRAP;
                    style |= SS_NOPREFIX;
                }
                b.hwnd = child(r, b, L"Static", style);
                SetWindowSubclass(b.hwnd, labelSubclass, 1, reinterpret_cast<DWORD_PTR>(&b));
                break;
            }
            case ControlKind::CommandButton:
                b.hwnd = child(r, b, L"Button", WS_TABSTOP | BS_PUSHBUTTON);
                break;
            case ControlKind::CheckBox:
                // Not automatic: the model toggles, then the box shows the model's value.
                b.hwnd = child(r, b, L"Button", WS_TABSTOP | BS_CHECKBOX);
                break;
            case ControlKind::OptionButton:
                // Not automatic either: the model decides which option is on, and command then
                // shows the result on all option buttons of the form.
                b.hwnd = child(r, b, L"Button", WS_TABSTOP | BS_RADIOBUTTON);
                break;
            case ControlKind::TextBox: {
                auto& box = static_cast<TextBox&>(c);
                DWORD style = WS_TABSTOP | WS_BORDER;
                // ES_WANTRETURN lets Enter start a new line. Without it the dialog keyboard
                // handling would take the key for the default button.
                style |= box.multiLine ? (ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL | ES_WANTRETURN) : ES_AUTOHSCROLL;
                b.hwnd = child(r, b, L"Edit", style, WS_EX_CLIENTEDGE);
                // Zero asks for the largest limit the control allows, so long text can be typed
                // beyond the default limit.
                SendMessageW(b.hwnd, EM_SETLIMITTEXT, 0, 0);
                if (!box.fontName.empty()) {
                    b.ownFont = makeFont(r.dpi, box.fontName, 80, 0);
                    // Replaces the form's font that child has just set. The window does not own
                    // either font.
                    SendMessageW(b.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(b.ownFont), FALSE);
                }
                break;
            }
            case ControlKind::Frame:
                b.hwnd = child(r, b, L"Button", BS_GROUPBOX);
                SetWindowSubclass(b.hwnd, frameSubclass, 1, reinterpret_cast<DWORD_PTR>(&b));
                break;
            case ControlKind::ProgressBar:
                b.hwnd = child(r, b, PROGRESS_CLASSW, 0);
                break;
            case ControlKind::PictureBox:
                b.hwnd = child(r, b, kPictureClass, 0);
                break;
            case ControlKind::ListView: {
                b.hwnd = child(r, b, WC_LISTVIEWW,
                               WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER);
                SendMessageW(b.hwnd, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
                // Report view shows rows only under a column, so an empty one is made here;
                // applyList gives it the real title and width.
                LVCOLUMNW col{};
                col.mask = LVCF_TEXT | LVCF_WIDTH;
                col.cx = 100;
                col.pszText = const_cast<wchar_t*>(L"");
                SendMessageW(b.hwnd, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));
                break;
            }
            case ControlKind::ImageCombo:
                b.hwnd = child(r, b, WC_COMBOBOXEXW, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST);
                // All combos share one image list, which stays the toolkit's property.
                SendMessageW(b.hwnd, CBEM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(drives()));
                break;
        }
    }

    void rebuildMenu(Rendered& r) {
        HMENU bar = nullptr;
        for (Control* c : r.form->controls()) {
            if (c->kind() != ControlKind::MenuItem || !c->visible()) continue;
            // The bar is made when the first visible item turns up. A form without one ends with a
            // null menu, and applyForm then adds no height for it.
            if (bar == nullptr) bar = CreateMenu();
            AppendMenuW(bar, MF_STRING | (c->enabled() ? MF_ENABLED : MF_GRAYED), r.bound[c].id,
                        widen(c->caption()).c_str());
        }
        // The new bar is attached before the old one is destroyed, because SetMenu does not free
        // the menu it replaces and the window must not be left with a dead handle.
        HMENU old = r.menu;
        r.menu = bar;
        SetMenu(r.hwnd, bar);
        if (old != nullptr) DestroyMenu(old);
        DrawMenuBar(r.hwnd);
    }

    void apply(Rendered& r, Control& c) {
        auto found = r.bound.find(&c);
        if (found == r.bound.end()) return;
        Bound& b = found->second;
        // Saved and restored rather than cleared, because apply can run inside another update and
        // must not end that one's protection.
        const bool wasUpdating = r.updating;
        r.updating = true;
        switch (c.kind()) {
            case ControlKind::MenuItem:
                rebuildMenu(r);
                break;
            case ControlKind::Shape: {
                RECT rc = placePx(r, c);
                // Shapes have no window of their own, so the form is asked to repaint their area.
                InvalidateRect(r.hwnd, &rc, TRUE);
                break;
            }
            case ControlKind::Timer: {
                auto& t = static_cast<Timer&>(c);
                const bool run = t.enabled() && t.interval() > 0 && r.form->loaded();
                // SetTimer on a running id starts its countdown over. Doing that on each change of
                // the control would keep putting the tick off, so it happens only when the timer
                // was stopped or its interval differs.
                if (run && (!b.timerRunning || b.timerInterval != t.interval())) {
                    SetTimer(r.hwnd, b.id, static_cast<UINT>(t.interval()), nullptr);
                    b.timerRunning = true;
                    b.timerInterval = t.interval();
                }
                if (!run && b.timerRunning) {
                    KillTimer(r.hwnd, b.id);
                    b.timerRunning = false;
                }
                break;
            }
            default:
                break;
        }
        if (HWND h = b.hwnd) {
            RECT rc = placePx(r, c);
            int height = rc.bottom - rc.top;
            // The height of a combo box includes its open list; at 144 DPI this adds 300 pixels.
            // The closed field keeps its own height.
            if (c.kind() == ControlKind::ImageCombo) height += MulDiv(kComboDropPx, static_cast<int>(r.dpi), 96);
            // The stacking order is left alone, as build has put the holders beneath what they
            // contain.
            SetWindowPos(h, nullptr, rc.left, rc.top, rc.right - rc.left, height,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            EnableWindow(h, c.enabled());
            ShowWindow(h, c.visible() ? SW_SHOWNA : SW_HIDE);
            const std::wstring caption = widen(c.caption());
            switch (c.kind()) {
                case ControlKind::Label:
                case ControlKind::CommandButton:
                case ControlKind::Frame:
                    if (windowText(h) != caption) SetWindowTextW(h, caption.c_str());
                    // Repainted even when the text is the same, since the colours may have
                    // changed; they are asked for again while painting.
                    InvalidateRect(h, nullptr, TRUE);
                    break;
                case ControlKind::CheckBox:
                    if (windowText(h) != caption) SetWindowTextW(h, caption.c_str());
                    SendMessageW(h, BM_SETCHECK,
                                 static_cast<CheckBox&>(c).value() == vbChecked   ? BST_CHECKED
                                 : static_cast<CheckBox&>(c).value() == vbGrayed ? BST_INDETERMINATE
                                                                                  : BST_UNCHECKED,
                                 0);
                    break;
                case ControlKind::OptionButton:
                    if (windowText(h) != caption) SetWindowTextW(h, caption.c_str());
                    SendMessageW(h, BM_SETCHECK, static_cast<OptionButton&>(c).value() ? BST_CHECKED : BST_UNCHECKED,
                                 0);
                    break;
                case ControlKind::TextBox:
                    applyText(b, static_cast<TextBox&>(c));
                    break;
                case ControlKind::ProgressBar: {
                    auto& pb = static_cast<ProgressBar&>(c);
                    // The model may hold its limits in either order, and std::clamp needs the
                    // lower one first: limits of 100 and 0 become the range 0 to 100.
                    const int lo = std::min(pb.min(), pb.max()), hi = std::max(pb.min(), pb.max());
                    SendMessageW(h, PBM_SETRANGE32, static_cast<WPARAM>(lo), static_cast<LPARAM>(hi));
                    SendMessageW(h, PBM_SETPOS, static_cast<WPARAM>(std::clamp(pb.value(), lo, hi)), 0);
                    break;
                }
                case ControlKind::PictureBox:
                    // No erase is needed, because paintPicture covers the whole client area.
                    InvalidateRect(h, nullptr, FALSE);
                    break;
                case ControlKind::ListView:
                    applyList(b, static_cast<ListView&>(c));
                    break;
                case ControlKind::ImageCombo:
                    applyCombo(b, static_cast<ImageCombo&>(c));
                    break;
                default:
                    break;
            }
        }
        r.updating = wasUpdating;
    }

    void applyText(Bound& b, TextBox& box) {
        HWND h = b.hwnd;
        std::wstring text = widen(box.text());
        if (box.multiLine) text = crlf(text);
        // Both must match: what was last written and what the window holds now. Leaving the window
        // alone then keeps the caret and selection, which matters while the user types.
        if (text == b.shownText && windowText(h) == text) return;
        const std::wstring& shown = b.shownText;
        // Appending is allowed only if the new text starts with the old and the window still holds
        // exactly that old text. With "a\r\n" shown and "a\r\nb" wanted, just "b" is added.
        if (box.multiLine && !shown.empty() && text.size() > shown.size() &&
            text.compare(0, shown.size(), shown) == 0 && windowText(h) == shown) {
            // A growing log: only its new end is added, and the box follows its last line.
            const std::wstring tail = text.substr(shown.size());
            const LRESULT end = GetWindowTextLengthW(h);
            // An empty selection at the very end turns the replacement into an append.
            SendMessageW(h, EM_SETSEL, static_cast<WPARAM>(end), end);
            SendMessageW(h, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(tail.c_str()));
        } else {
            SetWindowTextW(h, text.c_str());
        }
        // Recorded here because command ignores the change notices these writes cause while
        // updating is set.
        b.shownText = text;
        if (box.multiLine) {
            const LRESULT end = GetWindowTextLengthW(h);
            SendMessageW(h, EM_SETSEL, static_cast<WPARAM>(end), end);
            SendMessageW(h, EM_SCROLLCARET, 0, 0);
        }
    }

    void applyList(Bound& b, ListView& lv) {
        HWND h = b.hwnd;
        LVCOLUMNW col{};
        const std::wstring header = widen(lv.columnHeader);
        RECT client;
        GetClientRect(h, &client);
        col.mask = LVCF_TEXT | LVCF_WIDTH;
        col.pszText = const_cast<wchar_t*>(header.c_str());
        // Leaves room for the vertical scroll bar and a small margin, so that a full list does not
        // bring up a horizontal bar as well.
        col.cx = std::max<int>(client.right - GetSystemMetrics(SM_CXVSCROLL) - 4, 40);
        SendMessageW(h, LVM_SETCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));
        const auto& items = lv.items();
        const int n = static_cast<int>(items.size());
        // Items are only ever added or all cleared; rows already shown stay.
        bool keep = n >= b.itemsShown;
        // The last row on show stands for all before it. With 5 rows shown and 7 items, row 4 is
        // compared with item 4, and if they agree only rows 5 and 6 are added. Otherwise the list
        // is refilled from the start.
        if (keep && b.itemsShown > 0) keep = rowText(h, b.itemsShown - 1) == widen(items[b.itemsShown - 1]);
        if (!keep) {
            SendMessageW(h, LVM_DELETEALLITEMS, 0, 0);
            b.itemsShown = 0;
        }
        for (int i = b.itemsShown; i < n; ++i) {
            const std::wstring text = widen(items[static_cast<std::size_t>(i)]);
            LVITEMW item{};
            item.mask = LVIF_TEXT;
            item.iItem = i;
            item.pszText = const_cast<wchar_t*>(text.c_str());
            SendMessageW(h, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
        b.itemsShown = n;
    }

    static std::wstring rowText(HWND h, int row) {
        // Zeroed, so a row that cannot be read yields an empty string.
        wchar_t buf[1024] = {};
        LVITEMW item{};
        item.iSubItem = 0;
        item.pszText = buf;
        item.cchTextMax = 1024;
        SendMessageW(h, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
        return buf;
    }

    void applyCombo(Bound& b, ImageCombo& ic) {
        HWND h = b.hwnd;
        const int count = static_cast<int>(SendMessageW(h, CB_GETCOUNT, 0, 0));
        // The list is rebuilt only when the number, a text or a picture differs, since a reset
        // would drop the selection and disturb an open list.
        bool same = count == static_cast<int>(ic.entries().size());
        for (int i = 0; same && i < count; ++i) {
            wchar_t buf[512] = {};
            COMBOBOXEXITEMW item{};
            item.mask = CBEIF_TEXT | CBEIF_IMAGE;
            item.iItem = i;
            item.pszText = buf;
            item.cchTextMax = 512;
            SendMessageW(h, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
            const auto& e = ic.entries()[static_cast<std::size_t>(i)];
            same = std::wstring(buf) == widen(e.text) && item.iImage == imageIndex(e.image);
        }
        if (!same) {
            SendMessageW(h, CB_RESETCONTENT, 0, 0);
            int i = 0;
            for (const auto& e : ic.entries()) {
                const std::wstring text = widen(e.text);
                COMBOBOXEXITEMW item{};
                item.mask = CBEIF_TEXT | CBEIF_IMAGE | CBEIF_SELECTEDIMAGE;
                item.iItem = i++;
                item.pszText = const_cast<wchar_t*>(text.c_str());
                // The control keeps separate pictures for the list and for the chosen entry; both
                // get the same one.
                item.iImage = item.iSelectedImage = imageIndex(e.image);
                SendMessageW(h, CBEM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
            }
        }
        // Set on each call, since a rebuild clears it. An index of -1 leaves nothing selected.
        // Setting it this way sends no selection notice back.
        SendMessageW(h, CB_SETCURSEL, static_cast<WPARAM>(ic.selectedIndex()), 0);
    }

    // Turns the model's picture number into a place in the list made by drives: 2 gives the second
    // picture, the one with the band, and other numbers give the first.
    static int imageIndex(int image) { return image == 2 ? 1 : 0; }

    void applyForm(Rendered& r) {
        Form& f = *r.form;
        const bool wasUpdating = r.updating;
        // Moving or sizing the window sends WM_MOVE and WM_SIZE before the call returns; the flag
        // keeps their handlers from writing the values back into the form.
        r.updating = true;
        const std::wstring caption = widen(f.caption());
        if (windowText(r.hwnd) != caption) SetWindowTextW(r.hwnd, caption.c_str());
        // A form's width and height are its outer size, title bar, menu and borders included; a
        // form that shrinks its height shows the top of its client area.
        RECT want{0, 0, r.px(r.clientTwipsW), r.px(r.clientTwipsH)};
        adjustForDpi(want, formStyle(), r.menu != nullptr, r.dpi);
        // A size in the model is already an outer size and is used as it stands. Without one, the
        // frame computed around the designed client area is taken, for width and height
        // separately.
        const int w = f.width() > 0 ? r.px(f.width()) : want.right - want.left;
        const int h = f.height() > 0 ? r.px(f.height()) : want.bottom - want.top;
        RECT now;
        GetWindowRect(r.hwnd, &now);
        UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
        int x = now.left, y = now.top;
        // Left and top both at 0 count as no position given, and the window stays where the system
        // put it. One value other than 0 is enough to apply both.
        if (f.left() != 0 || f.top() != 0) {
            x = r.px(f.left());
            y = r.px(f.top());
        } else {
            flags |= SWP_NOMOVE;
        }
        // A minimised window reports the place of its icon, so comparing or moving it then would
        // be wrong; its size is applied once it is normal again.
        if (!IsIconic(r.hwnd) && (now.right - now.left != w || now.bottom - now.top != h || x != now.left ||
                                  y != now.top)) {
            SetWindowPos(r.hwnd, nullptr, x, y, w, h, flags);
        }
        // Handles state changes of a window already on screen. The first showing, with its own
        // minimised case, belongs to formShown.
        if (f.visible() && IsWindowVisible(r.hwnd)) {
            const bool minimized = IsIconic(r.hwnd) != FALSE;
            if (f.windowState() == vbMinimized && !minimized) ShowWindow(r.hwnd, SW_MINIMIZE);
            if (f.windowState() == vbNormal && minimized) ShowWindow(r.hwnd, SW_RESTORE);
        }
        r.updating = wasUpdating;
    }

    void relayout(Rendered& r, UINT dpi) {
        r.dpi = dpi;
        // The old font is kept until the controls have been given the new one, as windows go on
        // using the handle they hold.
        HFONT old = r.font;
        r.font = makeFont(dpi, "", 0, kFontPx);
        for (auto& [c, b] : r.bound) {
            if (b.hwnd == nullptr) continue;
            if (b.ownFont != nullptr) {
                DeleteObject(b.ownFont);
                // Only text boxes are given a font of their own in create, which is what makes
                // this cast valid.
                b.ownFont = makeFont(dpi, static_cast<const TextBox*>(c)->fontName, 80, 0);
            }
            SendMessageW(b.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(b.ownFont ? b.ownFont : r.font), TRUE);
        }
        if (old != nullptr) DeleteObject(old);
        // Positions are computed again from twips, not scaled from old pixels, so repeated moves
        // between monitors add up no rounding.
        for (Control* c : r.form->controls()) apply(r, *c);
        applyForm(r);
        InvalidateRect(r.hwnd, nullptr, TRUE);
    }

    // -- painting --
    void paintForm(Rendered& r, HDC dc) {
        RECT client;
        GetClientRect(r.hwnd, &client);
        // The face goes down first, then the shapes in control order, so a later one covers an
        // earlier one. backgroundUnder relies on this same order to find the colour beneath a
        // control.
        FillRect(dc, &client, brush(faceColor()));
        for (const Control* c : r.form->controls()) {
            if (c->kind() != ControlKind::Shape || !c->visible()) continue;
            const RECT rc = placePx(r, *c);
            FillRect(dc, &rc, brush(c->backColor()));
            HBRUSH edge = brush(static_cast<const Shape*>(c)->borderColor);
            FrameRect(dc, &rc, edge);
        }
    }

    void ensureBuffer(Bound& b, int w, int h) {
        // Kept as long as the size is the same. An empty client area leaves no buffer and null
        // bits, which paintPicture takes as nothing to draw.
        if (b.buffer != nullptr && b.bufferW == w && b.bufferH == h) return;
        if (b.buffer != nullptr) DeleteObject(b.buffer);
        b.buffer = nullptr;
        b.bits = nullptr;
        b.bufferW = b.bufferH = 0;
        if (w <= 0 || h <= 0) return;
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
        bi.bmiHeader.biWidth = w;
        bi.bmiHeader.biHeight = -h;  // top-down
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        b.buffer = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (b.buffer == nullptr) return;
        b.bits = static_cast<std::uint32_t*>(bits);
        b.bufferW = w;
        b.bufferH = h;
    }

    // The picture is drawn into its back buffer, one model column over its share of the width
    // (one pixel at the designed size), then shown in one copy.
    void paintPicture(Bound& b, HDC dc) {
        RECT client;
        GetClientRect(b.hwnd, &client);
        const int w = client.right, h = client.bottom;
        ensureBuffer(b, w, h);
        if (b.bits == nullptr) return;
        auto& pic = static_cast<PictureBox&>(*b.control);
        const auto& columns = pic.columns();
        const int n = static_cast<int>(columns.size());
        // Bitmap pixels hold red in bits 16 to 23 and blue lowest, the reverse of COLORREF, so
        // cref cannot be used here.
        auto dib = [](Color c) {
            return static_cast<std::uint32_t>(colorRed(c)) << 16 | static_cast<std::uint32_t>(colorGreen(c)) << 8 |
                   static_cast<std::uint32_t>(colorBlue(c));
        };
        if (n == 0) {
            std::fill(b.bits, b.bits + static_cast<std::size_t>(w) * h, dib(pic.backColor()));
        } else {
            std::vector<std::uint32_t> row(static_cast<std::size_t>(w));
            for (int x = 0; x < n; ++x) {
                // Each range starts where the one before ended and the last ends at w, so no pixel
                // is left unset: with 4 columns on 10 pixels, column 1 covers 2 to 4. With more
                // columns than pixels some ranges are empty. The product is taken in 64 bits so
                // that it cannot overflow.
                const int from = static_cast<int>(static_cast<long long>(x) * w / n);
                const int to = static_cast<int>(static_cast<long long>(x + 1) * w / n);
                std::fill(row.begin() + from, row.begin() + to, dib(columns[static_cast<std::size_t>(x)]));
            }
            // All lines look the same, so one is built and copied. At 32 bits per pixel a line has
            // no padding, and line y starts at y * w.
            for (int y = 0; y < h; ++y) std::copy(row.begin(), row.end(), b.bits + static_cast<std::size_t>(y) * w);
        }
        GdiFlush();
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, b.buffer);
        BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
        // The buffer must be taken out of the context again, as a bitmap still selected into one
        // cannot be deleted later.
        SelectObject(mem, old);
        DeleteDC(mem);
    }

    void drawLamp(const DRAWITEMSTRUCT& d, Bound& b) {
        Rendered& r = *b.rendered;
        HDC dc = d.hDC;
        FillRect(dc, &d.rcItem, brush(backgroundUnder(r, *b.control)));
        const int w = d.rcItem.right - d.rcItem.left, h = d.rcItem.bottom - d.rcItem.top;
        // The circle leaves two pixels free on its tighter side and is at least 4 wide. In a field
        // of 20 by 16 its diameter is 12, set in by 4 and by 2.
        const int dia = std::max(4, std::min(w, h) - 4);
        const int x = d.rcItem.left + (w - dia) / 2, y = d.rcItem.top + (h - dia) / 2;
        HPEN pen = CreatePen(PS_SOLID, 1, RGB(20, 20, 20));
        HGDIOBJ oldPen = SelectObject(dc, pen);
        HGDIOBJ oldBrush = SelectObject(dc, brush(b.control->foreColor()));
        Ellipse(dc, x, y, x + dia, y + dia);
        // The old objects go back before the pen is deleted. The brush comes from the shared store
        // and is left alone.
        SelectObject(dc, oldBrush);
        SelectObject(dc, oldPen);
        DeleteObject(pen);
    }

    // -- events --
    void command(Rendered& r, WPARAM w, LPARAM l) {
        const UINT id = LOWORD(w);
        const UINT code = HIWORD(w);
        auto it = r.byId.find(id);
        if (it == r.byId.end()) return;
        Control& c = *it->second;
        // Setting a text or a check from apply also raises notices; those come from the program
        // and stop here.
        if (r.updating) return;
        switch (c.kind()) {
            case ControlKind::MenuItem:
                // A menu choice carries no notification code worth testing, unlike the controls
                // below.
                c.click();
                break;
            case ControlKind::CommandButton:
                if (code == BN_CLICKED) c.click();
                break;
            case ControlKind::CheckBox:
                if (code == BN_CLICKED) {
                    c.click();
                    // The click may have unloaded the form, or unloaded and loaded it again with a
                    // new record, so the current record must still be this one. The count comes
                    // first because indexing a missing key would add an empty entry. The old
                    // record itself still exists, as retired windows wait for the handlers to end.
                    if (rendered.count(r.form) && rendered[r.form].get() == &r) apply(r, c);
                }
                break;
            case ControlKind::OptionButton:
                if (code == BN_CLICKED) {
                    Form* f = r.form;
                    c.click();
                    // Switching one option on can switch others off in the model, so all option
                    // buttons are shown anew.
                    if (rendered.count(f) && rendered[f].get() == &r)
                        for (Control* o : f->controls())
                            if (o->kind() == ControlKind::OptionButton) apply(r, *o);
                }
                break;
            case ControlKind::Label:
                if (code == STN_CLICKED) c.click();
                if (code == STN_DBLCLK && c.enabled() && c.onDblClick) c.onDblClick();
                break;
            case ControlKind::TextBox:
                if (code == EN_CHANGE) {
                    Bound& b = r.bound[&c];
                    std::wstring text = windowText(b.hwnd);
                    // Recorded before the model hears of it: setText may lead back into applyText,
                    // which then finds both texts equal and leaves the caret where the user is
                    // typing.
                    b.shownText = text;
                    static_cast<TextBox&>(c).setText(narrow(text));
                }
                break;
            case ControlKind::ImageCombo:
                if (code == CBN_SELCHANGE) {
                    const int i = static_cast<int>(SendMessageW(r.bound[&c].hwnd, CB_GETCURSEL, 0, 0));
                    // A negative index means that nothing is selected, and the model is not told.
                    if (i >= 0) static_cast<ImageCombo&>(c).choose(i);
                }
                break;
            default:
                break;
        }
    }

    void timer(Rendered& r, UINT_PTR id) {
        auto it = r.byId.find(static_cast<UINT>(id));
        if (it == r.byId.end() || it->second->kind() != ControlKind::Timer) return;
        Bound& b = r.bound[it->second];
        // A tick that yields does not run its own timer again inside itself.
        if (b.ticking || !r.form->loaded()) return;
        b.ticking = true;
        Form* f = r.form;
        static_cast<Timer*>(it->second)->tick();
        // The tick may have unloaded the form. The mark is cleared only if this record is still
        // the form's current one.
        if (rendered.count(f) && rendered[f].get() == &r) b.ticking = false;
    }

    // The window of an unloaded form goes once no handler of ours is running any more, never
    // under a click that is still running inside it.
    void destroyRetired() {
        if (depth != 0) return;
        // The list is moved out first. Destroying a window can send messages to other windows,
        // whose procedures end by calling this function again; they then find an empty list and
        // not one in mid-loop.
        auto gone = std::move(retired);
        retired.clear();
        for (auto& r : gone) destroy(*r);
    }

    void destroy(Rendered& r) {
        // The link to the record is cut before the window goes, so messages sent during
        // destruction fall through to the default procedure.
        SetWindowLongPtrW(r.hwnd, GWLP_USERDATA, 0);
        for (auto& [c, b] : r.bound) {
            if (b.hwnd != nullptr) SetWindowLongPtrW(b.hwnd, GWLP_USERDATA, 0);
            if (b.hwnd != nullptr && c->kind() == ControlKind::Label) RemoveWindowSubclass(b.hwnd, labelSubclass, 1);
            if (b.hwnd != nullptr && c->kind() == ControlKind::Frame) RemoveWindowSubclass(b.hwnd, frameSubclass, 1);
        }
        DestroyWindow(r.hwnd);  // children and the menu go with it
        for (auto& [c, b] : r.bound) {
            // Bitmaps and fonts are deleted after the windows that were using them.
            if (b.buffer != nullptr) DeleteObject(b.buffer);
            if (b.ownFont != nullptr) DeleteObject(b.ownFont);
        }
        if (r.font != nullptr) DeleteObject(r.font);
    }

    // Counts a handler in and out with its scope, so an early return or an exception cannot leave
    // the count too high.
    struct Depth {
        Impl& impl;
        explicit Depth(Impl& i) : impl(i) { ++impl.depth; }
        ~Depth() { --impl.depth; }
    };

    // Windows calls the procedures as plain functions without an object, and they reach the
    // toolkit through this pointer. A later toolkit takes it over.
    static Impl* self;

    static LRESULT CALLBACK formProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        // The first message that carries the creation parameter. A few arrive earlier, such as
        // WM_GETMINMAXINFO; they find no record and get the default treatment.
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
            SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* r = reinterpret_cast<Rendered*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (r == nullptr || self == nullptr) return DefWindowProcW(h, msg, w, l);
        LRESULT result = 0;
        bool handled = true;
        {
            Depth d(*self);
            handled = self->formMessage(*r, h, msg, w, l, result);
        }
        if (!handled) result = DefWindowProcW(h, msg, w, l);
        // Counts the handlers still running outside this message. If a click handler yields, an
        // inner message goes from 1 to 2 and back to 1 and destroys nothing; when the click itself
        // returns, the count is 0 and the window may go. The record must not be touched after
        // this.
        if (self->depth == 0) self->destroyRetired();
        return result;
    }

    bool formMessage(Rendered& r, HWND h, UINT msg, WPARAM w, LPARAM l, LRESULT& result) {
        // Returning false passes the message on to the default procedure; result counts only with
        // true.
        Form& f = *r.form;
        switch (msg) {
            case WM_COMMAND:
                command(r, w, l);
                return true;
            case WM_TIMER:
                timer(r, w);
                return true;
            case WM_CLOSE:
                // The close box is the user's close request (origin 0); the form may refuse it.
                tk.Unload(f, vbFormControlMenu);
                return true;
            case WM_QUERYENDSESSION: {
                // The session is ending: the form is asked with that origin and may hold it up.
                bool cancel = false;
                // Asks the form without unloading it, since another program may still stop the end
                // of the session. The unload follows in WM_ENDSESSION.
                f.Form_QueryUnload(cancel, vbAppWindows);
                result = cancel ? FALSE : TRUE;
                return true;
            }
            case WM_ENDSESSION:
                // A zero here means that the session goes on after all.
                if (w != FALSE) tk.Unload(f, vbAppWindows);
                return true;
            case WM_ERASEBKGND:
                // Reported as done because paintForm fills the whole area itself.
                result = 1;
                return true;
            case WM_PAINT: {
                PAINTSTRUCT ps;
                HDC dc = BeginPaint(h, &ps);
                paintForm(r, dc);
                EndPaint(h, &ps);
                return true;
            }
            case WM_PRINTCLIENT:
                // Draws into the caller's context. There is no update region to validate, so no
                // BeginPaint.
                paintForm(r, reinterpret_cast<HDC>(w));
                return true;
            case WM_CTLCOLORSTATIC:
            case WM_CTLCOLORBTN: {
                auto* b = reinterpret_cast<Bound*>(GetWindowLongPtrW(reinterpret_cast<HWND>(l), GWLP_USERDATA));
                // A control still being created has no link yet. A disabled or read-only edit
                // sends the static message as well and keeps the system's colours.
                if (b == nullptr || b->control->kind() == ControlKind::TextBox) return false;
                HDC dc = reinterpret_cast<HDC>(w);
                const Color back = backgroundUnder(r, *b->control);
                SetTextColor(dc, cref(b->control->foreColor()));
                SetBkColor(dc, cref(back));
                SetBkMode(dc, OPAQUE);
                // The brush fills the area around the text and the background colour fills behind
                // the letters. They must agree, or the text would stand on a strip of its own.
                result = reinterpret_cast<LRESULT>(brush(back));
                return true;
            }
            case WM_DRAWITEM: {
                auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(l);
                auto* b = reinterpret_cast<Bound*>(GetWindowLongPtrW(d->hwndItem, GWLP_USERDATA));
                // Lamps are the only owner-drawn statics created here, so this type is enough to
                // tell them.
                if (b == nullptr || d->CtlType != ODT_STATIC) return false;
                drawLamp(*d, *b);
                result = TRUE;
                return true;
            }
            case WM_MOUSEMOVE:
                f.Form_MouseMove(buttonMask(w), shiftMask(w), static_cast<float>(r.twips(static_cast<short>(LOWORD(l)))),
                                 static_cast<float>(r.twips(static_cast<short>(HIWORD(l)))));
                return true;
            case WM_SETCURSOR:
                // Child windows pass this message to their parent first, so the wait cursor also
                // covers the controls. Outside the client area the frame keeps its own cursors.
                if (LOWORD(l) == HTCLIENT && (tk.mousePointer() == vbHourglass || f.mousePointer() == vbHourglass)) {
                    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
                    result = TRUE;
                    return true;
                }
                return false;
            case WM_SIZE:
                // Only changes that did not come from applyForm are reported to the model. The
                // default procedure still sees the message.
                if (!r.updating) {
                    if (w == SIZE_MINIMIZED) f.setWindowState(vbMinimized);
                    if (w == SIZE_RESTORED && f.windowState() == vbMinimized) f.setWindowState(vbNormal);
                }
                return false;
            case WM_MOVE:
                // Where the user puts a window is where the program finds it; the frame's corner is
                // used both ways, so nothing drifts.
                if (!r.updating && IsWindowVisible(h) && !IsIconic(h)) {
                    RECT at;
                    GetWindowRect(h, &at);
                    r.updating = true;
                    // Compared in pixels, so a twip value that already lands on this spot is kept
                    // and not replaced by its rounded form: at 120 DPI a left of 100 shows at
                    // pixel 8, which would come back as 96. The flag stops moves caused by the
                    // setters from being taken for the user's.
                    if (r.px(f.left()) != at.left) f.setLeft(r.twips(at.left));
                    if (r.px(f.top()) != at.top) f.setTop(r.twips(at.top));
                    r.updating = false;
                }
                return false;
            case WM_DPICHANGED: {
                // The window stays where the system puts it on the new monitor; its size comes
                // from the form's twips at the new DPI.
                const auto* suggested = reinterpret_cast<const RECT*>(l);
                SetWindowPos(h, nullptr, suggested->left, suggested->top, 0, 0,
                             SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSIZE);
                relayout(r, HIWORD(w));
                return true;
            }
            default:
                return false;
        }
    }

    static LRESULT CALLBACK pictureProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
            SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* b = reinterpret_cast<Bound*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (b == nullptr || self == nullptr) return DefWindowProcW(h, msg, w, l);
        LRESULT result = 0;
        bool handled = true;
        {
            Depth d(*self);
            switch (msg) {
                case WM_ERASEBKGND:
                    // The back buffer covers the whole area, so erasing would only add a flash of
                    // background.
                    result = 1;
                    break;
                case WM_PAINT: {
                    PAINTSTRUCT ps;
                    HDC dc = BeginPaint(h, &ps);
                    self->paintPicture(*b, dc);
                    EndPaint(h, &ps);
                    break;
                }
                case WM_PRINTCLIENT:
                    self->paintPicture(*b, reinterpret_cast<HDC>(w));
                    break;
                case WM_LBUTTONDOWN:
                    // The click counts when the button goes down, not when it is released as with
                    // a push button.
                    b->control->click();
                    break;
                case WM_MOUSEMOVE: {
                    // Pointer moves over the picture reach the form, in its coordinates.
                    Rendered& r = *b->rendered;
                    POINT p{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
                    MapWindowPoints(h, r.hwnd, &p, 1);
                    r.form->Form_MouseMove(buttonMask(w), shiftMask(w), static_cast<float>(r.twips(p.x)),
                                           static_cast<float>(r.twips(p.y)));
                    break;
                }
                default:
                    handled = false;
            }
        }
        if (!handled) result = DefWindowProcW(h, msg, w, l);
        if (self->depth == 0) self->destroyRetired();
        return result;
    }

    static LRESULT CALLBACK trayProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        if (self == nullptr) return DefWindowProcW(h, msg, w, l);
        if (msg == kTrayCallback) {
            const UINT mouse = static_cast<UINT>(l);
            // The mouse message comes in the second parameter. Plain moves over the icon are
            // dropped; presses, releases and double clicks go on.
            if (mouse != WM_MOUSEMOVE && mouse >= WM_MOUSEFIRST && mouse <= WM_MOUSELAST) {
                {
                    Depth d(*self);
                    self->trayMouse(mouse);
                }
                // The tray handler may have unloaded a form, and the tray window does not pass
                // through formProc, so the check is repeated here.
                if (self->depth == 0) self->destroyRetired();
            }
            return 0;
        }
        // Gives forms loaded since the last round their windows. Those already rendered cost just
        // a lookup.
        if (msg == WM_TIMER && w == kWatchTimer) {
            self->watchLoadedForms();
            return 0;
        }
        return DefWindowProcW(h, msg, w, l);
    }

    void trayMouse(UINT message) {
        for (Form* f : tk.loadedForms()) {
            if (f->name() != tk.trayForm) continue;
            // Gives 1 for the left button, 2 for the right and 0 for others. The handler tells
            // press, release and double click apart by the message number, scaled like a position
            // in twips.
            const int button = (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP || message == WM_LBUTTONDBLCLK) ? 1
                               : (message == WM_RBUTTONDOWN || message == WM_RBUTTONUP || message == WM_RBUTTONDBLCLK)
                                   ? 2
                                   : 0;
            // The icon's message number arrives in place of the horizontal pointer position.
            f->Form_MouseMove(button, 0, static_cast<float>(message * tk.twipsPerPixelX()), 0);
            // Ends after the first match, and the list is not touched again: the handler may have
            // loaded or unloaded forms.
            return;
        }
    }

    bool trayCall(DWORD what, const std::string& tip) {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof(nid);
        // The shell knows the icon by this window and the number 1, so adding, changing and
        // deleting must all pass the same pair.
        nid.hWnd = trayHwnd;
        nid.uID = 1;
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = kTrayCallback;
        nid.hIcon = icon;
        const std::wstring t = widen(tip);
        // The structure starts zeroed, so a tip cut to the field's length still ends in a
        // terminator.
        wcsncpy(nid.szTip, t.c_str(), sizeof(nid.szTip) / sizeof(nid.szTip[0]) - 1);
        return Shell_NotifyIconW(what, &nid) != FALSE;
    }

    // -- pictures drawn in code --
    static HBITMAP canvas(HDC screen, int w, int h, std::uint32_t** bits) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
        bi.bmiHeader.biWidth = w;
        // The negative height puts the top line first, so pixel x, y is at y * w + x. The caller
        // owns the bitmap, and the pixel pointer is good until it is deleted.
        bi.bmiHeader.biHeight = -h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        void* p = nullptr;
        HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
        *bits = static_cast<std::uint32_t*>(p);
        return bmp;
    }

    // The map in miniature: columns from dark green to green over a dark platter.
    HICON makeIcon() {
        constexpr int n = 32;
        HDC screen = GetDC(nullptr);
        std::uint32_t* bits = nullptr;
        HBITMAP color = canvas(screen, n, n, &bits);
        ReleaseDC(nullptr, screen);
        if (color == nullptr) return LoadIconW(nullptr, IDI_APPLICATION);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const bool edge = x < 2 || y < 2 || x >= n - 2 || y >= n - 2;
                // The top byte makes each pixel opaque. The frame is two pixels wide on all sides.
                bits[y * n + x] = 0xFF000000u | (edge ? 0x8298B9u : 0x282830u);
            }
        const int heights[] = {6, 10, 14, 18, 22, 22, 22};
        for (int i = 0; i < 7; ++i) {
            // Bars are two pixels wide, three apart, and stand on row 26. The first has green 64
            // and covers rows 21 to 26 in columns 5 and 6; the last has green 244 and covers rows
            // 5 to 26 in columns 23 and 24.
            const std::uint32_t g = static_cast<std::uint32_t>(std::min(64 + i * 30, 255));
            for (int y = 27 - heights[i]; y < 27; ++y)
                for (int x = 5 + i * 3; x < 5 + i * 3 + 2; ++x) bits[y * n + x] = 0xFF000000u | (g << 8);
        }
        HBITMAP mask = CreateBitmap(n, n, 1, 1, nullptr);
        ICONINFO ii{};
        ii.fIcon = TRUE;
        ii.hbmColor = color;
        ii.hbmMask = mask;
        HICON made = CreateIconIndirect(&ii);
        // The icon has its own copies, so both bitmaps can go.
        DeleteObject(color);
        DeleteObject(mask);
        return made != nullptr ? made : LoadIconW(nullptr, IDI_APPLICATION);
    }

    // The drive images of the image combo: a grey box with a slot and a green light; the system
    // drive carries a blue band.
    HIMAGELIST drives() {
        // Built at the first combo box and then shared; the destructor frees it.
        if (driveImages != nullptr) return driveImages;
        constexpr int n = 16;
        driveImages = ImageList_Create(n, n, ILC_COLOR32, 2, 0);
        HDC screen = GetDC(nullptr);
        for (int kind = 0; kind < 2; ++kind) {
            std::uint32_t* bits = nullptr;
            HBITMAP bmp = canvas(screen, n, n, &bits);
            if (bmp == nullptr) continue;
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    std::uint32_t p = 0;  // transparent
                    if (y >= 5 && y <= 12 && x >= 1 && x <= 14) {
                        const bool edge = y == 5 || y == 12 || x == 1 || x == 14;
                        // Inside the edge the grey falls from 210 in row 6 to 160 in row 11, which
                        // gives the box some depth. The tests that follow paint over it in order.
                        const std::uint32_t grey = static_cast<std::uint32_t>(220 - (y - 5) * 10);
                        p = edge ? 0xFF464646u : 0xFF000000u | grey << 16 | grey << 8 | grey;
                        if (y == 10 && x >= 3 && x <= 9) p = 0xFF5A5A5Au;
                        if (y >= 9 && y <= 10 && x >= 11 && x <= 12) p = 0xFF00C800u;
                        if (kind == 1 && y >= 6 && y <= 7 && x >= 2 && x <= 13) p = 0xFF1E50C8u;
                    }
                    bits[y * n + x] = p;
                }
            // The list copies the picture, so the bitmap can be deleted. The plain drive is added
            // first and the system drive second, which imageIndex depends on.
            ImageList_Add(driveImages, bmp, nullptr);
            DeleteObject(bmp);
        }
        ReleaseDC(nullptr, screen);
        return driveImages;
    }

    // -- input box --
    struct InputState {
        HWND edit = nullptr;
        bool done = false;
        bool accepted = false;
        std::wstring text;
    };

    static LRESULT CALLBACK inputProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
        auto* s = reinterpret_cast<InputState*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (msg == WM_NCCREATE) {
            s = static_cast<InputState*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
            SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
        }
        if (s != nullptr) {
            // Comes from the two buttons, or from Enter and Escape through the dialog keyboard
            // handling. The text is read now, while the edit still exists.
            if (msg == WM_COMMAND && (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL)) {
                s->accepted = LOWORD(w) == IDOK;
                if (s->accepted) s->text = windowText(s->edit);
                s->done = true;
                return 0;
            }
            // Counts as a cancel. The window is not destroyed here; InputBox does that after its
            // loop, once the other windows are enabled again.
            if (msg == WM_CLOSE) {
                s->done = true;
                return 0;
            }
        }
        return DefWindowProcW(h, msg, w, l);
    }

    HWND activeOwner() const {
        // Prefers the window in use, then a visible form. With neither, null makes the box stand
        // on its own.
        HWND a = GetActiveWindow();
        if (a != nullptr) return a;
        for (auto& [f, r] : rendered)
            if (IsWindowVisible(r->hwnd)) return r->hwnd;
        return nullptr;
    }

    // Every visible form window but the one given is disabled while a modal window is up.
    std::vector<HWND> disableOthers(HWND except) {
        std::vector<HWND> disabled;
        for (auto& [f, r] : rendered) {
            // Windows already disabled are left off the list. When one modal window opens another,
            // ending the inner one then does not enable what the outer one still holds back.
            if (r->hwnd == except || !IsWindowEnabled(r->hwnd)) continue;
            EnableWindow(r->hwnd, FALSE);
            disabled.push_back(r->hwnd);
        }
        return disabled;
    }
    static void enableAgain(const std::vector<HWND>& windows) {
        // A window may have been destroyed while the modal one was up, so each handle is checked
        // first.
        for (HWND h : windows)
            if (IsWindow(h)) EnableWindow(h, TRUE);
    }

    // One message, or none when the queue is empty and wait is false. False on WM_QUIT, which is
    // left in the queue for the outer loops.
    bool pump(bool wait, HWND dialog = nullptr) {
        MSG m;
        if (wait) {
            const BOOL got = GetMessageW(&m, nullptr, 0, 0);
            if (got == 0) {
                // GetMessage has taken the quit message out, so it is posted again; otherwise the
                // outer loops would go on waiting.
                PostQuitMessage(static_cast<int>(m.wParam));
                return false;
            }
            if (got < 0) return false;
        } else if (!PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            return true;
        } else if (m.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(m.wParam));
            return false;
        }
        // Gives forms the Tab, arrow, Enter and Escape keys of a dialog. A message handled there
        // has already been delivered and must not be dispatched twice. A message for no window has
        // no root and goes straight on.
        HWND target = dialog != nullptr ? dialog : GetAncestor(m.hwnd, GA_ROOT);
        if (target != nullptr && IsDialogMessageW(target, &m)) return true;
        TranslateMessage(&m);
        DispatchMessageW(&m);
        return true;
    }
};

Win32Toolkit::Impl* Win32Toolkit::Impl::self = nullptr;

Win32Toolkit::Win32Toolkit() : impl_(std::make_unique<Impl>(*this)) {
    // Set before any window is created, because the window procedures look for it.
    Impl::self = impl_.get();
    INITCOMMONCONTROLSEX icc{};
    icc.dwSize = sizeof(icc);
    icc.dwICC = ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_USEREX_CLASSES |
                ICC_WIN95_CLASSES;
    InitCommonControlsEx(&icc);
    impl_->icon = impl_->makeIcon();

    // One structure serves four classes, so what a step does not change carries over: the
    // double-click style goes from the form to the picture class and is cleared for the tray.
    // Forms and pictures have no background brush, as they paint all of themselves.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.hInstance = instance();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);

    wc.lpfnWndProc = &Impl::formProc;
    wc.lpszClassName = kFormClass;
    wc.hIcon = impl_->icon;
    wc.hIconSm = impl_->icon;
    wc.style = CS_DBLCLKS;
    RegisterClassExW(&wc);

    wc.lpfnWndProc = &Impl::pictureProc;
    wc.lpszClassName = kPictureClass;
    wc.hIcon = wc.hIconSm = nullptr;
    RegisterClassExW(&wc);

    wc.lpfnWndProc = &Impl::trayProc;
    wc.lpszClassName = kTrayClass;
    wc.style = 0;
    RegisterClassExW(&wc);

    wc.lpfnWndProc = &Impl::inputProc;
    wc.lpszClassName = kInputClass;
    wc.hIcon = wc.hIconSm = impl_->icon;
    // A system colour given in place of a brush must be its index plus one, so that index 0 is not
    // taken for no brush.
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    RegisterClassExW(&wc);

    // A message-only window, never on screen. It takes the icon's callbacks, the watch timer and
    // the empty messages that wake a waiting loop.
    impl_->trayHwnd =
        CreateWindowExW(0, kTrayClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance(), nullptr);
    // Forms loaded later get their windows (and so their timers) at the next round.
    SetTimer(impl_->trayHwnd, kWatchTimer, 200, nullptr);
}

Win32Toolkit::~Win32Toolkit() {
    // Forms are not touched: their owner is usually gone already. Windows only hold references.
    if (impl_->trayShown) impl_->trayCall(NIM_DELETE, "");
    for (auto& [f, r] : impl_->rendered) impl_->destroy(*r);
    impl_->rendered.clear();
    for (auto& r : impl_->retired) impl_->destroy(*r);
    impl_->retired.clear();
    if (impl_->trayHwnd != nullptr) DestroyWindow(impl_->trayHwnd);
    // Brushes, images and the icon go after the windows that used them.
    for (auto& [c, b] : impl_->brushes) DeleteObject(b);
    if (impl_->driveImages != nullptr) ImageList_Destroy(impl_->driveImages);
    if (impl_->icon != nullptr) DestroyIcon(impl_->icon);
    // A class cannot be unregistered while one of its windows exists, so this follows the
    // destruction of them all.
    UnregisterClassW(kFormClass, instance());
    UnregisterClassW(kPictureClass, instance());
    UnregisterClassW(kTrayClass, instance());
    UnregisterClassW(kInputClass, instance());
    // The end this toolkit asked its loops for is not left for whatever runs on this thread next.
    if (endRequested()) {
        MSG m;
        while (PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }
    // Cleared only if it still points here, since a later toolkit may have taken it over.
    if (Impl::self == impl_.get()) Impl::self = nullptr;
}

void Win32Toolkit::DoEvents() {
    // Forms loaded by the running handler get their windows now instead of at the next timer
    // round.
    impl_->watchLoadedForms();
    MSG m;
    // What is waiting now; a handler that keeps posting cannot hold the yield forever.
    for (int guard = 0; guard < 10000 && PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE); ++guard) {
        // A quit message ends the yield and stays queued for the outer loop.
        if (!impl_->pump(false)) break;
    }
    // Takes effect when called from outside a handler; inside one the count is above zero and
    // nothing is destroyed.
    impl_->destroyRetired();
}

bool Win32Toolkit::GetInputState() {
    // The leading colons pick the Windows function; without them the method would call itself.
    return ::GetInputState() != FALSE;
}

int Win32Toolkit::MsgBox(const std::string& prompt, int style, const std::string& title) {
    // The lowest three bits choose the buttons and the next three the picture: 36 splits into 4
    // and 32. Button sets other than yes and no are shown with OK alone.
    UINT flags = (style & 0x7) == vbYesNo ? MB_YESNO : MB_OK;
    switch (style & 0x70) {
        case vbCritical:
            flags |= MB_ICONERROR;
            break;
        case vbQuestion:
            flags |= MB_ICONQUESTION;
            break;
        case vbExclamation:
            flags |= MB_ICONWARNING;
            break;
        case vbInformation:
            flags |= MB_ICONINFORMATION;
            break;
        default:
            break;
    }
    // The box runs its own loop: timers and repaints go on, the caller waits for the answer.
    const int pressed = MessageBoxW(impl_->activeOwner(), widen(prompt).c_str(),
                                    widen(title.empty() ? app.title : title).c_str(), flags | MB_SETFOREGROUND);
    if ((style & 0x7) != vbYesNo) return vbOK;
    // Anything but a clear Yes counts as No, also when the box could not be shown.
    return pressed == IDYES ? vbYes : vbNo;
}

std::string Win32Toolkit::InputBox(const std::string& prompt, const std::string& title,
                                   const std::string& defaultText) {
    Impl::InputState state;
    const int dpi = systemDpi();
    // Sizes below are written for 96 DPI and scaled here, so 360 becomes 540 at 144.
    auto s = [dpi](int v) { return MulDiv(v, dpi, 96); };
    HWND owner = impl_->activeOwner();
    // The client area wanted; the frame is added to it before the window is centred on the main
    // screen.
    RECT frame{0, 0, s(360), s(130)};
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_DLGMODALFRAME);
    const int w = frame.right - frame.left, h = frame.bottom - frame.top;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    HWND box = CreateWindowExW(WS_EX_DLGMODALFRAME, kInputClass, widen(title.empty() ? app.title : title).c_str(),
                               style, x, y, w, h, owner, nullptr, instance(), &state);
    // The same empty string that a cancel returns, so callers cannot tell the two apart, nor
    // either from an empty entry that was accepted.
    if (box == nullptr) return {};
    HFONT font = impl_->makeFont(static_cast<UINT>(dpi), "", 0, kFontPx);
    auto add = [&](const wchar_t* cls, const std::wstring& text, DWORD st, int id, int l, int t, int cw, int ch,
                   DWORD ex = 0) {
        HWND c = CreateWindowExW(ex, cls, text.c_str(), WS_CHILD | WS_VISIBLE | st, s(l), s(t), s(cw), s(ch), box,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance(), nullptr);
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        return c;
    };
    std::wstring shownPrompt = widen(prompt);
    add(L"Static", crlf(shownPrompt), SS_LEFT | SS_NOPREFIX, -1, 10, 10, 250, 70);
    // inputProc tests for these two ids, and the default style is what Enter goes by.
    add(L"Button", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK, 270, 10, 80, 24);
    add(L"Button", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL, 270, 40, 80, 24);
    state.edit = add(L"Edit", widen(defaultText), WS_TABSTOP | ES_AUTOHSCROLL, 100, 10, 95, 340, 22, WS_EX_CLIENTEDGE);
    // Selects the whole default text, so typing replaces it.
    SendMessageW(state.edit, EM_SETSEL, 0, -1);

    const auto disabled = impl_->disableOthers(box);
    ++impl_->modalDepth;
    ShowWindow(box, SW_SHOW);
    SetForegroundWindow(box);
    SetFocus(state.edit);
    // Ends on an answer, on the end of the program, or when the box is gone, as happens if its
    // owner is destroyed with it.
    while (!state.done && !endRequested() && IsWindow(box)) {
        if (!impl_->pump(true, box)) break;
    }
    --impl_->modalDepth;
    // Enabled before the box is destroyed. With no enabled window left in the program, Windows
    // would bring another program to the front.
    Impl::enableAgain(disabled);
    if (IsWindow(box)) {
        // The state is about to leave the stack, so messages sent during destruction must no
        // longer find it.
        SetWindowLongPtrW(box, GWLP_USERDATA, 0);
        DestroyWindow(box);
    }
    // After the window, because its controls were using the font.
    DeleteObject(font);
    if (owner != nullptr && IsWindow(owner)) SetActiveWindow(owner);
    return state.accepted ? narrow(state.text) : std::string();
}

int Win32Toolkit::screenWidth() const {
    // The screen's size in twips at the system DPI: 1920 pixels are 28800 twips at 96 and 19200 at
    // 144.
    return MulDiv(GetSystemMetrics(SM_CXSCREEN), 1440, systemDpi());
}

int Win32Toolkit::screenHeight() const {
    return MulDiv(GetSystemMetrics(SM_CYSCREEN), 1440, systemDpi());
}

void Win32Toolkit::setMousePointer(int pointer) {
    Toolkit::setMousePointer(pointer);
    // Shows the new cursor at once; from then on WM_SETCURSOR keeps it as the mouse moves.
    SetCursor(LoadCursorW(nullptr, pointer == vbHourglass ? IDC_WAIT : IDC_ARROW));
}

void Win32Toolkit::EndProgram(int exitCode) {
    Toolkit::EndProgram(exitCode);
    // Wakes a loop waiting in GetMessage, which would otherwise not come round to testing
    // endRequested.
    PostQuitMessage(exitCode);
}

int Win32Toolkit::run() {
    impl_->watchLoadedForms();
    while (!endRequested()) {
        MSG m;
        const BOOL got = GetMessageW(&m, nullptr, 0, 0);
        // Zero is the quit message and a negative value an error. As the outermost loop this one
        // consumes the quit, where pump posts it again. The exit code comes from the toolkit, not
        // from the message.
        if (got <= 0) break;
        HWND root = GetAncestor(m.hwnd, GA_ROOT);
        if (root != nullptr && IsDialogMessageW(root, &m)) continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
        impl_->destroyRetired();
    }
    return exitCode();
}

void Win32Toolkit::trayAdd(const std::string& tip) {
    // A second call only changes the tip, since adding an icon that is already there would fail.
    if (impl_->trayShown) {
        impl_->trayCall(NIM_MODIFY, tip);
    } else {
        impl_->trayCall(NIM_ADD, tip);
    }
    // Shown as far as the program is concerned, also where the shell has no notification area.
    impl_->trayShown = true;
}

void Win32Toolkit::trayDelete() {
    if (impl_->trayShown) impl_->trayCall(NIM_DELETE, "");
    impl_->trayShown = false;
}

bool Win32Toolkit::trayMessage(std::uint32_t message, const std::string& tip) {
    // The numbers are those of NIM_ADD, NIM_MODIFY and NIM_DELETE. Add and modify share a path
    // because trayAdd decides by whether the icon is shown.
    switch (message) {
        case 0:
        case 1:
            trayAdd(tip);
            return true;
        case 2:
            trayDelete();
            return true;
        default:
            return false;
    }
}

bool Win32Toolkit::trayVisible() const {
    return impl_->trayShown;
}

WindowHandle Win32Toolkit::trayWindow() const {
    return impl_->trayHwnd;
}

WindowHandle Win32Toolkit::window(Form& f) {
    // Asking for the window creates it if the form has none yet.
    return impl_->render(f).hwnd;
}

WindowHandle Win32Toolkit::control(const Control& c) const {
    // Only looks up and creates nothing. Null comes back for a form not yet rendered and for
    // controls without a window, such as shapes, timers and menu items.
    auto it = impl_->rendered.find(&c.owner());
    if (it == impl_->rendered.end()) return nullptr;
    auto b = it->second->bound.find(&c);
    return b == it->second->bound.end() ? nullptr : b->second.hwnd;
}

unsigned Win32Toolkit::commandId(const Control& c) const {
    // Control ids start at 1000, so 0 can stand for no command.
    if (c.kind() != ControlKind::MenuItem) return 0;
    auto it = impl_->rendered.find(&c.owner());
    if (it == impl_->rendered.end()) return 0;
    auto b = it->second->bound.find(&c);
    return b == it->second->bound.end() ? 0 : b->second.id;
}

int Win32Toolkit::dpi(Form& f) {
    return static_cast<int>(impl_->render(f).dpi);
}

int Win32Toolkit::pixels(Form& f, int twips) {
    return impl_->render(f).px(twips);
}

Image Win32Toolkit::pictureBuffer(const Control& c) const {
    Image out;
    auto it = impl_->rendered.find(&c.owner());
    if (it == impl_->rendered.end()) return out;
    auto b = it->second->bound.find(&c);
    // Before the first painting there is no buffer, and the image comes back empty.
    if (b == it->second->bound.end() || b->second.bits == nullptr) return out;
    // GDI may hold drawing back in a batch; it has to be finished before the pixels are read
    // directly.
    GdiFlush();
    out.width = b->second.bufferW;
    out.height = b->second.bufferH;
    out.pixels.assign(b->second.bits, b->second.bits + static_cast<std::size_t>(out.width) * out.height);
    return out;
}

Image Win32Toolkit::capture(Form& f) {
    Image out;
    Rendered& r = impl_->render(f);
    // The picture is taken from the screen, so the window must be visible and is brought to the
    // top first; anything over it would be in the picture.
    if (!IsWindowVisible(r.hwnd)) return out;
    SetWindowPos(r.hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(r.hwnd);
    RedrawWindow(r.hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    // About 200 milliseconds in all, for pending paints to run and the screen to catch up.
    // Handlers run in this time as well.
    for (int i = 0; i < 20; ++i) {
        DoEvents();
        Sleep(10);
    }
    RECT at;
    // Read after the waiting, because a handler may have moved or resized the window. The
    // rectangle includes the frame.
    GetWindowRect(r.hwnd, &at);
    const int w = at.right - at.left, h = at.bottom - at.top;
    if (w <= 0 || h <= 0) return out;
    HDC screen = GetDC(nullptr);
    std::uint32_t* bits = nullptr;
    HBITMAP bmp = Impl::canvas(screen, w, h, &bits);
    HDC mem = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(mem, bmp);
    // CAPTUREBLT also takes in layered windows that lie over this one.
    BitBlt(mem, 0, 0, w, h, screen, at.left, at.top, SRCCOPY | CAPTUREBLT);
    GdiFlush();
    out.width = w;
    out.height = h;
    out.pixels.resize(static_cast<std::size_t>(w) * h);
    // The top byte of a screen pixel has no set meaning and is cleared, so images can be compared.
    for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = bits[i] & 0xFFFFFFu;
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(bmp);
    ReleaseDC(nullptr, screen);
    return out;
}

void Win32Toolkit::formShown(Form& f) {
    Rendered& r = impl_->render(f);
    // A timer starts only while its form reports itself loaded, which may not have been the case
    // when build first applied it.
    for (Control* c : f.controls()) {
        if (c->kind() == ControlKind::Timer) impl_->apply(r, *c);
    }
    // Size and place are set before showing, so the window does not appear and then jump.
    impl_->applyForm(r);
    if (f.windowState() == vbMinimized) {
        ShowWindow(r.hwnd, SW_SHOWMINIMIZED);
    } else {
        // A window brought back from the tray was minimised when it was hidden.
        ShowWindow(r.hwnd, IsIconic(r.hwnd) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(r.hwnd);
    }
    // Paints at once instead of when the queue runs empty, so the form is seen even if the caller
    // goes straight on with long work.
    UpdateWindow(r.hwnd);
}

void Win32Toolkit::formHidden(Form& f) {
    auto it = impl_->rendered.find(&f);
    if (it != impl_->rendered.end()) ShowWindow(it->second->hwnd, SW_HIDE);
    // Each modal loop re-tests its own form once this message is through.
    PostMessageW(impl_->trayHwnd, WM_NULL, 0, 0);
}

void Win32Toolkit::formUnloaded(Form& f) {
    auto it = impl_->rendered.find(&f);
    if (it != impl_->rendered.end()) {
        Rendered& r = *it->second;
        for (auto& [c, b] : r.bound) {
            // The window may live on for a while as a retired one, and its timers would go on
            // firing there.
            if (b.timerRunning) KillTimer(r.hwnd, b.id);
            b.timerRunning = false;
        }
        ShowWindow(r.hwnd, SW_HIDE);
        // Not the binding's any more: a later Load renders the form afresh.
        f.onChanged = r.previousObserver;
        // The pointer moves but the record stays at its address, which the window and the handlers
        // still running on it depend on.
        impl_->retired.push_back(std::move(it->second));
        impl_->rendered.erase(it);
        // Destroys the window now if no handler is running. The record must not be used after
        // this.
        impl_->destroyRetired();
    }
    PostMessageW(impl_->trayHwnd, WM_NULL, 0, 0);
    // The last form's unload ends the program, with the exit code set so far.
    if (loadedForms().empty() && !endRequested()) EndProgram(exitCode());
}

void Win32Toolkit::runModal(Form& f) {
    HWND own = impl_->render(f).hwnd;
    // Windows disabled here are remembered, and just those are enabled at the end.
    const auto disabled = impl_->disableOthers(own);
    ++impl_->modalDepth;
    // The form must already be visible, or the loop ends at once. Hiding, unloading and the end of
    // the program each stop it, and the empty message posted by formHidden and formUnloaded wakes
    // it to notice.
    while (f.visible() && f.loaded() && !endRequested()) {
        if (!impl_->pump(true)) break;
        impl_->destroyRetired();
    }
    --impl_->modalDepth;
    Impl::enableAgain(disabled);
}

}  // namespace tw::platform::win32ui
