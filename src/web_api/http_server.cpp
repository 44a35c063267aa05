#include "web_api/http_server.hpp"

#include "common/log_span.hpp"
#include "common/log_text.hpp"
#include "web_api/access_check.hpp"
#include "web_api/idle_watch.hpp"
#include "web_api/message_io.hpp"
#include "web_api/request_record.hpp"
#include "web_api/responses.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <set>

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

// Every open connection, so that the server can close the idle ones on shutdown, and a count against
// the bound, so that a flood of clients cannot take every descriptor of the process.
class OpenConnections {
  public:
    OpenConnections(asio::any_io_executor executor, std::size_t bound) : slot_freed_(std::move(executor), 1), bound_(bound) {}

    // Waits until a connection may be accepted; false once the server drains.
    asio::awaitable<bool> wait_for_slot() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (draining_) co_return false;
                if (open_.size() < bound_) co_return true;
            }
            boost::system::error_code ignored;
            co_await slot_freed_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    bool add(const std::shared_ptr<beast::tcp_stream> &stream) {
        std::lock_guard lock(mutex_);
        if (draining_) return false;
        open_.insert(stream);
        return true;
    }
    void remove(const std::shared_ptr<beast::tcp_stream> &stream) {
        {
            std::lock_guard lock(mutex_);
            open_.erase(stream);
            idle_.erase(stream);
        }
        (void)slot_freed_.try_send(boost::system::error_code{});
    }
    // False when the server drains: the connection is to close instead of waiting for a request.
    bool mark_idle(const std::shared_ptr<beast::tcp_stream> &stream) {
        std::lock_guard lock(mutex_);
        if (draining_) return false;
        idle_.insert(stream);
        return true;
    }
    void mark_busy(const std::shared_ptr<beast::tcp_stream> &stream) {
        std::lock_guard lock(mutex_);
        idle_.erase(stream);
    }
    void drain() {
        std::lock_guard lock(mutex_);
        draining_ = true;
        for (const auto &stream : idle_) {
            // Each session runs on its own strand; its socket is closed there.
            asio::post(stream->get_executor(), [stream] {
                boost::system::error_code ignored;
                stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
                stream->socket().close(ignored);
            });
        }
        idle_.clear();
        (void)slot_freed_.try_send(boost::system::error_code{});
    }

  private:
    std::mutex mutex_;
    std::set<std::shared_ptr<beast::tcp_stream>> open_;
    std::set<std::shared_ptr<beast::tcp_stream>> idle_;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_freed_;
    std::size_t bound_;
    bool draining_ = false;
};

namespace {

// A request the server cannot take, answered before the connection closes.
HttpResponse refusal(const boost::system::error_code &error) {
    if (error == http::error::header_limit) {
        return rejection(http::status::request_header_fields_too_large, "Request header fields too large");
    }
    if (error == http::error::body_limit) return rejection(http::status::payload_too_large, "Payload too large");
    return rejection(http::status::bad_request, "Bad request: " + error.message());
}

class Session {
  public:
    Session(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<const Router> router, ServerState state,
            HttpLimits limits, std::shared_ptr<AccessCheck> access, std::shared_ptr<OpenConnections> connections)
        : stream_(std::move(stream)), router_(std::move(router)), state_(std::move(state)), limits_(limits),
          access_(std::move(access)), connections_(std::move(connections)),
          idle_watch_(std::make_shared<IdleWatch>(stream_, limits_.idle_timeout)) {}

    asio::awaitable<void> run() {
        // A socket reset before this point has no endpoints; nothing can be read from it either.
        boost::system::error_code gone;
        local_ = stream_->socket().local_endpoint(gone);
        remote_ = stream_->socket().remote_endpoint(gone);
        for (;;) {
            if (!connections_->mark_idle(stream_)) break;
            const bool arrived = co_await wait_for_request();
            connections_->mark_busy(stream_);
            if (!arrived) break;
            bool keep_alive = false;
            try {
                keep_alive = co_await serve_one();
            } catch (const std::bad_alloc &) {
                server_logger().error("request failed: out of memory");
            } catch (const std::exception &failure) {
                server_logger().error("request failed: {}", loggable(failure.what()));
            }
            if (!keep_alive) break;
        }
        idle_watch_->end();
        boost::system::error_code ignored;
        stream_->socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_->socket().close(ignored);
    }

  private:
    // Waits, within the idle time, for the first byte of the next request.
    asio::awaitable<bool> wait_for_request() {
        if (buffer_.size() > 0) co_return true;
        boost::system::error_code error;
        idle_watch_->waiting();
        stream_->expires_never(); // the idle watch bounds this wait
        const auto got = co_await stream_->async_read_some(buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, error));
        idle_watch_->busy();
        buffer_.commit(got);
        co_return !error && got > 0;
    }

