#pragma once
// IPv4 and IPv6 addresses as the rest of the system carries them, their texts, and the
// resolver.
//
// An IpAddress is a value: family, bytes in network order and, for a link-local IPv6
// address, its zone. A dual-stack socket reports an IPv4 peer as an IPv4-mapped IPv6
// address; from_socket_address gives it back as the IPv4 address it is, so an IPv4 client
// looks the same whichever socket it reached.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantik {

struct IpAddress {
    int family = AF_UNSPEC;                // AF_INET or AF_INET6; AF_UNSPEC: no address
    std::array<std::uint8_t, 16> bytes{};  // network byte order; IPv4 fills the first 4
    std::uint32_t zone = 0;                // IPv6 scope (interface index) of a link-local address

    auto operator<=>(const IpAddress&) const = default;
};

// An IPv4 address from its 32-bit value in host byte order (0x7F000001 is 127.0.0.1).
IpAddress ipv4_address(std::uint32_t host_order);
// The IPv6 loopback address ::1.
IpAddress ipv6_loopback();
// 0.0.0.0 or ::, which name no host.
bool is_unspecified(const IpAddress& address);

// Fills `out` with the socket address of `address` and `port` for connect, bind or sendto;
// returns its length (0 for an address without family).
socklen_t to_socket_address(const IpAddress& address, int port, sockaddr_storage& out);
// The address (and in *port the port) of an IPv4 or IPv6 socket address; an IPv4-mapped
// IPv6 address comes back as IPv4. Any other family gives an address without family.
IpAddress from_socket_address(const sockaddr& address, int* port = nullptr);

// "127.0.0.1", "::1", "fe80::1%2"; empty for an address without family.
std::string address_text(const IpAddress& address);
// "127.0.0.1:57011" or "[::1]:57011".
std::string endpoint_text(const IpAddress& address, int port);
// A numeric address in its standard text: dotted IPv4 (four decimal parts) or IPv6
// (without brackets). Nothing for anything else.
std::optional<IpAddress> parse_ip_address(const std::string& text);

// The addresses of `host` in the order the resolver gives them: a dotted IPv4 address (in
// any form inet_aton takes) as it stands, else every IPv4 and IPv6 address of the name or
// numeric IPv6 text. Unspecified addresses are left out; empty when nothing remains.
std::vector<IpAddress> resolve_host(const std::string& host);

}  // namespace vantik
