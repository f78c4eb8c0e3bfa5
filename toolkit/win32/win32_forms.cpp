// A form's window: built from its control models, laid out in twips at its DPI, painted, and
// its window procedure, which turns the system's messages into the models' events.
#include <algorithm>
#include <cstring>

#include "toolkit/win32/win32_impl.h"

namespace tw::platform::win32ui {

HBRUSH Win32Toolkit::Impl::brush(Color c) {
    auto it = brushes.find(c);
    if (it != brushes.end()) return it->second;
    HBRUSH b = CreateSolidBrush(cref(c));
    brushes.emplace(c, b);
    return b;
}

Color Win32Toolkit::Impl::faceColor() {
    const COLORREF c = GetSysColor(COLOR_BTNFACE);
    return rgb(GetRValue(c), GetGValue(c), GetBValue(c));
}

POINT Win32Toolkit::Impl::containerOffset(const Form& f, const Control& c) {
    POINT p{0, 0};
    const Control* at = &c;
    for (int guard = 0; guard < 8 && !at->container().empty(); ++guard) {
        const Control* holder = f.find(at->container());
        if (holder == nullptr || holder == at) break;
        p.x += holder->left();
        p.y += holder->top();
        at = holder;
    }
    return p;
}

int Win32Toolkit::Impl::nesting(const Form& f, const Control& c) {
    int n = 0;
    const Control* at = &c;
    for (; n < 8 && !at->container().empty(); ++n) {
        const Control* holder = f.find(at->container());
        if (holder == nullptr || holder == at) break;
        at = holder;
    }
    return n;
}

RECT Win32Toolkit::Impl::placeTwips(const Form& f, const Control& c) {
    const POINT o = containerOffset(f, c);
    return RECT{o.x + c.left(), o.y + c.top(), o.x + c.left() + c.width(), o.y + c.top() + c.height()};
}

RECT Win32Toolkit::Impl::placePx(const Rendered& r, const Control& c) const {
    const RECT t = placeTwips(*r.form, c);
    return RECT{r.px(t.left), r.px(t.top), r.px(t.left) + r.px(c.width()), r.px(t.top) + r.px(c.height())};
}

Color Win32Toolkit::Impl::backgroundUnder(const Rendered& r, const Control& c) const {
    const Form& f = *r.form;
    const RECT me = placeTwips(f, c);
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
    if (!c.container().empty()) {
        const Control* holder = f.find(c.container());
        if (holder != nullptr && holder->kind() == ControlKind::PictureBox) return holder->backColor();
    }
    return found;
}

HFONT Win32Toolkit::Impl::makeFont(UINT dpi, const std::string& face, int pointsTimes10, int pixelsAt96) {
    LOGFONTW lf{};
    lf.lfHeight = pointsTimes10 > 0 ? -MulDiv(pointsTimes10, static_cast<int>(dpi), 720)
                                    : -MulDiv(pixelsAt96, static_cast<int>(dpi), 96);
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    const std::wstring name = widen(face.empty() ? std::string("Tahoma") : face);
    wcsncpy(lf.lfFaceName, name.c_str(), LF_FACESIZE - 1);
    return CreateFontIndirectW(&lf);
}

Rendered& Win32Toolkit::Impl::render(Form& f) {
    auto it = rendered.find(&f);
    if (it != rendered.end()) return *it->second;
    auto r = std::make_unique<Rendered>();
    r->form = &f;
    Rendered& ref = *r;
    rendered.emplace(&f, std::move(r));
    build(ref);
    return ref;
}

void Win32Toolkit::Impl::watchLoadedForms() {
    for (Form* f : tk.loadedForms()) render(*f);
}

void Win32Toolkit::Impl::build(Rendered& r) {
    Form& f = *r.form;
    // The designed client area; a form without one is as large as what it holds.
    int cw = f.clientWidth, ch = f.clientHeight;
    if (cw <= 0 || ch <= 0) {
        for (const Control* c : f.controls()) {
            if (!c->container().empty() || c->kind() == ControlKind::MenuItem ||
                c->kind() == ControlKind::Timer)
                continue;
            if (f.clientWidth <= 0) cw = std::max(cw, c->left() + c->width());
            if (f.clientHeight <= 0) ch = std::max(ch, c->top() + c->height());
        }
    }
    r.clientTwipsW = std::max(cw, 120 * kTwipsPerPixel);
    r.clientTwipsH = std::max(ch, 40 * kTwipsPerPixel);

    r.hwnd = CreateWindowExW(0, kFormClass, widen(f.caption()).c_str(), formStyle(), CW_USEDEFAULT,
                             CW_USEDEFAULT, 200, 100, nullptr, nullptr, instance(), &r);
    r.dpi = dpiOfWindow(r.hwnd);
    r.font = makeFont(r.dpi, "", 0, kFontPx);

    UINT next = kFirstId;
    for (Control* c : f.controls()) {
        Bound& b = r.bound[c];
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
    std::stable_sort(holders.begin(), holders.end(),
                     [&f](Control* a, Control* b) { return nesting(f, *a) > nesting(f, *b); });
    for (Control* c : holders) {
        SetWindowPos(r.bound[c].hwnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    rebuildMenu(r);
    for (Control* c : f.controls()) apply(r, *c);
    applyForm(r);

    // The binding's observer; a form keeps at most one, so an earlier one is called first.
    auto previous = f.onChanged;
    r.previousObserver = previous;
    f.onChanged = [this, previous, &r](Form& form, Control* c) {
        if (previous) previous(form, c);
        if (c == nullptr) {
            applyForm(r);
        } else {
            apply(r, *c);
        }
    };
}

void Win32Toolkit::Impl::rebuildMenu(Rendered& r) {
    HMENU bar = nullptr;
    for (Control* c : r.form->controls()) {
        if (c->kind() != ControlKind::MenuItem || !c->visible()) continue;
        if (bar == nullptr) bar = CreateMenu();
        AppendMenuW(bar, MF_STRING | (c->enabled() ? MF_ENABLED : MF_GRAYED), r.bound[c].id,
                    widen(c->caption()).c_str());
    }
    HMENU old = r.menu;
    r.menu = bar;
    SetMenu(r.hwnd, bar);
    if (old != nullptr) DestroyMenu(old);
    DrawMenuBar(r.hwnd);
}

void Win32Toolkit::Impl::applyForm(Rendered& r) {
    Form& f = *r.form;
    const bool wasUpdating = r.updating;
    r.updating = true;
    const std::wstring caption = widen(f.caption());
    if (windowText(r.hwnd) != caption) SetWindowTextW(r.hwnd, caption.c_str());
    // A form's width and height are its outer size, title bar, menu and borders included; a
    // form that shrinks its height shows the top of its client area.
    RECT want{0, 0, r.px(r.clientTwipsW), r.px(r.clientTwipsH)};
    adjustForDpi(want, formStyle(), r.menu != nullptr, r.dpi);
    const int w = f.width() > 0 ? r.px(f.width()) : want.right - want.left;
    const int h = f.height() > 0 ? r.px(f.height()) : want.bottom - want.top;
    RECT now;
    GetWindowRect(r.hwnd, &now);
    UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
    int x = now.left, y = now.top;
    if (f.left() != 0 || f.top() != 0) {
        x = r.px(f.left());
        y = r.px(f.top());
    } else {
        flags |= SWP_NOMOVE;
    }
    if (!IsIconic(r.hwnd) &&
        (now.right - now.left != w || now.bottom - now.top != h || x != now.left || y != now.top)) {
        SetWindowPos(r.hwnd, nullptr, x, y, w, h, flags);
    }
    if (f.visible() && IsWindowVisible(r.hwnd)) {
        const bool minimized = IsIconic(r.hwnd) != FALSE;
        if (f.windowState() == vbMinimized && !minimized) ShowWindow(r.hwnd, SW_MINIMIZE);
        if (f.windowState() == vbNormal && minimized) ShowWindow(r.hwnd, SW_RESTORE);
    }
    r.updating = wasUpdating;
}

void Win32Toolkit::Impl::relayout(Rendered& r, UINT dpi) {
    r.dpi = dpi;
    HFONT old = r.font;
    r.font = makeFont(dpi, "", 0, kFontPx);
    for (auto& [c, b] : r.bound) {
        if (b.hwnd == nullptr) continue;
        if (b.ownFont != nullptr) {
            DeleteObject(b.ownFont);
            b.ownFont = makeFont(dpi, static_cast<const TextBox*>(c)->fontName, 80, 0);
        }
        SendMessageW(b.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(b.ownFont ? b.ownFont : r.font), TRUE);
    }
    if (old != nullptr) DeleteObject(old);
    for (Control* c : r.form->controls()) apply(r, *c);
    applyForm(r);
    InvalidateRect(r.hwnd, nullptr, TRUE);
}

void Win32Toolkit::Impl::paintForm(Rendered& r, HDC dc) {
    RECT client;
    GetClientRect(r.hwnd, &client);
    FillRect(dc, &client, brush(faceColor()));
    for (const Control* c : r.form->controls()) {
        if (c->kind() != ControlKind::Shape || !c->visible()) continue;
        const RECT rc = placePx(r, *c);
        FillRect(dc, &rc, brush(c->backColor()));
        HBRUSH edge = brush(static_cast<const Shape*>(c)->borderColor);
        FrameRect(dc, &rc, edge);
    }
}

void Win32Toolkit::Impl::command(Rendered& r, WPARAM w, LPARAM l) {
    const UINT id = LOWORD(w);
    const UINT code = HIWORD(w);
    auto it = r.byId.find(id);
    if (it == r.byId.end()) return;
    Control& c = *it->second;
    if (r.updating) return;
    switch (c.kind()) {
        case ControlKind::MenuItem:
            c.click();
            break;
        case ControlKind::CommandButton:
            if (code == BN_CLICKED) c.click();
            break;
        case ControlKind::CheckBox:
            if (code == BN_CLICKED) {
                c.click();
                if (rendered.count(r.form) && rendered[r.form].get() == &r) apply(r, c);
            }
            break;
        case ControlKind::OptionButton:
            if (code == BN_CLICKED) {
                Form* f = r.form;
                c.click();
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
                b.shownText = text;
                static_cast<TextBox&>(c).setText(narrow(text));
            }
            break;
        case ControlKind::ImageCombo:
            if (code == CBN_SELCHANGE) {
                const int i = static_cast<int>(SendMessageW(r.bound[&c].hwnd, CB_GETCURSEL, 0, 0));
                if (i >= 0) static_cast<ImageCombo&>(c).choose(i);
            }
            break;
        default:
            break;
    }
}

void Win32Toolkit::Impl::timer(Rendered& r, UINT_PTR id) {
    auto it = r.byId.find(static_cast<UINT>(id));
    if (it == r.byId.end() || it->second->kind() != ControlKind::Timer) return;
    Bound& b = r.bound[it->second];
    // A tick that yields does not run its own timer again inside itself.
    if (b.ticking || !r.form->loaded()) return;
    b.ticking = true;
    Form* f = r.form;
    static_cast<Timer*>(it->second)->tick();
    if (rendered.count(f) && rendered[f].get() == &r) b.ticking = false;
}

void Win32Toolkit::Impl::destroyRetired() {
    if (depth != 0) return;
    auto gone = std::move(retired);
    retired.clear();
    for (auto& r : gone) destroy(*r);
}

void Win32Toolkit::Impl::destroy(Rendered& r) {
    SetWindowLongPtrW(r.hwnd, GWLP_USERDATA, 0);
    for (auto& [c, b] : r.bound) {
        if (b.hwnd != nullptr) SetWindowLongPtrW(b.hwnd, GWLP_USERDATA, 0);
        if (b.hwnd != nullptr && c->kind() == ControlKind::Label)
            RemoveWindowSubclass(b.hwnd, labelSubclass, 1);
        if (b.hwnd != nullptr && c->kind() == ControlKind::Frame)
            RemoveWindowSubclass(b.hwnd, frameSubclass, 1);
    }
    DestroyWindow(r.hwnd);  // children and the menu go with it
    for (auto& [c, b] : r.bound) {
        if (b.buffer != nullptr) DeleteObject(b.buffer);
        if (b.ownFont != nullptr) DeleteObject(b.ownFont);
    }
    if (r.font != nullptr) DeleteObject(r.font);
}

LRESULT CALLBACK Win32Toolkit::Impl::formProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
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
    if (self->depth == 0) self->destroyRetired();
    return result;
}

bool Win32Toolkit::Impl::formMessage(Rendered& r, HWND h, UINT msg, WPARAM w, LPARAM l, LRESULT& result) {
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
            f.Form_QueryUnload(cancel, vbAppWindows);
            result = cancel ? FALSE : TRUE;
            return true;
        }
        case WM_ENDSESSION:
            if (w != FALSE) tk.Unload(f, vbAppWindows);
            return true;
        case WM_ERASEBKGND:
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
            paintForm(r, reinterpret_cast<HDC>(w));
            return true;
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORBTN: {
            auto* b = reinterpret_cast<Bound*>(GetWindowLongPtrW(reinterpret_cast<HWND>(l), GWLP_USERDATA));
            if (b == nullptr || b->control->kind() == ControlKind::TextBox) return false;
            HDC dc = reinterpret_cast<HDC>(w);
            const Color back = backgroundUnder(r, *b->control);
            SetTextColor(dc, cref(b->control->foreColor()));
            SetBkColor(dc, cref(back));
            SetBkMode(dc, OPAQUE);
            result = reinterpret_cast<LRESULT>(brush(back));
            return true;
        }
        case WM_DRAWITEM: {
            auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(l);
            auto* b = reinterpret_cast<Bound*>(GetWindowLongPtrW(d->hwndItem, GWLP_USERDATA));
            if (b == nullptr || d->CtlType != ODT_STATIC) return false;
            drawLamp(*d, *b);
            result = TRUE;
            return true;
        }
        case WM_MOUSEMOVE:
            f.Form_MouseMove(buttonMask(w), shiftMask(w),
                             static_cast<float>(r.twips(static_cast<short>(LOWORD(l)))),
                             static_cast<float>(r.twips(static_cast<short>(HIWORD(l)))));
            return true;
        case WM_SETCURSOR:
            if (LOWORD(l) == HTCLIENT &&
                (tk.mousePointer() == vbHourglass || f.mousePointer() == vbHourglass)) {
                SetCursor(LoadCursorW(nullptr, IDC_WAIT));
                result = TRUE;
                return true;
            }
            return false;
        case WM_SIZE:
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

void Win32Toolkit::Impl::placeOnFirstShow(Rendered& r) {
    if (r.placed) return;
    r.placed = true;
    const Form& f = *r.form;
    if (f.left() != 0 || f.top() != 0) return;  // the form says where it goes
    HWND owner = GetActiveWindow();
    if (owner == r.hwnd || (owner != nullptr && !IsWindowVisible(owner))) owner = nullptr;
    for (auto it = rendered.begin(); owner == nullptr && it != rendered.end(); ++it)
        if (it->second.get() != &r && IsWindowVisible(it->second->hwnd) && !IsIconic(it->second->hwnd))
            owner = it->second->hwnd;
    RECT area{};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    RECT over = area;
    if (owner != nullptr) GetWindowRect(owner, &over);
    RECT me;
    GetWindowRect(r.hwnd, &me);
    const int w = me.right - me.left, h = me.bottom - me.top;
    // Centred over it, and kept on the work area.
    int x = (over.left + over.right - w) / 2, y = (over.top + over.bottom - h) / 2;
    x = std::max<int>(area.left, std::min<int>(x, area.right - w));
    y = std::max<int>(area.top, std::min<int>(y, area.bottom - h));
    SetWindowPos(r.hwnd, nullptr, x, y, 0, 0, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSIZE);
}

}  // namespace tw::platform::win32ui
