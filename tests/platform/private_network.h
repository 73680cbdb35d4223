#pragma once
// Runs a piece of a test inside a network namespace of its own, so echo requests to
// 127.0.0.1 can meet a silent or refusing host, and connections a silent address, without
// touching any real network.
//
// The body runs in a forked child that has entered a new network namespace (through a new
// user namespace when the process lacks the privilege), with only loopback, brought up and
// configured as asked; when a hosts file is given, also a mount namespace in which it
// stands for /etc/hosts. The child's text result comes back to the caller. When the
// namespace or its configuration cannot be made the result says skipped, with the reason.
#include <functional>
#include <string>

namespace vantik::testing {

struct PrivateNetwork {
    bool silent = false;            // loopback ignores echo requests
    bool reject = false;            // outgoing echo requests are refused with host unreachable
    bool datagram_sockets = false;  // this process's group may open ICMP datagram sockets
    bool raw_sockets = true;        // keep the right to open raw sockets
    bool silent_ipv6_tcp = false;   // TCP connections to IPv6 addresses get no answer at all
    std::string hosts;              // non-empty: the text of the child's /etc/hosts
};

struct ChildResult {
    bool skipped = false;
    bool failed = false;  // the child crashed or could not report
    std::string text;     // the body's result, or why it was skipped or failed
};

ChildResult run_in_private_network(const PrivateNetwork& network,
                                   const std::function<std::string()>& body);

}  // namespace vantik::testing
