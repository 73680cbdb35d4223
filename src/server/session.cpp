/*
 * Serves one logged-in client, and gives the ServerContext its logging. run_session sets socket
 * timeouts and builds a Session. The Session's destructor stops video, frees any WAV output and
 * gives back the client's place in places_taken. The line saying why the session ended is logged
 * only after that. Each turn of Session::run checks the stop flag and the silence limit, sends
 * keep-alives and processor load, pushes pending video frames and sound blocks, then polls the
 * socket and its own wake-up. The wake-up is handed to the video feed on subscribe. Received
 * messages go by class to the video, sound-in and sound-out handlers.
 */
#include "server/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <thread>

#include "core/codecs/adpcm.h"
#include "core/protocol/catalogue.h"
#include "core/protocol/handshake.h"
#include "core/text/printable.h"
#include "platform/clock.h"
#include "server/cpu_load.h"
#include "server/sound_sink.h"
#include "server/sound_source.h"
#include "server/wakeup.h"

namespace vantik {

// The VisitorLog is built on first use from config limits. Its output lines are logged after the
// lock is released, so the log callback never runs under visitor_log_mutex_.
void ServerContext::log_visitor(const IpAddress& address, const std::string& line) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(visitor_log_mutex_);
        if (!visitor_log_) {
            visitor_log_ = std::make_unique<VisitorLog>(
                config.log_fold_window_ms, config.log_fold_lines, config.guard.max_addresses,
                config.visitor_log_lines_per_second, config.visitor_log_summary_ms);
        }
        lines = visitor_log_->add(address, line, monotonic_ms());
    }
    for (const std::string& text : lines) {
        log(text);
    }
}

// Does nothing until a visitor line has created the VisitorLog.
void ServerContext::flush_visitor_log() {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(visitor_log_mutex_);
        if (visitor_log_) {
            lines = visitor_log_->flush(monotonic_ms());
        }
    }
    for (const std::string& text : lines) {
        log(text);
    }
}

