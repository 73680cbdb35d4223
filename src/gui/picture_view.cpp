/*
 * Displays decoded video frames. show_frame keeps the newest frame in frame_, wraps its pixels in
 * image_ and hands the previous frame back to the slot. Painting draws image_ directly at the
 * widget's size, otherwise through a scaled copy cached in fitted_.
 */
#include "gui/picture_view.h"

#include <QPainter>

#include <utility>

namespace vantik {

PictureView::PictureView(QWidget* parent) : QWidget(parent) {
    // The picture covers every pixel it paints: nothing needs erasing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    hide();
}

PictureView::~PictureView() = default;

// image_ points into the frame's pixels, so the swap makes frame_ own that frame for as long as
// image_ uses it. Clearing fitted_ makes the next paint rescale the new picture.
void PictureView::show_frame(std::unique_ptr<VideoFrame> frame, FrameSlot& frames) {
    const Bitmap& picture = frame->picture;
    const QImage::Format format =
        picture.layout == PixelLayout::xrgb32 ? QImage::Format_RGB32 : QImage::Format_RGB888;
    image_ = QImage(picture.pixels.get(), picture.width, picture.height,
                    static_cast<qsizetype>(picture.row_bytes()), format);
    fitted_ = QImage();
    std::swap(frame_, frame);
    frames.recycle(std::move(frame));
    update();
}

BitmapForm PictureView::wanted_form() const {
    return {PixelLayout::xrgb32, width(), height()};
}

QSize PictureView::picture_size() const {
    return frame_ ? QSize(frame_->width, frame_->height) : QSize();
}

void PictureView::paintEvent(QPaintEvent*) {
    if (image_.isNull()) {
        return;
    }
    QPainter painter(this);
    if (image_.size() == size()) {
        painter.drawImage(0, 0, image_);
        return;
    }
    // Scaled once per size; later paints at the same size reuse fitted_.
    if (fitted_.size() != size()) {
        fitted_ = image_.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                      .convertToFormat(QImage::Format_RGB32);
    }
    painter.drawImage(0, 0, fitted_);
}

}  // namespace vantik
