// Feeds a byte stream to receive_message through a socket pair: the fuzzer's bytes are
// what the peer wrote before closing its end. Each message must arrive whole or fail
// cleanly; the loop stops at the first failure as the connection engine does.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/protocol/catalogue.h"
#include "core/protocol/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Small enough to sit in the socket buffer at once, so no writer thread is needed.
    if (size > 64 * 1024) {
        return 0;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return 0;
    }
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = send(fds[1], data + written, size - written, 0);
        if (n <= 0) {
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    close(fds[1]);

    auto transport = vantik::transport_adopt(fds[0], vantik::ipv4_address(0x7F000001), 57011);
    // As the client takes a server's messages.
    transport->payload_limit = vantik::server_payload_limit;
    vantik::Message message;
    while (vantik::receive_message(*transport, message)) {
    }
    vantik::transport_close(std::move(transport));
    return 0;
}
