// Feeds one logged-in client's byte stream to a server session (the login itself is the
// visitors' loop's). The first byte chooses the form: even, the bytes are the raw stream
// after "Gran"; odd, the rest is a list of messages (class index, kind index, 16-bit
// length, payload) framed and sent once "Gran" has arrived. The harness reads whatever the
// session answers so it never stalls on a full socket.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "core/protocol/catalogue.h"
#include "server/session.h"
#include "server/video_source.h"

namespace {

using namespace vantik;

ServerContext& context() {
    static ServerContext* shared = [] {
        auto* made = new ServerContext;
        made->config.audio_in = "tone";
        made->config.audio_out = "null";
        made->config.message = "hello";
        made->config.cpu_interval_ms = 50;
        made->config.socket_timeout_ms = 200;
        made->config.log = [](const std::string&) {};
        made->feeds.push_back(std::make_unique<VideoFeed>(make_test_pattern_source()));
        return made;
    }();
    return *shared;
}

constexpr std::array<FourCC, 6> kClasses = {kClassConn, kClassAuth, kClassAux,
                                            kClassARxS, kClassATxS, kClassVidS};
constexpr std::array<FourCC, 16> kKinds = {
    kKindPrev, kKindZOn,  kKindZOff, kKindAuRq, kKindResp, kKindKpAl, kKindDsRq, kKindOpen,
    kKindData, kKindClos, kKindRqLs, kKindConn, kKindGetF, kKindSetQ, kKindStrt, kKindStop};

// Reads and drops everything waiting on `fd` for up to `ms` milliseconds.
void drain(int fd, int ms) {
    std::array<std::uint8_t, 65536> sink;
    pollfd entry{fd, POLLIN, 0};
    while (poll(&entry, 1, ms) == 1) {
        if (recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) {
            return;
        }
        ms = 0;
    }
}

// Reads until the session's "Gran".
bool granted(Transport& client) {
    Message answer;
    while (receive_message(client, answer)) {
        if (answer.class_code == kClassAuth && answer.kind_code == kKindGran) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 64 * 1024) {
        return 0;
    }
    ServerContext& shared = context();
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    auto served = transport_adopt(fds[0], ipv4_address(0x7F000001), 40000);
    std::atomic<bool> done{false};
    // The place a logged-in client holds; the session gives it back.
    shared.places_taken.fetch_add(1);
    std::thread session([&] {
        run_session(shared, *served, 1);
        done = true;
    });
    // Ends the client's side and reads until the session has gone.
    auto finish = [&](int fd) {
        shutdown(fd, SHUT_WR);
        while (!done) {
            drain(fd, 10);
        }
    };

    if ((data[0] & 1) == 0) {
        std::size_t written = 0;
        while (written + 1 < size) {
            const ssize_t n = send(fds[1], data + 1 + written, size - 1 - written, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            written += static_cast<std::size_t>(n);
            drain(fds[1], 0);
        }
        finish(fds[1]);
        close(fds[1]);
    } else {
        auto client = transport_adopt(fds[1], ipv4_address(0x7F000001), 57011);
        if (granted(*client)) {
            std::size_t at = 1;
            while (at + 4 <= size) {
                const FourCC class_code = kClasses[data[at] % kClasses.size()];
                const FourCC kind_code = kKinds[data[at + 1] % kKinds.size()];
                std::size_t length = data[at + 2] | (static_cast<std::size_t>(data[at + 3]) << 8);
                at += 4;
                length = std::min(length, size - at);
                if (!send_message(*client, {class_code, kind_code, {data + at, length}})) {
                    break;
                }
                at += length;
                drain(client->sock, 1);
            }
        }
        finish(client->sock);
        transport_close(std::move(client));
    }
    session.join();
    transport_close(std::move(served));
    return 0;
}
