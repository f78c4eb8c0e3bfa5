// The native Windows binding, run under Wine or Windows: a small form of every kind of control
// rendered from its models (window classes, texts in both directions, twips geometry, state),
// clicks and edits reaching the handlers, timers, the map's columns in the back buffer and on the
// screen, list and combo rows, message and input boxes, modal loops, the tray icon and the close
// box. (The program's own windows are in win32_forms_test.cpp: the system's headers and the
// program's seam cannot meet in one file.)
#include "toolkit/win32/win32_toolkit.h"

#ifndef UNICODE
#define UNICODE
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>


namespace tw::testing {
namespace {

using namespace tw::platform;
using win32ui::Win32Toolkit;

// A caption with accents, a dash, the euro sign and a character beyond the basic plane.
const std::string kNonAscii = "D\xC3\xA9" "fragmenter \xE2\x80\x94 \xE2\x82\xAC \xF0\x9D\x84\x9E";

// The toolkit hands out its window handles as void*, and this turns them back into the system's
// type.
HWND hw(void* h) {
    return static_cast<HWND>(h);
}

// The buffer starts zeroed, so a failed call gives an empty string.
std::string className(HWND h) {
    wchar_t buf[128] = {};
    GetClassNameW(h, buf, 128);
    return win32ui::narrow(buf);
}

// The announced length excludes the terminator, hence the + 1, and may be larger than the text, so
// the string is cut to the number of characters really copied. The result is UTF-8, comparable
// with the models' strings.
std::string text(HWND h) {
    std::wstring s(static_cast<std::size_t>(GetWindowTextLengthW(h)) + 1, L'\0');
    s.resize(static_cast<std::size_t>(GetWindowTextW(h, s.data(), static_cast<int>(s.size()))));
    return win32ui::narrow(s);
}

// The control's rectangle in its form's client coordinates.
RECT clientRect(HWND control, HWND form) {
    RECT r;
    GetWindowRect(control, &r);
    // Takes the rectangle as its two corner points. The null source window stands for screen
    // coordinates, which is what GetWindowRect delivers.
    MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Masks the style down to the button type, so flags such as visible or tab stop do not disturb the
// comparison.
DWORD buttonType(HWND h) {
    return static_cast<DWORD>(GetWindowLongPtrW(h, GWL_STYLE)) & BS_TYPEMASK;
}

// One control of every kind, with fixed geometry in twips that the tests below repeat as numbers.
// At 96 dpi 15 twips are one pixel, so moving something here means changing those tests too.
class SampleForm : public Form {
  public:
    SampleForm() : Form("Sample") {
        setCaption("Sample " + kNonAscii);
        clientWidth = 6000;
        clientHeight = 4500;
        title.setCaption(kNonAscii);
        title.setGeometry(150, 150, 3000, 255);
        title.setForeColor(rgb(255, 0, 0));
        back.setGeometry(3300, 90, 1500, 400);
        back.setBackColor(rgb(165, 172, 199));
        onBack.setCaption("on the strip");
        // Lies wholly within the shape set above: 3360 to 4560 within 3300 to 4800 across, and 150
        // to 405 within 90 to 490 down. The colour test relies on the shape being what is under
        // this label.
        onBack.setGeometry(3360, 150, 1200, 255);
        go.setCaption("&Go");
        go.setGeometry(150, 600, 1200, 375);
        check.setCaption("Silent");
        check.setGeometry(150, 1050, 1500, 255);
        frame.setCaption("Mode");
        frame.setGeometry(1800, 600, 2400, 1500);
        optA.setCaption("Fast");
        // Measured from the frame's corner because of the container set next: on the form the
        // button is at 1800 + 120 = 1920 and 600 + 300 = 900.
        optA.setGeometry(120, 300, 1800, 255);
        optA.setContainer("frame");
        optB.setCaption("Full");
        optB.setGeometry(120, 660, 1800, 255);
        optB.setContainer("frame");
        optA.setValue(true);
        edit.setGeometry(150, 2250, 2700, 315);
        log.multiLine = true;
        log.fontName = "Courier New";
        log.setGeometry(3000, 2250, 2850, 900);
        bar.setGeometry(150, 2700, 2700, 255);
        map.setGeometry(150, 3300, 600, 150);
        // 600 by 150 twips are 40 by 10 pixels at 96 dpi, so there each model column gets exactly
        // one pixel.
        map.setPixelSize(40, 10);
        list.columnHeader = "Fragmented files";
        list.setGeometry(3000, 3300, 2850, 1050);
        combo.setGeometry(150, 3750, 2700, 315);
        lamp.setGeometry(4350, 600, 255, 255);
        lamp.setForeColor(kLampOn);
        drive.setCaption("Drive");
        stop.setCaption("Stop");
    }

    MenuItem drive{*this, "drive"};
    MenuItem stop{*this, "stop"};
    Shape back{*this, "back"};
    Label title{*this, "title"};
    Label onBack{*this, "onBack"};
    CommandButton go{*this, "go"};
    CheckBox check{*this, "check"};
    Frame frame{*this, "frame"};
    // The two options share the group "mode", so setting one clears the other.
    OptionButton optA{*this, "optA", "mode"};
    OptionButton optB{*this, "optB", "mode"};
    TextBox edit{*this, "edit"};
    TextBox log{*this, "log"};
    ProgressBar bar{*this, "bar"};
    PictureBox map{*this, "map"};
    ListView list{*this, "list"};
    ImageCombo combo{*this, "combo"};
    Label lamp{*this, "LblIco", 0};
    // The interval is 30 ms. The timer starts disabled and does not tick until a test enables it.
    Timer ticker{*this, "ticker", 30};

    int moves = 0;
    // -1 marks that no move has arrived yet.
    float lastX = -1;
    int queryMode = -1;
    bool refuseClose = false;
    void Form_MouseMove(int, int, float x, float) override {
        ++moves;
        lastX = x;
    }
    // Keeps the origin of the latest question, so a test can tell the close box from the session's
    // end. Closing is allowed unless refuseClose is set.
    void Form_QueryUnload(bool& cancel, int mode) override {
        queryMode = mode;
        cancel = refuseClose;
    }
};

struct Win32Fixture : ::testing::Test {
    Win32Fixture() {
        tk = std::make_unique<Win32Toolkit>();
        tk->app.title = "Tidewell";
    }
    ~Win32Fixture() override {
        // The form goes first, while the toolkit that renders it still exists. Forms that tests
        // declare as locals are gone before this destructor runs.
        form.reset();
        tk.reset();
    }
    // Builds a new form, shows it and yields once, so its first messages are handled before the
    // test looks at it. The reference is valid until the next call or the end of the test.
    SampleForm& sample() {
        form = std::make_unique<SampleForm>();
        tk->Show(*form);
        tk->DoEvents();
        return *form;
    }
    HWND win(Form& f) { return hw(tk->window(f)); }
    HWND ctl(const Control& c) { return hw(tk->control(c)); }
    // Converts at the DPI of the sample form's window, so sample() must have been called before.
    int px(int twips) { return tk->pixels(*form, twips); }
    // Yields until the condition holds or the time is up.
    template <class Pred>
    bool pumpUntil(Pred done, int ms = 3000) {
        // The condition is tested before the clock, so one that already holds returns true without
        // a yield. The short sleep in each round keeps the wait from taking a whole processor.
        const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
        while (!done()) {
            if (GetTickCount64() > end) return false;
            tk->DoEvents();
            Sleep(5);
        }
        return true;
    }
    void pumpFor(int ms) {
        // A condition that never holds makes pumpUntil yield for the full time.
        pumpUntil([] { return false; }, ms);
    }

    std::unique_ptr<Win32Toolkit> tk;
    std::unique_ptr<SampleForm> form;
};

// The manifest compiled into the program binds the common controls of version 6: the library is
// loaded from that side-by-side assembly (some systems still answer 5.81 to the version query).
TEST_F(Win32Fixture, TheManifestBringsTheThemedCommonControls) {
    // Only finds a library that is already loaded, so it tells which copy the program itself was
    // bound to.
    HMODULE cc = GetModuleHandleW(L"comctl32.dll");
    ASSERT_NE(cc, nullptr);
    wchar_t path[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameW(cc, path, MAX_PATH), 0u);
    std::string where = win32ui::narrow(path);
    // The folder's case can differ between systems, so the path is lowered before the search. The
    // unsigned char parameter keeps tolower within its valid range for non-ASCII bytes.
    std::transform(where.begin(), where.end(), where.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(where.find("microsoft.windows.common-controls_6595b64144ccf1df_6."), std::string::npos) << where;
}

TEST_F(Win32Fixture, EveryKindBecomesItsSystemControl) {
    auto& f = sample();
    struct Case {
        const Control* c;
        const char* cls;
        DWORD buttonType;
    };
    // Larger than anything BS_TYPEMASK lets through, so it cannot be mistaken for a real button
    // type.
    const DWORD none = 0xFFFF;
    // BS_CHECKBOX and BS_RADIOBUTTON are the styles whose mark the system does not change on a
    // click. The mark must therefore be set from the model, which the click test checks.
    const Case cases[] = {
        {&f.title, "Static", none},
        {&f.go, "Button", BS_PUSHBUTTON},
        {&f.check, "Button", BS_CHECKBOX},
        {&f.optA, "Button", BS_RADIOBUTTON},
        {&f.frame, "Button", BS_GROUPBOX},
        {&f.edit, "Edit", none},
        {&f.log, "Edit", none},
        {&f.bar, "msctls_progress32", none},
        {&f.map, "TidewellPicture", none},
        {&f.list, "SysListView32", none},
        {&f.combo, "ComboBoxEx32", none},
        {&f.lamp, "Static", none},
    };
    for (const Case& k : cases) {
        HWND h = ctl(*k.c);
        ASSERT_NE(h, nullptr) << k.c->name();
        EXPECT_EQ(className(h), k.cls) << k.c->name();
        // Holds for optA too: a control inside a frame is still a direct child of the form's
        // window, and only its position takes the frame into account.
        EXPECT_EQ(GetParent(h), win(f)) << k.c->name();
        if (k.buttonType != none) {
            EXPECT_EQ(buttonType(h), k.buttonType) << k.c->name();
        }
    }
    EXPECT_TRUE(GetWindowLongPtrW(ctl(f.log), GWL_STYLE) & ES_MULTILINE);
    EXPECT_FALSE(GetWindowLongPtrW(ctl(f.edit), GWL_STYLE) & ES_MULTILINE);
    // Menu items, shapes and timers have no window of their own.
    EXPECT_EQ(tk->control(f.drive), nullptr);
    EXPECT_EQ(tk->control(f.back), nullptr);
    EXPECT_EQ(tk->control(f.ticker), nullptr);
    EXPECT_TRUE(IsWindowVisible(win(f)));
}

TEST_F(Win32Fixture, TextsRoundTripAsUtf16) {
    auto& f = sample();
    EXPECT_EQ(text(win(f)), "Sample " + kNonAscii);
    EXPECT_EQ(text(ctl(f.title)), kNonAscii);
    // The character beyond the basic plane is one surrogate pair.
    const std::wstring wide = win32ui::widen(kNonAscii);
    // The last character is U+1D11E. Less 0x10000 that is 0xD11E, whose low ten bits, 0x11E, added
    // to 0xDC00 give the second surrogate 0xDD1E.
    EXPECT_EQ(wide.back(), static_cast<wchar_t>(0xDD1E));
    EXPECT_EQ(win32ui::narrow(wide), kNonAscii);

    f.go.setCaption(kNonAscii + " 2");
    f.setCaption("\xC3\x84rger");
    EXPECT_EQ(text(ctl(f.go)), kNonAscii + " 2");
    EXPECT_EQ(text(win(f)), "\xC3\x84rger");

    HMENU menu = GetMenu(win(f));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(GetMenuItemCount(menu), 2);
    f.stop.setCaption(kNonAscii);
    wchar_t buf[128] = {};
    // The item is found by its command id, which does not depend on its place in the bar.
    GetMenuStringW(GetMenu(win(f)), tk->commandId(f.stop), buf, 128, MF_BYCOMMAND);
    EXPECT_EQ(win32ui::narrow(buf), kNonAscii);

    // What the user types reaches the model, which raises its change event.
    int changes = 0;
    f.edit.onChange = [&] { ++changes; };
    // Setting the text of an edit control from outside makes it notify its parent just as typing
    // does, so this takes the path of a user's edit.
    SetWindowTextW(ctl(f.edit), win32ui::widen(kNonAscii).c_str());
    EXPECT_EQ(f.edit.text(), kNonAscii);
    EXPECT_EQ(changes, 1);
    // And what the program writes is shown without coming back as an edit.
    f.edit.setText("plain");
    EXPECT_EQ(text(ctl(f.edit)), "plain");
    // The model's own setText raises one change event, from 1 to 2. A 3 would mean that the
    // window's notification had come back as a second edit.
    EXPECT_EQ(changes, 2);

    // A log with bare line feeds shows them as line breaks and grows at its end.
    f.log.setText("one\ntwo\n");
    // The system's edit control breaks lines only at "\r\n", so each bare "\n" is widened on the
    // way to the window.
    EXPECT_EQ(text(ctl(f.log)), "one\r\ntwo\r\n");
    // The new text begins with the old one, so this is the case of a log that grows at its end.
    f.log.setText("one\ntwo\nthree");
    EXPECT_EQ(text(ctl(f.log)), "one\r\ntwo\r\nthree");
    EXPECT_EQ(f.log.text(), "one\ntwo\nthree") << "the model keeps what the program wrote";
}

TEST_F(Win32Fixture, GeometryComesFromTwipsAtTheWindowsDpi) {
    auto& f = sample();
    const int dpi = tk->dpi(f);
    EXPECT_GE(dpi, 96);
    // A twip is 1/1440 inch: 1500 twips are 100 pixels at 96 dpi and 150 at 144.
    EXPECT_EQ(px(1500), MulDiv(1500, dpi, 1440));
    struct Case {
        const Control* c;
        int left, top;  // absolute twips (containers added)
    };
    // For the controls in the frame its corner is added to their own position: optB is at 1800 +
    // 120 = 1920 and 600 + 660 = 1260.
    const Case cases[] = {
        {&f.title, 150, 150},           {&f.go, 150, 600},    {&f.check, 150, 1050},
        {&f.frame, 1800, 600},          {&f.optA, 1920, 900}, {&f.optB, 1920, 1260},
        {&f.edit, 150, 2250},           {&f.bar, 150, 2700},  {&f.map, 150, 3300},
        {&f.list, 3000, 3300},          {&f.lamp, 4350, 600},
    };
    for (const Case& k : cases) {
        const RECT r = clientRect(ctl(*k.c), win(f));
        EXPECT_EQ(r.left, px(k.left)) << k.c->name();
        EXPECT_EQ(r.top, px(k.top)) << k.c->name();
        EXPECT_EQ(r.right - r.left, px(k.c->width())) << k.c->name();
        EXPECT_EQ(r.bottom - r.top, px(k.c->height())) << k.c->name();
    }
    // Without an outer size the form's client area is the designed one.
    RECT client;
    GetClientRect(win(f), &client);
    // The menu bar and frame must not eat into the 6000 by 4500 twips the form was designed with.
    EXPECT_EQ(client.right, px(6000));
    EXPECT_EQ(client.bottom, px(4500));
    // An outer size is the whole window, frame and menu included; a position is the frame's corner.
    f.setWidth(7500);
    f.setHeight(6000);
    f.setLeft(1500);
    f.setTop(750);
    RECT outer;
    GetWindowRect(win(f), &outer);
    EXPECT_EQ(outer.right - outer.left, px(7500));
    EXPECT_EQ(outer.bottom - outer.top, px(6000));
    EXPECT_EQ(outer.left, px(1500));
    EXPECT_EQ(outer.top, px(750));
    // Moving a control moves its window.
    f.go.setGeometry(300, 450, 900, 300);
    // At 96 dpi the button is now at 20, 30 and measures 60 by 20 pixels.
    const RECT r = clientRect(ctl(f.go), win(f));
    EXPECT_EQ(r.left, px(300));
    EXPECT_EQ(r.bottom - r.top, px(300));
}

// The process is DPI aware per monitor (from the manifest, or asked for at start), and a window
// moved to a monitor of another DPI lays its controls out again from their twips.
TEST_F(Win32Fixture, WindowsFollowTheirMonitorsDpi) {
    win32ui::enableDpiAwareness();
    HMODULE user = GetModuleHandleW(L"user32.dll");
    using GetContext = HANDLE(WINAPI*)();
    using GetAwareness = int(WINAPI*)(HANDLE);
    // Looked up at run time because not all versions of Windows have these functions. Where one is
    // missing the awareness check is left out and the rest of the test still runs.
    auto context = reinterpret_cast<GetContext>(
        reinterpret_cast<void*>(GetProcAddress(user, "GetThreadDpiAwarenessContext")));
    auto awareness = reinterpret_cast<GetAwareness>(
        reinterpret_cast<void*>(GetProcAddress(user, "GetAwarenessFromDpiAwarenessContext")));
    if (context != nullptr && awareness != nullptr) {
        // 2 is the system's value for per-monitor awareness.
        EXPECT_EQ(awareness(context()), 2) << "per monitor";
    }

    auto& f = sample();
    RECT outer;
    GetWindowRect(win(f), &outer);
    // The outer rectangle grown by half, the step from 96 to 144 dpi.
    const RECT suggested{outer.left, outer.top, outer.left + (outer.right - outer.left) * 3 / 2,
                         outer.top + (outer.bottom - outer.top) * 3 / 2};
    // Imitates the move to another monitor: the message carries the new DPI in both halves of
    // wParam and the proposed window rectangle in lParam, and the controls are laid out again
    // before the call returns.
    SendMessageW(win(f), WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(tk->dpi(f), 144);
    // At 144 dpi an inch of 1440 twips is 144 pixels.
    EXPECT_EQ(px(1440), 144);
    for (const Control* c : {static_cast<const Control*>(&f.go), static_cast<const Control*>(&f.optB),
                             static_cast<const Control*>(&f.map)}) {
        const RECT r = clientRect(ctl(*c), win(f));
        EXPECT_EQ(r.right - r.left, MulDiv(c->width(), 144, 1440)) << c->name();
        EXPECT_EQ(r.bottom - r.top, MulDiv(c->height(), 144, 1440)) << c->name();
    }
    const RECT opt = clientRect(ctl(f.optB), win(f));
    // (1800 + 120) * 144 / 1440 = 192.
    EXPECT_EQ(opt.left, MulDiv(1800 + 120, 144, 1440)) << "inside its frame";
    RECT client;
    GetClientRect(win(f), &client);
    EXPECT_EQ(client.right, MulDiv(6000, 144, 1440));
    // The map stretches its columns over the wider window.
    f.map.Refresh();
    // Has the window paint now and not at a later yield, so the buffer read next has the new size.
    UpdateWindow(win(f));
    // 600 twips are 60 pixels here, so the 40 model columns are each one and a half pixels wide.
    EXPECT_EQ(tk->pictureBuffer(f.map).width, MulDiv(600, 144, 1440));
}

TEST_F(Win32Fixture, EnabledVisibleAndCheckedFollowTheModels) {
    auto& f = sample();
    EXPECT_TRUE(IsWindowEnabled(ctl(f.go)));
    f.go.setEnabled(false);
    EXPECT_FALSE(IsWindowEnabled(ctl(f.go)));
    f.list.setVisible(false);
    EXPECT_FALSE(IsWindowVisible(ctl(f.list)));
    f.list.setVisible(true);
    EXPECT_TRUE(IsWindowVisible(ctl(f.list)));

    EXPECT_EQ(SendMessageW(ctl(f.check), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    f.check.setValue(vbChecked);
    EXPECT_EQ(SendMessageW(ctl(f.check), BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(SendMessageW(ctl(f.optA), BM_GETCHECK, 0, 0), BST_CHECKED);
    // Only optB is set; optA has to lose its mark through the shared group.
    f.optB.setValue(true);
    EXPECT_EQ(SendMessageW(ctl(f.optA), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(SendMessageW(ctl(f.optB), BM_GETCHECK, 0, 0), BST_CHECKED);

    // Menu items: greyed when disabled, gone from the bar when hidden.
    f.stop.setEnabled(false);
    EXPECT_TRUE(GetMenuState(GetMenu(win(f)), tk->commandId(f.stop), MF_BYCOMMAND) & MF_GRAYED);
    f.drive.setVisible(false);
    // A menu item cannot be hidden in place, so it is taken out of the bar and put back when it is
    // shown again.
    EXPECT_EQ(GetMenuItemCount(GetMenu(win(f))), 1);
    f.drive.setVisible(true);
    EXPECT_EQ(GetMenuItemCount(GetMenu(win(f))), 2);

    // The progress bar takes the range and shows the value clamped into it.
    f.bar.setMin(10);
    f.bar.setMax(50);
    f.bar.setValue(30);
    EXPECT_EQ(SendMessageW(ctl(f.bar), PBM_GETPOS, 0, 0), 30);
    // With wParam TRUE the bar answers with its lower limit, with FALSE the upper one.
    EXPECT_EQ(SendMessageW(ctl(f.bar), PBM_GETRANGE, TRUE, 0), 10);
    EXPECT_EQ(SendMessageW(ctl(f.bar), PBM_GETRANGE, FALSE, 0), 50);
    f.bar.setValue(500);
    // The clamping belongs to the window alone: the model keeps the 500 it was given while the bar
    // stands at 50.
    EXPECT_EQ(f.bar.value(), 500);
    EXPECT_EQ(SendMessageW(ctl(f.bar), PBM_GETPOS, 0, 0), 50);

    // A label's text is drawn in its fore colour on what lies under it.
    HDC dc = CreateCompatibleDC(nullptr);
    // The system sends this message to ask the parent for a static control's colours. Sending it
    // with a memory DC lets the test read back what the form set, without reading pixels.
    SendMessageW(win(f), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(ctl(f.title)));
    EXPECT_EQ(GetTextColor(dc), RGB(255, 0, 0));
    SendMessageW(win(f), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(ctl(f.onBack)));
    EXPECT_EQ(GetBkColor(dc), RGB(165, 172, 199)) << "the shape beneath it";
    DeleteDC(dc);
}

// Clicks are sent in the form the system uses for each kind: BM_CLICK for buttons, WM_COMMAND for
// the menu, labels and combo, and a mouse message for the picture box. All are sent and not
// posted, so the handler has run when the call returns.
TEST_F(Win32Fixture, ClicksReachTheModelsHandlers) {
    auto& f = sample();
    int go = 0, checkClicks = 0, opt = 0, menu = 0, label = 0, dbl = 0, map = 0, chosen = 0;
    f.go.onClick = [&] { ++go; };
    f.check.onClick = [&] { ++checkClicks; };
    f.optB.onClick = [&] { ++opt; };
    f.stop.onClick = [&] { ++menu; };
    f.title.onClick = [&] { ++label; };
    f.title.onDblClick = [&] { ++dbl; };
    f.map.onClick = [&] { ++map; };
    f.combo.onSelect = [&] { ++chosen; };

    SendMessageW(ctl(f.go), BM_CLICK, 0, 0);
    EXPECT_EQ(go, 1);
    SendMessageW(ctl(f.check), BM_CLICK, 0, 0);
    EXPECT_EQ(checkClicks, 1);
    // The click has to toggle the model and the model has to set the mark, since the button's
    // style does not do it by itself.
    EXPECT_EQ(f.check.value(), vbChecked);
    EXPECT_EQ(SendMessageW(ctl(f.check), BM_GETCHECK, 0, 0), BST_CHECKED);
    SendMessageW(ctl(f.check), BM_CLICK, 0, 0);
    EXPECT_EQ(f.check.value(), vbUnchecked);
    EXPECT_EQ(SendMessageW(ctl(f.check), BM_GETCHECK, 0, 0), BST_UNCHECKED);

    SendMessageW(ctl(f.optB), BM_CLICK, 0, 0);
    EXPECT_EQ(opt, 1);
    EXPECT_TRUE(f.optB.value());
    EXPECT_FALSE(f.optA.value());
    EXPECT_EQ(SendMessageW(ctl(f.optA), BM_GETCHECK, 0, 0), BST_UNCHECKED);

    // A command with a high word of 0 and no window in lParam is what a menu choice looks like.
    const WPARAM menuCommand = MAKEWPARAM(tk->commandId(f.stop), 0);
    SendMessageW(win(f), WM_COMMAND, menuCommand, 0);
    EXPECT_EQ(menu, 1);

    const auto id = static_cast<WORD>(GetDlgCtrlID(ctl(f.title)));
    // A static control reports clicks to its parent by notification, and these lines send the
    // notifications themselves, one for each of the two handlers.
    SendMessageW(win(f), WM_COMMAND, MAKEWPARAM(id, STN_CLICKED), reinterpret_cast<LPARAM>(ctl(f.title)));
    SendMessageW(win(f), WM_COMMAND, MAKEWPARAM(id, STN_DBLCLK), reinterpret_cast<LPARAM>(ctl(f.title)));
    EXPECT_EQ(label, 1);
    EXPECT_EQ(dbl, 1);

    // The picture box raises its click on the button press; no release is sent.
    SendMessageW(ctl(f.map), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    EXPECT_EQ(map, 1);

    f.combo.Add("C:\\ " + kNonAscii, 2);
    f.combo.Add("D:\\", 1);
    HWND combo = ctl(f.combo);
    // Setting the selection by message sends no CBN_SELCHANGE, so the notification a user's choice
    // would bring is sent by hand.
    SendMessageW(combo, CB_SETCURSEL, 1, 0);
    SendMessageW(win(f), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    EXPECT_EQ(chosen, 1);
    EXPECT_EQ(f.combo.selectedIndex(), 1);
    EXPECT_EQ(f.combo.text(), "D:\\");

    // A disabled control takes no click, whichever way it comes.
    f.go.setEnabled(false);
    f.stop.setEnabled(false);
    // Sent straight to the form, past the disabled window that would have swallowed a real click,
    // so the refusal has to come from the toolkit's own check.
    SendMessageW(win(f), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(ctl(f.go)), BN_CLICKED),
                 reinterpret_cast<LPARAM>(ctl(f.go)));
    SendMessageW(win(f), WM_COMMAND, menuCommand, 0);
    EXPECT_EQ(go, 1);
    EXPECT_EQ(menu, 1);

    // Pointer moves over the form reach it in twips.
    SendMessageW(win(f), WM_MOUSEMOVE, 0, MAKELPARAM(px(3000) , px(4350)));
    EXPECT_EQ(f.moves, 1);
    // The position went through whole pixels and back, which can cost up to a pixel, or 15 twips
    // at 96 dpi.
    EXPECT_NEAR(f.lastX, 3000.0f, 15.0f);
}

// The title bar's minimise, the taskbar's restore and a move by the user reach the form; the
// program's own state and position reach the window; the hourglass shows over the client area.
TEST_F(Win32Fixture, WindowStatePositionAndPointerFollowBothWays) {
    auto& f = sample();
    int resizes = 0;
    // The counter is a pointer that Form_Resize follows without a check, so it must be set before
    // the form is shown.
    struct Counting : SampleForm {
        int* resizes = nullptr;
        void Form_Resize() override { ++*resizes; }
    };
    Counting c;
    c.resizes = &resizes;
    tk->Show(c);
    // ShowWindow stands in for the title bar's button and, below, for the task bar's restore.
    ShowWindow(win(c), SW_MINIMIZE);
    EXPECT_EQ(c.windowState(), vbMinimized);
    // One minimise gives exactly one resize event. As the count ran from the start, showing the
    // form must not have raised any.
    EXPECT_EQ(resizes, 1);
    ShowWindow(win(c), SW_RESTORE);
    EXPECT_EQ(c.windowState(), vbNormal);
    c.setWindowState(vbMinimized);
    EXPECT_TRUE(IsIconic(win(c)));
    c.setWindowState(vbNormal);
    EXPECT_FALSE(IsIconic(win(c)));
    // The local form is unloaded here, before the rest of the test goes on with the sample form.
    tk->Unload(c);

    SetWindowPos(win(f), nullptr, 120, 90, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    // 120 pixels are 1800 twips at 96 dpi. The tolerance allows for rounding to whole pixels.
    EXPECT_NEAR(f.left(), MulDiv(120, 1440, tk->dpi(f)), 15);
    EXPECT_NEAR(f.top(), MulDiv(90, 1440, tk->dpi(f)), 15);
    f.setLeft(f.left() + 1500);
    RECT at;
    GetWindowRect(win(f), &at);
    // Moving the model by 1500 twips carries the window on from where the user put it, by 100
    // pixels at 96 dpi.
    EXPECT_EQ(at.left, 120 + px(1500));

    // The low word says that the pointer is over the client area, the high word which mouse
    // message caused the question.
    const LPARAM overClient = MAKELPARAM(HTCLIENT, WM_MOUSEMOVE);
    tk->setMousePointer(vbHourglass);
    // A true result tells the system that the cursor was set here. With the default pointer the
    // result is false and the system's normal handling goes on.
    EXPECT_TRUE(SendMessageW(win(f), WM_SETCURSOR, reinterpret_cast<WPARAM>(win(f)), overClient));
    EXPECT_EQ(GetCursor(), LoadCursorW(nullptr, IDC_WAIT));
    tk->setMousePointer(vbDefault);
    EXPECT_FALSE(SendMessageW(win(f), WM_SETCURSOR, reinterpret_cast<WPARAM>(win(f)), overClient));
    // The form's own pointer must work as well while the application's is back at the default.
    f.setMousePointer(vbHourglass);
    EXPECT_TRUE(SendMessageW(win(f), WM_SETCURSOR, reinterpret_cast<WPARAM>(win(f)), overClient));
}

TEST_F(Win32Fixture, TimersTickInsideTheLoopOnlyWhileEnabled) {
    auto& f = sample();
    int ticks = 0, nested = 0, depth = 0;
    // Counts how deeply the handler is entered. It sleeps 40 ms against an interval of 30, so
    // another tick is due at the second yield, and a nested call would raise nested to 2.
    f.ticker.onTimer = [&] {
        ++ticks;
        ++depth;
        nested = std::max(nested, depth);
        tk->DoEvents();  // a tick that yields is not entered again
        Sleep(40);
        tk->DoEvents();
        --depth;
    };
    pumpFor(150);
    EXPECT_EQ(ticks, 0) << "disabled";
    f.ticker.setEnabled(true);
    EXPECT_TRUE(pumpUntil([&] { return ticks >= 3; }));
    EXPECT_EQ(nested, 1);
    f.ticker.setEnabled(false);
    const int seen = ticks;
    pumpFor(150);
    EXPECT_EQ(ticks, seen);
    // A new interval takes effect.
    f.ticker.setInterval(300);
    f.ticker.setEnabled(true);
    // Well short of the new 300 ms, though long enough for several ticks at the old 30.
    pumpFor(120);
    EXPECT_EQ(ticks, seen) << "not before its interval";
    EXPECT_TRUE(pumpUntil([&] { return ticks > seen; }));
}

TEST_F(Win32Fixture, ThePictureBoxPaintsOneModelColourPerColumn) {
    auto& f = sample();
    const Color marks[] = {rgb(255, 0, 0), rgb(0, 0, 255), rgb(192, 192, 0), rgb(255, 255, 192)};
    f.map.setBackColor(rgb(0, 64, 0));
    f.map.Cls();
    for (int x = 0; x < f.map.scaleWidth(); x += 5) {
        // Every fifth column gets one of the four colours in turn: column 10 takes marks[2], and
        // column 20 starts again with marks[0].
        const auto pen = f.map.CreatePen(0, 1, marks[(x / 5) % 4]);
        const auto old = f.map.SelectObject(pen);
        f.map.MoveToEx(x, 0);
        f.map.LineTo(x, f.map.scaleHeight());
        f.map.SelectObject(old);
        f.map.DeleteObject(pen);
    }
    f.map.Refresh();
    UpdateWindow(win(f));
    const win32ui::Image buffer = tk->pictureBuffer(f.map);
    ASSERT_EQ(buffer.width, px(600));
    ASSERT_EQ(buffer.height, px(150));
    // Puts a model colour into the picture's pixel order, with red in the highest of three bytes:
    // rgb(255, 0, 0) becomes 0xFF0000.
    auto dib = [](Color c) {
        return static_cast<std::uint32_t>(colorRed(c)) << 16 | static_cast<std::uint32_t>(colorGreen(c)) << 8 |
               static_cast<std::uint32_t>(colorBlue(c));
    };
    const int n = f.map.scaleWidth();
    for (int x = 0; x < n; ++x) {
        // The middle of the model column's share of the window, top and bottom rows.
        const int at = (2 * x + 1) * buffer.width / (2 * n);
        // The sample lies at the middle of the column's share: with 40 columns over 60 pixels,
        // column 10 is read at 21 * 60 / 80 = 15. It stays inside the column at each DPI of 96 and
        // above.
        const Color want = f.map.columns()[static_cast<std::size_t>(x)];
        EXPECT_EQ(buffer.at(at, 0), dib(want)) << "column " << x;
        EXPECT_EQ(buffer.at(at, buffer.height - 1), dib(want)) << "column " << x;
    }
    // This is the middle of column 1, between the marks at 0 and 5. In a 40 pixel buffer it is 120
    // / 80 = pixel 1.
    EXPECT_EQ(buffer.at(buffer.width * 3 / (2 * n), 0), dib(rgb(0, 64, 0))) << "background between marks";

    // And that is what reaches the screen.
    const win32ui::Image shot = tk->capture(f);
    ASSERT_GT(shot.width, 0);
    RECT wr;
    GetWindowRect(win(f), &wr);
    RECT pr;
    GetWindowRect(ctl(f.map), &pr);
    // The captured picture starts at the window's outer corner, so the map's place in it is the
    // difference of the two screen rectangles.
    const int y = pr.top - wr.top + buffer.height / 2;
    for (int x = 0; x < n; x += 5) {
        const int at = pr.left - wr.left + (2 * x + 1) * buffer.width / (2 * n);
        EXPECT_EQ(shot.at(at, y), dib(marks[(x / 5) % 4])) << "on screen, column " << x;
    }
}

TEST_F(Win32Fixture, ListAndComboRowsMatchTheModels) {
    auto& f = sample();
    HWND list = ctl(f.list);
    f.list.Add("C:\\one.bin");
    f.list.Add("C:\\" + kNonAscii + ".txt");
    f.list.Add("C:\\three.dat");
    ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 3);
    for (int i = 0; i < 3; ++i) {
        wchar_t buf[256] = {};
        LVITEMW item{};
        item.pszText = buf;
        // The size includes the terminator; a longer row would be cut off.
        item.cchTextMax = 256;
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        EXPECT_EQ(win32ui::narrow(buf), f.list.items()[static_cast<std::size_t>(i)]) << i;
    }
    wchar_t header[128] = {};
    LVCOLUMNW col{};
    col.mask = LVCF_TEXT;
    col.pszText = header;
    col.cchTextMax = 128;
    SendMessageW(list, LVM_GETCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));
    EXPECT_EQ(win32ui::narrow(header), "Fragmented files");
    f.list.Clear();
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 0);
    // A cleared list must take rows again from the start.
    f.list.Add("again");
    EXPECT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 1);

    HWND combo = ctl(f.combo);
    f.combo.Add("C:\\ system", 2);
    f.combo.Add("D:\\ " + kNonAscii, 1);
    f.combo.select(1);
    ASSERT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 1);
    // The picture follows the second argument of Add: 2 gives image 1, and 1 gives image 0.
    const int images[] = {1, 0};  // the system drive's picture, then the plain one
    for (int i = 0; i < 2; ++i) {
        wchar_t buf[256] = {};
        COMBOBOXEXITEMW item{};
        item.mask = CBEIF_TEXT | CBEIF_IMAGE;
        item.iItem = i;
        item.pszText = buf;
        item.cchTextMax = 256;
        // The combo is of the extended kind, which has its own message for reading a row's text
        // and picture together.
        ASSERT_TRUE(SendMessageW(combo, CBEM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item)));
        EXPECT_EQ(win32ui::narrow(buf), f.combo.entries()[static_cast<std::size_t>(i)].text);
        EXPECT_EQ(item.iImage, images[i]);
    }
    EXPECT_NE(SendMessageW(combo, CBEM_GETIMAGELIST, 0, 0), 0);
    f.combo.Clear();
    EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 0);
}

// Answers the next message or input box from inside its own loop, as a user would.
struct Answer {
    // All state is static because a timer procedure is given no pointer of the caller's. So only
    // one answer can be armed at a time.
    static inline std::wstring windowClass;
    static inline int button = 0;
    static inline std::wstring typed;
    static inline bool ownerWasDisabled = false;
    static inline HWND owner = nullptr;
    static inline std::wstring seenText;
    static void CALLBACK onTimer(HWND, UINT, UINT_PTR id, DWORD) {
        HWND box = FindWindowW(windowClass.c_str(), nullptr);
        // The box is not up yet: the timer is left running and looks again at its next tick.
        if (box == nullptr || !IsWindowVisible(box)) return;
        // Ended before the answer is given, so that a box is answered once and the next one is
        // left to its own timer.
        KillTimer(nullptr, id);
        ownerWasDisabled = owner != nullptr && !IsWindowEnabled(owner);
        seenText.clear();
        // Gathers the texts of all child windows, with a bar after each, so a test can search for
        // the message without knowing which control shows it.
        EnumChildWindows(
            box,
            [](HWND c, LPARAM) -> BOOL {
                wchar_t buf[512] = {};
                GetWindowTextW(c, buf, 512);
                seenText += buf;
                seenText += L"|";
                return TRUE;
            },
            0);
        if (!typed.empty()) {
            // 100 is the id of the input box's text field. With nothing to type the field keeps
            // its default.
            SetWindowTextW(GetDlgItem(box, 100), typed.c_str());
        }
        // Posted and not sent, so this procedure has returned before the box acts on the button
        // and closes.
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    }
    // Has to be called before the box is opened, since that call blocks. Without a window the
    // system chooses the timer's id itself and passes it to onTimer, which needs it to end the
    // timer.
    static void arm(const wchar_t* cls, int answer, HWND ownerWindow, const std::wstring& text = L"") {
        windowClass = cls;
        button = answer;
        typed = text;
        owner = ownerWindow;
        ownerWasDisabled = false;
        SetTimer(nullptr, 0, 50, &Answer::onTimer);
    }
};

TEST_F(Win32Fixture, MessageBoxesWaitForTheAnswerWhileTimersGoOn) {
    auto& f = sample();
    int ticks = 0;
    f.ticker.onTimer = [&] { ++ticks; };
    f.ticker.setInterval(20);
    f.ticker.setEnabled(true);
    // "#32770" is the system's own class for dialogs, which message boxes use.
    Answer::arm(L"#32770", IDNO, win(f));
    Sleep(200);  // the answer comes no sooner than a few ticks
    EXPECT_EQ(tk->MsgBox("Stop the pass?", vbYesNo + vbQuestion, ""), vbNo);
    // The test does not yield between enabling the timer and opening the box, so any tick counted
    // here came from the box's loop.
    EXPECT_GE(ticks, 1) << "the box's own loop delivers the form's timers";
    EXPECT_TRUE(Answer::ownerWasDisabled);
    EXPECT_NE(Answer::seenText.find(L"Stop the pass?"), std::wstring::npos);
    Answer::arm(L"#32770", IDYES, win(f));
    EXPECT_EQ(tk->MsgBox("Again?", vbYesNo + vbQuestion, "Title"), vbYes);
    Answer::arm(L"#32770", IDOK, win(f));
    EXPECT_EQ(tk->MsgBox(kNonAscii, vbOKOnly + vbExclamation, ""), vbOK);
    EXPECT_NE(Answer::seenText.find(win32ui::widen(kNonAscii)), std::wstring::npos);
    // The owner must be usable again once the last box is answered.
    EXPECT_TRUE(IsWindowEnabled(win(f)));
}

TEST_F(Win32Fixture, InputBoxGivesTheTextOrEmptyWhenCancelled) {
    auto& f = sample();
    Answer::arm(L"TidewellInput", IDOK, win(f), win32ui::widen(kNonAscii));
    EXPECT_EQ(tk->InputBox("Name the job", "Job", "default"), kNonAscii);
    EXPECT_TRUE(Answer::ownerWasDisabled);
    EXPECT_NE(Answer::seenText.find(L"Name the job"), std::wstring::npos);
    EXPECT_TRUE(IsWindowEnabled(win(f))) << "enabled again";
    // With no text to type the field is left as it is, and OK returns the default.
    Answer::arm(L"TidewellInput", IDOK, win(f));
    EXPECT_EQ(tk->InputBox("Keep it", "Job", "default"), "default");
    // Text is typed here as well, so the empty result shows that cancelling discards it.
    Answer::arm(L"TidewellInput", IDCANCEL, win(f), L"typed");
    EXPECT_EQ(tk->InputBox("Name the job", "Job", "default"), "");
}

TEST_F(Win32Fixture, AModalFormRunsANestedLoopWithItsOwnerDisabled) {
    auto& f = sample();
    SampleForm dialog;
    bool ownerDisabled = false, dialogEnabled = false;
    int ticks = 0;
    dialog.ticker.setInterval(20);
    // The first two ticks only count. The third one notes which windows are enabled and hides the
    // dialog, which ends the modal loop from inside.
    dialog.ticker.onTimer = [&] {
        if (++ticks < 3) return;
        ownerDisabled = !IsWindowEnabled(win(f));
        dialogEnabled = IsWindowEnabled(win(dialog)) != FALSE;
        tk->Hide(dialog);
    };
    dialog.ticker.setEnabled(true);
    tk->Show(dialog, true);  // returns once the dialog is hidden
    // No tick may come in between hiding the dialog and returning from Show.
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(dialog.visible());
    EXPECT_TRUE(ownerDisabled);
    EXPECT_TRUE(dialogEnabled);
    EXPECT_TRUE(IsWindowEnabled(win(f)));
    EXPECT_FALSE(IsWindowVisible(win(dialog)));
    // Hiding ended the loop but kept the dialog loaded with its window, so it is unloaded before
    // the local goes.
    tk->Unload(dialog);
}

TEST_F(Win32Fixture, TheCloseBoxAsksTheFormAndAClickMayUnloadItsOwnWindow) {
    auto& f = sample();
    f.refuseClose = true;
    SendMessageW(win(f), WM_CLOSE, 0, 0);
    // The form refuses, yet it must have been asked, and with the close box as the origin.
    EXPECT_EQ(f.queryMode, vbFormControlMenu);
    EXPECT_TRUE(f.loaded());
    EXPECT_TRUE(IsWindowVisible(win(f)));

    // A second form whose button unloads it: its window goes once the click is over.
    SampleForm other;
    tk->Show(other);
    // Kept because the toolkit no longer gives out this window once the form is unloaded. From
    // then on it is used only with IsWindow.
    HWND otherWindow = win(other);
    bool stillThere = false;
    // Even a yield within the handler must not destroy the window, because the button's click is
    // still being handled further up the stack.
    other.go.onClick = [&] {
        tk->Unload(other);
        tk->DoEvents();
        stillThere = IsWindow(otherWindow) != FALSE;
    };
    SendMessageW(ctl(other.go), BM_CLICK, 0, 0);
    EXPECT_TRUE(stillThere) << "not destroyed under its own click";
    // The first yield after the click carries out the postponed destruction.
    tk->DoEvents();
    EXPECT_FALSE(IsWindow(otherWindow));
    EXPECT_FALSE(other.loaded());
    // Shown again, it gets a fresh window.
    tk->Show(other);
    EXPECT_NE(win(other), nullptr);
    EXPECT_TRUE(IsWindowVisible(win(other)));
    tk->Unload(other);

    // The session's end asks with its own origin; a refusal holds it up.
    EXPECT_EQ(SendMessageW(win(f), WM_QUERYENDSESSION, 0, 0), FALSE);
    EXPECT_EQ(f.queryMode, vbAppWindows);
    EXPECT_TRUE(f.loaded());

    f.refuseClose = false;
    // Agreeing only answers the question; the form is still loaded and is closed by the WM_CLOSE
    // that follows.
    EXPECT_EQ(SendMessageW(win(f), WM_QUERYENDSESSION, 0, 0), TRUE);
    SendMessageW(win(f), WM_CLOSE, 0, 0);
    EXPECT_FALSE(f.loaded());
    EXPECT_TRUE(tk->endRequested()) << "the last window closed ends the program";
    // That end is for this toolkit's loops only.
    tk.reset();
    MSG m;
    // A WM_QUIT left in the thread's queue would end the loops of the next test's toolkit, as all
    // tests share the thread. PM_NOREMOVE only looks.
    EXPECT_FALSE(PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
}

TEST_F(Win32Fixture, TrayIconClickArrivesAsTheButtonDownMessage) {
    SampleForm job;
    // Names the form that receives the icon's clicks, which here is the sample form and not one of
    // the program's.
    tk->trayForm = job.name();
    tk->Show(job);
    EXPECT_TRUE(tk->trayMessage(0, "Tidewell " + kNonAscii));
    EXPECT_TRUE(tk->trayVisible());
    HWND tray = hw(tk->trayWindow());
    ASSERT_NE(tray, nullptr);
    // The icon reports through this one callback message, with the mouse message in lParam.
    SendMessageW(tray, Win32Toolkit::kTrayCallback, 1, WM_MOUSEMOVE);
    EXPECT_EQ(job.moves, 0) << "plain pointer moves over the icon are not passed on";
    SendMessageW(tray, Win32Toolkit::kTrayCallback, 1, WM_LBUTTONDOWN);
    EXPECT_EQ(job.moves, 1);
    // The number 0x201 of the button down message, 513, arrives as a position in twips: 513 * 15 =
    // 7695. Being one fixed value, it does not depend on where the pointer is.
    EXPECT_FLOAT_EQ(job.lastX, static_cast<float>(0x201 * 15));
    // 1 changes the tip of an icon already shown, and 2 removes the icon.
    EXPECT_TRUE(tk->trayMessage(1, "Tidewell 50%"));
    EXPECT_TRUE(tk->trayMessage(2, ""));
    EXPECT_FALSE(tk->trayVisible());
    EXPECT_FALSE(tk->trayMessage(7, ""));
    tk->Unload(job);
}

TEST_F(Win32Fixture, PngFilesAreWritten) {
    win32ui::Image img;
    img.width = 3;
    img.height = 2;
    // One value per pixel, row after row from the top, with red in the highest of the three bytes
    // used.
    img.pixels = {0xFF0000, 0x00FF00, 0x0000FF, 0, 0xFFFFFF, 0x123456};
    const std::string path = (std::filesystem::temp_directory_path() / "tw_png_test.png").string();
    ASSERT_TRUE(win32ui::writePng(img, path));
    // Signature 8, header chunk 25 and end chunk 12. The data chunk adds 12 of framing to a stream
    // of 2 + 5 + 2 * 10 + 4 = 31 bytes: its header, one uncompressed block's header, two rows of a
    // filter byte and 3 * 3 colour bytes, and the checksum. That makes 88, so the size is exact
    // only while the data is stored uncompressed.
    EXPECT_EQ(std::filesystem::file_size(path), 8u + 25u + 12u + (2 + 5 + 2 * 10 + 4) + 12u);
    std::filesystem::remove(path);
    // An image without pixels is refused and the failure reported.
    EXPECT_FALSE(win32ui::writePng(win32ui::Image{}, path));
}

}  // namespace
}  // namespace tw::testing
