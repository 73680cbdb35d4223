// Cost of showing a camera: the video window, fed at 30 frames a second by a thread that does
// what the connection thread does with each frame (decode into a pooled picture in the form
// the window asks for, publish it in the frame slot, post the notice to the GUI thread).
// For 640x480 and 1920x1080 pictures shown at 1:1, 2x and 0.5x it prints the processor time
// of the whole process per shown frame, beside the decode alone (decode_jpeg_frame of the
// same pictures at their own size, in the same run, right after each window run).
//
//   display_bench [--seconds S] [--xvfb]      the table; offscreen platform unless --xvfb,
//                                             which starts Xvfb -displayfd for a real window
//   display_bench --play DIR --view WxH       shows the DIR/*.jpg pictures in a loop at 30
//                                             frames a second in a view of WxH until killed
//   display_bench --write-frames DIR --size WxH [--count N]
//                                             writes the camera-like pictures used here
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTest>
#include <QThread>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/codecs/jpeg_encode.h"
#include "core/codecs/jpeg_frame.h"
#include "gui/gui_thread.h"
#include "gui/icons.h"
#include "gui/message_box.h"
#include "gui/picture_view.h"
#include "gui/video_window.h"

namespace {

using namespace vantik;
using Jpeg = std::vector<std::uint8_t>;

// Turns a reading of the given clock into milliseconds so that callers can subtract two readings;
// for example, 2 s and 500000000 ns give 2500.0.
double cpu_ms(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Camera-like pictures: smooth shading that drifts from frame to frame, a moving checker,
// fine noise; JPEG quality 80.
std::vector<Jpeg> camera_frames(int width, int height, int count) {
    // The fixed seed gives the same pictures on every run, so rows from different runs describe
    // the same input; each channel of each pixel gets a grain of -6 to 6.
    std::mt19937 rng(9);
    std::uniform_int_distribution<int> grain(-6, 6);
    // One RGB buffer serves every frame, because each pass writes every pixel again before
    // encoding.
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    std::vector<Jpeg> frames;
    for (int i = 0; i < count; ++i) {
        // Over `count` frames the picture drifts by a quarter of its width; with width 640 and
        // count 30, frame 15 is shifted by 15*640/120 = 80 pixels.
        const int shift = i * width / (4 * count);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
                const int sx = x + shift;
                // The red ramp runs past 255 once sx reaches the width, so `% 256` wraps it: sx
                // 700 at width 640 gives 700*255/640 = 278, which wraps to 22 before the grain and
                // the clamp.
                p[0] = static_cast<std::uint8_t>(
                    std::clamp(sx * 255 / width % 256 + grain(rng), 0, 255));
                p[1] = static_cast<std::uint8_t>(std::clamp(y * 255 / height + grain(rng), 0, 255));
                // Blue forms 40-pixel checker squares at 40 or 200, and they move with the same
                // shift as the red ramp.
                p[2] = static_cast<std::uint8_t>(
                    std::clamp(((sx / 40 + y / 40) % 2) * 160 + 40 + grain(rng), 0, 255));
            }
        }
        // Each frame becomes its own quality-80 JPEG, so the vector ends up holding exactly
        // `count` encoded pictures.
        frames.push_back(encode_jpeg_rgb(rgb.data(), width, height, 80));
    }
    return frames;
}

// Answers every prompt the window might raise without showing anything: messages and address
// requests are dropped, and file-name requests return an empty QString.
class NoPrompts : public Prompts {
public:
    void message(QWidget*, BoxIcon, const QString&, const QString&,
                 std::function<void()>) override {}
    void update_message(QWidget*, const QString&, const QString&) override {}
    QString load_file_name(const QString&, const QString&) override { return {}; }
    QString save_file_name(const QString&, const QString&) override { return {}; }
    QString save_media_file_name(const QString&, const QString&, const QStringList&) override {
        return {};
    }
    void open_address(const QString&) override {}
};

// Counts the paint events of the picture area: the frames that reached the screen.
class PaintCounter : public QObject {
public:
    // Only the difference between two readings is used, so paints made before the filter goes on
    // or between runs don't matter.
    std::atomic<int> paints{0};
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        // Returning false passes the paint on to the view, so counting doesn't change what is
        // drawn.
        return false;
    }
};

