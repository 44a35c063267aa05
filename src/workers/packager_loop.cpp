#include "workers/packager_loop.hpp"

#include "parsing/board_model.hpp"
#include "workers/chunk_cut.hpp"
#include "workers/joining_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace velk {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The longest the loop cuts before it hands on what it found and lets the controller in: a command is
// served within about this, however much data waits.
constexpr auto longest_turn = std::chrono::milliseconds(5);

// The chunks waiting are cut in one turn (up to `longest_turn` of work), and their packages leave in one
// hand-over each way.
asio::awaitable<void> packager_loop_default(const PackagerConfig &config, Receiver<ByteSlice> &data_rx,
                                            const Sender<EventBytes> &events_tx, const Sender<Bytes> &answers_tx,
                                            const StopFlag &aborted, const LogSpan &span, PipelineCounters &counters) {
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

} // namespace

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

void log_answers(const std::vector<Bytes> &answers, LogThrottle &throttle, const LogSpan &span) {
    for (const auto &answer : answers) {
        if (auto left_out = throttle.admit()) span.debug("Answer: {}{}", bytes_debug(answer), left_out_text(*left_out, "answers"));
    }
}

asio::awaitable<void> run_packager_impl(PackagerConfig config, Receiver<ByteSlice> data_rx, Sender<EventBytes> events_tx,
                                        Sender<Bytes> answers_tx, StopFlag aborted,
                                        std::shared_ptr<PipelineCounters> counters) {
    const LogSpan span(server_logger(), "run_packager_impl", {{"config", config.debug()}});
    span.debug("Running package worker with config: {}", config.debug());
    if (auto joiner = fragment_joiner(config.model, max_package_size)) {
        co_await packager_loop_joining_fragments(*joiner, config, data_rx, events_tx, answers_tx, aborted, span, *counters);
    } else {
        co_await packager_loop_default(config, data_rx, events_tx, answers_tx, aborted, span, *counters);
    }
}

asio::awaitable<void> discard_unformatted_data(Receiver<ByteSlice> data_rx, StopFlag aborted,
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

} // namespace velk
