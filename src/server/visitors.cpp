/*
 * Runs one epoll loop that holds connections until they log in. accept_all admits each new
 * connection through admit, which applies the lockout, the per-address and per-prefix caps and a
 * pool size, pushing out a weighted random visitor when the pool is full. pump and handle read the
 * hello, answer a challenge request and store the response. judge orders the stored responses,
 * spends the LoginGuard's turns and checks each one in judge_one. A right answer goes to
 * hand_over, which moves the link to start_session_; a wrong one is denied after a delay.
 * keep_time enforces deadlines and sends the delayed denials. visitors_ is keyed by socket.
 * Sockets are edge-triggered, so unread_ keeps the ones left with data after a turn.
 */
#include "server/visitors.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "core/protocol/byte_order.h"
#include "core/protocol/catalogue.h"
#include "core/text/printable.h"
#include "platform/clock.h"

namespace vantik {

namespace {

// The listen socket is registered without EPOLLET, so connections beyond this many still waiting
// wake the loop again in the next round.
constexpr int kAcceptsPerTurn = 64;   // then visitors already in get their turn
constexpr int kMessagesPerTurn = 16;  // from one visitor before the others'
// Deadlines, delayed denials and summaries are checked at least this often.
constexpr std::uint32_t kLongestWaitMs = 1000;
// Wait before asking again after the guard refused a turn.
constexpr std::uint32_t kBudgetRetryMs = 50;
constexpr std::uint32_t kOutOfDescriptorsPauseMs = 100;

// 30000 gives "30 s", and 1500 gives "1500 ms".
std::string duration_text(int milliseconds) {
    return milliseconds % 1000 == 0 ? std::to_string(milliseconds / 1000) + " s"
                                    : std::to_string(milliseconds) + " ms";
}

// Wall-clock seconds are used for the known-source store; deadlines use monotonic_ms.
std::int64_t wall_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

// random_ only picks which visitor gives way in admit.
Visitors::Visitors(ServerContext& context, KnownSources& known, SessionStarter start_session)
    : context_(context),
      config_(context.config),
      known_(known),
      start_session_(std::move(start_session)),
      random_(std::random_device{}()) {}

Visitors::~Visitors() {
    if (epoll_ >= 0) {
        ::close(epoll_);
    }
}

void Visitors::log(const Visitor& visitor, const std::string& event) {
    context_.log_visitor(visitor.address, visitor.name + ": " + event);
}

// The socket leaves unread_ and epoll before it is closed. visitors_.erase destroys the Visitor,
// so callers must not touch `visitor` after this call. An empty event logs nothing, for callers
// that have already logged.
void Visitors::drop(Visitor& visitor, const std::string& event) {
    if (!event.empty()) {
        log(visitor, event);
    }
    const int sock = visitor.link->sock;
    unread_.erase(sock);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, sock, nullptr);
    transport_close(std::move(visitor.link));
    visitors_.erase(sock);
}

// False means the visitor has been dropped and destroyed.
bool Visitors::send(Visitor& visitor, FourCC class_code, FourCC kind_code, const Bytes& payload) {
    if (send_message(*visitor.link, OutgoingMessage{class_code, kind_code, payload})) {
        return true;
    }
    drop(visitor, "dropped: link failed while answering");
    return false;
}

// MOD with no events keeps the listen socket registered but silent. run() re-arms it once
// accepting_again_at_ has passed.
void Visitors::pause_accepting(std::uint32_t now) {
    epoll_event event{};
    event.data.fd = listen_sock_;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_sock_, &event);
    accepting_again_at_ = now + kOutOfDescriptorsPauseMs;
}