// A video window with its feeding thread.
class WindowRun {
public:
    // The steps run in a set order: show and wait until exposed, show one picture, size the
    // window, wait, attach the paint counter, and only then start the feeder, so the setup paints
    // are not counted.
    WindowRun(const std::vector<Jpeg>& frames, QSize view) : frames_(frames) {
        window_ = std::make_unique<VideoWindow>(
            VideoWindowSetup{"Camera @ Bench - Vantik 2", 50}, [](ConnectionCommand) {}, prompts_);
        window_->show();
        // Waits up to 20 s; without an exposed window the figures would mean nothing, so the
        // process exits with status 1.
        if (!QTest::qWaitForWindowExposed(window_.get(), 20000)) {
            std::fprintf(stderr, "the video window was not shown\n");
            std::exit(1);
        }
        // The first picture sizes the window one to one; then the view is brought to `view`.
        deliver(0);
        window_->show_frame(slot_);
        const VideoWindowMetrics& m = window_->metrics();
        // Adds the margins to the wanted view so that the picture area itself is `view`; a 640x480
        // picture at 2x asks for 1280x960 inside the margins.
        window_->resize(m.margin_left + m.margin_right + view.width(),
                        m.margin_top + m.margin_bottom + view.height());
        QTest::qWait(100);
        window_->findChild<PictureView*>()->installEventFilter(&counter_);
        // The thread captures `this`, so the destructor must join it before any member goes away.
        feeder_ = std::thread([this] { feed(); });
    }

    // Stopping and joining come first so that no notice is posted after the posted ones are
    // flushed; only then is the window dismissed.
    ~WindowRun() {
        stop_ = true;
        feeder_.join();
        QCoreApplication::sendPostedEvents();  // the last notices still name this window
        window_->dismiss();
        QCoreApplication::processEvents();
    }

    VideoView view() const { return window_->view(); }
    int paints() const { return counter_.paints; }
    double feeder_cpu_ms() const { return feeder_cpu_ms_; }
    int fed() const { return fed_; }

private:
    // Picks the picture by index modulo the count so the feeder loops over the set; with 30
    // pictures, index 31 shows picture 1. It decodes into a pooled frame in the form the slot asks
    // for and publishes it, and a failed decode ends the process.
    void deliver(std::size_t index) {
        const Jpeg& jpeg = frames_[index % frames_.size()];
        std::unique_ptr<VideoFrame> frame = slot_.acquire();
        if (!decode_bitmap(jpeg.data(), jpeg.size(), slot_.form(), frame->picture, scratch_,
                           frame->width, frame->height)) {
            std::fprintf(stderr, "decode failed\n");
            std::exit(1);
        }
        slot_.publish(std::move(frame));
    }

    void feed() {
        // 1000000 / 30 gives 33333 µs per frame.
        const auto period = std::chrono::microseconds(1000000 / 30);
        // The deadline moves by a fixed period from the start, not from the wake-up time, so a
        // late wake-up doesn't push the later frames back; when already late, sleep_until returns
        // at once.
        auto next = std::chrono::steady_clock::now();
        // Starts at 1 because the constructor already showed picture 0.
        for (std::size_t i = 1; !stop_; ++i) {
            next += period;
            std::this_thread::sleep_until(next);
            // The thread CPU clock counts only this thread, and the span includes posting the
            // notice, as in the connection thread.
            const double start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
            deliver(i);
            // show_frame runs later on the GUI thread and reads whatever the slot last published.
            post_to_gui_thread([this] { window_->show_frame(slot_); });
            // Only the feeder writes this total, so the separate read and store lose no time; the
            // main thread only reads it.
            feeder_cpu_ms_ = feeder_cpu_ms_ + (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - start);
            ++fed_;
        }
    }

    // A reference: the caller's vector must outlive the run.
    const std::vector<Jpeg>& frames_;
    NoPrompts prompts_;
    FrameSlot slot_;
    Bitmap scratch_;
    std::unique_ptr<VideoWindow> window_;
    PaintCounter counter_;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    std::atomic<double> feeder_cpu_ms_{0};
    std::atomic<int> fed_{0};
};

// Each duration is in milliseconds, and core_percent is the share of one core used by the whole
// process.
struct Figures {
    double shown_per_s = 0;
    double process_ms = 0;  // per shown frame
    double feeder_ms = 0;   // per fed frame
    double decode_ms = 0;   // decode_jpeg_frame alone, per frame
    double core_percent = 0;
};

