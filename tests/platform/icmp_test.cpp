/*
 * Checks classify_echo_packet against hand-built ICMP and ICMPv6 packets, and checks EchoSocket
 * with real pings to loopback. The helpers build packets the way each socket kind reads them. Raw
 * IPv4 sockets see the IP header first, while IPv4 datagram sockets and both IPv6 kinds see the
 * ICMP message alone. Every packet case gives a verdict for a request to loopback with identifier
 * 0x1234 and sequence 7. The socket tests skip when no socket can be opened. In the
 * private-network cases a child pings loopback and reports the socket kind, whether it answered
 * and the time taken, and the parent parses and checks these.
 */
#include "platform/icmp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/ipv6_loopback.h"
#include "platform/private_network.h"

namespace vantik {
namespace {

// Both constants are in network byte order, because they are copied into headers byte for byte.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);
const std::uint32_t kOther = inet_addr("127.0.0.2");

// An address in network byte order as an IpAddress.
IpAddress v4(std::uint32_t network_order) {
    // ipv4_address is given host order, hence the ntohl.
    return ipv4_address(ntohl(network_order));
}

// --- Packets as an echo socket reads them -------------------------------------------------

std::vector<std::uint8_t> icmp_message(std::uint8_t type, std::uint16_t identifier,
                                       std::uint16_t sequence) {
    // Eight bytes: type, code and a zeroed checksum, then identifier and sequence, each
    // big-endian.
    return {type,
            0,
            0,
            0,
            static_cast<std::uint8_t>(identifier >> 8),
            static_cast<std::uint8_t>(identifier),
            static_cast<std::uint8_t>(sequence >> 8),
            static_cast<std::uint8_t>(sequence)};
}

// Internet checksum: with the checksum field zeroed, sum the big-endian 16-bit words, pad an odd
// last byte with a zero low byte, fold the carries back in, and store the complement. For a reply
// with identifier 0x1234 and sequence 7 the sum is 0x1234 + 0x0007 = 0x123B, so the checksum is
// 0xEDC4.
void put_checksum(std::vector<std::uint8_t>& icmp) {
    icmp[2] = icmp[3] = 0;
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < icmp.size(); i += 2) {
        sum += static_cast<std::uint32_t>(icmp[i] << 8 | icmp[i + 1]);
    }
    if (icmp.size() % 2 != 0) {
        sum += static_cast<std::uint32_t>(icmp.back() << 8);
    }
    // Folding repeats because adding a carry can itself produce a new carry.
    while (sum >> 16 != 0) {
        sum = (sum & 0xffff) + (sum >> 16);
    }
    icmp[2] = static_cast<std::uint8_t>(~sum >> 8);
    icmp[3] = static_cast<std::uint8_t>(~sum);
}

// An IPv4 header (with `options` extra 32-bit words) from `source` to `destination`.
std::vector<std::uint8_t> ip_packet(std::uint32_t source, std::uint32_t destination,
                                    const std::vector<std::uint8_t>& payload, int options = 0) {
    // Byte 0 holds version 4 and the header length in 32-bit words, 5 plus the options, so two
    // options give 0x47 and a 28-byte header. Byte 8 is the time to live and byte 9 the protocol,
    // 1 for ICMP. The total length and header checksum stay zero, and the expected verdicts show
    // they go unchecked.
    std::vector<std::uint8_t> packet(20 + 4 * static_cast<std::size_t>(options), 0);
    packet[0] = static_cast<std::uint8_t>(0x45 + options);
    packet[8] = 64;
    packet[9] = 1;
    // Addresses are copied as stored, which is why callers pass network-order values.
    std::memcpy(&packet[12], &source, 4);
    std::memcpy(&packet[16], &destination, 4);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

std::vector<std::uint8_t> echo_reply(std::uint16_t identifier, std::uint16_t sequence) {
    auto icmp = icmp_message(0, identifier, sequence);
    put_checksum(icmp);
    return icmp;
}

// An ICMP error of `type` from a router, quoting the echo request it is about.
std::vector<std::uint8_t> error_about(std::uint8_t type, std::uint32_t destination,
                                      std::uint16_t identifier, std::uint16_t sequence) {
    // The quote is the echo request (type 8) from loopback to destination, as the router would
    // copy it. The outer packet comes from another address, so a match must rest on the quote, not
    // the sender.
    auto quoted = ip_packet(kLoopback, destination, icmp_message(8, identifier, sequence));
    auto icmp = icmp_message(type, 0, 0);
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    put_checksum(icmp);
    return ip_packet(kOther, kLoopback, icmp);
}

TEST(EchoPacket, RawSocketPacketsAreMatchedToTheirRequest) {
    const EchoRequest request{v4(kLoopback), 0x1234, 7};
    // Each bad packet starts from a valid reply. Flipping the last byte breaks the checksum,
    // dropping it makes the message short, and protocol 17 makes the packet not ICMP. The non-zero
    // code is re-checksummed so that only the code differs.
    auto bad_checksum = ip_packet(kLoopback, kLoopback, echo_reply(0x1234, 7));
    bad_checksum.back() ^= 0xff;
    auto truncated = ip_packet(kLoopback, kLoopback, echo_reply(0x1234, 7));
    truncated.resize(truncated.size() - 1);
    auto not_icmp = ip_packet(kLoopback, kLoopback, echo_reply(0x1234, 7));
    not_icmp[9] = 17;
    auto reply_with_code = echo_reply(0x1234, 7);
    reply_with_code[1] = 1;
    put_checksum(reply_with_code);

    const struct {
        const char* what;
        std::vector<std::uint8_t> packet;
        EchoVerdict expected;
    } cases[] = {
        {"our reply", ip_packet(kLoopback, kLoopback, echo_reply(0x1234, 7)),
         EchoVerdict::answered},
        {"our reply behind IP options", ip_packet(kLoopback, kLoopback, echo_reply(0x1234, 7), 2),
         EchoVerdict::answered},
        {"other identifier", ip_packet(kLoopback, kLoopback, echo_reply(0x1235, 7)),
         EchoVerdict::unrelated},
        {"other sequence", ip_packet(kLoopback, kLoopback, echo_reply(0x1234, 8)),
         EchoVerdict::unrelated},
        {"reply from another host", ip_packet(kOther, kLoopback, echo_reply(0x1234, 7)),
         EchoVerdict::unrelated},
        {"our own request seen on loopback",
         ip_packet(kLoopback, kLoopback, icmp_message(8, 0x1234, 7)), EchoVerdict::unrelated},
        {"reply with a non-zero code", ip_packet(kLoopback, kLoopback, reply_with_code),
         EchoVerdict::unrelated},
        {"bad checksum", bad_checksum, EchoVerdict::unrelated},
        {"truncated", truncated, EchoVerdict::unrelated},
        {"not ICMP", not_icmp, EchoVerdict::unrelated},
        {"empty", {}, EchoVerdict::unrelated},
        {"unreachable about our request", error_about(3, kLoopback, 0x1234, 7),
         EchoVerdict::refused},
        {"time exceeded about our request", error_about(11, kLoopback, 0x1234, 7),
         EchoVerdict::refused},
        {"unreachable about another request", error_about(3, kLoopback, 0x1234, 6),
         EchoVerdict::unrelated},
        {"unreachable about another destination", error_about(3, kOther, 0x1234, 7),
         EchoVerdict::unrelated},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_echo_packet(c.packet, EchoSocketKind::raw, request, v4(kLoopback)),
                  c.expected)
            << c.what;
    }
}

TEST(EchoPacket, DatagramSocketRepliesAreMatchedBySequenceAndSource) {
    // The kernel picks a datagram socket's identifier, so 0x9999 in a reply is no mismatch.
    const EchoRequest request{v4(kLoopback), 0x1234, 7};
    const struct {
        const char* what;
        std::vector<std::uint8_t> packet;
        IpAddress source;
        EchoVerdict expected;
    } cases[] = {
        {"our reply", echo_reply(0x9999, 7), v4(kLoopback), EchoVerdict::answered},
        {"other sequence", echo_reply(0x9999, 8), v4(kLoopback), EchoVerdict::unrelated},
        {"other source", echo_reply(0x9999, 7), v4(kOther), EchoVerdict::unrelated},
        {"not a reply", icmp_message(8, 0x9999, 7), v4(kLoopback), EchoVerdict::unrelated},
        {"short", {0, 0, 0, 0}, v4(kLoopback), EchoVerdict::unrelated},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_echo_packet(c.packet, EchoSocketKind::datagram, request, c.source),
                  c.expected)
            << c.what;
    }
}

