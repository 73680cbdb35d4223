// The real vantik-server with every client slot taken: most clients misbehave (garbage,
// a message stalled half-way, wrong passwords, streams never read) while one good client
// watches video. The good client receives every frame in order throughout, the hostile
// ones are turned away, and the server still logs a newcomer in. (How its frame rate holds
// up under such a siege is measured by scripts/siege.py, a benchmark.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <thread>

#include "cli/cli_process.h"
#include "core/protocol/catalogue.h"
#include "core/protocol/handshake.h"
#include "core/protocol/transport.h"
#include "faults/faults_support.h"

namespace vantik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CliProcess;
using testing::TempDir;

constexpr char kPassword[] = "under fire";
const IpAddress kLoopback = ipv4_address(0x7F000001);
constexpr int kClients = 32;  // the server's default limit

// A TCP connection to the server from the IPv4 loopback address `from`, bound before it
// connects; null on failure.
std::unique_ptr<Transport> connect_from(const IpAddress& from, int port) {
    sockaddr_storage local{};
    const socklen_t local_length = to_socket_address(from, 0, local);
    sockaddr_storage server{};
    const socklen_t server_length = to_socket_address(kLoopback, port, server);
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&local), local_length) != 0 ||
        ::connect(sock, reinterpret_cast<sockaddr*>(&server), server_length) != 0) {
        if (sock >= 0) {
            ::close(sock);
        }
        return nullptr;
    }
    return transport_adopt(sock, kLoopback, port);
}

// A client made of the core protocol code, one message at a time.
class Client {
public:
    explicit Client(int port) : transport_(transport_connect(kLoopback, port)) {}
    Client(int port, const IpAddress& from) : transport_(connect_from(from, port)) {}
    ~Client() { transport_close(std::move(transport_)); }

    bool connected() const { return transport_ != nullptr; }
    Transport& transport() { return *transport_; }

    bool send(FourCC class_code, FourCC kind_code, const Bytes& payload = {}) {
        return send_message(*transport_, OutgoingMessage{class_code, kind_code, payload});
    }

    // The next message of this class and kind within `timeout`; others are skipped.
    std::optional<Message> expect(FourCC class_code, FourCC kind_code,
                                  std::chrono::milliseconds timeout = 15s) {
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            if (!transport_wait_readable(*transport_, 100)) {
                continue;
            }
            Message message;
            if (!receive_message(*transport_, message)) {
                return std::nullopt;
            }
            if (message.class_code == class_code && message.kind_code == kind_code) {
                return message;
            }
        }
        return std::nullopt;
    }

    bool hello() {
        return send(kClassConn, kKindPrev) && expect(kClassConn, kKindMedv).has_value();
    }

    // One login attempt after the hello: the answer, "Gran" or "Deny"; 0 for a lost link.
    FourCC authenticate(const std::string& password) {
        if (!send(kClassAuth, kKindAuRq)) {
            return 0;
        }
        const std::optional<Message> challenge = expect(kClassAuth, kKindChal);
        if (!challenge) {
            return 0;
        }
        const std::optional<Challenge> parsed = parse_challenge(challenge->payload);
        if (!parsed ||
            !send(kClassAuth, kKindResp, build_response(auth_response(password, *parsed)))) {
            return 0;
        }
        for (const auto until = Clock::now() + 15s; Clock::now() < until;) {
            if (!transport_wait_readable(*transport_, 100)) {
                continue;
            }
            Message message;
            if (!receive_message(*transport_, message)) {
                return 0;
            }
            if (message.class_code == kClassAuth) {
                return message.kind_code;
            }
        }
        return 0;
    }

    bool login(const std::string& password) {
        return hello() && authenticate(password) == kKindGran;
    }

    // Opens video device 0 and starts a small stream.
    bool start_video() {
        return send(kClassVidS, kKindConn, build_device_index(0)) &&
               expect(kClassVidS, kKindConn) && send(kClassVidS, kKindSetQ, build_quality(50)) &&
               send(kClassVidS, kKindStrt,
                    build_video_format(VideoFormat{0, 0x47504A4D, 24, 160, 120})) &&
               expect(kClassVidS, kKindBgin);
    }

    // Receives until `frames` video frames came, answering nothing; false when the link
    // broke or they did not come within `limit`. The framing refuses any gap in the
    // sequence numbers, so a frame lost on the way ends the link.
    bool receive_frames(int frames, std::chrono::milliseconds limit = 60s) {
        for (const auto until = Clock::now() + limit; frames > 0 && Clock::now() < until;) {
            if (!transport_wait_readable(*transport_, 50)) {
                continue;
            }
            Message message;
            if (!receive_message(*transport_, message)) {
                return false;
            }
            frames -= message.class_code == kClassVidS && message.kind_code == kKindFram ? 1 : 0;
        }
        return frames <= 0;
    }

    // Frames received during `span`, answering nothing; nullopt when the link broke.
    std::optional<int> count_frames(std::chrono::milliseconds span) {
        int frames = 0;
        for (const auto until = Clock::now() + span; Clock::now() < until;) {
            if (!transport_wait_readable(*transport_, 50)) {
                continue;
            }
            Message message;
            if (!receive_message(*transport_, message)) {
                return std::nullopt;
            }
            frames += message.class_code == kClassVidS && message.kind_code == kKindFram ? 1 : 0;
        }
        return frames;
    }

private:
    std::unique_ptr<Transport> transport_;
};

