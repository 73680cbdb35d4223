#pragma once
// The client's own pictures, drawn for this project as SVG files in the Qt resource file.
#include <QIcon>
#include <QImage>
#include <QPixmap>

namespace vantik {

enum class Picture {
    App,
    MarkNeutral,
    MarkAnswered,
    MarkNoAnswer,
    Ping,
    Delete,
    Save,
    Add,
    Load,
    QuickConnect,
    Connect,
    Edit,
    Top,
    Zip,
    Start,
    About,
};

// Makes the resource file's contents available; call once before the first picture.
void init_gui_resources();

QIcon picture_icon(Picture picture);
// The picture rendered at `size` x `size` pixels.
QPixmap picture_pixmap(Picture picture, int size = 16);

// The 50 x 7 monochrome strip of the panel's digits 0 to 9, digit d at x = 5d; pixel
// index 1 is a set pixel.
QImage digit_strip();

}  // namespace vantik
