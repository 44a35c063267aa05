#include "workers/package_worker.hpp"

#include "common/log_span.hpp"
#include "parsing/board_model.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <chrono>

namespace velk {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
using Aborted = StopFlag;

// Waits for the next chunk of board data and appends it to the buffer; returns false when the channel
// is disconnected. Each chunk is cut on its own rather than joined with everything queued: when nothing
// is left over from the previous cut the chunk itself becomes the buffer, and its events leave as slices
// of it without any copy. The cut resumes where it stopped, so the packages are the same either way.
asio::awaitable<bool> await_data(Receiver<Bytes> &data_rx, Bytes &buffer) {
    auto chunk = co_await data_rx.receive();
    if (!chunk) co_return false;
    if (buffer.empty()) {
        buffer = std::move(*chunk);
    } else {
        buffer.insert(buffer.end(), chunk->begin(), chunk->end());
    }
    co_return true;
}

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<void> packager_loop_default(const PackagerConfig &config, Receiver<Bytes> &data_rx,
                                            const Sender<EventBytes> &events_tx, const Sender<Bytes> &answers_tx,
                                            const Aborted &aborted, const LogSpan &span) {
    Bytes buffer;
    std::size_t resume = 0;
    for (;;) {
        if (data_rx.disconnected() && data_rx.empty()) {
            span.debug("Package worker stopped");
            co_return;
        }
        co_await yield_once();
        if (*aborted) co_return;
        co_await await_data(data_rx, buffer);
        if (*aborted) co_return;
        if (buffer.empty()) continue;
        const auto cut = package_ranges(buffer, config, resume);
        auto answers = copy_packages(buffer, cut.answers);
        std::vector<EventBytes> events;
        if (!cut.events.empty()) {
            // The events stay in the batch they were cut from; only the unfinished tail is copied out.
            auto batch = std::make_shared<const Bytes>(std::move(buffer));
            for (auto [first, last] : cut.events) events.emplace_back(batch, first, last - first);
            buffer.assign(batch->begin() + static_cast<std::ptrdiff_t>(cut.end), batch->end());
        } else {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut.end));
        }
        for (const auto &answer : answers) span.debug("Answer: {}", bytes_debug(answer));
        // Each package is its own message; without a receiver they are dropped.
        (void)answers_tx.send_all(std::move(answers));
        (void)events_tx.send_all(std::move(events));
        resume = buffer.size();
    }
}

// Fragment number of a sarnelv1 event package: bits 15-12 from byte 3, 11-8 from byte 4, 7-0 byte 5.
std::uint16_t fragment_number(const Bytes &package) {
    return static_cast<std::uint16_t>((package[3] & 0x0F) << 12 | (package[4] & 0x0F) << 8 | package[5]);
}

constexpr std::chrono::milliseconds sarnel_flush_pause{50};
constexpr int sarnel_fragment_window = 1500;

asio::awaitable<void> packager_loop_joining_fragments(const PackagerConfig &config, Receiver<Bytes> &data_rx,
                                           const Sender<EventBytes> &events_tx, const Sender<Bytes> &answers_tx,
                                           const Aborted &aborted, const LogSpan &span) {
    Bytes buffer, event;
    std::optional<std::uint16_t> reference;
    auto previous_batch = Clock::now();
    std::size_t resume = 0;
    for (;;) {
        co_await await_data(data_rx, buffer);
        if (*aborted) co_return;
        if (!buffer.empty()) {
            const auto now = Clock::now();
            if (now - previous_batch > sarnel_flush_pause) {
                reference.reset();
                if (!event.empty()) (void)events_tx.send(EventBytes(std::exchange(event, {})));
            }
            previous_batch = now;
            auto cut = packages(buffer, config, resume);
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut.end));
            resume = buffer.size();
            for (auto &package : cut.events) {
                if (package.size() <= 5) continue;
                const std::uint16_t number = fragment_number(package);
                if (!reference) reference = number;
                if (std::abs(int(number) - int(*reference)) > sarnel_fragment_window) {
                    (void)events_tx.send(EventBytes(std::exchange(event, std::move(package))));
                    reference = number;
                } else {
                    event.insert(event.end(), package.begin(), package.end());
                }
            }
            (void)answers_tx.send_all(std::move(cut.answers));
        }
        if (data_rx.disconnected() && data_rx.empty()) {
            span.debug("Sarnel packager stopped");
            co_return;
        }
        co_await yield_once();
        if (*aborted) co_return;
    }
}

// Until a data format is set nothing can be cut: the board's bytes are let go as they come instead of
// piling up in memory. Configuring the packager stops this loop before its own loop starts.
asio::awaitable<void> discard_unformatted_data(Receiver<Bytes> data_rx, Aborted aborted) {
    const LogSpan span(server_logger(), "discard_unformatted_data");
    std::uint64_t dropped = 0;
    while (!*aborted) {
        auto chunk = co_await data_rx.receive();
        if (!chunk) break;
        if (dropped == 0) span.debug("Dropping board data: no data format is set");
        dropped += chunk->size();
        for (const auto &queued : data_rx.drain()) dropped += queued.size();
        // The controller shares the strand: a command waits for no more than one turn of this loop.
        co_await yield_once();
    }
    if (dropped > 0) span.debug("Dropped {} bytes of board data that came before a data format", dropped);
}

} // namespace

asio::awaitable<void> run_packager_impl(PackagerConfig config, Receiver<Bytes> data_rx, Sender<EventBytes> events_tx,
                                        Sender<Bytes> answers_tx, Aborted aborted) {
    const LogSpan span(server_logger(), "run_packager_impl", {{"config", config.debug()}});
    span.debug("Running package worker with config: {}", config.debug());
    if (joins_fragments(config.model)) {
        co_await packager_loop_joining_fragments(config, data_rx, events_tx, answers_tx, aborted, span);
    } else {
        co_await packager_loop_default(config, data_rx, events_tx, answers_tx, aborted, span);
    }
}

PackageWorker::PackageWorker(asio::any_io_executor executor, Receiver<Bytes> data_rx, Sender<EventBytes> events_tx,
                             Sender<Bytes> answers_tx)
    : strand_(asio::make_strand(executor)), data_rx_(std::move(data_rx)), events_tx_(std::move(events_tx)),
      answers_tx_(std::move(answers_tx)),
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
        worker.loop_.spawn([this](StopFlag stop) { return discard_unformatted_data(worker.data_rx_, std::move(stop)); });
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
            return run_packager_impl(*current, worker.data_rx_, worker.events_tx_, worker.answers_tx_, std::move(stop));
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