// A lockout is checked first; the prefix's lockout counts only when the address itself is not
// known. The per-address cap applies to everyone. The per-prefix cap counts, and applies to, only
// connections not known by their address. Known and unknown newcomers fill separate pools with
// their own limits.
bool Visitors::admit(const IpAddress& address, int known, const std::string& name,
                     std::uint32_t now) {
    LoginGuard& guard = context_.guard;
    if (const std::uint32_t locked = guard.locked_out_for(address, now, known != kKnownAddress);
        locked > 0) {
        context_.log_visitor(address, name + ": refused: address locked out for " +
                                          std::to_string((locked + 999) / 1000) +
                                          " s more after failed logins");
        return false;
    }
    const IpAddress prefix = source_prefix(address);
    int same_address = 0;
    int same_prefix = 0;
    std::map<IpAddress, int> per_prefix;
    std::vector<Visitor*> known_ones;
    std::vector<Visitor*> unknown;
    for (auto& [sock, visitor] : visitors_) {
        same_address += visitor->address == address ? 1 : 0;
        const IpAddress its_prefix = source_prefix(visitor->address);
        // per_prefix counts only visitors not known by address; it feeds both the prefix cap and
        // the weights below.
        if (visitor->known != kKnownAddress) {
            same_prefix += its_prefix == prefix ? 1 : 0;
            ++per_prefix[its_prefix];
        }
        (visitor->known != kUnknown ? known_ones : unknown).push_back(visitor.get());
    }
    if (same_address >= config_.max_visitors_per_address) {
        context_.log_visitor(address, name + ": refused: already " + std::to_string(same_address) +
                                          " connections from this address logging in");
        return false;
    }
    if (known != kKnownAddress && same_prefix >= config_.max_visitors_per_prefix) {
        context_.log_visitor(address, name + ": refused: already " + std::to_string(same_prefix) +
                                          " connections from " + prefix_text(address) +
                                          " logging in");
        return false;
    }
    const bool known_pool = known != kUnknown;
    std::vector<Visitor*>& pool = known_pool ? known_ones : unknown;
    if (static_cast<int>(pool.size()) <
        (known_pool ? config_.max_known_visitors : config_.max_visitors)) {
        return true;
    }
    // The pool is full: one visitor gives way, picked at random (never by age, so coming
    // back at once buys nothing). First among those that have not said hello within
    // their grace; else, among unknown ones, those that have; among known ones, those
    // known by their prefix only, when the newcomer's own address is known. Crowded
    // prefixes and failures weigh towards being picked. An unknown newcomer still within
    // its grace without a hello is never picked.
    std::map<IpAddress, int> prefix_failures;
    std::vector<double> silent;
    std::vector<double> talking;
    for (const Visitor* visitor : pool) {
        const IpAddress its_prefix = source_prefix(visitor->address);
        auto failures = prefix_failures.find(its_prefix);
        if (failures == prefix_failures.end()) {
            failures =
                prefix_failures.emplace(its_prefix, guard.prefix_failures(visitor->address, now))
                    .first;
        }
        // Example: a prefix with 3 counted visitors and 2 recorded failures weighs (1 + 3) * (1 +
        // 2) = 12, while a lone visitor from a clean prefix weighs 1.
        const double weight = (1.0 + per_prefix[its_prefix]) * (1.0 + failures->second);
        // Unsigned subtraction keeps the grace right across a wrap of the millisecond clock.
        const bool in_grace =
            !visitor->said_hello &&
            now - visitor->accepted_ms < static_cast<std::uint32_t>(config_.hello_grace_ms);
        silent.push_back(!visitor->said_hello && !in_grace ? weight : 0.0);
        if (known_pool) {
            // A known address outranks any visitor known by its prefix only.
            talking.push_back(known == kKnownAddress && visitor->known == kKnownPrefix ? weight
                                                                                       : 0.0);
        } else {
            talking.push_back(visitor->said_hello ? weight : 0.0);
        }
    }
    const auto none = [](const std::vector<double>& weights) {
        return std::all_of(weights.begin(), weights.end(), [](double w) { return w == 0.0; });
    };
    // Visitors silent past their grace give way first; only when none are silent are the talking
    // weights used.
    const std::vector<double>& weights = none(silent) ? talking : silent;
    // Nobody may give way, so the newcomer is refused instead.
    if (none(weights)) {
        context_.log_visitor(
            address, name + ": refused: " + std::to_string(pool.size()) +
                         (known_pool ? " connections from known sources are" : " connections are") +
                         " logging in");
        return false;
    }
    // Picks an index with probability proportional to its weight; an entry of weight zero is never
    // picked.
    std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
    drop(*pool[pick(random_)], "dropped: too many connections waiting to log in");
    ++counts_.pushed_out;
    return true;
}

