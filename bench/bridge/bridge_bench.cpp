// vantik-bridge with 1, 8 and 32 HTTP MJPEG viewers of one camera: a real vantik-server
// showing its test pattern (640x480, 30 pictures a second, quality 50, no sound) on
// loopback. For each count: the pictures a second every viewer gets, the bridge's
// processor time per delivered picture (from /proc, threads and kernel time included)
// and its share of a core, and its resident size. Baseline, in this process and the same
// run: the bridge's camera code receiving the same stream with no viewer, processor time
// per received picture. Prints a table; with a path argument also writes the figures as
// JSON there.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/camera.h"
#include "bridge/http_reader.h"

// The parent's environment, passed unchanged to each spawned child.
extern char** environ;

namespace vantik::bridge {
namespace {

using namespace std::chrono_literals;
// Each measurement first waits kWarmUp for the stream to settle, then counts over kMeasure.
constexpr auto kWarmUp = 2s;
constexpr auto kMeasure = 6s;
constexpr char kPassword[] = "bench";

// VANTIK_BIN_DIR wins when set; otherwise the directory of this executable, so vantik-server and
// vantik-bridge are looked up beside the benchmark.
std::string bin_dir() {
    if (const char* dir = std::getenv("VANTIK_BIN_DIR")) {
        return dir;
    }
    char self[4096] = {};
    // readlink writes no terminating zero, so the length n builds the string; a failure (n of -1)
    // gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path(self, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(0, path.rfind('/'));
}

// A child process whose standard error is read on a thread of its own.
class Child {
public:
    explicit Child(std::vector<std::string> arguments) {
        int err[2];
        // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action copies the write end
        // onto its fd 2, and a dup2 copy does not carry the flag.
        if (::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        // Drains standard error into log_ until end of file, under the mutex that wait_number also
        // takes.
        reader_ = std::thread([this, fd = err[0]] {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
                std::lock_guard lock(mutex_);
                log_.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    // Terminates and reaps the child before joining, since the reader's read only returns 0 once
    // the child's end of the pipe is gone.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        reader_.join();
    }
    pid_t pid() const { return pid_; }

    // The number after `pattern`'s group in the log, waiting up to ten seconds.
    int wait_number(const std::regex& pattern) {
        // 1000 tries 10 ms apart make the ten seconds; 0 means the line never appeared, which
        // callers take as a failed start.
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mutex_);
                std::smatch match;
                if (std::regex_search(log_, match, pattern)) {
                    return std::stoi(match[1].str());
                }
            }
            // Sleeps outside the lock so the reader thread can keep appending.
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }

    // Processor time of the process so far, user and system, in seconds.
    double cpu_seconds() const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Fields are taken after the last ')', since the command name in parentheses may hold
        // spaces; + 2 skips the parenthesis and the space after it.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string skip;
        // Skips fields 3 to 13 so the next two reads are fields 14 and 15, utime and stime in
        // clock ticks.
        for (int i = 0; i < 11; ++i) {
            fields >> skip;
        }
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        fields >> utime >> stime;
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

    // A "VmHWM"-style line of /proc/PID/status, in MiB.
    double status_mib(const std::string& key) const {
        std::ifstream file("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(file, line)) {
            // rfind at position 0 is a prefix test; the value is in kB and stod stops before the
            // unit, so 51200 kB gives 50.0 MiB, and a missing key gives 0.
            if (line.rfind(key + ":", 0) == 0) {
                return std::stod(line.substr(key.size() + 1)) / 1024.0;
            }
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string log_;
};

// Covers every thread of this process, the children's log readers included, not only the camera's.
double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts the pictures a camera receives.
class Counter : public CameraListener {
public:
    void on_picture(const std::shared_ptr<const Picture>&) override { ++pictures; }
    void on_sound(const SoundBlock&) override {}
    std::atomic<long> pictures{0};
};

// Processor time of this process per picture its camera code receives, no viewer served.
double upstream_receive_ms(int camera_port) {
    CameraSettings settings;
    settings.name = "baseline";
    settings.host = "127.0.0.1";
    settings.port = camera_port;
    settings.password = kPassword;
    Camera camera(settings, CameraTiming{});
    Counter counter;
    camera.add_listener(&counter);
    camera.add_viewer();
    camera.wait_picture(0, Clock::now() + 20s);
    std::this_thread::sleep_for(kWarmUp);
    // Pictures and CPU time are both differences over the same kMeasure window, e.g. 180 pictures
    // for 0.09 s gives 0.5 ms a picture.
    const long before = counter.pictures.load();
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(kMeasure);
    const double cpu = process_cpu_seconds() - cpu_before;
    const long pictures = counter.pictures.load() - before;
    // counter is declared after camera and so destroyed before it; removing it first leaves the
    // camera no pointer to it.
    camera.remove_listener(&counter);
    camera.shut_down();
    // 0 when nothing arrived, which turns the ratio column into 0.
    return pictures > 0 ? cpu * 1000.0 / static_cast<double>(pictures) : 0;
}

struct Row {
    int viewers = 0;
    // Lowest per-viewer rate, so a single slow viewer shows here while the mean hides it.
    double fps_min = 0;
    double fps_mean = 0;
    double cpu_ms_per_picture = 0;
    // Bridge CPU seconds per wall-clock second; 0.12 means 12 % of one core.
    double core_share = 0;
    double rss_mib = 0;
    // VmHWM is the process's peak so far, so later rows include the peaks of earlier counts.
    double peak_mib = 0;
};

Row measure(Child& bridge, int http_port, int viewers) {
    std::vector<std::unique_ptr<testing::MjpegViewer>> readers;
    for (int i = 0; i < viewers; ++i) {
        readers.push_back(
            std::make_unique<testing::MjpegViewer>(http_port, "/camera/bench/stream.mjpg"));
    }
    // The warm-up lets every viewer connect and start receiving before per-viewer counts are
    // taken.
    std::this_thread::sleep_for(kWarmUp);
    std::vector<int> before;
    for (auto& reader : readers) {
        before.push_back(reader->pictures());
    }
    const double cpu_before = bridge.cpu_seconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kMeasure);
    const double cpu = bridge.cpu_seconds() - cpu_before;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Row row;
    row.viewers = viewers;
    // Sizes are read after the window, while all viewers of this count are still open.
    row.rss_mib = bridge.status_mib("VmRSS");
    row.peak_mib = bridge.status_mib("VmHWM");
    long delivered = 0;
    // Starts high so the first viewer's rate replaces it.
    row.fps_min = 1e9;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const int got = readers[i]->pictures() - before[i];
        delivered += got;
        row.fps_min = std::min(row.fps_min, got / seconds);
    }
    // E.g. 8 viewers receiving 1440 pictures in 6.0 s gives a mean of 30 a second each; with 0.72
    // s of CPU that is 0.5 ms a picture and a core share of 0.12.
    row.fps_mean = static_cast<double>(delivered) / seconds / viewers;
    row.cpu_ms_per_picture = delivered > 0 ? cpu * 1000.0 / static_cast<double>(delivered) : 0;
    row.core_share = cpu / seconds;
    // Destroys this count's viewers before the next count opens its own.
    readers.clear();
    return row;
}

int run(int argc, char** argv) {
    const std::string dir = bin_dir();
    // Named after this process id so concurrent runs do not share a file.
    const std::string password = "/tmp/vantik-bridge-bench-" + std::to_string(::getpid());
    {
        // The temporary stream closes at the end of the statement, so the password is on disk
        // before chmod and before either child starts.
        std::ofstream(password) << kPassword << "\n";
        ::chmod(password.c_str(), 0600);
    }
    // Port 0 lets the kernel choose; the chosen port is read back from the server's log.
    Child server({dir + "/vantik-server", "--listen", "127.0.0.1:0", "--password-file", password,
                  "--video", "test", "--audio-in", "none", "--audio-out", "null"});
    const int camera_port = server.wait_number(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
    if (camera_port == 0) {
        std::fprintf(stderr, "vantik-server did not start\n");
        return 1;
    }
    // The baseline runs before the bridge is spawned.
    const double baseline_ms = upstream_receive_ms(camera_port);

    Child bridge({dir + "/vantik-bridge", "--camera",
                  "bench=127.0.0.1:" + std::to_string(camera_port), "--password-file", password,
                  "--http", "127.0.0.1:0", "--rtsp", "127.0.0.1:0", "--idle", "60"});
    const int http_port = bridge.wait_number(std::regex("HTTP on 127\\.0\\.0\\.1:([0-9]+)"));
    if (http_port == 0) {
        std::fprintf(stderr, "vantik-bridge did not start\n");
        return 1;
    }
    // Peak resident size after start-up, with no viewer connected yet.
    const double idle_peak = bridge.status_mib("VmHWM");
    std::vector<Row> rows;
    for (const int viewers : {1, 8, 32}) {
        rows.push_back(measure(bridge, http_port, viewers));
    }
    ::unlink(password.c_str());

    std::printf("upstream receive, one picture (bridge camera code, no viewer): %.3f ms CPU\n",
                baseline_ms);
    std::printf("bridge resident size before any viewer: %.1f MiB\n\n", idle_peak);
    std::printf(
        "| viewers | fps per viewer (min / mean) | bridge CPU per delivered picture | "
        "bridge CPU, share of a core | resident / peak |\n|---:|---:|---:|---:|---:|\n");
    // The "rows" array is created by the first push_back below.
    nlohmann::json out = {{"upstream_receive_ms", baseline_ms}, {"idle_mib", idle_peak}};
    for (const Row& row : rows) {
        // The ratio column divides by the baseline only when it is above 0.
        std::printf(
            "| %d | %.1f / %.1f | %.3f ms (%.2f x upstream receive) | %.1f %% | %.1f / %.1f MiB "
            "|\n",
            row.viewers, row.fps_min, row.fps_mean, row.cpu_ms_per_picture,
            baseline_ms > 0 ? row.cpu_ms_per_picture / baseline_ms : 0, row.core_share * 100,
            row.rss_mib, row.peak_mib);
        out["rows"].push_back({{"viewers", row.viewers},
                               {"fps_min", row.fps_min},
                               {"fps_mean", row.fps_mean},
                               {"cpu_ms_per_picture", row.cpu_ms_per_picture},
                               {"core_share", row.core_share},
                               {"rss_mib", row.rss_mib},
                               {"peak_mib", row.peak_mib}});
    }
    // An optional first argument names the JSON output file.
    if (argc > 1) {
        std::ofstream(argv[1]) << out.dump(2) << "\n";
    }
    return 0;
}

}  // namespace
}  // namespace vantik::bridge

int main(int argc, char** argv) {
    return vantik::bridge::run(argc, argv);
}
