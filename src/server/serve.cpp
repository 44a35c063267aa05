#include "server/serve.hpp"

#include "acquisition/staging.hpp"
#include "common/awaitable_group.hpp"
#include "common/log_secrets.hpp"
#include "common/log_span.hpp"
#include "common/socket_address.hpp"
#include "server/interrupt_watch.hpp"
#include "api/live_ticks.hpp"
#include "server/access_gate.hpp"
#include "server/route_table.hpp"
#include "http/http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sched.h>

#include <algorithm>

namespace velk {
namespace asio = boost::asio;
using asio::ip::tcp;

// `canonical` fails for a path that does not exist; the path is then used as given.
std::filesystem::path resolve_root(const std::filesystem::path &output_directory) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(output_directory, error);
    return error ? output_directory : resolved;
}

void ServeEnded::set() {
    {
        // The flag changes under the lock, so a waiter cannot test it, miss the notification and
        // then sleep. Setting it again changes nothing.
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

// Gives true at once if the end came earlier, and false if the timeout passes first; the predicate
// absorbs spurious wake-ups.
bool ServeEnded::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return ended_; });
}

namespace {

// Ctrl-C: stop the workers, then stop accepting and let open requests finish. The subscription was taken
// when the serve started, so an interrupt that comes before this coroutine first runs still counts.
asio::awaitable<void> shutdown_on_interrupt(const ServerState &state, HttpServer &http,
                                            std::unique_ptr<InterruptSubscription> interrupt) {
    if (!interrupt->valid()) {
        server_logger().error("failed to install interrupt handler");
        co_return;
    }
    // The stream descriptor closes what it is given, so it gets a duplicate and the subscription
    // keeps its own.
    asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, interrupt->duplicate_read_end());
    co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    server_logger().warn("Interrupted. Cleaning up...");
    co_await state.workers->stop();
    server_logger().debug("Cleanup successful");
    http.drain();
}

asio::awaitable<void> run_workers(const ServerState &state, ServeEnded &ended) {
    co_await state.workers->run();
    ended.set();
}

asio::awaitable<void> serve_forever(std::shared_ptr<HttpServer> http, ServerState state, std::shared_ptr<ServeEnded> ended,
                                    std::unique_ptr<InterruptSubscription> interrupt) {
    co_await all_of(http->run(), run_workers(state, *ended), state.monitor->run(),
                    shutdown_on_interrupt(state, *http, std::move(interrupt)));
}

tcp::acceptor bind_listener(const asio::any_io_executor &executor, const tcp::endpoint &address,
                            boost::system::error_code &error) {
    tcp::acceptor acceptor(executor);
    acceptor.open(address.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(address, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    return acceptor;
}

// One per core the process may run on, not per core of the machine: threads beyond those only take turns
// on the same cores, and a register read beside a long write waits longer for its turn.
unsigned runtime_threads() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) {
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

constexpr std::chrono::seconds teardown_stop_wait{3};

} // namespace

ServeOperation::ServeOperation() : context_(static_cast<int>(runtime_threads())), blocking_pool_(8) {}

std::unique_ptr<ServeOperation> ServeOperation::start(const tcp::endpoint &address,
                                                      const std::filesystem::path &output_directory,
                                                      boost::system::error_code &bind_error, HttpLimits limits,
                                                      AccessPolicy access) {
    std::unique_ptr<ServeOperation> operation(new ServeOperation());
    const auto root = resolve_root(output_directory);
    server_logger().info("Creating server");
    auto acceptor = bind_listener(operation->runtime_executor(), address, bind_error);
    if (bind_error) {
        server_logger().error("Could not listen on {}: {}", address_text(address), bind_error.message());
        return nullptr;
    }
    operation->local_port_ = acceptor.local_endpoint().port();
    access.bound_address = address.address();
    access.port = operation->local_port_;
    if (const auto swept = sweep_staging(root)) server_logger().info("Removed {} leftovers of interrupted work", swept);
    operation->workers_ = std::make_shared<Workers>(operation->runtime_executor(), operation->blocking_pool_, root);
    ServerState state{root, operation->workers_, &operation->blocking_pool_,
                      std::make_shared<LiveMonitor>(operation->workers_, operation->blocking_pool_, root),
                      std::make_shared<std::atomic<int>>(0), std::make_shared<LiveTicks>()};
    if (access.token) {
        keep_out_of_logs(*access.token);
        server_logger().info("Every request but the panel and docs pages needs the token");
    }
    auto routes = route_table(std::make_shared<const ServerState>(state), access.token.has_value());
    for (const auto &route : routes.routes()) {
        if (route.access == PageAccess::Open) access.open_pages.push_back({route.path, route.below});
    }
    auto http = std::make_shared<HttpServer>(std::move(acceptor), std::move(routes), limits,
                                             std::make_shared<AccessGate>(std::move(access)));
    server_logger().info("Running server on {}", address_text(tcp::endpoint(address.address(), operation->local_port_)));
    asio::co_spawn(operation->runtime_executor(),
                   serve_forever(std::move(http), std::move(state), operation->ended_, std::make_unique<InterruptSubscription>()),
                   asio::detached);
    for (unsigned i = 0; i < runtime_threads(); ++i) {
        operation->threads_.emplace_back([context = &operation->context_] { context->run(); });
    }
    return operation;
}

asio::any_io_executor ServeOperation::runtime_executor() {
    return asio::prefer(context_.get_executor(), asio::execution::relationship.continuation);
}

ServeOperation::~ServeOperation() {
    if (workers_) {
        // The storage loop runs on the blocking pool, outside the event loop: tell it to finish its chunk.
        workers_->storage_worker().halt_loop_now();
        workers_->connection_worker().halt_now();
        // Workers still waiting on their channels when the runtime is destroyed would be woken by channels
        // whose waiters the runtime has already abandoned: stop them first, within a bound. The completion
        // holds its own share of the signal, so a stop that outlasts the wait sets nothing that is gone.
        auto stopped = std::make_shared<ServeEnded>();
        auto stop = [workers = workers_]() -> asio::awaitable<void> { co_await workers->stop(); };
        asio::co_spawn(runtime_executor(), stop, [stopped](std::exception_ptr) { stopped->set(); });
        (void)stopped->wait_for(teardown_stop_wait);
        // The link's own threads end while the runtime still runs, so that what they hand back lands in
        // a live runtime and none of them is left to tear the workers down.
        workers_->connection_worker().join_threads();
    }
    keep_running_.reset();
    context_.stop();
    for (auto &thread : threads_) thread.join();
    blocking_pool_.join();
    ended_->set();
}

} // namespace velk
