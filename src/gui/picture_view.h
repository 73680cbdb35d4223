#pragma once
// The picture area of the video window: the newest frame, filling the widget. Frames
// normally arrive already at the widget's size in the backing store's pixel layout (the
// form it asks the decoder for), so a paint event only copies them. A picture of another
// size (the frame after a resize, or the last one while the stream stands) is scaled here,
// once per picture and size.
#include <QImage>
#include <QWidget>

#include <memory>

#include "core/connection/connection_view.h"

namespace vantik {

class PictureView : public QWidget {
    Q_OBJECT
public:
    explicit PictureView(QWidget* parent);
    ~PictureView() override;

    // Shows `frame` until the next one; the frame shown before goes back to `frames`.
    void show_frame(std::unique_ptr<VideoFrame> frame, FrameSlot& frames);
    // The form that paints without conversion or scaling at the current size.
    BitmapForm wanted_form() const;
    // The shown frame's image size (empty before the first frame).
    QSize picture_size() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<VideoFrame> frame_;
    QImage image_;   // a view of frame_'s picture
    QImage fitted_;  // image_ scaled to the widget, when it came in another size
};

}  // namespace vantik
