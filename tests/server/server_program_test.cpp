// The vantik-server program as installed: command line, password file, the bound port
// on standard error, MJPEG from standard input, and an orderly stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/audio/sound_file.h"
#include "core/codecs/adpcm.h"
#include "core/codecs/jpeg_encode.h"
#include "core/codecs/jpeg_frame.h"
#include "server/sound_source.h"
#include "server_fixture.h"

// The process's own environment, which the Program constructor appends after any extra entries to
// build the child's environment.
extern char** environ;

namespace vantik::testing {
namespace {

// The binary's path comes from VANTIK_BIN_DIR when set, so VANTIK_BIN_DIR=out gives
// "out/vantik-server"; otherwise the current directory is used.
std::string server_binary() {
    const char* dir = std::getenv("VANTIK_BIN_DIR");
    return std::string(dir ? dir : ".") + "/vantik-server";
}

// Adds the process id and the running test's name, so parallel runs and different tests never
// share a path; it must be called inside a test, where gtest's current_test_info is set.
std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            (name + "-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
        .string();
}

// A child process with its standard input and standard error on pipes.
class Program {
public:
    // If either pipe cannot be made, the constructor returns before spawning and pid_ stays -1, so
    // running() reports false.
    explicit Program(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& extra_environment = {}) {
        int in[2];
        int err[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child; the descriptors duplicated onto
        // 0 and 2 by the file actions do not carry the flag, so only those survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child reads the read end of `in` as standard input and writes standard error into
        // `err`; its standard output is inherited unchanged.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // argv[0] is also the path handed to posix_spawn, which does not search PATH, so the
        // binary must exist at exactly that path.
        std::vector<std::string> all = {server_binary()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // The argv pointers point into the strings of `all`, which stay alive until posix_spawn
        // has returned.
        for (std::string& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> environment = extra_environment;
        for (char** entry = environ; *entry; ++entry) {
            environment.emplace_back(*entry);  // later duplicates lose to the extra ones
        }
        std::vector<char*> envp;
        for (std::string& entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        // A spawn failure resets pid_ to -1, so running() is false and the destructor sends no
        // signal.
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        // The parent closes the child's pipe ends so that its reads of standard error hit
        // end-of-file once the child exits, and so that close_stdin() really gives the child
        // end-of-file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(err[1]);
        // The parent keeps only the write end of the child's input and the read end of its error
        // output.
        stdin_ = in[1];
        stderr_ = err[0];
    }

    // A child never reaped by wait_exit is killed and reaped here, so a failed assertion leaves
    // neither a running server nor a zombie behind.
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        close_stdin();
        ::close(stderr_);
    }

    // This only tells whether the spawn succeeded; it says nothing about whether the child is
    // still alive.
    bool running() const { return pid_ > 0; }
    bool send_signal(int number) const { return ::kill(pid_, number) == 0; }
    int stdin_fd() const { return stdin_; }
    // Setting the descriptor to -1 makes a second call, including the one from the destructor, do
    // nothing.
    void close_stdin() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

    // Reads standard error until it holds `text` followed by `until` (or the time is up,
    // or the pipe ends). Returns what lies between them, or nullopt.
    std::optional<std::string> wait_for(const std::string& text, const std::string& until = "",
                                        int timeout_ms = kPatience) {
        // text_ keeps everything read so far and each pass searches it from the start, so the
        // first occurrence always wins and a later call also finds text read by an earlier one.
        const std::uint32_t start = monotonic_ms();
        for (;;) {
            const auto at = text_.find(text);
            if (at != std::string::npos) {
                // The end marker is searched only after `text`. An empty `until` matches right
                // there, so the call returns "" as soon as `text` appears.
                const auto end = text_.find(until, at + text.size());
                if (end != std::string::npos) {
                    return text_.substr(at + text.size(), end - at - text.size());
                }
            }
            // The time left is recomputed on each pass, so several reads together wait at most
            // timeout_ms. The unsigned subtraction stays correct across a wrap of monotonic_ms.
            const int left = timeout_ms - static_cast<int>(monotonic_ms() - start);
            pollfd p{stderr_, POLLIN, 0};
            // A time-out or a poll error ends the wait with nullopt.
            if (left <= 0 || ::poll(&p, 1, left) <= 0) {
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t n = ::read(stderr_, buffer, sizeof buffer);
            // A return of 0 means every writer of the pipe has closed it, so `text` can no longer
            // arrive.
            if (n <= 0) {
                return std::nullopt;
            }
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Returns 0 when the listening line never appears; the tests treat only a value above 0 as a
    // bound port.
    int port() {
        const auto digits = wait_for("listening on 127.0.0.1:", "\n");
        return digits ? std::atoi(digits->c_str()) : 0;
    }

    // Waits for the exit; the exit status, or -1 when it did not end in time.
    int wait_exit(int timeout_ms = kPatience) {
        // waitpid uses WNOHANG, checked every 20 ms, so the wait can give up after timeout_ms
        // instead of blocking forever.
        const std::uint32_t start = monotonic_ms();
        while (monotonic_ms() - start < static_cast<std::uint32_t>(timeout_ms)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                // Marking the child as reaped stops the destructor from signalling a pid that may
                // already belong to another process.
                exited_ = true;
                // Lines written just before the exit may still sit in the pipe, so they are read
                // in before the status is returned.
                drain();
                // Death by a signal maps to 128 plus its number, as shells report it: SIGKILL (9)
                // gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // A child still running after the wait is left to the destructor to kill.
        return -1;
    }

    const std::string& stderr_text() const { return text_; }

private:
    // Collects what is left on standard error after the exit.
    void drain() {
        // Reading stops at end-of-file, on an error, or after one second with nothing new to read.
        pollfd p{stderr_, POLLIN, 0};
        char buffer[4096];
        while (::poll(&p, 1, 1000) > 0) {
            const ssize_t n = ::read(stderr_, buffer, sizeof buffer);
            if (n <= 0) {
                return;
            }
            text_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // -1 means no child was started.
    pid_t pid_ = -1;
    bool exited_ = false;
    // Both descriptors hold -1 when absent or already closed.
    int stdin_ = -1;
    int stderr_ = -1;
    // Everything read from standard error so far; it only grows.
    std::string text_;
};

// The password is written followed by a newline. chmod runs afterwards, so the mode is exactly
// `mode` whatever the umask.
std::string password_file(const std::string& password, mode_t mode) {
    const std::string path = temp_path("server-password");
    std::ofstream(path) << password << "\n";
    ::chmod(path.c_str(), mode);
    return path;
}

// Command-line mistakes are expected to exit with 2 and password-file problems with 1. /dev/null
// opens fine but has an empty first line.
TEST(ServerProgram, RefusesToStartWithoutAUsablePasswordFile) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{"--video", "test"}, 2, "--password-file is required"},
        {{"--password-file", "/nonexistent/password"}, 1, "cannot open password file"},
        {{"--password-file", "/dev/null"}, 1, "empty first line"},
        {{"--bogus", "1"}, 2, "unknown option --bogus"},
    };
    // Each case runs in a fresh process that is expected to exit by itself.
    for (const Case& c : cases) {
        Program program(c.arguments);
        ASSERT_TRUE(program.running());
        EXPECT_EQ(program.wait_exit(), c.status) << c.message;
        EXPECT_NE(program.stderr_text().find(c.message), std::string::npos)
            << program.stderr_text();
    }
}

// A sound input that cannot be read is refused before the server listens, with the file's
// name and the reason, instead of failing when a client first asks for sound.
TEST(ServerProgram, RefusesAnUnreadableSoundFileAtStartUp) {
    const std::string secret = password_file("camera-secret", 0600);
    const std::string noise = temp_path("not-sound.wav");
    std::ofstream(noise) << "this is not a sound file";
    const std::string missing = temp_path("missing.flac");
    // 50 Hz is beyond what the resampler converts to a stream's rate.
    const std::string slow = temp_path("slow.wav");
    // 100 zero bytes written as 50 Hz mono: a file that reads correctly but whose rate cannot be
    // used.
    const std::vector<std::uint8_t> silence(100, 0);
    ASSERT_TRUE(write_sound_file(slow, {50, 1}, silence.data(), silence.size(), nullptr));
    for (const std::string& argument : {"file:" + noise, "wav:" + missing, "file:" + slow}) {
        Program program({"--listen", "127.0.0.1:0", "--password-file", secret, "--audio-in",
                         argument, "--audio-out", "null"});
        ASSERT_TRUE(program.running());
        EXPECT_EQ(program.wait_exit(), 1) << argument;
        const std::string& text = program.stderr_text();
        // The expected text names the part after the first colon: "wav:/tmp/x" must give
        // "--audio-in: /tmp/x: ".
        EXPECT_NE(text.find("--audio-in: " + argument.substr(argument.find(':') + 1) + ": "),
                  std::string::npos)
            << text;
        // The refusal must come before the port is bound.
        EXPECT_EQ(text.find("listening on"), std::string::npos) << text;
    }
    std::filesystem::remove(noise);
    std::filesystem::remove(slow);
    std::filesystem::remove(secret);
}

TEST(ServerProgram, ServesTheTestPatternAndStopsOnSigterm) {
    // Mode 0644 makes the file readable by others; the server only warns about this and still
    // starts.
    const std::string secret = password_file("camera-secret", 0644);
    Program program({"--listen", "127.0.0.1:0", "--password-file", secret, "--video", "test",
                     "--audio-in", "none", "--audio-out", "null"});
    ASSERT_TRUE(program.running());
    EXPECT_TRUE(program.wait_for("can be read by others (chmod o-r "));
    const int port = program.port();
    ASSERT_GT(port, 0) << program.stderr_text();
    {
        TestClient client(port);
        ASSERT_TRUE(client.hello());
        // Differing only in the case of the last letter, this attempt shows that a near miss is
        // denied.
        EXPECT_FALSE(client.login("camera-secreT"));
        ASSERT_TRUE(client.login("camera-secret"));
        ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(0)));
        ASSERT_TRUE(
            client.send(kClassVidS, kKindStrt, build_video_format({0, 0x47504A4D, 24, 320, 240})));
        const auto frame = client.expect(kClassVidS, kKindFram);
        ASSERT_TRUE(frame);
        std::int32_t width = 0;
        std::int32_t height = 0;
        EXPECT_TRUE(decode_jpeg_frame(frame->payload.data(), frame->payload.size(), width, height));
        EXPECT_EQ(width, 320);
    }
    // Waiting for the disconnect line before SIGTERM makes the log assertions below independent of
    // timing.
    EXPECT_TRUE(program.wait_for("client 1 127.0.0.1:", ": disconnected"));
    ASSERT_TRUE(program.send_signal(SIGTERM));
    EXPECT_EQ(program.wait_exit(), 0);
    const std::string& log = program.stderr_text();
    EXPECT_NE(log.find("stopping on SIGTERM"), std::string::npos);
    EXPECT_NE(log.find("login denied"), std::string::npos);
    EXPECT_NE(log.find("login granted"), std::string::npos);
    // The log never holds the password.
    EXPECT_EQ(log.find("camera-secret"), std::string::npos);
    std::filesystem::remove(secret);
}

TEST(ServerProgram, PassesMjpegFromStandardInputThroughAndStopsOnSigint) {
    const std::string secret = password_file("pipe", 0600);
    // "mjpeg:-" makes the server read its pictures from standard input, which the test writes
    // through stdin_fd().
    Program program({"--listen", "127.0.0.1:0", "--password-file", secret, "--video", "mjpeg:-",
                     "--audio-in", "none", "--audio-out", "null"});
    ASSERT_TRUE(program.running());
    const int port = program.port();
    ASSERT_GT(port, 0) << program.stderr_text();
    TestClient client(port);
    ASSERT_TRUE(client.hello_and_login("pipe"));
    ASSERT_TRUE(client.send(kClassVidS, kKindRqLs));
    const auto list = parse_video_device_list(client.expect(kClassVidS, kKindList)->payload);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0], "MJPEG standard input");
    ASSERT_TRUE(client.send(kClassVidS, kKindConn, build_device_index(0)));
    // A first field of 1 asks for pass-through, as start_request in the session tests builds it; a
    // size of 0 by 0 leaves the pictures at their own size.
    ASSERT_TRUE(client.send(kClassVidS, kKindStrt, build_video_format({1, 0x47504A4D, 24, 0, 0})));
    ASSERT_TRUE(client.expect(kClassVidS, kKindBgin));

    // Pictures written to the pipe one at a time arrive unchanged.
    for (int i = 0; i < 3; ++i) {
        // A flat 48x32 picture whose value is 0, 70 or 140, so the three pictures differ.
        std::vector<std::uint8_t> rgb(48 * 32 * 3, static_cast<std::uint8_t>(70 * i));
        const auto image = encode_jpeg_rgb(rgb.data(), 48, 32, 70);
        ASSERT_EQ(::write(program.stdin_fd(), image.data(), image.size()),
                  static_cast<ssize_t>(image.size()));
        const auto frame = client.expect(kClassVidS, kKindFram);
        ASSERT_TRUE(frame) << i;
        // In pass-through the frame's bytes must equal exactly the bytes written to the pipe.
        EXPECT_EQ(frame->payload, image) << i;
    }
    ASSERT_TRUE(program.send_signal(SIGINT));
    EXPECT_EQ(program.wait_exit(), 0);
    EXPECT_NE(program.stderr_text().find("stopping on SIGINT"), std::string::npos);
    std::filesystem::remove(secret);
}

// Upward zero crossings per second.
double frequency_of(const std::vector<std::int16_t>& samples, int sample_rate) {
    // At 11025 Hz, half a second (5512 samples) of a 330 Hz tone has about 165 upward crossings,
    // and 165 * 11025 / 5512 gives about 330.
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        crossings += samples[i - 1] < 0 && samples[i] >= 0;
    }
    return static_cast<double>(crossings) * sample_rate / static_cast<double>(samples.size());
}

// The default sound devices through PortAudio, with ALSA's default device made a pair of
// files by a HOME of the test's own: what the server plays lands in one file, what the
// other holds is what its microphone hears.
TEST(ServerProgram, DefaultSoundDevicesWorkBothWays) {
    // mkdtemp replaces the XXXXXX in the array itself, which then holds the new directory's name.
    char pattern[] = "/tmp/vantik-server-alsa-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path home = pattern;
    const std::filesystem::path played = home / "played.raw";
    const std::filesystem::path heard = home / "heard.raw";
    {
        std::ofstream asoundrc(home / ".asoundrc");
        // Through ALSA's asym and file plugins, playback is copied raw into played.raw, while
        // capture reads its input from heard.raw.
        asoundrc << "pcm.!default {\n type asym\n"
                 << " playback.pcm { type file slave.pcm { type null } file \"" << played.string()
                 << "\" format \"raw\" }\n"
                 << " capture.pcm { type file slave.pcm { type null } file \"/dev/null\" infile \""
                 << heard.string() << "\" }\n}\n";
        std::vector<std::int16_t> microphone;
        double phase = 0;
        // Four seconds of a 330 Hz mono tone at 11025 Hz serve as what the microphone hears.
        generate_tone(11025, 1, 330.0, phase, 11025 * 4, microphone);
        // Each sample takes two bytes, hence size() * 2.
        std::ofstream(heard, std::ios::binary)
            .write(reinterpret_cast<const char*>(microphone.data()),
                   static_cast<std::streamsize>(microphone.size() * 2));
    }
    const std::string secret = password_file("sound", 0600);
    Program program({"--listen", "127.0.0.1:0", "--password-file", secret, "--audio-in", "default",
                     "--audio-out", "default"},
                    {"HOME=" + home.string(), "ALSA_CONFIG_PATH=" + (home / ".asoundrc").string()});
    const int port = program.port();
    ASSERT_GT(port, 0) << program.stderr_text();
    TestClient client(port);
    ASSERT_TRUE(client.hello_and_login("sound"));

    // Microphone to client.
    ASSERT_TRUE(client.send(kClassARxS, kKindOpen, build_stream_request({-1, 11025, 1})));
    const auto start = client.expect(kClassARxS, kKindBgin);
    ASSERT_TRUE(start) << program.stderr_text();
    AdpcmState in_state;
    std::vector<std::int16_t> received;
    // At least half a second of sound is collected: 5512 samples.
    while (received.size() < 11025 / 2) {
        const auto block = client.expect(kClassARxS, kKindData);
        ASSERT_TRUE(block);
        // Each ADPCM byte holds two 4-bit samples, so a block of n bytes decodes to 2n samples.
        std::vector<std::int16_t> pcm(block->payload.size() * 2);
        adpcm_decode(1, block->payload.data(), block->payload_length(), in_state, pcm.data());
        received.insert(received.end(), pcm.begin(), pcm.end());
    }
    EXPECT_NEAR(frequency_of(received, 11025), 330.0, 15.0);
    ASSERT_TRUE(client.send(kClassARxS, kKindClos));
    ASSERT_TRUE(client.expect(kClassARxS, kKindEnd));

    // Client to speaker: blocks sent at their own pace are played in order.
    ASSERT_TRUE(client.send(kClassATxS, kKindOpen, build_stream_request({-1, 11025, 1})));
    ASSERT_TRUE(client.expect(kClassATxS, kKindBgin));
    AdpcmState encoder;
    AdpcmState decoder;
    double phase = 0;
    std::vector<std::int16_t> expected;
    for (int i = 0; i < 20; ++i) {
        std::vector<std::int16_t> pcm;
        // A block of 706 samples at 11025 Hz lasts about 64 ms. The 60 ms pause sends the blocks a
        // little faster than they play, so playback never starves.
        generate_tone(11025, 1, 550.0, phase, 706, pcm);
        // 706 samples code into 353 bytes; the encoder is given the length of its input in bytes
        // (samples * 2).
        Bytes adpcm(pcm.size() / 2);
        adpcm_encode(1, pcm.data(), static_cast<std::uint32_t>(pcm.size() * 2), encoder,
                     adpcm.data());
        // A decoder starting from zero, like the server's, gives the exact samples the server
        // should play.
        std::vector<std::int16_t> decoded(adpcm.size() * 2);
        adpcm_decode(1, adpcm.data(), static_cast<std::uint32_t>(adpcm.size()), decoder,
                     decoded.data());
        expected.insert(expected.end(), decoded.begin(), decoded.end());
        ASSERT_TRUE(client.send(kClassATxS, kKindData, adpcm));
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    ASSERT_TRUE(client.send(kClassATxS, kKindClos));
    ASSERT_TRUE(client.expect(kClassATxS, kKindEnd));
    ASSERT_TRUE(program.send_signal(SIGTERM));
    EXPECT_EQ(program.wait_exit(), 0);

    // The file is read only after the server has exited, so all of the playback has been written
    // to it.
    std::ifstream file(played, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
    // The device may put silence around the stream; the stream itself is intact.
    const auto* wanted = reinterpret_cast<const char*>(expected.data());
    // The played samples must appear as one contiguous run of bytes somewhere in the file.
    const auto found =
        std::search(bytes.begin(), bytes.end(), wanted, wanted + expected.size() * 2);
    EXPECT_NE(found, bytes.end()) << bytes.size() << " bytes played";
    std::filesystem::remove_all(home);
    std::filesystem::remove(secret);
}

// A server killed while a client's sound is being written leaves a readable WAV file
// holding what had been written: its header is kept valid all along.
TEST(ServerProgram, SoundFileIsReadableAfterSigkill) {
    const std::string folder = temp_path("server-killed");
    std::filesystem::create_directories(folder);
    const std::string secret = password_file("kill", 0600);
    Program program({"--listen", "127.0.0.1:0", "--password-file", secret, "--audio-in", "none",
                     "--audio-out", "wav:" + folder + "/rec.wav"});
    const int port = program.port();
    ASSERT_GT(port, 0) << program.stderr_text();
    TestClient client(port);
    ASSERT_TRUE(client.hello_and_login("kill"));
    ASSERT_TRUE(client.send(kClassATxS, kKindOpen, build_stream_request({-1, 22050, 1})));
    ASSERT_TRUE(client.expect(kClassATxS, kKindBgin));
    // 22050 * 64 / 1000 / 2 = 705 bytes, which decode to 1410 samples, about 64 ms.
    const Bytes block(22050 * 64 / 1000 / 2, 0x35);  // 64 ms of coded sound
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(client.send(kClassATxS, kKindData, block));
    }
    // A request answered after the blocks: they have all been written by then.
    ASSERT_TRUE(client.send(kClassATxS, kKindDsRq));
    ASSERT_TRUE(client.expect(kClassATxS, kKindDevs));
    // SIGKILL gives the server no chance to finish the file, so the header must already be valid.
    ASSERT_TRUE(program.send_signal(SIGKILL));
    // 128 + 9 = 137.
    EXPECT_EQ(program.wait_exit(), 128 + SIGKILL);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files.push_back(entry.path().string());
    }
    ASSERT_EQ(files.size(), 1u);
    SoundFormat format;
    std::vector<std::uint8_t> written;
    std::string error;
    ASSERT_TRUE(read_sound_file(files[0], {}, format, written, &error)) << error;
    EXPECT_EQ(format.sample_rate, 22050u);
    // 10 blocks * 705 bytes * 2 samples per byte * 2 bytes per sample gives 28200 bytes.
    EXPECT_EQ(written.size(), 10 * block.size() * 2 * 2);
    std::filesystem::remove_all(folder);
    std::filesystem::remove(secret);
}

}  // namespace
}  // namespace vantik::testing
