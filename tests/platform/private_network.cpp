/*
 * Runs a test body in a forked child given its own network namespace, set up from a PrivateNetwork
 * description, and returns what the body produced. The child enters the namespace directly or
 * through a new user namespace where it maps itself to root. It then optionally bind-mounts a
 * replacement hosts file, brings loopback up, sets the ICMP sysctls and firewall rules, and can
 * drop CAP_NET_RAW. Setup errors and the body's text reach the parent through a pipe. A setup
 * error makes the child exit with the skip status, so the parent reports a skip rather than a
 * failure.
 */
#include "platform/private_network.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vantik::testing {

namespace {

constexpr int kSkipped = 77;

// Flushes before testing the stream, so a write refused by a /proc file shows up in the result
// rather than at destruction.
bool write_file(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text;
    file.flush();
    return static_cast<bool>(file);
}

// Tries unshare directly first, then again with a new user namespace added. Returns an empty
// string on success, else a message carrying both errors.
std::string enter_namespace(int kinds) {
    if (::unshare(kinds) == 0) {
        return {};
    }
    const std::string direct = std::strerror(errno);
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | kinds) != 0) {
        return "cannot create a network namespace: " + direct +
               "; with a user namespace: " + std::strerror(errno);
    }
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
        return "cannot map the user namespace's ids";
    }
    return {};
}

std::string bring_loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    // Reads the current flags so only IFF_UP is added to them. Each step runs only if the one
    // before succeeded, so errno names the step that failed.
    bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    const std::string error =
        ok ? "" : std::string("cannot bring loopback up: ") + std::strerror(errno);
    if (fd >= 0) {
        ::close(fd);
    }
    return error;
}

std::string drop_raw_socket_right() {
    // Version 3 fills two data words. CAP_NET_RAW is below 32, so only the first word needs its
    // bit cleared.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return "cannot read capabilities";
    }
    const unsigned bit = 1u << CAP_NET_RAW;
    data[0].effective &= ~bit;
    data[0].permitted &= ~bit;
    data[0].inheritable &= ~bit;
    if (::syscall(SYS_capset, &header, data) != 0) {
        return "cannot drop CAP_NET_RAW";
    }
    return {};
}

// Puts a file with `text` over /etc/hosts, seen by this mount namespace only.
std::string replace_hosts_file(const std::string& text) {
    char path[] = "/tmp/vantik-hosts-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        return "cannot create a hosts file";
    }
    ::close(fd);
    const bool written = write_file(path, text);
    // Making the whole tree private first keeps the bind mount from propagating out of this mount
    // namespace.
    const bool mounted = written &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    const std::string error =
        mounted ? "" : std::string("cannot mount a hosts file: ") + std::strerror(errno);
    ::unlink(path);  // the mount keeps the file
    return error;
}

std::string configure(const PrivateNetwork& network) {
    const bool hosts = !network.hosts.empty();
    // A mount namespace is needed only when a hosts file is replaced.
    std::string error = enter_namespace(CLONE_NEWNET | (hosts ? CLONE_NEWNS : 0));
    if (error.empty() && hosts) {
        error = replace_hosts_file(network.hosts);
    }
    if (error.empty()) {
        error = bring_loopback_up();
    }
    if (!error.empty()) {
        return error;
    }
    const std::string group = std::to_string(::getgid());
    // With datagram_sockets, the range is just this group, letting it open ICMP datagram sockets.
    // "1 0" is an empty range that allows no group.
    if (!write_file("/proc/sys/net/ipv4/ping_group_range",
                    network.datagram_sockets ? group + " " + group : "1 0") ||
        !write_file("/proc/sys/net/ipv4/icmp_echo_ignore_all", network.silent ? "1" : "0")) {
        return "cannot set the namespace's ICMP sysctls";
    }
    // The iptables commands run inside the new namespace, so the rules affect only it.
    if (network.reject &&
        std::system("iptables -A OUTPUT -p icmp --icmp-type echo-request -j REJECT "
                    "--reject-with icmp-host-unreachable >/dev/null 2>&1") != 0) {
        return "cannot add an iptables REJECT rule in the namespace";
    }
    if (network.silent_ipv6_tcp &&
        std::system("ip6tables -A INPUT -p tcp --syn -j DROP >/dev/null 2>&1") != 0) {
        return "cannot add an ip6tables DROP rule in the namespace";
    }
    if (!network.raw_sockets) {
        return drop_raw_socket_right();
    }
    return {};
}

// Retries partial writes and stops silently on an error, which leaves the parent with shortened
// text.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

ChildResult run_in_private_network(const PrivateNetwork& network,
                                   const std::function<std::string()>& body) {
    int pipe_fds[2];
    // O_CLOEXEC keeps the pipe out of programs exec'd by std::system in the child, so they do not
    // hold the write end open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {false, true, "pipe failed"};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {false, true, "fork failed"};
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        const std::string error = configure(network);
        if (!error.empty()) {
            write_all(pipe_fds[1], error);
            ::_exit(kSkipped);
        }
        write_all(pipe_fds[1], body());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    // The parent's write end is closed first, so read returns 0 once the child's copy is gone.
    // Interrupted reads are retried.
    while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // Retried on EINTR, so status is always the child's real exit status.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The skip status means setup failed: the result has its first flag set, and its text is the
    // setup error.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipped) {
        return {true, false, text};
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Any other non-zero exit, or an end by signal, is a failure, with whatever the child
        // wrote appended.
        return {false, true, "child ended abnormally: " + text};
    }
    return {false, false, text};
}

}  // namespace vantik::testing
