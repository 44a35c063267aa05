#include "workers/answer_worker.hpp"

#include "common/log_span.hpp"

#include <boost/asio/this_coro.hpp>

namespace velk {
namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_answer_filing(Receiver<Bytes> answers_rx, std::shared_ptr<AnswerStore> store, StopFlag stop) {
    const LogSpan span(server_logger(), "run_answer_worker");
    while (auto answer = co_await answers_rx.receive()) {
        const CommandId key = answer_key(*answer);
        store->deliver(key, std::move(*answer));
        if (*stop) co_return;
    }
    span.debug("Stopping answer worker due to dropped channel");
}

} // namespace

AnswerWorker::AnswerWorker(asio::any_io_executor executor, asio::thread_pool &device_threads, Receiver<Bytes> answers_rx,
                           std::shared_ptr<AnswerStore> store)
    : executor_(executor), device_threads_(&device_threads), answers_rx_(std::move(answers_rx)), store_(std::move(store)),
      loop_(asio::make_strand(executor)) {}

asio::awaitable<void> AnswerWorker::start() {
    loop_.spawn([this](StopFlag stop) { return run_answer_filing(answers_rx_, store_, std::move(stop)); });
    co_return;
}

asio::awaitable<void> AnswerWorker::stop() { co_await loop_.stop(); }

void AnswerWorker::reset() { store_->clear(); }

asio::awaitable<AnswerWorker::Pending> AnswerWorker::send_expecting(const Connection &connection, Bytes &command,
                                                                    Connection::Deadline deadline) {
    const CommandId key = frame_command(command, next_command_id_avoiding(avoided_id_byte_.load()));
    // Registered before the write, so that an answer however quick finds its read waiting.
    auto waiter = store_->expect(co_await asio::this_coro::executor, key);
    auto sent = co_await connection.send(command, deadline, *device_threads_);
    if (!sent) {
        store_->forget(waiter);
        co_return nullptr;
    }
    co_return waiter;
}

asio::awaitable<AnswerResult> AnswerWorker::read_with_timeout(Connection connection, Bytes command,
                                                              std::chrono::milliseconds timeout) {
    std::vector<Bytes> one;
    one.push_back(std::move(command));
    auto results = co_await read_all(std::move(connection), std::move(one), timeout);
    co_return std::move(results.front());
}

asio::awaitable<std::vector<AnswerResult>> AnswerWorker::read_all(Connection connection, std::vector<Bytes> commands,
                                                                  std::chrono::milliseconds timeout,
                                                                  Connection::Deadline write_deadline) {
    std::vector<Pending> pending;
    pending.reserve(commands.size());
    {
        const Connection link = std::move(connection);
        for (auto &command : commands) {
            auto waiter = co_await send_expecting(link, command, write_deadline);
            pending.push_back(std::move(waiter));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<AnswerResult> results;
    results.reserve(pending.size());
    for (auto &waiter : pending) {
        if (!waiter) {
            results.emplace_back(fail(AnswerWorkerError::SendFailed));
            continue;
        }
        auto answer = co_await waiter->wait_until(deadline);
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
