#include "cli/cli_record.h"

#include <cstdio>

#include "cli/cli_commands.h"

namespace vantik::cli {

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
    view.record_frames(recorder);
    tap.attach(recorder);
    return std::unique_ptr<CliRecording>(
        new CliRecording(std::move(recorder), options.path, view, tap));
}

CliRecording::CliRecording(std::shared_ptr<Recorder> recorder, std::string path, CliView& view,
                           SoundTap& tap)
    : recorder_(std::move(recorder)), path_(std::move(path)), view_(view), tap_(tap) {}

CliRecording::~CliRecording() {
    detach();
}

void CliRecording::detach() {
    view_.record_frames(nullptr);
    tap_.attach(nullptr);
}

int CliRecording::finish(int status) {
    detach();
    const RecordingSummary summary = recorder_->finish();
    std::printf("pictures recorded: %lld\n", static_cast<long long>(summary.pictures));
    std::printf("pictures dropped: %lld\n", static_cast<long long>(summary.dropped_pictures));
    std::fflush(stdout);
    if (!summary.error.empty()) {
        std::fprintf(stderr, "Recording into %s failed: %s\n", path_.c_str(),
                     summary.error.c_str());
        return kExitFailed;
    }
    return status;
}

}  // namespace vantik::cli
