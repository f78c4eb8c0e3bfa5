// The GUI binding offscreen: the program's own forms rendered from their models, clicks reaching
// the handlers, model changes reaching the widgets, a modal question pausing a pass, the tray
// icon's click, the close box, and every window grabbed into a picture under the build folder.
#include "toolkit/qt/qt_toolkit.h"

#include <QTest>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QInputDialog>
#include <QMainWindow>
#include <QScreen>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidget>
#include <cstdlib>
#include <memory>
#include <set>

#include "frontend/app.h"
#include "platform/emulated/emulated_api.h"
#include "platform/memory/memory_volume.h"
#include "toolkit/qt/qt_widgets.h"
#include "tests/frontend/fake_host.h"

namespace tw::testing {
namespace {

using namespace tw::platform;
using qt::QtToolkit;

// Qt expects the argc and argv given to its application object to stay valid for as long as that
// object lives. They sit at namespace scope so that they outlast each toolkit the tests build.
int gArgc = 1;
char gArg0[] = "qt_tests";
char* gArgv[] = {gArg0, nullptr};

struct QtFixture : ::testing::Test {
    QtFixture() {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        tk = std::make_unique<QtToolkit>(gArgc, gArgv);
    }
    // The App's windows go before the toolkit that renders them.
    ~QtFixture() override {
        app.reset();
        tk.reset();
    }
    frontend::App& makeApp() {
        app = std::make_unique<frontend::App>(api, *tk);
        return *app;
    }
    // The program started on an empty FAT32 drive C: on a desktop without a notification area.
    frontend::App& startWithoutATray() {
        api.mount('C', std::make_unique<emulated::MemoryVolume>(emulated::MemoryVolumeOptions{
                           .fileSystem = "FAT32", .totalClusters = 20000, .withMft = false}));
        tk->trayAvailable = [] { return false; };
        host.trayHook = [this](DWORD message, const std::string& tip) { tk->trayMessage(message, tip); };
        auto& a = makeApp();
        a.Main("");
        return a;
    }
    std::vector<Form*> forms() {
        return {&app->introfrm, &app->working,    &app->details,
                &app->frmDBG,   &app->frmContext, &app->HDDTempWarning};
    }
    void press(QWidget* w) {
        ASSERT_NE(w, nullptr);
        const QPointF at(w->width() / 2.0, w->height() / 2.0);
        QMouseEvent e(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    }

    // The declaration order matters: api is built on host, and the App on api and the toolkit.
    // Members are destroyed in reverse, so nothing outlives what it refers to.
    FakeHost host;
    emulated::EmulatedApi api{host};
    std::unique_ptr<QtToolkit> tk;
    std::unique_ptr<frontend::App> app;
};

// Puts a counter in place of each handler, raises one click the way the control's kind needs, and
// expects exactly one call, then none more once the control is disabled.
TEST_F(QtFixture, EveryMenuItemButtonAndClickableLabelReachesItsHandler) {
    makeApp();
    int checked = 0;
    for (Form* f : forms()) {
        // The window is requested before any action() or widget() lookup, so the form is rendered
        // by then.
        tk->window(*f);
        for (Control* c : f->controls()) {
            const ControlKind k = c->kind();
            const bool clickable =
                k == ControlKind::MenuItem || k == ControlKind::CommandButton ||
                (f == &app->working && (c->name() == "Label4" || c->name() == "Picdepartvolume"));
            if (!clickable) continue;
            int clicks = 0;
            // The lambda refers to this iteration's counter, so nothing may click the control
            // after the iteration ends. It is left disabled below.
            c->onClick = [&clicks] { ++clicks; };  // in place of the form's own handler
            // Some controls may start disabled or hidden, and Qt's click() and trigger() do
            // nothing on a disabled button or action.
            c->setEnabled(true);
            c->setVisible(true);
            const std::string what = f->name() + "." + c->name() + "(" + std::to_string(c->index()) + ")";
            if (k == ControlKind::MenuItem) {
                QAction* a = tk->action(*c);
                ASSERT_NE(a, nullptr) << what;
                EXPECT_TRUE(tk->window(*f)->menuBar()->actions().contains(a))
                    << what << " is a top-level entry";
                a->trigger();
            } else if (k == ControlKind::CommandButton) {
                auto* b = qobject_cast<QPushButton*>(tk->widget(*c));
                ASSERT_NE(b, nullptr) << what;
                b->click();
            } else {
                press(tk->widget(*c));
            }
            EXPECT_EQ(clicks, 1) << what;
            // A disabled control takes no click.
            c->setEnabled(false);
            // The second attempt covers menu items and buttons. QAction::trigger() and click() are
            // silent when disabled, so the count must still be 1.
            if (k == ControlKind::MenuItem) tk->action(*c)->trigger();
            if (k == ControlKind::CommandButton) qobject_cast<QPushButton*>(tk->widget(*c))->click();
            EXPECT_EQ(clicks, 1) << what << " disabled";
            ++checked;
        }
    }
    // The working window's eight menu items and the legend labels at least.
    EXPECT_GE(checked, 8 + 4);
}

// The windows are rendered first, so each change below tests an update of a living widget and not
// its first drawing. All but the log text are expected to show at once, without a yield.
TEST_F(QtFixture, ModelChangesReachTheWidgets) {
    auto& a = makeApp();
    auto& w = a.working;
    tk->window(w);
    tk->window(a.details);
    tk->window(a.introfrm);
    tk->window(a.frmDBG);

    w.setCaption("Volume C:\\");
    EXPECT_EQ(tk->window(w)->windowTitle(), "Volume C:\\");
    w.cmdDefrag.setEnabled(false);
    EXPECT_FALSE(tk->action(w.cmdDefrag)->isEnabled());
    w.minmnu.setCaption("Minimize");
    // The action's text carries an extra '&' that marks the Alt letter, so it is removed before
    // the comparison.
    EXPECT_EQ(tk->action(w.minmnu)->text().remove(u'&'), "Minimize") << "the caption, with its Alt letter marked";

    w.Label6.setCaption("C: temp 43 \u00b0C");
    w.Label6.setForeColor(kLampOn);
    auto* temp = qobject_cast<QLabel*>(tk->widget(w.Label6));
    ASSERT_NE(temp, nullptr);
    EXPECT_EQ(temp->text(), QString::fromUtf8("C: temp 43 \u00b0C"));
    EXPECT_EQ(temp->palette().color(QPalette::WindowText), QColor(0, 255, 0));

    auto* bar = qobject_cast<QProgressBar*>(tk->widget(w.PB));
    ASSERT_NE(bar, nullptr);
    // The model takes any value, while the widget shows it limited to the range: shown is value
    // clamped into min..max.
    struct Case {
        int min, max, value, shown;
    };
    // Within 0..10, 25 is shown as 10 and -3 as 0. The empty range 5..5 must still show 5. All
    // cases run on the same bar, so each one also starts from the range and value the last one
    // left.
    for (const Case c : {Case{0, 10, 4, 4}, Case{0, 10, 25, 10}, Case{0, 10, -3, 0}, Case{5, 5, 5, 5}}) {
        w.PB.setMin(c.min);
        w.PB.setMax(c.max);
        w.PB.setValue(c.value);
        EXPECT_EQ(bar->value(), c.shown) << c.value << " in " << c.min << ".." << c.max;
    }

    auto* list = qobject_cast<QTreeWidget*>(tk->widget(a.details.ListView1));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->headerItem()->text(0), "Fragmented files");
    // The names are added in descending order so that a list which sorted its rows would fail the
    // check below.
    a.details.ListView1.Add("C:\\b");
    a.details.ListView1.Add("C:\\a");
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "C:\\b") << "kept in the order added";
    // Adding after a clear must start again at row 0, not continue behind the old rows.
    a.details.ListView1.Clear();
    a.details.ListView1.Add("C:\\c");
    ASSERT_EQ(list->topLevelItemCount(), 1);
    EXPECT_EQ(list->topLevelItem(0)->text(0), "C:\\c");

