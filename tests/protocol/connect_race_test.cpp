#include "core/protocol/connect_race.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "connection/scripted_peer.h"

namespace vantik {
namespace {

using namespace std::chrono_literals;

IpAddress v4(std::uint32_t last) {
    return ipv4_address(0x7F000000u | last);
}

IpAddress v6(std::uint8_t last) {
    IpAddress address = ipv6_loopback();
    address.bytes[15] = last;
    return address;
}

TEST(ConnectRace, FamiliesAlternateFromTheResolversFirstChoice) {
    const std::vector<IpAddress> order = interleave_families({v6(1), v6(2), v6(3), v4(1), v4(2)});
    EXPECT_EQ(order, (std::vector<IpAddress>{v6(1), v4(1), v6(2), v4(2), v6(3)}));
    EXPECT_EQ(interleave_families({v4(1), v6(1)}), (std::vector<IpAddress>{v4(1), v6(1)}));
    EXPECT_TRUE(interleave_families({}).empty());
}

// A refused address lets the next start at once; the first that answers wins.
TEST(ConnectRace, TheFirstAddressThatAnswersWins) {
    testing::ScriptedPeer peer;
    // 127.0.0.2 refuses: nothing listens there on this port.
    std::unique_ptr<Transport> transport = connect_race(
        {v4(2), v4(1)}, peer.port(), -1, 5000, std::chrono::steady_clock::time_point::max(),
        std::chrono::milliseconds(60000));
    ASSERT_TRUE(transport);
    EXPECT_EQ(address_text(transport->address), "127.0.0.1");
    EXPECT_TRUE(peer.accept());
    transport_close(std::move(transport));
}

// Nothing answers: null; a cancel or the deadline ends the race too.
TEST(ConnectRace, EndsWhenAllFailOrOnCancelOrDeadline) {
    testing::ScriptedPeer peer;
    const int port = peer.port();
    EXPECT_FALSE(connect_race({v4(2), v4(3)}, port, -1, 5000));
    EXPECT_FALSE(connect_race({}, port, -1, 5000));

    // The server answers, but the cancel has come, or the deadline has passed.
    const int cancel = ::eventfd(1, EFD_CLOEXEC);
    EXPECT_FALSE(connect_race({v4(1)}, port, cancel, 5000));
    ::close(cancel);
    EXPECT_FALSE(connect_race({v4(1)}, port, -1, 5000, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace vantik