// ICMPv6 messages as both kinds of IPv6 socket read them: without the IP header.
std::vector<std::uint8_t> v6_message(std::uint8_t type, std::uint16_t identifier,
                                     std::uint16_t sequence) {
    // The layout is the same as IPv4, with request type 128 and reply type 129. No checksum is put
    // in, and the expected verdicts show none is checked.
    return icmp_message(type, identifier, sequence);
}

// An ICMPv6 error of `type` quoting the IPv6 header and echo request it is about.
std::vector<std::uint8_t> v6_error_about(std::uint8_t type, const IpAddress& destination,
                                         std::uint16_t identifier, std::uint16_t sequence,
                                         std::uint8_t next_header = 58) {
    // A 40-byte IPv6 header. 0x60 sets version 6, byte 5 the 8-byte payload length, byte 6 the
    // next header (58 for ICMPv6 unless overridden) and byte 7 the hop limit. The source is ::1
    // through its last byte, and the destination fills bytes 24 to 39.
    std::vector<std::uint8_t> quoted(40, 0);
    quoted[0] = 0x60;
    quoted[5] = 8;  // payload length
    quoted[6] = next_header;
    quoted[7] = 64;
    quoted[23] = 1;  // source ::1
    std::copy(destination.bytes.begin(), destination.bytes.end(), quoted.begin() + 24);
    const auto request = v6_message(128, identifier, sequence);
    quoted.insert(quoted.end(), request.begin(), request.end());
    auto icmp = v6_message(type, 0, 0);
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    return icmp;
}

