#include "cli/cli_view.h"

#include "cli/json_line.h"
#include "cli/password_input.h"

namespace vantik::cli {

CliView::CliView(std::FILE* events, std::optional<std::string> password)
    : events_(events), password_(std::move(password)) {}

CliState CliView::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

CliState CliView::wait_until(const std::function<bool(const CliState&)>& ready,
                             std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return state_.ended || ready(state_); });
    return state_;
}

void CliView::keep_next_frame() {
    std::lock_guard lock(mutex_);
    keep_next_frame_ = true;
    kept_frame_.reset();
}

std::unique_ptr<VideoFrame> CliView::take_kept_frame() {
    std::lock_guard lock(mutex_);
    return std::move(kept_frame_);
}

void CliView::emit(const std::string& line) {
    if (events_ != nullptr) {
        std::fputs(line.c_str(), events_);
        std::fflush(events_);
    }
}

void CliView::update(const std::function<void(CliState&)>& change) {
    {
        std::lock_guard lock(mutex_);
        change(state_);
    }
    changed_.notify_all();
}

void CliView::on_connect_error(std::string text, std::string title) {
    emit(JsonLine("error").text("text", text).text("title", title).str());
    update([&](CliState& s) { s.connect_error = text; });
}

bool CliView::ask_password(std::string& text, bool& save) {
    save = false;
    if (password_given_) {
        // The password given was refused: asking again would not help.
        update([](CliState& s) { s.password_refused = true; });
        return false;
    }
    if (password_) {
        password_given_ = true;
        text = *password_;
        return true;
    }
    std::optional<std::string> typed = prompt_password("Password: ");
    if (!typed) {
        return false;
    }
    text = *typed;
    return true;
}

void CliView::on_logged_in() {
    emit(JsonLine("logged_in").str());
    update([](CliState& s) { s.logged_in = true; });
}

void CliView::on_client_window_open(ClientWindowSetup setup) {
    emit(JsonLine("client_window").text("title", setup.title).str());
}

void CliView::on_connection_lost() {
    emit(JsonLine("connection_lost").str());
    update([](CliState& s) { s.lost = true; });
}

void CliView::on_remote_cpu(std::int32_t percent) {
    emit(JsonLine("remote_cpu").number("value", percent).str());
}

void CliView::on_server_message(std::string text) {
    emit(JsonLine("server_message").text("text", text).str());
    std::fprintf(stderr, "Server message: %s\n", text.c_str());
}

void CliView::on_server_error(std::string text) {
    emit(JsonLine("server_error").text("text", text).str());
    std::fprintf(stderr, "Server error: %s\n", text.c_str());
}

void CliView::on_video_frame(std::shared_ptr<FrameSlot> frames) {
    std::unique_ptr<VideoFrame> frame = frames->take();
    if (!frame) {
        return;
    }
    emit(JsonLine("video_frame")
             .number("width", frame->width)
             .number("height", frame->height)
             .str());
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        if (state_.frames == 0) {
            state_.first_frame_at = now;
        }
        state_.last_frame_at = now;
        ++state_.frames;
        state_.decode_us_total += frame->decode_us;
        if (frame->decode_us > state_.decode_us_max) {
            state_.decode_us_max = frame->decode_us;
        }
        if (keep_next_frame_) {
            keep_next_frame_ = false;
            kept_frame_ = std::move(frame);
        }
    }
    frames->recycle(std::move(frame));  // its picture block serves a later frame
    changed_.notify_all();
}

void CliView::on_video_devices(std::vector<std::string> names, std::int32_t selected) {
    emit(JsonLine("video_devices").texts("names", names).number("selected", selected).str());
    update([&](CliState& s) { s.video_devices = std::move(names); });
}

void CliView::on_audio_rx_devices(std::vector<std::string> names, std::int32_t selected) {
    emit(JsonLine("audio_rx_devices").texts("names", names).number("selected", selected).str());
    update([&](CliState& s) { s.audio_rx_devices = std::move(names); });
}

void CliView::on_audio_tx_devices(std::vector<std::string> names, std::int32_t selected) {
    emit(JsonLine("audio_tx_devices").texts("names", names).number("selected", selected).str());
    update([&](CliState& s) { s.audio_tx_devices = std::move(names); });
}

void CliView::on_video_stream(bool running) {
    emit(JsonLine("video_stream").boolean("running", running).str());
    update([&](CliState& s) { s.video_running = running; });
}

void CliView::on_audio_rx_stream(bool running) {
    emit(JsonLine("audio_rx_stream").boolean("running", running).str());
    update([&](CliState& s) { s.audio_rx_running = running; });
}

void CliView::on_audio_tx_stream(bool running) {
    emit(JsonLine("audio_tx_stream").boolean("running", running).str());
    update([&](CliState& s) {
        s.audio_tx_running = running;
        if (running) {
            s.audio_tx_source_ended = false;
        }
    });
}

void CliView::on_audio_tx_source_ended() {
    update([](CliState& s) { s.audio_tx_source_ended = true; });
}

void CliView::on_video_window_open(VideoWindowSetup setup) {
    emit(JsonLine("video_window").boolean("open", true).text("title", setup.title).str());
    update([](CliState& s) {
        s.video_window_open = true;
        s.video_format.reset();
        s.video_running = false;
    });
}

void CliView::on_video_window_closed() {
    emit(JsonLine("video_window").boolean("open", false).str());
    update([](CliState& s) {
        s.video_window_open = false;
        ++s.video_window_closes;
    });
}

void CliView::on_video_format(VideoFormatFields fields) {
    emit(JsonLine("video_format")
             .text("format", fields.format)
             .number("bpp", std::stoll(fields.bpp))
             .text("resolution", fields.resolution)
             .boolean("no_internal_decoder", fields.no_internal_decoder)
             .str());
    update([&](CliState& s) { s.video_format = std::move(fields); });
}

void CliView::on_local_error(std::string text) {
    emit(JsonLine("local_error").text("text", text).str());
    update([&](CliState& s) { s.local_error = text; });
}

void CliView::on_validation_error(std::string text) {
    emit(JsonLine("validation").text("text", text).str());
    update([&](CliState& s) { s.validation_error = text; });
}

void CliView::on_ended() {
    update([](CliState& s) { s.ended = true; });
}

}  // namespace vantik::cli
