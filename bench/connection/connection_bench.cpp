// The connection engine receiving video from a loopback server that sends 640 x 480
// quality-75 JPEG frames.
//
// Throughput: frames received and decoded per second while the server sends as fast as
// it can, against the baseline of decoding the same frame in a plain loop.
// Latency: time from the server's send of a frame to the view's notification, frames
// sent at random moments, with the early-waking idle wait and, as the baseline in the
// same run, a plain 50-ms idle sleep. Counters print the figures and the ratios.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/audio/memory_backend.h"
#include "core/codecs/jpeg_encode.h"
#include "core/codecs/jpeg_frame.h"
#include "core/connection/connection.h"
#include "core/protocol/byte_order.h"
#include "core/protocol/catalogue.h"
#include "core/protocol/transport.h"

namespace vantik {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> make_frame() {
    constexpr int kWidth = 640;
    constexpr int kHeight = 480;
    std::vector<std::uint8_t> rgb(kWidth * kHeight * 3);
    std::mt19937 noise(7);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* pixel = &rgb[static_cast<std::size_t>((y * kWidth + x) * 3)];
            pixel[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
            pixel[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
            pixel[2] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) * 160 + noise() % 32);
        }
    }
    return encode_jpeg_rgb(rgb.data(), kWidth, kHeight, 75);
}

const std::vector<std::uint8_t>& frame_bytes() {
    static const std::vector<std::uint8_t> frame = make_frame();
    return frame;
}

// Counts the frames the engine announces and notes when each was announced.
class BenchView : public ConnectionView {
public:
    void on_video_frame(std::shared_ptr<FrameSlot> frames) override {
        frames->take();
        {
            std::lock_guard lock(mutex_);
            ++frames_;
            last_frame_at_ = Clock::now();
        }
        changed_.notify_all();
    }
    void on_video_window_open(VideoWindowSetup) override {
        {
            std::lock_guard lock(mutex_);
            window_open_ = true;
        }
        changed_.notify_all();
    }
    bool ask_password(std::string&, bool&) override { return false; }

    bool wait_window() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return window_open_; });
    }
    // Waits until `count` frames have been announced; the time of the last, or nullopt.
    std::optional<Clock::time_point> wait_frames(std::int64_t count) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return frames_ >= count; })) {
            return std::nullopt;
        }
        return last_frame_at_;
    }
    std::int64_t frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    void on_connect_error(std::string, std::string) override {}
    void on_logged_in() override {}
    void on_client_window_open(ClientWindowSetup) override {}
    void on_connection_lost() override {}
    void on_remote_cpu(std::int32_t) override {}
    void on_server_message(std::string) override {}
    void on_server_error(std::string) override {}
    void on_video_devices(std::vector<std::string>, std::int32_t) override {}
    void on_audio_rx_devices(std::vector<std::string>, std::int32_t) override {}
    void on_audio_tx_devices(std::vector<std::string>, std::int32_t) override {}
    void on_video_stream(bool) override {}
    void on_audio_rx_stream(bool) override {}
    void on_audio_tx_stream(bool) override {}
    void on_video_window_closed() override {}
    void on_video_format(VideoFormatFields) override {}
    void on_local_error(std::string) override {}
    void on_validation_error(std::string) override {}
    void on_ended() override {}

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t frames_ = 0;
    Clock::time_point last_frame_at_;
    bool window_open_ = false;
};

