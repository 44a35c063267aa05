/*
 * Tracks the current loop as a shared Run whose flag, cancellation signal and end notice are used
 * by stop, while halt sets the flag alone.
 */
#include "workers/loop_handle.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace velk {

// Replaces the stored run without ending it, so a caller must await stop before starting another
// loop.
std::shared_ptr<LoopHandle::Run> LoopHandle::begin() {
    auto run = std::make_shared<Run>(controller_);
    std::lock_guard lock(mutex_);
    run_ = run;
    return run;
}

boost::asio::awaitable<void> LoopHandle::stop() {
    // The cancellation signal may only be emitted where the loop runs.
    co_await boost::asio::co_spawn(controller_, stop_on_controller(), boost::asio::use_awaitable);
}

boost::asio::awaitable<void> LoopHandle::stop_on_controller() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        // The run is taken out under the lock, which is released before the wait below.
        run = std::move(run_);
    }
    if (!run) co_return;
    *run->stop = true;
    run->cancel.emit(boost::asio::cancellation_type::terminal);
    co_await run->done->wait();
}

void LoopHandle::halt() {
    std::lock_guard lock(mutex_);
    if (run_) *run_->stop = true;
}


} // namespace velk
