#pragma once
// The answer worker: pairs register reads with the board's answers. A read stamps a fresh command id
// into its command, writes it straight to the open link and waits for the answer that repeats the id;
// the filing loop takes the packager's answers and hands each to its waiting read (or keeps it in the
// bounded store when nobody waits for it).
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "connection/connection.hpp"
#include "workers/answer_store.hpp"
#include "workers/loop_handle.hpp"
#include "workers/worker_errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace velk {

using AnswerResult = Result<Bytes, AnswerWorkerError>;

class AnswerWorker {
  public:
    AnswerWorker(boost::asio::any_io_executor executor, boost::asio::thread_pool &blocking_pool, Receiver<Bytes> answers_rx,
                 std::shared_ptr<AnswerStore> store);

    // Launches the filing loop and returns at once; the loop ends when the answer channel is disconnected
    // or `stop` is called.
    boost::asio::awaitable<void> start();
    boost::asio::awaitable<void> stop();

    // Stamps the command (if framed) and writes it; the id under which its answer will be filed.
    boost::asio::awaitable<Result<CommandId, AnswerWorkerError>> send_command(const Connection &connection, Bytes command);
    boost::asio::awaitable<AnswerResult> read_with_timeout(const Connection &connection, Bytes command,
                                                           std::chrono::milliseconds timeout);
    // Every command is written before any answer is awaited, and all wait at once, each at most
    // `timeout` after the last one was written; the results are in command order.
    boost::asio::awaitable<std::vector<AnswerResult>> read_all(const Connection &connection, std::vector<Bytes> commands,
                                                               std::chrono::milliseconds timeout);
    // Discards every answer nobody has collected.
    void reset();

    const std::shared_ptr<AnswerStore> &store() const { return store_; }

  private:
    struct Pending {
        CommandId key = 0;
        std::shared_ptr<AnswerStore::Waiter> waiter; // none when the command could not be written
    };
    boost::asio::awaitable<Pending> send_expecting(const Connection &connection, Bytes &command);

    boost::asio::any_io_executor executor_;
    boost::asio::thread_pool *blocking_pool_;
    Receiver<Bytes> answers_rx_;
    std::shared_ptr<AnswerStore> store_;
    LoopHandle loop_;
};

} // namespace velk
