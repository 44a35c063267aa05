#pragma once
// The storage worker: appends the packager's events to the chunks of the output acquisition. A
// controller serves commands; while an output is set, one storage loop on the pool for blocking work
// does the file work.
#include "acquisition/acquisition.hpp"
#include "acquisition/chunk_files.hpp"
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "workers/event_bytes.hpp"
#include "workers/loop_handle.hpp"
#include "workers/pipeline_counters.hpp"
#include "workers/run_recorder.hpp"
#include "workers/worker_errors.hpp"
#include "workers/worker_framework.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace velk {

// A run's limits as the storage loop applies them, at event boundaries.
struct RunRoll {
    RunLimits limits;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    // Called on the loop's thread at a limit, once the run's events are stored: ends the run and gives
    // the acquisition that the recording goes on in, or none when the recording ends.
    std::function<std::optional<Acquisition>(const Acquisition &)> at_limit;
};

struct SetOutput {
    std::optional<std::string> name;
    RunDetails run;
};
struct GetOutput {};
struct MoveAcquisition {
    std::string source;
    std::string destination;
};
struct StorageStop {};
using StorageCommand = std::variant<SetOutput, GetOutput, MoveAcquisition, StorageStop>;
// The current output's name (or none) for GetOutput; nothing for SetOutput and Stop.
using StorageReply = Result<std::optional<std::string>, StorageWorkerError>;

class StorageWorker {
  public:
    // Chunks are `chunk_capacity` bytes at most.
    StorageWorker(boost::asio::any_io_executor executor, boost::asio::thread_pool &blocking_pool,
                  std::filesystem::path root, Receiver<EventBytes> events_rx,
                  std::uint64_t chunk_capacity = default_chunk_capacity,
                  std::shared_ptr<PipelineCounters> counters = std::make_shared<PipelineCounters>());

    boost::asio::awaitable<void> start();
    boost::asio::awaitable<Result<void, StorageWorkerError>> stop();
    // The current output's name, or none.
    boost::asio::awaitable<StorageReply> output();
    // The same, answered at once without the controller (for the status, which must not wait).
    std::optional<std::string> current_output() const;
    // Records into `name` from now on (none: ends the recording), as a run described by `run`; the run
    // ending is recorded as stopped.
    boost::asio::awaitable<Result<void, StorageWorkerError>> set_output(const std::optional<std::string> &name,
                                                                        RunDetails run);
    // A default argument of a coroutine is not used here: the compiler frees it twice.
    boost::asio::awaitable<Result<void, StorageWorkerError>> set_output(const std::optional<std::string> &name) {
        return set_output(name, RunDetails{});
    }
    // Renames an acquisition of the root. The output follows its acquisition: recording goes on in the
    // moved directory, and nothing is ever written under the old name again.
    boost::asio::awaitable<Result<void, StorageWorkerError>> move_acquisition(const std::string &source,
                                                                              const std::string &destination);
    // Sets the running storage loop's stop flag at once, without a request; used when the runtime is
    // torn down and no controller may be left to ask.
    void halt_loop_now();

  private:
    struct Serve;
    boost::asio::awaitable<void> run_controller();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::thread_pool *blocking_pool_;
    std::filesystem::path root_;
    Receiver<EventBytes> events_rx_;
    std::uint64_t chunk_capacity_;
    std::shared_ptr<PipelineCounters> counters_;
    // What the last loop could not store, handed from the loop to the controller when it ends.
    std::shared_ptr<std::deque<EventBytes>> unstored_ = std::make_shared<std::deque<EventBytes>>();
    mutable std::mutex published_mutex_;
    std::optional<std::string> published_output_;
    WorkerResponseHandler<StorageCommand, StorageReply> response_handler_;
    LoopHandle loop_;
};

// The storage loop on its own: appends events from `events_rx` to `acquisition` until `stop` is set or
// every event sender is gone. Chunks are numbered on from the acquisition's last existing chunk. A write
// the file system refuses is tried again until it succeeds, the events waiting meanwhile held in memory
// up to a bound; the chunks are forced to disk at least once a second. `carried` are stored first. Gives
// back the events it could not store before it had to end, oldest first. `tick` is called on every turn
// of the loop (the run record's refresh). At a limit of `roll` the events taken so far are stored and
// the loop goes on in the acquisition `at_limit` gives; without one, it takes the events that follow
// as arriving without an output.
std::deque<EventBytes> run_storager_impl(const Acquisition &acquisition, Receiver<EventBytes> events_rx,
                                         const std::atomic<bool> &stop,
                                         std::uint64_t chunk_capacity = default_chunk_capacity,
                                         std::shared_ptr<PipelineCounters> counters = std::make_shared<PipelineCounters>(),
                                         std::deque<EventBytes> carried = {}, std::function<void()> tick = {},
                                         RunRoll roll = {});

} // namespace velk
