#pragma once
// The recording of vantik-cli's record command: the pictures the view takes and the sound
// the connection's devices play go into a Matroska file until finish().
#include <memory>
#include <string>

#include "cli/cli_options.h"
#include "cli/cli_view.h"
#include "core/recording/recorder.h"
#include "core/recording/sound_tap.h"

namespace vantik::cli {

class CliRecording {
public:
    // Starts recording into options.path, with a sound track in options.audio's format
    // unless options.no_audio. Null, with the reason on standard error, when the file
    // cannot be made.
    static std::unique_ptr<CliRecording> start(const CliOptions& options, CliView& view,
                                               SoundTap& tap);
    ~CliRecording();
    CliRecording(const CliRecording&) = delete;
    CliRecording& operator=(const CliRecording&) = delete;

    // Ends the file and prints what it holds. Returns `status`, or the failure status when
    // the file could not be finished.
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