    // The outer size in twips, title bar and borders included: folding the job window hides the
    // lower part of its client area.
    a.introfrm.setWidth(6300);
    a.introfrm.setHeight(2505);
    // At 15 twips to the pixel 6300 is 420 and 2505 is 167. Qt's size() leaves out the frame, so 8
    // pixels of side borders and 30 of title bar and borders come off.
    EXPECT_EQ(tk->window(a.introfrm)->size(), QSize(420 - 8, 167 - 30));
    a.introfrm.setHeight(5985);
    // 5985 / 15 = 399, less the same 30. The width is not set again and plays no part here.
    EXPECT_EQ(tk->window(a.introfrm)->height(), 399 - 30);

    auto& combo = a.introfrm.ImageCombo1;
    auto* box = qobject_cast<QComboBox*>(tk->widget(combo));
    ASSERT_NE(box, nullptr);
    int chosen = 0;
    // Counts the selection events the model raises, which must come from the user's choice only.
    combo.onSelect = [&] { ++chosen; };
    combo.Clear();
    combo.Add("C:\\ [SYSTEM]", 2);
    combo.Add("D:\\", 1);
    combo.select(1);
    ASSERT_EQ(box->count(), 2);
    EXPECT_EQ(box->currentIndex(), 1);
    EXPECT_FALSE(box->itemIcon(0).isNull());
    EXPECT_EQ(chosen, 0) << "selecting from code raises nothing";
    // Qt emits activated() for a choice by the user and not for a change from code, so the test
    // emits it by hand. The emission does not move the box's own index, which is still 1: the
    // model has to take the 0 from the signal.
    emit box->activated(0);  // the user's choice
    EXPECT_EQ(combo.selectedIndex(), 0);
    EXPECT_EQ(chosen, 1);

