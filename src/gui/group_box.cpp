#include "gui/group_box.h"

#include <QGroupBox>

namespace vantik {

QGroupBox* make_group_box(QWidget* parent, const QString& title, const QRect& geometry) {
    auto* box = new QGroupBox(title, parent);
    // The frame starts at the middle of the title's line; the title, on the window's
    // colour, interrupts it.
    box->setStyleSheet(QStringLiteral(
        "QGroupBox { border: 1px solid palette(mid); border-radius: 2px; margin-top: 0.5em; }"
        "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left;"
        " left: 4px; padding: 0px 1px; background-color: palette(window); }"));
    box->setGeometry(geometry);
    return box;
}

}  // namespace vantik
