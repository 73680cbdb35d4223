#pragma once
// Push-like check buttons. Pressed, they are drawn sunken, tinted and framed in the
// palette's highlight colour under their icon, so the state cannot be missed in any
// style (a plain checked push button differs only by a slightly darker grey).
#include <QPushButton>

namespace vantik {

// A push-like check button that toggles itself when clicked ("Top", "ZIP").
class PushLikeButton : public QPushButton {
    Q_OBJECT
public:
    explicit PushLikeButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A push-like check button that a click does not toggle: it shows a state that someone
// else sets (a stream that runs), while its click asks for a change.
class StateButton : public PushLikeButton {
    Q_OBJECT
public:
    explicit StateButton(QWidget* parent = nullptr) : PushLikeButton(parent) {}

protected:
    void nextCheckState() override {}
};

}  // namespace vantik
