/*
 * Brings register reads and the packager's answers together in a shared store. The loop that
 * start() launches delivers each answer under its key, while a caller goes through expect(), has
 * the commands written, and awaits collect(), or calls forget() when they were not written.
 */
#include "workers/answer_worker.hpp"

#include "common/log_span.hpp"

namespace velk {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_answer_filing(Receiver<Bytes> answers_rx, std::shared_ptr<AnswerStore> store, StopFlag stop) {
    const LogSpan span(server_logger(), "run_answer_worker");
    while (auto answer = co_await answers_rx.receive()) {
        // The key is taken first, since the next line moves the answer's bytes away.
        const CommandId key = answer_key(*answer);
        store->deliver(key, std::move(*answer));
        // Looked at after the delivery, so that an answer already taken from the channel is still
        // filed.
        if (*stop) co_return;
    }
    span.debug("Stopping answer worker due to dropped channel");
}

} // namespace

AnswerWorker::AnswerWorker(asio::any_io_executor executor, Receiver<Bytes> answers_rx, std::shared_ptr<AnswerStore> store,
                           std::shared_ptr<const CurrentDataFormat> data_format)
    : data_format_(std::move(data_format)), answers_rx_(std::move(answers_rx)), store_(std::move(store)),
      loop_(asio::make_strand(executor)) {}

asio::awaitable<void> AnswerWorker::start() {
    loop_.spawn([this](StopFlag stop) { return run_answer_filing(answers_rx_, store_, std::move(stop)); });
    co_return;
}

asio::awaitable<void> AnswerWorker::stop() { co_await loop_.stop(); }

void AnswerWorker::reset() { store_->clear(); }

ExpectedAnswers AnswerWorker::expect(std::vector<Bytes> &commands, asio::any_io_executor executor) {
    // Held for the whole loop, as next_command_id gets only the raw pointer.
    const auto safe = data_format_->safe_command_ids();
    ExpectedAnswers expected;
    expected.waiters.reserve(commands.size());
    for (auto &command : commands) {
        const CommandId key = frame_command(command, is_framed_command(command) ? next_command_id(safe.get()) : 0);
        expected.waiters.push_back(store_->expect(executor, key));
    }
    return expected;
}

void AnswerWorker::forget(const ExpectedAnswers &expected) {
    for (const auto &waiter : expected.waiters) store_->forget(waiter);
}

asio::awaitable<std::vector<AnswerResult>> AnswerWorker::collect(ExpectedAnswers &&expected, std::chrono::milliseconds timeout) {
    const ExpectedAnswers reads = std::move(expected);
    // One deadline for all reads keeps the waits from adding up: with a timeout of 100 ms and a
    // first answer after 90 ms, the second read has 10 ms left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<AnswerResult> results;
    results.reserve(reads.waiters.size());
    for (const auto &waiter : reads.waiters) {
        auto answer = co_await waiter->wait_until(deadline);
        // A read that timed out is withdrawn too; its error takes its place, so results stay in
        // command order.
        store_->forget(waiter);
        if (answer) {
            results.emplace_back(std::move(*answer));
        } else {
            results.emplace_back(fail(AnswerWorkerError::ReceiveTimeout));
        }
    }
    co_return results;
}

} // namespace velk
