#include "core/access/login_guard.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"

namespace vantik {

namespace {

constexpr double kBurst = 2.0;
constexpr int kLongestWaitMs = 50;

// True when `time` is at or after `mark`, on a clock that wraps.
bool reached(std::uint32_t time, std::uint32_t mark) {
    return static_cast<std::int32_t>(time - mark) >= 0;
}

}  // namespace

LoginGuard::Record* LoginGuard::find(const IpAddress& address, std::uint32_t now) {
    const auto found = records_.find(address);
    if (found == records_.end()) {
        return nullptr;
    }
    Record& record = found->second;
    if (record.locked_until != 0 && reached(now, record.locked_until)) {
        record.locked_until = 0;  // served its time; one more failure locks it again
        record.failures = std::max(0, limits_.lockout_failures - 1);
    }
    if (record.locked_until == 0 &&
        reached(now, record.last_failure + static_cast<std::uint32_t>(limits_.failure_memory_ms))) {
        records_.erase(found);
        return nullptr;
    }
    return &record;
}

void LoginGuard::refill(std::uint32_t now) {
    if (!refilled_once_) {
        refilled_once_ = true;
        refilled_at_ = now;
        turns_ = kBurst;
        return;
    }
    const std::uint32_t elapsed = now - refilled_at_;
    turns_ = std::min(kBurst, turns_ + elapsed * limits_.guesses_per_second / 1000.0);
    refilled_at_ = now;
}

std::uint32_t LoginGuard::locked_out_for(const IpAddress& address) {
    std::lock_guard lock(mutex_);
    const std::uint32_t now = monotonic_ms();
    const Record* record = find(address, now);
    return record && record->locked_until != 0 ? record->locked_until - now : 0;
}

bool LoginGuard::has_failures(const IpAddress& address) {
    std::lock_guard lock(mutex_);
    const Record* record = find(address, monotonic_ms());
    return record && record->failures > 0;
}

bool LoginGuard::wait_turn(const IpAddress& address, const std::function<bool()>& give_up) {
    std::unique_lock lock(mutex_);
    std::uint32_t now = monotonic_ms();
    const Record* first = find(address, now);
    const bool clean = first == nullptr || first->failures == 0;
    clean_waiting_ += clean ? 1 : 0;
    bool granted = false;
    for (;;) {
        now = monotonic_ms();
        refill(now);
        const Record* record = find(address, now);
        if (record && record->locked_until != 0) {
            break;
        }
        const bool own_delay_over = !record || reached(now, record->not_before);
        if (own_delay_over && turns_ >= 1.0 && (clean || clean_waiting_ == 0)) {
            turns_ -= 1.0;
            granted = true;
            break;
        }
        if (give_up()) {
            break;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(kLongestWaitMs));
    }
    clean_waiting_ -= clean ? 1 : 0;
    lock.unlock();
    changed_.notify_all();
    return granted;
}

int LoginGuard::deny_delay_ms(int failures) const {
    const int doublings = std::clamp(failures - 1, 0, 20);
    const long long delay = static_cast<long long>(limits_.deny_delay_ms) << doublings;
    return static_cast<int>(std::min<long long>(delay, limits_.max_deny_delay_ms));
}

int LoginGuard::record_failure(const IpAddress& address) {
    std::lock_guard lock(mutex_);
    const std::uint32_t now = monotonic_ms();
    if (!find(address, now) && !records_.empty() && records_.size() >= limits_.max_addresses) {
        // Room is made by forgetting the address that failed longest ago.
        records_.erase(
            std::max_element(records_.begin(), records_.end(), [now](const auto& a, const auto& b) {
                return now - a.second.last_failure < now - b.second.last_failure;
            }));
    }
    Record& record = records_[address];
    ++record.failures;
    record.last_failure = now;
    record.not_before = now + static_cast<std::uint32_t>(deny_delay_ms(record.failures));
    if (record.failures >= limits_.lockout_failures) {
        record.locked_until = now + static_cast<std::uint32_t>(std::max(1, limits_.lockout_ms));
    }
    return record.failures;
}

void LoginGuard::record_success(const IpAddress& address) {
    std::lock_guard lock(mutex_);
    records_.erase(address);
}

std::size_t LoginGuard::addresses() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace vantik
