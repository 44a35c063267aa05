#include "workers/workers.hpp"

#include "common/log_span.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace velk {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

Workers::Workers(asio::any_io_executor executor, asio::thread_pool &blocking_pool, const std::filesystem::path &root)
    : Workers(executor, blocking_pool, root,
              Channels{make_channel<Bytes>(executor), make_channel<EventBytes>(executor), make_channel<Bytes>(executor)}) {}

Workers::Workers(asio::any_io_executor executor, asio::thread_pool &blocking_pool, const std::filesystem::path &root,
                 Channels pipeline)
    : data_tx_(pipeline.data.first),
      package_worker_(executor, pipeline.data.second, pipeline.events.first, pipeline.answers.first),
      storage_worker_(executor, blocking_pool, root, pipeline.events.second) {}

asio::awaitable<void> Workers::run() {
    LogSpan(server_logger(), "run").info("Starting workers");
    co_await (package_worker_.start() && storage_worker_.start());
}

asio::awaitable<void> Workers::stop() {
    // Only the first stop finds controllers to ask; a later one would wait for replies that never come.
    if (stopped_.exchange(true)) co_return;
    co_await (package_worker_.stop() && storage_worker_.stop());
}

} // namespace velk
