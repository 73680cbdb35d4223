#pragma once
// Group boxes as the dialog layouts expect them: the title sits in the frame's top line,
// so the frame begins half a text line below the box's top edge, whatever the style.
#include <QRect>
#include <QString>

class QGroupBox;
class QWidget;

namespace vantik {

// A group box titled `title` over `geometry` (pixels) of `parent`.
QGroupBox* make_group_box(QWidget* parent, const QString& title, const QRect& geometry);

}  // namespace vantik
