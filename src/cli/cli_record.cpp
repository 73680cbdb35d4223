/*
 * Ties a Recorder to the view's frames and the sound tap for the record command, and routes stop
 * signals. take_stop_signals blocks SIGINT, SIGTERM and SIGHUP and reads them from a signalfd on a
 * detached thread, which consults the shared StopSignals. CliRecording::start installs a handler
 * there that sets the view's stop request, and detach removes it again. The first signal during a
 * recording therefore asks for an orderly stop, and any later signal, or any signal with no
 * handler set, ends the process as the signal would.
 */
#include "cli/cli_record.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "cli/cli_commands.h"

namespace vantik::cli {

namespace {

// What the signal thread does with a stop signal: the first one while a recording runs
// calls `handler`; any other ends the program as the signal would have by default.
struct StopSignals {
    std::mutex mutex;
    std::function<void()> handler;
    // Set once a signal has been handed to a handler and never reset, so every later signal ends
    // the program, even after a new handler is set.
    bool asked = false;
};

StopSignals& stop_signals() {
    // Never destroyed: the signal thread may look at it while the program exits.
    static StopSignals* signals = new StopSignals;
    return *signals;
}

void set_stop_handler(std::function<void()> handler) {
    StopSignals& signals = stop_signals();
    std::lock_guard lock(signals.mutex);
    signals.handler = std::move(handler);
}

// Restores the default action, unblocks the signal in this thread and raises it again, so the
// process ends by that signal; _exit(128 + number) runs only if raising returns.
[[noreturn]] void end_by_signal(int number) {
    std::signal(number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    std::raise(number);
    _exit(128 + number);
}

}  // namespace

void take_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, number);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Signals reach the signalfd only because they were blocked first; the block would otherwise
    // leave them undelivered.
    const int fd = signalfd(-1, &set, SFD_CLOEXEC);
    if (fd < 0) {
        // Without a signalfd the block is undone, so the signals act as they would by default.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    std::thread([fd] {
        for (;;) {
            signalfd_siginfo info{};
            // A short or failed read is simply retried.
            if (::read(fd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
                continue;
            }
            const int number = static_cast<int>(info.ssi_signo);
            StopSignals& signals = stop_signals();
            std::function<void()> handler;
            {
                std::lock_guard lock(signals.mutex);
                if (!signals.asked && signals.handler) {
                    signals.asked = true;
                    handler = signals.handler;
                }
            }
            if (!handler) {
                end_by_signal(number);
            }
            std::fprintf(stderr, "Stopping: finishing the recording (again to abandon it)\n");
            // Runs outside the lock, on the signal thread. A later signal is read only after the
            // handler returns.
            handler();
        }
    }).detach();
}

std::unique_ptr<CliRecording> CliRecording::start(const CliOptions& options, CliView& view,
                                                  SoundTap& tap) {
    RecordingFormat format;
    format.received_sound = !options.no_audio;
    // The sound track keeps the stream's own format: what listen would have written.
    audio_format_values(options.audio.value_or("1x11"), format.sample_rate, format.channels);
    std::string error;
    std::shared_ptr<Recorder> recorder = Recorder::start(options.path, format, error);
    if (!recorder) {
        std::fprintf(stderr, "Can't record into %s: %s\n", options.path.c_str(), error.c_str());
        return nullptr;
    }
    // A write failure and a signal both only ask the command to stop; closing the file is left to
    // finish.
    recorder->set_stop_handler([&view](const std::string&) { view.request_stop(); });
    set_stop_handler([&view] { view.request_stop(); });
    view.record_frames(recorder);
    tap.attach(recorder);
    return std::unique_ptr<CliRecording>(
        new CliRecording(std::move(recorder), options.path, view, tap));
}

CliRecording::CliRecording(std::shared_ptr<Recorder> recorder, std::string path, CliView& view,
                           SoundTap& tap)
    : recorder_(std::move(recorder)), path_(std::move(path)), view_(view), tap_(tap) {}

// Without a call to finish, the destructor still detaches first, so no frame or sound reaches the
// recorder while it ends; the summary is dropped.
CliRecording::~CliRecording() {
    detach();
    recorder_->finish();
}

// Runs before recorder_->finish() in both paths, so no new pictures or sound arrive while the file
// is being ended.
void CliRecording::detach() {
    view_.record_frames(nullptr);
    tap_.attach(nullptr);
    // Signals from now on end the program, as before the recording.
    set_stop_handler(nullptr);
}

// Returns status unchanged only when writing reported no error and at least one file was made.
int CliRecording::finish(int status) {
    detach();
    const RecordingSummary summary = recorder_->finish();
    std::printf("pictures recorded: %lld\n", static_cast<long long>(summary.pictures));
    std::printf("pictures dropped: %lld\n", static_cast<long long>(summary.dropped_pictures));
    if (summary.lost_pictures > 0) {
        std::printf("pictures not written: %lld\n", static_cast<long long>(summary.lost_pictures));
    }
    for (const RecordedFile& file : summary.files) {
        std::printf("file: %s (%lld pictures, %.3f s)\n", file.path.c_str(),
                    static_cast<long long>(file.pictures), file.seconds);
    }
    std::fflush(stdout);
    if (!summary.error.empty()) {
        std::fprintf(stderr, "Recording into %s stopped: %s\n", path_.c_str(),
                     summary.error.c_str());
        return kExitFailed;
    }
    if (summary.files.empty()) {
        std::fprintf(stderr, "No picture was recorded; %s was not kept\n", path_.c_str());
        return kExitFailed;
    }
    return status;
}

}  // namespace vantik::cli
