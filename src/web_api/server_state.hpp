#pragma once
// What every request handler shares: the acquisition root, the workers and the pool for blocking work.
// Never changed after creation; all mutable state belongs to the workers.
#include "common/run_blocking.hpp"
#include "workers/workers.hpp"

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>

namespace velk {

struct ServerState {
    std::filesystem::path root;
    std::shared_ptr<Workers> workers;
    boost::asio::thread_pool *blocking_pool;
};

} // namespace velk