// A log callback in the config replaces the default output.
void ServerContext::log(const std::string& line) const {
    if (config.log) {
        config.log(line);
        return;
    }
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    // The stamped line is built whole and written in one call.
    const std::string text = std::string(stamp) + " " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

namespace {

// "MJPG" with its first character in the lowest byte: every image sent is a JPEG.
constexpr std::uint32_t kMjpgFormatCode = 0x47504A4D;
// Upper bound on each side of a requested video frame.
constexpr int kMaxFrameSide = 4096;
constexpr int kStopCheckMs = 250;           // longest wait between looks at the stop flag
// Short polls while sound goes to the client, so its blocks are read and sent promptly.
constexpr int kSoundPollMs = 5;             // wait while a sound stream runs
// Each ADPCM byte holds two 4-bit samples, so 4096 bytes decode into 8192 samples, 16 KiB of
// stack.
constexpr std::size_t kDecodeChunk = 4096;  // ADPCM bytes decoded at a time
// What a message may hold after the login, compressed or not, so that nothing inflates
// beyond what its kind needs: a sound block one second of the fastest stereo stream (4
// bits a sample), a request a few bytes.
constexpr std::uint32_t kMaxSoundBlock = 44100;
constexpr std::uint32_t kMaxRequestPayload = 256;

// Any other rate falls back to 22050; for example, 48000 becomes 22050.
int normalise_rate(std::int32_t rate) {
    return rate == 11025 || rate == 22050 || rate == 44100 ? rate : 22050;
}
// Anything but 2 is taken as mono, including 0 and negative counts.
int normalise_channels(std::int32_t channels) {
    return channels == 2 ? 2 : 1;
}

class Session {
public:
    // Sets limits by kind of message: sound data up to 44100 bytes, an empty keep-alive, and 256
    // bytes for anything else.
    Session(ServerContext& context, Transport& transport, int id)
        : context_(context), config_(context.config), transport_(transport) {
        name_ =
            "client " + std::to_string(id) + " " + endpoint_text(transport.address, transport.port);
        transport_.max_payload = kMaxClientPayload;
        transport_.refuse_compressed = false;
        transport_.payload_limit = [](FourCC class_code, FourCC kind_code) -> std::uint32_t {
            if (class_code == kClassATxS && kind_code == kKindData) {
                return kMaxSoundBlock;
            }
            if (class_code == kClassAux && kind_code == kKindKpAl) {
                return 0;  // a keep-alive holds nothing
            }
            return kMaxRequestPayload;
        };
    }

    // Order matters: the video subscription and the WAV claim are let go before the place count is
    // given back.
    ~Session() {
        stop_video();
        close_sound_output();
        context_.places_taken.fetch_sub(1);
    }

    // Serves until the link ends; the line saying why, written once the client's place
    // has been given back (so a client that reads it finds the place free).
    std::string run();

private:
    void log(const std::string& event) const;
    bool send(FourCC class_code, FourCC kind_code, const Bytes& payload = {});
    // A text, or device names in fields of `capacity` bytes, in the clients' code page.
    Bytes wire_text(const std::string& text) const;
    std::vector<std::string> wire_names(const std::vector<std::string>& names,
                                        std::size_t capacity) const;
    // Handles one message; false when the link must close.
    bool handle(const Message& message);
    void handle_video(const Message& message);
    void handle_sound_in(const Message& message);
    void handle_sound_out(const Message& message);
    void stop_video();
    void close_sound_output();
    bool send_pending_media();
    bool send_frame();
    std::string input_name() const;
    std::string output_name() const;
    std::string peer_left_reason() const;

    ServerContext& context_;
    const ServerConfig& config_;
    Transport& transport_;
    std::string name_;
    Wakeup wakeup_;
    // Only the first oversized message gets a log line.
    bool told_read_past_ = false;

    VideoFeed* feed_ = nullptr;
    std::size_t feed_index_ = 0;
    int subscription_ = 0;  // 0: not streaming
    StreamKey key_;
    // Cleared when another device is opened, so GetF falls back to that source's current size.
    FrameSize requested_size_;
    std::uint64_t frames_sent_ = 0;

    std::unique_ptr<SoundSource> sound_in_;
    AdpcmState sound_in_state_;
    std::vector<std::int16_t> pcm_;
    std::vector<std::uint8_t> adpcm_;

    std::unique_ptr<SoundSink> sound_out_;
    AdpcmState sound_out_state_;
    int sound_out_channels_ = 1;
    int sound_out_rate_ = 22050;
    // True only in the session that set context_.wav_output_busy; close_sound_output clears both
    // together.
    bool holds_wav_output_ = false;
    std::string sound_out_file_;  // the file of the current wav: stream
};

bool Session::send(FourCC class_code, FourCC kind_code, const Bytes& payload) {
    return send_message(transport_, OutgoingMessage{class_code, kind_code, payload});
}

void Session::log(const std::string& event) const {
    context_.log(name_ + ": " + event);
}

// The text is converted lossily, with room for kTextLimit + 1 bytes, then framed by build_text.
Bytes Session::wire_text(const std::string& text) const {
    return build_text(config_.code_page.from_utf8_lossy(text, kTextLimit + 1));
}

std::vector<std::string> Session::wire_names(const std::vector<std::string>& names,
                                             std::size_t capacity) const {
    std::vector<std::string> converted;
    for (const std::string& name : names) {
        converted.push_back(config_.code_page.from_utf8_lossy(name, capacity));
    }
    return converted;
}

// Peeks one byte without blocking. Only a return of 0, an orderly close, counts as a disconnect;
// data, errors and would-block all read as a broken message or link.
std::string Session::peer_left_reason() const {
    char byte = 0;
    const ssize_t n = ::recv(transport_.sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
        return "disconnected";
    }
    return "dropped: broken message or link";
}

std::string Session::run() {
    log("login granted");
    if (!wakeup_.valid()) {
        return "dropped: no wake-up for the session";
    }
    // If the grant cannot be sent, the session ends before any other message.
    if (!send(kClassAuth, kKindGran)) {
        return "dropped: send failed";
    }
    if (!config_.message.empty()) {
        // The results of the message and keep-alive sends are not checked; a broken link shows up
        // later in send_pending_media or receive_message.
        send(kClassAux, kKindMsg, wire_text(config_.message));
    }
    // The first keep-alive goes out with the login; the load after an interval.
    send(kClassAux, kKindKpAl);
    // All three timers start at login. With a 2000 ms load interval, the first load report goes
    // out about 2 s later.
    std::uint32_t last_heard = monotonic_ms();
    std::uint32_t last_keepalive = last_heard;
    std::uint32_t last_cpu = last_heard;
    CpuLoadMeter cpu;
    cpu.sample();
    for (;;) {
        const std::uint32_t now = monotonic_ms();
        if (context_.stopping.load()) {
            return "closed: server stopping";
        }
        // A message already waiting counts as heard: this thread may have been the slow one.
        if (now - last_heard > static_cast<std::uint32_t>(config_.silence_limit_ms) &&
            !transport_wait_readable(transport_, 0)) {
            return "dropped: silent for more than " +
                   std::to_string(config_.silence_limit_ms / 1000) + " s";
        }
        // Unsigned differences keep these checks right across a wrap of the millisecond counter.
        if (now - last_keepalive >= static_cast<std::uint32_t>(config_.keepalive_interval_ms)) {
            send(kClassAux, kKindKpAl);
            last_keepalive = now;
        }
        if (config_.cpu_interval_ms > 0 &&
            now - last_cpu >= static_cast<std::uint32_t>(config_.cpu_interval_ms)) {
            send(kClassAux, kKindCpu, build_processor_load(cpu.sample()));
            last_cpu = now;
        }
        // Media is sent before waiting, so a feed's wake-up is acted on in the next turn of the
        // loop.
        if (!send_pending_media()) {
            return "dropped: send failed";
        }

        int wait = kStopCheckMs;
        if (sound_in_) {
            wait = kSoundPollMs;
        }
        pollfd fds[2] = {{transport_.sock, POLLIN, 0}, {wakeup_.fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, wait);
        // On a timeout or a failed poll the loop starts again, so the stop, silence and timer
        // checks run at least every 250 ms.
        if (ready <= 0) {
            continue;
        }
        // The wake-up only ends the wait; clearing it keeps it from firing again at once.
        if (fds[1].revents & POLLIN) {
            wakeup_.clear();
        }
        // Hang-up and error go to receive_message too, whose failure then ends the session.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            Message message;
            if (!receive_message(transport_, message)) {
                return peer_left_reason();
            }
            last_heard = monotonic_ms();
            // A class and kind of 0 is how the transport hands back a message that went over its
            // payload limit.
            if (message.class_code == 0 && message.kind_code == 0 && !told_read_past_) {
                told_read_past_ = true;
                log("ignored a message larger than its kind may hold (more are ignored "
                    "without a line)");
            }
            if (!handle(message)) {
                return {};
            }
        }
    }
}

bool Session::send_pending_media() {
    if (subscription_ != 0 && !send_frame()) {
        return false;
    }
    if (sound_in_) {
        // Every block ready now is drained in this turn; each is encoded with the state carried
        // across blocks.
        while (sound_in_->read_block(pcm_)) {
            // At 4 bits a sample, n samples need n/2 bytes; the length passed is in PCM bytes, so
            // 1024 samples pass 2048.
            adpcm_.resize(pcm_.size() / 2);
            const std::uint32_t bytes = adpcm_encode(sound_in_->channels(), pcm_.data(),
                                                     static_cast<std::uint32_t>(pcm_.size() * 2),
                                                     sound_in_state_, adpcm_.data());
            adpcm_.resize(bytes);
            if (!send(kClassARxS, kKindData, adpcm_)) {
                return false;
            }
        }
    }
    return true;
}

bool Session::send_frame() {
    // A feed failure ends the subscription and sends End, then an error text. The result is true
    // only if both sends succeed, and a failed send ends the session.
    if (const std::string failure = feed_->failure(subscription_); !failure.empty()) {
        stop_video();
        log("video ended: " + failure);
        return send(kClassVidS, kKindEnd) &&
               send(kClassAux, kKindErr, build_text("The video stream has ended: " + failure));
    }
    // An empty image means no new frame yet, which is not an error.
    const JpegImage image = feed_->take(subscription_);
    if (!image) {
        return true;
    }
    // A JPEG image is already entropy-coded: zlib would spend a full pass per client
    // per frame to gain nothing, so frames go out uncompressed.
    const int compression_off = transport_.compression_off;
    // The client's own compression setting is saved and restored, so it still holds for every
    // other message.
    transport_.compression_off = 1;
    const bool sent = send(kClassVidS, kKindFram, *image);
    transport_.compression_off = compression_off;
    if (sent) {
        ++frames_sent_;
        context_.frames_sent.fetch_add(1, std::memory_order_relaxed);
    }
    return sent;
}

bool Session::handle(const Message& message) {
    // ZOn and ZOff change compression of later outgoing messages; other Conn kinds are ignored.
    if (message.class_code == kClassConn) {
        if (message.kind_code == kKindZOn) {
            transport_.compression_off = 0;
        } else if (message.kind_code == kKindZOff) {
            transport_.compression_off = 1;
        }
        return true;
    }
    if (message.class_code == kClassVidS) {
        handle_video(message);
    } else if (message.class_code == kClassARxS) {
        handle_sound_in(message);
    } else if (message.class_code == kClassATxS) {
        handle_sound_out(message);
    }
    return true;
}

void Session::stop_video() {
    if (subscription_ != 0) {
        feed_->unsubscribe(subscription_);
        subscription_ = 0;
    }
}

void Session::handle_video(const Message& message) {
    const FourCC kind = message.kind_code;
    // Every feed is listed by its source's name, each cut to the video device name capacity.
    if (kind == kKindRqLs) {
        std::vector<std::string> names;
        for (const auto& feed : context_.feeds) {
            names.push_back(feed->source().name());
        }
        send(kClassVidS, kKindList,
             build_video_device_list(wire_names(names, kVideoDeviceNameCapacity)));
    } else if (kind == kKindConn) {
        // A payload that does not parse is ignored without a reply.
        const std::optional<std::int32_t> index = parse_device_index(message.payload);
        if (!index) {
            return;
        }
        if (*index < 0 || static_cast<std::size_t>(*index) >= context_.feeds.size()) {
            log("asked for video device " + std::to_string(*index) + ", which does not exist");
            send(kClassAux, kKindErr,
                 wire_text("There is no video device " + std::to_string(*index) +
                           " on this server"));
            return;
        }
        // Reopening the device already open keeps the stream and requested size. Opening another
        // one first ends any running stream with End.
        if (feed_ != context_.feeds[*index].get()) {
            if (subscription_ != 0) {
                stop_video();  // the stream of the device left behind ends here
                send(kClassVidS, kKindEnd);
            }
            feed_ = context_.feeds[*index].get();
            feed_index_ = static_cast<std::size_t>(*index);
            requested_size_ = {};
            log("video device " + std::to_string(*index) + " opened (" + feed_->source().name() +
                ")");
        }
        send(kClassVidS, kKindConn);
    } else if (!feed_) {
        return;  // the rest needs an open device
    } else if (kind == kKindGetF) {
        VideoFormat format;
        format.no_internal_decoder = key_.passthrough ? 1 : 0;
        format.format_code = kMjpgFormatCode;
        format.bits_per_pixel = 24;
        // The size asked for is reported only when the source can resize; otherwise the source's
        // current size is.
        const FrameSize size = requested_size_.width > 0 && feed_->source().resizable()
                                   ? requested_size_
                                   : feed_->source().current_size();
        format.width = size.width;
        format.height = size.height;
        send(kClassVidS, kKindFmt, build_video_format(format));
    } else if (kind == kKindSetQ) {
        const std::optional<std::int32_t> quality = parse_quality(message.payload);
        if (!quality) {
            return;
        }
        StreamKey wanted = key_;
        // Clamped to 0..100; for example, 150 becomes 100. Without a stream the quality is only
        // stored for the next Strt; with one, the feed must accept it, or key_ stays unchanged.
        wanted.quality = std::clamp(*quality, 0, 100);
        std::string why;
        if (subscription_ != 0 && !feed_->change(subscription_, wanted, &why)) {
            log("quality " + std::to_string(wanted.quality) + " refused: over the budget");
            send(kClassAux, kKindErr, build_text(why));
            return;
        }
        key_ = wanted;
    } else if (kind == kKindStrt) {
        const std::optional<VideoFormat> format = parse_video_format(message.payload);
        if (!format) {
            return;
        }
        // Size falls back from the request to the source's size, then to 640x480, and each side is
        // then capped at 4096. For example, 8000x600 becomes 4096x600.
        FrameSize size{format->width, format->height};
        if (size.width <= 0 || size.height <= 0) {
            size = feed_->source().current_size();
        }
        if (size.width <= 0 || size.height <= 0) {
            size = {640, 480};
        }
        size.width = std::min(size.width, kMaxFrameSide);
        size.height = std::min(size.height, kMaxFrameSide);
        StreamKey wanted = key_;
        wanted.size = size;
        wanted.passthrough = format->no_internal_decoder != 0;
        std::string why;
        bool fits = true;
        // A running stream is changed in place. Otherwise a new subscription is made with this
        // session's wake-up, and only then is the frame count reset.
        if (subscription_ != 0) {
            fits = feed_->change(subscription_, wanted, &why);
        } else {
            subscription_ = feed_->subscribe(wanted, wakeup_, &why);
            fits = subscription_ != 0;
            frames_sent_ = 0;
        }
        // On refusal, key_ and requested_size_ keep their earlier values.
        if (!fits) {
            log("video " + std::to_string(size.width) + "x" + std::to_string(size.height) +
                " quality " + std::to_string(wanted.quality) + " refused: over the budget");
            send(kClassAux, kKindErr, build_text(why));
            return;
        }
        requested_size_ = size;
        key_ = wanted;
        log("video started: " + std::to_string(size.width) + "x" + std::to_string(size.height) +
            " quality " + std::to_string(key_.quality) + (key_.passthrough ? " pass-through" : ""));
        send(kClassVidS, kKindBgin);
    } else if (kind == kKindStop) {
        if (subscription_ != 0) {
            stop_video();
            log("video stopped after " + std::to_string(frames_sent_) + " frames");
        }
        // End is sent even when no stream was running.
        send(kClassVidS, kKindEnd);
    } else if (kind == kKindDisc) {
        stop_video();
        // feed_index_ is kept only for the log line below.
        feed_ = nullptr;
        log("video device " + std::to_string(feed_index_) + " closed");
        send(kClassVidS, kKindDisc);
    }
}

// "tone" and file inputs get their own names, and anything else is "Default input". For example, a
// path of "/music/song.wav" gives "File song.wav".
std::string Session::input_name() const {
    const std::string& in = config_.audio_in;
    if (in == "tone") {
        return "Tone 440 Hz";
    }
    if (const std::string path = sound_file_path(in); !path.empty()) {
        const auto slash = path.rfind('/');
        return "File " + (slash == std::string::npos ? path : path.substr(slash + 1));
    }
    return "Default input";
}

// A "wav:" output is named after the file part of its path; "wav:/tmp/out.wav" and "wav:out.wav"
// both give "WAV out.wav".
std::string Session::output_name() const {
    const std::string& out = config_.audio_out;
    if (out == "null") {
        return "Discard";
    }
    if (out.rfind("wav:", 0) == 0) {
        const auto slash = out.rfind('/');
        return "WAV " + out.substr(slash == std::string::npos || slash < 4 ? 4 : slash + 1);
    }
    return "Default output";
}

void Session::handle_sound_in(const Message& message) {
    const FourCC kind = message.kind_code;
    if (kind == kKindDsRq) {
        std::vector<std::string> names;
        // With "none" the client gets an empty device list.
        if (config_.audio_in != "none") {
            names.push_back(input_name());
        }
        send(kClassARxS, kKindDevs,
             build_input_device_list(wire_names(names, kDeviceNameCapacity)));
    } else if (kind == kKindOpen) {
        const std::optional<StreamParams> request = parse_stream_request(message.payload);
        if (!request) {
            return;
        }
        // Opening while a stream runs keeps it, and the reply gives the running rate and channels,
        // not the new request's.
        if (!sound_in_) {
            const int rate = normalise_rate(request->sample_rate);
            const int channels = normalise_channels(request->channels);
            const std::string& in = config_.audio_in;
            std::string error;
            if (in == "tone") {
                sound_in_ = make_tone_source(rate, channels);
            } else if (const std::string path = sound_file_path(in); !path.empty()) {
                sound_in_ = make_file_source(path, rate, channels, error);
            } else if (in == "default" && config_.audio_backend) {
                sound_in_ = make_device_source(*config_.audio_backend, rate, channels);
            }
            if (!sound_in_) {
                log("sound to client refused: " +
                    (error.empty() ? std::string("no input device") : error));
                send(kClassAux, kKindErr, wire_text("Can't open the server's sound input"));
                return;
            }
            // Each new stream starts from a fresh encoder state.
            sound_in_state_ = AdpcmState{};
            log("sound to client started: " + std::to_string(sound_in_->sample_rate()) + " Hz, " +
                std::to_string(sound_in_->channels()) + " channel(s)");
        }
        send(
            kClassARxS, kKindBgin,
            build_stream_start({request->device, sound_in_->sample_rate(), sound_in_->channels()}));
    } else if (kind == kKindClos) {
        if (sound_in_) {
            sound_in_.reset();
            log("sound to client stopped");
        }
        send(kClassARxS, kKindEnd);
    }
}

void Session::close_sound_output() {
    sound_out_.reset();
    if (holds_wav_output_) {
        std::lock_guard lock(context_.wav_output_mutex);
        context_.wav_output_busy = false;
        holds_wav_output_ = false;
    }
}

void Session::handle_sound_out(const Message& message) {
    const FourCC kind = message.kind_code;
    if (kind == kKindDsRq) {
        std::vector<std::string> names{output_name()};
        send(kClassATxS, kKindDevs,
             build_output_device_list(wire_names(names, kDeviceNameCapacity)));
    } else if (kind == kKindOpen) {
        const std::optional<StreamParams> request = parse_stream_request(message.payload);
        if (!request) {
            return;
        }
        const int rate = normalise_rate(request->sample_rate);
        const int channels = normalise_channels(request->channels);
        // rate and channels are used only when no sink is open yet; a repeated Open echoes the
        // earlier values.
        if (!sound_out_) {
            const std::string& out = config_.audio_out;
            std::string error;
            if (out == "null") {
                sound_out_ = make_null_sink();
            } else if (out.rfind("wav:", 0) == 0) {
                // Checking and claiming wav_output_busy under one lock lets only one session write
                // the WAV output at a time.
                std::lock_guard lock(context_.wav_output_mutex);
                if (context_.wav_output_busy) {
                    error = "the WAV output is in use by another client";
                } else if (const std::string path = stream_file_path(
                               out.substr(4), static_cast<std::int64_t>(std::time(nullptr)));
                           path.empty()) {
                    error = "no free file name for the stream beside " + out.substr(4);
                } else {
                    sound_out_ =
                        make_file_sink(path, rate, channels, config_.audio_out_limit, error);
                    // The output is claimed only when the sink was made.
                    holds_wav_output_ = context_.wav_output_busy = sound_out_ != nullptr;
                    sound_out_file_ = path;
                }
            } else if (config_.audio_backend) {
                sound_out_ = make_device_sink(*config_.audio_backend, rate, channels);
            }
            if (!sound_out_) {
                log("sound from client refused: " +
                    (error.empty() ? std::string("no output device") : error));
                send(kClassAux, kKindErr, wire_text("Can't open the server's sound output"));
                return;
            }
            sound_out_state_ = AdpcmState{};
            sound_out_channels_ = channels;
            sound_out_rate_ = rate;
            log("sound from client started: " + std::to_string(rate) + " Hz, " +
                std::to_string(channels) + " channel(s)" +
                (holds_wav_output_ ? " into " + sound_out_file_ : std::string()));
        }
        send(kClassATxS, kKindBgin,
             build_stream_start({request->device, sound_out_rate_, sound_out_channels_}));
    } else if (kind == kKindData) {
        // Data that arrives before an Open succeeds is dropped.
        if (!sound_out_) {
            return;
        }
        // Decoded piece by piece, so a large block costs no large allocation.
        std::int16_t pcm[kDecodeChunk * 2];
        std::size_t done = 0;
        while (done < message.payload.size()) {
            // Each piece of up to 4096 bytes decodes into piece * 2 samples. On a play failure the
            // rest of the block is dropped.
            const std::size_t piece = std::min(kDecodeChunk, message.payload.size() - done);
            adpcm_decode(sound_out_channels_, message.payload.data() + done,
                         static_cast<std::uint32_t>(piece), sound_out_state_, pcm);
            std::string why;
            if (!sound_out_->play(pcm, piece * 2, why)) {
                close_sound_output();
                log("sound from client ended: " + why);
                send(kClassAux, kKindErr, build_text("The server ended the sound stream: " + why));
                send(kClassATxS, kKindEnd);
                return;
            }
            done += piece;
        }
    } else if (kind == kKindClos) {
        if (sound_out_) {
            close_sound_output();
            log("sound from client stopped");
        }
        send(kClassATxS, kKindEnd);
    }
}

}  // namespace

void run_session(ServerContext& context, Transport& transport, int client_id) {
    // Splits milliseconds into seconds and microseconds; for example, 1500 ms gives {1, 500000}.
    // Blocked sends and receives then return after that time.
    const timeval timeout{context.config.socket_timeout_ms / 1000,
                          context.config.socket_timeout_ms % 1000 * 1000};
    ::setsockopt(transport.sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(transport.sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string ended;
    {
        // The scope ends the Session first, so its destructor has given back the place before the
        // line is logged.
        Session session(context, transport, client_id);
        ended = session.run();
    }
    // An empty reason, which comes from handle returning false, logs nothing.
    if (!ended.empty()) {
        context.log("client " + std::to_string(client_id) + " " +
                    endpoint_text(transport.address, transport.port) + ": " + ended);
    }
}

}  // namespace vantik
