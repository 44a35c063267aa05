/*
 * Wires the connection, package, storage and answer workers into one pipeline and offers the calls
 * that span more than one of them. Bytes go from the connection worker to the package worker over
 * one channel; events go on to the storage worker over a second and answers to the answer worker
 * over a third. A register read joins both ends: it registers what it expects, writes through the
 * connection worker, then collects from the answer worker. The shared counters feed the rate
 * sampler, which runs between run() and stop().
 */
#include "workers/workers.hpp"

#include "common/awaitable_group.hpp"
#include "common/log_span.hpp"

#include <boost/asio/steady_timer.hpp>

namespace velk {
namespace asio = boost::asio;

// Delegates so that the channel pairs exist before the member initialisers run: both ends of a
// pair are needed there, each by a different worker.
Workers::Workers(asio::any_io_executor executor, asio::thread_pool &blocking_pool, const std::filesystem::path &root)
    : Workers(executor, blocking_pool, root,
              Channels{make_channel<ByteSlice>(executor), make_channel<EventBytes>(executor), make_channel<Bytes>(executor)}) {}

Workers::Workers(asio::any_io_executor executor, asio::thread_pool &blocking_pool, const std::filesystem::path &root,
                 Channels pipeline)
    : data_tx_(pipeline.data.first), connection_worker_(executor, blocking_pool, pipeline.data.first, counters_),
      package_worker_(executor, pipeline.data.second, pipeline.events.first, pipeline.answers.first, counters_),
      storage_worker_(executor, blocking_pool, root, pipeline.events.second, default_chunk_capacity, counters_),
      answer_worker_(executor, pipeline.answers.second, AnswerStore::make(executor), package_worker_.data_format()),
      all_stopped_(std::make_shared<DoneSignal>(executor)), rate_sampler_(asio::make_strand(executor)) {}

asio::awaitable<void> Workers::run() {
    LogSpan(server_logger(), "run").info("Starting workers");
    // Started ahead of the packager, so that filing is under way before answers can be produced.
    co_await answer_worker_.start();
    rate_sampler_.spawn([this](StopFlag stop) { return sample_rates(std::move(stop)); });
    co_await all_of(connection_worker_.start(), package_worker_.start(), storage_worker_.start());
}

asio::awaitable<void> Workers::stop() {
    // Only the first stop finds controllers to ask; a later one would wait for replies that never come.
    // Every caller returns once the workers have stopped, so that nobody tears the runtime down while
    // the first stop is still under way.
    if (!stopped_.exchange(true)) {
        co_await all_of(connection_worker_.stop(), package_worker_.stop(), storage_worker_.stop());
        // Nothing files answers once the packager has stopped; the filing loop is not left waiting on
        // its channel when the runtime goes.
        co_await answer_worker_.stop();
        co_await rate_sampler_.stop();
        // Notified only after the last worker and the sampler have ended, since this releases the
        // concurrent callers waiting below.
        all_stopped_->notify();
    }
    // The first caller waits here too and takes its own notification, so the line after it must
    // give it back or a second caller would hang.
    co_await all_stopped_->wait();
    all_stopped_->notify(); // passed on to the next caller
}

asio::awaitable<Result<void, ConnectionWorkerError>> Workers::send_write_commands(std::vector<Bytes> commands) {
    if (commands.empty()) co_return Result<void, ConnectionWorkerError>{}; // nothing to send, link or not
    Write write{std::move(commands), std::chrono::steady_clock::now() + worker_request_timeout};
    co_return co_await connection_worker_.write(std::move(write));
}

asio::awaitable<Result<std::vector<AnswerResult>, ConnectionWorkerError>>
Workers::read_registers(std::vector<Bytes> commands, std::chrono::milliseconds timeout) {
    if (commands.empty()) {
        // Unlike an empty write, an empty read still reports a missing link.
        if (!connection_worker_.summary()) co_return fail(ConnectionWorkerError::NoConnection);
        co_return std::vector<AnswerResult>{};
    }
    const auto deadline = std::chrono::steady_clock::now() + worker_request_timeout;
    // Registered before the write, so that an answer arriving right after the bytes go out already
    // finds its read waiting.
    auto expected = answer_worker_.expect(commands, co_await asio::this_coro::executor);
    // Taken now because the commands are moved away on the next line.
    const std::size_t count = commands.size();
    Write write{std::move(commands), deadline, false};
    auto written = co_await connection_worker_.write(std::move(write));
    if (written) co_return counted(co_await answer_worker_.collect(std::move(expected), timeout));
    // Nothing will collect these answers, so the expectation is withdrawn before any error return.
    answer_worker_.forget(expected);
    if (written.error() == ConnectionWorkerError::NoConnection) co_return fail(written.error());
    // Cut by a disconnect, or not written within the request's time: no answer can come.
    const bool timed_out = written.error() == ConnectionWorkerError::Disconnected ||
                           written.error() == ConnectionWorkerError::NotResponding;
    // Every command gets the same outcome: three commands cut by a disconnect give three
    // ReceiveTimeout results and raise reads_timed_out by three.
    co_return counted(std::vector<AnswerResult>(
        count, AnswerResult(fail(timed_out ? AnswerWorkerError::ReceiveTimeout : AnswerWorkerError::SendFailed))));
}

std::vector<AnswerResult> Workers::counted(std::vector<AnswerResult> results) {
    for (const auto &result : results) {
        // SendFailed results raise neither counter.
        if (result) {
            counters_->reads_answered.fetch_add(1, std::memory_order_relaxed);
        } else if (result.error() == AnswerWorkerError::ReceiveTimeout) {
            counters_->reads_timed_out.fetch_add(1, std::memory_order_relaxed);
        }
    }
    return results;
}

asio::awaitable<Result<void, ConnectionWorkerError>> Workers::disconnect() {
    auto done = co_await connection_worker_.disconnect();
    // Done whatever the outcome of the disconnect, so that pending reads need not sit out their
    // timeouts.
    answer_worker_.end_waiting_reads();
    co_return done;
}

asio::awaitable<PackageReply> Workers::set_data_format(const PackagerConfig &config) {
    co_return co_await package_worker_.set_configuration(config);
}

std::optional<PackagerConfig> Workers::data_format() const { return package_worker_.data_format()->get(); }

asio::awaitable<void> Workers::sample_rates(StopFlag stop) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The flag is looked at once per sample period, between waits.
    while (!*stop) {
        rates_.sample(std::chrono::steady_clock::now(), counters_->events_stored.load(), counters_->bytes_stored.load());
        timer.expires_after(RecordingRates::sample_period);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

} // namespace velk
