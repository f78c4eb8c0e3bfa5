/*
 * Widgets that show toolkit models and hand the user's input back to them. Each one keeps a
 * reference to its model and reads it again at every paint, so the model must outlive the widget.
 * Clicks return through click(), and pointer moves as button and shift masks with a position in
 * twips. FormWindow passes close, move and minimise events on to callbacks set from outside. The
 * remaining functions build the icons, from image resources or by drawing.
 */
#include "toolkit/qt/qt_widgets.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPainter>
#include <QPixmap>

// The built-in pictures live in a library: their resources are brought in by name, which Qt
// allows only outside a namespace.
static void initProgramIcons() {
    Q_INIT_RESOURCE(tidewell_icons);
}

namespace tw::platform::qt {

// Color keeps red in its lowest byte and Qt's packed value keeps blue there, so the channels are
// handed over one by one.
QColor toQColor(Color c) {
    return QColor(colorRed(c), colorGreen(c), colorBlue(c));
}

MapWidget::MapWidget(PictureBox& model, QWidget* parent) : QWidget(parent), model_(model) {
    // paintEvent covers the whole widget, so Qt need not clear it first; a paint that left gaps
    // would show stale pixels.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void MapWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const auto& columns = model_.columns();
    if (columns.empty()) {
        p.fillRect(rect(), toQColor(model_.backColor()));
        return;
    }
    // Each model column covers its share of the widget; at the designed size that is one pixel.
    const int n = static_cast<int>(columns.size());
    const int w = width();
    for (int x = 0; x < n; ++x) {
        // Each column ends where the next begins, so rounding leaves no gaps. At 197 pixels for
        // 394 columns, column 0 spans 0 to 0 and is skipped, while column 1 spans 0 to 1. The
        // product is taken in 64 bits so that it cannot overflow.
        const int from = static_cast<int>(static_cast<long long>(x) * w / n);
        const int to = static_cast<int>(static_cast<long long>(x + 1) * w / n);
        if (to > from)
            p.fillRect(from, 0, to - from, height(), toQColor(columns[static_cast<std::size_t>(x)]));
    }
}

void MapWidget::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) model_.click();
}

ShapeWidget::ShapeWidget(Shape& model, QWidget* parent) : QWidget(parent), model_(model) {
    // Clicks and moves pass through to the widget beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void ShapeWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), toQColor(model_.backColor()));
    p.setPen(toQColor(model_.borderColor));
    // A one-pixel outline reaches one pixel past the rectangle's right and bottom, hence the
    // shrinking.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

LampWidget::LampWidget(Label& model, QWidget* parent) : QWidget(parent), model_(model) {}

void LampWidget::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Leaves 2 pixels around the light but never goes below a diameter of 4: a 20 by 16 widget
    // gets 12, placed at (4, 2).
    const int d = std::max(4, std::min(width(), height()) - 4);
    const QRectF r((width() - d) / 2.0, (height() - d) / 2.0, d, d);
    // The bright centre sits up and left of the middle, which makes the lamp look round.
    QRadialGradient glow(r.center() - QPointF(d / 5.0, d / 5.0), d / 1.5);
    const QColor c = toQColor(model_.foreColor());
    glow.setColorAt(0, c.lighter(160));
    glow.setColorAt(1, c);
    p.setBrush(glow);
    p.setPen(QPen(QColor(20, 20, 20), 1));
    p.drawEllipse(r);
}

void LampWidget::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) model_.click();
}

int buttonMask(Qt::MouseButtons buttons) {
    return ((buttons & Qt::LeftButton) ? 1 : 0) | ((buttons & Qt::RightButton) ? 2 : 0) |
           ((buttons & Qt::MiddleButton) ? 4 : 0);
}

int shiftMask(Qt::KeyboardModifiers modifiers) {
    return ((modifiers & Qt::ShiftModifier) ? 1 : 0) | ((modifiers & Qt::ControlModifier) ? 2 : 0) |
           ((modifiers & Qt::AltModifier) ? 4 : 0);
}

ClickLabel::ClickLabel(Label& model, QWidget* parent) : QLabel(parent), model_(model) {
    // Without tracking, Qt reports moves only while a button is held.
    setMouseTracking(true);
}