    auto* text = qobject_cast<QPlainTextEdit*>(tk->widget(a.frmDBG.DBGTXT));
    ASSERT_NE(text, nullptr);
    // The App's log ends up in the debug window's text box. This line must be gone from the final
    // text.
    a.log.append("old line\r\n");
    a.log.clear();  // a cleared log starts the box afresh
    std::string expected;
    for (int i = 0; i < 200; ++i) {
        a.log.append("line " + std::to_string(i) + "\r\n");
        // The log's "\r\n" comes back from toPlainText() as a single "\n".
        expected += "line " + std::to_string(i) + "\n";
        // Showing the window halfway makes both paths count: lines logged while it is hidden and
        // lines logged while it is on screen must arrive once each and in order.
        if (i == 100) tk->Show(a.frmDBG);
    }
    // The yield comes before the text is read, so the binding may bring the box up to date from
    // the event loop instead of on each append.
    tk->DoEvents();
    EXPECT_EQ(text->toPlainText().toStdString(), expected);
    EXPECT_EQ(text->verticalScrollBar()->value(), text->verticalScrollBar()->maximum())
        << "follows the last line";
}

// A pass that yields, and a Stop item that asks first: while the question is open the pass waits
// inside the yield that delivered the click.
struct PassForm : Form {
    explicit PassForm(Toolkit& tk) : Form("defrag"), tk_(tk) {
        clientWidth = 3000;
        clientHeight = 600;
        // This runs inside the DoEvents() that delivered the click, and MsgBox does not return
        // until it is answered. The handler only sets the flag; the loop in the test sees it
        // between two steps and ends by itself.
        Arretdefrag.onClick = [this] {
            answer = tk_.MsgBox("Are you sure?", vbYesNo | vbQuestion, "Paused ...");
            if (answer == vbYes) stop = true;
        };
    }
    MenuItem Arretdefrag{*this, "Arretdefrag"};
    // A reference, so the toolkit has to outlive the form. The test's local form is gone before
    // the fixture releases tk.
    Toolkit& tk_;
    int answer = 0;
    bool stop = false;
};

// Runs a pass of at most 100 steps that yields once per step. The step number is sampled when the
// question is first seen and again just before it is answered; equal numbers prove that the pass
// stood still in between.
TEST_F(QtFixture, ModalQuestionPausesTheRunningPassUntilAnswered) {
    PassForm f(*tk);
    tk->Show(f);
    QAction* stopItem = tk->action(f.Arretdefrag);
    ASSERT_NE(stopItem, nullptr);

    int step = 0;
    // -1 means not asked yet, and the timer uses it to tell its first look from the later ones.
    int stepWhenAsked = -1, stepWhenAnswered = -1;
    QString title;
    int looks = 0;
    // Looks at the open box a few times (each look is a timer event of the nested loop), then Yes.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // The timer also fires in the pass's ordinary yields, when no modal box is open.
        if (box == nullptr) return;
        if (stepWhenAsked < 0) {
            stepWhenAsked = step;
            title = box->windowTitle();
            EXPECT_EQ(box->icon(), QMessageBox::Question);
            EXPECT_NE(box->button(QMessageBox::No), nullptr);
        }
        // The first four looks only count and the fifth answers, so the nested loop turns several
        // times while the pass is held.
        if (++looks < 5) return;
        stepWhenAnswered = step;
        box->button(QMessageBox::Yes)->click();
    });
    watcher.start(1);

    for (step = 0; step < 100 && !f.stop; ++step) {
        // Queued and not called directly, so that the click is delivered from within DoEvents(),
        // as a user's would be. It can arrive at step 10 at the earliest.
        if (step == 10) QTimer::singleShot(0, stopItem, &QAction::trigger);
        tk->DoEvents();
    }
    EXPECT_EQ(title, "Paused ...");
    EXPECT_EQ(f.answer, vbYes);
    EXPECT_TRUE(f.stop);
    EXPECT_GE(stepWhenAsked, 10);
    EXPECT_EQ(stepWhenAnswered, stepWhenAsked) << "the pass did not go on while the question was open";
    // The loop has two ways out, so a step below 100 shows that it ended because of the flag and
    // did not run to its limit.
    EXPECT_LT(step, 100) << "the pass saw the stop";
}

// Answers the next modal dialog from inside its own loop, after recording it.
template <typename Dialog, typename Act>
void whenShown(Act act) {
    // The timer is on the heap because this function returns before the dialog opens: the caller
    // arms it and then makes the blocking call. It polls each millisecond until a modal dialog of
    // the wanted type is active.
    auto* t = new QTimer;
    t->setInterval(1);
    QObject::connect(t, &QTimer::timeout, [t, act] {
        if (auto* d = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
            // Stopped first so that act runs once, even if it lets further events through.
            // deleteLater() is needed because the timer is still emitting the signal that runs
            // this lambda.
            t->stop();
            t->deleteLater();
            act(d);
        }
    });
    t->start();
}

// One text goes through several styles and titles, and the dialog is inspected from inside its own
// loop before a button is pressed.
TEST_F(QtFixture, MessageBoxesCarryTitleIconAndButtons) {
    // press is the button clicked in the Qt dialog, and answer is the constant MsgBox must then
    // return. yesNo says which button set is expected: Yes and No, or a lone OK.
    struct Case {
        int style;
        std::string title;
        QMessageBox::Icon icon;
        bool yesNo;
        QMessageBox::StandardButton press;
        int answer;
    };
    // A style combines a button set with an icon. One that names only an icon, such as plain
    // vbExclamation, still gets the OK button.
    const Case cases[] = {
        {.style = vbOKOnly,
         .title = "",
         .icon = QMessageBox::NoIcon,
         .yesNo = false,
         .press = QMessageBox::Ok,
         .answer = vbOK},
        {.style = vbOKOnly | vbCritical,
         .title = "",
         .icon = QMessageBox::Critical,
         .yesNo = false,
         .press = QMessageBox::Ok,
         .answer = vbOK},
        {.style = vbExclamation,
         .title = "Tidewell",
         .icon = QMessageBox::Warning,
         .yesNo = false,
         .press = QMessageBox::Ok,
         .answer = vbOK},
        {.style = vbInformation,
         .title = "Done",
         .icon = QMessageBox::Information,
         .yesNo = false,
         .press = QMessageBox::Ok,
         .answer = vbOK},
        {.style = vbYesNo | vbQuestion,
         .title = "Paused ...",
         .icon = QMessageBox::Question,
         .yesNo = true,
         .press = QMessageBox::No,
         .answer = vbNo},
        {.style = vbYesNo | vbQuestion,
         .title = "Paused ...",
         .icon = QMessageBox::Question,
         .yesNo = true,
         .press = QMessageBox::Yes,
         .answer = vbYes},
    };
    for (const Case& c : cases) {
        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        bool hasYes = false, hasOk = false;
        // Armed before MsgBox, which blocks. Capturing the locals by reference works because the
        // lambda runs while MsgBox is still on the stack.
        whenShown<QMessageBox>([&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            hasYes = box->button(QMessageBox::Yes) != nullptr;
            hasOk = box->button(QMessageBox::Ok) != nullptr;
            box->button(c.press)->click();
        });
        const int answer = tk->MsgBox("Error opening the drive.\r\nClose some applications and try again.",
                                      c.style, c.title);
        EXPECT_EQ(answer, c.answer) << c.style;
        // An empty title falls back to the program's name.
        EXPECT_EQ(title.toStdString(), c.title.empty() ? "Tidewell" : c.title) << c.style;
        // The "\r\n" in the message must reach the dialog as "\n". As text starts out empty, this
        // also proves that the dialog was really inspected.
        EXPECT_EQ(text, "Error opening the drive.\nClose some applications and try again.");
        EXPECT_EQ(icon, c.icon) << c.style;
        EXPECT_EQ(hasYes, c.yesNo) << c.style;
        EXPECT_EQ(hasOk, !c.yesNo) << c.style;
    }
}

