/*
 * Sends one ICMP or ICMPv6 echo request and waits for its outcome. EchoSocket::open tries a
 * datagram socket first and falls back to a raw one. echo builds the 8-byte header of type, code,
 * checksum, identifier and sequence, sends it and polls until the timeout. classify_echo_packet
 * sorts each received packet as answered, refused (an error quoting this request) or unrelated,
 * and only unrelated packets keep the wait going. A raw IPv4 socket receives the IP header in
 * front of the ICMP message; the other kinds receive the ICMP message alone.
 */
#include "platform/icmp.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace vantik {

namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kDestinationUnreachable = 3;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
// Type, code, checksum, identifier and sequence; the request is sent with no payload.
constexpr std::size_t kIcmpHeaderSize = 8;
constexpr std::size_t kIpHeaderMinimum = 20;
constexpr std::uint8_t kProtocolIcmp = 1;
// ICMPv6 types, and the fixed IPv6 header an ICMPv6 error quotes.
constexpr std::uint8_t kV6DestinationUnreachable = 1;
constexpr std::uint8_t kV6TimeExceeded = 3;
constexpr std::uint8_t kV6EchoRequest = 128;
constexpr std::uint8_t kV6EchoReply = 129;
constexpr std::size_t kIpv6HeaderSize = 40;
constexpr std::uint8_t kNextHeaderIcmpv6 = 58;

// Sequence numbers are process-wide so that concurrent requests never share one.
std::atomic<std::uint16_t> next_sequence{1};

std::uint16_t read16(const std::uint8_t* bytes) {
    // Big-endian, as network byte order is.
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

// True when the address of `size` bytes at `bytes` (network order) is `address`.
bool is_address(const std::uint8_t* bytes, std::size_t size, const IpAddress& address) {
    return std::memcmp(bytes, address.bytes.data(), size) == 0;
}

// The Internet checksum; a message that carries a correct one sums to 0.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        sum += read16(&bytes[i]);
    }
    if (i < bytes.size()) {
        // An odd last byte counts as the high byte of a word padded with zero.
        sum += static_cast<std::uint32_t>(bytes[i] << 8);
    }
    // Carries out of the low 16 bits are folded back in until none remain.
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    return static_cast<std::uint16_t>(~sum);
}

// Length of the IPv4 header at the start of `packet`, or 0 when it is not a whole one
// carrying ICMP.
std::size_t icmp_ip_header_length(std::span<const std::uint8_t> packet) {
    // The high nibble of the first byte is the version. The low nibble counts 4-byte words, so
    // 0x45 gives a 20-byte header; byte 9 is the protocol.
    if (packet.size() < kIpHeaderMinimum || packet[0] >> 4 != 4) {
        return 0;
    }
    const std::size_t length = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (length < kIpHeaderMinimum || packet.size() < length || packet[9] != kProtocolIcmp) {
        return 0;
    }
    return length;
}

// The identifier is at offset 4 and the sequence at offset 6 of the ICMP header; the sequence is
// always compared.
bool matches_request(const std::uint8_t* icmp, const EchoRequest& request, bool check_identifier) {
    return read16(icmp + 6) == request.sequence &&
           (!check_identifier || read16(icmp + 4) == request.identifier);
}

// An ICMP error quotes the IP header and first 8 bytes of the datagram it is about.
bool quotes_request(std::span<const std::uint8_t> quoted, const EchoRequest& request) {
    const std::size_t header = icmp_ip_header_length(quoted);
    if (header == 0 || quoted.size() < header + kIcmpHeaderSize) {
        return false;
    }
    const std::uint8_t* icmp = quoted.data() + header;
    // The quoted IPv4 destination is at offset 16, and the quoted message must be an echo request
    // with this request's identifier and sequence.
    return is_address(quoted.data() + 16, 4, request.destination) && icmp[0] == kEchoRequest &&
           matches_request(icmp, request, true);
}

