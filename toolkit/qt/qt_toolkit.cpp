#include "toolkit/qt/qt_toolkit.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollBar>
#include <QFileDialog>
#include <QKeySequence>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTextCursor>
#include <QTimer>
#include <QTreeWidget>
#include <algorithm>
#include <atomic>
#include <csignal>

#include "toolkit/qt/qt_widgets.h"

namespace tw::platform::qt {

namespace {

// Signals are process-wide: the handler only notes the last one; the toolkit takes it at a yield.
std::atomic<int> gEndingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free int");

extern "C" void onQtEndingSignal(int signal) {
    gEndingSignal.store(signal, std::memory_order_relaxed);
}

int px(int twips) {
    return (twips + kTwipsPerPixel / 2) / kTwipsPerPixel;
}

// The frame the forms' outer sizes were designed with: a 22-pixel title bar, 4-pixel borders.
constexpr int kTitlePx = 22;
constexpr int kBorderPx = 4;

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
std::string ss(const QString& s) {
    return s.toUtf8().toStdString();
}

// The lamps of the indicator strip are drawn as lights rather than as glyphs of a symbol font.
bool isLamp(const Control& c) {
    return c.kind() == ControlKind::Label &&
           (c.name() == "LblIco" || c.name() == "LblRedraw" || c.name() == "LblDefrag");
}

// Windows line ends shown in a Qt text box.
QString displayText(const std::string& text) {
    QString t = qs(text);
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return t;
}

// Notices user input for GetInputState: the pass yields only when someone is waiting.
class InputFilter : public QObject {
  public:
    explicit InputFilter(bool& seen) : seen_(seen) {}

  protected:
    bool eventFilter(QObject*, QEvent* e) override {
        switch (e->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::KeyPress:
            case QEvent::Close:
                seen_ = true;
                break;
            default:
                break;
        }
        return false;
    }

  private:
    bool& seen_;
};

}  // namespace

struct QtToolkit::Bound {
    QWidget* widget = nullptr;
    // How the widget takes the focus when it is in sight; a widget that the window's height folds
    // away takes none, so Tab never lands out of sight.
    Qt::FocusPolicy focus = Qt::NoFocus;
    QAction* action = nullptr;
    QTimer* timer = nullptr;
    bool ticking = false;
    int itemsShown = 0;  // list view rows already added
};

struct QtToolkit::Rendered {
    Form* form = nullptr;
    FormWindow* window = nullptr;  // owned; deleted with deleteLater
    QWidget* central = nullptr;
    std::map<const Control*, Bound> bound;
    bool updating = false;  // the binding itself is writing into a widget
    std::function<void(Form&, Control*)> previousObserver;
    QSize clientPx;  // the designed client area
    // The Alt+letter of each menu item, command button, check box and option button, kept while
    // the caption still holds it.
    std::map<const Control*, QChar> mnemonic;
    // The client area in sight (the form's height may cut off its lower part).
    QSize shownPx;
    // Hidden on its way to the task bar in place of a missing tray icon: the hide waits for the
    // event loop, and the minimise that follows at once takes its place, so the window is never
    // unmapped and mapped again in one go (which window managers take in their own ways).
    bool hidePending = false;
};

QtToolkit::QtToolkit(int& argc, char** argv) {
    if (QApplication::instance() == nullptr) ownApp_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(programIcon());
    inputFilter_ = std::make_unique<InputFilter>(inputSeen_);
    QApplication::instance()->installEventFilter(inputFilter_.get());
}

QtToolkit::~QtToolkit() {
    if (signalPoll_) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigemptyset(&sa.sa_mask);
        for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &sa, nullptr);
    }
    // Forms are not touched: their owner is usually gone already. Windows only hold references.
    if (QApplication::instance() != nullptr) QApplication::instance()->removeEventFilter(inputFilter_.get());
    for (auto& [form, r] : rendered_) delete r->window;
    rendered_.clear();
    auto retired = std::move(retired_);
    retired_.clear();
    for (auto& [window, r] : retired) delete window;
    if (overrideCursor_) QApplication::restoreOverrideCursor();
    tray_.reset();
}

