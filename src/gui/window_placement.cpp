#include "gui/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace vantik {

namespace {

QPoint cascade{400, 300};

QRect screen_geometry(const QWidget* window) {
    const QScreen* screen = window->screen();
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
}

}  // namespace

Qt::WindowFlags fixed_dialog_flags() {
    return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
           Qt::WindowCloseButtonHint;
}

void centre_on_screen(QWidget* window) {
    const QRect screen = screen_geometry(window);
    const QSize frame = window->frameGeometry().size();
    window->move(screen.x() + (screen.width() - frame.width()) / 2,
                 screen.y() + (screen.height() - frame.height()) / 2);
}

void set_stays_on_top(QWidget* window, bool on_top) {
    const bool visible = window->isVisible();
    window->setWindowFlag(Qt::WindowStaysOnTopHint, on_top);
    if (visible) {
        window->show();  // changing the flags hides a shown window
    }
}

QPoint place_window(QWidget* window) {
    cascade += QPoint(40, 30);
    const QRect screen = screen_geometry(window);
    const QSize frame = window->frameGeometry().size();
    if (cascade.x() + frame.width() > screen.width() ||
        cascade.y() + frame.height() > screen.height()) {
        cascade = QPoint(40, 30);
    }
    window->move(cascade);
    return cascade;
}

void reset_cascade() {
    cascade = QPoint(400, 300);
}

}  // namespace vantik