// The IPv4 part of classify_echo_packet.
EchoVerdict classify_icmp(std::span<const std::uint8_t> packet, EchoSocketKind kind,
                          const EchoRequest& request, const IpAddress& source) {
    // A datagram socket delivers the reply without an IP header. It is matched by type, code 0,
    // sender and sequence only, and its checksum is not checked.
    if (kind == EchoSocketKind::datagram) {
        if (packet.size() < kIcmpHeaderSize || packet[0] != kEchoReply || packet[1] != 0 ||
            source != request.destination || !matches_request(packet.data(), request, false)) {
            return EchoVerdict::unrelated;
        }
        return EchoVerdict::answered;
    }
    // A raw socket delivers the IP header first, and any IP header that is not a whole one
    // carrying ICMP is skipped.
    const std::size_t header = icmp_ip_header_length(packet);
    if (header == 0 || packet.size() < header + kIcmpHeaderSize) {
        return EchoVerdict::unrelated;
    }
    const std::span<const std::uint8_t> icmp = packet.subspan(header);
    if (icmp[0] == kEchoReply) {
        // The reply's source address is at offset 12 of the IP header, and an intact ICMP message
        // sums to 0 with its checksum included.
        const bool ours = icmp[1] == 0 && is_address(packet.data() + 12, 4, request.destination) &&
                          matches_request(icmp.data(), request, true) &&
                          internet_checksum(icmp) == 0;
        return ours ? EchoVerdict::answered : EchoVerdict::unrelated;
    }
    // An unreachable or time-exceeded error counts only when it quotes this request; errors about
    // other datagrams are unrelated.
    if ((icmp[0] == kDestinationUnreachable || icmp[0] == kTimeExceeded) &&
        quotes_request(icmp.subspan(kIcmpHeaderSize), request)) {
        return EchoVerdict::refused;
    }
    return EchoVerdict::unrelated;
}

// The IPv6 part: both kinds of socket deliver the ICMPv6 message alone. A datagram socket
// hears of errors through its error queue, so only a raw one reads them as packets.
EchoVerdict classify_icmpv6(std::span<const std::uint8_t> packet, EchoSocketKind kind,
                            const EchoRequest& request, const IpAddress& source) {
    const bool raw = kind == EchoSocketKind::raw;
    if (packet.size() < kIcmpHeaderSize) {
        return EchoVerdict::unrelated;
    }
    if (packet[0] == kV6EchoReply) {
        // Only a raw socket also checks the identifier; a datagram socket matches on sender and
        // sequence.
        const bool ours = packet[1] == 0 && source == request.destination &&
                          matches_request(packet.data(), request, raw);
        return ours ? EchoVerdict::answered : EchoVerdict::unrelated;
    }
    // A datagram socket never returns refused from here; its errors make recvfrom fail in echo
    // instead.
    if (!raw || (packet[0] != kV6DestinationUnreachable && packet[0] != kV6TimeExceeded)) {
        return EchoVerdict::unrelated;
    }
    // The quoted request: an IPv6 header straight before the ICMPv6 echo request.
    const std::span<const std::uint8_t> quoted = packet.subspan(kIcmpHeaderSize);
    // The quoted IPv6 header must show version 6, next header ICMPv6 at byte 6 and this
    // destination at bytes 24 to 39.
    if (quoted.size() < kIpv6HeaderSize + kIcmpHeaderSize || quoted[0] >> 4 != 6 ||
        quoted[6] != kNextHeaderIcmpv6 ||
        !is_address(quoted.data() + 24, 16, request.destination)) {
        return EchoVerdict::unrelated;
    }
    const std::uint8_t* icmp = quoted.data() + kIpv6HeaderSize;
    return icmp[0] == kV6EchoRequest && matches_request(icmp, request, true)
               ? EchoVerdict::refused
               : EchoVerdict::unrelated;
}

}  // namespace

EchoVerdict classify_echo_packet(std::span<const std::uint8_t> packet, EchoSocketKind kind,
                                 const EchoRequest& request, const IpAddress& source) {
    // The request's destination family decides the parser; the socket's own family was already
    // checked in echo.
    if (request.destination.family == AF_INET6) {
        return classify_icmpv6(packet, kind, request, source);
    }
    return classify_icmp(packet, kind, request, source);
}

// A raw socket is tried only when the datagram kind cannot be created.
std::optional<EchoSocket> EchoSocket::open(int family) {
    if (auto socket = open(family, EchoSocketKind::datagram)) {
        return socket;
    }
    return open(family, EchoSocketKind::raw);
}

