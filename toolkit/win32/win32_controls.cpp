// Each control family as the system's own control: created, brought up to date from its model,
// and the picture box and lamps, which the binding paints itself.
#include <algorithm>
#include <cstring>

#include "toolkit/win32/win32_impl.h"

namespace tw::platform::win32ui {

// Makes a child window without WS_VISIBLE and with a temporary 10 by 10 size; apply() later places
// and shows it. The window keeps the address of b, so b must stay where it is while the window
// lives. The class is compared by pointer, not by text, so picture boxes must pass kPictureClass
// itself. Returns null when the system refuses the window.
HWND Win32Toolkit::Impl::child(Rendered& r, Bound& b, const wchar_t* cls, DWORD style, DWORD ex) {
    HWND h = CreateWindowExW(ex, cls, L"", WS_CHILD | WS_CLIPSIBLINGS | style, 0, 0, 10, 10, r.hwnd,
                             reinterpret_cast<HMENU>(static_cast<UINT_PTR>(b.id)), instance(),
                             cls == kPictureClass ? &b : nullptr);
    if (h == nullptr) return nullptr;
    // Picture boxes already got this pointer through the creation parameter, because their window
    // procedure receives messages before CreateWindowExW returns.
    SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&b));
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(r.font), FALSE);
    return h;
}

