// Message boxes, the input box and modal forms: each runs a loop of its own with the other
// windows disabled.
#include <algorithm>
#include <cstring>

#include "toolkit/win32/win32_impl.h"

namespace tw::platform::win32ui {

LRESULT CALLBACK Win32Toolkit::Impl::inputProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* s = reinterpret_cast<InputState*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
        s = static_cast<InputState*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
    }
    if (s != nullptr) {
        if (msg == WM_COMMAND && (LOWORD(w) == IDOK || LOWORD(w) == IDCANCEL)) {
            s->accepted = LOWORD(w) == IDOK;
            if (s->accepted) s->text = windowText(s->edit);
            s->done = true;
            return 0;
        }
        if (msg == WM_CLOSE) {
            s->done = true;
            return 0;
        }
    }
    return DefWindowProcW(h, msg, w, l);
}

HWND Win32Toolkit::Impl::activeOwner() const {
    HWND a = GetActiveWindow();
    if (a != nullptr) return a;
    for (auto& [f, r] : rendered)
        if (IsWindowVisible(r->hwnd)) return r->hwnd;
    return nullptr;
}

std::vector<HWND> Win32Toolkit::Impl::disableOthers(HWND except) {
    std::vector<HWND> disabled;
    for (auto& [f, r] : rendered) {
        if (r->hwnd == except || !IsWindowEnabled(r->hwnd)) continue;
        EnableWindow(r->hwnd, FALSE);
        disabled.push_back(r->hwnd);
    }
    return disabled;
}

void Win32Toolkit::Impl::enableAgain(const std::vector<HWND>& windows) {
    for (HWND h : windows)
        if (IsWindow(h)) EnableWindow(h, TRUE);
}

int Win32Toolkit::MsgBox(const std::string& prompt, int style, const std::string& title) {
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
    const int pressed =
        MessageBoxW(impl_->activeOwner(), widen(prompt).c_str(),
                    widen(title.empty() ? app.title : title).c_str(), flags | MB_SETFOREGROUND);
    if ((style & 0x7) != vbYesNo) return vbOK;
    return pressed == IDYES ? vbYes : vbNo;
}

std::string Win32Toolkit::InputBox(const std::string& prompt, const std::string& title,
                                   const std::string& defaultText) {
    Impl::InputState state;
    const int dpi = systemDpi();
    auto s = [dpi](int v) { return MulDiv(v, dpi, 96); };
    HWND owner = impl_->activeOwner();
    RECT frame{0, 0, s(360), s(130)};
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    AdjustWindowRectEx(&frame, style, FALSE, WS_EX_DLGMODALFRAME);
    const int w = frame.right - frame.left, h = frame.bottom - frame.top;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    HWND box =
        CreateWindowExW(WS_EX_DLGMODALFRAME, kInputClass, widen(title.empty() ? app.title : title).c_str(),
                        style, x, y, w, h, owner, nullptr, instance(), &state);
    if (box == nullptr) return {};
    HFONT font = impl_->makeFont(static_cast<UINT>(dpi), "", 0, kFontPx);
    auto add = [&](const wchar_t* cls, const std::wstring& text, DWORD st, int id, int l, int t, int cw,
                   int ch, DWORD ex = 0) {
        HWND c = CreateWindowExW(ex, cls, text.c_str(), WS_CHILD | WS_VISIBLE | st, s(l), s(t), s(cw), s(ch),
                                 box, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance(), nullptr);
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        return c;
    };
    std::wstring shownPrompt = widen(prompt);
    add(L"Static", crlf(shownPrompt), SS_LEFT | SS_NOPREFIX, -1, 10, 10, 250, 70);
    add(L"Button", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK, 270, 10, 80, 24);
    add(L"Button", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL, 270, 40, 80, 24);
    state.edit =
        add(L"Edit", widen(defaultText), WS_TABSTOP | ES_AUTOHSCROLL, 100, 10, 95, 340, 22, WS_EX_CLIENTEDGE);
    SendMessageW(state.edit, EM_SETSEL, 0, -1);

    const auto disabled = impl_->disableOthers(box);
    ++impl_->modalDepth;
    ShowWindow(box, SW_SHOW);
    SetForegroundWindow(box);
    SetFocus(state.edit);
    while (!state.done && !endRequested() && IsWindow(box)) {
        if (!impl_->pump(true, box)) break;
    }
    --impl_->modalDepth;
    Impl::enableAgain(disabled);
    if (IsWindow(box)) {
        SetWindowLongPtrW(box, GWLP_USERDATA, 0);
        DestroyWindow(box);
    }
    DeleteObject(font);
    if (owner != nullptr && IsWindow(owner)) SetActiveWindow(owner);
    return state.accepted ? narrow(state.text) : std::string();
}

void Win32Toolkit::runModal(Form& f) {
    HWND own = impl_->render(f).hwnd;
    const auto disabled = impl_->disableOthers(own);
    ++impl_->modalDepth;
    while (f.visible() && f.loaded() && !endRequested()) {
        if (!impl_->pump(true)) break;
        impl_->destroyRetired();
    }
    --impl_->modalDepth;
    Impl::enableAgain(disabled);
}

}  // namespace tw::platform::win32ui
