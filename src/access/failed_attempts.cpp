/*
 * Keeps an allowance of failures for each client address, which `record` spends and time refills,
 * and which `limited` reads without changing. The public methods lock `mutex_`; `refilled` and
 * `forget_recovered` expect it to be held already and must not lock it again.
 */
#include "access/failed_attempts.hpp"

#include <algorithm>

namespace velk {

FailedAttempts::FailedAttempts(std::size_t burst, Clock::duration interval, std::size_t max_addresses)
    : burst_(static_cast<double>(burst)), interval_(interval), max_addresses_(max_addresses) {}

// With the default interval of one second, an allowance at 0 is worth 2.5 after 2.5 seconds and
// stops at `burst_`. Callers take `now` before they get the lock, so it may lie before `updated`;
// such a negative time counts as zero.
double FailedAttempts::refilled(const Allowance &allowance, Clock::time_point now) const {
    const auto elapsed = std::chrono::duration<double>(now - allowance.updated) / std::chrono::duration<double>(interval_);
    return std::min(burst_, allowance.left + std::max(0.0, elapsed));
}

bool FailedAttempts::limited(const boost::asio::ip::address &client, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    // An unknown client in a full table is judged by the shared entry, the same one `record` would
    // charge.
    if (found == clients_.end() && clients_.size() >= max_addresses_) found = clients_.find(boost::asio::ip::address());
    return found != clients_.end() && refilled(found->second, now) < 1.0;
}

void FailedAttempts::record(const boost::asio::ip::address &client, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    if (found == clients_.end()) {
        // Many addresses at once: the ones that have waited out their failures are dropped first; if none
        // has, newcomers share one entry, so that memory stays bounded and guessing stays slow.
        if (clients_.size() >= max_addresses_) forget_recovered(now);
        const auto key = clients_.size() < max_addresses_ ? client : boost::asio::ip::address();
        // An existing shared entry keeps its allowance, because `try_emplace` does not overwrite
        // it.
        found = clients_.try_emplace(key, Allowance{burst_, now}).first;
    }
    auto &allowance = found->second;
    // The floor at zero keeps a long run of failures from building up a debt that takes longer to
    // wait out.
    allowance.left = std::max(0.0, refilled(allowance, now) - 1.0);
    allowance.updated = now;
}

void FailedAttempts::forget(const boost::asio::ip::address &client) {
    std::lock_guard lock(mutex_);
    clients_.erase(client);
}

void FailedAttempts::forget_recovered(Clock::time_point now) {
    std::erase_if(clients_, [&](const auto &entry) { return refilled(entry.second, now) >= burst_; });
}

} // namespace velk
