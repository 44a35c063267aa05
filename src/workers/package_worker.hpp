#pragma once
// The packager's controller: serves the packager's commands one at a time and runs the packager loop
// (packager_loop.hpp) as a separate task that each configuration replaces. It keeps the data format in
// force, which it sets as it starts the loop that cuts by it.
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "workers/data_format.hpp"
#include "workers/event_bytes.hpp"
#include "workers/loop_handle.hpp"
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

    // The data format in force: the one the running loop cuts by, none before the first is set.
    std::shared_ptr<const CurrentDataFormat> data_format() const { return data_format_; }

  private:
    struct Serve;
    boost::asio::awaitable<void> run_controller();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Receiver<ByteSlice> data_rx_;
    Sender<EventBytes> events_tx_;
    Sender<Bytes> answers_tx_;
    std::shared_ptr<PipelineCounters> counters_;
    std::shared_ptr<CurrentDataFormat> data_format_ = std::make_shared<CurrentDataFormat>();
    WorkerResponseHandler<PackageCommand, PackageReply> response_handler_;
    LoopHandle loop_;
};

} // namespace velk
