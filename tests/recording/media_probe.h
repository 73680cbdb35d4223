#pragma once
// What ffprobe and ffmpeg say of a media file: its streams and whether it decodes cleanly.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vantik::testing {

// Standard output of `command`, run by the shell. The command holds only test paths.
inline std::string command_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        out.append(chunk, n);
    }
    ::pclose(pipe);
    return out;
}

// ffprobe's streams of `path` with their frames counted: {"streams": [...], "format": {...}}.
inline nlohmann::json probe_media(const std::string& path) {
    const std::string out = command_output(
        "ffprobe -v error -count_frames -show_entries "
        "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,channels:"
        "stream_tags=title:format=format_name,duration -of json '" +
        path + "'");
    return nlohmann::json::parse(out, nullptr, false);
}

// The times in seconds of the pictures of `path`, in the order the file holds them.
inline std::vector<double> picture_times(const std::string& path) {
    const std::string out = command_output(
        "ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 '" + path +
        "'");
    std::vector<double> times;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty()) {
            times.push_back(std::stod(line));
        }
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return times;
}

// The stretches of silence (at least `seconds` long, below -50 dB) in sound track `track`
// of `path`, as ffmpeg finds them: {start, end} in seconds.
inline std::vector<std::pair<double, double>> silences(const std::string& path, int track,
                                                       double seconds) {
    const std::string out = command_output(
        "ffmpeg -nostdin -v info -i '" + path + "' -map 0:a:" + std::to_string(track) +
        " -af silencedetect=n=-50dB:d=" + std::to_string(seconds) + " -f null - 2>&1");
    std::vector<std::pair<double, double>> found;
    const std::string start_label = "silence_start: ";
    const std::string end_label = "silence_end: ";
    std::size_t at = 0;
    while ((at = out.find(start_label, at)) != std::string::npos) {
        at += start_label.size();
        const double start = std::stod(out.substr(at));
        const std::size_t end_at = out.find(end_label, at);
        const double end =
            end_at == std::string::npos ? 1e9 : std::stod(out.substr(end_at + end_label.size()));
        found.emplace_back(start, end);
    }
    return found;
}

// Seconds of sound in sound track `track` (0 first) of `path`, from its samples.
inline double sound_seconds(const std::string& path, int track) {
    const std::string pcm = command_output("ffmpeg -nostdin -v error -i '" + path + "' -map 0:a:" +
                                           std::to_string(track) + " -ac 1 -ar 8000 -f s16le -");
    return static_cast<double>(pcm.size()) / 2 / 8000;
}

// ffmpeg's complaints when decoding all of `path`; empty when it decodes cleanly. The
// decoded pictures keep the file's own time steps (-enc_time_base -1): pictures closer
// together than the average picture rate, as a busy machine delivers them, are no fault,
// pictures whose times do not rise are.
inline std::string decode_errors(const std::string& path) {
    return command_output("ffmpeg -nostdin -v error -i '" + path +
                          "' -enc_time_base -1 -f null - 2>&1");
}

// The loudest sample of sound track `track` (0 first) of `path` in dB below full scale,
// as ffmpeg measures it; -1000 when it cannot be read.
inline double sound_peak_db(const std::string& path, int track) {
    const std::string out =
        command_output("ffmpeg -nostdin -v info -i '" + path +
                       "' -map 0:a:" + std::to_string(track) + " -af volumedetect -f null - 2>&1");
    const std::string label = "max_volume: ";
    const std::size_t at = out.find(label);
    return at == std::string::npos ? -1000 : std::stod(out.substr(at + label.size()));
}

}  // namespace vantik::testing
