/*
 * Holds the state of forms and controls and runs the form life cycle. Setters store the new value
 * first and then call the form's onChanged observer, through which a binding redraws. Event
 * handlers run synchronously inside the call that raises them, so they see the new state and may
 * call back into the same objects. Toolkit moves a form through load, show, hide and unload, and
 * calls the binding's hooks along the way.
 */
#include "toolkit/toolkit.h"

#include <algorithm>

namespace tw::platform {

Control::Control(Form& owner, ControlKind kind, std::string name, int index)
    : owner_(&owner), kind_(kind), name_(std::move(name)), index_(index) {
    // The form keeps a plain pointer, in construction order, and it is not removed when the
    // control dies, so the controls must live as long as the form is used.
    owner.controls_.push_back(this);
    if (kind == ControlKind::Timer) owner.timers_.push_back(this);
}

void Control::changed() { owner_->notify(this); }

void Control::setCaption(const std::string& text) {
    // An equal value returns early, so repeating the same text costs the binding no redraw.
    if (caption_ == text) return;
    caption_ = text;
    changed();
}

void Control::setForeColor(Color c) {
    if (foreColor_ == c) return;
    foreColor_ = c;
    changed();
}

void Control::setBackColor(Color c) {
    if (backColor_ == c) return;
    backColor_ = c;
    changed();
}

void Control::setEnabled(bool on) {
    if (enabled_ == on) return;
    enabled_ = on;
    changed();
}

void Control::setVisible(bool on) {
    if (visible_ == on) return;
    visible_ = on;
    changed();
}

void Control::setGeometry(int left, int top, int width, int height) {
    left_ = left;
    top_ = top;
    width_ = width;
    height_ = height;
    changed();
}

void Control::click() {
    if (enabled_ && onClick) onClick();
}

void CheckBox::setValue(int v) {
    if (value_ == v) return;
    value_ = v;
    changed();
    // Runs for changes made by program code too, even on a disabled box. A handler that sets the
    // same value again stops at the guard above.
    if (onClick) onClick();
}

void CheckBox::click() {
    if (!enabled()) return;
    // A grayed box becomes checked.
    setValue(value_ == vbChecked ? vbUnchecked : vbChecked);
}

void OptionButton::setValue(bool on) {
    if (value_ == on) return;
    value_ = on;
    if (on) {
        for (Control* c : owner().controls()) {
            if (c == this || c->kind() != ControlKind::OptionButton) continue;
            auto* o = static_cast<OptionButton*>(c);
            // The kind test above makes the cast valid. With A on, setting B turns A off and
            // reports it, then reports B and raises only B's onClick, so the handler finds the
            // group settled.
            if (o->group_ == group_ && o->value_) {
                o->value_ = false;
                o->changed();
            }
        }
    }
    changed();
    if (on && onClick) onClick();
}

void OptionButton::click() {
    if (!enabled()) return;
    if (value_) {
        // setValue would return early for a button that is already on, so its click is raised
        // here.
        if (onClick) onClick();
        return;
    }
    setValue(true);
}

void TextBox::setText(const std::string& t) {
    if (caption() == t) return;
    setCaption(t);
    if (onChange) onChange();
}

void ProgressBar::setMin(std::int32_t v) {
    if (min_ == v) return;
    min_ = v;
    changed();
}

void ProgressBar::setMax(std::int32_t v) {
    if (max_ == v) return;
    max_ = v;
    changed();
}

void ProgressBar::setValue(std::int32_t v) {
    if (value_ == v) return;
    value_ = v;
    changed();
}

void Timer::setInterval(int ms) {
    if (interval_ == ms) return;
    interval_ = ms;
    changed();
}

void PictureBox::setPixelSize(int width, int height) {
    // Resizing discards the drawing, and a negative width gives no columns.
    columns_.assign(static_cast<std::size_t>(std::max(width, 0)), backColor());
    heightPx_ = std::max(height, 0);
    changed();
}

void PictureBox::Cls() {
    // Neither this nor LineTo notifies; the drawing reaches the screen through Refresh, so many
    // lines can share one redraw.
    std::fill(columns_.begin(), columns_.end(), backColor());
    linesDrawn_ = 0;
    curX_ = curY_ = 0;
}

void PictureBox::Refresh() {
    ++refreshCount_;
    changed();
}

std::uint32_t PictureBox::CreatePen(int style, int width, Color color) {
    pens_.push_back(color);
    // The id is the index in pens_. Slot 0 is the stock pen, so the first pen created gets 1.
    // Style and width are not kept.
    return static_cast<std::uint32_t>(pens_.size() - 1);
}

std::uint32_t PictureBox::SelectObject(std::uint32_t pen) {
    const std::uint32_t previous = selected_;
    // An unknown id leaves the selection alone. The previous id is returned so the caller can
    // restore it.
    if (pen < pens_.size()) selected_ = pen;
    return previous;
}

void PictureBox::MoveToEx(int x, int y) {
    curX_ = x;
    curY_ = y;
}

void PictureBox::LineTo(int x, int y) {
    // Only a vertical line inside the picture colours anything, and it colours the whole column
    // whatever its y values. Other lines just move the current position.
    if (x == curX_ && x >= 0 && x < scaleWidth()) {
        columns_[static_cast<std::size_t>(x)] = pens_[selected_];
        ++linesDrawn_;
    }
    curX_ = x;
    curY_ = y;
}

void PictureBox::DeleteObject(std::uint32_t pen) {
    // Pens are recycled when every pen but the stock pen is deleted, which is how the map uses
    // them (create, select, draw, restore, delete).
    if (pen != 0 && pen == pens_.size() - 1 && selected_ != pen) pens_.pop_back();
}

void ListView::Clear() {
    items_.clear();
    changed();
}

void ListView::Add(const std::string& text) {
    items_.push_back(text);
    changed();
}

void ImageCombo::Clear() {
    entries_.clear();
    // Reset before setCaption notifies, so an observer never sees an index into the emptied list.
    selected_ = -1;
    setCaption("");
    changed();
}

void ImageCombo::Add(const std::string& text, int image) {
    entries_.push_back(Entry{text, image});
    changed();
}

void ImageCombo::select(int index) {
    if (index < 0 || index >= static_cast<int>(entries_.size())) return;
    selected_ = index;
    setCaption(entries_[static_cast<std::size_t>(index)].text);
    // setCaption stays silent when two entries share a text, so the new index is reported
    // separately.
    changed();
}

void ImageCombo::choose(int index) {
    select(index);
    // Choosing the current entry again still raises onSelect; an index past the end does not.
    if (selected_ == index && onSelect) onSelect();
}

Form::Form(std::string name) : name_(std::move(name)) {}

void Form::setCaption(const std::string& c) {
    if (caption_ == c) return;
    caption_ = c;
    notify(nullptr);
}

void Form::setLeft(int v) {
    left_ = v;
    notify(nullptr);
}
void Form::setTop(int v) {
    top_ = v;
    notify(nullptr);
}
void Form::setWidth(int v) {
    width_ = v;
    notify(nullptr);
}
void Form::setHeight(int v) {
    height_ = v;
    notify(nullptr);
}

void Form::setWindowState(int state) {
    if (windowState_ == state) return;
    windowState_ = state;
    notify(nullptr);
    Form_Resize();
}

void Form::setMousePointer(int p) {
    mousePointer_ = p;
    notify(nullptr);
}

Control* Form::find(const std::string& name, int index) const {
    for (Control* c : controls_) {
        // Both must match, so the default index of -1 does not find members of a control array.
        if (c->name() == name && c->index() == index) return c;
    }
    return nullptr;
}

void Toolkit::EndProgram(int exitCode) {
    endRequested_ = true;
    exitCode_ = exitCode;
}

void Toolkit::Load(Form& f) {
    if (f.loaded_) return;
    // Set before Form_Load, so a Load or Show from inside the handler does not run it again, and
    // an Unload there works.
    f.loaded_ = true;
    loaded_.push_back(&f);
    f.Form_Load();
}

void Toolkit::Show(Form& f, bool modal) {
    Load(f);
    if (!f.loaded_) return;  // Form_Load unloaded it again
    const bool wasVisible = f.visible_;
    f.visible_ = true;
    f.modal_ = modal;
    // A visible form shown again goes through the hook only when modal; otherwise it is just
    // notified.
    if (!wasVisible || modal) formShown(f);
    f.notify(nullptr);
    if (modal) {
        runModal(f);
        // Reached after the nested loop ends, so the form object must still exist then, even if it
        // was unloaded meanwhile.
        f.modal_ = false;
    }
}

void Toolkit::Hide(Form& f) {
    if (!f.visible_) return;
    // Cleared before the hook, since a modal loop ends on this flag.
    f.visible_ = false;
    formHidden(f);
    f.notify(nullptr);
}

bool Toolkit::Unload(Form& f, int unloadMode) {
    if (!f.loaded_) return true;
    bool cancel = false;
    // Either handler can cancel, and the form then stays loaded and visible as it was.
    f.Form_QueryUnload(cancel, unloadMode);
    if (cancel) return false;
    f.Form_Unload(cancel);
    if (cancel) return false;
    Hide(f);
    f.loaded_ = false;
    loaded_.erase(std::remove(loaded_.begin(), loaded_.end(), &f), loaded_.end());
    // Called last, when the form is hidden and off the loaded list. The object keeps its control
    // values, and a later Load runs Form_Load again.
    formUnloaded(f);
    return true;
}

}  // namespace tw::platform