TEST(EchoPacket, Icmpv6PacketsAreMatchedToTheirRequest) {
    const IpAddress loopback = ipv6_loopback();
    const IpAddress other = *parse_ip_address("2001:db8::2");
    const EchoRequest request{loopback, 0x1234, 7};
    auto reply_with_code = v6_message(129, 0x1234, 7);
    reply_with_code[1] = 1;
    auto cut_short = v6_error_about(1, loopback, 0x1234, 7);
    // Dropping the final byte leaves the quoted request one byte short.
    cut_short.pop_back();
    // Raw sockets check identifier, sequence and source, and accept errors that quote the request.
    // For datagram sockets the identifier is ignored and these errors come back unrelated. Both
    // kinds reject an IPv4 source, a request type, a non-zero code, the IPv4 reply type, a short
    // message, and a quote that starts with an extension header instead of ICMPv6.
    const struct {
        const char* what;
        std::vector<std::uint8_t> packet;
        IpAddress source;
        EchoVerdict raw;
        EchoVerdict datagram;  // the kernel picks the identifier; errors come another way
    } cases[] = {
        {"our reply", v6_message(129, 0x1234, 7), loopback, EchoVerdict::answered,
         EchoVerdict::answered},
        {"other identifier", v6_message(129, 0x9999, 7), loopback, EchoVerdict::unrelated,
         EchoVerdict::answered},
        {"other sequence", v6_message(129, 0x1234, 8), loopback, EchoVerdict::unrelated,
         EchoVerdict::unrelated},
        {"reply from another host", v6_message(129, 0x1234, 7), other, EchoVerdict::unrelated,
         EchoVerdict::unrelated},
        {"reply from the IPv4 address", v6_message(129, 0x1234, 7), v4(kLoopback),
         EchoVerdict::unrelated, EchoVerdict::unrelated},
        {"our own request seen on loopback", v6_message(128, 0x1234, 7), loopback,
         EchoVerdict::unrelated, EchoVerdict::unrelated},
        {"reply with a non-zero code", reply_with_code, loopback, EchoVerdict::unrelated,
         EchoVerdict::unrelated},
        {"IPv4 echo reply type", v6_message(0, 0x1234, 7), loopback, EchoVerdict::unrelated,
         EchoVerdict::unrelated},
        {"short", {129, 0, 0, 0}, loopback, EchoVerdict::unrelated, EchoVerdict::unrelated},
        {"unreachable about our request", v6_error_about(1, loopback, 0x1234, 7), other,
         EchoVerdict::refused, EchoVerdict::unrelated},
        {"time exceeded about our request", v6_error_about(3, loopback, 0x1234, 7), other,
         EchoVerdict::refused, EchoVerdict::unrelated},
        {"unreachable about another request", v6_error_about(1, loopback, 0x1234, 6), other,
         EchoVerdict::unrelated, EchoVerdict::unrelated},
        {"unreachable about another destination", v6_error_about(1, other, 0x1234, 7), other,
         EchoVerdict::unrelated, EchoVerdict::unrelated},
        {"unreachable quoting extension headers", v6_error_about(1, loopback, 0x1234, 7, 0), other,
         EchoVerdict::unrelated, EchoVerdict::unrelated},
        {"unreachable cut short", cut_short, other, EchoVerdict::unrelated, EchoVerdict::unrelated},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_echo_packet(c.packet, EchoSocketKind::raw, request, c.source), c.raw)
            << "raw: " << c.what;
        EXPECT_EQ(classify_echo_packet(c.packet, EchoSocketKind::datagram, request, c.source),
                  c.datagram)
            << "datagram: " << c.what;
    }
}

