/*
 * Implements the engine's view callbacks for the command-line client. Each callback writes one
 * JSON event line when an events file is set, and updates CliState under mutex_, waking threads in
 * wait_until through changed_. Server messages and errors pass through a LineFolder under
 * fold_mutex_, which lets some texts through and reports the rest as folded counts on the texts
 * stream. Video frames are counted for the watch figures, kept once for a snapshot on request, and
 * handed to a recorder once record_frames has set one. The password callback supplies a given
 * password once, or prompts for one and checks it.
 */
#include "cli/cli_view.h"

#include "cli/json_line.h"
#include "cli/password_input.h"
#include "core/text/printable.h"

namespace vantik::cli {

namespace {

// Takes the object by value and returns it with each listed field set by key.
JsonObject with_fields(JsonObject object,
                       std::initializer_list<std::pair<const char*, JsonObject>> fields) {
    for (const auto& [key, value] : fields) {
        object[key] = value;
    }
    return object;
}

}  // namespace

CliView::CliView(std::FILE* events, std::optional<std::string> password, CodePage code_page,
                 std::FILE* texts, TickSource ticks)
    : events_(events),
      texts_(texts),
      ticks_(ticks ? std::move(ticks) : system_ticks()),
      folder_(kServerTextWindowMs, kServerTextsPerWindow, 4),
      password_(std::move(password)),
      code_page_(std::move(code_page)) {}

// Returns a copy, so callers read it without holding the lock.
CliState CliView::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Waits in steps of at most one second, so folded texts whose window has closed are printed even
// while no callback arrives. It returns when ready holds, the session has ended or the deadline
// has passed; the caller learns which from the returned copy.
CliState CliView::wait_until(const std::function<bool(const CliState&)>& ready,
                             std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono_literals;
    for (;;) {
        // Folded texts whose window has ended are told while the program waits.
        tell_ended_folds();
        std::unique_lock lock(mutex_);
        const auto step = std::min(deadline, std::chrono::steady_clock::now() + 1s);
        if (changed_.wait_until(lock, step, [&] { return state_.ended || ready(state_); }) ||
            std::chrono::steady_clock::now() >= deadline) {
            // state() locks mutex_ again, so the lock is released first.
            lock.unlock();
            tell_ended_folds();
            return state();
        }
    }
}

void CliView::tell_ended_folds() {
    std::lock_guard lock(fold_mutex_);
    const std::vector<Fold> folds = folder_.flush(ticks_());
    tell_folds(folds);
    if (!folds.empty()) {
        std::fflush(texts_);
    }
}

// Arms a one-time capture: the next frame on_video_frame handles is kept, and any frame kept
// before is dropped.
void CliView::keep_next_frame() {
    std::lock_guard lock(mutex_);
    keep_next_frame_ = true;
    kept_frame_.reset();
}

// Null until an armed frame has arrived; taking the frame leaves null behind.
std::unique_ptr<VideoFrame> CliView::take_kept_frame() {
    std::lock_guard lock(mutex_);
    return std::move(kept_frame_);
}

// A null recorder stops frames from being recorded.
void CliView::record_frames(std::shared_ptr<Recorder> recorder) {
    std::lock_guard lock(mutex_);
    recorder_ = std::move(recorder);
}

void CliView::request_stop() {
    update([](CliState& s) { s.stop_requested = true; });
}

void CliView::emit(const JsonObject& object) {
    if (events_ != nullptr) {
        std::fputs(json_line(object).c_str(), events_);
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
    emit(with_fields(event_object("error"), {{"text", text}, {"title", title}}));
    update([&](CliState& s) { s.connect_error = text; });
}

// Called each time the engine needs a password. A given password is supplied once; a second call
// means it was refused, so that call sets password_refused and gives up. A typed password is
// converted from the code page to UTF-8 and refused when the code page lacks a character. Its
// code-page bytes are then checked by password_problem.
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
    // The login's deadline stops while someone types: the engine leaves this time out.
    std::optional<std::string> typed = prompt_password("Password: ");
    if (!typed) {
        // With no typed password, the login attempt ends here.
        return false;
    }
    text = code_page_.text_to_utf8(*typed);
    if (const std::optional<std::string> missing = code_page_.describe_missing(text)) {
        update([&](CliState& s) { s.connect_error = "The password cannot be sent: " + *missing; });
        return false;
    }
    if (const std::optional<std::string> problem =
            password_problem(code_page_.from_utf8(text).value_or(text))) {
        std::fprintf(stderr, "vantik-cli: %s\n", problem->c_str());
        return false;
    }
    return true;
}

void CliView::on_logged_in() {
    emit(event_object("logged_in"));
    update([](CliState& s) { s.logged_in = true; });
}

void CliView::on_client_window_open(ClientWindowSetup setup) {
    emit(with_fields(event_object("client_window"), {{"title", setup.title}}));
}

void CliView::on_connection_lost() {
    emit(event_object("connection_lost"));
    update([](CliState& s) { s.lost = true; });
}

void CliView::on_remote_cpu(std::int32_t percent) {
    emit(with_fields(event_object("remote_cpu"), {{"value", percent}}));
}

void CliView::on_protocol_error(std::string text) {
    emit(with_fields(event_object("protocol_error"), {{"text", text}}));
    update([&](CliState& s) { s.protocol_error = text; });
}

void CliView::tell_folds(const std::vector<Fold>& folds) {
    for (const Fold& fold : folds) {
        emit(with_fields(event_object("folded"),
                         {{"title", fold.kind}, {"count", fold.count}, {"last", fold.last}}));
        std::fprintf(texts_, "%s: %d more in the last %d s, the last: %s\n", fold.kind.c_str(),
                     fold.count, kServerTextWindowMs / 1000, escape_controls(fold.last).c_str());
    }
}

// Under fold_mutex_, folds that this text completes are told first. The text itself is printed and
// emitted only when the folder passes it, and the texts stream is flushed either way.
void CliView::server_text(const char* title, const char* event, const std::string& text) {
    std::lock_guard lock(fold_mutex_);
    const LineFolder::Outcome outcome = folder_.add(title, text, ticks_());
    tell_folds(outcome.folds);
    if (outcome.pass) {
        emit(with_fields(event_object(event), {{"text", text}}));
        std::fprintf(texts_, "%s: %s\n", title, escape_controls(text).c_str());
    }
    std::fflush(texts_);
}

// Reports every pending fold, not only those whose window has ended.
void CliView::flush_folded() {
    std::lock_guard lock(fold_mutex_);
    tell_folds(folder_.flush_all());
    std::fflush(texts_);
}

void CliView::on_server_message(std::string text) {
    server_text("Server message", "server_message", text);
}

void CliView::on_server_error(std::string text) {
    server_text("Server error", "server_error", text);
}

// Takes the frame from the slot, emits its size, feeds the recorder and updates the counters. The
// recorder and the keep flag are read under the lock, but the recorder is called outside it.
void CliView::on_video_frame(std::shared_ptr<FrameSlot> frames) {
    std::unique_ptr<VideoFrame> frame = frames->take();
    if (!frame) {
        return;
    }
    emit(with_fields(event_object("video_frame"),
                     {{"width", frame->width}, {"height", frame->height}}));
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<Recorder> recorder;
    bool keep = false;
    {
        std::lock_guard lock(mutex_);
        recorder = recorder_;
        keep = keep_next_frame_;
    }
    // The JPEG bytes can be moved only when the frame is not being kept; a kept frame passes a
    // copy, so kept_frame_ still holds its bytes.
    if (recorder && !keep) {
        // Handed over, not copied: the next frame brings its own bytes.
        recorder->add_picture(std::move(frame->jpeg), frame->width, frame->height);
    } else if (recorder) {
        recorder->add_picture(frame->jpeg, frame->width, frame->height);
    }
    {
        std::lock_guard lock(mutex_);
        // first_frame_at is set by the first frame only; the frame count and decode times add up
        // over the whole view.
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
    // When the frame was kept, frame is null here after the move above, and the kept frame does
    // not go back to the slot.
    frames->recycle(std::move(frame));  // its picture block serves a later frame
    // The counters changed under the lock above without update(), so waiters are woken here.
    changed_.notify_all();
}

void CliView::on_video_devices(std::vector<std::string> names, std::int32_t selected) {
    emit(with_fields(event_object("video_devices"), {{"names", names}, {"selected", selected}}));
    update([&](CliState& s) { s.video_devices = std::move(names); });
}

void CliView::on_audio_rx_devices(std::vector<std::string> names, std::int32_t selected) {
    emit(with_fields(event_object("audio_rx_devices"), {{"names", names}, {"selected", selected}}));
    update([&](CliState& s) { s.audio_rx_devices = std::move(names); });
}

void CliView::on_audio_tx_devices(std::vector<std::string> names, std::int32_t selected) {
    emit(with_fields(event_object("audio_tx_devices"), {{"names", names}, {"selected", selected}}));
    update([&](CliState& s) { s.audio_tx_devices = std::move(names); });
}

void CliView::on_video_stream(bool running) {
    emit(with_fields(event_object("video_stream"), {{"running", running}}));
    update([&](CliState& s) { s.video_running = running; });
}

void CliView::on_audio_rx_stream(bool running) {
    emit(with_fields(event_object("audio_rx_stream"), {{"running", running}}));
    update([&](CliState& s) { s.audio_rx_running = running; });
}

void CliView::on_audio_tx_stream(bool running) {
    emit(with_fields(event_object("audio_tx_stream"), {{"running", running}}));
    // A new stream that starts running clears source_ended, which on_audio_tx_source_ended sets.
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
    emit(with_fields(event_object("video_window"), {{"open", true}, {"title", setup.title}}));
    // Opening a window resets the format and running state, so a wait for either sees only this
    // window's values.
    update([](CliState& s) {
        s.video_window_open = true;
        s.video_format.reset();
        s.video_running = false;
    });
}

void CliView::on_video_window_closed() {
    emit(with_fields(event_object("video_window"), {{"open", false}}));
    update([](CliState& s) {
        s.video_window_open = false;
        // video_window_closes only grows, by one for each close.
        ++s.video_window_closes;
    });
}

void CliView::on_video_format(VideoFormatFields fields) {
    emit(with_fields(event_object("video_format"),
                     {{"format", fields.format},
                      {"bpp", std::stoll(fields.bpp)},
                      {"resolution", fields.resolution},
                      {"no_internal_decoder", fields.no_internal_decoder}}));
    update([&](CliState& s) { s.video_format = std::move(fields); });
}

void CliView::on_local_error(std::string text) {
    emit(with_fields(event_object("local_error"), {{"text", text}}));
    update([&](CliState& s) { s.local_error = text; });
}

void CliView::on_validation_error(std::string text) {
    emit(with_fields(event_object("validation"), {{"text", text}}));
    update([&](CliState& s) { s.validation_error = text; });
}

// ended makes every wait_until return, whatever its predicate.
void CliView::on_ended() {
    update([](CliState& s) { s.ended = true; });
}

}  // namespace vantik::cli
