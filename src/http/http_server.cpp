#include "http/http_server.hpp"

#include "http/open_connections.hpp"
#include "http/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <sys/resource.h>

#include <algorithm>

namespace velk {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

std::size_t connection_bound(const HttpLimits &limits) {
    if (limits.max_connections > 0) return limits.max_connections;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 256;
    if (files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &files);
        (void)::getrlimit(RLIMIT_NOFILE, &files);
    }
    // The rest of the descriptors stay for files, devices and the runtime itself.
    const auto descriptors = std::min<rlim_t>(files.rlim_cur, 1u << 20);
    return std::max<std::size_t>(16, static_cast<std::size_t>(descriptors) * 3 / 4);
}

namespace {

asio::awaitable<void> run_session(std::shared_ptr<Session> session) { co_await session->run(); }

} // namespace

HttpServer::HttpServer(tcp::acceptor acceptor, Router routes, HttpLimits limits, std::shared_ptr<RequestGate> gate)
    : acceptor_(std::move(acceptor)), router_(std::make_shared<const Router>(std::move(routes))), limits_(limits),
      gate_(std::move(gate)),
      connections_(std::make_shared<OpenConnections>(acceptor_.get_executor(), connection_bound(limits))),
      listener_strand_(asio::make_strand(acceptor_.get_executor())) {}

HttpServer::~HttpServer() = default;

asio::awaitable<void> HttpServer::run() { co_await asio::co_spawn(listener_strand_, accept_connections(), asio::use_awaitable); }

asio::awaitable<void> HttpServer::accept_connections() {
    const auto executor = acceptor_.get_executor();
    for (;;) {
        if (!co_await connections_->wait_for_slot()) co_return;
        auto strand = asio::make_strand(executor);
        boost::system::error_code error;
        tcp::socket socket(strand);
        co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            if (!acceptor_.is_open()) co_return;
            // A failed accept (too many open files, an aborted connection) ends no server; the pause keeps
            // a lasting failure from spinning.
            asio::steady_timer pause(executor, std::chrono::milliseconds(10));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        if (!connections_->add(stream)) co_return;
        auto session = std::make_shared<Session>(stream, router_, limits_, gate_, connections_);
        asio::co_spawn(strand, run_session(session), [connections = connections_, stream](std::exception_ptr) {
            connections->remove(stream);
        });
    }
}

void HttpServer::drain() {
    // The accept loop may already have ended (a drain that finds it between connections ends it too) and
    // the serve with it, so the close holds the server rather than trusting it to be there.
    asio::post(listener_strand_, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
    });
    connections_->drain();
}

} // namespace velk
