#pragma once
// The answer worker: pairs register reads with the board's answers. A read stamps a fresh command id
// into its command, writes it to the open link and waits for the answer that repeats the id; the filing
// loop takes the packager's answers and hands each to its waiting read (or keeps it in the bounded store
// when nobody waits for it).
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

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace velk {

using AnswerResult = Result<Bytes, AnswerWorkerError>;

class AnswerWorker {
  public:
    // Device writes run on `device_threads`, the link owner's.
    AnswerWorker(boost::asio::any_io_executor executor, boost::asio::thread_pool &device_threads, Receiver<Bytes> answers_rx,
                 std::shared_ptr<AnswerStore> store);

    // Launches the filing loop and returns at once; the loop ends when the answer channel is disconnected
    // or `stop` is called.
    boost::asio::awaitable<void> start();
    boost::asio::awaitable<void> stop();

    boost::asio::awaitable<AnswerResult> read_with_timeout(Connection connection, Bytes command,
                                                           std::chrono::milliseconds timeout);
    // Every command is written before any answer is awaited (each write given up at `write_deadline`),
    // and all wait at once, each at most `timeout` after the last one was written; the results are in
    // command order. The link is let go once the commands are written: a disconnect meanwhile closes it.
    boost::asio::awaitable<std::vector<AnswerResult>>
    read_all(Connection connection, std::vector<Bytes> commands, std::chrono::milliseconds timeout,
             Connection::Deadline write_deadline = Connection::Deadline::max());
    // Discards every answer nobody has collected.
    void reset();
    // Ends every waiting read at once, as a time-out: their link is gone.
    void end_waiting_reads() { store_->end_waits(); }
    // The answer stop word of the data format, whose last byte no command id may hold.
    void set_answer_stop_word(const Bytes &word) { avoided_id_byte_ = word.empty() ? -1 : word.back(); }

    const std::shared_ptr<AnswerStore> &store() const { return store_; }

  private:
    // The read's waiter; none when the command could not be written.
    using Pending = std::shared_ptr<AnswerStore::Waiter>;
    boost::asio::awaitable<Pending> send_expecting(const Connection &connection, Bytes &command,
                                                   Connection::Deadline deadline);

    boost::asio::any_io_executor executor_;
    boost::asio::thread_pool *device_threads_;
    std::atomic<int> avoided_id_byte_{-1};
    Receiver<Bytes> answers_rx_;
    std::shared_ptr<AnswerStore> store_;
    LoopHandle loop_;
};

} // namespace velk
