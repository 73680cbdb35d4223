#pragma once
// The command-line client's view of a connection: it writes each event as a JSON line
// when asked to, prints server texts on standard error (control characters escaped),
// answers the password question, and keeps the state the commands wait for. Server texts
// are folded as the server folds its log: of each title ("Server message", "Server
// error"), the first kServerTextsPerWindow of each kServerTextWindowMs are printed and
// written as events, the rest counted and told as one line and one "folded" event when the
// window has ended (with the next text of that title, while a command waits, or at
// flush_folded()).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/json_line.h"
#include "core/connection/connection_view.h"
#include "core/recording/recorder.h"
#include "core/text/code_page.h"
#include "core/text/line_folder.h"
#include "platform/clock.h"

namespace vantik::cli {

inline constexpr int kServerTextWindowMs = 10000;
inline constexpr int kServerTextsPerWindow = 3;

// What the commands look at, a snapshot taken under the view's lock.
struct CliState {
    bool logged_in = false;
    bool ended = false;
    bool lost = false;
    bool password_refused = false;  // asked again after the stored password
    std::optional<std::string> connect_error;
    std::optional<std::string> protocol_error;  // how the server broke the protocol
    std::optional<std::vector<std::string>> video_devices;
    std::optional<std::vector<std::string>> audio_rx_devices;
    std::optional<std::vector<std::string>> audio_tx_devices;
    bool video_window_open = false;
    int video_window_closes = 0;
    std::optional<VideoFormatFields> video_format;
    bool video_running = false;
    bool audio_rx_running = false;
    bool audio_tx_running = false;
    bool audio_tx_source_ended = false;
    std::optional<std::string> local_error;
    std::optional<std::string> validation_error;
    bool stop_requested = false;  // a running command should end as if its time were up

    std::int64_t frames = 0;
    std::uint64_t decode_us_total = 0;
    std::uint32_t decode_us_max = 0;
    std::chrono::steady_clock::time_point first_frame_at;
    std::chrono::steady_clock::time_point last_frame_at;
};

class CliView : public ConnectionView {
public:
    // `events`: where JSON lines go, null for nowhere. `password`: the password to give
    // once; without one the terminal is asked without echo, and a typed password holding a
    // character `code_page` lacks is refused (connect_error tells why).
    // `texts`: where server texts and their folds are printed; `ticks`: the clock of the
    // folding (empty: the system's).
    CliView(std::FILE* events, std::optional<std::string> password, CodePage code_page = {},
            std::FILE* texts = stderr, TickSource ticks = {});

    CliState state() const;
    // Waits until `ready` holds for the state, the connection ends or `deadline` passes;
    // returns the state as it then was. Meanwhile, and before returning, tells the counts
    // of folded server texts whose window has ended.
    CliState wait_until(const std::function<bool(const CliState&)>& ready,
                        std::chrono::steady_clock::time_point deadline);
    // From now on the next frame that arrives is kept for take_kept_frame().
    void keep_next_frame();
    std::unique_ptr<VideoFrame> take_kept_frame();
    // From now on every frame's JPEG goes to `recorder` too; null stops that.
    void record_frames(std::shared_ptr<Recorder> recorder);
    // Tells every count of server texts still held back, ended window or not.
    void flush_folded();
    // Sets stop_requested. Thread-safe.
    void request_stop();

    void on_connect_error(std::string text, std::string title) override;
    bool ask_password(std::string& text, bool& save) override;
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

private:
    void emit(const JsonObject& object);
    // Prints and emits one server text, unless it is folded.
    void server_text(const char* title, const char* event, const std::string& text);
    void tell_folds(const std::vector<Fold>& folds);
    void tell_ended_folds();
    // Runs `change` on the state under the lock and wakes the waiters.
    void update(const std::function<void(CliState&)>& change);

    std::FILE* events_;
    std::FILE* texts_;
    TickSource ticks_;
    std::mutex fold_mutex_;  // texts come from the connection thread, flush from main
    LineFolder folder_;
    std::optional<std::string> password_;
    CodePage code_page_;
    bool password_given_ = false;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    CliState state_;
    bool keep_next_frame_ = false;
    std::unique_ptr<VideoFrame> kept_frame_;
    std::shared_ptr<Recorder> recorder_;
};

}  // namespace vantik::cli