void QtToolkit::installEndingSignalHandler() {
    struct sigaction sa {};
    sa.sa_handler = onQtEndingSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(signal, &sa, nullptr);
    signalPoll_ = std::make_unique<QTimer>();
    QObject::connect(signalPoll_.get(), &QTimer::timeout, [this] { takeEndingSignal(); });
    signalPoll_->start(200);
}

void QtToolkit::takeEndingSignal() {
    if (endingTaken_) return;
    const int signal = gEndingSignal.exchange(0);
    if (signal == 0) return;
    endingTaken_ = true;
    if (onEndingSignal) onEndingSignal(signal);
}

void QtToolkit::DoEvents() {
    if (signalPoll_) takeEndingSignal();
    watchLoadedForms();
    inputSeen_ = false;
    // Windows of unloaded forms are deleted by Qt when their own loop level is left, never under
    // a handler that is still running.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool QtToolkit::GetInputState() {
    // Qt offers no look at the queue without dispatching it, and dispatching here would run
    // handlers outside a yield; input met by the last yield stands for input waiting.
    return inputSeen_;
}

int QtToolkit::MsgBox(const std::string& prompt, int style, const std::string& title) {
    QMessageBox box;
    box.setWindowTitle(qs(title.empty() ? app.title : title));
    box.setText(displayText(prompt));
    switch (style & 0x70) {
        case vbCritical:
            box.setIcon(QMessageBox::Critical);
            break;
        case vbQuestion:
            box.setIcon(QMessageBox::Question);
            break;
        case vbExclamation:
            box.setIcon(QMessageBox::Warning);
            break;
        case vbInformation:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
            break;
    }
    const bool yesNo = (style & 0x7) == vbYesNo;
    if (yesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::No);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    // exec() is the nested loop: timers and repaints go on, the caller waits for the answer.
    const int pressed = box.exec();
    if (!yesNo) return vbOK;
    return pressed == QMessageBox::Yes ? vbYes : vbNo;
}

std::string QtToolkit::InputBox(const std::string& prompt, const std::string& title,
                                const std::string& defaultText) {
    QInputDialog dialog;
    dialog.setWindowTitle(qs(title.empty() ? app.title : title));
    dialog.setLabelText(displayText(prompt));
    dialog.setTextValue(qs(defaultText));
    dialog.setInputMode(QInputDialog::TextInput);
    if (dialog.exec() != QDialog::Accepted) return {};
    return ss(dialog.textValue());
}

int QtToolkit::screenWidth() const {
    const QScreen* s = QGuiApplication::primaryScreen();
    return s != nullptr ? s->geometry().width() * kTwipsPerPixel : Toolkit::screenWidth();
}

int QtToolkit::screenHeight() const {
    const QScreen* s = QGuiApplication::primaryScreen();
    return s != nullptr ? s->geometry().height() * kTwipsPerPixel : Toolkit::screenHeight();
}

void QtToolkit::setMousePointer(int pointer) {
    Toolkit::setMousePointer(pointer);
    const bool busy = pointer == vbHourglass;
    if (busy && !overrideCursor_) QApplication::setOverrideCursor(Qt::WaitCursor);
    if (!busy && overrideCursor_) QApplication::restoreOverrideCursor();
    overrideCursor_ = busy;
}

void QtToolkit::EndProgram(int exitCode) {
    Toolkit::EndProgram(exitCode);
    for (QEventLoop* loop : loops_) loop->exit(exitCode);
    QCoreApplication::exit(exitCode);
}

int QtToolkit::run() {
    watchLoadedForms();
    if (endRequested()) return exitCode();
    // Forms loaded later get their windows (and so their timers) at the next round.
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [this] { watchLoadedForms(); });
    watcher.start(200);
    QCoreApplication::exec();
    return exitCode();
}

void QtToolkit::watchLoadedForms() {
    for (Form* f : loadedForms()) render(*f);
}

FormWindow* QtToolkit::window(Form& f) {
    return render(f).window;
}

QWidget* QtToolkit::widget(const Control& c) const {
    auto it = rendered_.find(&c.owner());
    if (it == rendered_.end()) return nullptr;
    auto b = it->second->bound.find(&c);
    return b == it->second->bound.end() ? nullptr : b->second.widget;
}

