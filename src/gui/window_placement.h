#pragma once
// Placing and stacking top-level windows.
#include <QPoint>
#include <Qt>

class QWidget;

namespace vantik {

// Caption, system menu and close box, fixed frame, no help button.
Qt::WindowFlags fixed_dialog_flags();

// Moves `window` so that its frame is centred on its screen.
void centre_on_screen(QWidget* window);

// Keeps `window` above other windows, or stops doing so, without moving or resizing it.
void set_stays_on_top(QWidget* window, bool on_top);

// The process-wide cascade of connection windows: each new window lands (40, 30) further
// on than the last, starting from (400, 300); a window that would not fit on the screen
// restarts the cascade at (40, 30). Returns the frame position chosen and moves there.
// GUI thread only.
QPoint place_window(QWidget* window);
// Back to the start, (400, 300); for tests.
void reset_cascade();

}  // namespace vantik
