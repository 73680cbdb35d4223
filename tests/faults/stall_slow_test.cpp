// A real stall, on the real clock: two servers log vantik-cli in and then stop answering
// while keeping their links open, one between messages and one half-way through a
// message. Each client reports one lost connection once the keep-alive limit (90 s) has
// passed, and exits with status 1. Both run at once, so the test takes the limit once.
#include <gtest/gtest.h>

#include <chrono>

#include "cli/cli_process.h"
#include "connection/scripted_peer.h"
#include "core/protocol/catalogue.h"
#include "faults/faults_support.h"

namespace vantik {
namespace {

using namespace std::chrono_literals;
using testing::CliProcess;
using testing::CliResult;
using testing::ScriptedPeer;
using testing::TempDir;

constexpr char kPassword[] = "stall";

TEST(SlowStall, SilentServerIsLostAfterTheKeepAliveLimit) {
    TempDir dir;
    testing::write_file(dir.file("password"), std::string(kPassword) + "\n");
    struct Case {
        const char* name;
        bool mid_message;
        ScriptedPeer peer;
        std::unique_ptr<CliProcess> cli;
        std::chrono::steady_clock::time_point logged_in;
    };
    Case cases[2];
    cases[0].name = "silent between messages";
    cases[0].mid_message = false;
    cases[1].name = "stalled mid-message";
    cases[1].mid_message = true;
    for (Case& c : cases) {
        const std::string events = dir.file(std::string("events-") + (c.mid_message ? "b" : "a"));
        c.cli = std::make_unique<CliProcess>(
            std::vector<std::string>{"--password-file", dir.file("password"), "--events", events,
                                     "127.0.0.1:" + std::to_string(c.peer.port()), "watch",
                                     "--seconds", "600"},
            dir);
        c.peer.skip_keepalives = true;
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.peer.accept());
        ASSERT_TRUE(c.peer.login_with_password(kPassword));
        c.logged_in = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.peer.expect(kClassVidS, kKindRqLs));
        ASSERT_TRUE(c.peer.expect(kClassARxS, kKindDsRq));
        ASSERT_TRUE(c.peer.expect(kClassATxS, kKindDsRq));
        c.peer.send(kClassVidS, kKindList,
                    build_video_device_list(std::vector<std::string>{"cam"}));
        ASSERT_TRUE(c.peer.expect(kClassVidS, kKindConn));
        c.peer.send(kClassVidS, kKindConn);  // and then not one more whole message
        if (c.mid_message) {
            std::vector<std::uint8_t> bytes =
                testing::raw_header(kClassVidS, kKindFram, c.peer.transport().send_sequence, 5000);
            bytes.resize(bytes.size() + 100, 0xFF);
            ASSERT_TRUE(c.peer.send_raw(bytes));
        }
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CliResult result = c.cli->wait(240000);
        const auto took = std::chrono::steady_clock::now() - c.logged_in;
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find("Connection lost\n"), std::string::npos) << result.err;
        EXPECT_GE(took, 85s);  // not before the limit
        const std::string events =
            testing::read_file(dir.file(std::string("events-") + (c.mid_message ? "b" : "a")));
        std::size_t lost = 0;
        for (std::size_t at = events.find("connection_lost"); at != std::string::npos;
             at = events.find("connection_lost", at + 1)) {
            ++lost;
        }
        EXPECT_EQ(lost, 1u) << events;
    }
}

}  // namespace
}  // namespace vantik