void ClickLabel::mouseMoveEvent(QMouseEvent* e) {
    if (!model_.onMouseMove) {
        e->ignore();  // the form's own handler gets it
        return;
    }
    // A move event carries the held buttons in buttons(). Pixel (10, 4) is reported as twips (150,
    // 60).
    model_.onMouseMove(buttonMask(e->buttons()), shiftMask(e->modifiers()),
                       static_cast<float>(e->position().x() * kTwipsPerPixel),
                       static_cast<float>(e->position().y() * kTwipsPerPixel));
}

FormArea::FormArea(Form& form, QWidget* parent) : QWidget(parent), form_(form) {
    setMouseTracking(true);
}

void FormArea::mouseMoveEvent(QMouseEvent* e) {
    form_.Form_MouseMove(buttonMask(e->buttons()), shiftMask(e->modifiers()),
                         static_cast<float>(e->position().x() * kTwipsPerPixel),
                         static_cast<float>(e->position().y() * kTwipsPerPixel));
}

void ClickLabel::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) model_.click();
}

void ClickLabel::mouseDoubleClickEvent(QMouseEvent* e) {
    // Qt sends the second press here instead of to mousePressEvent, so a double click gives one
    // click() and one onDblClick. The enabled state is tested here because onDblClick is called
    // directly.
    if (e->button() == Qt::LeftButton && model_.enabled() && model_.onDblClick) model_.onDblClick();
}

FormWindow::FormWindow(Form& form) : form_(form) {}

void FormWindow::closeEvent(QCloseEvent* event) {
    // The model decides (Form_QueryUnload may refuse); the binding hides or destroys the window.
    event->ignore();
    // With no callback set, the window simply stays open.
    if (onCloseRequest) onCloseRequest();
}

void FormWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    if (onMoved) onMoved();
}

void FormWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    // onMinimized follows a state change that ends minimised; onRestored also needs the old state.
    // Going from maximised to normal raises neither.
    const bool wasMinimized = (static_cast<QWindowStateChangeEvent*>(event)->oldState() & Qt::WindowMinimized) != 0;
    const bool minimized = (windowState() & Qt::WindowMinimized) != 0;
    if (minimized && onMinimized) onMinimized();
    if (wasMinimized && !minimized && onRestored) onRestored();
}

namespace {

// A drive: a grey box with a slot and an activity light; the system drive carries a blue band.
QPixmap drawDrive(bool system) {
    QPixmap pm(32, 32);
    // A new pixmap has undefined content until it is filled.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient body(0, 10, 0, 26);
    body.setColorAt(0, QColor(220, 220, 220));
    body.setColorAt(1, QColor(140, 140, 140));
    p.setBrush(body);
    p.setPen(QPen(QColor(70, 70, 70), 1));
    // Half-pixel edges centre the one-pixel pen on whole pixels, which keeps the antialiased
    // outline sharp.
    p.drawRoundedRect(QRectF(2.5, 10.5, 27, 14), 2, 2);
    p.setPen(QPen(QColor(90, 90, 90), 1));
    p.drawLine(QPointF(6, 20.5), QPointF(20, 20.5));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 200, 0));
    p.drawEllipse(QRectF(23, 18.5, 4, 4));
    if (system) {
        p.setBrush(QColor(30, 80, 200));
        p.drawRect(QRectF(3, 11, 26, 4));
    }
    return pm;
}

}  // namespace

QIcon programIcon() {
    // The icon the package installs, from the desktop's theme when it holds it (so a themed
    // desktop shows its own rendering), else the same pictures built into the program.
    initProgramIcons();
    QIcon built;
    for (const int size : {16, 32, 48, 64, 128, 256})
        built.addFile(QStringLiteral(":/tidewell/%1.png").arg(size), QSize(size, size));
    return QIcon::fromTheme(QStringLiteral("tidewell"), built);
}

QIcon driveImage(int image) {
    // Only 2 gives the system drive; any other number gives the plain one.
    return QIcon(drawDrive(image == 2));
}

}  // namespace tw::platform::qt