// Accepting returns what the field holds at that moment. Cancelling returns an empty string,
// although the field still holds the default "Job".
TEST_F(QtFixture, InputBoxGivesTheTextOrEmptyWhenCancelled) {
    whenShown<QInputDialog>([](QInputDialog* d) {
        EXPECT_EQ(d->windowTitle(), "Shortcut");
        EXPECT_EQ(d->textValue(), "Job");
        d->setTextValue("Nightly job");
        d->accept();
    });
    EXPECT_EQ(tk->InputBox("Name of the shortcut", "Shortcut", "Job"), "Nightly job");
    whenShown<QInputDialog>([](QInputDialog* d) { d->reject(); });
    EXPECT_EQ(tk->InputBox("Name of the shortcut", "Shortcut", "Job"), "");
}

// Records the x of each pointer move and the origin of each unload question, so that a test can
// check both the values and how often they came.
struct JobForm : Form {
    JobForm() : Form("Introfrm") {
        clientWidth = 3000;
        clientHeight = 1500;
    }
    void Form_MouseMove(int button, int shift, float x, float y) override { xs.push_back(x); }
    void Form_QueryUnload(bool& cancel, int mode) override {
        modes.push_back(mode);
        cancel = refuse;
    }
    std::vector<float> xs;
    std::vector<int> modes;
    // Closing is refused until a test clears this.
    bool refuse = true;
    Label Label1{*this, "Label1"};
};

// The first argument of trayMessage selects the action: 0 shows the icon, 2 removes it, and a
// number it does not know, such as 7, returns false.
TEST_F(QtFixture, TrayIconClickArrivesAsTheButtonDownMessage) {
    JobForm f;
    tk->Load(f);
    EXPECT_TRUE(tk->trayMessage(0, "Tidewell - Volume C:\\"));
    EXPECT_TRUE(tk->trayVisible());
    tk->trayLeftClick();
    ASSERT_EQ(f.xs.size(), 1u);
    // The form receives the message number as if it were a pointer position in pixels, turned into
    // twips: 0x201 is 513, the left button down message, and 513 * 15 = 7695.
    EXPECT_EQ(f.xs[0], static_cast<float>(0x201 * 15));
    EXPECT_TRUE(tk->trayMessage(2, ""));
    EXPECT_FALSE(tk->trayVisible());
    EXPECT_FALSE(tk->trayMessage(7, ""));
}

