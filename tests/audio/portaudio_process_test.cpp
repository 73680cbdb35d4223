// What the PortAudio device layer shares with the rest of the process: standard error, which
// its start-up must leave to other threads, and the library lock, which a closing output must
// not hold while its sound plays out.
//
// ALSA's default device is pointed at files as in portaudio_device_test, except that what is
// played goes into a FIFO the test holds both ends of: with the FIFO full, an output's drain
// waits until the test reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "audio_test_support.h"
#include "core/audio/portaudio_backend.h"

namespace vantik {
namespace {

using test::StderrCapture;
using test::wait_until;

class PortAudioProcess : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vantik-alsa-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        home_ = pattern;
        const std::filesystem::path played = home_ / "played.fifo";
        const std::filesystem::path heard = home_ / "heard.raw";
        ASSERT_EQ(::mkfifo(played.c_str(), 0600), 0);
        // Held open for reading from here on, so that ALSA's open for writing never blocks.
        fifo_read_ = ::open(played.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo_read_, 0);
        fifo_write_ = ::open(played.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fifo_write_, 0);
        std::ofstream(heard, std::ios::binary) << std::string(200000, '\0');
        std::ofstream asoundrc(home_ / ".asoundrc");
        asoundrc << "pcm.!default {\n"
                    "    type asym\n"
                    "    playback.pcm {\n"
                    "        type file\n"
                    "        slave.pcm { type null }\n"
                    "        file \""
                 << played.string()
                 << "\"\n"
                    "        format \"raw\"\n"
                    "    }\n"
                    "    capture.pcm {\n"
                    "        type file\n"
                    "        slave.pcm { type null }\n"
                    "        file \"/dev/null\"\n"
                    "        infile \""
                 << heard.string()
                 << "\"\n"
                    "    }\n"
                    "}\n";
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("ALSA_CONFIG_PATH", (home_ / ".asoundrc").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    static void TearDownTestSuite() {
        ::close(fifo_read_);
        ::close(fifo_write_);
        std::filesystem::remove_all(home_);
    }

    // Reads what waits in the FIFO; returns the byte count.
    static std::size_t empty_fifo() {
        char chunk[4096];
        std::size_t total = 0;
        ssize_t n = 0;
        while ((n = ::read(fifo_read_, chunk, sizeof chunk)) > 0) {
            total += static_cast<std::size_t>(n);
        }
        return total;
    }
    // Writes into the FIFO until it holds no more: the next write of a device blocks.
    static void fill_fifo() {
        const char zeros[4096] = {};
        while (::write(fifo_write_, zeros, sizeof zeros) > 0) {
        }
        while (::write(fifo_write_, zeros, 1) > 0) {
        }
    }

    static inline std::filesystem::path home_;
    static inline int fifo_read_ = -1;
    static inline int fifo_write_ = -1;
};

// Declared first, so that it sees PortAudio start: tests run in the order they are declared.
TEST_F(PortAudioProcess, StartUpLeavesOtherThreadsStderrAndDropsTheLibrariesChatter) {
    StderrCapture captured;
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            const std::string line = "line " + std::to_string(i) + "\n";
            if (::write(STDERR_FILENO, line.data(), line.size()) ==
                static_cast<ssize_t>(line.size())) {
                written.store(i + 1);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ASSERT_TRUE(wait_until([&] { return written.load() > 0; }));
    {
        PortAudioBackend backend;
        auto input = backend.open_input(11025, 1);  // the process's first open starts PortAudio
        EXPECT_TRUE(input);
    }
    const int before_stop = written.load();
    ASSERT_TRUE(wait_until([&] { return written.load() > before_stop + 5; }));
    stop = true;
    writer.join();

    std::istringstream lines(captured.text());
    std::set<int> seen;
    std::string stray;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("line ", 0) == 0) {
            seen.insert(std::stoi(line.substr(5)));
        } else if (stray.empty()) {
            stray = line;
        }
    }
    const int total = written.load();
    EXPECT_EQ(static_cast<int>(seen.size()), total)
        << "lines of another thread lost while PortAudio started";
    EXPECT_EQ(stray, "") << "a sound library's own line reached standard error";
}

TEST_F(PortAudioProcess, ClosingOutputDrainsWithoutHoldingUpAnotherOpen) {
    PortAudioBackend backend;
    auto output = backend.open_output(11025, 1);
    ASSERT_TRUE(output);
    std::vector<std::uint8_t> sound(2 * 7919, 0);  // no whole number of device buffers
    AudioBuffer buffer;
    buffer.data = sound.data();
    buffer.length = static_cast<std::uint32_t>(sound.size());
    output->submit(buffer);
    ASSERT_TRUE(wait_until([&] { return output->is_done(buffer); }));

    // The sound still with the device now waits for room in the FIFO to play out.
    fill_fifo();
    std::atomic<bool> closed{false};
    std::thread closing([&] {
        output.reset();
        closed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool draining = !closed.load();

    auto opening = std::async(std::launch::async, [&] { return backend.open_input(11025, 1); });
    const bool opened_meanwhile =
        opening.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ASSERT_TRUE(wait_until([&] {
        empty_fifo();
        return closed.load();
    }));
    closing.join();
    EXPECT_TRUE(draining) << "the close did not wait for the full FIFO; nothing was shown";
    EXPECT_TRUE(opened_meanwhile) << "an open waited for another output's drain";
    EXPECT_TRUE(opening.get());
}

}  // namespace
}  // namespace vantik
