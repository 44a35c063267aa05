/*
 * Serves configure, reset and stop commands on one strand and swaps the background loop to match.
 * The public methods only send a command and await its reply; Serve carries it out. A discarding
 * loop runs first, and the first configuration replaces it with a cutting loop. Both restarting
 * commands stop the old loop, then drain the channel, then spawn the new one.
 */
#include "workers/package_worker.hpp"

#include "common/log_span.hpp"
#include "workers/packager_loop.hpp"

#include <boost/asio/co_spawn.hpp>

namespace velk {
namespace asio = boost::asio;

// The loop handle is built from the strand, so the strand has to stay declared before it.
PackageWorker::PackageWorker(asio::any_io_executor executor, Receiver<ByteSlice> data_rx, Sender<EventBytes> events_tx,
                             Sender<Bytes> answers_tx, std::shared_ptr<PipelineCounters> counters)
    : strand_(asio::make_strand(executor)), data_rx_(std::move(data_rx)), events_tx_(std::move(events_tx)),
      answers_tx_(std::move(answers_tx)), counters_(std::move(counters)),
      response_handler_(make_response_handler<PackageCommand, PackageReply>(executor)), loop_(strand_) {}

// The controller and its loop share a strand, so the controller never runs while a loop is in the
// middle of a cut.
asio::awaitable<void> PackageWorker::start() { co_await asio::co_spawn(strand_, run_controller(), asio::use_awaitable); }

// The controller's commands. Each (re)start of the loop begins on fresh data; the discard happens before
// the reply, so data sent after a successful reply is never dropped.
struct PackageWorker::Serve {
    explicit Serve(PackageWorker &worker) : worker(worker) {}
    PackageWorker &worker;
    LogSpan span{server_logger(), "run_packager_task_controller"};

    void start_discarding() {
        worker.loop_.spawn(
            [this](StopFlag stop) { return discard_unformatted_data(worker.data_rx_, std::move(stop), worker.counters_); });
    }

    asio::awaitable<Served<PackageReply>> operator()(const PackagerConfig &config) {
        span.debug("Starting packager: {}", config.debug());
        // Awaiting the old loop's end before the format is set means the recorded format never
        // changes while that loop is still cutting by the previous one.
        co_await worker.loop_.stop();
        worker.data_format_->set(config);
        start_loop(config);
        co_return Served<PackageReply>{PackageReply{}};
    }
    asio::awaitable<Served<PackageReply>> operator()(const PackagerReset &) {
        (void)worker.data_rx_.drain();
        auto current = worker.data_format_->get();
        // With no format set yet, the discarding loop is left running and the caller gets
        // NotInitialized.
        if (!current) co_return Served<PackageReply>{fail(PackageWorkerError::NotInitialized)};
        co_await worker.loop_.stop();
        start_loop(std::move(*current));
        co_return Served<PackageReply>{PackageReply{}};
    }
    asio::awaitable<Served<PackageReply>> operator()(const PackagerStop &) {
        span.debug("Trying to stop package worker");
        co_await worker.loop_.stop();
        co_return Served<PackageReply>{PackageReply{}, true};
    }

    // Expects the previous loop to have ended already, since two loops would otherwise share the
    // data channel.
    void start_loop(PackagerConfig config) {
        (void)worker.data_rx_.drain();
        // The lambda is a plain function that spawn calls at once. The coroutine it returns takes
        // the config and channel ends as its own by-value parameters, so nothing in it refers back
        // to the lambda's captures.
        worker.loop_.spawn([this, config = std::move(config)](StopFlag stop) {
            return run_packager_impl(config, worker.data_rx_, worker.events_tx_, worker.answers_tx_, std::move(stop),
                                     worker.counters_);
        });
    }
};

asio::awaitable<void> PackageWorker::run_controller() {
    Serve serve{*this};
    // Started before any command is served, so that board data arriving ahead of the first
    // configuration does not pile up in the channel.
    serve.start_discarding();
    co_await serve_commands(response_handler_, serve);
}

// Puts a copy of the config into the command; the reply comes once the new loop has been spawned,
// not once it has cut anything.
asio::awaitable<PackageReply> PackageWorker::set_configuration(const PackagerConfig &config) {
    PackageCommand command{config};
    co_return co_await response_handler_.ask(std::move(command), PackageWorkerError::NotResponding);
}

asio::awaitable<PackageReply> PackageWorker::reset() {
    PackageCommand command{PackagerReset{}};
    co_return co_await response_handler_.ask(std::move(command), PackageWorkerError::NotResponding);
}

asio::awaitable<PackageReply> PackageWorker::stop() {
    PackageCommand command{PackagerStop{}};
    co_return co_await response_handler_.ask(std::move(command), PackageWorkerError::NotResponding);
}

} // namespace velk
