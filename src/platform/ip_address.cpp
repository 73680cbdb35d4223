/*
 * Converts between IpAddress values, socket addresses and text, and resolves host names. An
 * address is a 16-byte array in network order, with IPv4 using only its first four bytes.
 * to_socket_address and from_socket_address translate to and from the kernel's sockaddr forms.
 * resolve_host runs each resolver entry through from_socket_address, then drops entries without
 * family and those whose bytes are all zero.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

namespace vantik {

IpAddress ipv4_address(std::uint32_t host_order) {
    IpAddress address;
    address.family = AF_INET;
    // htonl puts the most significant byte first, so 0x7F000001 is stored as bytes 7F 00 00 01,
    // which is 127.0.0.1.
    const std::uint32_t network = htonl(host_order);
    std::memcpy(address.bytes.data(), &network, sizeof network);
    return address;
}

IpAddress ipv6_loopback() {
    IpAddress address;
    address.family = AF_INET6;
    address.bytes[15] = 1;
    return address;
}

bool is_unspecified(const IpAddress& address) {
    // All 16 bytes are checked whatever the family, so an address without family also counts as
    // unspecified.
    return std::all_of(address.bytes.begin(), address.bytes.end(),
                       [](std::uint8_t b) { return b == 0; });
}

socklen_t to_socket_address(const IpAddress& address, int port, sockaddr_storage& out) {
    // Zeroing first leaves fields not set below, such as IPv6 flow information, at zero. A family
    // other than IPv4 or IPv6 gets a zeroed out and length 0.
    out = sockaddr_storage{};
    if (address.family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(out);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&v4.sin_addr, address.bytes.data(), sizeof v4.sin_addr);
        return sizeof v4;
    }
    if (address.family == AF_INET6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<std::uint16_t>(port));
        std::memcpy(&v6.sin6_addr, address.bytes.data(), sizeof v6.sin6_addr);
        v6.sin6_scope_id = address.zone;
        return sizeof v6;
    }
    return 0;
}

IpAddress from_socket_address(const sockaddr& address, int* port) {
    IpAddress result;
    int found_port = 0;
    if (address.sa_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        result.family = AF_INET;
        std::memcpy(result.bytes.data(), &v4.sin_addr, sizeof v4.sin_addr);
        found_port = ntohs(v4.sin_port);
    } else if (address.sa_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        found_port = ntohs(v6.sin6_port);
        // An IPv4 peer on a dual-stack socket arrives as ::ffff:a.b.c.d; its last four bytes are
        // the IPv4 address, and the scope id is dropped.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            result.family = AF_INET;
            std::memcpy(result.bytes.data(), v6.sin6_addr.s6_addr + 12, 4);
        } else {
            result.family = AF_INET6;
            std::memcpy(result.bytes.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
            result.zone = v6.sin6_scope_id;
        }
    }
    if (port != nullptr) {
        *port = found_port;
    }
    return result;
}

std::string address_text(const IpAddress& address) {
    if (address.family != AF_INET && address.family != AF_INET6) {
        return {};
    }
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(address.family, address.bytes.data(), text, sizeof text);
    std::string result = text;
    // The zone is written as its number, so fe80::1 on interface 2 reads "fe80::1%2".
    if (address.family == AF_INET6 && address.zone != 0) {
        result += "%" + std::to_string(address.zone);
    }
    return result;
}

std::string endpoint_text(const IpAddress& address, int port) {
    const std::string host = address_text(address);
    return (address.family == AF_INET6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<IpAddress> parse_ip_address(const std::string& text) {
    IpAddress address;
    // IPv4 is tried first; text such as "::1" fails it and is then taken as IPv6.
    for (const int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, text.c_str(), address.bytes.data()) == 1) {
            address.family = family;
            return address;
        }
    }
    return std::nullopt;
}

std::vector<IpAddress> resolve_host(const std::string& host) {
    std::vector<IpAddress> found;
    in_addr dotted{};
    // inet_aton returns nonzero on success and gives the value in network order, which ntohl turns
    // back into host order for ipv4_address.
    if (::inet_aton(host.c_str(), &dotted) != 0) {
        found.push_back(ipv4_address(ntohl(dotted.s_addr)));
    } else {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;  // one entry per address
        addrinfo* list = nullptr;
        if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0) {
            for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
                found.push_back(from_socket_address(*entry->ai_addr));
            }
        }
        if (list != nullptr) {
            ::freeaddrinfo(list);
        }
    }
    std::erase_if(found, [](const IpAddress& address) {
        return address.family == AF_UNSPEC || is_unspecified(address);
    });
    return found;
}

}  // namespace vantik