// One engine connected to a loopback server that has logged it in and opened its video
// window. Frames travel uncompressed (zlib gains nothing on JPEG). The server never reads what the
// client sends after that; the few requests fit the socket's buffer.
class Session {
public:
    // `receive_buffer`: the server socket's receive buffer in bytes, 0 for the default.
    explicit Session(IdleStrategy idle, int receive_buffer = 0) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) {
            setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listen_fd_, 1);
        socklen_t length = sizeof address;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);

        ContactFields fields;
        fields.name = "bench";
        fields.host = "127.0.0.1";
        fields.port = ntohs(address.sin_port);
        ConnectionOptions options;
        options.idle = idle;
        handle_ = start_connection(std::make_shared<Contact>(fields), view_, audio_, active_,
                                   std::move(options));

        pollfd waiting{listen_fd_, POLLIN, 0};
        if (poll(&waiting, 1, 10000) != 1) {
            return;
        }
        server_ = transport_adopt(accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC),
                                  ipv4_address(INADDR_LOOPBACK), 0);
        Message message;
        if (server_) {
            server_->compression_off = 1;  // JPEG frames go out as they are, as servers send them
        }
        ok_ = server_ && receive_message(*server_, message) &&
              send_simple_message(*server_, kClassConn, kKindMedv) &&
              receive_message(*server_, message) &&
              send_simple_message(*server_, kClassAuth, kKindGran) &&
              send_simple_message(*server_, kClassVidS, kKindConn) && view_->wait_window();
    }

    ~Session() {
        handle_.post(ClientWindowCloseCommand{});
        handle_.wait_ended(std::chrono::seconds(30));
        transport_close(std::move(server_));
        close(listen_fd_);
    }

    bool ok() const { return ok_; }
    // Closes the client window; milliseconds until the connection has ended.
    double close_ms() {
        const auto closed_at = Clock::now();
        handle_.post(ClientWindowCloseCommand{});
        handle_.wait_ended(std::chrono::seconds(120));
        return std::chrono::duration<double, std::milli>(Clock::now() - closed_at).count();
    }
    // Closes the video window; milliseconds until its "Disc" reaches the server.
    double video_close_ms() {
        const auto closed_at = Clock::now();
        handle_.post(VideoWindowCloseCommand{});
        server_->message_timeout_ms = 120000;
        Message message;
        while (receive_message(*server_, message)) {
            if (message.class_code == kClassVidS && message.kind_code == kKindDisc) {
                return std::chrono::duration<double, std::milli>(Clock::now() - closed_at).count();
            }
        }
        return -1;
    }
    // The server sends the first part of a frame and no more.
    bool stall_mid_frame() {
        const std::vector<std::uint8_t>& frame = frame_bytes();
        std::uint8_t header[kHeaderSize];
        store_be32(header, kMessageMagic);
        store_be32(header + 4, kClassVidS);
        store_be32(header + 8, kKindFram);
        store_le32(header + 12, server_->send_sequence);
        store_le32(header + 16, static_cast<std::uint32_t>(frame.size()));
        store_le32(header + 20, 0);
        return ::send(server_->sock, header, sizeof header, MSG_NOSIGNAL) == sizeof header &&
               ::send(server_->sock, frame.data(), frame.size() / 2, MSG_NOSIGNAL) > 0;
    }
    // The window asks for picture qualities until the link, unread by the server, takes
    // no more: the loop is then inside a send that cannot progress.
    bool fill_link() {
        std::uint32_t sent = 0;
        for (int round = 0; round < 200; ++round) {
            for (int i = 0; i < 2000; ++i) {
                handle_.post(QualityEditCommand{"50"});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const std::uint32_t now = handle_.traffic().bytes_sent;
            if (now == sent) {
                return true;
            }
            sent = now;
        }
        return false;
    }
    BenchView& view() { return *view_; }
    bool send_frame() {
        return send_message(*server_, OutgoingMessage{kClassVidS, kKindFram, frame_bytes()});
    }

private:
    int listen_fd_ = -1;
    MemoryAudioBackend audio_;
    std::atomic<int> active_{0};
    std::shared_ptr<BenchView> view_ = std::make_shared<BenchView>();
    ConnectionHandle handle_;
    std::unique_ptr<Transport> server_;
    bool ok_ = false;
};

// Frames per second through the engine while the server sends without pause.
double engine_fps(IdleStrategy idle, int frames) {
    Session session(idle);
    if (!session.ok()) {
        return 0;
    }
    const std::int64_t before = session.view().frames();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        session.send_frame();
    }
    const std::optional<Clock::time_point> done = session.view().wait_frames(before + frames);
    if (!done) {
        return 0;
    }
    return frames / std::chrono::duration<double>(*done - start).count();
}

double decode_only_fps(int frames) {
    const std::vector<std::uint8_t>& jpeg = frame_bytes();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        std::int32_t width = 0;
        std::int32_t height = 0;
        benchmark::DoNotOptimize(decode_jpeg_frame(jpeg.data(), jpeg.size(), width, height));
    }
    return frames / std::chrono::duration<double>(Clock::now() - start).count();
}

struct Latency {
    double mean_ms = 0;
    double p99_ms = 0;
};

// Frames sent one at a time at random moments (0 to 60 ms after the previous one was
// announced), so they land anywhere in the loop's idle pauses.
Latency frame_latency(IdleStrategy idle, int frames) {
    Session session(idle);
    if (!session.ok()) {
        return {};
    }
    std::mt19937 random(11);
    std::vector<double> samples;
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
        const std::int64_t before = session.view().frames();
        const Clock::time_point sent = Clock::now();
        session.send_frame();
        const std::optional<Clock::time_point> shown = session.view().wait_frames(before + 1);
        if (!shown) {
            return {};
        }
        samples.push_back(std::chrono::duration<double, std::milli>(*shown - sent).count());
    }
    std::sort(samples.begin(), samples.end());
    Latency result;
    for (double sample : samples) {
        result.mean_ms += sample / static_cast<double>(samples.size());
    }
    result.p99_ms = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return result;
}

