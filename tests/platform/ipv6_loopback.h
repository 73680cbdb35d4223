#pragma once
// Whether this machine has the IPv6 loopback address ::1, for tests that need it: some
// containers and hosts run with IPv6 switched off.
#include <sys/socket.h>
#include <unistd.h>

#include "platform/ip_address.h"

namespace vantik::testing {

inline bool has_ipv6_loopback() {
    const int sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        return false;
    }
    sockaddr_storage address{};
    const socklen_t length = to_socket_address(ipv6_loopback(), 0, address);
    const bool bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::close(sock);
    return bound;
}

inline constexpr const char* kNoIpv6Loopback = "this machine has no IPv6 loopback address ::1";

}  // namespace vantik::testing