void Visitors::accept_all(std::uint32_t now) {
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int sock = ::accept4(listen_sock_, reinterpret_cast<sockaddr*>(&peer), &length,
                                   SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (sock < 0) {
            // While out of descriptors or memory, the level-triggered listen socket would stay
            // ready and spin the loop, so accepting pauses instead.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                context_.log_visitor(IpAddress{},
                                     std::string("cannot accept: ") + std::strerror(errno));
                pause_accepting(now);
                return;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return;
            }
            // Any other error skips this attempt and tries the next.
            continue;  // a connection that went away before the accept, an interrupt
        }
        int port = 0;
        const IpAddress address = from_socket_address(reinterpret_cast<sockaddr&>(peer), &port);
        const int id = next_id_++;
        const std::string name =
            "client " + std::to_string(id) + " " + endpoint_text(address, port);
        const std::int64_t seconds = wall_seconds();
        // A known prefix counts only while the address itself has no recorded failures.
        int known = kUnknown;
        if (known_.knows_address(address, seconds)) {
            known = kKnownAddress;
        } else if (known_.knows_prefix(address, seconds) &&
                   context_.guard.failures(address, now) == 0) {
            known = kKnownPrefix;
        }
        if (!admit(address, known, name, now)) {
            ++counts_.refused;
            ::close(sock);
            continue;
        }
        ++counts_.accepted;
        auto visitor = std::make_unique<Visitor>();
        visitor->link = transport_adopt(sock, address, port);
        if (!visitor->link) {
            continue;
        }
        // Login-phase limits: a small payload, no compression, and a 1 ms message timeout.
        visitor->link->max_payload = kMaxLoginPayload;
        visitor->link->refuse_compressed = true;
        visitor->link->message_timeout_ms = 1;  // never blocks the loop for long
        visitor->id = id;
        visitor->name = name;
        visitor->address = address;
        visitor->known = known;
        visitor->accepted_ms = visitor->step_ms = now;
        epoll_event event{};
        // Edge-triggered: a socket wakes the loop only when new data arrives, so data left behind
        // is tracked in unread_.
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.fd = sock;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, sock, &event) != 0) {
            transport_close(std::move(visitor->link));
            continue;
        }
        Visitor& added = *visitors_.emplace(sock, std::move(visitor)).first->second;
        log(added, known == kKnownAddress  ? "connected (known source)"
                   : known == kKnownPrefix ? "connected (known prefix)"
                                           : "connected");
        // Data that arrived with the connection is read now, because no new edge may come for it.
        pump(added);  // what came with the connection counts before the next accept
    }
}

