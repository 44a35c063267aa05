#pragma once
// What every request handler shares: the acquisition root, the workers and the pool for blocking work,
// fixed at creation, and the count of open live streams; all other mutable state belongs to the workers.
#include "common/run_blocking.hpp"
#include "live/live_monitor.hpp"
#include "workers/workers.hpp"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <filesystem>
#include <memory>

namespace velk {

class LiveTicks;

struct ServerState {
    std::filesystem::path root;
    std::shared_ptr<Workers> workers;
    boost::asio::thread_pool *blocking_pool;
    // Spectra, history and rates computed from the recording.
    std::shared_ptr<LiveMonitor> monitor;
    // Live event streams open now, and what they all send.
    std::shared_ptr<std::atomic<int>> live_streams = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<LiveTicks> live_ticks;
};

} // namespace velk