TEST_F(QtFixture, PointerMovesReachTheFormAndTheLabelsInTwips) {
    JobForm f;
    // In pixels the label sits at 100, 10 and measures 40 by 20, so the points sent to it below
    // fall inside it.
    f.Label1.setGeometry(1500, 150, 600, 300);
    std::vector<std::pair<float, float>> onLabel;
    tk->Show(f);
    auto move = [&](QWidget* w, QPointF at) {
        QMouseEvent e(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(w, &e);
    };
    move(tk->window(f)->centralWidget(), QPointF(10, 20));
    ASSERT_EQ(f.xs.size(), 1u);
    // 10 pixels * 15 twips = 150.
    EXPECT_EQ(f.xs[0], 150.0f);
    // A label without a handler of its own passes the move to the form; one with a handler keeps it.
    move(tk->widget(f.Label1), QPointF(2, 3));
    EXPECT_EQ(f.xs.size(), 2u);
    f.Label1.onMouseMove = [&](int, int, float x, float y) { onLabel.emplace_back(x, y); };
    move(tk->widget(f.Label1), QPointF(2, 3));
    EXPECT_EQ(f.xs.size(), 2u);
    ASSERT_EQ(onLabel.size(), 1u);
    // 2 * 15 = 30 and 3 * 15 = 45: the position is measured from the label's own corner, not from
    // the form's.
    EXPECT_EQ(onLabel[0], std::make_pair(30.0f, 45.0f));
}

// Positions convert at 15 twips per pixel both ways: 1500, 3000 puts the window at 100, 200, and a
// move to 40, 60 gives the model 600, 900.
TEST_F(QtFixture, FormPositionFollowsTheWindowBothWays) {
    JobForm f;
    f.setLeft(1500);
    f.setTop(3000);
    tk->Show(f);
    tk->DoEvents();
    EXPECT_EQ(tk->window(f)->pos(), QPoint(100, 200));
    tk->window(f)->move(40, 60);  // the user drags it
    tk->DoEvents();
    EXPECT_EQ(f.left(), 600);
    EXPECT_EQ(f.top(), 900);
    // Storing the new position in the model must not push the window elsewhere in turn.
    EXPECT_EQ(tk->window(f)->pos(), QPoint(40, 60));
}

// A window placed off the screen (docked above a window near the top, or past an edge) is shown
// on the screen's free area.
TEST_F(QtFixture, AWindowPlacedOffTheScreenIsBroughtOntoIt) {
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    struct Case {
        int left, top;  // twips
    };
    for (const Case& c : {Case{1500, -1500}, Case{-3000, 3000}, Case{(area.right() + 50) * 15, (area.bottom() + 50) * 15}}) {
        SCOPED_TRACE(std::to_string(c.left) + "," + std::to_string(c.top));
        JobForm f;
        f.setLeft(c.left);
        f.setTop(c.top);
        tk->Show(f);
        tk->DoEvents();
        const QRect frame(tk->window(f)->pos(), tk->window(f)->size());
        EXPECT_GE(frame.top(), area.top());
        EXPECT_GE(frame.left(), area.left());
        EXPECT_LE(frame.right(), area.right());
        EXPECT_LE(frame.bottom(), area.bottom());
        tk->Hide(f);
    }
}

// The folded job window cuts off its lower controls: Tab walks only the ones in sight, and all
// of them again once the window is unfolded.
TEST_F(QtFixture, TabSkipsTheControlsTheFoldedJobWindowHides) {
    api.mount('C', std::make_unique<emulated::MemoryVolume>(emulated::MemoryVolumeOptions{
                       .fileSystem = "FAT32", .totalClusters = 20000, .withMft = false}));
    auto& a = makeApp();
    a.Main("");
    tk->Show(a.introfrm);
    QWidget* window = tk->window(a.introfrm);
    QApplication::setActiveWindow(window);
    tk->DoEvents();
    const auto reached = [&] {
        std::set<QWidget*> seen;
        for (int i = 0; i < 60; ++i) {
            QTest::keyClick(QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : window, Qt::Key_Tab);
            if (QWidget* w = QApplication::focusWidget()) seen.insert(w);
        }
        return seen;
    };
    const QWidget* lower = tk->widget(a.introfrm.Command2);  // in the folded-away part
    ASSERT_NE(lower, nullptr);
    const std::set<QWidget*> folded = reached();
    EXPECT_FALSE(folded.empty());
    EXPECT_EQ(folded.count(const_cast<QWidget*>(lower)), 0u) << "a hidden control took the focus";
    QWidget* area = static_cast<QMainWindow*>(window)->centralWidget();
    const int shownHeight = area->height();
    for (QWidget* w : folded) EXPECT_LT(w->mapTo(area, QPoint(0, 0)).y(), shownHeight);
    a.introfrm.CmdJob.click();  // "More >>": unfolded
    tk->DoEvents();
    const std::set<QWidget*> unfolded = reached();
    EXPECT_EQ(unfolded.count(const_cast<QWidget*>(lower)), 1u) << "in sight again, reached again";
    EXPECT_GT(unfolded.size(), folded.size());
}

TEST_F(QtFixture, CloseBoxAsksTheFormWithOriginZero) {
    JobForm f;
    tk->Show(f);
    tk->window(f)->close();
    // Exactly one question is asked per close, and its mode names the close box as the origin.
    // Code that unloads a form gives vbFormCode instead, as the next test shows.
    EXPECT_EQ(f.modes, std::vector<int>{vbFormControlMenu});
    EXPECT_TRUE(f.loaded()) << "refused";
    f.refuse = false;
    tk->window(f)->close();
    EXPECT_FALSE(f.loaded());
}

TEST_F(QtFixture, AMenuItemMayUnloadItsOwnWindowAndTheFormComesBackFresh) {
    JobForm f;
    f.refuse = false;
    // Attached after the form is built but before it is first shown, so it is rendered with the
    // rest.
    MenuItem exitmnu{f, "exitmnu"};
    int clicks = 0;
    exitmnu.onClick = [&] {
        ++clicks;
        tk->Unload(f);
        tk->DoEvents();  // a yield inside the handler whose window just went
    };
    JobForm other;  // keeps the program alive
    tk->Show(other);
    tk->Show(f);
    // A QPointer turns null when its widget is deleted, which lets the test watch for the old
    // window's end without touching freed memory.
    QPointer<QWidget> first = tk->window(f);
    // The handler unloads the window whose action is still emitting this signal, so the binding
    // has to put off deleting both until trigger() has returned.
    tk->action(exitmnu)->trigger();
    EXPECT_FALSE(f.loaded());
    EXPECT_EQ(f.modes, std::vector<int>{vbFormCode});
    for (int i = 0; i < 5 && first; ++i) {
        // Deferred deletions are pushed explicitly, because no exec() loop is running here to
        // carry them out. Five rounds are the limit, so a window that stays fails the check
        // instead of hanging the test.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        tk->DoEvents();
    }
    EXPECT_TRUE(first.isNull()) << "the old window is gone once the handler has returned";
    tk->Show(f);
    // The action is looked up again because the one from the first showing went with the old
    // window.
    ASSERT_NE(tk->action(exitmnu), nullptr);
    f.Label1.setCaption("again");
    EXPECT_EQ(qobject_cast<QLabel*>(tk->widget(f.Label1))->text(), "again");
    tk->action(exitmnu)->trigger();
    EXPECT_EQ(clicks, 2);
}

TEST_F(QtFixture, TimersTickOnlyInsideTheEventLoopWhileEnabled) {
    JobForm f;
    // The last argument is the interval, so the timer is due after 1 ms.
    Timer t{f, "tmr", 1};
    int ticks = 0;
    t.onTimer = [&] { ++ticks; };
    tk->Load(f);
    tk->window(f);
    t.setEnabled(true);
    // Limited by a count of yields, so a timer that never ticks fails the test instead of hanging
    // it.
    for (int i = 0; i < 100000 && ticks < 2; ++i) tk->DoEvents();
    EXPECT_GE(ticks, 2);
    t.setEnabled(false);
    const int before = ticks;
    // Yields long enough for many 1 ms ticks; one still pending from before the timer was disabled
    // must not arrive either.
    for (int i = 0; i < 200; ++i) tk->DoEvents();
    EXPECT_EQ(ticks, before);
}

TEST_F(QtFixture, EveryWindowRendersAndTheMapShowsItsColumns) {
    auto& a = makeApp();
    auto& map = a.working.Picdepartvolume;
    // The working window's map: a few known columns over the free background.
    map.Cls();
    struct Mark {
        int x;
        Color colour;
    };
    const Mark marks[] = {
        {0, rgb(255, 0, 0)}, {50, rgb(0, 0, 255)}, {100, rgb(0, 255, 0)}, {393, rgb(192, 192, 255)}};
    for (const Mark& m : marks) {
        const auto pen = map.CreatePen(0, 1, m.colour);
        const auto old = map.SelectObject(pen);
        // The old pen is selected back before the new one is deleted, the order GDI asks for: a
        // pen still in use must not be deleted.
        map.MoveToEx(m.x, 0);
        map.LineTo(m.x, map.scaleHeight());
        map.SelectObject(old);
        map.DeleteObject(pen);
    }
    map.Refresh();

    const QString dir = QDir::current().absoluteFilePath("qt-grabs");
    QDir().mkpath(dir);
    for (Form* f : forms()) {
        QWidget* window = tk->window(*f);
        window->show();
        // The yield lets the shown window lay itself out and paint before it is grabbed.
        tk->DoEvents();
        const QImage shot = window->grab().toImage();
        ASSERT_FALSE(shot.isNull()) << f->name();
        EXPECT_TRUE(shot.save(dir + "/" + QString::fromStdString(f->name()) + ".png")) << f->name();
    }

    QWidget* mapWidget = tk->widget(map);
    ASSERT_NE(mapWidget, nullptr);
    // The pixel checks below rest on this: with equal widths, model column x is simply x pixels
    // from the map's left edge.
    EXPECT_EQ(mapWidget->width(), map.scaleWidth()) << "one pixel per column at the designed size";
    const QImage shot = tk->window(a.working)->grab().toImage();
    const QPoint origin = mapWidget->mapTo(tk->window(a.working), QPoint(0, 0));
    const int y = origin.y() + mapWidget->height() / 2;
    // The grabbed picture may hold more than one pixel per logical unit, so positions are
    // multiplied by this ratio before a pixel is read.
    const qreal scale = shot.devicePixelRatio();
    auto at = [&](int x) {
        return shot.pixelColor(
            QPoint(static_cast<int>((origin.x() + x) * scale), static_cast<int>(y * scale)));
    };
    for (const Mark& m : marks) {
        EXPECT_EQ(at(m.x), qt::toQColor(m.colour)) << "column " << m.x;
    }
    // Column 200 carries no mark, so it must show the map's own background.
    EXPECT_EQ(at(200), QColor(0, 64, 0)) << "background";
}

// The program's start with a display and no job: the job window lists the mapped drive. A job
// line runs its pass inside the windows and leaves the working window idle on the volume.
TEST_F(QtFixture, StartListsTheDriveAndAJobRunsInTheWindows) {
    auto volume = std::make_unique<emulated::MemoryVolume>(
        emulated::MemoryVolumeOptions{.fileSystem = "FAT32", .totalClusters = 20000, .withMft = false});
    // Two extents of four clusters, at 100 and 900, make up a file of 8 * 4096 bytes that is
    // fragmented from the start and gives the job something to do.
    const auto node =
        volume->addFile("data.bin", {{.lcn = 100, .length = 4}, {.lcn = 900, .length = 4}}, 8 * 4096);
    // Mounting hands the ownership to the API. The plain pointer is kept to look at the volume
    // afterwards and is valid while it stays mounted.
    auto* raw = volume.get();
    api.mount('C', std::move(volume));
    auto& a = makeApp();
    a.Main("");
    auto* drives = qobject_cast<QComboBox*>(tk->widget(a.introfrm.ImageCombo1));
    ASSERT_NE(drives, nullptr);
    ASSERT_GE(drives->count(), 1);
    EXPECT_TRUE(drives->itemText(0).startsWith("C:")) << drives->itemText(0).toStdString();
    EXPECT_TRUE(tk->window(a.introfrm)->isVisible());

    // The same App is started a second time, now with a job line, and the call returns when the
    // pass is over.
    a.Main("/drv C: /d");
    EXPECT_EQ(a.exitStatus(), frontend::kExitDone);
    EXPECT_EQ(tk->window(a.working)->windowTitle(), "Volume C:\\");
    EXPECT_TRUE(tk->action(a.working.cmdDefrag)->isEnabled()) << "idle again";
    // Asked of the volume itself and not of the windows, so it shows that the clusters were really
    // moved.
    const auto extents = raw->extents(node, "");
    ASSERT_TRUE(extents.has_value());
    EXPECT_EQ(extents->size(), 1u) << "the file was made contiguous";
}

// A job from the command line over a volume with a folder it cannot read waits for no click: the
// text goes to the program's notices and the status is 9; the same pass started from the window
// shows the box to the person who started it.
TEST_F(QtFixture, AnUnattendedJobOverAnUnreadableFolderShowsNoBox) {
    auto volume = std::make_unique<emulated::MemoryVolume>(
        emulated::MemoryVolumeOptions{.fileSystem = "FAT32", .totalClusters = 20000, .withMft = false});
    volume->addFile("big.dat", {{.lcn = 100, .length = 4}, {.lcn = 900, .length = 4}}, 8 * 4096);
    volume->addFile("locked\\inside.dat", {{.lcn = 2000, .length = 2}}, 2 * 4096);
    volume->setRefusal(*volume->find("locked"), emulated::OpenRefusal::AccessDenied);
    api.mount('C', std::move(volume));
    auto& a = makeApp();
    std::vector<std::string> notices;
    a.wb.unattendedNotice = [&](const std::string& n) { notices.push_back(n); };
    // Any box that opens is noted and closed, so a box cannot hang the test.
    std::vector<std::string> boxes;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            boxes.push_back(box->text().toStdString());
            box->accept();
        }
    });
    closer.start(10);
    a.Main("");
    EXPECT_EQ(a.Main("/drv C: /d /min /close"), frontend::kExitIncomplete);
    EXPECT_EQ(boxes, std::vector<std::string>{});
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "1 folder on C:\\ could not be read: the analysis leaves out what it holds.");
}