Figures measure(const std::vector<Jpeg>& frames, QSize view, double seconds) {
    Figures f;
    {
        WindowRun display(frames, view);
        // The first half second is left out so the figures start once the window has taken the
        // view's form.
        QTest::qWait(500);  // settles on the view's form
        const double cpu0 = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        const double feeder0 = display.feeder_cpu_ms();
        const int paints0 = display.paints();
        const int fed0 = display.fed();
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(static_cast<int>(seconds * 1000));
        const double cpu = cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        const double elapsed_s = static_cast<double>(wall.nsecsElapsed()) / 1e9;
        // At least 1, so a run with no paints still divides safely.
        const int shown = std::max(1, display.paints() - paints0);
        f.shown_per_s = shown / elapsed_s;
        f.process_ms = cpu / shown;
        f.feeder_ms = (display.feeder_cpu_ms() - feeder0) / std::max(1, display.fed() - fed0);
        // Milliseconds over seconds*10 is a percentage of one core: 2000 ms of CPU over 4 s gives
        // 50%.
        f.core_percent = cpu / (elapsed_s * 10.0);
    }
    // The baseline: the same pictures decoded at their own size, as many as were shown.
    const int count = std::max<int>(30, static_cast<int>(seconds * 30));
    // The window is already gone here, so only this thread's decoding is timed.
    const double start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < count; ++i) {
        const Jpeg& jpeg = frames[static_cast<std::size_t>(i) % frames.size()];
        std::int32_t width = 0;
        std::int32_t height = 0;
        if (!decode_jpeg_frame(jpeg.data(), jpeg.size(), width, height)) {
            std::fprintf(stderr, "decode failed\n");
            std::exit(1);
        }
    }
    f.decode_ms = (cpu_ms(CLOCK_THREAD_CPUTIME_ID) - start) / count;
    return f;
}

// Xvfb on a free display number, which it writes to the pipe given by -displayfd.
pid_t start_xvfb() {
    // The child keeps the write end for -displayfd, and the parent reads digits up to a newline.
    // If exec fails the child exits, the pipe closes, the read ends empty and the function returns
    // -1.
    int fds[2];
    if (pipe(fds) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "4000x2400x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    close(fds[0]);
    if (pid < 0 || number.empty()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return -1;
    }
    // These must be set before QApplication is built in main, or Qt would not use the new display.
    setenv("DISPLAY", (":" + number).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return pid;
}

// Accepts WxH with both sides from 16 to 8192: "640x480" passes and "8x8" fails; sscanf ignores
// anything after the height.
bool parse_size(const char* text, QSize& size) {
    int width = 0;
    int height = 0;
    if (std::sscanf(text, "%dx%d", &width, &height) != 2 || width < 16 || height < 16 ||
        width > 8192 || height > 8192) {
        std::fprintf(stderr, "not a size: %s (want WxH, 16 to 8192)\n", text);
        return false;
    }
    size = QSize(width, height);
    return true;
}

// Files come in name order; a file that can't be opened is skipped, and contents are not checked
// here, so a bad picture fails later in deliver.
std::vector<Jpeg> read_frames(const QString& dir) {
    std::vector<Jpeg> frames;
    const QStringList names =
        QDir(dir).entryList({QStringLiteral("*.jpg")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        QFile file(QDir(dir).filePath(name));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            frames.emplace_back(bytes.begin(), bytes.end());
        }
    }
    return frames;
}

int write_frames(const QString& dir, QSize size, int count) {
    QDir().mkpath(dir);
    const std::vector<Jpeg> frames = camera_frames(size.width(), size.height(), count);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Zero-padded names such as 0007.jpg sort in frame order when read_frames lists them by
        // name.
        QFile file(QDir(dir).filePath(QString::asprintf("%04zu.jpg", i)));
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(reinterpret_cast<const char*>(frames[i].data()),
                       static_cast<qint64>(frames[i].size())) !=
                static_cast<qint64>(frames[i].size())) {
            std::fprintf(stderr, "can't write %s\n", qPrintable(file.fileName()));
            return 1;
        }
    }
    return 0;
}