QAction* QtToolkit::action(const Control& c) const {
    auto it = rendered_.find(&c.owner());
    if (it == rendered_.end()) return nullptr;
    auto b = it->second->bound.find(&c);
    return b == it->second->bound.end() ? nullptr : b->second.action;
}

namespace {

bool takesMnemonic(ControlKind k) {
    return k == ControlKind::MenuItem || k == ControlKind::CommandButton || k == ControlKind::CheckBox ||
           k == ControlKind::OptionButton;
}

// The letter after a lone '&' of a caption that carries its own mnemonic.
QChar ownMnemonic(const QString& caption) {
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != u'&') continue;
        if (caption[i + 1] == u'&') {
            ++i;
            continue;
        }
        return caption[i + 1].toLower();
    }
    return {};
}

}  // namespace

// A caption as shown: one of its letters underlined and reachable with Alt, unique in its window.
// Captions that carry their own '&' keep it; the others get the first letter no other control of
// the window has taken, menu items and buttons choosing first.
QString QtToolkit::keyedText(Rendered& r, const Control& c) {
    const QString caption = qs(c.caption());
    if (!takesMnemonic(c.kind())) return caption;
    if (!ownMnemonic(caption).isNull()) return caption;
    QString escaped = caption;
    escaped.replace(u'&', QStringLiteral("&&"));
    std::vector<QChar> taken;
    for (Control* other : r.form->controls()) {
        if (other == &c || !takesMnemonic(other->kind())) continue;
        const QChar own = ownMnemonic(qs(other->caption()));
        if (!own.isNull()) taken.push_back(own);
        auto it = r.mnemonic.find(other);
        if (it != r.mnemonic.end()) taken.push_back(it->second);
    }
    auto isTaken = [&](QChar ch) { return std::find(taken.begin(), taken.end(), ch) != taken.end(); };
    QChar chosen;
    auto kept = r.mnemonic.find(&c);
    if (kept != r.mnemonic.end() && caption.toLower().contains(kept->second) && !isTaken(kept->second)) {
        chosen = kept->second;
    } else {
        for (const QChar ch : caption) {
            if (ch.isLetterOrNumber() && !isTaken(ch.toLower())) {
                chosen = ch.toLower();
                break;
            }
        }
    }
    if (chosen.isNull()) {
        r.mnemonic.erase(&c);
        return escaped;
    }
    r.mnemonic[&c] = chosen;
    for (qsizetype i = 0; i < escaped.size(); ++i) {
        if (escaped[i].toLower() == chosen) return escaped.insert(i, u'&');
    }
    return escaped;
}

QtToolkit::Rendered& QtToolkit::render(Form& f) {
    auto it = rendered_.find(&f);
    if (it != rendered_.end()) return *it->second;
    auto r = std::make_unique<Rendered>();
    r->form = &f;
    Rendered& ref = *r;
    rendered_.emplace(&f, std::move(r));
    build(ref);
    return ref;
}

