/*
 * Maps each Picture to an SVG path in the Qt resource file and loads icons, pixmaps and the digit
 * strip from that file. init_gui_resources registers the resource data and must run before any of
 * these loads can find their files.
 */
#include "gui/icons.h"

#include <QString>

// Outside the namespace: the macro declares a function of the global namespace.
static void init_vantik_resource() {
    Q_INIT_RESOURCE(vantik);
}

namespace vantik {

namespace {

QString resource_path(Picture picture) {
    switch (picture) {
        case Picture::App:
            return QStringLiteral(":/icons/app.svg");
        case Picture::MarkNeutral:
            return QStringLiteral(":/icons/mark_neutral.svg");
        case Picture::MarkAnswered:
            return QStringLiteral(":/icons/mark_answered.svg");
        case Picture::MarkNoAnswer:
            return QStringLiteral(":/icons/mark_no_answer.svg");
        case Picture::Ping:
            return QStringLiteral(":/icons/ping.svg");
        case Picture::Delete:
            return QStringLiteral(":/icons/delete.svg");
        case Picture::Save:
            return QStringLiteral(":/icons/save.svg");
        case Picture::Add:
            return QStringLiteral(":/icons/add.svg");
        case Picture::Load:
            return QStringLiteral(":/icons/load.svg");
        case Picture::QuickConnect:
            return QStringLiteral(":/icons/quick_connect.svg");
        case Picture::Connect:
            return QStringLiteral(":/icons/connect.svg");
        case Picture::Edit:
            return QStringLiteral(":/icons/edit.svg");
        case Picture::Top:
            return QStringLiteral(":/icons/top.svg");
        case Picture::Zip:
            return QStringLiteral(":/icons/zip.svg");
        case Picture::Start:
            return QStringLiteral(":/icons/start.svg");
        case Picture::About:
            return QStringLiteral(":/icons/about.svg");
    }
    // Reached only for a value that no case names, such as one cast from an out-of-range integer;
    // the path is then empty.
    return {};
}

}  // namespace

void init_gui_resources() {
    init_vantik_resource();
}

QIcon picture_icon(Picture picture) {
    return QIcon(resource_path(picture));
}

QPixmap picture_pixmap(Picture picture, int size) {
    // Rendered from the vector picture at the requested size, not scaled from a fixed bitmap.
    return picture_icon(picture).pixmap(size, size);
}

QImage digit_strip() {
    // Loaded from an XBM resource, which Qt reads as a one-bit indexed image, so pixelIndex gives
    // 0 or 1 as the panel expects.
    return QImage(QStringLiteral(":/digits.xbm"));
}

}  // namespace vantik
