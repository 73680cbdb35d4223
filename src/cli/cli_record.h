#pragma once
// The recording of vantik-cli's record command: the pictures the view takes and the sound
// the connection's devices play go into a Matroska file until finish(). SIGINT, SIGTERM
// and SIGHUP ask the command to stop, as its time being up would; a second one ends the
// program at once, leaving the file unfinished.
#include <memory>
#include <string>

#include "cli/cli_options.h"
#include "cli/cli_view.h"
#include "core/recording/recorder.h"
#include "core/recording/sound_tap.h"

namespace vantik::cli {

// Blocks SIGINT, SIGTERM and SIGHUP and takes them on a thread of its own. Call before any
// other thread starts, so that every thread inherits the blocking. While no recording
// runs, a signal ends the program as it would by default.
void take_stop_signals();

class CliRecording {
public:
    // Starts recording into options.path, with a sound track in options.audio's format
    // unless options.no_audio. Null, with the reason on standard error, when the file
    // cannot be made. A stop signal, or writing that fails, makes the view's state ask
    // the command to stop (CliState::stop_requested).
    static std::unique_ptr<CliRecording> start(const CliOptions& options, CliView& view,
                                               SoundTap& tap);
    ~CliRecording();
    CliRecording(const CliRecording&) = delete;
    CliRecording& operator=(const CliRecording&) = delete;

    // Ends the file and prints what it holds. Returns `status`, or the failure status when
    // writing failed or no picture was recorded (then no file is left).
    int finish(int status);

private:
    CliRecording(std::shared_ptr<Recorder> recorder, std::string path, CliView& view,
                 SoundTap& tap);
    void detach();

    std::shared_ptr<Recorder> recorder_;
    std::string path_;
    CliView& view_;
    SoundTap& tap_;
};

}  // namespace vantik::cli
