#pragma once
// The video window of one connection: capture format, bits per pixel, resolution and
// quality fields, Start (which follows the stream state the connection reports), "No
// internal decoder", the frame-rate readout every 450 ms, "Top", and the newest picture
// scaled smoothly with its proportions kept, centred below the controls. The close box
// only asks the server to close the device; the window goes when the connection says so.
// The window never grows past the screen's available area: a picture that would not fit
// one to one is shown scaled down, its proportions kept, in a window that fits.
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "core/connection/connection.h"
#include "core/video/video_layout.h"
#include "gui/box_fold.h"
#include "gui/client_window.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace vantik {

class PictureView;
class StateButton;

class VideoWindow : public QWidget {
    Q_OBJECT
public:
    VideoWindow(const VideoWindowSetup& setup, CommandSink commands, Prompts& prompts,
                QWidget* parent = nullptr);
    ~VideoWindow() override;

    // The stream runs: Start checked, the capture fields locked; or it stopped.
    void set_stream_running(bool running);
    // The server's current capture format.
    void set_format(const VideoFormatFields& fields);
    // A new picture waits in `frames`: counted for the readout, laid out and drawn.
    void show_frame(FrameSlot& frames);
    // Called with each new picture before it is shown.
    void set_frame_observer(std::function<void(const VideoFrame&)> observer) {
        frame_observer_ = std::move(observer);
    }
    // Start refused: "Invalid format" or "Invalid resolution".
    void show_validation_error(const QString& text);

    // Closes the window for good (the server closed the device, or the connection ends).
    void dismiss();

    // Where the picture is drawn, in client-area pixels.
    const VideoView& view() const { return layout_.view; }
    // The image size of the picture shown (empty before the first one).
    QSize picture_size() const;
    // The client size the window had when it was created; it never gets smaller.
    QSize initial_size() const { return initial_size_; }
    // The margins around the picture area and the smallest size.
    const VideoWindowMetrics& metrics() const { return metrics_; }

    QComboBox* format_field() const { return format_; }
    QComboBox* bpp_field() const { return bpp_; }
    QComboBox* resolution_field() const { return resolution_; }
    QComboBox* quality_field() const { return quality_; }
    QPushButton* start_button() const;
    QCheckBox* no_decoder_box() const { return no_decoder_; }
    QLabel* frame_rate_label() const { return frame_rate_; }
    QPushButton* top_button() const { return top_; }

    // One step of the 450-ms readout timer; public so tests need not wait.
    void update_frame_rate();

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Puts the picture area at the laid-out view, shown when the picture is drawable.
    void place_picture();
    // The largest client size whose frame fits the screen's available area; empty when
    // no screen is known.
    QSize room_on_screen() const;
    // Resizes to `size` for a new picture, laid out by layout_for_picture when it fits
    // the screen, else scaled down to fit; then keeps the frame on the screen.
    void resize_for_picture(QSize size);

    CommandSink commands_;
    Prompts& prompts_;
    BoxFold boxes_;
    bool dismissed_ = false;
    QComboBox* format_;
    QComboBox* bpp_;
    QComboBox* resolution_;
    QComboBox* quality_;
    StateButton* start_;
    QCheckBox* no_decoder_;
    QLabel* frame_rate_;
    QPushButton* top_;
    QTimer frame_rate_timer_;
    FrameRateCounter frame_rate_counter_;
    VideoWindowMetrics metrics_;
    VideoLayout layout_;
    QSize initial_size_;
    QSize requested_size_;  // the size a new picture asked for, until it arrives
    PictureView* picture_;
    std::function<void(const VideoFrame&)> frame_observer_;
};

}  // namespace vantik
