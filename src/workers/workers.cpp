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
    : data_tx_(pipeline.data.first), connection_worker_(executor, blocking_pool, pipeline.data.first),
      package_worker_(executor, pipeline.data.second, pipeline.events.first, pipeline.answers.first),
      storage_worker_(executor, blocking_pool, root, pipeline.events.second),
      answer_worker_(executor, blocking_pool, pipeline.answers.second, std::make_shared<AnswerStore>()),
      all_stopped_(std::make_shared<DoneSignal>(executor)) {}

asio::awaitable<void> Workers::run() {
    LogSpan(server_logger(), "run").info("Starting workers");
    co_await answer_worker_.start();
    co_await (connection_worker_.start() && package_worker_.start() && storage_worker_.start());
}

asio::awaitable<void> Workers::stop() {
    // Only the first stop finds controllers to ask; a later one would wait for replies that never come.
    // Every caller returns once the workers have stopped, so that nobody tears the runtime down while
    // the first stop is still under way.
    if (!stopped_.exchange(true)) {
        co_await (connection_worker_.stop() && package_worker_.stop() && storage_worker_.stop());
        // Nothing files answers once the packager has stopped; the filing loop is not left waiting on
        // its channel when the runtime goes.
        co_await answer_worker_.stop();
        all_stopped_->notify();
    }
    co_await all_stopped_->wait();
    all_stopped_->notify(); // passed on to the next caller
}

asio::awaitable<Result<void, ConnectionWorkerError>> Workers::send_write_commands(std::vector<Bytes> commands) {
    for (auto &command : commands) {
        auto sent = co_await connection_worker_.send_command(std::move(command));
        if (!sent) co_return sent;
    }
    co_return Result<void, ConnectionWorkerError>{};
}

} // namespace velk
