/*
 * RecordingView stands in for the connection's view in tests by turning each callback into a
 * ViewEvent, appending it to a mutex-guarded list and waking every thread blocked on the condition
 * variable. Tests queue password answers before connecting, then block in wait or wait_match until
 * an expected event arrives, or read count, events and prompts afterwards. Frames are only pulled
 * from the FrameSlot when set_take_frames has turned that on.
 */
#include "connection/recording_view.h"

namespace vantik::testing {

namespace {

// Only the name is set; every other field keeps its default, so tests can tell which fields a
// callback filled.
ViewEvent named(std::string name) {
    ViewEvent event;
    event.name = std::move(name);
    return event;
}

ViewEvent with_text(std::string name, std::string text) {
    ViewEvent event = named(std::move(name));
    event.text = std::move(text);
    return event;
}

ViewEvent with_flag(std::string name, bool flag) {
    ViewEvent event = named(std::move(name));
    event.flag = flag;
    return event;
}

// The selected device index goes into the generic value field.
ViewEvent with_list(std::string name, std::vector<std::string> names, std::int32_t selected) {
    ViewEvent event = named(std::move(name));
    event.names = std::move(names);
    event.value = selected;
    return event;
}

}  // namespace

// Answers are consumed first in, first out by ask_password; a nullopt answer makes that prompt be
// refused.
void RecordingView::queue_password(std::optional<std::string> answer, bool save) {
    std::lock_guard lock(mutex_);
    passwords_.emplace_back(std::move(answer), save);
}

// The index counts from zero among events with this name only, so wait("lost", 1) waits for the
// second "lost". Returns nullopt when the timeout passes first.
std::optional<ViewEvent> RecordingView::wait(const std::string& name, int index,
                                             std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<ViewEvent> found;
    // The predicate runs before any sleep and rescans the whole list on each wake, so an event
    // recorded before the call is found at once.
    changed_.wait_for(lock, timeout, [&] {
        int seen = 0;
        for (const ViewEvent& event : events_) {
            if (event.name == name && seen++ == index) {
                found = event;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Events are scanned oldest first, so the earliest matching event is returned.
std::optional<ViewEvent> RecordingView::wait_match(
    const std::function<bool(const ViewEvent&)>& match, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<ViewEvent> found;
    changed_.wait_for(lock, timeout, [&] {
        for (const ViewEvent& event : events_) {
            if (match(event)) {
                found = event;
                return true;
            }
        }
        return false;
    });
    return found;
}

int RecordingView::count(const std::string& name) const {
    std::lock_guard lock(mutex_);
    int seen = 0;
    for (const ViewEvent& event : events_) {
        seen += event.name == name ? 1 : 0;
    }
    return seen;
}

// Returns a copy, so the caller can iterate without holding the lock while callbacks keep
// arriving.
std::vector<ViewEvent> RecordingView::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingView::prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
}

void RecordingView::set_take_frames(bool take) {
    std::lock_guard lock(mutex_);
    take_frames_ = take;
}

// Notifying after the lock is released means woken waiters need not immediately block again on the
// mutex.
void RecordingView::add(ViewEvent event) {
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    changed_.notify_all();
}

void RecordingView::on_connect_error(std::string text, std::string title) {
    ViewEvent event = with_text("connect_error", std::move(text));
    event.title = std::move(title);
    add(std::move(event));
}

void RecordingView::on_password_refused() {
    add(named("password_refused"));
}

// The prompt text is recorded before it is overwritten. With no queued answer, or a nullopt one,
// this returns false and leaves both text and save untouched.
bool RecordingView::ask_password(std::string& text, bool& save) {
    std::optional<std::string> answer;
    {
        std::lock_guard lock(mutex_);
        prompts_.push_back(text);
        if (!passwords_.empty()) {
            answer = passwords_.front().first;
            if (answer) {
                save = passwords_.front().second;
            }
            passwords_.pop_front();
        }
    }
    // add locks mutex_ itself, so the event is added only after the scope above has released it.
    add(named("password"));
    if (!answer) {
        return false;
    }
    text = *answer;
    return true;
}

void RecordingView::on_logged_in() {
    add(named("logged_in"));
}

// Setup fields are packed into the generic event fields: the receive format goes in value, the
// transmit format in width, zip in flag.
void RecordingView::on_client_window_open(ClientWindowSetup setup) {
    ViewEvent event = with_text("client_window", std::move(setup.title));
    event.value = setup.audio_rx_format;
    event.width = setup.audio_tx_format;
    event.flag = setup.zip;
    add(std::move(event));
}

void RecordingView::on_connection_lost() {
    add(named("lost"));
}

void RecordingView::on_protocol_error(std::string text) {
    add(with_text("protocol_error", std::move(text)));
}

void RecordingView::on_remote_cpu(std::int32_t percent) {
    ViewEvent event = named("remote_cpu");
    event.value = percent;
    add(std::move(event));
}

void RecordingView::on_server_message(std::string text) {
    add(with_text("server_message", std::move(text)));
}

void RecordingView::on_server_error(std::string text) {
    add(with_text("server_error", std::move(text)));
}

void RecordingView::on_video_frame(std::shared_ptr<FrameSlot> frames) {
    ViewEvent event = named("video_frame");
    bool take = false;
    {
        std::lock_guard lock(mutex_);
        // The flag is copied under the lock, but take runs outside it, so the slot's own locking
        // does not nest inside mutex_.
        take = take_frames_;
    }
    if (take) {
        // If the slot is empty, width and height keep their defaults. A taken frame is dropped at
        // the end of this scope and is never recycled.
        if (std::unique_ptr<VideoFrame> frame = frames->take()) {
            event.width = frame->width;
            event.height = frame->height;
        }
    }
    add(std::move(event));
}

void RecordingView::on_video_devices(std::vector<std::string> names, std::int32_t selected) {
    add(with_list("video_devices", std::move(names), selected));
}

void RecordingView::on_audio_rx_devices(std::vector<std::string> names, std::int32_t selected) {
    add(with_list("audio_rx_devices", std::move(names), selected));
}

void RecordingView::on_audio_tx_devices(std::vector<std::string> names, std::int32_t selected) {
    add(with_list("audio_tx_devices", std::move(names), selected));
}

void RecordingView::on_video_stream(bool running) {
    add(with_flag("video_stream", running));
}

void RecordingView::on_audio_rx_stream(bool running) {
    add(with_flag("audio_rx_stream", running));
}

void RecordingView::on_audio_tx_stream(bool running) {
    add(with_flag("audio_tx_stream", running));
}

void RecordingView::on_audio_tx_source_ended() {
    add(named("audio_tx_source_ended"));
}

void RecordingView::on_video_window_open(VideoWindowSetup setup) {
    ViewEvent event = with_text("video_window_open", std::move(setup.title));
    // The window's quality is stored in value.
    event.value = setup.quality;
    add(std::move(event));
}

void RecordingView::on_video_window_closed() {
    add(named("video_window_closed"));
}

void RecordingView::on_video_format(VideoFormatFields fields) {
    ViewEvent event = named("video_format");
    event.format = std::move(fields);
    add(std::move(event));
}

void RecordingView::on_local_error(std::string text) {
    add(with_text("local_error", std::move(text)));
}

void RecordingView::on_validation_error(std::string text) {
    add(with_text("validation", std::move(text)));
}

void RecordingView::on_ended() {
    add(named("ended"));
}

}  // namespace vantik::testing