// Sends pointer moves over a label to the label's own handler, in label coordinates, or to the
// form when there is none. The static control still gets the message afterwards.
LRESULT CALLBACK Win32Toolkit::Impl::labelSubclass(HWND h, UINT msg, WPARAM w, LPARAM l, UINT_PTR,
                                                   DWORD_PTR data) {
    if (msg == WM_MOUSEMOVE) {
        auto* b = reinterpret_cast<Bound*>(data);
        Rendered& r = *b->rendered;
        // The halves of the parameter are signed: a pointer one pixel left of the label arrives as
        // 65535 and must be read as -1.
        const float x = static_cast<float>(r.twips(static_cast<short>(LOWORD(l))));
        const float y = static_cast<float>(r.twips(static_cast<short>(HIWORD(l))));
        if (b->control->onMouseMove) {
            b->control->onMouseMove(buttonMask(w), shiftMask(w), x, y);
        } else {
            // The form's own handler gets it, in its own coordinates.
            POINT p{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
            // For a label placed at pixel (40, 20) in the form, a move at (3, 5) becomes (43, 25).
            MapWindowPoints(h, r.hwnd, &p, 1);
            r.form->Form_MouseMove(buttonMask(w), shiftMask(w), static_cast<float>(r.twips(p.x)),
                                   static_cast<float>(r.twips(p.y)));
        }
    }
    return DefSubclassProc(h, msg, w, l);
}

// Paints a frame in one go: the background first, then the group box drawn over it by its own
// code. A group box draws just its border and caption, so the area between them has to be filled
// here.
LRESULT CALLBACK Win32Toolkit::Impl::frameSubclass(HWND h, UINT msg, WPARAM w, LPARAM l, UINT_PTR,
                                                   DWORD_PTR data) {
    // Claims the erasing is done, since the paint below fills the background itself; erasing
    // separately would flicker.
    if (msg == WM_ERASEBKGND) return 1;
    if (msg == WM_PAINT && self != nullptr) {
        auto* b = reinterpret_cast<Bound*>(data);
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(h, &ps);
        RECT client;
        GetClientRect(h, &client);
        FillRect(dc, &client, self->brush(self->backgroundUnder(*b->rendered, *b->control)));
        // Asks the original control to draw into the same device context, over the fresh
        // background. Passing WM_PAINT on instead would make it begin a paint of its own.
        DefSubclassProc(h, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
        EndPaint(h, &ps);
        return 0;
    }
    return DefSubclassProc(h, msg, w, l);
}

void Win32Toolkit::Impl::create(Rendered& r, Bound& b) {
    Control& c = *b.control;
    switch (c.kind()) {
        case ControlKind::MenuItem:
        case ControlKind::Shape:
            break;  // the menu bar, and the form's own painting
        // Needs no window: apply() runs it as a timer of the form's window.
        case ControlKind::Timer:
            break;
        case ControlKind::Label: {
            // Without SS_NOTIFY a static control lets the mouse through to its parent, and
            // labelSubclass would see no moves.
            DWORD style = SS_NOTIFY;
            if (isLamp(c)) {
                // An owner-drawn label has its parent asked to paint it, which is the request
                // drawLamp() answers.
                style |= SS_OWNERDRAW;
            } else {
                // Labels taller than 510 twips (34 pixels at 15 twips each) wrap their text; at
                // 510 or less the text is not wrapped.
                style |= c.height() > 2 * 255 ? SS_LEFT : SS_LEFTNOWORDWRAP;
                // Shows an ampersand as it is instead of underlining the letter after it.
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
            // Not automatic either: the model keeps the buttons of a group exclusive, and apply()
            // shows each one's value.
            b.hwnd = child(r, b, L"Button", WS_TABSTOP | BS_RADIOBUTTON);
            break;
        case ControlKind::TextBox: {
            auto& box = static_cast<TextBox&>(c);
            DWORD style = WS_TABSTOP | WS_BORDER;
            style |=
                box.multiLine ? (ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL | ES_WANTRETURN) : ES_AUTOHSCROLL;
            b.hwnd = child(r, b, L"Edit", style, WS_EX_CLIENTEDGE);
            // Zero stands for the largest limit the control supports, so long text is not held to
            // the default length.
            SendMessageW(b.hwnd, EM_SETLIMITTEXT, 0, 0);
            if (!box.fontName.empty()) {
                // Replaces the form's font that child() has set. The handle stays in b.ownFont
                // because the edit control does not take ownership of it.
                b.ownFont = makeFont(r.dpi, box.fontName, 80, 0);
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
            b.hwnd = child(
                r, b, WC_LISTVIEWW,
                WS_TABSTOP | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER);
            // The first value is a mask of the style bits to change, so the other extended styles
            // stay as they are.
            SendMessageW(b.hwnd, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
            // Report view shows rows only under a column, so one must exist before items are
            // added. Its heading and width are provisional; applyList() sets both.
            LVCOLUMNW col{};
            col.mask = LVCF_TEXT | LVCF_WIDTH;
            col.cx = 100;
            col.pszText = const_cast<wchar_t*>(L"");
            SendMessageW(b.hwnd, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));
            break;
        }
        case ControlKind::ImageCombo: {
            b.hwnd = child(r, b, WC_COMBOBOXEXW, WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST);
            // Made at its place with its list's room below it: a combo box takes the height of its
            // drop-down list from the size it is made with.
            const RECT at = placePx(r, c);
            SetWindowPos(b.hwnd, nullptr, at.left, at.top, at.right - at.left, at.bottom - at.top + dropHeight(r),
                         SWP_NOZORDER | SWP_NOACTIVATE);
            // The image numbers that applyCombo() gives its entries are positions in this list.
            SendMessageW(b.hwnd, CBEM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(drives()));
            break;
        }
    }
}

// Brings one control's window into line with its model, and can be repeated at will. The first
// switch serves kinds that have no window; the second part places, enables and shows a window,
// then updates its content. A control that is not bound to this form is ignored.
void Win32Toolkit::Impl::apply(Rendered& r, Control& c) {
    auto found = r.bound.find(&c);
    if (found == r.bound.end()) return;
    Bound& b = found->second;
    // The earlier value is put back at the end, not plain false, so an apply() nested in another
    // one does not lower the flag while the outer one is still working.
    const bool wasUpdating = r.updating;
    r.updating = true;
    switch (c.kind()) {
        case ControlKind::MenuItem:
            // A change to one item rebuilds the whole menu.
            rebuildMenu(r);
            break;
        case ControlKind::Shape: {
            // A shape inside a picture box is painted by the picture box, above its picture.
            const Control* holder = c.container().empty() ? nullptr : r.form->find(c.container());
            if (holder != nullptr && holder->kind() == ControlKind::PictureBox) {
                const auto it = r.bound.find(holder);
                // No erasing is asked for, as paintPicture() redraws the whole picture.
                if (it != r.bound.end() && it->second.hwnd != nullptr) InvalidateRect(it->second.hwnd, nullptr, FALSE);
                break;
            }
            RECT rc = placePx(r, c);
            InvalidateRect(r.hwnd, &rc, TRUE);
            break;
        }
        case ControlKind::Timer: {
            auto& t = static_cast<Timer&>(c);
            // A timer runs only with a positive interval, while enabled, and with its form loaded.
            const bool run = t.enabled() && t.interval() > 0 && r.form->loaded();
            // Setting a running timer again restarts its countdown, so this happens only at a
            // start or a new interval. Otherwise a 1000 ms timer whose model was applied every 500
            // ms would never tick.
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
        // The height given to a combo box includes its open list, so the model's height alone
        // would leave no room for one.
        if (c.kind() == ControlKind::ImageCombo) height += dropHeight(r);
        SetWindowPos(h, nullptr, rc.left, rc.top, rc.right - rc.left, height, SWP_NOZORDER | SWP_NOACTIVATE);
        if (c.kind() == ControlKind::ImageCombo) {
            // The box inside keeps the list height it was made with unless it is told so.
            HWND inner = reinterpret_cast<HWND>(SendMessageW(h, CBEM_GETCOMBOCONTROL, 0, 0));
            if (inner != nullptr)
                SetWindowPos(inner, nullptr, 0, 0, rc.right - rc.left, height, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
        }
        applyTip(r, b);
        EnableWindow(h, c.enabled());
        // SW_SHOWNA shows the control without activating it, so the focus stays where the user has
        // it.
        ShowWindow(h, c.visible() ? SW_SHOWNA : SW_HIDE);
        const std::wstring caption = widen(c.caption());
        switch (c.kind()) {
            case ControlKind::Label:
            case ControlKind::CommandButton:
            case ControlKind::Frame:
                // Setting an unchanged text would repaint for nothing. The redraw below is still
                // needed, since a colour may have changed while the caption did not.
                if (windowText(h) != caption) SetWindowTextW(h, caption.c_str());
                InvalidateRect(h, nullptr, TRUE);
                break;
            case ControlKind::CheckBox:
                if (windowText(h) != caption) SetWindowTextW(h, caption.c_str());
                // Setting the check mark this way sends no click notification, so it does not come
                // back to the model as a user's click. Values other than checked and grayed show
                // as unchecked.
                SendMessageW(h, BM_SETCHECK,
                             static_cast<CheckBox&>(c).value() == vbChecked  ? BST_CHECKED
                             : static_cast<CheckBox&>(c).value() == vbGrayed ? BST_INDETERMINATE
                                                                             : BST_UNCHECKED,
                             0);
                break;
            case ControlKind::OptionButton:
                if (windowText(h) != caption) SetWindowTextW(h, caption.c_str());
                SendMessageW(h, BM_SETCHECK,
                             static_cast<OptionButton&>(c).value() ? BST_CHECKED : BST_UNCHECKED, 0);
                break;
            case ControlKind::TextBox:
                applyText(b, static_cast<TextBox&>(c));
                break;
            case ControlKind::ProgressBar: {
                auto& pb = static_cast<ProgressBar&>(c);
                // The model keeps its value as set, even out of range, and its limits may be in
                // either order. They are sorted first because std::clamp needs the lower one
                // first: with 0 to 100, a value of 130 is drawn as 100.
                const int lo = std::min(pb.min(), pb.max()), hi = std::max(pb.min(), pb.max());
                SendMessageW(h, PBM_SETRANGE32, static_cast<WPARAM>(lo), static_cast<LPARAM>(hi));
                SendMessageW(h, PBM_SETPOS, static_cast<WPARAM>(std::clamp(pb.value(), lo, hi)), 0);
                break;
            }
            case ControlKind::PictureBox:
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

// Writes the model's text with as little disturbance as possible: nothing when the box already
// shows it, an append when the text only grew, else a full replacement. b.shownText remembers what
// was last written.
void Win32Toolkit::Impl::applyText(Bound& b, TextBox& box) {
    HWND h = b.hwnd;
    std::wstring text = widen(box.text());
    if (box.multiLine) text = crlf(text);
    // Both tests are needed: the user may have typed since the last write, which the remembered
    // text does not show. Leaving early keeps the caret and selection.
    if (text == b.shownText && windowText(h) == text) return;
    const std::wstring& shown = b.shownText;
    // Appending needs the old text to be the beginning of the new one and still be what the box
    // holds. With "ab" shown and "abcd" wanted, just "cd" is added; if the user has edited the
    // box, everything is replaced.
    if (box.multiLine && !shown.empty() && text.size() > shown.size() &&
        text.compare(0, shown.size(), shown) == 0 && windowText(h) == shown) {
        // A growing log: only its new end is added, and the box follows its last line.
        const std::wstring tail = text.substr(shown.size());
        const LRESULT end = GetWindowTextLengthW(h);
        // An empty selection at the end makes the replacement below an insertion there. Its FALSE
        // keeps the insertion out of the undo history.
        SendMessageW(h, EM_SETSEL, static_cast<WPARAM>(end), end);
        SendMessageW(h, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(tail.c_str()));
    } else {
        SetWindowTextW(h, text.c_str());
    }
    b.shownText = text;
    if (box.multiLine) {
        // Measured again, because the text has just changed.
        const LRESULT end = GetWindowTextLengthW(h);
        SendMessageW(h, EM_SETSEL, static_cast<WPARAM>(end), end);
        SendMessageW(h, EM_SCROLLCARET, 0, 0);
    }
}

// Updates the heading and column width, then adds just the rows that are missing, so a long list
// is not rebuilt for each new line. b.itemsShown counts the rows already in the control.
void Win32Toolkit::Impl::applyList(Bound& b, ListView& lv) {
    HWND h = b.hwnd;
    LVCOLUMNW col{};
    const std::wstring header = widen(lv.columnHeader);
    RECT client;
    GetClientRect(h, &client);
    col.mask = LVCF_TEXT | LVCF_WIDTH;
    col.pszText = const_cast<wchar_t*>(header.c_str());
    // Leaves room for a vertical scroll bar and 4 pixels more, but keeps at least 40. A client
    // width of 300 with a 17-pixel scroll bar gives 279.
    col.cx = std::max<int>(client.right - GetSystemMetrics(SM_CXVSCROLL) - 4, 40);
    SendMessageW(h, LVM_SETCOLUMNW, 0, reinterpret_cast<LPARAM>(&col));
    const auto& items = lv.items();
    const int n = static_cast<int>(items.size());
    // Items are only ever added or all cleared; rows already shown stay.
    bool keep = n >= b.itemsShown;
    // The last row shown tells a grown list from one that was cleared and refilled. With 3 rows
    // shown and 5 items now, row 2 is compared with item 2: if equal, items 3 and 4 are added,
    // otherwise all rows are loaded again.
    if (keep && b.itemsShown > 0) keep = rowText(h, b.itemsShown - 1) == widen(items[b.itemsShown - 1]);
    if (!keep) {
        SendMessageW(h, LVM_DELETEALLITEMS, 0, 0);
        // Makes the loop below start from the first item.
        b.itemsShown = 0;
    }
    for (int i = b.itemsShown; i < n; ++i) {
        const std::wstring text = widen(items[static_cast<std::size_t>(i)]);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = i;
        // The structure wants a writable pointer, but the control copies the text on insertion, so
        // the string may end with this pass of the loop.
        item.pszText = const_cast<wchar_t*>(text.c_str());
        SendMessageW(h, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
    }
    b.itemsShown = n;
}

// Reads back the text of a row's first column, at most 1023 characters. The buffer starts zeroed,
// so a failed read yields an empty text.
std::wstring Win32Toolkit::Impl::rowText(HWND h, int row) {
    wchar_t buf[1024] = {};
    LVITEMW item{};
    item.iSubItem = 0;
    item.pszText = buf;
    item.cchTextMax = 1024;
    SendMessageW(h, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return buf;
}

// Compares the control's entries with the model's by count, text and picture, and refills the list
// only when something differs. The selection is set in either case.
void Win32Toolkit::Impl::applyCombo(Bound& b, ImageCombo& ic) {
    HWND h = b.hwnd;
    const int count = static_cast<int>(SendMessageW(h, CB_GETCOUNT, 0, 0));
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
        // The first difference ends the loop, since a single one calls for a full refill.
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
            // The selected picture is set as well, so an entry looks the same in the closed box as
            // in the list.
            item.iImage = item.iSelectedImage = imageIndex(e.image);
            SendMessageW(h, CBEM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item));
        }
    }
    // An index of -1 clears the selection. This message raises no selection notification, so it is
    // not taken for a user's choice.
    SendMessageW(h, CB_SETCURSEL, static_cast<WPARAM>(ic.selectedIndex()), 0);
}

// Keeps a bitmap of exactly w by h pixels whose memory can be written directly. A matching one is
// reused; otherwise the old one is freed first. For an empty size or a failed creation, buffer and
// bits stay null, which callers must test.
void Win32Toolkit::Impl::ensureBuffer(Bound& b, int w, int h) {
    if (b.buffer != nullptr && b.bufferW == w && b.bufferH == h) return;
    if (b.buffer != nullptr) DeleteObject(b.buffer);
    b.buffer = nullptr;
    // This memory belongs to the bitmap just deleted, so the pointer must go with it.
    b.bits = nullptr;
    b.bufferW = b.bufferH = 0;
    if (w <= 0 || h <= 0) return;
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = w;
    // With the top row first and 32 bits per pixel there is no padding between rows, so pixel (x,
    // y) lies at y * w + x.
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

// Composes the picture in the memory bitmap, columns first and shapes above them, then copies it
// to dc in a single step, so no half-drawn state appears. Without a bitmap nothing is painted.
void Win32Toolkit::Impl::paintPicture(Bound& b, HDC dc) {
    RECT client;
    GetClientRect(b.hwnd, &client);
    const int w = client.right, h = client.bottom;
    ensureBuffer(b, w, h);
    if (b.bits == nullptr) return;
    auto& pic = static_cast<PictureBox&>(*b.control);
    const auto& columns = pic.columns();
    const int n = static_cast<int>(columns.size());
    // The bitmap wants blue in the lowest byte where Color has red: pure red, 0x0000FF as a Color,
    // becomes 0xFF0000.
    auto dib = [](Color c) {
        return static_cast<std::uint32_t>(colorRed(c)) << 16 |
               static_cast<std::uint32_t>(colorGreen(c)) << 8 | static_cast<std::uint32_t>(colorBlue(c));
    };
    if (n == 0) {
        std::fill(b.bits, b.bits + static_cast<std::size_t>(w) * h, dib(pic.backColor()));
    } else {
        // Every line of the picture is the same, so one row is worked out and then copied h times.
        std::vector<std::uint32_t> row(static_cast<std::size_t>(w));
        for (int x = 0; x < n; ++x) {
            // Neighbouring columns share an edge, so the row is filled without gaps. With 394
            // columns on 591 pixels, column 0 takes pixel 0 and column 1 takes pixels 1 and 2. On
            // a narrow window some columns get an empty range and vanish.
            const int from = static_cast<int>(static_cast<long long>(x) * w / n);
            const int to = static_cast<int>(static_cast<long long>(x + 1) * w / n);
            std::fill(row.begin() + from, row.begin() + to, dib(columns[static_cast<std::size_t>(x)]));
        }
        for (int y = 0; y < h; ++y)
            std::copy(row.begin(), row.end(), b.bits + static_cast<std::size_t>(y) * w);
    }
    // The shapes it holds (the legend's swatches) lie above the picture, as drawn on it.
    Rendered& r = *b.rendered;
    // Within this method, self is the picture's rectangle and hides the toolkit pointer of that
    // name.
    const RECT self = placeTwips(*r.form, pic);
    // Shapes are drawn in the order of the form's controls, so a later one covers an earlier one
    // where they overlap.
    for (const Control* c : r.form->controls()) {
        if (c->kind() != ControlKind::Shape || !c->visible() || c->container() != pic.name()) continue;
        const RECT t = placeTwips(*r.form, *c);
        // Subtracting the picture's own corner turns the shape's position into one inside the
        // bitmap.
        const int left = r.px(t.left - self.left), top = r.px(t.top - self.top);
        const int right = left + r.px(c->width()), bottom = top + r.px(c->height());
        const std::uint32_t fill = dib(c->backColor()), edge = dib(static_cast<const Shape*>(c)->borderColor);
        // The loops are cut to the bitmap, since a shape may stick out and writing there would hit
        // foreign memory. The border test uses the uncut edges, so a shape cut off by the
        // picture's side shows no border along the cut.
        for (int y = std::max(top, 0); y < std::min(bottom, h); ++y)
            for (int x = std::max(left, 0); x < std::min(right, w); ++x) {
                const bool border = x == left || x == right - 1 || y == top || y == bottom - 1;
                b.bits[static_cast<std::size_t>(y) * w + x] = border ? edge : fill;
            }
    }
    GdiFlush();
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, b.buffer);
    BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
    // The bitmap must leave the device context before that is deleted; while selected, it could
    // not be deleted by ensureBuffer() later.
    SelectObject(mem, old);
    DeleteDC(mem);
}

// Scales the list height from 96 dpi to the form's resolution: at 144 dpi it is one and a half
// times kComboDropPx.
int Win32Toolkit::Impl::dropHeight(const Rendered& r) {
    return MulDiv(kComboDropPx, static_cast<int>(r.dpi), 96);
}

// Keeps a control's tooltip equal to its model. The tooltip window is made when the first text is
// needed and is shared by the controls of the form; b.shownTip holds the text last registered.
void Win32Toolkit::Impl::applyTip(Rendered& r, Bound& b) {
    const std::wstring tip = widen(b.control->toolTip());
    if (tip == b.shownTip || b.hwnd == nullptr) return;
    if (r.tips == nullptr) {
        r.tips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, r.hwnd, nullptr,
                                 instance(), nullptr);
        // b.shownTip is left unchanged here, so the next apply() tries again.
        if (r.tips == nullptr) return;
        // A maximum width is what lets a tooltip break into several lines. 4800 twips are 320
        // pixels at 15 twips each.
        SendMessageW(r.tips, TTM_SETMAXTIPWIDTH, 0, r.px(4800));
    }
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    // The tool is identified by its window handle, and the tooltip watches that window's mouse
    // messages itself, so nothing has to relay them.
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = r.hwnd;
    ti.uId = reinterpret_cast<UINT_PTR>(b.hwnd);
    ti.lpszText = const_cast<wchar_t*>(tip.c_str());
    // Going from no text to "Stop" adds the tool, from "Stop" to "Go" updates it, and from "Go" to
    // no text removes it. Equal texts, two empty ones included, have already returned above.
    if (b.shownTip.empty()) {
        SendMessageW(r.tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    } else if (tip.empty()) {
        SendMessageW(r.tips, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    } else {
        SendMessageW(r.tips, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&ti));
    }
    b.shownTip = tip;
}

// Paints a lamp as a disc in the label's fore colour. The rectangle is first filled with the
// colour beneath, because the disc leaves the corners open.
void Win32Toolkit::Impl::drawLamp(const DRAWITEMSTRUCT& d, Bound& b) {
    Rendered& r = *b.rendered;
    HDC dc = d.hDC;
    FillRect(dc, &d.rcItem, brush(backgroundUnder(r, *b.control)));
    const int w = d.rcItem.right - d.rcItem.left, h = d.rcItem.bottom - d.rcItem.top;
    // Keeps 2 pixels free around the disc, with a smallest diameter of 4. An item of 20 by 16 gets
    // a disc of 12, offset by (4, 2).
    const int dia = std::max(4, std::min(w, h) - 4);
    const int x = d.rcItem.left + (w - dia) / 2, y = d.rcItem.top + (h - dia) / 2;
    HPEN pen = CreatePen(PS_SOLID, 1, RGB(20, 20, 20));
    HGDIOBJ oldPen = SelectObject(dc, pen);
    HGDIOBJ oldBrush = SelectObject(dc, brush(b.control->foreColor()));
    Ellipse(dc, x, y, x + dia, y + dia);
    // The earlier brush and pen go back first: a pen still selected in a device context cannot be
    // deleted.
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(pen);
}

// Window procedure of the picture boxes: paints from the model and passes on presses and moves.
// Messages not handled here go to the system's default procedure.
LRESULT CALLBACK Win32Toolkit::Impl::pictureProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(l);
        // Stored at this early message so that those following during creation find their model.
        // The message then still reaches the default procedure, whose answer lets creation
        // continue.
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* b = reinterpret_cast<Bound*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    // Some messages arrive before the pointer is stored, and others may come when there is no
    // toolkit.
    if (b == nullptr || self == nullptr) return DefWindowProcW(h, msg, w, l);
    LRESULT result = 0;
    bool handled = true;
    {
        // Lives until the end of this block, so its end comes before the depth check below.
        // Handlers called here can run arbitrary form code, and b must stay valid meanwhile.
        Depth d(*self);
        switch (msg) {
            case WM_ERASEBKGND:
                // The paint covers the whole area, so erasing first would only flicker.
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
                // The caller supplies the device context, so there is no BeginPaint here.
                self->paintPicture(*b, reinterpret_cast<HDC>(w));
                break;
            case WM_LBUTTONDOWN:
                // Acts on the press, without waiting for the button to be released.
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
    // destroyRetired() waits for the outermost call: at a greater depth, a procedure further up
    // the stack may still be using what it destroys.
    if (self->depth == 0) self->destroyRetired();
    return result;
}

// Returns a copy of the pixels as last painted, and does not paint by itself. The image stays
// empty when the form is not rendered, the control is not bound, or no bitmap exists yet.
Image Win32Toolkit::pictureBuffer(const Control& c) const {
    Image out;
    auto it = impl_->rendered.find(&c.owner());
    if (it == impl_->rendered.end()) return out;
    auto b = it->second->bound.find(&c);
    if (b == it->second->bound.end() || b->second.bits == nullptr) return out;
    // GDI may hold drawing calls back in a batch; they must be finished before the bitmap's memory
    // is read directly.
    GdiFlush();
    out.width = b->second.bufferW;
    out.height = b->second.bufferH;
    out.pixels.assign(b->second.bits, b->second.bits + static_cast<std::size_t>(out.width) * out.height);
    return out;
}

}  // namespace tw::platform::win32ui
