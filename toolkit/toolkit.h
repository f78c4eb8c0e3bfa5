// The toolkit seam: windows as plain C++ control models gathered into forms, and the few
// services a pass relies on (yield, input test, message and input boxes, form life cycle).
// Forms are toolkit-free; a binding (Qt, console, the scripted toolkit of the tests) renders
// them and feeds clicks, ticks and answers back through the same models.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tw::platform {

// Colours are stored as the window system stores them: red + 256 * green + 65536 * blue.
using Color = std::uint32_t;
constexpr Color rgb(int r, int g, int b) {
    return static_cast<Color>(r & 0xFF) | (static_cast<Color>(g & 0xFF) << 8) | (static_cast<Color>(b & 0xFF) << 16);
}
constexpr int colorRed(Color c) { return static_cast<int>(c & 0xFF); }
constexpr int colorGreen(Color c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int colorBlue(Color c) { return static_cast<int>((c >> 16) & 0xFF); }
inline constexpr Color kLampOn = rgb(0, 255, 0);     // 65280, &HFF00
inline constexpr Color kLampOff = rgb(0, 64, 0);     // 16384, &H4000
inline constexpr Color kBlack = rgb(0, 0, 0);
inline constexpr Color kWhite = rgb(255, 255, 255);

// Message box styles and results.
inline constexpr int vbOKOnly = 0;
inline constexpr int vbYesNo = 4;
inline constexpr int vbCritical = 16;
inline constexpr int vbQuestion = 32;
inline constexpr int vbExclamation = 48;
inline constexpr int vbInformation = 64;
inline constexpr int vbOK = 1;
inline constexpr int vbCancel = 2;
inline constexpr int vbYes = 6;
inline constexpr int vbNo = 7;

// Close-request origins of Form_QueryUnload.
inline constexpr int vbFormControlMenu = 0;  // the user's close box or system menu
inline constexpr int vbFormCode = 1;         // program code (Unload)
inline constexpr int vbAppWindows = 2;       // the session is ending
inline constexpr int vbAppTaskManager = 3;

// Window states and mouse pointers.
inline constexpr int vbNormal = 0;
inline constexpr int vbMinimized = 1;
inline constexpr int vbMaximized = 2;
inline constexpr int vbDefault = 0;
inline constexpr int vbHourglass = 11;
inline constexpr int vbCustom = 99;

// Check box values.
inline constexpr int vbUnchecked = 0;
inline constexpr int vbChecked = 1;
inline constexpr int vbGrayed = 2;

inline constexpr int kTwipsPerPixel = 15;

enum class ControlKind {
    Label,
    MenuItem,
    CommandButton,
    CheckBox,
    OptionButton,
    TextBox,
    Frame,
    ProgressBar,
    Timer,
    PictureBox,
    ListView,
    ImageCombo,
    Shape,
};

class Form;

// One control of a form. Setters notify the form's observer (the binding) when a value changes.
class Control {
public:
    Control(Form& owner, ControlKind kind, std::string name, int index = -1);
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;
    virtual ~Control() = default;

    Form& owner() const { return *owner_; }
    ControlKind kind() const { return kind_; }
    const std::string& name() const { return name_; }
    int index() const { return index_; }  // item number in a control array, -1 when none

    const std::string& caption() const { return caption_; }
    void setCaption(const std::string& text);
    Color foreColor() const { return foreColor_; }
    void setForeColor(Color c);
    Color backColor() const { return backColor_; }
    void setBackColor(Color c);
    bool enabled() const { return enabled_; }
    void setEnabled(bool on);
    bool visible() const { return visible_; }
    void setVisible(bool on);
    const std::string& toolTip() const { return toolTip_; }
    void setToolTip(const std::string& text) { toolTip_ = text; }

    // Geometry in twips, relative to the form's client area (or the container's).
    int left() const { return left_; }
    int top() const { return top_; }
    int width() const { return width_; }
    int height() const { return height_; }
    void setGeometry(int left, int top, int width, int height);
    // Name of the container control (frame or picture box) this control sits in; empty for the form.
    const std::string& container() const { return container_; }
    void setContainer(const std::string& name) { container_ = name; }

    // Events; the form (or whoever wires it) sets them, bindings and tests raise them.
    std::function<void()> onClick;
    std::function<void()> onDblClick;
    std::function<void(int button, int shift, float x, float y)> onMouseMove;

    // A user's click: runs onClick when the control is enabled. Check boxes and option buttons
    // change their value first, as a click on them does.
    virtual void click();

protected:
    void changed();

private:
    Form* owner_;
    ControlKind kind_;
    std::string name_;
    int index_;
    std::string caption_;
    std::string toolTip_;
    std::string container_;
    Color foreColor_ = kBlack;
    Color backColor_ = rgb(212, 208, 200);
    bool enabled_ = true;
    bool visible_ = true;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
};

class Label : public Control {
public:
    Label(Form& f, std::string name, int index = -1) : Control(f, ControlKind::Label, std::move(name), index) {}
};

class MenuItem : public Control {
public:
    MenuItem(Form& f, std::string name) : Control(f, ControlKind::MenuItem, std::move(name)) {}
};

class CommandButton : public Control {
public:
    CommandButton(Form& f, std::string name, int index = -1)
        : Control(f, ControlKind::CommandButton, std::move(name), index) {}
    // The button that Enter presses in its window, and the one that Esc presses.
    bool isDefault() const { return default_; }
    void setDefault(bool on) { default_ = on; }
    bool isCancel() const { return cancel_; }
    void setCancel(bool on) { cancel_ = on; }

private:
    bool default_ = false;
    bool cancel_ = false;
};

class Frame : public Control {
public:
    Frame(Form& f, std::string name) : Control(f, ControlKind::Frame, std::move(name)) {}
};

class Shape : public Control {
public:
    Shape(Form& f, std::string name, int index = -1) : Control(f, ControlKind::Shape, std::move(name), index) {}
    Color borderColor = kBlack;
};

// Setting the value raises Click when it changes, as the window system does.
class CheckBox : public Control {
public:
    CheckBox(Form& f, std::string name, int index = -1) : Control(f, ControlKind::CheckBox, std::move(name), index) {}
    int value() const { return value_; }
    void setValue(int v);
    void click() override;

private:
    int value_ = vbUnchecked;
};

// Option buttons of one group (same form and group name) exclude each other. Setting one to
// true raises its Click when it was false.
class OptionButton : public Control {
public:
    OptionButton(Form& f, std::string name, std::string group)
        : Control(f, ControlKind::OptionButton, std::move(name)), group_(std::move(group)) {}
    bool value() const { return value_; }
    void setValue(bool on);
    const std::string& group() const { return group_; }
    void click() override;

private:
    bool value_ = false;
    std::string group_;
};

class TextBox : public Control {
public:
    TextBox(Form& f, std::string name) : Control(f, ControlKind::TextBox, std::move(name)) {}
    const std::string& text() const { return caption(); }
    // Raises onChange when the text changes.
    void setText(const std::string& t);
    std::function<void()> onChange;
    bool multiLine = false;
    std::string fontName;
};

class ProgressBar : public Control {
public:
    ProgressBar(Form& f, std::string name) : Control(f, ControlKind::ProgressBar, std::move(name)) {}
    std::int32_t min() const { return min_; }
    std::int32_t max() const { return max_; }
    std::int32_t value() const { return value_; }
    void setMin(std::int32_t v);
    void setMax(std::int32_t v);
    // The value is kept as set, also outside min..max; bindings clamp what they draw.
    void setValue(std::int32_t v);

private:
    std::int32_t min_ = 0, max_ = 100, value_ = 0;
};

// Ticks are delivered by the binding while the program waits for messages (inside a yield or a
// modal loop), only while the timer is enabled and its form loaded.
class Timer : public Control {
public:
    Timer(Form& f, std::string name, int intervalMs) : Control(f, ControlKind::Timer, std::move(name)) {
        interval_ = intervalMs;
        setEnabled(false);
    }
    int interval() const { return interval_; }
    void setInterval(int ms);
    std::function<void()> onTimer;
    // Runs onTimer (bindings call it when the interval has passed).
    void tick() {
        if (enabled() && onTimer) onTimer();
    }

private:
    int interval_;
};

// A picture box drawn as full-height vertical lines: the model keeps one colour per column.
// Line drawing follows the device-context calls the map uses (pen, move, line).
class PictureBox : public Control {
public:
    PictureBox(Form& f, std::string name) : Control(f, ControlKind::PictureBox, std::move(name)) {}
    int scaleWidth() const { return static_cast<int>(columns_.size()); }  // pixels
    int scaleHeight() const { return heightPx_; }
    void setPixelSize(int width, int height);
    const std::vector<Color>& columns() const { return columns_; }
    // Clears every column to the background colour.
    void Cls();
    // Shows the drawing on screen (counted, for tests and bindings).
    void Refresh();
    int refreshCount() const { return refreshCount_; }
    // Drops an assigned picture (there is none in this model beyond the columns).
    void clearPicture() { Cls(); }

    // Device context: pens are small ids; id 0 is the stock pen (black).
    std::uint32_t CreatePen(int style, int width, Color color);
    std::uint32_t SelectObject(std::uint32_t pen);
    void MoveToEx(int x, int y);
    // Draws from the current position to (x, y); a line with x fixed colours that column.
    void LineTo(int x, int y);
    void DeleteObject(std::uint32_t pen);
    // Number of vertical lines drawn since the last Cls (for tests and bindings).
    std::uint64_t linesDrawn() const { return linesDrawn_; }

private:
    std::vector<Color> columns_ = std::vector<Color>(394, kBlack);
    int heightPx_ = 29;
    int refreshCount_ = 0;
    std::vector<Color> pens_ = {kBlack};
    std::uint32_t selected_ = 0;
    int curX_ = 0, curY_ = 0;
    std::uint64_t linesDrawn_ = 0;
};

class ListView : public Control {
public:
    ListView(Form& f, std::string name) : Control(f, ControlKind::ListView, std::move(name)) {}
    const std::vector<std::string>& items() const { return items_; }
    void Clear();
    void Add(const std::string& text);
    std::string columnHeader;

private:
    std::vector<std::string> items_;
};

class ImageCombo : public Control {
public:
    struct Entry {
        std::string text;
        int image = 0;
    };
    ImageCombo(Form& f, std::string name) : Control(f, ControlKind::ImageCombo, std::move(name)) {}
    const std::vector<Entry>& entries() const { return entries_; }
    int selectedIndex() const { return selected_; }  // -1 when nothing is selected
    const std::string& text() const { return caption(); }
    void Clear();
    void Add(const std::string& text, int image);
    // Selects an entry (its text becomes the combo's text) without raising onSelect.
    void select(int index);
    // A user's choice: selects and raises onSelect.
    void choose(int index);
    std::function<void()> onSelect;

private:
    std::vector<Entry> entries_;
    int selected_ = -1;
};

// A window: caption, geometry in twips, state, and its controls (registered by their ctors).
class Form {
public:
    explicit Form(std::string name);
    Form(const Form&) = delete;
    Form& operator=(const Form&) = delete;
    virtual ~Form() = default;

    const std::string& name() const { return name_; }
    const std::string& caption() const { return caption_; }
    void setCaption(const std::string& c);
    int left() const { return left_; }
    int top() const { return top_; }
    int width() const { return width_; }
    int height() const { return height_; }
    void setLeft(int v);
    void setTop(int v);
    void setWidth(int v);
    void setHeight(int v);
    int windowState() const { return windowState_; }
    // Raises Form_Resize when the state changes.
    void setWindowState(int state);
    int mousePointer() const { return mousePointer_; }
    void setMousePointer(int p);
    bool visible() const { return visible_; }
    bool loaded() const { return loaded_; }
    bool modal() const { return modal_; }
    const std::vector<Control*>& controls() const { return controls_; }
    // The timers among the controls, in the same order (what a binding looks at on every yield).
    const std::vector<Control*>& timers() const { return timers_; }
    Control* find(const std::string& name, int index = -1) const;

    // Event handlers of the form.
    virtual void Form_Load() {}
    virtual void Form_QueryUnload(bool& cancel, int unloadMode) {}
    virtual void Form_Unload(bool& cancel) {}
    virtual void Form_Resize() {}
    virtual void Form_MouseMove(int button, int shift, float x, float y) {}

    // The binding's observer: a control changed (nullptr: the form itself changed).
    std::function<void(Form&, Control*)> onChanged;

    // Client-area size for bindings (twips); forms set it at construction.
    int clientWidth = 0, clientHeight = 0;

private:
    friend class Control;
    friend class Toolkit;
    void notify(Control* c) {
        if (onChanged) onChanged(*this, c);
    }
    std::string name_;
    std::string caption_;
    int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
    int windowState_ = vbNormal;
    int mousePointer_ = vbDefault;
    bool visible_ = false;
    bool loaded_ = false;
    bool modal_ = false;
    std::vector<Control*> controls_;
    std::vector<Control*> timers_;
};

struct AppInfo {
    std::string title = "Tidewell";
    int major = 1, minor = 0, revision = 0;
    std::string path;     // folder of the program, without trailing separator
    std::string exeName;  // file name of the program without extension
};

// Services of the window toolkit. The form life cycle is implemented here once; bindings render
// and supply the event loop.
class Toolkit {
public:
    virtual ~Toolkit() = default;

    AppInfo app;

    // Handles pending clicks, timer ticks and repaints, then returns.
    virtual void DoEvents() = 0;
    // True when mouse or keyboard input is waiting.
    virtual bool GetInputState() = 0;
    virtual int MsgBox(const std::string& prompt, int style, const std::string& title) = 0;
    // Empty text when cancelled.
    virtual std::string InputBox(const std::string& prompt, const std::string& title,
                                 const std::string& defaultText) = 0;
    // Screen size in twips.
    virtual int screenWidth() const { return 1024 * kTwipsPerPixel; }
    virtual int screenHeight() const { return 768 * kTwipsPerPixel; }
    int twipsPerPixelX() const { return kTwipsPerPixel; }
    int twipsPerPixelY() const { return kTwipsPerPixel; }
    // The application-wide mouse pointer (hourglass or default).
    virtual void setMousePointer(int pointer) { mousePointer_ = pointer; }
    int mousePointer() const { return mousePointer_; }
    // Asks the program to end: every event loop is left and the caller returns at once. Volumes
    // are closed by their owners as the program unwinds.
    virtual void EndProgram(int exitCode);
    bool endRequested() const { return endRequested_; }
    int exitCode() const { return exitCode_; }

    // Form life cycle. Load runs Form_Load once. Show loads first; a modal Show returns when the
    // form is hidden or unloaded. Unload asks Form_QueryUnload, then Form_Unload; false when
    // either cancelled.
    void Load(Form& f);
    void Show(Form& f, bool modal = false);
    void Hide(Form& f);
    bool Unload(Form& f, int unloadMode = vbFormCode);
    // Every form that is loaded, in load order (bindings deliver timer ticks to their timers).
    const std::vector<Form*>& loadedForms() const { return loaded_; }

protected:
    // Binding hooks.
    virtual void formShown(Form& f) {}
    virtual void formHidden(Form& f) {}
    virtual void formUnloaded(Form& f) {}
    // Runs a nested event loop until f is no longer visible or the program ends.
    virtual void runModal(Form& f) = 0;

private:
    std::vector<Form*> loaded_;
    int mousePointer_ = vbDefault;
    bool endRequested_ = false;
    int exitCode_ = 0;
};

}  // namespace tw::platform
