#pragma once
// The pipeline workers and the channels between them: board bytes arrive on the data channel, the
// packager cuts them into events and answers, the storage worker records the events.
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/done_signal.hpp"
#include "workers/answer_worker.hpp"
#include "workers/connection_worker.hpp"
#include "workers/package_worker.hpp"
#include "workers/recording_rates.hpp"
#include "workers/storage_worker.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <optional>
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

    // Writes the commands to the board as one write of the link's owner: whole, in order, after every
    // request queued before; stops at the first failure. No command is begun after the request time-out.
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> send_write_commands(std::vector<Bytes> commands);
    // Register reads through the open link, written as one write of the link's owner: the answers (or
    // each read's failure) in command order, each waited for at most `timeout` once all are written;
    // `NoConnection` without a link. Reads whose link is let go before their answers come time out.
    boost::asio::awaitable<Result<std::vector<AnswerResult>, ConnectionWorkerError>>
    read_registers(std::vector<Bytes> commands, std::chrono::milliseconds timeout);
    // Drops the link and ends the reads that wait for its answers.
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> disconnect();
    // Sets the packager's data format, and with it the answer stop word that command ids keep clear of.
    boost::asio::awaitable<PackageReply> set_data_format(const PackagerConfig &config);

    // The sending end of the data channel, for the board reader.
    const Sender<ByteSlice> &data_sender() const { return data_tx_; }
    ConnectionWorker &connection_worker() { return connection_worker_; }
    AnswerWorker &answer_worker() { return answer_worker_; }
    PackageWorker &package_worker() { return package_worker_; }
    StorageWorker &storage_worker() { return storage_worker_; }
    // What the recording path has done and lost; read without asking any worker.
    const PipelineCounters &counters() const { return *counters_; }
    // The stored counters' rates over the last second.
    Rates rates() const { return rates_.rates(); }
    // The data format in force, or none.
    std::optional<PackagerConfig> data_format() const;
    std::chrono::system_clock::time_point started_at() const { return started_at_; }
    // Whether the workers are being stopped: long-lived streams end then.
    bool stopping() const { return stopped_.load(); }

  private:
    struct Channels {
        std::pair<Sender<ByteSlice>, Receiver<ByteSlice>> data;
        std::pair<Sender<EventBytes>, Receiver<EventBytes>> events;
        std::pair<Sender<Bytes>, Receiver<Bytes>> answers;
    };
    Workers(boost::asio::any_io_executor executor, boost::asio::thread_pool &blocking_pool,
            const std::filesystem::path &root, Channels channels);

    boost::asio::awaitable<void> sample_rates(StopFlag stop);
    // `results` after counting its answers and time-outs.
    std::vector<AnswerResult> counted(std::vector<AnswerResult> results);

    Sender<ByteSlice> data_tx_;
    std::atomic<bool> stopped_{false};
    std::chrono::system_clock::time_point started_at_ = std::chrono::system_clock::now();
    RecordingRates rates_;
    std::shared_ptr<PipelineCounters> counters_ = std::make_shared<PipelineCounters>();
    ConnectionWorker connection_worker_;
    PackageWorker package_worker_;
    StorageWorker storage_worker_;
    AnswerWorker answer_worker_;
    std::shared_ptr<DoneSignal> all_stopped_;
    LoopHandle rate_sampler_;
};

} // namespace velk
