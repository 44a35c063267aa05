// The storage loop: takes the packager's events for the output acquisition, has the ledger store them,
// keeps them visible to readers and forced to disk, tries again while the disk refuses them, and applies
// the run's limits at event boundaries.
#include "workers/storage_worker.hpp"

#include "acquisition/acquisition.hpp"
#include "workers/failure_episode.hpp"
#include "workers/storage_ledger.hpp"

#include "common/log_span.hpp"
#include "common/log_text.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <thread>

namespace velk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto idle_flush_after = std::chrono::milliseconds(20);
constexpr auto idle_poll = std::chrono::milliseconds(5);
// After a small batch the loop lets events gather for a moment before taking the next: at full rate
// this turns a wake-up, a drain and an index write per handful of events into one per few hundred,
// and it delays no event's visibility by more than this.
constexpr std::size_t small_batch = 1024;
constexpr auto gather_pause = std::chrono::milliseconds(2);

} // namespace

std::deque<EventBytes> run_storager_impl(const Acquisition &acquisition, Receiver<EventBytes> events_rx,
                                         const std::atomic<bool> &stop, std::uint64_t chunk_capacity,
                                         std::shared_ptr<PipelineCounters> counters, std::deque<EventBytes> carried,
                                         std::function<void()> tick, RunRoll roll) {
    const auto name = acquisition.name();
    const LogSpan span(server_logger(), "run_storager_impl", {{"root", quoted_loggable(acquisition.path().native())}});
    span.debug("Running storager for root: {}", quoted_loggable(name.ok() ? name.value() : std::string()));
    std::optional<Acquisition> continued; // the acquisition of the run after a limit
    std::optional<StorageLedger> ledger;
    ledger.emplace(acquisition, chunk_capacity, *counters, span);
    FailureEpisode episode(span, *counters);
    // What the run has taken, for its limits; a loop started again within a run goes on counting.
    std::uint64_t run_events = counters->events_stored.load() + carried.size();
    std::uint64_t run_bytes = counters->bytes_stored.load();
    for (const auto &event : carried) run_bytes += event.size();
    bool ended = false; // a limit ended the recording
    const auto limit_reached = [&](std::uint64_t next_size) {
        const auto &limits = roll.limits;
        if (limits.max_events && run_events >= *limits.max_events) return true;
        if (limits.max_bytes && run_events > 0 && run_bytes + next_size > *limits.max_bytes) return true;
        return limits.max_seconds && Clock::now() - roll.started >= std::chrono::seconds(*limits.max_seconds);
    };
    const auto end_run = [&] {
        const auto &current = continued ? *continued : acquisition;
        auto unstored = ledger->store_remaining();
        if (!unstored.empty()) {
            span.error("Failed to store {} events of a run that reached its limit", unstored.size());
            counters->events_dropped_by_storage.fetch_add(unstored.size(), std::memory_order_relaxed);
        }
        ledger.reset();
        auto next = roll.at_limit ? roll.at_limit(current) : std::nullopt;
        if (!next) {
            ended = true;
            return;
        }
        continued.emplace(std::move(next).value());
        ledger.emplace(*continued, chunk_capacity, *counters, span);
        run_events = run_bytes = 0;
        roll.started = Clock::now();
    };
    const auto take = [&](EventBytes event, bool bounded) {
        if (!ended && limit_reached(event.size())) end_run();
        if (ended) {
            counters->events_without_output.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        ++run_events;
        run_bytes += event.size();
        if (!ledger->hold(std::move(event), bounded)) episode.dropped();
    };
    for (auto &event : carried) take(std::move(event), false);
    auto last_event = Clock::now();
    auto window_start = Clock::now();
    std::uint64_t window_bytes = 0;

    const auto attempt = [&](auto step) {
        if (episode.failing() && !episode.retry_due()) return;
        if (auto done = step(); !done) {
            episode.failed(done.error(), ledger->held_events());
        } else {
            episode.succeeded();
        }
    };

    while (!stop.load()) {
        if (tick) tick();
        // A run whose time is up, or that is full, ends without waiting for the next event.
        if (!ended && limit_reached(0)) end_run();
        if (ended) {
            for (auto &event : events_rx.drain()) take(std::move(event), false);
            if (events_rx.disconnected()) break;
            events_rx.wait_for(idle_poll);
            continue;
        }
        if (events_rx.disconnected() && events_rx.empty() && !ledger->holds_events()) break;
        auto batch = events_rx.drain();
        for (auto &event : batch) {
            window_bytes += event.size();
            take(std::move(event), episode.failing());
        }
        if (!batch.empty()) last_event = Clock::now();
        if (ledger->holds_events()) attempt([&] { return ledger->store(); });
        if (!batch.empty()) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - window_start).count();
            if (elapsed > 1.0) {
                const double rate = window_bytes / elapsed / 1000.0;
                const auto speed = static_cast<std::uint64_t>(std::clamp(rate, 0.0, double(std::numeric_limits<std::uint32_t>::max())));
                span.debug("Storager speed={} KB/s, unwritten amount={} KB", speed, ledger->unwritten_amount() / 1000);
                window_start = Clock::now();
                window_bytes = 0;
            }
            ledger->sync_if_due();
            if (batch.size() < small_batch && !episode.failing()) std::this_thread::sleep_for(gather_pause);
            continue;
        }
        // The idle flush: the events of a quiet moment become visible 20 ms after the last one came.
        if (Clock::now() - last_event > idle_flush_after && ledger->flush_due()) {
            span.debug("No event received within timeout; flushing chunk");
            attempt([&] { return ledger->flush(); });
        }
        // A run that pauses still has its last events forced to disk within the second.
        ledger->sync_if_due();
        const auto wait = episode.failing()
                              ? std::min<Clock::duration>(idle_poll, episode.until_retry())
                              : Clock::duration(idle_poll);
        const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1);
        // Waits for the next event, so that one arriving wakes the loop at once. Without senders the wait
        // returns at once, so the loop sleeps then, lest it spin while events are held.
        if (events_rx.disconnected()) {
            std::this_thread::sleep_for(wait_ms);
        } else {
            events_rx.wait_for(wait_ms);
        }
    }
    if (stop.load()) span.debug("Received shutdown request for storager worker");
    // The events waiting in the channel came while this acquisition was the output: they are its own,
    // and the next output starts with those that arrive after this one ended.
    for (auto &event : events_rx.drain()) take(std::move(event), episode.failing());
    auto unstored = ended ? std::deque<EventBytes>() : ledger->store_remaining();
    counters->storage_failing = false;
    return unstored;
}

} // namespace velk
