#include "gui/window_placement.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace vantik {

namespace {

QPoint cascade{400, 300};

QMargins frame_margins(const QWidget* window) {
    const QRect frame = window->frameGeometry();
    const QRect inner = window->geometry();
    return {inner.left() - frame.left(), inner.top() - frame.top(), frame.right() - inner.right(),
            frame.bottom() - inner.bottom()};
}

// Watches a window for its frame: on the first Show, and on every move or resize that
// comes with new frame margins, it places the window again. Once the window manager has framed the
// window it goes; without a window manager (or offscreen) it stays and rarely acts.
class FramePlacement : public QObject {
public:
    FramePlacement(QWidget* window, std::function<void()> place)
        : QObject(window), window_(window), place_(std::move(place)) {
        setObjectName(name());
        window->installEventFilter(this);
    }

    static QString name() { return QStringLiteral("vantik-frame-placement"); }

    void place() {
        margins_ = frame_margins(window_);
        place_();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_) {
            return false;
        }
        const QEvent::Type type = event->type();
        const bool first_show = type == QEvent::Show && !shown_;
        if (first_show || ((type == QEvent::Move || type == QEvent::Resize) &&
                           frame_margins(window_) != margins_)) {
            shown_ = true;
            place();
            if (!margins_.isNull()) {
                window_->removeEventFilter(this);
                deleteLater();
            }
        }
        return false;
    }

private:
    QWidget* window_;
    std::function<void()> place_;
    QMargins margins_;
    bool shown_ = false;  // later shows (after a minimize, say) keep where the user put it
};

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

void place_when_framed(QWidget* window, std::function<void()> place) {
    const QList<QObject*> earlier =
        window->findChildren<QObject*>(FramePlacement::name(), Qt::FindDirectChildrenOnly);
    for (QObject* placement : earlier) {
        window->removeEventFilter(placement);
        delete placement;  // the newest placement wins
    }
    (new FramePlacement(window, std::move(place)))->place();
}

void centre_on_screen(QWidget* window) {
    place_when_framed(window, [window] {
        const QRect screen = screen_geometry(window);
        const QSize frame = window->frameGeometry().size();
        window->move(screen.x() + (screen.width() - frame.width()) / 2,
                     screen.y() + (screen.height() - frame.height()) / 2);
    });
}

void set_stays_on_top(QWidget* window, bool on_top) {
    Qt::WindowFlags flags = window->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on_top);
    QWindow* native = window->windowHandle();
    if (native == nullptr) {
        window->setWindowFlags(flags);  // nothing shown yet: taken when the window is made
        return;
    }
    // QWidget::setWindowFlags would destroy and re-create a shown window (it blinks and
    // loses its place). The platform window takes the new flags in place instead: on X11
    // the window manager is asked through _NET_WM_STATE_ABOVE; the widget only records them.
    window->overrideWindowFlags(flags);
    native->setFlags(flags);
}

QPoint place_window(QWidget* window) {
    cascade += QPoint(40, 30);
    const QRect screen = screen_geometry(window);
    const QSize frame = window->frameGeometry().size();
    if (cascade.x() + frame.width() > screen.width() ||
        cascade.y() + frame.height() > screen.height()) {
        cascade = QPoint(40, 30);
    }
    const QPoint chosen = cascade;
    place_when_framed(window, [window, chosen] { window->move(chosen); });
    return chosen;
}

void reset_cascade() {
    cascade = QPoint(400, 300);
}

}  // namespace vantik
