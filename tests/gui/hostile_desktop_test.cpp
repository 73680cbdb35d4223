// The desktop client (driven_vantik: run_desktop_client as `vantik` runs it, on Qt's
// offscreen platform, its sound device a file) against hostile and stalled servers played
// by the scripted peer, one table of them. Each case checks what a person would see (boxes
// open at once, the video window on the screen), that closing and quitting end on time,
// and that the peak resident size stays within twice that of a run against an honest
// server. With VANTIK_DESKTOP_FIGURES set, the figures go as JSON to that file (for
// scripts/bench.sh).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "cli/cli_process.h"
#include "connection/scripted_peer.h"
#include "core/audio/audio_playback.h"
#include "core/codecs/jpeg_encode.h"
#include "core/protocol/catalogue.h"
#include "faults/faults_support.h"
#include "recording/media_probe.h"

namespace vantik {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedPeer;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "hostile";
constexpr auto kGenerous = 30s;  // every wait's bound: a busy machine must still pass

Bytes small_jpeg() {
    const Bytes rgb(64 * 48 * 3, 0x55);
    return encode_jpeg_rgb(rgb.data(), 64, 48, 75);
}

// An honest 9000 x 9000 JPEG of a few hundred KB, made once.
const Bytes& huge_jpeg() {
    static const Bytes jpeg = [] {
        Bytes grey(std::size_t{9000} * 9000);
        for (std::size_t i = 0; i < grey.size(); ++i) {
            grey[i] = static_cast<std::uint8_t>((i / 9000 / 500 + i % 9000 / 500) % 2 ? 200 : 40);
        }
        return encode_jpeg_gray(grey.data(), 9000, 9000, 30);
    }();
    return jpeg;
}

// Pictures a streaming server has sent so far.
std::atomic<int> g_streamed{0};

// The state line the driver prints, as fields.
using State = std::map<std::string, int>;

State parse_state(const std::string& line) {
    State state;
    std::size_t at = line.find(' ');
    while (at != std::string::npos) {
        const std::size_t equals = line.find('=', at);
        const std::size_t end = line.find(' ', at + 1);
        if (equals == std::string::npos) {
            break;
        }
        state[line.substr(at + 1, equals - at - 1)] = std::atoi(line.c_str() + equals + 1);
        at = end;
    }
    return state;
}

// A field of a state line; 0 when the line lacks it.
int field(const State& state, const std::string& name) {
    const auto found = state.find(name);
    return found == state.end() ? 0 : found->second;
}

// The driven desktop client in a folder of its own (files, HOME, runtime folder), with
// a phonebook of one contact for `port` whose password is saved.
class DrivenClient {
public:
    DrivenClient(const TempDir& dir, int port) : dir_(dir) {
        ::mkdir(dir.file("run").c_str(), 0700);
        testing::write_file(dir.file("vantik.csv"), "Hostile;127.0.0.1;" + std::to_string(port) +
                                                        ";" + kPassword + ";yes;0;50;0;0;0;0\n");
        // What is played goes to a file at the pace of a real device.
        testing::write_file(dir.file(".asoundrc"),
                            "pcm.!default {\n type asym\n playback.pcm { type file slave.pcm "
                            "{ type null } file \"/dev/null\" format \"raw\" }\n capture.pcm { "
                            "type file slave.pcm { type null } file \"/dev/null\" infile "
                            "\"/dev/zero\" }\n}\n");
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
            return;
        }
        const char* bin = std::getenv("VANTIK_BIN_DIR");
        const std::string program = std::string(bin != nullptr ? bin : ".") + "/driven_vantik";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(to_child[0], STDIN_FILENO);
            ::dup2(from_child[1], STDOUT_FILENO);
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
            ::setenv("HOME", dir.path().c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", dir.file("run").c_str(), 1);
            ::setenv("ALSA_CONFIG_PATH", dir.file(".asoundrc").c_str(), 1);
            ::execl(program.c_str(), "driven_vantik", dir.path().c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
    }
    ~DrivenClient() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (const int fd : {input_, output_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    void command(const std::string& text) {
        const std::string line = text + "\n";
        ASSERT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // Reads state lines until `wanted` holds for the newest, or the time-out.
    bool wait_for(const std::function<bool(const State&)>& wanted,
                  std::chrono::milliseconds timeout = kGenerous) {
        const Clock::time_point until = Clock::now() + timeout;
        for (;;) {
            if (!state_.empty() && wanted(state_)) {
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0 ||
                !read_line(static_cast<int>(std::min<long>(left.count(), 100)))) {
                if (Clock::now() >= until) {
                    return false;
                }
            }
        }
    }

    // The exit's wait status, or nullopt when the process did not end in time.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = kGenerous) {
        const Clock::time_point until = Clock::now() + timeout;
        while (Clock::now() < until) {
            sample_memory();
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            read_line(20);
        }
        return std::nullopt;
    }

    void signal(int number) { ::kill(pid_, number); }
    const std::string& folder() const { return dir_.path(); }

    // The highest of each state field seen so far.
    int most(const std::string& field) const {
        const auto found = most_.find(field);
        return found == most_.end() ? 0 : found->second;
    }
    int least(const std::string& field) const {
        const auto found = least_.find(field);
        return found == least_.end() ? 0 : found->second;
    }
    long peak_rss_kb() {
        sample_memory();
        return peak_rss_kb_;
    }

private:
    bool read_line(int timeout_ms) {
        sample_memory();
        pollfd readable{output_, POLLIN, 0};
        if (::poll(&readable, 1, timeout_ms) != 1) {
            return false;
        }
        char bytes[512];
        const ssize_t got = ::read(output_, bytes, sizeof bytes);
        if (got <= 0) {
            return false;
        }
        pending_.append(bytes, static_cast<std::size_t>(got));
        for (std::size_t end = pending_.find('\n'); end != std::string::npos;
             end = pending_.find('\n')) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.rfind("state ", 0) == 0) {
                state_ = parse_state(line);
                for (const auto& [field, value] : state_) {
                    most_[field] = std::max(most(field), value);
                    least_[field] =
                        least_.count(field) != 0 ? std::min(least_[field], value) : value;
                }
            }
        }
        return true;
    }

    void sample_memory() {
        if (pid_ > 0) {
            peak_rss_kb_ = std::max(peak_rss_kb_, testing::peak_rss_kb(pid_));
        }
    }

    const TempDir& dir_;
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
    State state_;
    std::map<std::string, int> most_;
    std::map<std::string, int> least_;
    long peak_rss_kb_ = 0;
};

void serve_login(ScriptedPeer& peer) {
    ASSERT_TRUE(peer.accept(kGenerous));
    ASSERT_TRUE(peer.login_with_password(kPassword));
    ASSERT_TRUE(peer.expect(kClassVidS, kKindRqLs));
    ASSERT_TRUE(peer.expect(kClassARxS, kKindDsRq));
    ASSERT_TRUE(peer.expect(kClassATxS, kKindDsRq));
    const std::vector<std::string> names{"cam"};
    peer.send(kClassVidS, kKindList, build_video_device_list(names));
    peer.send(kClassARxS, kKindDevs, build_input_device_list(names));
    peer.send(kClassATxS, kKindDevs, build_output_device_list(names));
}

// Opens the video window and starts the stream, as the server may at any time.
void serve_video_start(ScriptedPeer& peer) {
    peer.send(kClassVidS, kKindConn);
    peer.send(kClassVidS, kKindBgin);
}

// The newest text the client shows tells that everything sent before it was handled.
void serve_done(ScriptedPeer& peer) {
    peer.send_text(kClassAux, kKindMsg, "done");
}

// Waits, reading and dropping what comes, until the client closes the link or sends a
// message of `kind` (when given); the moment that happened, or nullopt.
std::optional<Clock::time_point> wait_link(ScriptedPeer& peer, std::optional<FourCC> kind = {}) {
    const Clock::time_point until = Clock::now() + kGenerous;
    while (Clock::now() < until) {
        std::optional<Message> message = peer.receive(100ms);
        if (message) {
            if (kind && message->kind_code == *kind) {
                return Clock::now();
            }
            continue;
        }
        if (peer.expect_closed(1ms)) {
            return Clock::now();
        }
    }
    return std::nullopt;
}

struct CaseRun {
    long peak_rss_kb = 0;
    double close_seconds = -1;  // from the user's close to the link's close; -1: none
    int most_boxes = 0;
    bool always_fits = true;
    std::optional<int> exit_status;
    bool quit_refused = false;  // the connection was still active after its window closed
    std::string files;          // the phonebook and settings after the end
};

// The part of a case the server plays (on its own thread), then the user's part.
struct Case {
    const char* name;
    // `ready` may be set early by a server that goes on serving until `closing`.
    std::function<void(ScriptedPeer&, std::atomic<bool>& ready, const std::atomic<bool>& closing)>
        serve;
    // Runs once the server says it is ready; returns when the connection should close.
    std::function<void(DrivenClient&)> use;
    // How the user ends the connection: "close-client", "close-video" (then the client
    // window), "quit" (the phonebook while logging in) or "sigterm".
    const char* ending;
    // Looks at the client's folder after the end.
    std::function<void(const TempDir&)> check;
};

CaseRun run_case(const Case& c) {
    TempDir dir;
    ScriptedPeer peer;
    peer.skip_keepalives = true;
    DrivenClient client(dir, peer.port());
    CaseRun run;
    std::atomic<bool> ready{false};
    std::atomic<bool> closing{false};
    std::optional<Clock::time_point> link_closed;
    Clock::time_point asked{};
    std::thread server([&] {
        c.serve(peer, ready, closing);
        ready = true;
        while (!closing) {
            std::this_thread::sleep_for(5ms);
        }
        const std::string ending = c.ending;
        link_closed =
            wait_link(peer, ending == "close-video" ? std::optional(kKindDisc) : std::nullopt);
        if (ending == "close-video") {
            peer.send(kClassVidS, kKindDisc);
            wait_link(peer);
        }
    });
    EXPECT_TRUE(client.wait_for([](const State& s) { return s.count("client") != 0; }));
    client.command("connect");
    EXPECT_TRUE(client.wait_for([&](const State&) { return ready.load(); }));
    if (c.use) {
        c.use(client);
    }
    const std::string ending = c.ending;
    asked = Clock::now();
    closing = true;
    if (ending == "sigterm") {
        client.signal(SIGTERM);
    } else if (ending == "quit") {
        client.command("quit");
    } else {
        client.command(ending);
    }
    run.exit_status = ending == "sigterm" || ending == "quit" ? client.wait_exit() : std::nullopt;
    server.join();
    if (link_closed) {
        run.close_seconds = std::chrono::duration<double>(*link_closed - asked).count();
    }
    if (!run.exit_status) {
        client.command("close-client");
        client.wait_for([](const State& s) { return field(s, "client") == 0; });
        client.command("quit");
        run.exit_status = client.wait_exit();
        if (!run.exit_status) {
            // Quitting was refused: the connection had not ended. A signal ends it all.
            run.quit_refused = true;
            client.signal(SIGTERM);
            run.exit_status = client.wait_exit();
        }
    }
    run.peak_rss_kb = client.peak_rss_kb();
    run.most_boxes = client.most("boxes");
    run.always_fits = client.least("fits") == 1;
    run.files = testing::read_file(dir.file("vantik.csv")) + "|" +
                testing::read_file(dir.file("vantik.ini"));
    if (c.check) {
        c.check(dir);
    }
    return run;
}

void expect_clean_exit(const CaseRun& run) {
    ASSERT_TRUE(run.exit_status.has_value()) << "the process did not end";
    EXPECT_TRUE(WIFEXITED(*run.exit_status)) << "wait status " << *run.exit_status;
    EXPECT_EQ(WEXITSTATUS(*run.exit_status), 0);
    EXPECT_NE(run.files.find("Hostile;127.0.0.1;"), std::string::npos) << run.files;
    EXPECT_NE(run.files.find("X position = "), std::string::npos) << "settings written";
}

TEST(HostileDesktop, EveryCaseEndsOnTimeWithBoundedBoxesAndMemory) {
    const Case honest{
        "honest server",
        [](ScriptedPeer& peer, std::atomic<bool>&, const std::atomic<bool>&) {
            serve_login(peer);
            serve_video_start(peer);
            for (int i = 0; i < 20; ++i) {
                peer.send(kClassVidS, kKindFram, small_jpeg());
            }
            serve_done(peer);
        },
        [](DrivenClient& client) {
            EXPECT_TRUE(client.wait_for([](const State& s) { return field(s, "msg") == 1; }));
        },
        "close-client", nullptr};
    const CaseRun yardstick = run_case(honest);
    expect_clean_exit(yardstick);
    ASSERT_GT(yardstick.peak_rss_kb, 0);

    const auto wait_done = [](DrivenClient& client) {
        EXPECT_TRUE(client.wait_for([](const State& s) { return field(s, "msg") == 1; }));
    };
    const Case cases[] = {
        {"a storm of 3000 server errors",
         [](ScriptedPeer& peer, std::atomic<bool>&, const std::atomic<bool>&) {
             serve_login(peer);
             for (int i = 0; i < 3000; ++i) {
                 peer.send_text(kClassAux, kKindErr, "storm " + std::to_string(i));
             }
             serve_done(peer);
         },
         wait_done, "close-client", nullptr},
        {"a 9000 x 9000 picture",
         [](ScriptedPeer& peer, std::atomic<bool>&, const std::atomic<bool>&) {
             serve_login(peer);
             serve_video_start(peer);
             peer.send(kClassVidS, kKindFram, huge_jpeg());
             peer.send(kClassVidS, kKindFram, small_jpeg());
             serve_done(peer);
         },
         wait_done, "close-client", nullptr},
        {"a 1280 x 960 stream on a smaller screen",
         [](ScriptedPeer& peer, std::atomic<bool>&, const std::atomic<bool>&) {
             serve_login(peer);
             serve_video_start(peer);
             const Bytes rgb(std::size_t{1280} * 960 * 3, 0x80);
             peer.send(kClassVidS, kKindFram, encode_jpeg_rgb(rgb.data(), 1280, 960, 50));
             serve_done(peer);
         },
         [](DrivenClient& client) {
             EXPECT_TRUE(client.wait_for([](const State& s) { return field(s, "msg") == 1; }));
             EXPECT_TRUE(client.wait_for([](const State& s) { return field(s, "video") == 1; }));
         },
         "close-client", nullptr},
        {"a stall in the middle of a frame, then the video window's close",
         [](ScriptedPeer& peer, std::atomic<bool>&, const std::atomic<bool>&) {
             serve_login(peer);
             serve_video_start(peer);
             serve_done(peer);
             const Bytes frame = small_jpeg();
             Bytes half = testing::raw_header(kClassVidS, kKindFram, peer.transport().send_sequence,
                                              static_cast<std::uint32_t>(frame.size()));
             half.insert(half.end(), frame.begin(), frame.begin() + 100);
             ASSERT_TRUE(peer.send_raw(half));
         },
         [](DrivenClient& client) {
             EXPECT_TRUE(client.wait_for(
                 [](const State& s) { return field(s, "msg") == 1 && field(s, "video") == 1; }));
         },
         "close-video", nullptr},
        {"a server that never challenges, then quitting",
         [](ScriptedPeer& peer, std::atomic<bool>&, const std::atomic<bool>&) {
             ASSERT_TRUE(peer.accept(kGenerous));
             ASSERT_TRUE(peer.expect(kClassConn, kKindPrev));
             ASSERT_TRUE(peer.send(kClassConn, kKindMedv));
             ASSERT_TRUE(peer.expect(kClassAuth, kKindAuRq));
             peer.send(kClassAux, kKindKpAl);
         },
         nullptr, "quit", nullptr},
        {"SIGTERM while recording, with boxes and a file dialog open",
         [](ScriptedPeer& peer, std::atomic<bool>& ready, const std::atomic<bool>& closing) {
             serve_login(peer);
             serve_video_start(peer);
             peer.send(kClassVidS, kKindFram, small_jpeg());
             peer.send_text(kClassAux, kKindErr, "open box");
             serve_done(peer);
             ready = true;
             while (!closing) {
                 peer.send(kClassVidS, kKindFram, small_jpeg());
                 ++g_streamed;
                 std::this_thread::sleep_for(40ms);
             }
         },
         [](DrivenClient& client) {
             EXPECT_TRUE(client.wait_for(
                 [](const State& s) { return field(s, "msg") == 1 && field(s, "video") == 1; }));
             // A fresh account: neither folder exists until the dialogs open in them.
             client.command("save-picture");
             EXPECT_TRUE(client.wait_for([](const State& s) { return field(s, "dialogs") == 1; }));
             client.command("answer " + client.folder() + "/shot.jpg");
             EXPECT_TRUE(client.wait_for([](const State& s) { return field(s, "dialogs") == 0; }));
             client.command("record");
             EXPECT_TRUE(client.wait_for([](const State& s) { return field(s, "dialogs") == 1; }));
             client.command("answer " + client.folder() + "/clip.mkv");
             EXPECT_TRUE(client.wait_for([](const State& s) { return field(s, "rec") == 1; }));
             // A few pictures into the file (a file of one picture is another matter).
             const int recorded_from = g_streamed;
             EXPECT_TRUE(
                 client.wait_for([&](const State&) { return g_streamed >= recorded_from + 10; }));
             client.command("save-picture");  // this dialog stays open
             EXPECT_TRUE(client.wait_for([](const State& s) { return field(s, "dialogs") == 1; }));
         },
         "sigterm",
         [](const TempDir& dir) {
             struct stat info {};
             EXPECT_EQ(::stat(dir.file("Pictures").c_str(), &info), 0) << "no ~/Pictures";
             EXPECT_EQ(::stat(dir.file("Videos").c_str(), &info), 0) << "no ~/Videos";
             const Bytes jpeg = small_jpeg();
             EXPECT_EQ(testing::read_file(dir.file("shot.jpg")),
                       std::string(jpeg.begin(), jpeg.end()));
             // The recording was finished as it always is: it plays to its end.
             const nlohmann::json probe = testing::probe_media(dir.file("clip.mkv"));
             ASSERT_TRUE(probe.contains("streams")) << probe.dump();
             ASSERT_GE(probe["streams"].size(), 1u);
             EXPECT_EQ(probe["streams"][0].value("codec_name", ""), "mjpeg");
             EXPECT_EQ(testing::decode_errors(dir.file("clip.mkv")), "");
         }},
        {"closing while a sound stream of one-second blocks plays",
         [](ScriptedPeer& peer, std::atomic<bool>&, const std::atomic<bool>&) {
             serve_login(peer);
             // Forty seconds of sound at 4000 Hz in one-second blocks of ADPCM, at once:
             // more than the player gathers before it starts, so the device is playing
             // when the window closes.
             peer.send(kClassARxS, kKindBgin, build_stream_start(StreamParams{-1, 4000, 1}));
             const Bytes second(max_sound_block(4000, 1), 0);
             for (int i = 0; i < 40; ++i) {
                 peer.send(kClassARxS, kKindData, second);
             }
             serve_done(peer);
         },
         wait_done, "close-client", nullptr},
    };

    std::ofstream figures;
    if (const char* path = std::getenv("VANTIK_DESKTOP_FIGURES")) {
        figures.open(path);
        figures << "{\"honest\": {\"peak_rss_kb\": " << yardstick.peak_rss_kb
                << ", \"close_seconds\": " << yardstick.close_seconds << "}";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CaseRun run = run_case(c);
        std::printf("%-64s peak %6ld KiB (honest %ld), close %.3f s (honest %.3f), boxes %d\n",
                    c.name, run.peak_rss_kb, yardstick.peak_rss_kb, run.close_seconds,
                    yardstick.close_seconds, run.most_boxes);
        if (figures.is_open()) {
            figures << ", \"" << c.name << "\": {\"peak_rss_kb\": " << run.peak_rss_kb
                    << ", \"close_seconds\": " << run.close_seconds << "}";
        }
        expect_clean_exit(run);
        EXPECT_FALSE(run.quit_refused) << "the connection outlived its window";
        EXPECT_LE(run.most_boxes, 2) << "one box per title: the errors' and the last message's";
        EXPECT_TRUE(run.always_fits) << "the video window left the screen";
        EXPECT_LE(run.peak_rss_kb, 2 * yardstick.peak_rss_kb);
        EXPECT_GE(run.close_seconds, 0) << "the link was not closed";
    }
    if (figures.is_open()) {
        figures << "}\n";
    }
}

}  // namespace
}  // namespace vantik
