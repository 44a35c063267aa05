#pragma once
// The envelope of every request to a worker and the handler that pairs a requester with its reply.
// Commands of one worker are executed one after another in arrival order by its controller; a
// requester waits at most five seconds for the reply that carries its request id.
#include "common/channel.hpp"
#include "common/result.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

namespace velk {

// Request ids come from one process-wide counter, so no two requests of the process share an id.
std::size_t next_request_id();

template <class Command> struct WorkerCommand {
    std::size_t id;
    Command inner;
};

template <class Reply> struct WorkerResponse {
    std::size_t id;
    Reply inner; // the outcome: success value or the worker's error
};

constexpr std::chrono::seconds worker_request_timeout{5};

template <class Command, class Reply> class WorkerResponseHandler {
  public:
    WorkerResponseHandler(boost::asio::any_io_executor executor, Sender<WorkerCommand<Command>> tx,
                          Receiver<WorkerCommand<Command>> rx)
        : shared_(std::make_shared<Shared>(std::move(executor), std::move(tx), std::move(rx))) {}

    // The receiving end the controller reads commands from.
    Receiver<WorkerCommand<Command>> command_receiver() const { return shared_->rx; }

    // Hands the reply to its requester: each waiting requester has its own slot and is woken when its
    // reply arrives, so no requester reads or waits on another's replies; a reply whose requester has
    // given up is dropped.
    void respond(WorkerResponse<Reply> response) const {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard lock(shared_->mutex);
            auto found = shared_->waiting.find(response.id);
            if (found == shared_->waiting.end()) return;
            slot = found->second;
        }
        (void)slot->try_send(boost::system::error_code{}, std::optional<Reply>(std::move(response.inner)));
    }

    // The reply to `command`, or nothing when it could not be handed over or did not come in time.
    // `command` is a named object of the awaiting caller (see run_blocking on g++ 12 temporaries); it is
    // moved out before the first suspension.
    boost::asio::awaitable<std::optional<Reply>> request(Command &&command) const {
        auto executor = co_await boost::asio::this_coro::executor;
        const std::size_t id = next_request_id();
        auto slot = std::make_shared<Slot>(executor, 1);
        Shared::watch(shared_, id, slot);
        struct Forget {
            Shared &shared;
            std::size_t id;
            ~Forget() {
                std::lock_guard lock(shared.mutex);
                shared.waiting.erase(id);
            }
        } forget{*shared_, id};
        if (!shared_->tx.send(WorkerCommand<Command>{id, std::move(command)})) co_return std::nullopt;

        auto [error, reply] = co_await slot->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (error) co_return std::nullopt; // timed out
        co_return std::move(reply);
    }

    // The same for a worker whose replies are `Result`s: a request that got no reply is the worker's own
    // `not_responding` error.
    template <class Error>
    boost::asio::awaitable<Reply> ask(Command &&command, Error not_responding) const {
        auto reply = co_await request(std::move(command));
        if (!reply) co_return Reply(fail(not_responding));
        co_return std::move(*reply);
    }

  private:
    // The payload is optional only because channel payloads must be default-constructible.
    using Slot = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Reply>)>;
    using Clock = std::chrono::steady_clock;
    // One timer ends every request whose time is up. Every request waits as long, so their deadlines
    // come in the order they were taken and the earliest is the first in line; the timer is armed for
    // the first request still waiting and never cancelled. A timer per request would be armed and
    // cancelled on every request, each cancellation waking a runtime thread as the reply goes out.
    struct Shared {
        Shared(boost::asio::any_io_executor executor, Sender<WorkerCommand<Command>> t, Receiver<WorkerCommand<Command>> r)
            : tx(std::move(t)), rx(std::move(r)), timer(std::move(executor)) {}
        Sender<WorkerCommand<Command>> tx;
        Receiver<WorkerCommand<Command>> rx; // held for the worker's life: commands are always accepted
        std::mutex mutex;
        std::unordered_map<std::size_t, std::shared_ptr<Slot>> waiting;
        std::deque<std::pair<Clock::time_point, std::size_t>> deadlines; // answered ones are dropped lazily
        boost::asio::steady_timer timer;
        bool armed = false;

        static void watch(const std::shared_ptr<Shared> &shared, std::size_t id, std::shared_ptr<Slot> slot) {
            std::lock_guard lock(shared->mutex);
            const auto deadline = Clock::now() + worker_request_timeout;
            shared->waiting.emplace(id, std::move(slot));
            shared->deadlines.emplace_back(deadline, id);
            if (!shared->armed) arm_locked(shared, deadline);
        }

        static void arm_locked(const std::shared_ptr<Shared> &shared, Clock::time_point at) {
            shared->armed = true;
            shared->timer.expires_at(at);
            shared->timer.async_wait([weak = std::weak_ptr<Shared>(shared)](boost::system::error_code error) {
                if (auto alive = weak.lock(); alive && !error) end_expired(alive);
            });
        }

        static void end_expired(const std::shared_ptr<Shared> &shared) {
            std::vector<std::shared_ptr<Slot>> expired;
            {
                std::lock_guard lock(shared->mutex);
                shared->armed = false;
                const auto now = Clock::now();
                auto &line = shared->deadlines;
                while (!line.empty() && (line.front().first <= now || !shared->waiting.contains(line.front().second))) {
                    if (auto found = shared->waiting.find(line.front().second); found != shared->waiting.end()) {
                        expired.push_back(std::move(found->second));
                        shared->waiting.erase(found);
                    }
                    line.pop_front();
                }
                if (!line.empty()) arm_locked(shared, line.front().first);
            }
            for (auto &slot : expired) (void)slot->try_send(boost::asio::error::timed_out, std::optional<Reply>());
        }
    };
    std::shared_ptr<Shared> shared_;
};

// What serving one command gives: the reply, and whether the controller ends after sending it.
template <class Reply> struct Served {
    Reply reply;
    bool last = false;
};

// A worker's controller: serves its commands one at a time in arrival order. `serve` has one overload per
// command type, each a coroutine giving a `Served<Reply>`; the reply goes back to its requester. Ends
// after a command marked last, or when every requester is gone.
template <class Command, class Reply, class Serve>
boost::asio::awaitable<void> serve_commands(const WorkerResponseHandler<Command, Reply> &handler, Serve &serve) {
    auto commands = handler.command_receiver();
    while (auto command = co_await commands.receive()) {
        auto dispatch = [&serve](auto &inner) { return serve(inner); };
        Served<Reply> served = co_await std::visit(dispatch, command->inner);
        handler.respond({command->id, std::move(served.reply)});
        if (served.last) break;
    }
}

template <class Command, class Reply>
WorkerResponseHandler<Command, Reply> make_response_handler(boost::asio::any_io_executor executor) {
    auto [tx, rx] = make_channel<WorkerCommand<Command>>(executor);
    return WorkerResponseHandler<Command, Reply>(std::move(executor), std::move(tx), std::move(rx));
}

} // namespace velk
