#pragma once
// The envelope of every request to a worker and the handler that pairs a requester with its reply.
// Commands of one worker are executed one after another in arrival order by its controller; a
// requester waits at most five seconds for the reply that carries its request id.
#include "common/awaitable_group.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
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
    WorkerResponseHandler(Sender<WorkerCommand<Command>> tx, Receiver<WorkerCommand<Command>> rx)
        : shared_(std::make_shared<Shared>(std::move(tx), std::move(rx))) {}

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
        {
            std::lock_guard lock(shared_->mutex);
            shared_->waiting.emplace(id, slot);
        }
        struct Forget {
            Shared &shared;
            std::size_t id;
            ~Forget() {
                std::lock_guard lock(shared.mutex);
                shared.waiting.erase(id);
            }
        } forget{*shared_, id};
        if (!shared_->tx.send(WorkerCommand<Command>{id, std::move(command)})) co_return std::nullopt;

        boost::asio::steady_timer timer(executor, worker_request_timeout);
        auto outcome = co_await first_of(slot->async_receive(boost::asio::use_awaitable), timer.async_wait(boost::asio::use_awaitable));
        if (outcome.index() != 0) co_return std::nullopt;
        co_return std::move(std::get<0>(outcome));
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
    struct Shared {
        Shared(Sender<WorkerCommand<Command>> t, Receiver<WorkerCommand<Command>> r)
            : tx(std::move(t)), rx(std::move(r)) {}
        Sender<WorkerCommand<Command>> tx;
        Receiver<WorkerCommand<Command>> rx; // held for the worker's life: commands are always accepted
        std::mutex mutex;
        std::unordered_map<std::size_t, std::shared_ptr<Slot>> waiting;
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
    auto [tx, rx] = make_channel<WorkerCommand<Command>>(std::move(executor));
    return WorkerResponseHandler<Command, Reply>(std::move(tx), std::move(rx));
}

} // namespace velk
