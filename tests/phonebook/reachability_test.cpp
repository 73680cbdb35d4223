/*
 * Tests reachability_test, which walks rows through the ReachRows interface and sets a reach mark
 * on each row. The row sources here are in memory. ListedRows serves hosts and ports from vectors
 * and records the marks given to it. HeldRows blocks inside its first next_row call, so a second
 * run can be started while one is still underway. The network cases run inside a private network
 * from the test platform helpers and report the marks as letters. Cases the environment can't set
 * up are collected and reported as one skip.
 */
#include "core/phonebook/reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/private_network.h"

namespace vantik {
namespace {

// Rows held in memory, as the GUI's list would serve them.
class ListedRows : public ReachRows {
public:
    // Every row starts with the same mark. Missing ports are padded with 0, so a list of hosts
    // alone is enough.
    explicit ListedRows(std::vector<std::string> hosts, ReachMark start = ReachMark::neutral,
                        std::vector<int> ports = {})
        : hosts_(std::move(hosts)), ports_(std::move(ports)), marks_(hosts_.size(), start) {
        ports_.resize(hosts_.size(), 0);
    }

    // Positions are consecutive indexes; -1 means there is no next row.
    int next_row(int position) override {
        const int next = position + 1;
        return next < static_cast<int>(hosts_.size()) ? next : -1;
    }
    std::string row_host(int position) override {
        return hosts_[static_cast<std::size_t>(position)];
    }
    int row_port(int position) override { return ports_[static_cast<std::size_t>(position)]; }
    void set_row_mark(int position, ReachMark mark) override {
        marks_[static_cast<std::size_t>(position)] = mark;
    }
    const std::vector<ReachMark>& marks() const { return marks_; }

private:
    std::vector<std::string> hosts_;
    std::vector<int> ports_;
    std::vector<ReachMark> marks_;
};

// Rows that hold the test inside its first request until released.
class HeldRows : public ReachRows {
public:
    // Signals that the run has begun, then waits for release before ending the walk with no rows.
    // The run therefore stays active for exactly as long as the test needs.
    int next_row(int) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        return -1;
    }
    std::string row_host(int) override { return {}; }
    int row_port(int) override { return 0; }
    void set_row_mark(int, ReachMark) override {}

    void wait_until_entered() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return entered_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

TEST(ReachabilityTest, OnlyOneRunsAtATime) {
    HeldRows held;
    // first starts at a value a finished run never returns, so the check after join shows the run
    // did return.
    ReachTestOutcome first = ReachTestOutcome::already_running;
    std::thread running([&] { first = reachability_test(held); });
    held.wait_until_entered();

    ListedRows second({"0.0.0.0"});
    // While the first run is held, a second one is refused at once instead of waiting.
    EXPECT_EQ(reachability_test(second), ReachTestOutcome::already_running);

    held.release();
    running.join();
    EXPECT_EQ(first, ReachTestOutcome::finished);

    ListedRows third({"0.0.0.0"});
    EXPECT_EQ(reachability_test(third), ReachTestOutcome::finished) << "the guard is released";
}

std::string marks_text(const std::vector<ReachMark>& marks) {
    std::string text;
    for (ReachMark mark : marks) {
        text += mark == ReachMark::neutral ? 'n' : mark == ReachMark::answered ? 'a' : 'x';
    }
    return text;
}

// Runs one test over `hosts` inside a private network and gives the marks as letters:
// n neutral, a answered, x no answer.
testing::ChildResult marks_in_private_network(const testing::PrivateNetwork& network,
                                              std::vector<std::string> hosts,
                                              ReachMark start = ReachMark::neutral) {
    // The returned string comes back as the result text; "refused" can never match a string of
    // mark letters.
    return testing::run_in_private_network(network, [&] {
        ListedRows rows(hosts, start);
        if (reachability_test(rows) != ReachTestOutcome::finished) {
            return std::string("refused");
        }
        return marks_text(rows.marks());
    });
}

TEST(ReachabilityTest, MarksRowsInPrivateNetworks) {
    const struct {
        const char* what;
        testing::PrivateNetwork network;
        std::vector<std::string> hosts;
        ReachMark start;
        const char* marks;
    } cases[] = {
        {"answering host, twice, and over IPv6",
         {},
         {"127.0.0.1", "localhost", "127.0.0.1", "::1"},
         ReachMark::neutral,
         "aaaa"},
        {"unresolvable names, 0.0.0.0 and :: keep their marks",
         {},
         {"no-such-host.invalid", "0.0.0.0", "", "::", "127.0.0.1"},
         ReachMark::no_answer,
         "xxxxa"},
        {"silent host", {true, false, false, true}, {"127.0.0.1"}, ReachMark::answered, "x"},
        {"refused request", {false, true, false, true}, {"127.0.0.1"}, ReachMark::answered, "x"},
    };
    std::string skipped;
    for (const auto& c : cases) {
        const testing::ChildResult result = marks_in_private_network(c.network, c.hosts, c.start);
        if (result.skipped) {
            skipped += std::string(c.what) + ": " + result.text + "; ";
            continue;
        }
        ASSERT_FALSE(result.failed) << c.what << ": " << result.text;
        EXPECT_EQ(result.text, c.marks) << c.what;
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "not checked: " << skipped;
    }
}

// A TCP socket on 127.0.0.1 and a free port of its own; listening or merely bound (a
// connection to it is then refused).
struct LoopbackPort {
    // Binding with port 0 lets the kernel pick a free port, which getsockname reads back. port
    // stays 0 if any step fails, and the test treats that as no port.
    explicit LoopbackPort(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            (!listening || ::listen(fd, 4) == 0) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~LoopbackPort() { ::close(fd); }
    int fd = -1;
    int port = 0;
};

TEST(ReachabilityTest, WithoutAnEchoSocketATcpConnectionToTheContactsPortDecides) {
    testing::PrivateNetwork no_echo_sockets;
    no_echo_sockets.raw_sockets = false;
    const testing::ChildResult result = testing::run_in_private_network(no_echo_sockets, [] {
        const LoopbackPort server(true);
        const LoopbackPort closed(false);
        if (server.port == 0 || closed.port == 0) {
            return std::string("no loopback port");
        }
        // Listening port, refused port, and no port at all (the mark stays).
        ListedRows rows({"127.0.0.1", "127.0.0.1", "127.0.0.1"}, ReachMark::answered,
                        {server.port, closed.port, 0});
        reachability_test(rows);
        return marks_text(rows.marks());
    });
    if (result.skipped) {
        GTEST_SKIP() << result.text;
    }
    ASSERT_FALSE(result.failed) << result.text;
    // Answered for the listener, no_answer for the refused port, and the third row keeps its
    // starting answered mark.
    EXPECT_EQ(result.text, "axa");
}

}  // namespace
}  // namespace vantik