void QtToolkit::build(Rendered& r) {
    Form& f = *r.form;
    r.window = new FormWindow(f);
    r.window->setWindowIcon(programIcon());
    r.window->onCloseRequest = [this, &f] { closeRequested(f); };
    r.window->onMinimized = [this, &f] {
        // The stand-in for a missing tray icon is minimised by the binding, not by the user.
        if (standInMinimised_ && f.name() == trayStandIn) return;
        f.setWindowState(vbMinimized);
    };
    r.window->onRestored = [this, &f] {
        if (standInMinimised_ && f.name() == trayStandIn) trayLeftClick();
    };
    // Where the user puts a window is where the program finds it (the job window is placed
    // against the working window's top). The frame's corner is used both ways, so nothing drifts.
    r.window->onMoved = [&f, &r] {
        if (r.updating || !r.window->isVisible()) return;
        const QPoint at = r.window->pos();
        if (px(f.left()) != at.x()) f.setLeft(at.x() * kTwipsPerPixel);
        if (px(f.top()) != at.y()) f.setTop(at.y() * kTwipsPerPixel);
    };
    r.central = new FormArea(f, r.window);
    // The forms are laid out in twips for a small system font; a pixel-sized font keeps their
    // texts inside their boxes whatever the screen's resolution.
    QFont font = r.central->font();
    font.setPixelSize(10);
    r.central->setFont(font);
    r.central->setAutoFillBackground(true);
    r.window->setCentralWidget(r.central);

    int clientW = f.clientWidth, clientH = f.clientHeight;
    if (clientW <= 0 || clientH <= 0) {
        // A form without a declared client area is as large as what it holds.
        for (const Control* c : f.controls()) {
            if (!c->container().empty() || c->kind() == ControlKind::MenuItem ||
                c->kind() == ControlKind::Timer)
                continue;
            if (clientW <= 0 || f.clientWidth <= 0) clientW = std::max(clientW, c->left() + c->width());
            if (clientH <= 0 || f.clientHeight <= 0) clientH = std::max(clientH, c->top() + c->height());
        }
    }
    r.clientPx = QSize(std::max(px(clientW), 120), std::max(px(clientH), 40));
    r.central->setMinimumSize(0, 0);

    for (Control* c : f.controls()) {
        Bound& b = r.bound[c];
        switch (c->kind()) {
            case ControlKind::MenuItem: {
                b.action = r.window->menuBar()->addAction(QString());
                QObject::connect(b.action, &QAction::triggered, [c] { c->click(); });
                break;
            }
            case ControlKind::Label:
                if (isLamp(*c)) {
                    b.widget = new LampWidget(static_cast<Label&>(*c), r.central);
                } else {
                    auto* l = new ClickLabel(static_cast<Label&>(*c), r.central);
                    l->setTextFormat(Qt::PlainText);
                    l->setWordWrap(c->height() > 2 * 255);
                    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
                    b.widget = l;
                }
                break;
            case ControlKind::CommandButton: {
                auto* w = new QPushButton(r.central);
                QObject::connect(w, &QPushButton::clicked, [c] { c->click(); });
                b.widget = w;
                break;
            }
            case ControlKind::CheckBox: {
                auto* w = new QCheckBox(r.central);
                // The model toggles (and raises Click); the box then shows the model's value.
                QObject::connect(w, &QCheckBox::clicked, [this, &r, c] {
                    c->click();
                    apply(r, *c);
                });
                b.widget = w;
                break;
            }
            case ControlKind::OptionButton: {
                auto* w = new QRadioButton(r.central);
                w->setAutoExclusive(false);
                QObject::connect(w, &QRadioButton::clicked, [this, &r, c] {
                    c->click();
                    for (Control* o : r.form->controls())
                        if (o->kind() == ControlKind::OptionButton) apply(r, *o);
                });
                b.widget = w;
                break;
            }
            case ControlKind::TextBox: {
                auto& box = static_cast<TextBox&>(*c);
                if (box.multiLine) {
                    auto* w = new QPlainTextEdit(r.central);
                    if (!box.fontName.empty()) w->setFont(QFont(qs(box.fontName), 8));
                    QObject::connect(w, &QPlainTextEdit::textChanged, [&r, &box, w] {
                        if (!r.updating) box.setText(ss(w->toPlainText()));
                    });
                    b.widget = w;
                } else {
                    auto* w = new QLineEdit(r.central);
                    QObject::connect(w, &QLineEdit::textEdited,
                                     [&box](const QString& t) { box.setText(ss(t)); });
                    b.widget = w;
                }
                break;
            }
            case ControlKind::Frame:
                b.widget = new QGroupBox(r.central);
                break;
            case ControlKind::Shape:
                b.widget = new ShapeWidget(static_cast<Shape&>(*c), r.central);
                break;
            case ControlKind::ProgressBar: {
                auto* w = new QProgressBar(r.central);
                w->setTextVisible(false);
                b.widget = w;
                break;
            }
            case ControlKind::Timer: {
                b.timer = new QTimer(r.window);
                auto& t = static_cast<Timer&>(*c);
                QObject::connect(b.timer, &QTimer::timeout,
                                 [this, &r, &t, qt = b.timer] { tickTimer(r, t, qt); });
                break;
            }
            case ControlKind::PictureBox:
                b.widget = new MapWidget(static_cast<PictureBox&>(*c), r.central);
                break;
            case ControlKind::ListView: {
                auto* w = new QTreeWidget(r.central);
                w->setColumnCount(1);
                w->setRootIsDecorated(false);
                w->setUniformRowHeights(true);
                b.widget = w;
                break;
            }
            case ControlKind::ImageCombo: {
                auto* w = new QComboBox(r.central);
                w->setIconSize(QSize(16, 16));
                auto& combo = static_cast<ImageCombo&>(*c);
                QObject::connect(w, QOverload<int>::of(&QComboBox::activated),
                                 [&combo](int i) { combo.choose(i); });
                b.widget = w;
                break;
            }
        }
    }
    // Controls inside a frame or a picture box are placed relative to it.
    for (Control* c : f.controls()) {
        QWidget* w = r.bound[c].widget;
        if (w == nullptr) continue;
        if (!c->container().empty()) {
            const Control* holder = f.find(c->container());
            if (holder != nullptr && r.bound[holder].widget != nullptr) w->setParent(r.bound[holder].widget);
        }
    }
    for (auto& [c, b] : r.bound) {
        if (b.widget != nullptr) b.focus = b.widget->focusPolicy();
    }
    for (const ControlKind first : {ControlKind::MenuItem, ControlKind::CommandButton}) {
        for (Control* c : f.controls()) {
            if (c->kind() == first) keyedText(r, *c);
        }
    }
    for (Control* c : f.controls()) apply(r, *c);
    bindDialogKeys(r);
    if (!r.window->menuBar()->actions().isEmpty()) {
        r.window->menuBar()->setNativeMenuBar(false);
        r.window->menuBar()->setFont(font);
        // Every entry of a narrow window's menu bar stays in sight.
        r.window->menuBar()->setStyleSheet(QStringLiteral("QMenuBar::item { padding: 2px 3px; }"));
    } else {
        r.window->menuBar()->hide();
    }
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

void QtToolkit::apply(Rendered& r, Control& c) {
    auto found = r.bound.find(&c);
    if (found == r.bound.end()) return;
    Bound& b = found->second;
    r.updating = true;
    if (b.action != nullptr) {
        b.action->setText(keyedText(r, c));
        b.action->setEnabled(c.enabled());
        b.action->setVisible(c.visible());
    }
    if (b.timer != nullptr) {
        auto& t = static_cast<Timer&>(c);
        if (b.timer->interval() != t.interval()) b.timer->setInterval(std::max(t.interval(), 1));
        const bool run = t.enabled() && t.interval() > 0 && r.form->loaded();
        if (run && !b.timer->isActive()) b.timer->start();
        if (!run) b.timer->stop();
    }
    if (QWidget* w = b.widget) {
        w->setGeometry(px(c.left()), px(c.top()), px(c.width()), px(c.height()));
        keepInReach(r, b);
        w->setEnabled(c.enabled());
        w->setVisible(c.visible());
        w->setToolTip(qs(c.toolTip()));
        QPalette pal = w->palette();
        pal.setColor(QPalette::WindowText, toQColor(c.foreColor()));
        switch (c.kind()) {
            case ControlKind::Label:
                if (auto* l = dynamic_cast<QLabel*>(w)) {
                    l->setText(qs(c.caption()));
                    l->setPalette(pal);
                } else {
                    w->update();
                }
                break;
            case ControlKind::CommandButton:
                static_cast<QPushButton*>(w)->setText(keyedText(r, c));
                break;
            case ControlKind::CheckBox: {
                auto* box = static_cast<QCheckBox*>(w);
                box->setText(keyedText(r, c));
                box->setChecked(static_cast<CheckBox&>(c).value() == vbChecked);
                break;
            }
            case ControlKind::OptionButton: {
                auto* o = static_cast<QRadioButton*>(w);
                o->setText(keyedText(r, c));
                o->setChecked(static_cast<OptionButton&>(c).value());
                break;
            }
            case ControlKind::TextBox:
                if (auto* e = dynamic_cast<QPlainTextEdit*>(w)) {
                    const QString text = displayText(c.caption());
                    const QString shown = e->toPlainText();
                    if (shown != text) {
                        if (!shown.isEmpty() && text.startsWith(shown)) {
                            // A growing log: only its new end is laid out.
                            QTextCursor end(e->document());
                            end.movePosition(QTextCursor::End);
                            end.insertText(text.mid(shown.size()));
                        } else {
                            e->setPlainText(text);
                        }
                        // A log box follows its last line.
                        e->verticalScrollBar()->setValue(e->verticalScrollBar()->maximum());
                    }
                } else if (auto* line = dynamic_cast<QLineEdit*>(w)) {
                    if (line->text() != qs(c.caption())) line->setText(qs(c.caption()));
                }
                break;
            case ControlKind::Frame:
                static_cast<QGroupBox*>(w)->setTitle(qs(c.caption()));
                break;
            case ControlKind::ProgressBar: {
                auto& pb = static_cast<ProgressBar&>(c);
                auto* bar = static_cast<QProgressBar*>(w);
                const int lo = std::min(pb.min(), pb.max()), hi = std::max(pb.min(), pb.max());
                bar->setRange(lo, hi);
                bar->setValue(std::clamp(pb.value(), lo, hi));
                break;
            }
            case ControlKind::ListView: {
                auto& lv = static_cast<ListView&>(c);
                auto* tree = static_cast<QTreeWidget*>(w);
                tree->setHeaderLabels({qs(lv.columnHeader)});
                const auto& items = lv.items();
                const int n = static_cast<int>(items.size());
                // Items are only ever added or all cleared; rows already shown stay.
                bool keep = n >= b.itemsShown;
                if (keep && b.itemsShown > 0) {
                    keep = tree->topLevelItem(b.itemsShown - 1)->text(0) == qs(items[b.itemsShown - 1]);
                }
                if (!keep) {
                    tree->clear();
                    b.itemsShown = 0;
                }
                for (int i = b.itemsShown; i < n; ++i) {
                    tree->addTopLevelItem(
                        new QTreeWidgetItem(QStringList{qs(items[static_cast<std::size_t>(i)])}));
                }
                b.itemsShown = n;
                break;
            }
            case ControlKind::ImageCombo: {
                auto& ic = static_cast<ImageCombo&>(c);
                auto* combo = static_cast<QComboBox*>(w);
                const QSignalBlocker quiet(combo);
                bool same = combo->count() == static_cast<int>(ic.entries().size());
                for (int i = 0; same && i < combo->count(); ++i) {
                    same = combo->itemText(i) == qs(ic.entries()[static_cast<std::size_t>(i)].text) &&
                           combo->itemData(i).toInt() == ic.entries()[static_cast<std::size_t>(i)].image;
                }
                if (!same) {
                    combo->clear();
                    for (const auto& e : ic.entries())
                        combo->addItem(driveImage(e.image), qs(e.text), e.image);
                }
                combo->setCurrentIndex(ic.selectedIndex());
                break;
            }
            case ControlKind::PictureBox:
            case ControlKind::Shape:
                w->update();
                break;
            default:
                break;
        }
    }
    r.updating = false;
}

void QtToolkit::applyForm(Rendered& r) {
    Form& f = *r.form;
    r.window->setWindowTitle(qs(f.caption()));
    // A form's width and height are its outer size, title bar and borders included, as the window
    // system counts them; a form that shrinks its height (the job window folding its options
    // away) shows the top of its client area.
    const QMenuBar* menu = r.window->menuBar();
    const int menuH = menu->actions().isEmpty() ? 0 : menu->sizeHint().height();
    int w = r.clientPx.width(), h = r.clientPx.height() + menuH;
    if (f.width() > 0) w = std::max(120, px(f.width()) - 2 * kBorderPx);
    if (f.height() > 0) h = std::max(40, px(f.height()) - kTitlePx - 2 * kBorderPx);
    r.window->setFixedSize(w, h);
    const QSize shown(w, h - menuH);
    if (shown != r.shownPx) {
        r.shownPx = shown;
        for (auto& [c, b] : r.bound) keepInReach(r, b);
    }
    // A place off the screen (a window docked above another near the top) is brought onto it.
    const QPoint at = onScreen(QPoint(px(f.left()), px(f.top())), QSize(w + 2 * kBorderPx, h + kTitlePx + 2 * kBorderPx));
    if ((f.left() != 0 || f.top() != 0) && r.window->pos() != at) {
        r.updating = true;
        r.window->move(at);
        r.updating = false;
    }
    if (f.visible()) {
        const bool minimized = (r.window->windowState() & Qt::WindowMinimized) != 0;
        if (f.windowState() == vbMinimized && !minimized) r.window->showMinimized();
        if (f.windowState() == vbNormal && minimized) r.window->showNormal();
    }
    r.window->setCursor(f.mousePointer() == vbHourglass ? Qt::WaitCursor : Qt::ArrowCursor);
}

void QtToolkit::keepInReach(Rendered& r, Bound& b) {
    QWidget* w = b.widget;
    if (w == nullptr || b.focus == Qt::NoFocus || !r.shownPx.isValid()) return;
    const QPoint at = w->mapTo(r.central, QPoint(0, 0));
    const bool inSight = at.x() < r.shownPx.width() && at.y() < r.shownPx.height();
    w->setFocusPolicy(inSight ? b.focus : Qt::NoFocus);
    if (!inSight && w->hasFocus()) w->clearFocus();
}

QPoint QtToolkit::onScreen(QPoint at, QSize outer) const {
    const QScreen* s = QGuiApplication::screenAt(at);
    if (s == nullptr) s = QGuiApplication::primaryScreen();
    if (s == nullptr) return at;
    const QRect area = s->availableGeometry();
    const int x = std::max(area.left(), std::min(at.x(), area.right() + 1 - outer.width()));
    const int y = std::max(area.top(), std::min(at.y(), area.bottom() + 1 - outer.height()));
    return {x, y};
}

bool QtToolkit::trayAreaAvailable() const {
    return trayAvailable ? trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
}

// Enter presses the window's default button and Esc its cancel button (when enabled and shown);
// Tab walks the controls from top to bottom, left to right within each container.
void QtToolkit::bindDialogKeys(Rendered& r) {
    for (Control* c : r.form->controls()) {
        if (c->kind() != ControlKind::CommandButton) continue;
        auto& button = static_cast<CommandButton&>(*c);
        auto* w = static_cast<QPushButton*>(r.bound[c].widget);
        std::vector<QKeySequence> keys;
        if (button.isDefault()) {
            w->setDefault(true);
            keys = {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)};
        }
        if (button.isCancel()) keys.push_back(QKeySequence(Qt::Key_Escape));
        for (const QKeySequence& key : keys) {
            auto* shortcut = new QShortcut(key, r.window);
            QObject::connect(shortcut, &QShortcut::activated, [c] {
                if (c->enabled() && c->visible()) c->click();
            });
        }
    }
    std::vector<std::pair<const Control*, QWidget*>> focusable;
    for (Control* c : r.form->controls()) {
        QWidget* w = r.bound[c].widget;
        if (w != nullptr && w->focusPolicy() & Qt::TabFocus) focusable.emplace_back(c, w);
    }
    std::stable_sort(focusable.begin(), focusable.end(), [](const auto& a, const auto& b) {
        if (a.first->container() != b.first->container()) return a.first->container() < b.first->container();
        if (a.first->top() != b.first->top()) return a.first->top() < b.first->top();
        return a.first->left() < b.first->left();
    });
    for (std::size_t i = 1; i < focusable.size(); ++i) {
        QWidget::setTabOrder(focusable[i - 1].second, focusable[i].second);
    }
}

