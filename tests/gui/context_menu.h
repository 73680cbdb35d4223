#pragma once
// Right clicks on the video window and choices in its context menu, as a user makes them.
#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QStringList>

#include "gui/video_window.h"

namespace vantik::test {

// The texts of the open context menu's enabled entries; empty when none is open.
inline QStringList menu_entries(QMenu* menu) {
    QStringList texts;
    if (menu != nullptr) {
        for (QAction* action : menu->actions()) {
            if (action->isEnabled()) {
                texts << action->text();
            }
        }
    }
    return texts;
}

// Right-clicks `window` at `at` (client coordinates); the menu that opened, or null.
inline QMenu* right_click(VideoWindow& window, QPoint at) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, window.mapToGlobal(at));
    QApplication::sendEvent(&window, &event);
    for (QMenu* menu : window.findChildren<QMenu*>()) {
        if (menu->isVisible()) {
            return menu;
        }
    }
    return nullptr;
}

// The middle of the picture.
inline QPoint picture_centre(const VideoWindow& window) {
    const VideoView& v = window.view();
    return {v.x + v.width / 2, v.y + v.height / 2};
}

// Right-clicks the picture and chooses the entry `text`; false when it was not offered.
inline bool choose(VideoWindow& window, const QString& text) {
    QMenu* menu = right_click(window, picture_centre(window));
    if (menu == nullptr) {
        return false;
    }
    bool chosen = false;
    for (QAction* action : menu->actions()) {
        if (action->text() == text && action->isEnabled()) {
            menu->close();
            action->trigger();
            chosen = true;
            break;
        }
    }
    if (!chosen) {
        menu->close();
    }
    return chosen;
}

}  // namespace vantik::test
