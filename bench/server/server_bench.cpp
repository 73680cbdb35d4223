// Frames per second that vantik-server delivers to 1, 4 and 16 loopback clients watching
// the test pattern at 640 x 480, quality 75 (the pattern runs at 30 pictures a second),
// and the server's processor time per delivered frame, measured with wait4() on the
// server process. Baseline, in this process: one JPEG encode of the same picture, which
// is what every delivered frame would cost a server that encoded per client.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/codecs/jpeg_encode.h"
#include "core/protocol/catalogue.h"
#include "core/protocol/handshake.h"
#include "core/protocol/transport.h"
#include "platform/clock.h"
#include "server/test_pattern.h"

// Declared here so posix_spawn can hand the server this process's own environment.
extern char** environ;

namespace vantik {
namespace {

const IpAddress kLoopback = ipv4_address(0x7F000001);
// Written to the server's password file and also used to answer its challenge, so both sides hold
// the same secret and login is granted.
constexpr char kPassword[] = "bench";
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kQuality = 75;
// The counting window: delivered frames and the server's processor ticks are both taken over this
// span.
constexpr auto kMeasureTime = std::chrono::seconds(6);

// VANTIK_BIN_DIR wins if set; otherwise the server is taken to sit beside this executable, so
// /build/bench/server_bench gives /build/bench/vantik-server. If readlink fails, the path is
// empty, rfind gives npos, npos + 1 is 0, and the bare name "vantik-server" is returned.
std::string server_binary() {
    if (const char* dir = std::getenv("VANTIK_BIN_DIR")) {
        return std::string(dir) + "/vantik-server";
    }
    char self[4096] = {};
    // readlink writes no terminator, so the length it returns decides how much of the buffer is
    // kept.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.rfind('/') + 1) + "vantik-server";
}

// Filled in by main before any benchmark runs and used only in the summary table.
double encode_baseline_ms = 0;

// One result per run of BM_ServeTestPattern; main prints them after all benchmarks finish.
struct Row {
    int clients = 0;
    double fps_per_client = 0;
    double total_fps = 0;
    double cpu_ms_per_frame = 0;
};
std::vector<Row> rows;

// One watching client: logs in, starts the stream and counts frames until told to stop.
void watch(int port, std::atomic<bool>& counting, std::atomic<bool>& done,
           std::atomic<std::uint64_t>& frames, std::atomic<int>& ready) {
    // A client that cannot connect still counts as ready, so the wait for all clients to start
    // streaming can end.
    auto transport = transport_connect(kLoopback, port);
    if (!transport) {
        ++ready;
        return;
    }
    auto send = [&](FourCC c, FourCC k, const Bytes& payload = {}) {
        return send_message(*transport, OutgoingMessage{c, k, payload});
    };
    // Both message loops stop as soon as this returns false, whether the wait for readable data
    // fails or the receive fails.
    auto next = [&](Message& message) {
        return transport_wait_readable(*transport, 10000) && receive_message(*transport, message);
    };
    Message message;
    // The connection request and the authentication request go out together; the loop then answers
    // each challenge until the grant arrives.
    bool ok = send(kClassConn, kKindPrev) && send(kClassAuth, kKindAuRq);
    while (ok && next(message)) {
        if (message.class_code == kClassAuth && message.kind_code == kKindChal) {
            send(kClassAuth, kKindResp,
                 build_response(auth_response(kPassword, *parse_challenge(message.payload))));
        } else if (message.class_code == kClassAuth && message.kind_code == kKindGran) {
            break;
        }
    }
    ok = ok && send(kClassVidS, kKindConn, build_device_index(0)) &&
         send(kClassVidS, kKindSetQ, build_quality(kQuality)) &&
         send(kClassVidS, kKindStrt, build_video_format({0, 0x47504A4D, 24, kWidth, kHeight}));
    // A watcher counts as ready on its first frame, so the measurement starts only once every
    // client is actually receiving.
    bool counted_ready = false;
    while (ok && !done.load() && next(message)) {
        if (message.kind_code != kKindFram) {
            continue;
        }
        if (!counted_ready) {
            ++ready;
            counted_ready = true;
        }
        // Frames arriving outside the window are still read, which keeps the stream drained, but
        // they are not counted.
        if (counting.load()) {
            ++frames;
        }
    }
    // A watcher that ends without ever getting a frame still counts as ready, so the main thread's
    // wait loop ends.
    if (!counted_ready) {
        ++ready;
    }
    transport_close(std::move(transport));
}

// Times the same encode as main's baseline, but with the library's own timing and one encoder
// reused across iterations.
void BM_EncodeOneFrame(benchmark::State& state) {
    std::vector<std::uint8_t> rgb;
    render_test_pattern(kWidth, kHeight, 1, 0, rgb);
    JpegEncoder encoder;
    for (auto _ : state) {
        benchmark::DoNotOptimize(encoder.encode_rgb(rgb.data(), kWidth, kHeight, kQuality));
    }
}

// Each run starts a fresh server, connects the given number of watchers, and measures delivery and
// server processor time over kMeasureTime.
void BM_ServeTestPattern(benchmark::State& state) {
    const int clients = static_cast<int>(state.range(0));
    // The pid in the name keeps concurrent runs from sharing one password file.
    const std::string password_path = "/tmp/vantik-bench-password-" + std::to_string(::getpid());
    {
        std::ofstream(password_path) << kPassword << "\n";
        ::chmod(password_path.c_str(), 0600);
    }
    for (auto _ : state) {
        int err[2];
        // The pipe carries the server's stderr. O_CLOEXEC keeps the read end out of the child; the
        // dup2 onto descriptor 2 gives a copy without that flag.
        if (::pipe2(err, O_CLOEXEC) != 0) {
            state.SkipWithError("pipe");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // Port 0 lets the system pick a free port, which is then read from the server's log; 64
        // clients leaves room above the largest argument of 16.
        std::vector<std::string> arguments = {server_binary(),
                                              "--listen",
                                              "127.0.0.1:0",
                                              "--password-file",
                                              password_path,
                                              "--video",
                                              "test",
                                              "--audio-in",
                                              "none",
                                              "--audio-out",
                                              "null",
                                              "--max-clients",
                                              "64"};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start vantik-server");
            return;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        // Log text accumulates, so a "listening on" line split across two reads still matches. If
        // the server exits first, read returns 0 and port stays 0: no watchers start and no frames
        // are counted.
        std::string log;
        int port = 0;
        std::smatch match;
        const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
        char buffer[512];
        while (port == 0) {
            const ssize_t n = ::read(err[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            log.append(buffer, static_cast<std::size_t>(n));
            if (std::regex_search(log, match, listening)) {
                port = std::stoi(match[1].str());
            }
        }
        // Keep reading the log so the server never blocks on a full pipe.
        std::thread log_reader([fd = err[0]] {
            char sink[4096];
            while (::read(fd, sink, sizeof sink) > 0) {
            }
            ::close(fd);
        });

        std::atomic<bool> counting{false};
        std::atomic<bool> done{false};
        std::atomic<std::uint64_t> frames{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> watchers;
        // Every client runs on its own thread, so all of them connect and log in at the same time.
        for (int i = 0; i < clients && port != 0; ++i) {
            watchers.emplace_back(watch, port, std::ref(counting), std::ref(done), std::ref(frames),
                                  std::ref(ready));
        }
        while (ready.load() < clients && port != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A pause after the last client's first frame, so the streams are running steadily before
        // counting starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settle

        // The server's processor time over the measured window, from /proc.
        auto server_cpu_ticks = [pid] {
            unsigned long long utime = 0;
            unsigned long long stime = 0;
            const std::string path = "/proc/" + std::to_string(pid) + "/stat";
            if (std::FILE* file = std::fopen(path.c_str(), "r")) {
                char text[1024] = {};
                const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
                std::fclose(file);
                // Fields after the command name: state is field 3, utime 14, stime 15.
                const char* after_name = std::strrchr(text, ')');
                // The search starts from the last ')' because the command name may itself hold
                // spaces or parentheses; the +2 skips ") ". The state character and ten numbers
                // are skipped, then utime and stime are read in clock ticks. On any failure the
                // function returns 0.
                if (n > 0 && after_name) {
                    std::sscanf(after_name + 2,
                                "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                                &stime);
                }
            }
            return utime + stime;
        };
        // The counting flag is switched on and off between the two tick readings, so frames and
        // processor time cover nearly the same span.
        const auto cpu_before = server_cpu_ticks();
        const auto start = std::chrono::steady_clock::now();
        counting = true;
        std::this_thread::sleep_for(kMeasureTime);
        counting = false;
        // The elapsed time is measured rather than taken as kMeasureTime, because the sleep can
        // run longer than asked.
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const auto cpu_after = server_cpu_ticks();
        // Setting done before the kill lets a watcher stop after its next message; a watcher
        // blocked on a read stops once the server's side closes.
        done = true;
        ::kill(pid, SIGTERM);
        for (auto& watcher : watchers) {
            watcher.join();
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        // Joined after wait4, because the pipe reaches end of file only when the server has
        // exited.
        log_reader.join();

        // Ticks become milliseconds: for example, 300 ticks at 100 ticks a second give 3000 ms.
        const double cpu_ms =
            static_cast<double>(cpu_after - cpu_before) * 1000.0 / ::sysconf(_SC_CLK_TCK);
        Row row;
        row.clients = clients;
        row.total_fps = static_cast<double>(frames.load()) / seconds;
        row.fps_per_client = row.total_fps / clients;
        // If no frames were counted, the result is 0 rather than a division by zero.
        row.cpu_ms_per_frame = frames.load() ? cpu_ms / static_cast<double>(frames.load()) : 0;
        rows.push_back(row);
        state.counters["fps_per_client"] = row.fps_per_client;
        state.counters["server_cpu_ms_per_frame"] = row.cpu_ms_per_frame;
        // cpu_ms / (seconds * 1000) * 100 simplifies to this: 3000 ms over 6 s gives 50. It is a
        // share of one processor, so it can go above 100.
        state.counters["server_cpu_percent"] = cpu_ms / (seconds * 10.0);
        // With manual time, the time reported for the iteration is the measured window.
        state.SetIterationTime(seconds);
    }
    std::remove(password_path.c_str());
}

BENCHMARK(BM_EncodeOneFrame)->Unit(benchmark::kMillisecond);
// One iteration per client count, so each count starts the server exactly once.
BENCHMARK(BM_ServeTestPattern)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantik

// The baseline is taken first, in this thread, before any server is started.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Baseline first: the cost of one encode of the same picture, in this process.
    {
        std::vector<std::uint8_t> rgb;
        vantik::render_test_pattern(vantik::kWidth, vantik::kHeight, 1, 0, rgb);
        vantik::JpegEncoder encoder;
        const int runs = 60;
        rusage before{};
        rusage after{};
        // RUSAGE_THREAD counts only this thread's user and system time; 60 runs are averaged, so
        // 300 ms in total gives 5 ms per encode.
        getrusage(RUSAGE_THREAD, &before);
        for (int i = 0; i < runs; ++i) {
            benchmark::DoNotOptimize(
                encoder.encode_rgb(rgb.data(), vantik::kWidth, vantik::kHeight, vantik::kQuality));
        }
        getrusage(RUSAGE_THREAD, &after);
        auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
        vantik::encode_baseline_ms =
            (ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime)) /
            runs;
    }
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nvantik-server, test pattern 640x480 q75, 30 pictures/s requested\n");
    std::printf("baseline: one JPEG encode of the picture = %.2f ms of processor time\n",
                vantik::encode_baseline_ms);
    std::printf("%8s %14s %12s %20s %26s\n", "clients", "fps/client", "total fps",
                "server ms/frame", "ratio to one encode/frame");
    // The last column divides the server's cost per delivered frame by one encode. A value below 1
    // means a frame costs less than encoding it once; a zero baseline prints 0.
    for (const auto& row : vantik::rows) {
        std::printf("%8d %14.1f %12.1f %20.3f %26.2f\n", row.clients, row.fps_per_client,
                    row.total_fps, row.cpu_ms_per_frame,
                    vantik::encode_baseline_ms > 0
                        ? row.cpu_ms_per_frame / vantik::encode_baseline_ms
                        : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