void QtToolkit::tickTimer(Rendered& r, Timer& t, QTimer* qt) {
    Bound& b = r.bound[&t];
    // A tick that yields does not run its own timer again inside itself.
    if (b.ticking || !r.form->loaded()) return;
    b.ticking = true;
    t.tick();
    b.ticking = false;
}

void QtToolkit::closeRequested(Form& f) {
    // The close box is the user's close request (origin 0); the form may refuse it.
    Unload(f, vbFormControlMenu);
}

void QtToolkit::formShown(Form& f) {
    Rendered& r = render(f);
    r.hidePending = false;
    for (Control* c : f.controls()) {
        if (c->kind() == ControlKind::Timer) apply(r, *c);
    }
    applyForm(r);
    r.window->setWindowModality(f.modal() ? Qt::ApplicationModal : Qt::NonModal);
    if (f.windowState() == vbMinimized) {
        r.window->showMinimized();
    } else {
        // A window brought back from the tray was minimised when it was hidden.
        if (r.window->windowState() & Qt::WindowMinimized) {
            r.window->showNormal();
        } else {
            r.window->show();
        }
        r.window->raise();
        r.window->activateWindow();
    }
}

void QtToolkit::formHidden(Form& f) {
    auto it = rendered_.find(&f);
    if (it != rendered_.end()) {
        Rendered& r = *it->second;
        if (f.name() == trayStandIn && r.window->isVisible() && !trayAreaAvailable()) {
            r.hidePending = true;
            Form* form = &f;
            QTimer::singleShot(0, r.window, [this, form] {
                auto pending = rendered_.find(form);
                if (pending == rendered_.end() || !pending->second->hidePending) return;
                pending->second->hidePending = false;
                pending->second->window->hide();
            });
        } else {
            r.window->hide();
        }
    }
    for (QEventLoop* loop : loops_) loop->quit();  // each modal loop re-tests its own form
}