// Peeks first and calls receive_message only when a whole message is buffered, so the loop never
// waits on a partial one. Returns false when the visitor was dropped, since the reference is then
// no longer valid.
bool Visitors::pump(Visitor& visitor) {
    for (int taken = 0;; ++taken) {
        // While a response waits to be judged or a denial is pending, nothing more is read.
        // keep_time and judge_one decide when reading resumes.
        if (visitor.response || visitor.deny_at) {
            return true;  // the rest waits until the response is judged
        }
        // After this many messages the socket goes in unread_; run() pumps it first in the next
        // round with a zero wait.
        if (taken == kMessagesPerTurn) {
            unread_.insert(visitor.link->sock);  // the others get their turn first
            return true;
        }
        std::uint8_t head[kHeaderSize + kMaxLoginPayload];
        const ssize_t n = ::recv(visitor.link->sock, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n <= 0) {
            drop(visitor, "disconnected");
            return false;
        }
        const auto have = static_cast<std::size_t>(n);
        bool whole = false;
        if (have >= kHeaderSize) {
            const std::uint32_t length = load_le32(head + 16);
            // A header that the receive refuses is taken at once, so the link ends.
            whole = load_be32(head) != kMessageMagic || length > kMaxLoginPayload ||
                    have >= kHeaderSize + length;
        }
        if (!whole) {
            // Part of a message: the rest comes with a later wake-up, or the peer has
            // gone (asked of the socket itself: an event may be about an earlier socket
            // that had the same number), or the deadline ends it.
            pollfd state{visitor.link->sock, POLLRDHUP, 0};
            // A zero-timeout poll asks the socket itself whether the peer has gone.
            if (::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                drop(visitor, "disconnected");
                return false;
            }
            return true;
        }
        Message message;
        if (!receive_message(*visitor.link, message)) {
            drop(visitor, "dropped: broken message or link");
            return false;
        }
        if (!handle(visitor, message, monotonic_ms())) {
            return false;
        }
    }
}

// The first message must be the hello, and it is answered at once. After that, compression
// toggles, challenge requests and responses are served; every other class is ignored.
bool Visitors::handle(Visitor& visitor, const Message& message, std::uint32_t now) {
    if (!visitor.said_hello) {
        if (message.class_code != kClassConn || message.kind_code != kKindPrev) {
            drop(visitor, "dropped: wrong hello " + escape_bytes(fourcc_text(message.class_code)) +
                              "/" + escape_bytes(fourcc_text(message.kind_code)));
            return false;
        }
        visitor.said_hello = true;
        visitor.step_ms = now;
        return send(visitor, kClassConn, kKindMedv);
    }
    if (message.class_code == kClassConn) {
        if (message.kind_code == kKindZOn) {
            visitor.link->compression_off = 0;
        } else if (message.kind_code == kKindZOff) {
            visitor.link->compression_off = 1;
        }
        return true;
    }
    if (message.class_code != kClassAuth) {
        return true;  // nothing else is served before the login
    }
    if (message.kind_code == kKindAuRq) {
        // Each request gets a fresh random challenge, replacing any earlier one.
        Challenge challenge{};
        if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
            drop(visitor, "dropped: no random bytes for a challenge");
            return false;
        }
        visitor.challenge = challenge;
        visitor.challenge_ms = now;
        return send(visitor, kClassAuth, kKindChal, build_challenge(challenge));
    }
    // The response is only stored here; judge checks it when a turn is free.
    if (message.kind_code == kKindResp) {
        visitor.response = message.payload;
        visitor.queued_ms = now;
    }
    return true;
}

