// The notification-area icon and the pictures drawn in code (the program's icon, the drive
// images).
#include <algorithm>
#include <cstring>

#include "toolkit/win32/win32_impl.h"

namespace tw::platform::win32ui {

LRESULT CALLBACK Win32Toolkit::Impl::trayProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (self == nullptr) return DefWindowProcW(h, msg, w, l);
    if (msg == kTrayCallback) {
        const UINT mouse = static_cast<UINT>(l);
        if (mouse != WM_MOUSEMOVE && mouse >= WM_MOUSEFIRST && mouse <= WM_MOUSELAST) {
            {
                Depth d(*self);
                self->trayMouse(mouse);
            }
            if (self->depth == 0) self->destroyRetired();
        }
        return 0;
    }
    if (msg == WM_TIMER && w == kWatchTimer) {
        self->watchLoadedForms();
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

void Win32Toolkit::Impl::trayMouse(UINT message) {
    for (Form* f : tk.loadedForms()) {
        if (f->name() != tk.trayForm) continue;
        const int button =
            (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP || message == WM_LBUTTONDBLCLK)   ? 1
            : (message == WM_RBUTTONDOWN || message == WM_RBUTTONUP || message == WM_RBUTTONDBLCLK) ? 2
                                                                                                    : 0;
        // The icon's message number arrives in place of the horizontal pointer position.
        f->Form_MouseMove(button, 0, static_cast<float>(message * tk.twipsPerPixelX()), 0);
        return;
    }
}

bool Win32Toolkit::Impl::trayCall(DWORD what, const std::string& tip) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = trayHwnd;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayCallback;
    nid.hIcon = icon;
    const std::wstring t = widen(tip);
    wcsncpy(nid.szTip, t.c_str(), sizeof(nid.szTip) / sizeof(nid.szTip[0]) - 1);
    return Shell_NotifyIconW(what, &nid) != FALSE;
}

HBITMAP Win32Toolkit::Impl::canvas(HDC screen, int w, int h, std::uint32_t** bits) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* p = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &p, nullptr, 0);
    *bits = static_cast<std::uint32_t*>(p);
    return bmp;
}

HICON Win32Toolkit::Impl::makeIcon() {
    constexpr int n = 32;
    HDC screen = GetDC(nullptr);
    std::uint32_t* bits = nullptr;
    HBITMAP color = canvas(screen, n, n, &bits);
    ReleaseDC(nullptr, screen);
    if (color == nullptr) return LoadIconW(nullptr, IDI_APPLICATION);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const bool edge = x < 2 || y < 2 || x >= n - 2 || y >= n - 2;
            bits[y * n + x] = 0xFF000000u | (edge ? 0x8298B9u : 0x282830u);
        }
    const int heights[] = {6, 10, 14, 18, 22, 22, 22};
    for (int i = 0; i < 7; ++i) {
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
    DeleteObject(color);
    DeleteObject(mask);
    return made != nullptr ? made : LoadIconW(nullptr, IDI_APPLICATION);
}

HIMAGELIST Win32Toolkit::Impl::drives() {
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
                    const std::uint32_t grey = static_cast<std::uint32_t>(220 - (y - 5) * 10);
                    p = edge ? 0xFF464646u : 0xFF000000u | grey << 16 | grey << 8 | grey;
                    if (y == 10 && x >= 3 && x <= 9) p = 0xFF5A5A5Au;
                    if (y >= 9 && y <= 10 && x >= 11 && x <= 12) p = 0xFF00C800u;
                    if (kind == 1 && y >= 6 && y <= 7 && x >= 2 && x <= 13) p = 0xFF1E50C8u;
                }
                bits[y * n + x] = p;
            }
        ImageList_Add(driveImages, bmp, nullptr);
        DeleteObject(bmp);
    }
    ReleaseDC(nullptr, screen);
    return driveImages;
}

void Win32Toolkit::trayAdd(const std::string& tip) {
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

}  // namespace tw::platform::win32ui
