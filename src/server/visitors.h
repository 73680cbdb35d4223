#pragma once
// The connections that have not logged in yet (visitors), all served by one thread in
// one epoll loop, so ten thousand of them cost no thread. The loop accepts, takes the
// hello ("Conn"/"Prev", answered "Conn"/"Medv"), hands out challenges, judges responses
// and, at a right one, hands the link to the session starter, which gives it a thread of
// its own (session.h). Until then only "Conn" and "Auth" are served, payloads of at most
// kMaxLoginPayload bytes and never compressed; nothing a visitor sends can block the loop,
// and one visitor's messages are read at most 16 at a time before the others' turn.
//
// The pool. Visitors from known sources (known_sources.h) have `max_known_visitors`
// places that others never take. Unknown visitors share `max_visitors` places. When a
// newcomer finds its places full, it makes room by pushing out one visitor of the same
// places, picked at random: first among those that have not said hello within
// `hello_grace_ms`; else, among unknown ones, among those that have; among known ones,
// among those known by their prefix only, and only for a newcomer whose own address is
// known. Picks are weighted against prefixes with many visitors or failures. An unknown
// visitor still within its grace without a hello is never picked (with nobody to pick,
// the newcomer is refused). Each address has at most `max_visitors_per_address` visitors
// and each prefix at most `max_visitors_per_prefix` (visitors whose own address is known
// apart); a locked-out address or prefix is refused at the accept, except that an
// address known itself answers only for its own failures, never for its prefix's.
//
// Deadlines. Until its hello a visitor has `hello_deadline_ms`; a challenge has
// `answer_deadline_ms` to be answered; otherwise the next step (asking for a challenge
// after the hello or after a "Deny") has `login_deadline_ms`. A response waiting for its
// turn and the pause before a "Deny" count against no deadline.
//
// Judging. Queued responses from known sources are judged first, in their own budget
// (login_guard.h); then the others, addresses without failures first, each after its
// address's and prefix's delay. Just before a response is judged, the peer is checked:
// one that has closed or reset is dropped without spending a turn or a "login denied"
// line. Every 10 s (`visitor_log_summary_ms`) one line counts what happened to visitors.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "core/protocol/catalogue.h"
#include "core/protocol/handshake.h"
#include "core/protocol/transport.h"
#include "server/known_sources.h"
#include "server/session.h"

namespace vantik {

// Gives a logged-in link its thread, taking the link; false (and `error`) when it cannot,
// leaving the link with the caller.
using SessionStarter =
    std::function<bool(std::unique_ptr<Transport>& link, int id, std::string& error)>;

class Visitors {
public:
    Visitors(ServerContext& context, KnownSources& known, SessionStarter start_session);
    ~Visitors();
    Visitors(const Visitors&) = delete;
    Visitors& operator=(const Visitors&) = delete;

    // Serves the listening socket until `context.stopping`; `wakeup_fd` readable wakes it.
    // Every visitor left is closed on return.
    void run(int listen_sock, int wakeup_fd);

private:
    // How a visitor's source is known: not at all, by its prefix only, by its address.
    static constexpr int kUnknown = 0;
    static constexpr int kKnownPrefix = 1;
    static constexpr int kKnownAddress = 2;
    struct Visitor {
        std::unique_ptr<Transport> link;
        int id = 0;
        std::string name;
        IpAddress address;
        int known = kUnknown;
        std::uint32_t accepted_ms = 0;
        std::uint32_t step_ms = 0;  // the latest "Medv" or "Deny"
        bool said_hello = false;
        std::optional<Challenge> challenge;
        std::uint32_t challenge_ms = 0;
        std::optional<Bytes> response;  // waiting to be judged
        std::uint32_t queued_ms = 0;
        std::optional<std::uint32_t> deny_at;  // "Deny" goes out then
        int failures = 0;                      // of this link
    };

    void accept_all(std::uint32_t now);
    // Whether a newcomer from `address` may join, making room when the pool is full.
    bool admit(const IpAddress& address, int known, const std::string& name, std::uint32_t now);
    // Reads and handles the whole messages waiting (at most a turn's worth); false when
    // the visitor was dropped. Safe to call without anything to read.
    bool pump(Visitor& visitor);
    bool handle(Visitor& visitor, const Message& message, std::uint32_t now);
    // Judges queued responses while the budgets allow; ms until the next try is due.
    std::uint32_t judge(std::uint32_t now);
    void judge_one(Visitor& visitor, std::uint32_t now);
    // Sends due "Deny"s and ends visitors past their deadline; ms until the next is due.
    std::uint32_t keep_time(std::uint32_t now);
    bool send(Visitor& visitor, FourCC class_code, FourCC kind_code, const Bytes& payload = {});
    void log(const Visitor& visitor, const std::string& event);
    // Closes and forgets the visitor, logging `event` when not empty.
    void drop(Visitor& visitor, const std::string& event);
    void hand_over(Visitor& visitor);
    void pause_accepting(std::uint32_t now);

    // What happened to visitors since the last summary line.
    struct Counts {
        std::uint64_t accepted = 0;
        std::uint64_t refused = 0;
        std::uint64_t pushed_out = 0;
        std::uint64_t judged = 0;
        std::uint64_t wrong = 0;
        std::uint64_t gone = 0;  // answers of peers that had gone, not judged
        std::uint64_t late = 0;
    };
    // Every `visitor_log_summary_ms` with anything to say: one line of the counts, which
    // is never left out, however many visitor lines were.
    void summarise(std::uint32_t now);

    ServerContext& context_;
    const ServerConfig& config_;
    Counts counts_;
    std::uint32_t counted_since_ = 0;
    KnownSources& known_;
    SessionStarter start_session_;
    int epoll_ = -1;
    int listen_sock_ = -1;
    std::optional<std::uint32_t> accepting_again_at_;   // out of descriptors until then
    std::map<int, std::unique_ptr<Visitor>> visitors_;  // by socket
    std::set<int> unread_;  // visitors with whole messages left after their turn
    int next_id_ = 1;
    std::mt19937 random_;
};

}  // namespace vantik
