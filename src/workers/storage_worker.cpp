#include "workers/storage_worker.hpp"

#include "common/log_span.hpp"

#include "acquisition/acquisition.hpp"
#include "acquisition/acquisition_names.hpp"
#include "common/log_text.hpp"
#include "common/log_throttle.hpp"
#include "common/run_blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace velk {
namespace asio = boost::asio;

namespace {

// How many taken names a rollover steps over before the recording ends.
constexpr int max_rollover_skips = 1000;

// While no output is set, events have nowhere to go: they are let go as they come (counted, and said
// once in a while) rather than held for an output that may never come. The next output starts with the
// events that arrive after it is set.
asio::awaitable<void> drop_events_without_output(Receiver<EventBytes> events_rx, StopFlag stop,
                                                 std::shared_ptr<PipelineCounters> counters) {
    const LogSpan span(server_logger(), "drop_events_without_output");
    LogThrottle warning(std::chrono::seconds(10));
    while (!*stop) {
        auto event = co_await events_rx.receive();
        if (!event) break;
        event.reset();
        const std::uint64_t dropped = 1 + events_rx.drain().size();
        const auto total = counters->events_without_output.fetch_add(dropped, std::memory_order_relaxed) + dropped;
        if (warning.admit(dropped)) {
            span.warn("board events arrive but no output is set: dropping them ({} dropped since the server started)",
                      total);
        }
        // The controller shares the strand: a command waits for no more than one turn of this loop.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

} // namespace

// `executor` is copied rather than moved because the strand and the response handler both need it.
// `loop_` takes `strand_`, which works because the header declares `strand_` first and members are
// initialised in declaration order.
StorageWorker::StorageWorker(asio::any_io_executor executor, asio::thread_pool &blocking_pool, std::filesystem::path root,
                             Receiver<EventBytes> events_rx, std::uint64_t chunk_capacity,
                             std::shared_ptr<PipelineCounters> counters)
    : strand_(asio::make_strand(executor)), blocking_pool_(&blocking_pool), root_(std::move(root)),
      events_rx_(std::move(events_rx)), chunk_capacity_(chunk_capacity), counters_(std::move(counters)),
      response_handler_(make_response_handler<StorageCommand, StorageReply>(executor)), loop_(strand_) {}

void StorageWorker::halt_loop_now() { loop_.halt(); }

// Completes only when the controller ends, not once it is ready. Spawning on the strand keeps the
// controller's own state on it.
asio::awaitable<void> StorageWorker::start() { co_await asio::co_spawn(strand_, run_controller(), asio::use_awaitable); }

// The controller's commands. Stopping the running loop waits for it: its chunk is finalised, and it takes
// no event that arrives after the reply.
struct StorageWorker::Serve {
    explicit Serve(StorageWorker &worker) : worker(worker) {}
    StorageWorker &worker;
    LogSpan span{server_logger(), "run_storager_task_controller"};
    std::optional<std::filesystem::path> output;
    std::shared_ptr<RunRecorder> recorder; // the output's run, shared with its loop
    RunDetails run_details;                // of the output's run and those that follow it at limits
    std::string run_base;                  // the name the next runs are numbered after
    unsigned run_sequence = 0;

    asio::awaitable<Served<StorageReply>> operator()(const SetOutput &set) {
        if (!set.name) {
            span.debug("Stopping acquisition output");
            co_await stop_loop();
            co_await end_run(RunEnd::Stopped);
            output.reset();
            worker.counters_->forget_latest();
            publish();
            start_dropping();
            co_return Served<StorageReply>{std::optional<std::string>()};
        }
        span.debug("Changing output acquisition to: {}", quoted_loggable(*set.name));
        // A refused change leaves the running recording and its waiting events alone.
        auto opened = open_in_root(worker.root_, *set.name);
        if (!opened) {
            span.error("Could not open acquisition for writing: {}", debug(opened.error()));
            co_return Served<StorageReply>{fail(StorageWorkerError::InvalidPath)};
        }
        co_await stop_loop();
        co_await end_run(RunEnd::Stopped);
        const bool had_output = output.has_value();
        output = opened->path();
        publish();
        run_details = set.run;
        run_base = *set.name;
        run_sequence = 0;
        // The running loop stored what waited for its output; without one, what waits had none.
        if (!had_output) count_without_output(worker.events_rx_.drain().size());
        worker.counters_->events_stored = 0;
        worker.counters_->bytes_stored = 0;
        worker.counters_->forget_latest();
        co_await begin_run(*output, set.run);
        start_loop(std::move(opened).value());
        co_return Served<StorageReply>{std::optional<std::string>()};
    }

    // The loop of the output is stopped around the rename (its chunk finalised, later events waiting in
    // the channel) and started again on the new path, so no chunk is ever opened under the old name.
    asio::awaitable<Served<StorageReply>> operator()(const MoveAcquisition &move) {
        // Read from what is published: a running loop may have gone on to the next run.
        const bool moves_output = worker.current_output() == move.source;
        // The events the loop could not store yet belong to the same acquisition: the next loop takes them.
        std::deque<EventBytes> carried;
        if (moves_output) {
            co_await worker.loop_.stop();
            carried = std::exchange(*worker.unstored_, {});
        }
        const auto root = worker.root_;
        auto moved = co_await run_blocking(*worker.blocking_pool_, [&]() -> Result<void, StorageWorkerError> {
            auto acquisition = open_in_root(root, move.source);
            if (!acquisition) return fail(StorageWorkerError::InvalidPath);
            auto renamed = acquisition->move_to(root / move.destination);
            if (renamed) return {};
            const auto kind = renamed.error().kind;
            return fail(kind == AcquisitionError::Kind::InvalidPath || kind == AcquisitionError::Kind::AlreadyExists
                            ? StorageWorkerError::MoveRefused
                            : StorageWorkerError::MoveFailed);
        });
        if (moves_output) {
            if (moved) {
                output = root / move.destination;
                if (recorder) recorder->moved_to(*output);
                span.info("Output acquisition follows the move to: {}", quoted_loggable(move.destination));
            }
            auto reopened = open_in_root(root, output->filename().string());
            if (reopened) {
                start_loop(std::move(reopened).value(), std::move(carried));
            } else {
                span.error("Could not open the moved output acquisition for writing: {}", debug(reopened.error()));
                give_up(carried);
                co_await end_run(RunEnd::Unknown);
                output.reset();
                start_dropping();
            }
            publish();
        }
        if (!moved) co_return Served<StorageReply>{fail(moved.error())};
        co_return Served<StorageReply>{std::optional<std::string>()};
    }

    void count_without_output(std::size_t events) {
        worker.counters_->events_without_output.fetch_add(events, std::memory_order_relaxed);
    }

    void start_dropping() {
        worker.loop_.spawn([this](StopFlag stop) {
            return drop_events_without_output(worker.events_rx_, std::move(stop), worker.counters_);
        });
    }

    // Call after every change of `output`. Only the last path component is published, and the lock
    // is needed because readers may be on other threads.
    void publish() {
        std::lock_guard lock(worker.published_mutex_);
        worker.published_output_ = output ? std::optional<std::string>(output->filename().string()) : std::nullopt;
    }

    // While a loop runs, it alone touches `output` and `recorder` (through `tick` and `at_limit`); the
    // controller reads them again once the loop has stopped.
    void start_loop(Acquisition acquisition, std::deque<EventBytes> carried = {}) {
        std::function<void()> tick = [this] {
            if (recorder) recorder->refresh_if_due();
        };
        RunRoll roll{run_details.limits, recorder ? recorder->started() : std::chrono::steady_clock::now(),
                     [this](const Acquisition &current) { return next_run(current); }};
        worker.loop_.spawn_blocking(*worker.blocking_pool_,
                                    [acquisition = std::move(acquisition), events = worker.events_rx_,
                                     capacity = worker.chunk_capacity_, counters = worker.counters_,
                                     unstored = worker.unstored_, carried = std::move(carried),
                                     tick = std::move(tick), roll = std::move(roll)](const std::atomic<bool> &stop) mutable {
                                        *unstored = run_storager_impl(acquisition, events, stop, capacity, counters,
                                                                      std::move(carried), std::move(tick), std::move(roll));
                                    });
    }

    // On the loop's thread, at a limit: records the run's end and, with rollover, makes the next run
    // (NAME-001, NAME-002, ...) with the same metadata and misc data.
    std::optional<Acquisition> next_run(const Acquisition &current) {
        if (recorder) recorder->write(RunEnd::Limit);
        recorder.reset();
        output.reset();
        if (run_details.limits.rollover) {
            for (int skips = 0; skips < max_rollover_skips && !output; ++skips) {
                const auto name = fmt::format("{}-{:03d}", run_base, ++run_sequence);
                auto made = current.continue_as(worker.root_ / name);
                if (made) {
                    worker.counters_->events_stored = 0;
                    worker.counters_->bytes_stored = 0;
                    worker.counters_->forget_latest();
                    output = made->path();
                    recorder = std::make_shared<RunRecorder>(*output, next_run_number(worker.root_), run_details,
                                                             *worker.counters_);
                    recorder->write();
                    publish();
                    span.info("Run limit reached: recording goes on in {}", quoted_loggable(name));
                    return std::move(made).value();
                }
                if (made.error().kind != AcquisitionError::Kind::AlreadyExists) {
                    span.error("Could not make the next run {}: {}; the recording ends", quoted_loggable(name),
                               debug(made.error()));
                    break;
                }
            }
        }
        publish();
        span.info("Run limit reached: the recording ends");
        return std::nullopt;
    }

    // Numbers the run of `directory` and writes its first record, off the controller's thread.
    asio::awaitable<void> begin_run(const std::filesystem::path &directory, const RunDetails &details) {
        recorder = co_await run_blocking(*worker.blocking_pool_, [&] {
            auto made = std::make_shared<RunRecorder>(directory, next_run_number(worker.root_), details, *worker.counters_);
            made->write();
            return made;
        });
    }

    // Writes the last record of the run, once its loop has ended.
    asio::awaitable<void> end_run(RunEnd end) {
        auto ending = std::exchange(recorder, nullptr);
        if (!ending) co_return;
        co_await run_blocking(*worker.blocking_pool_, [&] {
            ending->write(end);
            return true;
        });
    }

    // Ends the loop; what it could not store is lost, and said so.
    asio::awaitable<void> stop_loop() {
        co_await worker.loop_.stop();
        give_up(std::exchange(*worker.unstored_, {}));
    }

    void give_up(const std::deque<EventBytes> &events) {
        if (events.empty()) return;
        span.error("Failed to store {} events", events.size());
        worker.counters_->events_dropped_by_storage.fetch_add(events.size(), std::memory_order_relaxed);
    }
    asio::awaitable<Served<StorageReply>> operator()(const GetOutput &) {
        co_return Served<StorageReply>{worker.current_output()};
    }
    asio::awaitable<Served<StorageReply>> operator()(const StorageStop &) {
        span.debug("Stopping storage worker");
        co_await stop_loop();
        co_await end_run(RunEnd::Shutdown);
        co_return Served<StorageReply>{std::optional<std::string>(), true};
    }
};

asio::awaitable<void> StorageWorker::run_controller() {
    Serve serve{*this};
    serve.start_dropping();
    co_await serve_commands(response_handler_, serve);
}

// `NotResponding` does not cancel anything: a command already queued may still be carried out
// after the requester has given up.
asio::awaitable<Result<void, StorageWorkerError>> StorageWorker::move_acquisition(const std::string &source,
                                                                                 const std::string &destination) {
    StorageCommand command{MoveAcquisition{source, destination}};
    auto reply = co_await response_handler_.ask(std::move(command), StorageWorkerError::NotResponding);
    if (!reply) co_return fail(reply.error());
    co_return Result<void, StorageWorkerError>{};
}

std::optional<std::string> StorageWorker::current_output() const {
    std::lock_guard lock(published_mutex_);
    return published_output_;
}

// The reply comes after the loop has ended, so a loop that takes longer than the request time-out
// to finish gives `NotResponding`.
asio::awaitable<Result<void, StorageWorkerError>> StorageWorker::stop() {
    StorageCommand command{StorageStop{}};
    auto reply = co_await response_handler_.ask(std::move(command), StorageWorkerError::NotResponding);
    if (!reply) co_return fail(reply.error());
    co_return Result<void, StorageWorkerError>{};
}

asio::awaitable<StorageReply> StorageWorker::output() {
    StorageCommand command{GetOutput{}};
    co_return co_await response_handler_.ask(std::move(command), StorageWorkerError::NotResponding);
}

asio::awaitable<Result<void, StorageWorkerError>> StorageWorker::set_output(const std::optional<std::string> &name,
                                                                               RunDetails run) {
    StorageCommand command{SetOutput{name, std::move(run)}};
    auto reply = co_await response_handler_.ask(std::move(command), StorageWorkerError::NotResponding);
    if (!reply) co_return fail(reply.error());
    co_return Result<void, StorageWorkerError>{};
}

} // namespace velk
