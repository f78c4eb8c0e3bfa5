// The widgets that draw control models the stock Qt widgets cannot: the cluster map (one colour
// per column), filled shapes, indicator lamps and clickable labels; and the pictures the program
// draws for itself (its icon, the two drive images).
#pragma once

#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QWidget>
#include <functional>

#include "toolkit/toolkit.h"

namespace tw::platform::qt {

QColor toQColor(Color c);

// A picture box: paints the model's columns, each one full height, stretched over the widget.
class MapWidget : public QWidget {
  public:
    MapWidget(PictureBox& model, QWidget* parent);

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

  private:
    PictureBox& model_;
};

// A shape: a rectangle filled with the back colour, outlined in the border colour.
class ShapeWidget : public QWidget {
  public:
    ShapeWidget(Shape& model, QWidget* parent);

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    Shape& model_;
};

// An indicator lamp: a round light in the label's fore colour (green on, dark green off).
class LampWidget : public QWidget {
  public:
    LampWidget(Label& model, QWidget* parent);

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

  private:
    Label& model_;
};

// The window system's button and shift-key masks (1 left, 2 right, 4 middle; 1 shift, 2 ctrl,
// 4 alt), and a pointer position in twips.
int buttonMask(Qt::MouseButtons buttons);
int shiftMask(Qt::KeyboardModifiers modifiers);

// A label whose clicks, double clicks and pointer moves reach the model.
class ClickLabel : public QLabel {
  public:
    ClickLabel(Label& model, QWidget* parent);

  protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;

  private:
    Label& model_;
};

// The client area of a form: pointer moves over it (not over a control that takes them) reach
// Form_MouseMove in twips.
class FormArea : public QWidget {
  public:
    FormArea(Form& form, QWidget* parent);

  protected:
    void mouseMoveEvent(QMouseEvent*) override;

  private:
    Form& form_;
};

// One form's window. The close box and the title bar's minimise go to the model; the binding
// decides what happens.
class FormWindow : public QMainWindow {
  public:
    explicit FormWindow(Form& form);
    Form& form() const { return form_; }
    std::function<void()> onCloseRequest;
    std::function<void()> onMinimized;
    // The window left the minimised state (restored from the task bar).
    std::function<void()> onRestored;
    std::function<void()> onMoved;

  protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    Form& form_;
};

// Pictures drawn in code: the program's icon, and the drive images of the image combo
// (1 = plain drive, 2 = system drive).
QIcon programIcon();
QIcon driveImage(int image);

}  // namespace tw::platform::qt
