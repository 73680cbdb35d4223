#pragma once
// A ConnectionView that records every event with its data, for tests to wait on and
// inspect, and answers password questions from a script.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/connection/connection_view.h"

namespace vantik::testing {

struct ViewEvent {
    std::string name;  // "connect_error", "lost", "remote_cpu", "video_frame", ...
    std::string text;  // texts and titles
    std::string title;
    std::int32_t value = 0;  // numbers and selections
    bool flag = false;       // stream states
    std::vector<std::string> names;
    VideoFormatFields format;
    std::int32_t width = 0;  // video_frame: the frame taken from the slot, 0 when none
    std::int32_t height = 0;
};

class RecordingView : public ConnectionView {
public:
    // Answers for the password prompt, in order; nullopt cancels. With none left the
    // prompt cancels.
    void queue_password(std::optional<std::string> answer, bool save = false);

    // The `index`-th event called `name` (0 = the first), waiting for it up to `timeout`.
    std::optional<ViewEvent> wait(const std::string& name, int index = 0,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The first event for which `match` holds, waiting for it up to `timeout`.
    std::optional<ViewEvent> wait_match(
        const std::function<bool(const ViewEvent&)>& match,
        std::chrono::milliseconds timeout = std::chrono::seconds(30));
    int count(const std::string& name) const;
    std::vector<ViewEvent> events() const;
    // The initial texts the prompt was shown, in order.
    std::vector<std::string> prompts() const;

    void on_connect_error(std::string text, std::string title) override;
    bool ask_password(std::string& text, bool& save) override;
    void on_password_refused() override;
    void on_logged_in() override;
    void on_client_window_open(ClientWindowSetup setup) override;
    void on_connection_lost() override;
    void on_protocol_error(std::string text) override;
    void on_remote_cpu(std::int32_t percent) override;
    void on_server_message(std::string text) override;
    void on_server_error(std::string text) override;
    void on_video_frame(std::shared_ptr<FrameSlot> frames) override;
    void on_video_devices(std::vector<std::string> names, std::int32_t selected) override;
    void on_audio_rx_devices(std::vector<std::string> names, std::int32_t selected) override;
    void on_audio_tx_devices(std::vector<std::string> names, std::int32_t selected) override;
    void on_video_stream(bool running) override;
    void on_audio_rx_stream(bool running) override;
    void on_audio_tx_stream(bool running) override;
    void on_audio_tx_source_ended() override;
    void on_video_window_open(VideoWindowSetup setup) override;
    void on_video_window_closed() override;
    void on_video_format(VideoFormatFields fields) override;
    void on_local_error(std::string text) override;
    void on_validation_error(std::string text) override;
    void on_ended() override;

    // When false, video_frame events leave the frame in the slot (a view that lags).
    void set_take_frames(bool take);

private:
    void add(ViewEvent event);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ViewEvent> events_;
    std::deque<std::pair<std::optional<std::string>, bool>> passwords_;
    std::vector<std::string> prompts_;
    bool take_frames_ = true;
};

}  // namespace vantik::testing
