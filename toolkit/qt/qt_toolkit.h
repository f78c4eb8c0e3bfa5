// The GUI binding: every form is rendered generically from its control models (kind, name,
// twip geometry, caption, colours, enabled and visible, container) with Qt Widgets. Clicks and
// timer ticks go back to the models; a yield is one processEvents; a modal form runs a nested
// event loop. The binding knows no form class, so forms of every layer render the same way.
#pragma once

#include <QApplication>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/toolkit.h"

class QAction;
class QPoint;
class QSize;
class QString;
class QEventLoop;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace tw::platform::qt {

class FormWindow;

class QtToolkit : public Toolkit {
  public:
    // Uses the running QApplication, or starts one over argc/argv.
    QtToolkit(int& argc, char** argv);
    ~QtToolkit() override;
    QtToolkit(const QtToolkit&) = delete;
    QtToolkit& operator=(const QtToolkit&) = delete;

    void DoEvents() override;
    // True when a key or a mouse button was pressed since the last yield.
    bool GetInputState() override;
    int MsgBox(const std::string& prompt, int style, const std::string& title) override;
    std::string InputBox(const std::string& prompt, const std::string& title,
                         const std::string& defaultText) override;
    int screenWidth() const override;
    int screenHeight() const override;
    void setMousePointer(int pointer) override;
    void EndProgram(int exitCode) override;

    // A file chosen in the desktop's open-file dialog, or empty when none was. Filter in Qt's form
    // ("Images (*.img);;All files (*)").
    std::string askForFile(const std::string& title, const std::string& filter);

    // The program's event loop; returns the exit code once EndProgram was asked for.
    int run();

    // Catches SIGTERM, SIGHUP and SIGINT for this toolkit (a handler that only notes the signal)
    // and hands the first of them to onEndingSignal on the user-interface thread, at the next
    // yield or within a fifth of a second in the event loop, so a pass can be stopped after its
    // current move and every volume closed before the program ends.
    void installEndingSignalHandler();
    std::function<void(int signal)> onEndingSignal;

    // The notification-area icon of the job window. A left click on it reaches the job window's
    // Form_MouseMove with the button-down message (0x201) times the horizontal twips per pixel in
    // place of the pointer position, which is how the icon's messages arrive on Windows.
    void trayAdd(const std::string& tip);
    void trayDelete();
    // The host's tray hook: NIM_ADD (0) and NIM_MODIFY (1) show the icon with the tip, NIM_DELETE
    // (2) removes it. Wire it as host.trayHost = [&](DWORD m, const std::string& t) { return
    // qt.trayMessage(m, t); }.
    bool trayMessage(std::uint32_t message, const std::string& tip);
    bool trayVisible() const;
    // The form that receives the icon's messages (by name; the job window by default).
    std::string trayForm = "Introfrm";
    // Whether the desktop has a notification area. Where it has none, no icon is shown: the window
    // named trayStandIn (the working window) is minimised in its place, and restoring it from the
    // task bar counts as the icon's click, so the program never hides for good.
    std::function<bool()> trayAvailable;
    std::string trayStandIn = "defrag";
    bool trayStandInMinimised() const { return standInMinimised_; }
    // Raises the icon's left click as the system would (tests).
    void trayLeftClick();

    // The window of a form (created when the form is first seen), and the widget or menu action of
    // one of its controls; for tests and the grab of a window into a picture.
    FormWindow* window(Form& f);
    QWidget* widget(const Control& c) const;
    QAction* action(const Control& c) const;

  protected:
    void formShown(Form& f) override;
    void formHidden(Form& f) override;
    void formUnloaded(Form& f) override;
    void runModal(Form& f) override;

  private:
    struct Bound;
    struct Rendered;
    Rendered& render(Form& f);
    void build(Rendered& r);
    void apply(Rendered& r, Control& c);
    void applyForm(Rendered& r);
    QString keyedText(Rendered& r, const Control& c);
    void bindDialogKeys(Rendered& r);
    void tickTimer(Rendered& r, Timer& t, QTimer* qt);
    // A widget out of the client area in sight takes no focus; one in sight takes its own again.
    void keepInReach(Rendered& r, Bound& b);
    // The corner of a window of that outer size placed at `at`, moved so the window is on the
    // screen's free area.
    QPoint onScreen(QPoint at, QSize outer) const;
    bool trayAreaAvailable() const;
    void closeRequested(Form& f);
    void watchLoadedForms();

    std::unique_ptr<QApplication> ownApp_;
    std::map<Form*, std::unique_ptr<Rendered>> rendered_;
    // Windows of unloaded forms, until Qt deletes them.
    std::map<FormWindow*, std::unique_ptr<Rendered>> retired_;
    std::vector<QEventLoop*> loops_;
    std::unique_ptr<QObject> inputFilter_;
    bool inputSeen_ = false;
    std::unique_ptr<QSystemTrayIcon> tray_;
    bool overrideCursor_ = false;
    bool trayShown_ = false;
    bool standInMinimised_ = false;
    void takeEndingSignal();
    std::unique_ptr<QTimer> signalPoll_;
    bool endingTaken_ = false;
};

}  // namespace tw::platform::qt
