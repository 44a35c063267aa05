#pragma once
// Bounds the log records of one call site under any stream: at most one record per period, and that
// record says how many were left out since the previous one ("and 41233 more answers not logged"),
// so a flood costs a few lines a second instead of a line per package.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace velk {

class LogThrottle {
  public:
    using Clock = std::chrono::steady_clock;
    explicit LogThrottle(Clock::duration period = std::chrono::seconds(1)) : period_(period) {}

    // For a record that stands for `things` occurrences: when it may log, how many occurrences go
    // unlogged besides the one it names (those held back before it and the rest of its own); nothing
    // when it may not. Safe from any thread.
    std::optional<std::uint64_t> admit(std::uint64_t things = 1) {
        const auto now = Clock::now().time_since_epoch().count();
        auto next = next_allowed_.load(std::memory_order_relaxed);
        if (now < next || !next_allowed_.compare_exchange_strong(next, now + period_.count())) {
            left_out_.fetch_add(things, std::memory_order_relaxed);
            return std::nullopt;
        }
        return left_out_.exchange(0, std::memory_order_relaxed) + (things > 0 ? things - 1 : 0);
    }

  private:
    Clock::duration period_;
    std::atomic<Clock::rep> next_allowed_{0};
    std::atomic<std::uint64_t> left_out_{0};
};

// "" when nothing was left out, else " (and 41233 more <what> not logged since the previous record)".
inline std::string left_out_text(std::uint64_t left_out, const char *what) {
    return left_out == 0 ? std::string()
                         : fmt::format(" (and {} more {} not logged since the previous record)", left_out, what);
}

} // namespace velk
