// The binding's window classes and its message loop: the classes are registered once per toolkit,
// every loop (the program's, a yield, a modal form's) takes its messages through pump or run; and
// what the tests read back (windows, buffers, pictures of the screen).
#include <algorithm>
#include <cstring>

#include "toolkit/win32/win32_impl.h"

namespace tw::platform::win32ui {

Win32Toolkit::Impl* Win32Toolkit::Impl::self = nullptr;

bool Win32Toolkit::Impl::pump(bool wait, HWND dialog) {
    MSG m;
    if (wait) {
        const BOOL got = GetMessageW(&m, nullptr, 0, 0);
        if (got == 0) {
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
    HWND target = dialog != nullptr ? dialog : GetAncestor(m.hwnd, GA_ROOT);
    if (target != nullptr && IsDialogMessageW(target, &m)) return true;
    TranslateMessage(&m);
    DispatchMessageW(&m);
    return true;
}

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

std::string Win32Toolkit::shownToolTip(const Control& c) const {
    auto it = impl_->rendered.find(&c.owner());
    if (it == impl_->rendered.end() || it->second->tips == nullptr) return {};
    auto b = it->second->bound.find(&c);
    if (b == it->second->bound.end() || b->second.hwnd == nullptr) return {};
    wchar_t text[1024] = {};
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.hwnd = it->second->hwnd;
    ti.uId = reinterpret_cast<UINT_PTR>(b->second.hwnd);
    ti.lpszText = text;
    if (!SendMessageW(it->second->tips, TTM_GETTOOLINFOW, 0, reinterpret_cast<LPARAM>(&ti))) return {};
    ti.lpszText = text;
    SendMessageW(it->second->tips, TTM_GETTEXTW, 1024, reinterpret_cast<LPARAM>(&ti));
    return narrow(text);
}

Image Win32Toolkit::capture(Form& f) {
    Image out;
    Rendered& r = impl_->render(f);
    if (!IsWindowVisible(r.hwnd)) return out;
    SetWindowPos(r.hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(r.hwnd);
    RedrawWindow(r.hwnd, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    for (int i = 0; i < 20; ++i) {
        DoEvents();
        Sleep(10);
    }
    RECT at;
    GetWindowRect(r.hwnd, &at);
    const int w = at.right - at.left, h = at.bottom - at.top;
    if (w <= 0 || h <= 0) return out;
    HDC screen = GetDC(nullptr);
    std::uint32_t* bits = nullptr;
    HBITMAP bmp = Impl::canvas(screen, w, h, &bits);
    HDC mem = CreateCompatibleDC(screen);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, screen, at.left, at.top, SRCCOPY | CAPTUREBLT);
    GdiFlush();
    out.width = w;
    out.height = h;
    out.pixels.resize(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) out.pixels[i] = bits[i] & 0xFFFFFFu;
    SelectObject(mem, old);
    DeleteDC(mem);
    DeleteObject(bmp);
    ReleaseDC(nullptr, screen);
    return out;
}

void Win32Toolkit::formShown(Form& f) {
    Rendered& r = impl_->render(f);
    for (Control* c : f.controls()) {
        if (c->kind() == ControlKind::Timer) impl_->apply(r, *c);
    }
    impl_->applyForm(r);
    impl_->placeOnFirstShow(r);
    if (f.windowState() == vbMinimized) {
        ShowWindow(r.hwnd, SW_SHOWMINIMIZED);
    } else {
        // A window brought back from the tray was minimised when it was hidden.
        ShowWindow(r.hwnd, IsIconic(r.hwnd) ? SW_RESTORE : SW_SHOW);
        SetForegroundWindow(r.hwnd);
    }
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

}  // namespace tw::platform::win32ui