    // Reads one request and answers it; true when the connection may carry the next one.
    asio::awaitable<bool> serve_one() {
        http::request_parser<http::empty_body> header_parser;
        header_parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
        header_parser.body_limit(boost::none); // each route's own bound is applied below
        boost::system::error_code error;
        co_await read_message(*stream_, buffer_, header_parser, true, limits_.header_timeout, error);
        if (error) {
            if (is_protocol_error(error)) co_await write(refusal(error), false);
            co_return false;
        }
        const auto &header = header_parser.get();
        // A refusal, or the redirect that hands a browser its token cookie.
        if (auto gate_answer = access_->check(header, local_, remote_)) {
            if (changes_state(header.method())) record_request(remote_, header, std::nullopt, gate_answer->result());
            // A body that may follow is not read: the connection ends with the answer.
            co_return co_await write(std::move(*gate_answer), false);
        }
        const std::string_view target = header.target();
        const auto found = router_->find(header.method(), target.substr(0, target.find('?')));
        const auto *route = std::get_if<const Router::Route *>(&found);
        if (route && std::holds_alternative<StreamingRouteHandler>((*route)->handler)) {
            co_return co_await serve_streaming(header_parser, **route);
        }

        if (auto declared = header_parser.content_length(); declared && *declared > limits_.max_body_bytes) {
            co_await write(refusal(http::error::body_limit), false);
            co_return false;
        }
        http::request_parser<http::string_body> parser(std::move(header_parser));
        parser.body_limit(limits_.max_body_bytes);
        if (!parser.is_done() && expects_continue(parser.get())) {
            stream_->expires_after(limits_.transfer_timeout);
            if (!co_await send_continue(*stream_)) co_return false;
        }
        co_await read_message(*stream_, buffer_, parser, false, limits_.transfer_timeout, error);
        if (error) {
            if (error == http::error::body_limit) {
                co_await write(refusal(error), false);
            } else if (is_protocol_error(error)) {
                co_await write(rejection(http::status::bad_request, "Failed to buffer the request body: " + error.message()), false);
            }
            co_return false;
        }
        request_ = parser.release();
        if (route && std::holds_alternative<EventStreamHandler>((*route)->handler)) {
            co_return co_await serve_event_stream(**route);
        } else if (route) {
            const auto span = (*route)->span(state_, request_);
            response_ = co_await std::get<RouteHandler>((*route)->handler)(state_, request_, span);
        } else {
            response_ = empty_response(std::get<http::status>(found));
        }
        if (changes_state(request_.method())) record_request(remote_, request_.base(), request_.body(), response_.result());
        co_return co_await write(std::move(response_), request_.keep_alive());
    }

    asio::awaitable<bool> serve_streaming(http::request_parser<http::empty_body> &header_parser,
                                          const Router::Route &route) {
        BodyStream::Parser parser(std::move(header_parser));
        parser.body_limit(boost::none); // the route bounds what it takes
        request_ = HttpRequest(parser.get().base());
        BodyStream body(*stream_, buffer_, parser, limits_.transfer_timeout);
        const auto span = route.span(state_, request_);
        response_ = co_await std::get<StreamingRouteHandler>(route.handler)(state_, request_, body, span);
        if (changes_state(request_.method())) record_request(remote_, request_.base(), std::nullopt, response_.result());
        // A body the route did not read to its end is still on the connection: it cannot carry another
        // request.
        co_return co_await write(std::move(response_), request_.keep_alive() && body.done());
    }

    // The stream keeps the connection until the route returns; a route that refuses the stream answers
    // as any other.
    asio::awaitable<bool> serve_event_stream(const Router::Route &route) {
        EventStream events(*stream_, limits_.transfer_timeout);
        const auto span = route.span(state_, request_);
        response_ = co_await std::get<EventStreamHandler>(route.handler)(state_, request_, events, span);
        if (events.opened()) co_return false;
        co_return co_await write(std::move(response_), request_.keep_alive());
    }

    asio::awaitable<bool> write(HttpResponse response, bool keep_alive) {
        response.keep_alive(keep_alive);
        boost::system::error_code error;
        co_await write_response(*stream_, response, limits_.transfer_timeout, error);
        co_return !error && keep_alive;
    }

    std::shared_ptr<beast::tcp_stream> stream_;
    std::shared_ptr<const Router> router_;
    ServerState state_;
    HttpLimits limits_;
    std::shared_ptr<AccessCheck> access_;
    std::shared_ptr<OpenConnections> connections_;
    std::shared_ptr<IdleWatch> idle_watch_;
    tcp::endpoint local_, remote_;
    beast::flat_buffer buffer_;
    // Members rather than locals: objects that live across a co_await stay out of temporaries.
    HttpRequest request_;
    HttpResponse response_;
};

asio::awaitable<void> run_session(std::shared_ptr<Session> session) { co_await session->run(); }

} // namespace

HttpServer::HttpServer(tcp::acceptor acceptor, Router routes, ServerState state, HttpLimits limits, AccessPolicy access)
    : acceptor_(std::move(acceptor)), router_(std::make_shared<const Router>(std::move(routes))),
      state_(std::move(state)), limits_(limits), access_(std::make_shared<AccessCheck>(std::move(access))),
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
        auto session = std::make_shared<Session>(stream, router_, state_, limits_, access_, connections_);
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
