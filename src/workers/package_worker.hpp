#pragma once
// The packager: joins the board's byte chunks, cuts packages at the configured stop words and sends
// events to the storage worker and answers to the answer worker. A controller serves commands; the
// packager loop runs as a separate task that each configuration replaces.
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "workers/event_bytes.hpp"
#include "workers/loop_handle.hpp"
#include "workers/packages.hpp"
#include "workers/pipeline_counters.hpp"
#include "workers/worker_errors.hpp"
#include "workers/worker_framework.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <variant>

namespace velk {

struct PackagerStop {};
struct PackagerReset {};
using PackageCommand = std::variant<PackagerConfig, PackagerReset, PackagerStop>;
using PackageReply = Result<void, PackageWorkerError>;

class PackageWorker {
  public:
    PackageWorker(boost::asio::any_io_executor executor, Receiver<ByteSlice> data_rx, Sender<EventBytes> events_tx,
                  Sender<Bytes> answers_tx, std::shared_ptr<PipelineCounters> counters = std::make_shared<PipelineCounters>());

    // Runs the controller until `Stop` or until every handle on the worker is gone.
    boost::asio::awaitable<void> start();

    boost::asio::awaitable<PackageReply> set_configuration(const PackagerConfig &config);
    boost::asio::awaitable<PackageReply> reset();
    boost::asio::awaitable<PackageReply> stop();

  private:
    struct Serve;
    boost::asio::awaitable<void> run_controller();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Receiver<ByteSlice> data_rx_;
    Sender<EventBytes> events_tx_;
    Sender<Bytes> answers_tx_;
    std::shared_ptr<PipelineCounters> counters_;
    WorkerResponseHandler<PackageCommand, PackageReply> response_handler_;
    LoopHandle loop_;
};

// The packager loop on its own, for a caller that owns the channels: the default loop, or the
// fragment-joining loop of the models whose events arrive in fragments. Returns when the data channel
// is disconnected or `aborted` is seen set. What it drops is counted in `counters`.
boost::asio::awaitable<void>
run_packager_impl(PackagerConfig config, Receiver<ByteSlice> data_rx, Sender<EventBytes> events_tx, Sender<Bytes> answers_tx,
                  StopFlag aborted, std::shared_ptr<PipelineCounters> counters = std::make_shared<PipelineCounters>());

} // namespace velk