// The title bar's minimise goes to the notification area; a left click on the icon brings the
// working window back, not minimised.
TEST_F(QtFixture, MinimiseByTheTitleBarAndBackByTheTrayIcon) {
    api.mount('C', std::make_unique<emulated::MemoryVolume>(emulated::MemoryVolumeOptions{
                       .fileSystem = "FAT32", .totalClusters = 20000, .withMft = false}));
    auto& a = makeApp();
    a.Main("");
    tk->Show(a.working);
    tk->DoEvents();
    // Stands in for the title bar's button. The yield after it lets the state change reach the
    // form.
    tk->window(a.working)->showMinimized();
    tk->DoEvents();
    EXPECT_EQ(a.working.windowState(), vbMinimized);
    EXPECT_FALSE(a.working.visible());
    EXPECT_FALSE(a.introfrm.visible());
    tk->trayLeftClick();
    tk->DoEvents();
    EXPECT_TRUE(a.working.visible());
    EXPECT_EQ(a.working.windowState(), vbNormal);
    EXPECT_TRUE(tk->window(a.working)->isVisible());
    EXPECT_FALSE(tk->window(a.working)->windowState() & Qt::WindowMinimized);
    EXPECT_FALSE(a.introfrm.visible()) << "the job window stays hidden";
}