// Orders the waiting responses and judges those whose address has no delay left, while the guard
// still grants turns to their pool. Once a pool is refused, the rest of that pool waits. Returns
// the milliseconds until it is worth trying again, at most kLongestWaitMs.
std::uint32_t Visitors::judge(std::uint32_t now) {
    LoginGuard& guard = context_.guard;
    struct Waiting {
        bool known;
        bool failed;
        std::uint32_t queued_ms;
        int sock;
    };
    std::vector<Waiting> waiting;
    for (auto& [sock, visitor] : visitors_) {
        if (visitor->response && !visitor->deny_at) {
            waiting.push_back({visitor->known != kUnknown,
                               guard.failures(visitor->address, now) > 0, visitor->queued_ms,
                               sock});
        }
    }
    // Known sources first, then addresses without failures, each in the order they came.
    std::sort(waiting.begin(), waiting.end(), [now](const Waiting& a, const Waiting& b) {
        // Known sources sort first, then addresses without failures. Ties go to the larger now -
        // queued_ms, which is the oldest response; unsigned subtraction keeps that order across a
        // clock wrap.
        return std::tuple(!a.known, a.failed, now - b.queued_ms) <
               std::tuple(!b.known, b.failed, now - a.queued_ms);
    });
    std::uint32_t next = kLongestWaitMs;
    bool spent[2] = {false, false};  // unknown, known
    for (const Waiting& entry : waiting) {
        Visitor& visitor = *visitors_.at(entry.sock);
        // A peer that has closed or reset since it answered is never judged.
        char byte = 0;
        // A peek of 0 bytes is an orderly close; an error other than would-block or interrupt is a
        // reset.
        const ssize_t n = ::recv(visitor.link->sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            drop(visitor, "disconnected before its answer was judged");
            ++counts_.gone;
            continue;
        }
        if (spent[entry.known]) {
            continue;
        }
        // A delayed address waits without blocking the others; the smallest delay sets the next
        // wake-up.
        if (const std::uint32_t delay =
                guard.delay_left(visitor.address, now, visitor.known != kKnownAddress);
            delay > 0) {
            next = std::min(next, delay);
            continue;
        }
        if (!guard.take_turn(entry.known, now)) {
            spent[entry.known] = true;
            next = std::min(next, kBudgetRetryMs);
            continue;
        }
        judge_one(visitor, now);
    }
    return next;
}

// The response and the challenge are consumed whatever the outcome, so a second try needs a new
// challenge.
void Visitors::judge_one(Visitor& visitor, std::uint32_t now) {
    LoginGuard& guard = context_.guard;
    ++counts_.judged;
    const std::optional<AuthResponse> response = parse_response(*visitor.response);
    visitor.response.reset();
    // A response is checked once against the challenge it answers; a new attempt needs a
    // new challenge.
    bool right = false;
    if (response && visitor.challenge) {
        const auto expected = auth_response(config_.password, *visitor.challenge);
        // CRYPTO_memcmp takes the same time wherever the bytes differ.
        right = CRYPTO_memcmp(expected.data(), response->data(), expected.size()) == 0;
    }
    visitor.challenge.reset();
    if (right) {
        guard.give_back_turn(visitor.known != kUnknown);
        guard.record_success(visitor.address);
        std::string error;
        // Failing to save the known sources is only logged; the login still goes ahead.
        if (!known_.remember(visitor.address, wall_seconds(), error)) {
            context_.log("known sources not saved: " + error);
        }
        hand_over(visitor);
        return;
    }
    ++visitor.failures;
    ++counts_.wrong;
    const int address_failures = guard.record_failure(visitor.address, now);
    const std::string count = " (failure " + std::to_string(visitor.failures) + " of the link, " +
                              std::to_string(address_failures) + " of the address)";
    if (guard.locked_out_for(visitor.address, now, visitor.known != kKnownAddress) > 0) {
        // The address's own count reaching lockout_failures names the address; otherwise it was
        // the prefix that locked it out.
        const std::string who = address_failures >= config_.guard.lockout_failures
                                    ? "address"
                                    : "prefix " + prefix_text(visitor.address);
        log(visitor, "login denied; " + who + " locked out for " +
                         duration_text(config_.guard.lockout_ms) + count);
        // The deny is sent before the drop, and its result is not needed because the link closes
        // anyway.
        send_message(*visitor.link, OutgoingMessage{kClassAuth, kKindDeny, {}});
        drop(visitor, "");
        return;
    }
    if (visitor.failures >= config_.max_failures) {
        log(visitor, "login denied; dropped after " + std::to_string(visitor.failures) +
                         " failures" + count);
        send_message(*visitor.link, OutgoingMessage{kClassAuth, kKindDeny, {}});
        drop(visitor, "");
        return;
    }
    log(visitor, "login denied" + count);
    // The denial is held back: keep_time sends it at deny_at and resumes reading. Meanwhile pump
    // reads nothing and no login deadline runs.
    visitor.deny_at = now + static_cast<std::uint32_t>(guard.deny_delay_ms(address_failures));
}

