#include "workers/workers.hpp"

#include "common/log_span.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace velk {
namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

Workers::Workers(asio::any_io_executor executor, asio::thread_pool &blocking_pool, const std::filesystem::path &root)
    : Workers(executor, blocking_pool, root,
              Channels{make_channel<ByteSlice>(executor), make_channel<EventBytes>(executor), make_channel<Bytes>(executor)}) {}

Workers::Workers(asio::any_io_executor executor, asio::thread_pool &blocking_pool, const std::filesystem::path &root,
                 Channels pipeline)
    : data_tx_(pipeline.data.first), connection_worker_(executor, blocking_pool, pipeline.data.first, counters_),
      package_worker_(executor, pipeline.data.second, pipeline.events.first, pipeline.answers.first, counters_),
      storage_worker_(executor, blocking_pool, root, pipeline.events.second, default_chunk_capacity, counters_),
      answer_worker_(executor, connection_worker_.device_threads(), pipeline.answers.second, AnswerStore::make(executor)),
      all_stopped_(std::make_shared<DoneSignal>(executor)), rate_sampler_(asio::make_strand(executor)) {}

asio::awaitable<void> Workers::run() {
    LogSpan(server_logger(), "run").info("Starting workers");
    co_await answer_worker_.start();
    rate_sampler_.spawn([this](StopFlag stop) { return sample_rates(std::move(stop)); });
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
        co_await rate_sampler_.stop();
        all_stopped_->notify();
    }
    co_await all_stopped_->wait();
    all_stopped_->notify(); // passed on to the next caller
}

asio::awaitable<Result<void, ConnectionWorkerError>> Workers::send_write_commands(std::vector<Bytes> commands) {
    const auto deadline = std::chrono::steady_clock::now() + worker_request_timeout;
    for (auto &command : commands) {
        auto sent = co_await connection_worker_.send_command(std::move(command), deadline);
        if (!sent) co_return sent;
    }
    co_return Result<void, ConnectionWorkerError>{};
}

asio::awaitable<Result<std::vector<AnswerResult>, ConnectionWorkerError>>
Workers::read_registers(std::vector<Bytes> commands, std::chrono::milliseconds timeout) {
    auto link = connection_worker_.connection();
    if (!link) co_return fail(ConnectionWorkerError::NoConnection);
    const auto deadline = std::chrono::steady_clock::now() + worker_request_timeout;
    co_return co_await answer_worker_.read_all(std::move(*link), std::move(commands), timeout, deadline);
}

asio::awaitable<Result<void, ConnectionWorkerError>> Workers::disconnect() {
    auto done = co_await connection_worker_.disconnect();
    answer_worker_.end_waiting_reads();
    co_return done;
}

asio::awaitable<PackageReply> Workers::set_data_format(const PackagerConfig &config) {
    auto configured = co_await package_worker_.set_configuration(config);
    if (configured) {
        answer_worker_.set_answer_stop_word(config.answer_stop_word);
        std::lock_guard lock(data_format_mutex_);
        data_format_ = config;
    }
    co_return configured;
}

std::optional<PackagerConfig> Workers::data_format() const {
    std::lock_guard lock(data_format_mutex_);
    return data_format_;
}

asio::awaitable<void> Workers::sample_rates(StopFlag stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!*stop) {
        rates_.sample(std::chrono::steady_clock::now(), counters_->events_stored.load(), counters_->bytes_stored.load());
        timer.expires_after(RecordingRates::sample_period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

} // namespace velk