// Without a notification area the working window is minimised to the task bar instead of hidden
// for good, no icon is shown, and restoring the window counts as the icon's click.
TEST_F(QtFixture, WithoutATrayTheWorkingWindowMinimisesAndComesBackFromTheTaskBar) {
    auto& a = startWithoutATray();
    tk->Show(a.working);
    tk->DoEvents();
    tk->window(a.working)->showMinimized();
    tk->DoEvents();
    EXPECT_FALSE(a.working.visible()) << "the program is in its tray state";
    EXPECT_TRUE(tk->trayStandInMinimised());
    QWidget* window = tk->window(a.working);
    EXPECT_TRUE(window->isVisible()) << "still on the task bar";
    EXPECT_TRUE(window->windowState() & Qt::WindowMinimized);
    EXPECT_FALSE(tk->window(a.introfrm)->isVisible());

    window->showNormal();
    tk->DoEvents();
    EXPECT_TRUE(a.working.visible());
    EXPECT_EQ(a.working.windowState(), vbNormal);
    EXPECT_FALSE(tk->trayStandInMinimised());
    EXPECT_FALSE(tk->trayVisible());
    EXPECT_FALSE(tk->window(a.working)->windowState() & Qt::WindowMinimized);
}

// Without a notification area a job's "/min" takes the working window to the task bar without
// ever unmapping it: one iconify request, which every window manager honours, rather than a hide
// and a show in one go.
TEST_F(QtFixture, WithoutATrayTheMinimisedJobNeverHidesTheWorkingWindow) {
    auto& a = startWithoutATray();
    QWidget* window = tk->window(a.working);
    tk->DoEvents();
    ASSERT_TRUE(window->isVisible());
    struct HideCounter : QObject {
        int hides = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            // The window system's own hide of an iconified window is spontaneous; the program's is not.
            if (e->type() == QEvent::Hide && !e->spontaneous()) ++hides;
            return false;
        }
    } counter;
    window->installEventFilter(&counter);
    a.Main("/drv C: /min");
    for (int i = 0; i < 5; ++i) tk->DoEvents();
    EXPECT_EQ(counter.hides, 0) << "the window was unmapped on its way to the task bar";
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(tk->trayStandInMinimised());
    EXPECT_FALSE(a.working.visible()) << "the program is in its tray state";
    window->removeEventFilter(&counter);
}

