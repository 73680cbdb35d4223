/*
 * Shows the About animation in a fixed-size dialog, advancing it one frame per timer tick and
 * repainting from its pixel buffer.
 */
#include "gui/about_box.h"

#include <QPainter>

#include "core/about/about_animation.h"
#include "gui/icons.h"
#include "gui/window_placement.h"

namespace vantik {

AboutBox::AboutBox(QWidget* parent)
    : QDialog(parent, fixed_dialog_flags()), animation_(std::make_unique<AboutAnimation>()) {
    setWindowTitle(QString::fromLatin1(kAboutTitle));
    setFixedSize(kAboutWidth, kAboutHeight);
    // Every pixel is painted from the picture, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    centre_on_screen(this);
    connect(&timer_, &QTimer::timeout, this, &AboutBox::step);
    timer_.start(kAboutFramePeriodMs);
}

AboutBox::~AboutBox() = default;

void AboutBox::step() {
    animation_->frame();
    update();
}

QImage AboutBox::picture() const {
    // The canvas is stored bottom row first, each pixel blue, green, red.
    const QImage canvas(animation_->display(), kAboutWidth, kAboutHeight, kAboutStride,
                        QImage::Format_BGR888);
    // The wrapping QImage only views the animation's buffer; the flipped copy puts the top row
    // first and owns its own pixels.
    return canvas.mirrored(false, true);
}

void AboutBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(0, 0, picture());
}

void run_about_box(QWidget* parent) {
    AboutBox box(parent);
    box.exec();
}

}  // namespace vantik
