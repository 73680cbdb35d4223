#pragma once
// ICMP echo ("ping"): ICMP over IPv4, ICMPv6 over IPv6.
//
// An EchoSocket serves one address family. It is an unprivileged ICMP datagram socket where
// the system allows one (net.ipv4.ping_group_range, for both families), else a raw socket
// (needs CAP_NET_RAW); when neither can be opened there is no socket at all. Each echo() sends
// exactly one echo request without data and waits for the reply that belongs to it: an echo reply
// from the destination carrying the request's sequence number (and, on a raw socket, its
// identifier; the kernel chooses the identifier of a datagram socket and routes replies
// by it). An error reported for the request (destination unreachable, time exceeded)
// ends the wait at once with no answer. ICMPv6 checksums cover the addresses; the kernel
// computes and checks them.
#include <cstdint>
#include <optional>
#include <span>

#include "platform/ip_address.h"

namespace vantik {

enum class EchoSocketKind { datagram, raw };

// What one received packet means for an outstanding echo request.
enum class EchoVerdict {
    unrelated,  // another packet: keep waiting
    answered,   // the echo reply to this request
    refused,    // an ICMP error about this request
};

// The request an echo socket is waiting on.
struct EchoRequest {
    IpAddress destination;
    std::uint16_t identifier = 0;  // checked on raw sockets only
    std::uint16_t sequence = 0;
};

// Classifies one packet as read from an echo socket of `kind` and of the request's family,
// with `source` its sender: a raw IPv4 socket delivers the IP header first; IPv6 sockets and
// datagram sockets deliver the ICMP message alone.
EchoVerdict classify_echo_packet(std::span<const std::uint8_t> packet, EchoSocketKind kind,
                                 const EchoRequest& request, const IpAddress& source);

class EchoSocket {
public:
    // A datagram socket for `family` (AF_INET or AF_INET6), else a raw one; nothing when
    // neither can be opened.
    static std::optional<EchoSocket> open(int family);
    // A socket of that kind only; nothing when it cannot be opened.
    static std::optional<EchoSocket> open(int family, EchoSocketKind kind);

    EchoSocket(EchoSocket&& other) noexcept;
    EchoSocket& operator=(EchoSocket&& other) noexcept;
    EchoSocket(const EchoSocket&) = delete;
    EchoSocket& operator=(const EchoSocket&) = delete;
    ~EchoSocket();

    EchoSocketKind kind() const { return kind_; }
    int family() const { return family_; }

    // Sends one echo request without data to `destination` (of the socket's family) and
    // tells whether its echo reply arrived within `timeout_ms`. A failed send, an ICMP
    // error about the request or the time-out all give false.
    bool echo(const IpAddress& destination, int timeout_ms);

private:
    EchoSocket(int fd, int family, EchoSocketKind kind) : fd_(fd), family_(family), kind_(kind) {}

    int fd_ = -1;
    int family_ = AF_INET;
    EchoSocketKind kind_ = EchoSocketKind::datagram;
};

}  // namespace vantik
