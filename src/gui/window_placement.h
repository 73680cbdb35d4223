#pragma once
// Placing and stacking top-level windows.
#include <QPoint>
#include <Qt>

#include <functional>

class QWidget;

namespace vantik {

// Caption, system menu and close box, fixed frame, no help button.
Qt::WindowFlags fixed_dialog_flags();

// Runs `place` now and again whenever the frame the window manager puts round `window`
// changes size, until that frame is known: a window manager adds the frame only after
// the window is shown, and a placement computed before would be off by the frame's size.
void place_when_framed(QWidget* window, std::function<void()> place);

// Moves `window` so that its frame is centred on its screen, now and once its frame is
// known (place_when_framed).
void centre_on_screen(QWidget* window);

// Keeps `window` above other windows, or stops doing so, without moving or resizing it.
void set_stays_on_top(QWidget* window, bool on_top);

// The process-wide cascade of connection windows: each new window lands (40, 30) further
// on than the last, starting from (400, 300); a window that would not fit on the screen
// restarts the cascade at (40, 30). Returns the frame position chosen and moves there,
// again once the frame is known. GUI thread only.
QPoint place_window(QWidget* window);
// Back to the start, (400, 300); for tests.
void reset_cascade();

}  // namespace vantik
