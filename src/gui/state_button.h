#pragma once
// A push-like check button that a click does not toggle: it shows a state that someone
// else sets (a stream that runs), while its click asks for a change.
#include <QPushButton>

namespace vantik {

class StateButton : public QPushButton {
    Q_OBJECT
public:
    explicit StateButton(QWidget* parent = nullptr) : QPushButton(parent) { setCheckable(true); }

protected:
    void nextCheckState() override {}
};

}  // namespace vantik