// What a hostile client does, over and over until told to stop.
enum class Hostility { garbage, stalled_header, stalled_payload, wrong_password, never_reads };

void misbehave(Hostility kind, int port, unsigned seed, const std::atomic<bool>& stop) {
    std::mt19937 random(seed);
    // Each hostile client comes from an address of its own, as an attack from many hosts
    // would: the server lets only a few visitors in per address.
    const IpAddress from = ipv4_address(0x7F000001 + 1 + seed);
    while (!stop) {
        Client client(port, from);
        if (!client.connected()) {
            std::this_thread::sleep_for(50ms);
            continue;
        }
        switch (kind) {
            case Hostility::garbage: {
                Bytes noise(1 + random() % 4000);
                for (std::uint8_t& byte : noise) {
                    byte = static_cast<std::uint8_t>(random());
                }
                send_message(client.transport(), OutgoingMessage{kClassConn, kKindPrev, {}});
                ::send(client.transport().sock, noise.data(), noise.size(), MSG_NOSIGNAL);
                client.count_frames(200ms);  // until the server drops it, or a while
                std::this_thread::sleep_for(20ms);
                break;
            }
            case Hostility::stalled_header: {
                Bytes header = testing::raw_header(kClassConn, kKindPrev, 0, 0);
                ::send(client.transport().sock, header.data(), 11, MSG_NOSIGNAL);
                while (!stop && client.count_frames(200ms)) {
                }
                break;
            }
            case Hostility::stalled_payload: {
                if (client.login(kPassword)) {
                    Bytes bytes = testing::raw_header(kClassAux, kKindMsg,
                                                      client.transport().send_sequence, 5000);
                    bytes.resize(bytes.size() + 100, 'm');
                    ::send(client.transport().sock, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                }
                while (!stop && client.count_frames(200ms)) {
                }
                break;
            }
            case Hostility::wrong_password:
                // Guesses until the server hangs up.
                if (client.hello()) {
                    while (!stop && client.authenticate(
                                        "guess " + std::to_string(random() % 1000)) == kKindDeny) {
                    }
                }
                break;
            case Hostility::never_reads:
                if (client.login(kPassword) && client.start_video()) {
                    while (!stop) {
                        std::this_thread::sleep_for(50ms);
                    }
                }
                break;
        }
    }
}

TEST(ServerUnderLoad, GoodClientKeepsEveryFrameAmongHostileOnes) {
    TempDir dir;
    testing::write_file(dir.file("password"), std::string(kPassword) + "\n");
    CliProcess server(
        {"--listen", "127.0.0.1:0", "--password-file", dir.file("password"), "--video", "test",
         "--audio-in", "none", "--audio-out", "null", "--max-clients", std::to_string(kClients)},
        dir, "vantik-server");
    int port = 0;
    const std::string marker = "listening on 127.0.0.1:";
    testing::eventually([&] {
        const std::string err = server.err_so_far();
        const std::size_t at = err.find(marker);
        if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
            port = std::stoi(err.substr(at + marker.size()));
        }
        return port != 0;
    });
    ASSERT_NE(port, 0) << server.err_so_far();

    Client good(port);
    ASSERT_TRUE(good.connected());
    ASSERT_TRUE(good.login(kPassword));
    ASSERT_TRUE(good.start_video());
    ASSERT_TRUE(good.receive_frames(10));

    std::atomic<bool> stop{false};
    std::vector<std::thread> hostile;
    const Hostility kinds[] = {Hostility::garbage, Hostility::stalled_header,
                               Hostility::stalled_payload, Hostility::wrong_password,
                               Hostility::never_reads};
    for (int i = 0; i < kClients - 1; ++i) {
        hostile.emplace_back(misbehave, kinds[i % std::size(kinds)], port, static_cast<unsigned>(i),
                             std::cref(stop));
    }
    // The good client watches on until the server has turned hostile ones away for both
    // reasons, and for at least 90 more frames.
    const char* const turned_away[] = {"login denied (failure 1 of the link",
                                       "dropped: broken message"};
    const auto all_logged = [&] {
        const std::string log = server.err_so_far();
        return std::all_of(std::begin(turned_away), std::end(turned_away),
                           [&](const char* line) { return log.find(line) != std::string::npos; });
    };
    const auto watching_since = Clock::now();
    bool linked = good.receive_frames(90);
    for (const auto until = Clock::now() + 120s; linked && !all_logged() && Clock::now() < until;) {
        linked = good.receive_frames(10);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - watching_since).count();
    stop = true;
    for (std::thread& thread : hostile) {
        thread.join();
    }
    ASSERT_TRUE(linked) << "the good client lost its link or stopped receiving frames";
    std::printf("good client: every frame in order for %.1f s among %d hostile clients\n", seconds,
                kClients - 1);
    const std::string log = server.err_so_far();
    for (const char* line : turned_away) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // The server still serves: a newcomer logs in, the good client's stream goes on.
    Client newcomer(port);
    ASSERT_TRUE(newcomer.connected());
    EXPECT_TRUE(newcomer.login(kPassword));
    EXPECT_TRUE(good.receive_frames(10));

    server.terminate();
    const testing::CliResult result = server.wait(20000);
    EXPECT_EQ(result.status, 0) << result.err.substr(
        result.err.size() > 3000 ? result.err.size() - 3000 : 0);
}

}  // namespace
}  // namespace vantik