// The compare-exchange loop reserves a client place against other threads. On a lost race, `taken`
// reloads and the limit is checked again. Example: with max_clients 8 and taken 7, a rival that
// takes the 8th place first makes the exchange fail; taken becomes 8, and this visitor is refused.
void Visitors::hand_over(Visitor& visitor) {
    int taken = context_.places_taken.load();
    do {
        if (taken >= config_.max_clients) {
            log(visitor, "refused: already " + std::to_string(config_.max_clients) + " clients");
            send_message(*visitor.link,
                         OutgoingMessage{kClassAux, kKindErr,
                                         build_text("This server already serves " +
                                                    std::to_string(config_.max_clients) +
                                                    " clients; try again later")});
            drop(visitor, "");
            return;
        }
    } while (!context_.places_taken.compare_exchange_weak(taken, taken + 1));
    // The session gets the socket out of this epoll, in blocking mode, with no message timeout.
    const int sock = visitor.link->sock;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, sock, nullptr);
    ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) & ~O_NONBLOCK);
    visitor.link->message_timeout_ms = 0;
    std::string error;
    unread_.erase(sock);
    // On success the session owns the link, so the visitor is erased without closing it. On
    // failure the place is handed back and the link is closed here.
    if (start_session_(visitor.link, visitor.id, error)) {
        visitors_.erase(sock);
        return;
    }
    context_.places_taken.fetch_sub(1);
    context_.log(visitor.name + ": refused: " + error);
    visitor.link->message_timeout_ms = 1;
    send_message(*visitor.link,
                 OutgoingMessage{kClassAux, kKindErr,
                                 build_text("The server cannot serve another client now; try "
                                            "again later")});
    transport_close(std::move(visitor.link));
    visitors_.erase(sock);
}

// Late visitors are only collected during the loop and dropped after it, because drop erases from
// visitors_. Returns the milliseconds until the nearest deadline or denial, at most
// kLongestWaitMs.
std::uint32_t Visitors::keep_time(std::uint32_t now) {
    std::uint32_t next = kLongestWaitMs;
    std::vector<int> denies;
    std::vector<std::pair<int, std::string>> late;
    for (auto& [sock, visitor] : visitors_) {
        if (visitor->deny_at) {
            // Reading the wrapped difference as signed tells whether deny_at has passed: 5 ms past
            // gives 2^32 - 5, which is -5.
            const std::uint32_t left = *visitor->deny_at - now;
            if (static_cast<std::int32_t>(left) <= 0) {
                denies.push_back(sock);
            } else {
                next = std::min(next, left);
            }
            continue;
        }
        if (visitor->response) {
            continue;  // waiting for its turn counts against no deadline
        }
        // The deadline depends on the stage: without a hello, it counts from the accept. With a
        // challenge open, it counts from the challenge. Otherwise it counts from the hello or the
        // last denial. Example: a 30000 ms login deadline with the last step 12000 ms ago leaves
        // 18000.
        std::uint32_t from = visitor->step_ms;
        int limit = config_.login_deadline_ms;
        std::string reason = "dropped: not logged in within ";
        if (!visitor->said_hello) {
            from = visitor->accepted_ms;
            limit = config_.hello_deadline_ms;
            reason = "dropped: no hello within ";
        } else if (visitor->challenge) {
            from = visitor->challenge_ms;
            limit = config_.answer_deadline_ms;
            reason = "dropped: challenge not answered within ";
        }
        const std::uint32_t spent = now - from;
        if (spent >= static_cast<std::uint32_t>(limit)) {
            late.emplace_back(sock, reason + duration_text(limit));
        } else {
            next = std::min(next, static_cast<std::uint32_t>(limit) - spent);
        }
    }
    for (const auto& [sock, reason] : late) {
        drop(*visitors_.at(sock), reason);
        ++counts_.late;
    }
    for (const int sock : denies) {
        const auto found = visitors_.find(sock);
        if (found == visitors_.end()) {
            continue;
        }
        Visitor& visitor = *found->second;
        visitor.deny_at.reset();
        // The login deadline restarts after each denial, and pump then reads any messages held
        // back.
        visitor.step_ms = now;
        if (send(visitor, kClassAuth, kKindDeny)) {
            pump(visitor);
        }
    }
    return next;
}

