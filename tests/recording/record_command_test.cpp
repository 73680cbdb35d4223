// vantik-cli record against the real vantik-server, stopped as users and machines stop it:
// signals, a file-size limit, a processor kept busy beside it.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include "cli/cli_process.h"
#include "recording/media_probe.h"

namespace vantik {
namespace {

using testing::CliProcess;
using testing::CliResult;
using testing::TempDir;

// The number after "label: " on standard output; -1 when it is missing.
double printed(const std::string& out, const std::string& label) {
    std::smatch match;
    if (std::regex_search(out, match, std::regex("(^|\n)" + label + ": ([0-9.]+)"))) {
        return std::stod(match[2]);
    }
    return -1;
}

// Keeps every processor busy while it lives.
class ProcessorHog {
public:
    ProcessorHog() {
        const unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < count; ++i) {
            threads_.emplace_back([this] {
                volatile unsigned long spin = 0;
                while (!done_) {
                    spin = spin + 1;
                }
            });
        }
    }
    ~ProcessorHog() {
        done_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
    }

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

bool holds(const std::string& bytes, const std::string& part) {
    return bytes.find(part) != std::string::npos;
}

TEST(RecordCommand, FinishesTheFileWhateverEndsTheRecording) {
    TempDir dir;
    testing::write_file(dir.file("password"), "open sesame\n");
    CliProcess server({"--listen", "127.0.0.1:0", "--password-file", dir.file("password"),
                       "--video", "test", "--audio-in", "tone", "--audio-out", "null"},
                      dir, "vantik-server");
    std::string port;
    for (int i = 0; i < 1000 && port.empty(); ++i) {
        std::smatch match;
        const std::string err = server.err_so_far();
        if (std::regex_search(err, match, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)\n"))) {
            port = match[1];
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_FALSE(port.empty()) << server.err_so_far();

    struct Case {
        const char* name;
        int signal;           // sent once pictures are being written; 0 for none
        rlim_t size_limit;    // on the file, 0 for none
        bool busy;            // a processor hog beside the recording
        const char* seconds;  // how long the recording was asked to run
        int status;
        const char* reason;  // on standard error
    };
    const Case cases[] = {
        {"SIGINT", SIGINT, 0, false, "60", 0, "Stopping"},
        {"SIGTERM", SIGTERM, 0, false, "60", 0, "Stopping"},
        {"SIGHUP", SIGHUP, 0, false, "60", 0, "Stopping"},
        {"file-size limit", 0, 300000, false, "60", 1, "File too large"},
        {"busy machine", 0, 0, true, "6", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".mkv");
        rlimit unlimited{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
        if (c.size_limit > 0) {
            // Inherited by the program started next, and taken back from this one at once.
            rlimit small = unlimited;
            small.rlim_cur = c.size_limit;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        std::optional<ProcessorHog> hog;
        if (c.busy) {
            hog.emplace();
        }
        CliProcess record({"--password-file", dir.file("password"), "127.0.0.1:" + port, "record",
                           "--audio", "1x22", "--seconds", c.seconds, path},
                          dir);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
        if (c.signal != 0) {
            for (int i = 0; i < 600 && testing::read_file(path).size() < 100000; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            record.send_signal(c.signal);
        }
        const CliResult result = record.wait(120000);
        hog.reset();
        ASSERT_EQ(result.status, c.status) << result.out << result.err;
        EXPECT_TRUE(holds(result.err, c.reason)) << result.err;
        if (c.size_limit > 0) {
            // Stopped by the full file long before its time was up.
            EXPECT_LT(printed(result.out, "seconds"), 30) << result.out;
            EXPECT_LE(std::filesystem::file_size(path), c.size_limit);
        }
        // The counts say what the file holds; the file is finished: sizes, duration, index.
        const nlohmann::json probe = testing::probe_media(path);
        ASSERT_FALSE(probe.is_discarded());
        const nlohmann::json* video = nullptr;
        for (const auto& stream : probe["streams"]) {
            video = stream.value("codec_type", "") == "video" ? &stream : video;
        }
        ASSERT_NE(video, nullptr);
        const double pictures = printed(result.out, "pictures recorded");
        EXPECT_GT(pictures, 10) << result.out;
        EXPECT_EQ(std::stod(video->value("nb_read_frames", "0")), pictures);
        const std::string bytes = testing::read_file(path);
        EXPECT_TRUE(holds(bytes, "\x1C\x53\xBB\x6B")) << "no index";
        EXPECT_FALSE(holds(bytes.substr(0, 64), "\x18\x53\x80\x67\x01\xFF\xFF\xFF")) << "no size";
        const std::vector<double> times = testing::picture_times(path);
        ASSERT_FALSE(times.empty());
        const double duration = std::stod(probe["format"].value("duration", "0"));
        // Within a picture of the last one: it is shown as long as the one before it.
        ASSERT_GE(times.size(), 2u);
        const double step = times.back() - times[times.size() - 2];
        EXPECT_GE(duration, times.back());
        EXPECT_LE(duration, times.back() + step + 0.002);
        EXPECT_EQ(testing::decode_errors(path), "");
        if (c.busy) {
            // The tone played throughout: no silence where it was, and about as much of it
            // as the pictures span (silence only before the sound stream began). What is
            // recorded is what was played: the last second at most was still queued for
            // playing when the recording ended.
            double leading = 0;
            for (const auto& [from, to] : testing::silences(path, 0, 0.1)) {
                EXPECT_LT(from, 0.01) << "silence from " << from << " to " << to;
                leading = from < 0.01 ? to : leading;
            }
            const double tone = testing::sound_seconds(path, 0) - leading;
            const double span = times.back() - times.front();
            EXPECT_GT(tone, span - 1.5) << tone << " s of tone, pictures over " << span;
            EXPECT_LT(tone, span + 1.0) << tone << " s of tone, pictures over " << span;
        }
    }
}

}  // namespace
}  // namespace vantik