void QtToolkit::formUnloaded(Form& f) {
    auto it = rendered_.find(&f);
    if (it != rendered_.end()) {
        Rendered& r = *it->second;
        for (auto& [c, b] : r.bound) {
            if (b.timer != nullptr) b.timer->stop();
        }
        r.window->hide();
        // Not the binding's any more: a later Load renders the form afresh.
        f.onChanged = r.previousObserver;
        // The click that unloads may still be running inside one of this window's widgets: the
        // window goes when Qt is back in its loop, and what its widgets refer to stays till then.
        FormWindow* window = r.window;
        retired_.emplace(window, std::move(it->second));
        rendered_.erase(it);
        QObject::connect(window, &QObject::destroyed, [this, window] { retired_.erase(window); });
        window->deleteLater();
    }
    for (QEventLoop* loop : loops_) loop->quit();
    if (loadedForms().empty() && !endRequested()) EndProgram(exitCode());
}

void QtToolkit::runModal(Form& f) {
    while (f.visible() && f.loaded() && !endRequested()) {
        QEventLoop loop;
        loops_.push_back(&loop);
        loop.exec();
        loops_.erase(std::find(loops_.begin(), loops_.end(), &loop));
    }
    auto it = rendered_.find(&f);
    if (it != rendered_.end()) it->second->window->setWindowModality(Qt::NonModal);
}

