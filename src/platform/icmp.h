#pragma once
// ICMP echo ("ping") over IPv4.
//
// An EchoSocket is an unprivileged ICMP datagram socket where the system allows one
// (net.ipv4.ping_group_range), else a raw ICMP socket (needs CAP_NET_RAW); when neither
// can be opened there is no socket at all. Each echo() sends exactly one echo request
// without data and waits for the reply that belongs to it: an echo reply from the
// destination carrying the request's sequence number (and, on a raw socket, its
// identifier; the kernel chooses the identifier of a datagram socket and routes replies
// by it). An error reported for the request (destination unreachable, time exceeded)
// ends the wait at once with no answer.
#include <cstdint>
#include <optional>
#include <span>

namespace vantik {

enum class EchoSocketKind { datagram, raw };

// What one received packet means for an outstanding echo request.
enum class EchoVerdict {
    unrelated,  // another packet: keep waiting
    answered,   // the echo reply to this request
    refused,    // an ICMP error about this request
};

// The request an echo socket is waiting on; addresses in network byte order.
struct EchoRequest {
    std::uint32_t destination = 0;
    std::uint16_t identifier = 0;  // checked on raw sockets only
    std::uint16_t sequence = 0;
};

// Classifies one packet as read from an echo socket of `kind`: a raw socket delivers the IP
// header first, a datagram socket the ICMP message alone, with `source` its sender.
EchoVerdict classify_echo_packet(std::span<const std::uint8_t> packet, EchoSocketKind kind,
                                 const EchoRequest& request, std::uint32_t source);

class EchoSocket {
public:
    // A datagram socket, else a raw one; nothing when neither can be opened.
    static std::optional<EchoSocket> open();
    // A socket of that kind only; nothing when it cannot be opened.
    static std::optional<EchoSocket> open(EchoSocketKind kind);

    EchoSocket(EchoSocket&& other) noexcept;
    EchoSocket& operator=(EchoSocket&& other) noexcept;
    EchoSocket(const EchoSocket&) = delete;
    EchoSocket& operator=(const EchoSocket&) = delete;
    ~EchoSocket();

    EchoSocketKind kind() const { return kind_; }

    // Sends one echo request without data to `destination` (IPv4, network byte order) and
    // tells whether its echo reply arrived within `timeout_ms`. A failed send, an ICMP
    // error about the request or the time-out all give false.
    bool echo(std::uint32_t destination, int timeout_ms);

private:
    EchoSocket(int fd, EchoSocketKind kind) : fd_(fd), kind_(kind) {}

    int fd_ = -1;
    EchoSocketKind kind_ = EchoSocketKind::datagram;
};

}  // namespace vantik
