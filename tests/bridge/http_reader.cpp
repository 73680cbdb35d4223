/*
 * Plain-socket test clients for the bridge, on loopback. http_get connects, sends one GET with
 * Connection: close, and collects bytes until the peer closes or the deadline passes; it then
 * splits the reply into status, head and body. MjpegViewer connects in its constructor and starts
 * a thread running run() only if the request went out. stop() sets the flag, joins that thread and
 * only then closes the socket, so the thread never polls a closed descriptor. A reading viewer
 * counts boundary lines in the stream; a stalled one keeps a 4096-byte receive buffer and only
 * watches for a hang-up.
 */
#include "bridge/http_reader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vantik::testing {

namespace {

// Returns a connected socket or -1, closing the socket when connect fails. A positive
// receive_buffer is set before connecting, and a failing setsockopt is ignored.
int connect_loopback(int port, int receive_buffer = 0) {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return -1;
    }
    if (receive_buffer > 0) {
        ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

// The whole request goes out in one send, and a partial write counts as failure. MSG_NOSIGNAL
// turns a write to a closed peer into an error return instead of a SIGPIPE that would end the test
// binary.
bool send_request(int sock, const std::string& path) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    return ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
}

// Bytes waiting within `timeout_ms`: >0 read, 0 closed, <0 nothing in time.
ssize_t read_some(int sock, char* buffer, std::size_t size, int timeout_ms) {
    pollfd fd{sock, POLLIN, 0};
    if (::poll(&fd, 1, timeout_ms) <= 0) {
        return -1;
    }
    const ssize_t n = ::recv(sock, buffer, size, 0);
    // recv errors are folded into 0, so callers treat them like a closed connection and stop
    // reading.
    return n < 0 ? 0 : n;
}

// Precedes each picture in the MJPEG body; the viewer's picture count is the number of these lines
// it sees.
constexpr char kBoundaryLine[] = "--vantikpicture\r\n";

}  // namespace

// status stays 0 when connecting or sending fails, or when the collected bytes don't start with
// "HTTP/1." or lack the blank line that ends the head.
HttpReply http_get(int port, const std::string& path, int timeout_ms) {
    HttpReply reply;
    const int sock = connect_loopback(port);
    if (sock < 0 || !send_request(sock, path)) {
        if (sock >= 0) {
            ::close(sock);
        }
        return reply;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::string all;
    char buffer[65536];
    // Reads in 200 ms slices until the peer closes (n == 0) or the deadline passes. Timeouts (n <
    // 0) just loop, so a server that never closes yields whatever had arrived by the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = read_some(sock, buffer, sizeof buffer, 200);
        if (n == 0) {
            break;
        }
        if (n > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(sock);
    const std::size_t end = all.find("\r\n\r\n");
    if (all.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) {
        return reply;
    }
    // The three status digits sit at offset 9, after "HTTP/1.x ". For example, "HTTP/1.1 200 OK"
    // gives 200.
    reply.status = std::stoi(all.substr(9, 3));
    reply.head = all.substr(0, end);
    // The body starts after the four-byte CRLF CRLF separator.
    reply.body = all.substr(end + 4);
    return reply;
}

MjpegViewer::MjpegViewer(int port, const std::string& path, bool reading) {
    // A stalled viewer asks for a 4096-byte receive buffer, so the server's writes to it back up
    // after little data.
    sock_ = connect_loopback(port, reading ? 0 : 4096);
    // Without a sent request no thread starts, so pictures() stays 0 and closed() stays false.
    if (sock_ >= 0 && send_request(sock_, path)) {
        thread_ = std::thread([this, reading] { run(reading); });
    }
}

MjpegViewer::~MjpegViewer() {
    stop();
}

// A second call finds the thread no longer joinable and sock_ at -1, so it does nothing.
void MjpegViewer::stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (sock_ >= 0) {
        ::close(sock_);
        sock_ = -1;
    }
}

void MjpegViewer::run(bool reading) {
    std::string window;  // unscanned bytes, so a boundary split over two reads is found
    char buffer[65536];
    while (!stop_) {
        if (!reading) {
            // Looks only whether the bridge has hung up, leaving the data where it is.
            pollfd fd{sock_, POLLRDHUP, 0};
            // POLLRDHUP reports the peer's shutdown without consuming queued data. The 100 ms wait
            // lets stop_ be rechecked at that pace.
            if (::poll(&fd, 1, 100) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                closed_ = true;
                return;
            }
            continue;
        }
        const ssize_t n = read_some(sock_, buffer, sizeof buffer, 100);
        if (n == 0) {
            closed_ = true;
            return;
        }
        if (n < 0) {
            continue;
        }
        window.append(buffer, static_cast<std::size_t>(n));
        // Counts every boundary in the window, resuming after each match so that none is counted
        // twice.
        std::size_t at = 0;
        while ((at = window.find(kBoundaryLine, at)) != std::string::npos) {
            ++pictures_;
            at += sizeof kBoundaryLine - 1;
        }
        // Keeps the last 16 bytes, one short of the 17-byte boundary line. A boundary cut across
        // two reads is found whole next time, while a fully kept boundary can't be counted again.
        const std::size_t keep = sizeof kBoundaryLine - 2;
        if (window.size() > keep) {
            window.erase(0, window.size() - keep);
        }
    }
}

}  // namespace vantik::testing
