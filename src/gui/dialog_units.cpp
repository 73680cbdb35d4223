#include "gui/dialog_units.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QStringList>

namespace vantik {

namespace {

// a * b / c rounded to the nearest integer, halves away from zero.
int scale_rounded(int a, int b, int c) {
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>(product >= 0 ? (product + half) / c : (product - half) / c);
}

}  // namespace

QFont dialog_font() {
    QFont font;
    if (QFontDatabase::families().contains(QStringLiteral("Verdana"))) {
        font.setFamily(QStringLiteral("Verdana"));
    } else {
        font.setFamily(QStringLiteral("Sans Serif"));
        font.setStyleHint(QFont::SansSerif);
    }
    font.setPointSize(8);
    return font;
}

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width over the 52 letters, rounded, as the dialog manager measures it.
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    base_x_ = (letters / 26 + 1) / 2;
    base_y_ = metrics.height();
    if (base_x_ < 1) {
        base_x_ = 1;
    }
    if (base_y_ < 1) {
        base_y_ = 1;
    }
}

int DialogUnits::x(int units) const {
    return scale_rounded(units, base_x_, 4);
}

int DialogUnits::y(int units) const {
    return scale_rounded(units, base_y_, 8);
}

QPoint DialogUnits::point(int x_units, int y_units) const {
    return {x(x_units), y(y_units)};
}

QSize DialogUnits::size(int width_units, int height_units) const {
    return {x(width_units), y(height_units)};
}

QRect DialogUnits::rect(int x_units, int y_units, int width_units, int height_units) const {
    // Converted as the corners are, so that neighbouring controls meet as designed.
    const QPoint top_left = point(x_units, y_units);
    const QPoint bottom_right = point(x_units + width_units, y_units + height_units);
    return {top_left, QSize(bottom_right.x() - top_left.x(), bottom_right.y() - top_left.y())};
}

}  // namespace vantik
