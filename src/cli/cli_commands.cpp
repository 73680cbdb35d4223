/*
 * Runs one vantik-cli command on an open connection. Session keeps references to the options, the
 * view, the connection handle and the sound tap. Each command posts commands through the handle
 * and then blocks in the view's wait_until on the shared CliState until a condition or a deadline.
 * The video commands open a device, build the Start fields, start, wait, and finally stop the
 * stream before closing the window. The sound commands start a stream, wait, and stop it. Exit
 * statuses are kExitOk, kExitFailed, or kExitUsage when the server reports a validation error.
 */
#include "cli/cli_commands.h"

#include <cstdio>
#include <variant>

#include "cli/cli_record.h"
#include "cli/image_files.h"
#include "core/text/printable.h"
#include "core/video/video_format.h"

namespace vantik::cli {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a command waits for answers that a working server gives at once.
constexpr auto kListWait = 5s;
// For commands that need a device opened or a stream started.
constexpr auto kAnswerWait = 10s;
// Longer than kAnswerWait, to leave time for the first picture after a start.
constexpr auto kFirstFrameWait = 15s;
// Stopping a stream and closing the video window: a server from which nothing at all
// arrives for this long has stopped answering, and a command given a time ends close to
// it. Messages still arriving (frames queued before the stop) move the limit on, up to
// kLongestStopWait in all.
constexpr auto kStopWait = 2s;
constexpr auto kLongestStopWait = 30s;

// Converts fractional seconds, so --seconds 2.5 gives a deadline 2.5 s from now; the cast
// truncates to the clock's tick.
Clock::time_point after(std::chrono::duration<double> span) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
}

Clock::time_point earlier(Clock::time_point a, Clock::time_point b) {
    return a < b ? a : b;
}

// Either way the connection can no longer answer.
bool gone(const CliState& state) {
    return state.ended || state.lost;
}

// A protocol error, when present, is reported in place of the plain lost or ended message.
int report_gone(const CliState& state) {
    if (state.protocol_error) {
        std::fprintf(stderr, "Protocol error: %s\n", state.protocol_error->c_str());
    } else {
        std::fprintf(stderr, "%s\n", state.lost ? "Connection lost" : "Connection ended");
    }
    return kExitFailed;
}

// Used when the connection is still up but a stop was never confirmed.
int report_silent() {
    std::fprintf(stderr, "The server stopped answering\n");
    return kExitFailed;
}

bool audio_running(const CliState& state, AudioDirection direction) {
    return direction == AudioDirection::receive ? state.audio_rx_running : state.audio_tx_running;
}

// Not copied or stored; it lives only within run_command, whose arguments outlive it.
class Session {
public:
    Session(const CliOptions& options, CliView& view, const ConnectionHandle& handle, SoundTap& tap)
        : options_(options), view_(view), handle_(handle), tap_(tap) {}

    int info();
    int snapshot();
    int watch();
    int listen();
    int say();
    int record();

private:
    // A lost connection ends every wait. An ended one ends it only when `ready` itself says so,
    // which is why callers test gone() afterwards.
    CliState wait(const std::function<bool(const CliState&)>& ready, Clock::time_point until) {
        return view_.wait_until([&](const CliState& s) { return s.lost || ready(s); }, until);
    }
    // Waits for an answer to a stop: until `ready`, or until nothing has arrived from the
    // server for kStopWait (kLongestStopWait at most).
    CliState wait_stopped(const std::function<bool(const CliState&)>& ready);
    bool open_video(std::int32_t device, Clock::time_point until);
    // The Start fields: the options given, the server's current format for the rest.
    std::optional<VideoStartCommand> start_fields(Clock::time_point until);
    // Stops the stream and closes the video window; false when the server did not
    // confirm both within kStopWait.
    bool close_video();
    int audio_stream(AudioDirection direction);
    // Starts a sound stream on `device` (-1: Default) in the format given (default 1x11);
    // an exit status when it did not start.
    std::optional<int> start_audio(AudioDirection direction, std::int32_t device,
                                   const std::optional<std::string>& format_text);
    // Stops a running sound stream; the exit status.
    int stop_audio(AudioDirection direction);

