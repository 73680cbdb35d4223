/*
 * Paints checkable push buttons so that the checked state stands out. The style's bevel is drawn
 * first, sunken while the button is checked or held down. A checked button then gets a translucent
 * highlight fill and a highlight frame inside the bevel. The label and any focus frame come last,
 * so the icon and text sit on top of the tint.
 */
#include "gui/state_button.h"

#include <QStyleOptionButton>
#include <QStylePainter>

namespace vantik {

PushLikeButton::PushLikeButton(QWidget* parent) : QPushButton(parent) {
    // Each click toggles this button; StateButton keeps this constructor but overrides
    // nextCheckState, so clicks do not toggle it.
    setCheckable(true);
}

void PushLikeButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    const bool pressed = isChecked() || isDown();
    if (pressed) {
        option.state |= QStyle::State_Sunken;
    }
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    if (isChecked()) {
        const QColor highlight = palette().color(QPalette::Highlight);
        QColor tint = highlight;
        tint.setAlpha(110);
        // The fill stays 2 pixels inside the bevel's edge. The frame sits one pixel further in, so
        // the 2-pixel pen line stays over the tinted area.
        const QRect inside = rect().adjusted(2, 2, -2, -2);
        painter.fillRect(inside, tint);
        painter.setPen(QPen(highlight, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(inside.adjusted(1, 1, -1, -1));
    }
    QStyleOptionButton label = option;
    label.rect = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    painter.drawControl(QStyle::CE_PushButtonLabel, label);
    if (option.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = style()->subElementRect(QStyle::SE_PushButtonFocusRect, &option, this);
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, focus);
    }
}

}  // namespace vantik
