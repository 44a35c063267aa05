/*
 * Keeps the state of one run of failing writes. The first failure logs and raises the failing
 * flag, each failure sets when the next attempt is due, and a success reports the cost and resets
 * the counts.
 */
#include "workers/failure_episode.hpp"

#include "workers/storage_ledger.hpp"

#include <algorithm>

namespace velk {

FailureEpisode::Clock::duration FailureEpisode::until_retry() const {
    // Once the retry time has passed the difference is negative, so it is raised to zero.
    return std::max(Clock::duration::zero(), retry_at_ - Clock::now());
}

void FailureEpisode::failed(const AcquisitionError &error, std::size_t held) {
    if (attempts_++ == 0) {
        started_ = Clock::now();
        pause_ = first_retry_pause;
        const auto text = fmt::format("Failed to store events: {}; holding {} events (up to {} MiB) and trying again",
                                      debug(error), held, max_held_bytes >> 20);
        span_.error("{}", text);
        counters_.record_error(PipelineStage::Storage, text);
        counters_.storage_failing = true;
    } else {
        // From 100 ms the pauses run 200, 400, 800 and 1600 ms, then stay at 2 s.
        pause_ = std::min<Clock::duration>(pause_ * 2, last_retry_pause);
    }
    retry_at_ = Clock::now() + pause_;
}

void FailureEpisode::dropped() {
    // This count restarts with each success, while the shared counter keeps adding up.
    ++dropped_;
    counters_.events_dropped_by_storage.fetch_add(1, std::memory_order_relaxed);
}

void FailureEpisode::succeeded() {
    if (attempts_ == 0 && dropped_ == 0) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    span_.warn("Storing events again after {} failed attempts in {:.1f} s; {} events were dropped meanwhile",
               attempts_, seconds, dropped_);
    attempts_ = 0;
    dropped_ = 0;
    counters_.storage_failing = false;
}

} // namespace velk