    const CliOptions& options_;
    CliView& view_;
    const ConnectionHandle& handle_;
    SoundTap& tap_;
};

// Numbering follows the list index even across empty names that are skipped. With first_number -1,
// a sound list ["Default", "Mic"] prints "-1: Default" and "0: Mic", and start_audio turns device
// 0 back into index 1.
void print_list(const char* title, const std::optional<std::vector<std::string>>& names,
                int first_number) {
    std::printf("%s\n", title);
    if (!names) {
        std::printf("  (no answer)\n");
        return;
    }
    bool any = false;
    for (std::size_t i = 0; i < names->size(); ++i) {
        if ((*names)[i].empty()) {
            continue;
        }
        std::printf("  %d: %s\n", static_cast<int>(i) + first_number,
                    escape_controls((*names)[i]).c_str());
        any = true;
    }
    if (!any) {
        std::printf("  (none)\n");
    }
}

// The flag is read from the state that the wait returns, so it is false after a timeout or a lost
// connection.
bool Session::open_video(std::int32_t device, Clock::time_point until) {
    handle_.post(OpenVideoDeviceCommand{device});
    return wait([](const CliState& s) { return s.video_window_open; }, until).video_window_open;
}

// The server's format is waited for only when one of --format, --bpp or --size is missing. For
// example, with only --size given, the format and bpp come from the server and the resolution from
// the option. no_internal_decoder keeps its default unless the server's format was read.
std::optional<VideoStartCommand> Session::start_fields(Clock::time_point until) {
    VideoStartCommand command;
    command.quality = options_.quality.value_or("50");
    if (!(options_.format && options_.bpp && options_.size)) {
        const CliState state =
            wait([](const CliState& s) { return s.video_format.has_value(); }, until);
        if (!state.video_format) {
            return std::nullopt;
        }
        command.format = state.video_format->format;
        command.bpp = state.video_format->bpp;
        command.resolution = state.video_format->resolution;
        command.no_internal_decoder = state.video_format->no_internal_decoder;
    }
    command.format = options_.format.value_or(command.format);
    command.bpp = options_.bpp.value_or(command.bpp);
    command.resolution = options_.size.value_or(command.resolution);
    return command;
}

// The wait is polled every 100 ms. Each change in bytes received pushes the quiet deadline to now
// plus 2 s, capped at 30 s from the start. For example, if frames keep arriving for 5 s after the
// stop and then nothing does, it returns at about 7 s unless `ready` came first. The counter is
// compared only for change, so wrap-around still counts as traffic.
CliState Session::wait_stopped(const std::function<bool(const CliState&)>& ready) {
    constexpr auto kLook = 100ms;
    const Clock::time_point longest = after(kLongestStopWait);
    std::uint32_t received = handle_.traffic().bytes_received;
    Clock::time_point quiet_until = after(kStopWait);
    for (;;) {
        const CliState state = wait(ready, earlier(quiet_until, after(kLook)));
        const Clock::time_point now = Clock::now();
        if (gone(state) || ready(state) || now >= longest) {
            return state;
        }
        const std::uint32_t now_received = handle_.traffic().bytes_received;
        if (now_received != received) {
            received = now_received;
            quiet_until = earlier(longest, now + kStopWait);
        } else if (now >= quiet_until) {
            return state;
        }
    }
}