std::string QtToolkit::askForFile(const std::string& title, const std::string& filter) {
    const QString file = QFileDialog::getOpenFileName(nullptr, qs(title), QString(), qs(filter));
    return file.toStdString();
}

void QtToolkit::trayAdd(const std::string& tip) {
    if (!trayAreaAvailable()) {
        trayShown_ = true;
        for (Form* f : loadedForms()) {
            if (f->name() != trayStandIn) continue;
            Rendered& r = render(*f);
            r.window->setWindowTitle(qs(tip.empty() ? f->caption() : tip));
            standInMinimised_ = true;
            // The window that was about to be hidden stays mapped and is iconified instead (one
            // request the window manager always honours); one already iconified stays so.
            r.hidePending = false;
            if (!r.window->isVisible() || !(r.window->windowState() & Qt::WindowMinimized)) r.window->showMinimized();
        }
        return;
    }
    if (!tray_) {
        tray_ = std::make_unique<QSystemTrayIcon>(programIcon());
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated,
                         [this](QSystemTrayIcon::ActivationReason why) {
                             if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick)
                                 trayLeftClick();
                         });
    }
    tray_->setToolTip(qs(tip));
    tray_->show();
    trayShown_ = true;
}

void QtToolkit::trayDelete() {
    if (tray_) tray_->hide();
    trayShown_ = false;
    standInMinimised_ = false;
}

bool QtToolkit::trayMessage(std::uint32_t message, const std::string& tip) {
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

bool QtToolkit::trayVisible() const {
    return trayShown_;
}

void QtToolkit::trayLeftClick() {
    for (Form* f : loadedForms()) {
        if (f->name() != trayForm) continue;
        // The icon's message number arrives in place of the horizontal pointer position.
        f->Form_MouseMove(1, 0, static_cast<float>(0x201 * twipsPerPixelX()), 0);
        return;
    }
}

}  // namespace tw::platform::qt
