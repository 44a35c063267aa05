#include "workers/package_worker.hpp"

#include "common/awaitable_group.hpp"
#include "workers/chunk_cut.hpp"

#include "common/log_span.hpp"
#include "common/log_throttle.hpp"
#include "parsing/board_model.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace velk {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Aborted = StopFlag;

// The next chunk of board data, or nothing when none came within `wait` or the channel is disconnected.
// Only the wait is raced against the timer; the data is taken afterwards, so a chunk that arrives as the
// time runs out is taken, never dropped.
asio::awaitable<std::optional<ByteSlice>> receive_within(Receiver<ByteSlice> &data_rx, Clock::duration wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    (void)co_await first_of(data_rx.wait_ready(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return data_rx.try_receive();
}

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

void log_answers(const std::vector<Bytes> &answers, LogThrottle &throttle, const LogSpan &span) {
    for (const auto &answer : answers) {
        if (auto left_out = throttle.admit()) span.debug("Answer: {}{}", bytes_debug(answer), left_out_text(*left_out, "answers"));
    }
}

// The longest the loop cuts before it hands on what it found and lets the controller in: a command is
// served within about this, however much data waits.
constexpr auto longest_turn = std::chrono::milliseconds(5);

// The chunks waiting are cut in one turn (up to `longest_turn` of work), and their packages leave in one
// hand-over each way.
asio::awaitable<void> packager_loop_default(const PackagerConfig &config, Receiver<ByteSlice> &data_rx,
                                            const Sender<EventBytes> &events_tx, const Sender<Bytes> &answers_tx,
                                            const Aborted &aborted, const LogSpan &span, PipelineCounters &counters) {
    ChunkCut cutter(config, span, counters);
    LogThrottle answer_log;
    for (;;) {
        if (data_rx.disconnected() && data_rx.empty()) {
            span.debug("Package worker stopped");
            co_return;
        }
        // The controller shares the strand: while data keeps coming the loop lets it in between cuts
        // (waiting for data lets it in anyway).
        if (!data_rx.empty()) co_await yield_once();
        if (*aborted) co_return;
        auto chunk = co_await data_rx.receive();
        if (*aborted) co_return;
        if (!chunk) continue;
        std::vector<EventBytes> events;
        std::vector<Bytes> answers;
        const auto turn_ends = Clock::now() + longest_turn;
        cutter.cut(*chunk, events, answers);
        while (Clock::now() < turn_ends) {
            auto next = data_rx.try_receive();
            if (!next) break;
            cutter.cut(*next, events, answers);
        }
        log_answers(answers, answer_log, span);
        // Each package is its own message; without a receiver they are dropped.
        (void)answers_tx.send_all(std::move(answers));
        (void)events_tx.send_all(std::move(events));
    }
}

// The next chunk of board data; while the joiner builds an event, nothing once `wait` has passed without
// one. (A helper, so that the caller initialises its variable with one co_await: a co_await inside a
// larger expression is where g++ 12 has mishandled temporaries.)
asio::awaitable<std::optional<ByteSlice>> next_chunk(Receiver<ByteSlice> &data_rx, const FragmentJoiner &joiner,
                                                     Clock::duration wait) {
    if (!joiner.building()) co_return co_await data_rx.receive();
    co_return co_await receive_within(data_rx, wait);
}

// Joins the fragments of each event as the model's joiner says. An event leaves when the joiner finishes
// it, and `quiet_period` after its last fragment whether or not more data comes.
asio::awaitable<void> packager_loop_joining_fragments(FragmentJoiner &joiner, const PackagerConfig &config,
                                                      Receiver<ByteSlice> &data_rx, const Sender<EventBytes> &events_tx,
                                                      const Sender<Bytes> &answers_tx, const Aborted &aborted,
                                                      const LogSpan &span, PipelineCounters &counters) {
    ChunkCut cutter(config, span, counters);
    auto previous_batch = Clock::now();
    LogThrottle answer_log;
    const auto quiet = joiner.quiet_period();
    const auto send = [&](std::optional<Bytes> event) {
        if (event) (void)events_tx.send(EventBytes(std::move(*event)));
    };
    for (;;) {
        auto chunk = co_await next_chunk(data_rx, joiner, quiet - (Clock::now() - previous_batch));
        if (*aborted) co_return;
        if (!chunk && !data_rx.disconnected()) { // quiet for the joiner's period
            send(joiner.finish());
            continue;
        }
        if (chunk && !chunk->empty()) {
            const auto now = Clock::now();
            if (now - previous_batch > quiet) send(joiner.finish());
            previous_batch = now;
            std::vector<EventBytes> fragments;
            std::vector<Bytes> answers;
            cutter.cut(*chunk, fragments, answers);
            for (auto &fragment : fragments) send(joiner.add(std::move(fragment)));
            log_answers(answers, answer_log, span);
            (void)answers_tx.send_all(std::move(answers));
        }
        if (data_rx.disconnected() && data_rx.empty()) {
            // The board is gone: the event under construction is complete as it is.
            send(joiner.finish());
            span.debug("Joining packager stopped");
            co_return;
        }
        co_await yield_once();
        if (*aborted) co_return;
    }
}

// Until a data format is set nothing can be cut: the board's bytes are let go as they come instead of
// piling up in memory. Configuring the packager stops this loop before its own loop starts.
asio::awaitable<void> discard_unformatted_data(Receiver<ByteSlice> data_rx, Aborted aborted,
                                              std::shared_ptr<PipelineCounters> counters) {
    const LogSpan span(server_logger(), "discard_unformatted_data");
    std::uint64_t dropped = 0;
    while (!*aborted) {
        auto chunk = co_await data_rx.receive();
        if (!chunk) break;
        if (dropped == 0) span.warn("board data arrives but no data format is set: dropping it");
        const auto before = dropped;
        dropped += chunk->size();
        for (const auto &queued : data_rx.drain()) dropped += queued.size();
        counters->bytes_before_format += dropped - before;
        // The controller shares the strand: a command waits for no more than one turn of this loop.
        co_await yield_once();
    }
    if (dropped > 0) span.debug("Dropped {} bytes of board data that came before a data format", dropped);
}

} // namespace

asio::awaitable<void> run_packager_impl(PackagerConfig config, Receiver<ByteSlice> data_rx, Sender<EventBytes> events_tx,
                                        Sender<Bytes> answers_tx, Aborted aborted,
                                        std::shared_ptr<PipelineCounters> counters) {
    const LogSpan span(server_logger(), "run_packager_impl", {{"config", config.debug()}});
    span.debug("Running package worker with config: {}", config.debug());
    if (auto joiner = fragment_joiner(config.model, max_package_size)) {
        co_await packager_loop_joining_fragments(*joiner, config, data_rx, events_tx, answers_tx, aborted, span, *counters);
    } else {
        co_await packager_loop_default(config, data_rx, events_tx, answers_tx, aborted, span, *counters);
    }
}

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
    std::optional<PackagerConfig> current;

    void start_discarding() {
        worker.loop_.spawn(
            [this](StopFlag stop) { return discard_unformatted_data(worker.data_rx_, std::move(stop), worker.counters_); });
    }

    asio::awaitable<Served<PackageReply>> operator()(const PackagerConfig &config) {
        span.debug("Starting packager: {}", config.debug());
        co_await worker.loop_.stop();
        current = config;
        start_loop();
        co_return Served<PackageReply>{PackageReply{}};
    }
    asio::awaitable<Served<PackageReply>> operator()(const PackagerReset &) {
        (void)worker.data_rx_.drain();
        if (!current) co_return Served<PackageReply>{fail(PackageWorkerError::NotInitialized)};
        co_await worker.loop_.stop();
        start_loop();
        co_return Served<PackageReply>{PackageReply{}};
    }
    asio::awaitable<Served<PackageReply>> operator()(const PackagerStop &) {
        span.debug("Trying to stop package worker");
        co_await worker.loop_.stop();
        co_return Served<PackageReply>{PackageReply{}, true};
    }

    void start_loop() {
        (void)worker.data_rx_.drain();
        worker.loop_.spawn([this](StopFlag stop) {
            return run_packager_impl(*current, worker.data_rx_, worker.events_tx_, worker.answers_tx_, std::move(stop),
                                     worker.counters_);
        });
    }
};

asio::awaitable<void> PackageWorker::run_controller() {
    Serve serve{*this};
    serve.start_discarding();
    co_await serve_commands(response_handler_, serve);
}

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
