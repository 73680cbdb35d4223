/*
 * Tests the IpAddress helpers: parsing of strictly numeric text and printing it back, conversion
 * to and from socket address structures, and host resolution. parse_ip_address refuses shortened
 * dotted forms and names. resolve_host accepts them and leaves out the unspecified addresses.
 */
#include "platform/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace vantik {
namespace {

// Records a failure naming the text when parsing fails, then hands back a default IpAddress so the
// test keeps going instead of throwing from value().
IpAddress parsed(const char* text) {
    const std::optional<IpAddress> address = parse_ip_address(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(IpAddress{});
}

TEST(IpAddress, NumericTextsParseAndPrintBack) {
    const struct {
        const char* text;
        int family;
        const char* endpoint;  // with port 57011
    } cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1:57011"},
        {"0.0.0.0", AF_INET, "0.0.0.0:57011"},
        {"::1", AF_INET6, "[::1]:57011"},
        {"::", AF_INET6, "[::]:57011"},
        {"2001:db8::5", AF_INET6, "[2001:db8::5]:57011"},
    };
    for (const auto& c : cases) {
        const IpAddress address = parsed(c.text);
        EXPECT_EQ(address.family, c.family) << c.text;
        // Printing must give back exactly the input text, so each case text has to be the very
        // form address_text prints.
        EXPECT_EQ(address_text(address), c.text);
        // IPv6 endpoints put the address in brackets so its colons are not read as the port
        // separator, e.g. [::1]:57011.
        EXPECT_EQ(endpoint_text(address, 57011), c.endpoint);
    }
    EXPECT_EQ(parsed("127.0.0.1"), ipv4_address(0x7F000001));
    EXPECT_EQ(parsed("::1"), ipv6_loopback());
    for (const char* refused :
         {"", "127.1", "localhost", "[::1]", "1.2.3.4.5", "::1::2", "1.2.3"}) {
        EXPECT_FALSE(parse_ip_address(refused)) << refused;
    }
}

TEST(IpAddress, SocketAddressesRoundTripAndMappedIpv4ComesBackAsIpv4) {
    for (const IpAddress& address : {ipv4_address(0x7F000001), ipv6_loopback()}) {
        sockaddr_storage storage{};
        const socklen_t length = to_socket_address(address, 4242, storage);
        // The returned length tells the caller which structure was filled: sizeof(sockaddr_in) for
        // IPv4, sizeof(sockaddr_in6) for IPv6.
        EXPECT_EQ(length, address.family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        int port = 0;
        EXPECT_EQ(from_socket_address(reinterpret_cast<sockaddr&>(storage), &port), address);
        EXPECT_EQ(port, 4242);
    }
    // How a dual-stack socket reports an IPv4 client.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(999);
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:127.0.0.2", &mapped.sin6_addr), 1);
    int port = 0;
    EXPECT_EQ(from_socket_address(reinterpret_cast<sockaddr&>(mapped), &port),
              ipv4_address(0x7F000002));
    EXPECT_EQ(port, 999);

    sockaddr_storage nothing{};
    // A default IpAddress fills nothing and yields length 0, and an unknown family such as AF_UNIX
    // reads back as AF_UNSPEC.
    EXPECT_EQ(to_socket_address(IpAddress{}, 1, nothing), 0u);
    nothing.ss_family = AF_UNIX;
    EXPECT_EQ(from_socket_address(reinterpret_cast<sockaddr&>(nothing)).family, AF_UNSPEC);
}

TEST(ResolveHost, GivesAddressesOfBothFamiliesAndLeavesOutUnspecifiedOnes) {
    const struct {
        const char* host;
        std::vector<const char*> addresses;
    } cases[] = {
        {"127.0.0.1", {"127.0.0.1"}},
        {"127.1", {"127.0.0.1"}},  // the short dotted forms stay as they were
        {"0x7f.1", {"127.0.0.1"}},
        {"::1", {"::1"}},
        {"0.0.0.0", {}},
        {"::", {}},
        {"no-such-host.invalid", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        for (const IpAddress& address : resolve_host(c.host)) {
            texts.push_back(address_text(address));
        }
        EXPECT_EQ(texts, std::vector<std::string>(c.addresses.begin(), c.addresses.end()))
            << c.host;
    }
    // From the hosts file: whichever families it lists, 127.0.0.1 is among them.
    const std::vector<IpAddress> localhost = resolve_host("localhost");
    EXPECT_NE(std::find(localhost.begin(), localhost.end(), ipv4_address(0x7F000001)),
              localhost.end());
}

}  // namespace
}  // namespace vantik
