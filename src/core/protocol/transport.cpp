#include "core/protocol/transport.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "core/protocol/byte_order.h"

namespace vantik {

namespace {

// The header and the payload leave in separate sends; without TCP_NODELAY Nagle's
// algorithm and delayed acknowledgements could hold the payload back. It fails
// harmlessly on sockets that are not TCP (test socket pairs).
void set_no_delay(int sock) {
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Sends n bytes in calls of at most kMaxChunk bytes. Every accepted byte is counted
// at once, so the bytes of a transfer that fails half-way stay counted.
bool send_all(Transport& transport, const std::uint8_t* data, std::size_t n) {
    std::size_t moved = 0;
    while (moved < n) {
        std::size_t step = std::min(n - moved, kMaxChunk);
        ssize_t result = ::send(transport.sock, data + moved, step, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        transport.bytes_sent += static_cast<std::uint32_t>(result);
        moved += static_cast<std::size_t>(result);
    }
    return true;
}

// Receives exactly n bytes in calls of at most kMaxChunk bytes; an end of stream or an
// error fails the whole transfer. Counts as send_all does.
bool receive_all(Transport& transport, std::uint8_t* data, std::size_t n) {
    std::size_t moved = 0;
    while (moved < n) {
        std::size_t step = std::min(n - moved, kMaxChunk);
        ssize_t result = ::recv(transport.sock, data + moved, step, 0);
        if (result < 0 && errno == EINTR) {
            continue;
        }
        if (result <= 0) {
            return false;
        }
        transport.bytes_received += static_cast<std::uint32_t>(result);
        moved += static_cast<std::size_t>(result);
    }
    return true;
}

// A blocking connect interrupted by a signal goes on in the background; wait for it
// and take its outcome.
bool finish_interrupted_connect(int sock) {
    pollfd entry{sock, POLLOUT, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) {
        return false;
    }
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

}  // namespace

std::unique_ptr<Transport> transport_connect(const IpAddress& address, int port) {
    sockaddr_storage peer{};
    const socklen_t peer_length = to_socket_address(address, port, peer);
    if (peer_length == 0) {
        return nullptr;
    }
    int sock = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (sock < 0) {
        return nullptr;
    }
    int result = ::connect(sock, reinterpret_cast<const sockaddr*>(&peer), peer_length);
    bool connected = result == 0 || (errno == EINTR && finish_interrupted_connect(sock));
    if (!connected) {
        ::close(sock);
        return nullptr;
    }
    return transport_adopt(sock, address, port);
}

std::unique_ptr<Transport> transport_adopt(int sock, const IpAddress& address, int port) {
    set_no_delay(sock);
    auto transport = std::make_unique<Transport>();
    transport->sock = sock;
    transport->address = address;
    transport->port = port;
    return transport;
}

void transport_close(std::unique_ptr<Transport> transport) {
    if (!transport) {
        return;
    }
    ::shutdown(transport->sock, SHUT_WR);
    ::close(transport->sock);
}

bool transport_wait_readable(const Transport& transport, int milliseconds) {
    constexpr int kLongestWait = 2147483;
    milliseconds = std::clamp(milliseconds, 0, kLongestWait);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    pollfd entry{transport.sock, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, milliseconds);
        if (ready >= 0 || errno != EINTR) {
            // An end of stream or a socket error also makes the socket readable: the
            // next receive then reports it.
            return ready == 1 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        milliseconds = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
}

bool send_message(Transport& transport, const OutgoingMessage& message) {
    if (message.payload.size() > UINT32_MAX) {
        return false;  // cannot be framed
    }
    auto length = static_cast<std::uint32_t>(message.payload.size());
    const std::uint8_t* body = message.payload.data();
    std::uint32_t body_length = length;
    std::uint32_t uncompressed_length = 0;

    // Compression is kept only when it saves at least one byte: the output buffer is
    // one byte shorter than the payload, and zlib fails when the result does not fit.
    std::unique_ptr<std::uint8_t[]> scratch;
    if (transport.compression_off == 0 && length >= kCompressFrom) {
        scratch.reset(new (std::nothrow) std::uint8_t[length - 1]);
        uLongf packed = length - 1;
        if (scratch && compress2(scratch.get(), &packed, body, length, 6) == Z_OK) {
            body = scratch.get();
            body_length = static_cast<std::uint32_t>(packed);
            uncompressed_length = length;
        }
    }

    std::uint8_t header[kHeaderSize];
    store_be32(header, kMessageMagic);
    store_be32(header + 4, message.class_code);
    store_be32(header + 8, message.kind_code);
    store_le32(header + 12, transport.send_sequence);
    store_le32(header + 16, body_length);
    store_le32(header + 20, uncompressed_length);

    if (!send_all(transport, header, kHeaderSize) || !send_all(transport, body, body_length)) {
        return false;
    }
    ++transport.send_sequence;
    return true;
}

bool receive_message(Transport& transport, Message& out) {
    out = Message{};
    std::uint8_t header[kHeaderSize];
    if (!receive_all(transport, header, kHeaderSize)) {
        return false;
    }
    // A wrong magic or sequence means the stream is out of step; nothing more is read.
    if (load_be32(header) != kMessageMagic ||
        load_le32(header + 12) != transport.receive_sequence) {
        return false;
    }
    std::uint32_t length = load_le32(header + 16);
    std::uint32_t uncompressed_length = load_le32(header + 20);
    // Refused before allocating: a peer must not make us allocate gigabytes.
    if (length > transport.max_payload || uncompressed_length > transport.max_payload) {
        return false;
    }

    Message message;
    message.class_code = load_be32(header + 4);
    message.kind_code = load_be32(header + 8);
    if (length > 0) {
        try {
            std::vector<std::uint8_t> received(length);
            if (!receive_all(transport, received.data(), length)) {
                return false;
            }
            if (uncompressed_length == 0) {
                message.payload = std::move(received);
            } else {
                // Accepted with the size zlib reports, as long as it fits the header's size.
                message.payload.resize(uncompressed_length);
                uLongf unpacked = uncompressed_length;
                if (uncompress(message.payload.data(), &unpacked, received.data(), length) !=
                    Z_OK) {
                    return false;
                }
                message.payload.resize(unpacked);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    ++transport.receive_sequence;
    out = std::move(message);
    return true;
}

bool send_simple_message(Transport& transport, FourCC class_code, FourCC kind_code) {
    return send_message(transport, OutgoingMessage{class_code, kind_code, {}});
}

}  // namespace vantik