void BM_FramesPerSecond(benchmark::State& state) {
    constexpr int kFrames = 300;
    double engine = 0;
    double fixed_sleep = 0;
    double decode = 0;
    for (auto _ : state) {
        engine = engine_fps(IdleStrategy::wake_early, kFrames);
        fixed_sleep = engine_fps(IdleStrategy::fixed_sleep, kFrames);
        decode = decode_only_fps(kFrames);
    }
    if (engine == 0 || fixed_sleep == 0) {
        state.SkipWithError("the engine did not take the frames");
        return;
    }
    state.counters["engine_fps"] = engine;
    state.counters["fixed_sleep_fps"] = fixed_sleep;
    state.counters["decode_only_fps"] = decode;
    state.counters["engine/decode_only"] = engine / decode;
}
BENCHMARK(BM_FramesPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the client window's close to the connection's end: with the link idle (the
// baseline), with the server stalled half-way through a frame, and with the server no
// longer reading while the loop sends.
void BM_CloseWhileTheServerStalls(benchmark::State& state) {
    double idle_ms = 0;
    double mid_frame_ms = 0;
    double unread_ms = 0;
    bool ok = true;
    for (auto _ : state) {
        {
            Session session(IdleStrategy::wake_early);
            ok = ok && session.ok();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            idle_ms = session.close_ms();
        }
        {
            Session session(IdleStrategy::wake_early);
            ok = ok && session.ok() && session.stall_mid_frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            mid_frame_ms = session.close_ms();
        }
        {
            Session session(IdleStrategy::wake_early, 4096);
            ok = ok && session.ok() && session.fill_link();
            unread_ms = session.close_ms();
        }
    }
    if (!ok) {
        state.SkipWithError("a session did not reach its stall");
        return;
    }
    state.counters["idle_close_ms"] = idle_ms;
    state.counters["mid_frame_close_ms"] = mid_frame_ms;
    state.counters["unread_close_ms"] = unread_ms;
}
BENCHMARK(BM_CloseWhileTheServerStalls)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// From the video window's close to its "Disc" at the server: with the link idle (the
// baseline), and with the server stalled half-way through a frame, where the loop reads
// the frame in steps and takes the command between them.
void BM_VideoCloseWhileTheServerStalls(benchmark::State& state) {
    double idle_ms = -1;
    double mid_frame_ms = -1;
    bool ok = true;
    for (auto _ : state) {
        {
            Session session(IdleStrategy::wake_early);
            ok = ok && session.ok();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            idle_ms = session.video_close_ms();
        }
        {
            Session session(IdleStrategy::wake_early);
            ok = ok && session.ok() && session.stall_mid_frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            mid_frame_ms = session.video_close_ms();
        }
    }
    if (!ok || idle_ms < 0 || mid_frame_ms < 0) {
        state.SkipWithError("a session did not reach its stall or its close");
        return;
    }
    state.counters["idle_video_close_ms"] = idle_ms;
    state.counters["mid_frame_video_close_ms"] = mid_frame_ms;
}
BENCHMARK(BM_VideoCloseWhileTheServerStalls)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SendToNotifyLatency(benchmark::State& state) {
    constexpr int kFrames = 150;
    Latency early;
    Latency fixed_sleep;
    for (auto _ : state) {
        early = frame_latency(IdleStrategy::wake_early, kFrames);
        fixed_sleep = frame_latency(IdleStrategy::fixed_sleep, kFrames);
    }
    if (early.mean_ms == 0 || fixed_sleep.mean_ms == 0) {
        state.SkipWithError("a frame was not announced");
        return;
    }
    state.counters["wake_mean_ms"] = early.mean_ms;
    state.counters["wake_p99_ms"] = early.p99_ms;
    state.counters["sleep_mean_ms"] = fixed_sleep.mean_ms;
    state.counters["sleep_p99_ms"] = fixed_sleep.p99_ms;
    state.counters["mean_sleep/wake"] = fixed_sleep.mean_ms / early.mean_ms;
    state.counters["p99_sleep/wake"] = fixed_sleep.p99_ms / early.p99_ms;
}
BENCHMARK(BM_SendToNotifyLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vantik

// The decoder writes one debug line per frame to standard error; the figures go to
// standard output, so standard error is silenced while the benchmarks run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const int saved = dup(STDERR_FILENO);
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) {
        dup2(quiet, STDERR_FILENO);
        close(quiet);
    }
    benchmark::RunSpecifiedBenchmarks();
    dup2(saved, STDERR_FILENO);
    close(saved);
    benchmark::Shutdown();
    return 0;
}