// The window is closed only after the stream's stop was confirmed. Steps whose state is already
// off are skipped, so a window that was never opened needs no answer.
bool Session::close_video() {
    if (view_.state().video_running) {
        handle_.post(VideoStartCommand{true, "", "", "", "", false});
        if (wait_stopped([](const CliState& s) { return !s.video_running; }).video_running) {
            return false;
        }
    }
    if (view_.state().video_window_open) {
        handle_.post(VideoWindowCloseCommand{});
        return !wait_stopped([](const CliState& s) {
                    return !s.video_window_open;
                }).video_window_open;
    }
    return true;
}

// Waits up to 5 s for all three lists. Missing ones print "(no answer)"; it fails only when the
// connection went away before all three came.
int Session::info() {
    const CliState lists = wait(
        [](const CliState& s) {
            return s.video_devices && s.audio_rx_devices && s.audio_tx_devices;
        },
        after(kListWait));
    if (gone(lists) && !(lists.video_devices && lists.audio_rx_devices && lists.audio_tx_devices)) {
        return report_gone(lists);
    }
    print_list("Video devices:", lists.video_devices, 0);
    print_list("Audio input devices (listen):", lists.audio_rx_devices, -1);
    print_list("Audio output devices (say):", lists.audio_tx_devices, -1);
    std::fflush(stdout);
    if (!options_.device) {
        return kExitOk;
    }
    // Only with --device does info open that device to read its capture format, then close it
    // again.
    if (!open_video(*options_.device, after(kAnswerWait))) {
        const CliState state = view_.state();
        if (gone(state)) {
            return report_gone(state);
        }
        std::fprintf(stderr, "The server did not open video device %d\n", *options_.device);
        return kExitFailed;
    }
    const CliState state =
        wait([](const CliState& s) { return s.video_format.has_value(); }, after(kAnswerWait));
    int status = kExitOk;
    if (state.video_format) {
        std::printf("Capture format of video device %d:\n", *options_.device);
        std::printf("  format: %s\n", escape_controls(state.video_format->format).c_str());
        std::printf("  bits per pixel: %s\n", escape_controls(state.video_format->bpp).c_str());
        std::printf("  resolution: %s\n", escape_controls(state.video_format->resolution).c_str());
        std::printf("  no internal decoder: %s\n",
                    state.video_format->no_internal_decoder ? "yes" : "no");
    } else if (gone(state)) {
        return report_gone(state);
    } else {
        std::fprintf(stderr, "The server did not report the capture format\n");
        status = kExitFailed;
    }
    // The result of closing is ignored; the status rests on the format alone.
    close_video();
    return status;
}

