/*
 * Keeps the latest counter samples in a ring and divides the growth from oldest to newest by the
 * time between them.
 */
#include "workers/recording_rates.hpp"

namespace velk {

void RecordingRates::sample(Clock::time_point now, std::uint64_t events, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Without this restart the unsigned subtractions in `rates` could wrap to a huge figure.
    if (count_ > 0 && (events < samples_[newest_].events || bytes < samples_[newest_].bytes)) count_ = 0;
    newest_ = count_ == 0 ? 0 : (newest_ + 1) % kept;
    samples_[newest_] = {now, events, bytes};
    if (count_ < kept) ++count_;
}

Rates RecordingRates::rates() const {
    std::lock_guard lock(mutex_);
    if (count_ < 2) return {};
    const auto &newest = samples_[newest_];
    // Five samples with `newest_` at 1 put the oldest at (1 + 5 - 4) % 5 = 2.
    const auto &oldest = samples_[(newest_ + kept - (count_ - 1)) % kept];
    const double seconds = std::chrono::duration<double>(newest.at - oldest.at).count();
    if (seconds <= 0) return {};
    return {static_cast<double>(newest.events - oldest.events) / seconds,
            static_cast<double>(newest.bytes - oldest.bytes) / seconds};
}

} // namespace velk