// Logs only if something was accepted, refused or late in the period, but resets the counts either
// way. The period is rounded down to whole seconds: 61500 ms reads "61 s".
void Visitors::summarise(std::uint32_t now) {
    if (now - counted_since_ < static_cast<std::uint32_t>(config_.visitor_log_summary_ms)) {
        return;
    }
    const Counts& c = counts_;
    if (c.accepted + c.refused + c.late > 0) {
        context_.log("visitors in the last " +
                     duration_text(static_cast<int>(now - counted_since_) / 1000 * 1000) + ": " +
                     std::to_string(c.accepted) + " accepted, " + std::to_string(c.refused) +
                     " refused, " + std::to_string(c.pushed_out) + " pushed out, " +
                     std::to_string(c.judged) + " answers judged (" + std::to_string(c.wrong) +
                     " wrong), " + std::to_string(c.gone) + " answers of peers gone not judged, " +
                     std::to_string(c.late) + " past a deadline; " +
                     std::to_string(visitors_.size()) + " waiting");
    }
    counts_ = {};
    counted_since_ = now;
}

void Visitors::run(int listen_sock, int wakeup_fd) {
    counted_since_ = monotonic_ms();
    listen_sock_ = listen_sock;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        context_.log(std::string("cannot serve: no epoll: ") + std::strerror(errno));
        return;
    }
    ::fcntl(listen_sock, F_SETFL, ::fcntl(listen_sock, F_GETFL) | O_NONBLOCK);
    for (const int fd : {listen_sock, wakeup_fd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    std::uint32_t wait = kLongestWaitMs;
    epoll_event events[64];
    while (!context_.stopping.load()) {
        const int ready = ::epoll_wait(epoll_, events, 64, static_cast<int>(wait));
        std::uint32_t now = monotonic_ms();
        // Visitors that had more to read than one turn takes go on first (the socket
        // will not wake the loop again for what is already there).
        std::set<int> unread;
        // Swapping lets a pump put its socket back into unread_ for the next round rather than
        // looping here.
        unread.swap(unread_);
        for (const int fd : unread) {
            if (const auto found = visitors_.find(fd); found != visitors_.end()) {
                pump(*found->second);
            }
        }
        for (int i = 0; i < ready && !context_.stopping.load(); ++i) {
            const int fd = events[i].data.fd;
            if (fd == listen_sock_) {
                accept_all(now);
            } else if (const auto found = visitors_.find(fd); found != visitors_.end()) {
                pump(*found->second);
            }
        }
        now = monotonic_ms();
        // Once the pause has passed, measured as a signed difference across clock wraps, the
        // listen socket reports connections again.
        if (accepting_again_at_ && static_cast<std::int32_t>(now - *accepting_again_at_) >= 0) {
            accepting_again_at_.reset();
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = listen_sock_;
            ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listen_sock_, &event);
        }
        wait = std::min(judge(now), keep_time(now));
        if (accepting_again_at_) {
            wait = std::min(wait, kOutOfDescriptorsPauseMs);
        }
        // Sockets left with data must be pumped at once, without waiting.
        if (!unread_.empty()) {
            wait = 0;
        }
        context_.flush_visitor_log();
        summarise(now);
    }
    // drop erases the entry, so begin() is taken afresh each time.
    while (!visitors_.empty()) {
        drop(*visitors_.begin()->second, "closed: server stopping");
    }
    context_.flush_visitor_log();
}

}  // namespace vantik