// The windows and the tray icon carry the installed icon (the package's pictures), not a drawing.
TEST_F(QtFixture, WindowsCarryTheInstalledIcon) {
    const QIcon icon = qt::programIcon();
    ASSERT_FALSE(icon.isNull());
    const char* source = std::getenv("TIDEWELL_SOURCE_DIR");
    if (source == nullptr) GTEST_SKIP() << "TIDEWELL_SOURCE_DIR is not set";
    const QImage installed =
        QImage(QString::fromStdString(std::string(source) + "/packaging/icons/32x32/tidewell.png"))
            .convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(installed.isNull());
    const auto same = [&installed](const QIcon& i) {
        const QImage shown = i.pixmap(QSize(32, 32)).toImage().convertToFormat(QImage::Format_ARGB32);
        if (shown.size() != installed.size()) return false;
        // The same picture, give or take the rounding of its 16-bit channels to 8 (colours of
        // nearly clear pixels round much further, and are not compared).
        const auto near = [](int a, int b) { return std::abs(a - b) <= 2; };
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) {
                const QRgb a = shown.pixel(x, y), b = installed.pixel(x, y);
                if (!near(qAlpha(a), qAlpha(b)) || (qAlpha(b) > 64 && (!near(qRed(a), qRed(b)) ||
                                                    !near(qGreen(a), qGreen(b)) || !near(qBlue(a), qBlue(b)))))
                    return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(same(icon)) << "the 32-pixel icon is the installed picture";
    JobForm f;
    tk->Show(f);
    EXPECT_TRUE(same(tk->window(f)->windowIcon()));
}

// Every menu item and command button of every window is reachable with an Alt letter of its own,
// the captions read as the forms give them; Enter and Esc press the default and cancel buttons.
TEST_F(QtFixture, KeyboardReachesEveryMenuItemAndButtonAndDialogKeysPressDefaultAndCancel) {
    makeApp();
    for (Form* f : forms()) {
        tk->window(*f);
        // A fresh map for each form: an Alt letter has to be unique only within its own window.
        std::map<QChar, std::string> letters;
        for (Control* c : f->controls()) {
            QString text;
            if (c->kind() == ControlKind::MenuItem) text = tk->action(*c)->text();
            if (c->kind() == ControlKind::CommandButton) text = qobject_cast<QPushButton*>(tk->widget(*c))->text();
            if (text.isEmpty()) continue;
            // A caption without a letter ("...") has nothing to underline.
            if (std::none_of(c->caption().begin(), c->caption().end(), [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)); })) {
                continue;
            }
            const auto amp = text.indexOf(u'&');
            ASSERT_GE(amp, 0) << f->name() << "." << c->name() << " has no Alt letter: " << text.toStdString();
            const QChar letter = text[amp + 1].toLower();
            // emplace() refuses a letter that is already taken and keeps the first owner, so the
            // failure text can name both controls.
            EXPECT_TRUE(letters.emplace(letter, c->name()).second)
                << f->name() << ": " << c->name() << " and " << letters[letter] << " share Alt+" << QString(letter).toStdString();
            // The caption as the form gives it, less the one '&' that marks the letter.
            QString shown = text, given = QString::fromStdString(c->caption());
            shown.remove(amp, 1);
            // The form's caption may bring its own marker. Both "Go" and "&Go" come down to "Go"
            // once a single '&' is removed from each side.
            if (given.indexOf(u'&') >= 0) given.remove(given.indexOf(u'&'), 1);
            EXPECT_EQ(shown, given) << f->name() << "." << c->name();
        }
    }

    // The context-menu window: Alt+letter, Enter and Esc reach the buttons' handlers.
    auto& ctx = app->frmContext;
    tk->Show(ctx);
    QWidget* window = tk->window(ctx);
    window->activateWindow();
    // Shortcuts work only in the active window, and offscreen no window manager makes it so.
    QApplication::setActiveWindow(window);
    int ok = 0, cancel = 0, apply = 0;
    // With counters in place of the form's own handlers, Enter cannot close the window before Esc
    // and the Alt letter are tried.
    ctx.cmdOK.onClick = [&] { ++ok; };
    ctx.cmdCancel.onClick = [&] { ++cancel; };
    ctx.cmdApply.onClick = [&] { ++apply; };
    ctx.cmdApply.setEnabled(true);
    // The key goes to the window and not to a button, so it is the dialog's default button that
    // has to pick it up. The same holds for Esc and the cancel button.
    QTest::keyClick(window, Qt::Key_Return);
    QTest::keyClick(window, Qt::Key_Escape);
    const QString applyText = qobject_cast<QPushButton*>(tk->widget(ctx.cmdApply))->text();
    // Reads the letter after the '&' and turns it into a key code by its distance from 'A': a 'C'
    // gives Key_A + 2, which is Key_C. This works for the letters A to Z only.
    const auto key = static_cast<Qt::Key>(Qt::Key_A + (applyText[applyText.indexOf(u'&') + 1].toUpper().unicode() - u'A'));
    QTest::keyClick(window, key, Qt::AltModifier);
    // A mnemonic presses its button the way a click looks: the click comes a moment later.
    EXPECT_TRUE(QTest::qWaitFor([&] { return apply > 0; }, 2000));
    EXPECT_EQ(ok, 1) << "Enter";
    EXPECT_EQ(cancel, 1) << "Esc";
    EXPECT_EQ(apply, 1) << "Alt+" << applyText.toStdString();
}

}  // namespace
}  // namespace tw::testing