// Two sizes times three scales give six rows, and each row builds a fresh window through measure,
// so runs don't share state.
int table(double seconds, bool xvfb) {
    struct Scale {
        const char* name;
        double factor;
    };
    const Scale scales[] = {{"1:1", 1.0}, {"2x", 2.0}, {"0.5x", 0.5}};
    const QSize sizes[] = {{640, 480}, {1920, 1080}};
    std::printf("%-10s %-5s %-10s %8s %11s %14s %15s %14s %7s\n", "picture", "scale", "view",
                "shown/s", "% of core", "process/frame", "feeder/frame", "decode alone", "ratio");
    for (const QSize& size : sizes) {
        // The 30 pictures are made once per size and reused for all three scales.
        const std::vector<Jpeg> frames = camera_frames(size.width(), size.height(), 30);
        for (const Scale& scale : scales) {
            // The view is the picture size times the factor, truncated: 1920x1080 at 0.5x gives
            // 960x540.
            const QSize view(static_cast<int>(size.width() * scale.factor),
                             static_cast<int>(size.height() * scale.factor));
            const Figures f = measure(frames, view, seconds);
            const QString picture = QString::asprintf("%dx%d", size.width(), size.height());
            const QString shown = QString::asprintf("%dx%d", view.width(), view.height());
            std::printf("%-10s %-5s %-10s %8.1f %10.1f%% %11.2f ms %12.2f ms %11.2f ms %7.2f\n",
                        qPrintable(picture), scale.name, qPrintable(shown), f.shown_per_s,
                        f.core_percent, f.process_ms, f.feeder_ms, f.decode_ms,
                        f.process_ms / f.decode_ms);
            // Flushes each row so it appears while the later, slower rows still run.
            std::fflush(stdout);
        }
    }
    std::printf(
        "platform: %s; process/frame: processor time of the whole process per frame painted; "
        "feeder: the decoding thread's part; decode alone: decode_jpeg_frame at the picture's "
        "own size, same run; ratio: process / decode alone\n",
        xvfb ? "xcb on Xvfb" : "offscreen");
    return 0;
}

}  // namespace

// An option that needs a value but comes last falls through to the usage text; --write-frames is
// checked first and needs no GUI at all.
int main(int argc, char** argv) {
    bool xvfb = false;
    double seconds = 4;
    QString play_dir;
    QString write_dir;
    QSize view;
    QSize size(640, 480);
    int count = 90;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--xvfb") {
            xvfb = true;
        } else if (arg == "--seconds" && has_value) {
            // Out-of-range values are clamped, and text that atof can't read gives 0, which
            // becomes 0.5 s.
            seconds = std::clamp(std::atof(argv[++i]), 0.5, 600.0);
        } else if (arg == "--play" && has_value) {
            play_dir = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--view" && has_value) {
            if (!parse_size(argv[++i], view)) {
                return 2;
            }
        } else if (arg == "--write-frames" && has_value) {
            write_dir = QString::fromLocal8Bit(argv[++i]);
        } else if (arg == "--size" && has_value) {
            if (!parse_size(argv[++i], size)) {
                return 2;
            }
        } else if (arg == "--count" && has_value) {
            count = std::clamp(std::atoi(argv[++i]), 1, 1000);
        } else {
            std::fprintf(stderr,
                         "usage: display_bench [--seconds S] [--xvfb]\n"
                         "       display_bench --play DIR --view WxH\n"
                         "       display_bench --write-frames DIR --size WxH [--count N]\n");
            return 2;
        }
    }
    if (!write_dir.isEmpty()) {
        return write_frames(write_dir, size, count);
    }
    pid_t xvfb_pid = -1;
    if (xvfb) {
        xvfb_pid = start_xvfb();
        if (xvfb_pid < 0) {
            return 1;
        }
    } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        // Keeps closing a video window from quitting the application.
        QApplication::setQuitOnLastWindowClosed(false);
        init_gui_resources();
        // Play mode returns from inside the block, so the Xvfb teardown below runs only after the
        // table.
        if (!play_dir.isEmpty()) {
            const std::vector<Jpeg> frames = read_frames(play_dir);
            if (frames.empty() || view.isEmpty()) {
                std::fprintf(stderr, "--play needs a folder of .jpg pictures and --view WxH\n");
                return 2;
            }
            WindowRun display(frames, view);
            // The WindowRun keeps feeding until the event loop ends, since it lives until exec
            // returns.
            return QApplication::exec();
        }
        status = table(seconds, xvfb);
    }
    // Xvfb is stopped only after QApplication has been destroyed at the end of the block above.
    if (xvfb_pid > 0) {
        kill(xvfb_pid, SIGTERM);
        waitpid(xvfb_pid, nullptr, 0);
    }
    return status;
}