std::optional<EchoSocket> EchoSocket::open(int family, EchoSocketKind kind) {
    const bool v6 = family == AF_INET6;
    const int type = kind == EchoSocketKind::datagram ? SOCK_DGRAM : SOCK_RAW;
    const int protocol = v6 ? static_cast<int>(IPPROTO_ICMPV6) : static_cast<int>(IPPROTO_ICMP);
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return std::nullopt;
    }
    if (kind == EchoSocketKind::datagram) {
        // Without this a datagram socket hears of unreachable hosts only when connected.
        const int on = 1;
        if (v6) {
            ::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on);
        } else {
            ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
        }
    }
    return EchoSocket(fd, v6 ? AF_INET6 : AF_INET, kind);
}

EchoSocket::EchoSocket(EchoSocket&& other) noexcept
    : fd_(other.fd_), family_(other.family_), kind_(other.kind_) {
    // The moved-from socket gives up its descriptor so that its destructor does not close it.
    other.fd_ = -1;
}

EchoSocket& EchoSocket::operator=(EchoSocket&& other) noexcept {
    // Self-move is skipped, since closing first would lose the descriptor.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.fd_;
        family_ = other.family_;
        kind_ = other.kind_;
        other.fd_ = -1;
    }
    return *this;
}

EchoSocket::~EchoSocket() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool EchoSocket::echo(const IpAddress& destination, int timeout_ms) {
    // A destination of the other family is refused before anything is sent.
    if (destination.family != family_) {
        return false;
    }
    EchoRequest request;
    request.destination = destination;
    // Only the low 16 bits of the process id fit: pid 70000 gives 70000 - 65536 = 4464.
    request.identifier = static_cast<std::uint16_t>(::getpid());
    request.sequence = next_sequence.fetch_add(1);

    const bool v6 = family_ == AF_INET6;
    // The checksum bytes stay zero while the IPv4 checksum is summed.
    std::array<std::uint8_t, kIcmpHeaderSize> message{v6 ? kV6EchoRequest : kEchoRequest, 0, 0, 0};
    message[4] = static_cast<std::uint8_t>(request.identifier >> 8);
    message[5] = static_cast<std::uint8_t>(request.identifier);
    message[6] = static_cast<std::uint8_t>(request.sequence >> 8);
    message[7] = static_cast<std::uint8_t>(request.sequence);
    if (!v6) {  // the kernel sums ICMPv6, whose checksum covers addresses it chooses
        const std::uint16_t checksum = internet_checksum(message);
        message[2] = static_cast<std::uint8_t>(checksum >> 8);
        message[3] = static_cast<std::uint8_t>(checksum);
    }

    sockaddr_storage to{};
    const socklen_t to_length = to_socket_address(destination, 0, to);
    if (::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 to_length) != static_cast<ssize_t>(message.size())) {
        return false;
    }

    // A zero or negative timeout gives limit 0, so the loop returns false before any wait.
    const std::uint32_t limit = timeout_ms > 0 ? static_cast<std::uint32_t>(timeout_ms) : 0;
    const std::uint32_t start = monotonic_ms();
    std::array<std::uint8_t, 1500> packet{};
    for (;;) {
        // Unsigned subtraction spans the clock's wrap: from 0xFFFFFF00 to 0x00000010 the elapsed
        // time is 0x110, 272 ms.
        const std::uint32_t elapsed = monotonic_ms() - start;
        if (elapsed >= limit) {
            return false;
        }
        pollfd waiting{fd_, POLLIN, 0};
        // Waits only for the time still left, recomputed after every interruption or unrelated
        // packet.
        const int ready = ::poll(&waiting, 1, static_cast<int>(limit - elapsed));
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        // A poll timeout or interruption loops back to the elapsed check, which ends the wait once
        // time is up.
        if (ready <= 0) {
            continue;
        }
        sockaddr_storage from{};
        socklen_t from_size = sizeof from;
        // MSG_DONTWAIT makes a readiness report with nothing to read come back as EAGAIN instead
        // of blocking past the timeout.
        const ssize_t size = ::recvfrom(fd_, packet.data(), packet.size(), MSG_DONTWAIT,
                                        reinterpret_cast<sockaddr*>(&from), &from_size);
        if (size < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return false;  // an error the kernel matched to this socket's request
        }
        const EchoVerdict verdict =
            classify_echo_packet(std::span(packet.data(), static_cast<std::size_t>(size)), kind_,
                                 request, from_socket_address(reinterpret_cast<sockaddr&>(from)));
        // Answered gives true and refused gives false; unrelated packets keep the wait going.
        if (verdict != EchoVerdict::unrelated) {
            return verdict == EchoVerdict::answered;
        }
    }
}

}  // namespace vantik