// --- Real echo requests, to loopback only ----------------------------------------------

TEST(EchoSocket, LoopbackAnswers) {
    // open gives no socket when neither kind is allowed, and the test then skips instead of
    // failing.
    std::optional<EchoSocket> socket = EchoSocket::open(AF_INET);
    if (!socket) {
        GTEST_SKIP() << "neither an ICMP datagram socket (net.ipv4.ping_group_range) nor a raw "
                        "socket (CAP_NET_RAW) can be opened here";
    }
    // The time-out is in milliseconds, the unit the timing checks below also use.
    EXPECT_TRUE(socket->echo(v4(kLoopback), 5000));
    EXPECT_TRUE(socket->echo(v4(kLoopback), 5000)) << "a socket serves more than one request";
    // An IPv4 socket asked to reach an IPv6 address reports no answer.
    EXPECT_FALSE(socket->echo(ipv6_loopback(), 5000)) << "an IPv4 socket pings IPv4 only";
}

TEST(EchoSocket, Ipv6LoopbackAnswers) {
    if (!testing::has_ipv6_loopback()) {
        GTEST_SKIP() << testing::kNoIpv6Loopback;
    }
    std::optional<EchoSocket> socket = EchoSocket::open(AF_INET6);
    if (!socket) {
        GTEST_SKIP() << "neither an ICMPv6 datagram socket (net.ipv4.ping_group_range) nor a "
                        "raw socket (CAP_NET_RAW) can be opened here";
    }
    EXPECT_EQ(socket->family(), AF_INET6);
    EXPECT_TRUE(socket->echo(ipv6_loopback(), 5000));
    EXPECT_TRUE(socket->echo(ipv6_loopback(), 5000)) << "a socket serves more than one request";
}

// What a child reports: the kind of socket opened ("none" when none), whether loopback of
// `family` answered, and how long it took.
std::string ping_loopback_in_child(int family, int timeout_ms) {
    // The child reports one line of three space-separated words, which the parent parses back.
    std::optional<EchoSocket> socket = EchoSocket::open(family);
    if (!socket) {
        return "none 0 0";
    }
    const auto start = std::chrono::steady_clock::now();
    const bool answered =
        socket->echo(family == AF_INET6 ? ipv6_loopback() : v4(kLoopback), timeout_ms);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::ostringstream out;
    // Without boolalpha the answer streams as 0 or 1, which the parent compares with 1.
    out << (socket->kind() == EchoSocketKind::raw ? "raw" : "datagram") << ' ' << answered << ' '
        << elapsed.count();
    return out.str();
}

