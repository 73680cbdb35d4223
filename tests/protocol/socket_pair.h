/*
 * SocketPair owns both descriptors of a Unix stream pair. The Transport adopts one end, and the
 * test drives the other directly with write, read, shutdown and close, while unread_by_transport
 * peeks at the Transport's side to see what it left in the socket. header_bytes lays a message
 * header out byte by byte without the Transport's own code, so tests can feed it exact wire data
 * or compare what it wrote.
 */
#pragma once
// Test fixture pieces: a connected stream socket pair with the Transport under test on
// one end and a scripted peer that reads and writes exact bytes on the other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/protocol/byte_order.h"
#include "core/protocol/fourcc.h"
#include "core/protocol/transport.h"

namespace vantik::test {

using Bytes = std::vector<std::uint8_t>;

struct SocketPair {
    std::unique_ptr<Transport> transport;
    int peer = -1;

    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair failed";
            return;
        }
        // The Transport gets fds[0] and the peer keeps fds[1]. A failed socketpair leaves
        // transport null and peer at -1.
        transport = transport_adopt(fds[0], ipv4_address(0x7F000001), 0);
        peer = fds[1];
    }
    ~SocketPair() {
        transport_close(std::move(transport));
        close_peer();
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    void write(const Bytes& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // MSG_NOSIGNAL makes a write to a closed end return an error instead of raising
            // SIGPIPE; ASSERT_GT then fails the test and leaves the loop.
            ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << "peer write failed";
            done += static_cast<std::size_t>(n);
        }
    }
    // Exactly n bytes, or fewer when the stream ends first.
    Bytes read(std::size_t n) const {
        Bytes bytes(n);
        std::size_t done = 0;
        while (done < n) {
            ssize_t got = ::recv(peer, bytes.data() + done, n - done, 0);
            // Zero means the stream has ended and a negative value means an error; either way the
            // bytes gathered so far are returned, possibly none.
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
        return bytes;
    }
    // Bytes written by the peer that the transport has not read.
    std::size_t unread_by_transport() const {
        std::uint8_t scratch[4096];
        // Peeks without consuming or blocking, so the count is at most 4096 and 0 when nothing is
        // waiting.
        ssize_t n = ::recv(transport->sock, scratch, sizeof scratch, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    void end_peer_writes() const { ::shutdown(peer, SHUT_WR); }
    void close_peer() {
        if (peer >= 0) {
            ::close(peer);
            peer = -1;
        }
    }
};

inline Bytes header_bytes(const char (&class_code)[5], const char (&kind_code)[5],
                          std::uint32_t sequence, std::uint32_t payload_length,
                          std::uint32_t uncompressed_length = 0,
                          std::uint32_t magic = kMessageMagic) {
    Bytes header(kHeaderSize);
    // The magic is big-endian at offset 0 and the codes sit at 4 and 8. Sequence, payload length
    // and uncompressed length follow little-endian at 12, 16 and 20, giving kHeaderSize bytes.
    store_be32(header.data(), magic);
    for (int i = 0; i < 4; ++i) {
        header[4 + i] = static_cast<std::uint8_t>(class_code[i]);
        header[8 + i] = static_cast<std::uint8_t>(kind_code[i]);
    }
    store_le32(header.data() + 12, sequence);
    store_le32(header.data() + 16, payload_length);
    store_le32(header.data() + 20, uncompressed_length);
    return header;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace vantik::test
