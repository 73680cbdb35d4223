#pragma once
// What the server remembers about failed logins, per source, so that reconnecting does
// not reset a guesser and many guessers together stay slow. A source is both the address
// and its prefix (source_prefix(): the /24 of an IPv4 address, the /64 of an IPv6 one),
// so an attacker who takes a fresh address for every guess still meets its prefix's
// count.
//
// Per address: the wrong passwords so far. Each one makes the address wait before its
// next response is judged (the deny delay, doubling per failure up to a ceiling); at
// `lockout_failures` the address is refused for `lockout_ms`, after which one more
// failure locks it out again. Per prefix the same with `prefix_lockout_failures`, its
// delay counting one doubling per `prefix_lockout_failures / lockout_failures` failures.
// A source without a failure for `failure_memory_ms` is forgotten; a success forgets the
// address (not its prefix). The table holds at most `max_addresses` entries; when full,
// the one that failed longest ago makes room.
//
// Judged turns: responses from unknown sources are judged at most `guesses_per_second` a
// second, those from known sources (known_sources.h) in a budget of their own at
// `known_guesses_per_second`; each bucket holds up to two turns. A right answer gives its
// turn back, so real logins spend nothing of the guessers' budget.
//
// Safe to use from any thread. Times are monotonic milliseconds passed in by the caller.
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/ip_address.h"

namespace vantik {

struct LoginGuardLimits {
    int deny_delay_ms = 1000;
    int max_deny_delay_ms = 8000;
    int lockout_failures = 10;
    int prefix_lockout_failures = 40;
    int lockout_ms = 10 * 60 * 1000;
    int failure_memory_ms = 60 * 60 * 1000;
    double guesses_per_second = 2.0;
    double known_guesses_per_second = 2.0;
    std::size_t max_addresses = 4096;
};

// The address with its host part cleared: the /24 of IPv4, the /64 of IPv6.
IpAddress source_prefix(const IpAddress& address);
// "192.0.2.0/24", "2001:db8::/64".
std::string prefix_text(const IpAddress& address);

class LoginGuard {
public:
    explicit LoginGuard(const LoginGuardLimits& limits) : limits_(limits) {}

    // Milliseconds the address, or (with `prefix_too`) its prefix, is still refused for;
    // 0 when it may connect. An address that logged in before is judged by its own
    // record only: guessers in its prefix must not lock the user out.
    std::uint32_t locked_out_for(const IpAddress& address, std::uint32_t now,
                                 bool prefix_too = true);
    // Failed logins on record for the address and for its prefix.
    int failures(const IpAddress& address, std::uint32_t now);
    int prefix_failures(const IpAddress& address, std::uint32_t now);
    // Milliseconds until a response from `address` may be judged, by its own and (with
    // `prefix_too`) its prefix's delay after failures; 0 now.
    std::uint32_t delay_left(const IpAddress& address, std::uint32_t now, bool prefix_too = true);
    // Takes a judged turn from the known or the unknown sources' budget; false when that
    // budget is spent for now.
    bool take_turn(bool known, std::uint32_t now);
    // Gives a turn back to the budget it came from (the answer was right).
    void give_back_turn(bool known);
    // A wrong password from `address`: the address's failure count so far.
    int record_failure(const IpAddress& address, std::uint32_t now);
    void record_success(const IpAddress& address);
    // The pause before "Deny" after the address's `failures`-th failure.
    int deny_delay_ms(int failures) const;
    // Entries on record, addresses and prefixes together.
    std::size_t sources() const;

private:
    struct Record {
        int failures = 0;
        std::uint32_t last_failure = 0;
        std::uint32_t not_before = 0;    // its next response waits until then
        std::uint32_t locked_until = 0;  // 0: not locked out
    };
    struct Bucket {
        double turns = 2.0;
        std::uint32_t refilled_at = 0;
        bool started = false;
    };
    using Key = std::pair<IpAddress, bool>;  // address or prefix, true for a prefix
    // The source's record, or null; drops it when forgotten, unlocks it when served.
    Record* find(const Key& key, std::uint32_t now);
    int lockout_at(const Key& key) const;
    void note_failure(const Key& key, std::uint32_t now);
    void refill(Bucket& bucket, double rate, std::uint32_t now) const;

    const LoginGuardLimits& limits_;
    mutable std::mutex mutex_;
    std::map<Key, Record> records_;
    Bucket unknown_;
    Bucket known_;
};

}  // namespace vantik
