/*
 * Lets the live streams share one serialised status and one serialised waveform. Each coroutine
 * looks at the cache and sets its making flag under the mutex, releases the mutex before it awaits
 * the blocking pool, and takes it again to store the result. Both kinds of tick draw their numbers
 * from one counter.
 */
#include "api/live_ticks.hpp"

#include "api/server_status.hpp"

#include <boost/json/serialize.hpp>

namespace velk {

boost::asio::awaitable<LiveTick> LiveTicks::status(const ServerState &state) {
    {
        std::lock_guard lock(mutex_);
        // One stream makes it; the others send the one of the last second meanwhile.
        if (status_.data && (making_status_ || Clock::now() - status_made_ < std::chrono::milliseconds(900))) {
            // At 850 ms the stored tick is sent again; at 950 ms, with no maker at work, the
            // caller goes on to make a new one.
            co_return status_;
        }
        making_status_ = true;
    }
    const auto free_bytes = co_await run_blocking(*state.blocking_pool, [&] { return free_space(state.root); });
    auto text = std::make_shared<const std::string>(boost::json::serialize(server_status(*state.workers, state.monitor->diagnostics().warnings(), free_bytes)));
    std::lock_guard lock(mutex_);
    status_ = {++numbers_, std::move(text)};
    status_made_ = Clock::now();
    making_status_ = false;
    co_return status_;
}

boost::asio::awaitable<std::optional<LiveTick>> LiveTicks::waveform(const ServerState &state) {
    const auto output = state.workers->storage_worker().current_output();
    const auto latest = state.workers->counters().latest();
    if (!output || !latest) co_return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        const bool current = waveform_index_ == latest->index && waveform_output_ == *output;
        // While another stream decodes a newer event, the answer is nothing, not the waveform of
        // the older one.
        if (current || making_waveform_) co_return current ? waveform_ : std::nullopt;
        making_waveform_ = true;
    }
    auto decoded = co_await run_blocking(*state.blocking_pool, [&] { return decoder_.decode(state.root, *output, *latest); });
    std::lock_guard lock(mutex_);
    making_waveform_ = false;
    waveform_index_ = latest->index;
    waveform_output_ = *output;
    // An event that does not decode leaves nothing here, yet its index and output are stored, so
    // later calls do not decode it again.
    waveform_.reset();
    if (decoded) waveform_ = LiveTick{++numbers_, std::make_shared<const std::string>(boost::json::serialize(*decoded))};
    co_return waveform_;
}

} // namespace velk
