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

struct ServerState {
    std::filesystem::path root;
    std::shared_ptr<Workers> workers;
    boost::asio::thread_pool *blocking_pool;
    // Spectra, history and rates computed from the recording.
    std::shared_ptr<LiveMonitor> monitor;
    // Live event streams open now; each costs a decode on the pool, so only a few may run at once.
    std::shared_ptr<std::atomic<int>> live_streams = std::make_shared<std::atomic<int>>(0);
};

} // namespace velk
