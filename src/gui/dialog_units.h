#pragma once
// Window geometry in dialog units. Every window of the client is laid out in dialog units
// of its font and converted to pixels here, as the original dialog templates were: a
// horizontal unit is a quarter of the font's average character width, a vertical unit an
// eighth of its height, and each conversion rounds to the nearest pixel.
#include <QFont>
#include <QPoint>
#include <QRect>
#include <QSize>

namespace vantik {

// The font of every window: Verdana at 8 points where installed, otherwise the platform's
// sans-serif at 8 points.
QFont dialog_font();

class DialogUnits {
public:
    explicit DialogUnits(const QFont& font = dialog_font());

    int x(int units) const;
    int y(int units) const;
    QPoint point(int x_units, int y_units) const;
    QSize size(int width_units, int height_units) const;
    QRect rect(int x_units, int y_units, int width_units, int height_units) const;

    // The font's average character width and height in pixels.
    int base_x() const { return base_x_; }
    int base_y() const { return base_y_; }

private:
    int base_x_;
    int base_y_;
};

}  // namespace vantik
