#pragma once
// The pipeline workers and the channels between them: board bytes arrive on the data channel, the
// packager cuts them into events and answers, the storage worker records the events.
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/done_signal.hpp"
#include "workers/answer_worker.hpp"
#include "workers/connection_worker.hpp"
#include "workers/package_worker.hpp"
#include "workers/storage_worker.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <filesystem>
#include <vector>

namespace velk {

class Workers {
  public:
    Workers(boost::asio::any_io_executor executor, boost::asio::thread_pool &blocking_pool,
            const std::filesystem::path &root);

    // Runs every worker's controller; completes when all of them have ended.
    boost::asio::awaitable<void> run();
    // Stops the workers concurrently and waits for all of them.
    boost::asio::awaitable<void> stop();

    // Writes each command to the board through the connection worker, each after the previous one's
    // reply; stops at the first failure.
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> send_write_commands(std::vector<Bytes> commands);

    // The sending end of the data channel, for the board reader.
    const Sender<Bytes> &data_sender() const { return data_tx_; }
    ConnectionWorker &connection_worker() { return connection_worker_; }
    AnswerWorker &answer_worker() { return answer_worker_; }
    PackageWorker &package_worker() { return package_worker_; }
    StorageWorker &storage_worker() { return storage_worker_; }

  private:
    struct Channels {
        std::pair<Sender<Bytes>, Receiver<Bytes>> data;
        std::pair<Sender<EventBytes>, Receiver<EventBytes>> events;
        std::pair<Sender<Bytes>, Receiver<Bytes>> answers;
    };
    Workers(boost::asio::any_io_executor executor, boost::asio::thread_pool &blocking_pool,
            const std::filesystem::path &root, Channels channels);

    Sender<Bytes> data_tx_;
    std::atomic<bool> stopped_{false};
    ConnectionWorker connection_worker_;
    PackageWorker package_worker_;
    StorageWorker storage_worker_;
    AnswerWorker answer_worker_;
    std::shared_ptr<DoneSignal> all_stopped_;
};

} // namespace velk
