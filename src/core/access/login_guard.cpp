/*
 * Keeps a mutex-guarded map of failure records keyed by address or prefix, plus two token buckets
 * for judged turns. Every public method takes the mutex, and records are reached through find(),
 * which unlocks records whose lockout has passed and drops records past the memory time before
 * they are read. record_failure counts the prefix first, then the address, and each record gets
 * its own delay and lockout.
 */
#include "core/access/login_guard.h"

#include <algorithm>

namespace vantik {

namespace {

constexpr double kBurst = 2.0;

// True when `time` is at or after `mark`, on a clock that wraps.
bool reached(std::uint32_t time, std::uint32_t mark) {
    // The signed difference keeps the order across the 32-bit wrap: time 5 with mark 0xFFFFFFF0
    // gives 21, so the mark counts as reached.
    return static_cast<std::int32_t>(time - mark) >= 0;
}

}  // namespace

IpAddress source_prefix(const IpAddress& address) {
    IpAddress prefix = address;
    // Keeps 8 bytes for IPv6 and 3 for IPv4; clearing the zone makes addresses that differ only in
    // zone share one prefix key.
    const std::size_t kept = address.family == AF_INET6 ? 8 : 3;
    std::fill(prefix.bytes.begin() + static_cast<std::ptrdiff_t>(kept), prefix.bytes.end(), 0);
    prefix.zone = 0;
    return prefix;
}

std::string prefix_text(const IpAddress& address) {
    return address_text(source_prefix(address)) + (address.family == AF_INET6 ? "/64" : "/24");
}

int LoginGuard::lockout_at(const Key& key) const {
    // At least 1, so a zero or negative limit locks on the first failure and the share division in
    // note_failure never divides by zero.
    return std::max(1, key.second ? limits_.prefix_lockout_failures : limits_.lockout_failures);
}

LoginGuard::Record* LoginGuard::find(const Key& key, std::uint32_t now) {
    const auto found = records_.find(key);
    if (found == records_.end()) {
        return nullptr;
    }
    Record& record = found->second;
    if (record.locked_until != 0 && reached(now, record.locked_until)) {
        record.locked_until = 0;  // served its time; one more failure locks it again
        // With a threshold of 10 the count becomes 9, so the next failure reaches 10 and locks
        // again.
        record.failures = lockout_at(key) - 1;
    }
    // A locked record is never forgotten; it can expire only after its lockout has been cleared.
    if (record.locked_until == 0 &&
        reached(now, record.last_failure + static_cast<std::uint32_t>(limits_.failure_memory_ms))) {
        records_.erase(found);
        return nullptr;
    }
    return &record;
}

void LoginGuard::refill(Bucket& bucket, double rate, std::uint32_t now) const {
    if (!bucket.started) {
        bucket = {kBurst, now, true};
        return;
    }
    // Unsigned subtraction gives the elapsed time across the wrap; at 2 per second, 250 ms adds
    // 0.5 turns, capped at 2.
    bucket.turns = std::min(kBurst, bucket.turns + (now - bucket.refilled_at) * rate / 1000.0);
    bucket.refilled_at = now;
}

std::uint32_t LoginGuard::locked_out_for(const IpAddress& address, std::uint32_t now,
                                         bool prefix_too) {
    std::lock_guard lock(mutex_);
    std::uint32_t left = 0;
    for (const Key& key : {Key{address, false}, Key{source_prefix(address), true}}) {
        if (key.second && !prefix_too) {
            continue;
        }
        if (const Record* record = find(key, now); record && record->locked_until != 0) {
            // The subtraction cannot underflow, because find() has just cleared any lockout whose
            // time was reached.
            left = std::max(left, record->locked_until - now);
        }
    }
    return left;
}

int LoginGuard::failures(const IpAddress& address, std::uint32_t now) {
    std::lock_guard lock(mutex_);
    const Record* record = find({address, false}, now);
    return record ? record->failures : 0;
}

int LoginGuard::prefix_failures(const IpAddress& address, std::uint32_t now) {
    std::lock_guard lock(mutex_);
    const Record* record = find({source_prefix(address), true}, now);
    return record ? record->failures : 0;
}

std::uint32_t LoginGuard::delay_left(const IpAddress& address, std::uint32_t now, bool prefix_too) {
    std::lock_guard lock(mutex_);
    std::uint32_t left = 0;
    for (const Key& key : {Key{address, false}, Key{source_prefix(address), true}}) {
        if (key.second && !prefix_too) {
            continue;
        }
        if (const Record* record = find(key, now); record && !reached(now, record->not_before)) {
            left = std::max(left, record->not_before - now);
        }
    }
    return left;
}

bool LoginGuard::take_turn(bool known, std::uint32_t now) {
    std::lock_guard lock(mutex_);
    Bucket& bucket = known ? known_ : unknown_;
    refill(bucket, known ? limits_.known_guesses_per_second : limits_.guesses_per_second, now);
    if (bucket.turns < 1.0) {
        return false;
    }
    bucket.turns -= 1.0;
    return true;
}

void LoginGuard::give_back_turn(bool known) {
    std::lock_guard lock(mutex_);
    Bucket& bucket = known ? known_ : unknown_;
    // Capped at the burst, so giving back a turn never builds up more than two.
    bucket.turns = std::min(kBurst, bucket.turns + 1.0);
}

int LoginGuard::deny_delay_ms(int failures) const {
    // Doubles per failure after the first: with a base of 1000, the third failure gives 4000 and
    // the fifth is capped at 8000. The shift is clamped to 20 so it stays inside long long.
    const int doublings = std::clamp(failures - 1, 0, 20);
    const long long delay = static_cast<long long>(limits_.deny_delay_ms) << doublings;
    return static_cast<int>(std::min<long long>(delay, limits_.max_deny_delay_ms));
}

void LoginGuard::note_failure(const Key& key, std::uint32_t now) {
    // The lookup first unlocks or expires this key's own record; eviction happens only when a new
    // key would be added to a full table.
    if (!find(key, now) && !records_.empty() && records_.size() >= limits_.max_addresses) {
        // Room is made by forgetting the source that failed longest ago.
        records_.erase(
            std::max_element(records_.begin(), records_.end(), [now](const auto& a, const auto& b) {
                // Ages are unsigned differences, so they compare correctly across the wrap.
                return now - a.second.last_failure < now - b.second.last_failure;
            }));
    }
    Record& record = records_[key];
    ++record.failures;
    record.last_failure = now;
    // A prefix's delay grows one doubling per share of its larger lock-out count.
    const int share =
        key.second ? std::max(1, lockout_at(key) / lockout_at({key.first, false})) : 1;
    if (record.failures % share == 0 || !key.second) {
        record.not_before =
            now + static_cast<std::uint32_t>(deny_delay_ms(record.failures / share));
    }
    if (record.failures >= lockout_at(key)) {
        // At least 1 ms, so a zero or negative lockout setting still locks.
        record.locked_until = now + static_cast<std::uint32_t>(std::max(1, limits_.lockout_ms));
    }
}

int LoginGuard::record_failure(const IpAddress& address, std::uint32_t now) {
    std::lock_guard lock(mutex_);
    note_failure({source_prefix(address), true}, now);
    note_failure({address, false}, now);
    // Reads the count back through find(); it falls back to 1 when the new record was dropped at
    // once, as with a zero memory time.
    const Record* record = find({address, false}, now);
    return record ? record->failures : 1;
}

void LoginGuard::record_success(const IpAddress& address) {
    std::lock_guard lock(mutex_);
    // Only the address record goes; its prefix keeps its count and lockout.
    records_.erase({address, false});
}

std::size_t LoginGuard::sources() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace vantik