struct NetworkCase {
    const char* what;
    int family;
    testing::PrivateNetwork network;
    int timeout_ms;
    const char* kind;
    bool answered;
    long at_least_ms;  // a silent host is waited for to the end of the time-out
    long below_ms;     // a refused request ends long before its time-out
};

TEST(EchoSocket, InPrivateNetworks) {
    // A silent host must use at least 950 of its 1000 ms, which allows a little timer slack. A
    // refused request must end under 20 s of its 30 s time-out, so a refusal can't pass by timing
    // out; 60000 is a bound no other case should reach.
    const NetworkCase cases[] = {
        {"raw socket, host answers",
         AF_INET,
         {false, false, false, true},
         5000,
         "raw",
         true,
         0,
         60000},
        {"datagram socket preferred, host answers",
         AF_INET,
         {false, false, true, true},
         5000,
         "datagram",
         true,
         0,
         60000},
        {"datagram socket without raw right",
         AF_INET,
         {false, false, true, false},
         5000,
         "datagram",
         true,
         0,
         60000},
        {"raw socket, silent host",
         AF_INET,
         {true, false, false, true},
         1000,
         "raw",
         false,
         950,
         60000},
        {"datagram socket, silent host",
         AF_INET,
         {true, false, true, true},
         1000,
         "datagram",
         false,
         950,
         60000},
        {"no socket can be opened",
         AF_INET,
         {false, false, false, false},
         1000,
         "none",
         false,
         0,
         60000},
        {"raw socket, request refused",
         AF_INET,
         {false, true, false, true},
         30000,
         "raw",
         false,
         0,
         20000},
        {"datagram socket, request refused",
         AF_INET,
         {false, true, true, true},
         30000,
         "datagram",
         false,
         0,
         20000},
        {"IPv6, raw socket, host answers",
         AF_INET6,
         {false, false, false, true},
         5000,
         "raw",
         true,
         0,
         60000},
        {"IPv6, datagram socket preferred, host answers",
         AF_INET6,
         {false, false, true, true},
         5000,
         "datagram",
         true,
         0,
         60000},
        {"IPv6, datagram socket without raw right",
         AF_INET6,
         {false, false, true, false},
         5000,
         "datagram",
         true,
         0,
         60000},
        {"IPv6, no socket can be opened",
         AF_INET6,
         {false, false, false, false},
         1000,
         "none",
         false,
         0,
         60000},
    };
    std::string skipped;
    for (const NetworkCase& c : cases) {
        // The case name is added to every failure in this iteration, so the checks don't repeat
        // it.
        SCOPED_TRACE(c.what);
        const testing::ChildResult result = testing::run_in_private_network(
            c.network, [&c] { return ping_loopback_in_child(c.family, c.timeout_ms); });
        // Skipped cases are gathered instead of ending the test, so the remaining cases still run
        // and one skip at the end lists them.
        if (result.skipped) {
            skipped += std::string(c.what) + ": " + result.text + "; ";
            continue;
        }
        ASSERT_FALSE(result.failed) << result.text;
        std::istringstream in(result.text);
        std::string kind;
        // The -1 starting values make a report that fails to parse fail the elapsed and kind
        // checks instead of passing on zeros.
        int answered = -1;
        long elapsed = -1;
        in >> kind >> answered >> elapsed;
        EXPECT_EQ(kind, c.kind) << result.text;
        EXPECT_EQ(answered == 1, c.answered) << result.text;
        EXPECT_GE(elapsed, c.at_least_ms) << result.text;
        EXPECT_LT(elapsed, c.below_ms) << result.text;
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "not checked: " << skipped;
    }
}

}  // namespace
}  // namespace vantik
