/*
 * Runs the HTTP server on several threads. The constructor creates the workers, queues
 * serve_forever() on the io_context and then starts the threads; serve_forever() binds the
 * listener and runs the accept loop, the workers and the interrupt watch side by side. An accepted
 * socket gets its own session coroutine, which reads a request, has the router answer it and
 * repeats while the connection is kept alive. Sessions share the Connections record, through which
 * a graceful shutdown closes waiting sockets; the destructor does not drain them.
 */
#include "web_api/serve.hpp"

#include "web_api/interrupt_watch.hpp"
#include "web_api/responses.hpp"
#include "web_api/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace velk {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

// canonical() fails for a path that does not exist; the error_code overload reports this instead
// of throwing, and the path is then used as given.
std::filesystem::path resolve_root(const std::filesystem::path &output_directory) {
    std::error_code error;
    auto resolved = std::filesystem::canonical(output_directory, error);
    return error ? output_directory : resolved;
}

namespace {

// Open connections, so that a graceful shutdown can close the idle ones and let busy ones finish.
struct Connections {
    std::mutex mutex;
    std::set<std::shared_ptr<tcp::socket>> idle;
    bool draining = false;

    // Tests the flag and inserts under one lock, so no socket can enter the set after drain() has
    // emptied it. False tells the session to end instead of reading another request.
    bool mark_idle(const std::shared_ptr<tcp::socket> &socket) {
        std::lock_guard lock(mutex);
        if (draining) return false;
        idle.insert(socket);
        return true;
    }
    void mark_busy(const std::shared_ptr<tcp::socket> &socket) {
        std::lock_guard lock(mutex);
        idle.erase(socket);
    }
    void drain() {
        std::lock_guard lock(mutex);
        // Busy sessions are not touched: they write their response and then stop when mark_idle()
        // returns false.
        draining = true;
        for (const auto &socket : idle) {
            boost::system::error_code ignored;
            socket->shutdown(tcp::socket::shutdown_both, ignored);
            socket->close(ignored);
        }
        idle.clear();
    }
};

asio::awaitable<void> session(std::shared_ptr<tcp::socket> socket, std::shared_ptr<const Router> router,
                              ServerState state, std::shared_ptr<Connections> connections) {
    // Outlives the parser, because a read may take in bytes of the next request; they wait here
    // for the next pass.
    beast::flat_buffer buffer;
    // Declared outside the loop: every object that lives across a co_await stays in the frame.
    HttpRequest request;
    HttpResponse response;
    for (;;) {
        // The socket counts as idle until the whole request has been read, so drain() also cuts
        // off a request that is still arriving.
        if (!connections->mark_idle(socket)) break;
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none); // request bodies of any size (misc data uploads)
        boost::system::error_code error;
        co_await http::async_read(*socket, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        connections->mark_busy(socket);
        if (error) break;
        request = parser.release();
        try {
            response = co_await router->dispatch(state, request);
        } catch (const std::exception &failure) {
            spdlog::error("request {} failed: {}", std::string(request.target()), failure.what());
            response = error_response("request", RequestError::Unknown);
        }
        response.keep_alive(request.keep_alive());
        co_await http::async_write(*socket, response, asio::redirect_error(asio::use_awaitable, error));
        if (error || !request.keep_alive()) break;
    }
    connections->mark_busy(socket);
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_send, ignored);
}

// Parameters are references to serve_forever's locals, which outlive the server.
asio::awaitable<void> accept_connections(tcp::acceptor &acceptor, const std::shared_ptr<const Router> &router,
                                         const ServerState &state, const std::shared_ptr<Connections> &connections) {
    for (;;) {
        boost::system::error_code error;
        auto socket = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, error)));
        if (error) {
            // shutdown_on_interrupt() closes the acceptor, which completes the pending accept with
            // an error; a closed acceptor ends the loop.
            if (!acceptor.is_open()) co_return;
            // A failed accept (too many open files, an aborted connection) ends no server; the pause keeps
            // a lasting failure from spinning.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        // The session takes its own copies of the state and the shared pointers, so it does not
        // depend on the references held here.
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket), router, state, connections), asio::detached);
    }
}

// Ctrl-C: stop the workers, then stop accepting and let open requests finish.
asio::awaitable<void> shutdown_on_interrupt(const ServerState &state, tcp::acceptor &acceptor,
                                            const std::shared_ptr<Connections> &connections) {
    InterruptSubscription interrupt;
    // Returning here leaves the accept loop and the workers running: the server works on, without
    // the graceful shutdown.
    if (!interrupt.valid()) {
        spdlog::error("failed to install interrupt handler");
        co_return;
    }
    asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, interrupt.duplicate_read_end());
    co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    spdlog::warn("Interrupted. Cleaning up...");
    co_await state.workers->stop();
    spdlog::debug("Cleanup successful");
    boost::system::error_code ignored;
    acceptor.close(ignored);
    connections->drain();
}

asio::awaitable<void> serve_forever(tcp::endpoint address, ServerState state) {
    auto router = std::make_shared<const Router>(build_router());
    tcp::acceptor acceptor(co_await asio::this_coro::executor);
    boost::system::error_code error;
    // Each step runs only if the ones before it succeeded, so error keeps the first failure for
    // the log. reuse_address lets a restarted server bind while old connections on the port linger
    // in TIME_WAIT.
    acceptor.open(address.protocol(), error);
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) acceptor.bind(address, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        spdlog::error("Could not listen on {}: {}", address.address().to_string() + ":" + std::to_string(address.port()),
                      error.message());
        co_return;
    }
    spdlog::info("Running server on {}:{}", address.address().to_string(), address.port());
    auto connections = std::make_shared<Connections>();
    // The && waits for all three to finish, and an exception from one cancels the others. The
    // references handed over point at locals of this frame, which stays alive until then.
    co_await (accept_connections(acceptor, router, state, connections) && state.workers->run() &&
              shutdown_on_interrupt(state, acceptor, connections));
}

} // namespace

ServeOperation::ServeOperation(const tcp::endpoint &address, const std::filesystem::path &output_directory)
    : context_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))), blocking_pool_(8) {
    const auto root = resolve_root(output_directory);
    spdlog::info("Creating server");
    workers_ = std::make_shared<Workers>(context_.get_executor(), blocking_pool_, root);
    ServerState state{root, workers_, &blocking_pool_};
    asio::co_spawn(context_, serve_forever(address, std::move(state)), asio::detached);
    const unsigned thread_count = std::max(1u, std::thread::hardware_concurrency());
    // Started after co_spawn has queued work, because run() returns at once when the context has
    // nothing to do.
    for (unsigned i = 0; i < thread_count; ++i) threads_.emplace_back([this] { context_.run(); });
}

ServeOperation::~ServeOperation() {
    // The storage loop runs on the blocking pool, outside the event loop: tell it to finish its chunk.
    workers_->storage_worker().halt_loop_now();
    // stop() makes run() return without waiting for suspended coroutines. The threads must be
    // joined before the members they use are destroyed.
    context_.stop();
    for (auto &thread : threads_) thread.join();
    // Waits for jobs still on the pool, so it would hang on a storage loop that had not been told
    // to halt.
    blocking_pool_.join();
}

} // namespace velk