int Session::snapshot() {
    // Without --device the snapshot is taken from video device 0.
    const std::int32_t device = options_.device.value_or(0);
    if (!open_video(device, after(kAnswerWait))) {
        const CliState state = view_.state();
        if (gone(state)) {
            return report_gone(state);
        }
        std::fprintf(stderr, "The server did not open video device %d\n", device);
        return kExitFailed;
    }
    const std::optional<VideoStartCommand> start = start_fields(after(kAnswerWait));
    if (!start) {
        std::fprintf(stderr,
                     "The server did not report its capture format; give --format, --bpp "
                     "and --size\n");
        close_video();
        return kExitFailed;
    }
    // The view is told to keep the next frame before Start is posted, so the first frame after the
    // start cannot be missed.
    view_.keep_next_frame();
    handle_.post(*start);
    const CliState state =
        wait([](const CliState& s) { return s.frames > 0 || s.validation_error.has_value(); },
             after(kFirstFrameWait));
    std::unique_ptr<VideoFrame> frame = view_.take_kept_frame();
    int status = kExitOk;
    // Checks in order: a validation error is a usage error. Then no frame with a local error on a
    // live connection, then no frame for any other reason, and only then a saved file.
    if (state.validation_error) {
        std::fprintf(stderr, "%s\n", state.validation_error->c_str());
        status = kExitUsage;
    } else if (!frame && state.local_error && !gone(state)) {
        // Only pictures over the bound came, each refused by the decoder.
        std::fprintf(stderr, "%s\n", state.local_error->c_str());
        status = kExitFailed;
    } else if (!frame) {
        // report_gone prints its own message and returns kExitFailed, so "No frame received" is
        // printed only while the connection is up.
        status = gone(state) ? report_gone(state) : kExitFailed;
        if (!gone(state)) {
            std::fprintf(stderr, "No frame received\n");
        }
    } else {
        std::string error;
        if (!save_frame(*frame, options_.path, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            status = kExitFailed;
        } else {
            std::printf("Saved %dx%d frame to %s\n", frame->width, frame->height,
                        options_.path.c_str());
        }
    }
    close_video();
    return status;
}

int Session::watch() {
    const Clock::time_point started = Clock::now();
    const Clock::time_point until = options_.seconds
                                        ? after(std::chrono::duration<double>(*options_.seconds))
                                        : Clock::time_point::max();
    // Frames are counted from here, so earlier frames on the same view do not count toward
    // --frames.
    const std::int64_t frames_before = view_.state().frames;
    if (open_video(options_.device.value_or(0), until)) {
        if (const std::optional<VideoStartCommand> start =
                start_fields(earlier(until, after(kAnswerWait)))) {
            handle_.post(*start);
        }
    }
    // With --frames absent or 0, only --seconds, a stop request, a validation error or a lost
    // connection ends the wait.
    const std::int64_t wanted = options_.frames.value_or(0);
    const CliState state = wait(
        [&](const CliState& s) {
            return s.validation_error.has_value() || s.stop_requested ||
                   (wanted > 0 && s.frames - frames_before >= wanted);
        },
        until);
    // When the connection is gone, close_video is skipped by the short-circuit; there is nothing
    // left to answer it.
    const bool closed = gone(state) || close_video();
    if (state.validation_error) {
        std::fprintf(stderr, "%s\n", state.validation_error->c_str());
        return kExitUsage;
    }
    const std::int64_t frames = state.frames - frames_before;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const double streamed =
        std::chrono::duration<double>(state.last_frame_at - state.first_frame_at).count();
    // The rate counts the intervals between the first and last frame. For example, 31 frames over
    // 3.0 s give 30 / 3.0 = 10.0 frames per second. One frame, or none, gives 0.
    const double fps = frames > 1 && streamed > 0 ? static_cast<double>(frames - 1) / streamed : 0;
    const double mean_ms = state.frames > 0 ? static_cast<double>(state.decode_us_total) / 1000.0 /
                                                  static_cast<double>(state.frames)
                                            : 0;
    std::printf("frames: %lld\n", static_cast<long long>(frames));
    std::printf("frames per second: %.1f\n", fps);
    if (decodes_pictures(options_)) {
        std::printf("decode time: mean %.2f ms, max %.2f ms\n", mean_ms,
                    static_cast<double>(state.decode_us_max) / 1000.0);
    }
    std::printf("bytes received: %u\n", handle_.traffic().bytes_received);
    std::printf("seconds: %.1f\n", seconds);
    std::fflush(stdout);
    // A local error is printed but does not change the exit status.
    if (state.local_error) {
        std::fprintf(stderr, "%s\n", state.local_error->c_str());
    }
    if (gone(state)) {
        return report_gone(state);
    }
    return closed ? kExitOk : report_silent();
}

std::optional<int> Session::start_audio(AudioDirection direction, std::int32_t device,
                                        const std::optional<std::string>& format_text) {
    const bool receive = direction == AudioDirection::receive;
    // The device list is waited for, up to 5 s, but its absence does not stop the start.
    wait(
        [receive](const CliState& s) {
            return receive ? s.audio_rx_devices.has_value() : s.audio_tx_devices.has_value();
        },
        after(kListWait));
    std::int32_t format = 0;
    if (format_text) {
        // format_text, when given, must be one that audio_format_index maps; its optional result
        // is dereferenced directly.
        format = *audio_format_index(*format_text);
    }
    // The index is shifted by one, so device -1 (Default) is sent as 0 and device 0 as 1, matching
    // print_list's numbering.
    handle_.post(AudioStartCommand{direction, false, device + 1, format});
    const CliState state = wait(
        [&](const CliState& s) { return audio_running(s, direction) || s.local_error.has_value(); },
        after(kAnswerWait));
    // A local error wins over a stream the server reports as running.
    if (state.local_error) {
        std::fprintf(stderr, "%s\n", state.local_error->c_str());
        return kExitFailed;
    }
    if (!audio_running(state, direction)) {
        if (gone(state)) {
            return report_gone(state);
        }
        std::fprintf(stderr, "The server did not start the sound stream\n");
        return kExitFailed;
    }
    return std::nullopt;
}

int Session::stop_audio(AudioDirection direction) {
    // The second field asks for a stop; device and format are sent as -1.
    handle_.post(AudioStartCommand{direction, true, -1, -1});
    const CliState state =
        wait_stopped([&](const CliState& s) { return !audio_running(s, direction); });
    if (gone(state)) {
        return report_gone(state);
    }
    // A stream still running after wait_stopped means the stop was never confirmed.
    return audio_running(state, direction) ? report_silent() : kExitOk;
}

int Session::audio_stream(AudioDirection direction) {
    const bool receive = direction == AudioDirection::receive;
    if (const std::optional<int> failed =
            start_audio(direction, options_.device.value_or(-1), options_.format)) {
        return *failed;
    }
    const Clock::time_point until = options_.seconds
                                        ? after(std::chrono::duration<double>(*options_.seconds))
                                        : Clock::time_point::max();
    // listen runs for its time; say until the file ends, the server ends the stream or
    // the time is up.
    const CliState state = wait(
        [&](const CliState& s) {
            // For listen this predicate is always false, so only the deadline or a lost connection
            // ends the wait. Without --seconds, listen waits until the connection is lost.
            return !receive && (s.audio_tx_source_ended || !audio_running(s, direction));
        },
        until);
    if (gone(state)) {
        return report_gone(state);
    }
    // The stream is still expected to be running here, because the client itself stops it. If it
    // is not, the server ended it first.
    if (!audio_running(state, direction)) {
        std::fprintf(stderr, "The server ended the sound stream\n");
        return kExitFailed;
    }
    return stop_audio(direction);
}

int Session::listen() {
    return audio_stream(AudioDirection::receive);
}
int Session::say() {
    return audio_stream(AudioDirection::send);
}

int Session::record() {
    // The recording is started first so that every later path, failed or not, goes through its
    // finish.
    std::unique_ptr<CliRecording> recording = CliRecording::start(options_, view_, tap_);
    if (!recording) {
        return kExitFailed;
    }
    if (!options_.no_audio) {
        if (const std::optional<int> failed =
                start_audio(AudioDirection::receive, -1, options_.audio)) {
            return recording->finish(*failed);
        }
    }
    int status = watch();
    const CliState state = view_.state();
    if (!gone(state) && state.audio_rx_running) {
        const int stopped = stop_audio(AudioDirection::receive);
        // The first failure wins: the stop's status counts only when watch succeeded.
        status = status == kExitOk ? stopped : status;
    }
    return recording->finish(status);
}

}  // namespace

int run_command(const CliOptions& options, CliView& view, const ConnectionHandle& handle,
                SoundTap& tap) {
    Session session(options, view, handle, tap);
    switch (options.command) {
        case CommandName::info:
            return session.info();
        case CommandName::snapshot:
            return session.snapshot();
        case CommandName::watch:
            return session.watch();
        case CommandName::listen:
            return session.listen();
        case CommandName::say:
            return session.say();
        case CommandName::record:
            return session.record();
    }
    // Reached only for a value outside the listed commands.
    return kExitUsage;
}

}  // namespace vantik::cli
