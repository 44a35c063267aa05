#include "workers/joining_loop.hpp"

#include "common/awaitable_group.hpp"
#include "common/log_throttle.hpp"
#include "workers/chunk_cut.hpp"
#include "workers/packager_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace velk {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The next chunk of board data, or nothing when none came within `wait` or the channel is disconnected.
// Only the wait is raced against the timer; the data is taken afterwards, so a chunk that arrives as the
// time runs out is taken, never dropped.
asio::awaitable<std::optional<ByteSlice>> receive_within(Receiver<ByteSlice> &data_rx, Clock::duration wait) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    (void)co_await first_of(data_rx.wait_ready(), timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return data_rx.try_receive();
}

// The next chunk of board data; while the joiner builds an event, nothing once `wait` has passed without
// one. (A helper, so that the caller initialises its variable with one co_await: a co_await inside a
// larger expression is where g++ 12 has mishandled temporaries.)
asio::awaitable<std::optional<ByteSlice>> next_chunk(Receiver<ByteSlice> &data_rx, const FragmentJoiner &joiner,
                                                     Clock::duration wait) {
    if (!joiner.building()) co_return co_await data_rx.receive();
    co_return co_await receive_within(data_rx, wait);
}

} // namespace

asio::awaitable<void> packager_loop_joining_fragments(FragmentJoiner &joiner, const PackagerConfig &config,
                                                      Receiver<ByteSlice> &data_rx, const Sender<EventBytes> &events_tx,
                                                      const Sender<Bytes> &answers_tx, const StopFlag &aborted,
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

} // namespace velk
