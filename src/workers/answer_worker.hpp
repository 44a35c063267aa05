#pragma once
// The answer worker: pairs register reads with the board's answers. A read's commands are stamped with
// fresh command ids and their reads registered before the link's owner writes them; the filing loop
// takes the packager's answers and hands each to the read that waits for its id (or keeps it in the
// bounded store when nobody waits for it).
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "workers/answer_store.hpp"
#include "workers/data_format.hpp"
#include "workers/loop_handle.hpp"
#include "workers/worker_errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace velk {

using AnswerResult = Result<Bytes, AnswerWorkerError>;

// The reads of one request, registered and waiting for their commands to be written.
struct ExpectedAnswers {
    std::vector<std::shared_ptr<AnswerStore::Waiter>> waiters;
};

class AnswerWorker {
  public:
    // Command ids keep clear of the answer stop word of `data_format`, the format in force.
    AnswerWorker(boost::asio::any_io_executor executor, Receiver<Bytes> answers_rx, std::shared_ptr<AnswerStore> store,
                 std::shared_ptr<const CurrentDataFormat> data_format);

    // Launches the filing loop and returns at once; the loop ends when the answer channel is disconnected
    // or `stop` is called.
    boost::asio::awaitable<void> start();
    boost::asio::awaitable<void> stop();

    // Stamps every framed command of `commands` with a fresh command id and registers a read of each
    // (an unframed command's read waits for the next answer under id 0), so that an answer however quick
    // finds its read waiting. The reads' waits run on `executor`.
    ExpectedAnswers expect(std::vector<Bytes> &commands, boost::asio::any_io_executor executor);
    // The answers once the commands are written, in command order: all wait at once, each at most
    // `timeout` from now.
    // `expected` is a named object of the awaiting caller (see run_blocking on g++ 12 temporaries).
    boost::asio::awaitable<std::vector<AnswerResult>> collect(ExpectedAnswers &&expected, std::chrono::milliseconds timeout);
    // Withdraws reads whose commands were not written.
    void forget(const ExpectedAnswers &expected);
    // Discards every answer nobody has collected.
    void reset();
    // Ends every waiting read at once, as a time-out: their link is gone.
    void end_waiting_reads() { store_->end_waits(); }

    const std::shared_ptr<AnswerStore> &store() const { return store_; }

  private:
    std::shared_ptr<const CurrentDataFormat> data_format_;
    Receiver<Bytes> answers_rx_;
    std::shared_ptr<AnswerStore> store_;
    LoopHandle loop_;
};

} // namespace velk
