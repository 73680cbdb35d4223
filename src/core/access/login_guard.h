#pragma once
// What the server remembers about failed logins, per source address and in all, so that
// reconnecting does not reset a guesser and many guessers together stay slow.
//
// Per address (an IPv6 client's whole address): the wrong passwords so far. Each one
// makes the address wait before its next response is judged (the deny delay, doubling per
// failure up to a ceiling); at `lockout_failures` the address is refused for
// `lockout_ms`, after which one more failure locks it out again. An address without a
// failure for `failure_memory_ms` is forgotten, a success forgets it at once. The table
// holds at most `max_addresses` entries; when full, the one that failed longest ago makes
// room.
//
// In all: responses are judged at most `guesses_per_second` a second (a bucket holding
// up to two turns). An address without failures goes ahead of every address with some,
// so a real user is judged within one turn however many guessers wait.
//
// Safe to use from any thread. Times are monotonic_ms() milliseconds.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "platform/ip_address.h"

namespace vantik {

struct LoginGuardLimits {
    int deny_delay_ms = 1000;
    int max_deny_delay_ms = 8000;
    int lockout_failures = 10;
    int lockout_ms = 10 * 60 * 1000;
    int failure_memory_ms = 60 * 60 * 1000;
    double guesses_per_second = 2.0;
    std::size_t max_addresses = 4096;
};

class LoginGuard {
public:
    explicit LoginGuard(const LoginGuardLimits& limits) : limits_(limits) {}

    // Milliseconds the address is still refused for; 0 when it may connect.
    std::uint32_t locked_out_for(const IpAddress& address);
    // Whether the address has failed logins on record.
    bool has_failures(const IpAddress& address);
    // Waits until a response from `address` may be judged. False when the address is
    // locked out or `give_up()` turns true first (it is asked at least every 50 ms).
    bool wait_turn(const IpAddress& address, const std::function<bool()>& give_up);
    // A wrong password from `address`: its failure count so far.
    int record_failure(const IpAddress& address);
    void record_success(const IpAddress& address);
    // The pause before "Deny" after the address's `failures`-th failure.
    int deny_delay_ms(int failures) const;
    std::size_t addresses() const;

private:
    struct Record {
        int failures = 0;
        std::uint32_t last_failure = 0;
        std::uint32_t not_before = 0;    // its next response waits until then
        std::uint32_t locked_until = 0;  // 0: not locked out
    };
    // The address's record, or null; drops it when forgotten or no longer locked.
    Record* find(const IpAddress& address, std::uint32_t now);
    void refill(std::uint32_t now);

    const LoginGuardLimits& limits_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<IpAddress, Record> records_;
    double turns_ = 2.0;
    std::uint32_t refilled_at_ = 0;
    bool refilled_once_ = false;
    int clean_waiting_ = 0;  // waiters from addresses without failures
};

}  // namespace vantik
