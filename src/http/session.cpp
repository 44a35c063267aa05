/*
 * Serves the requests of one connection in turn and closes the socket at the end. The loop in run
 * waits for bytes, then serve_one reads a header, asks the gate, looks up the route and gives the
 * handler the body in the form its route takes. Bytes read ahead stay in buffer_, which passes
 * them from the wait to the header, to the body and to a following request. The bool these steps
 * return says whether the connection may carry another request; false leads to the close.
 */
#include "http/session.hpp"

#include "common/log_span.hpp"
#include "common/log_text.hpp"
#include "http/idle_watch.hpp"
#include "http/message_io.hpp"
#include "http/open_connections.hpp"
#include "http/request_target.hpp"
#include "http/responses.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>

#include <new>

namespace velk {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A request the server cannot take, answered before the connection closes.
HttpResponse refusal(const boost::system::error_code &error) {
    if (error == http::error::header_limit) {
        return rejection(http::status::request_header_fields_too_large, "Request header fields too large");
    }
    if (error == http::error::body_limit) return rejection(http::status::payload_too_large, "Payload too large");
    return rejection(http::status::bad_request, "Bad request: " + error.message());
}

} // namespace

// The idle watch is built from the members, not the parameters: stream has already been moved from
// by then.
Session::Session(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<const Router> router, HttpLimits limits,
                 std::shared_ptr<RequestGate> gate, std::shared_ptr<OpenConnections> connections)
    : stream_(std::move(stream)), router_(std::move(router)), limits_(limits), gate_(std::move(gate)),
      connections_(std::move(connections)), idle_watch_(std::make_shared<IdleWatch>(stream_, limits_.idle_timeout)) {}

Session::~Session() = default;

asio::awaitable<void> Session::run() {
    // A socket reset before this point has no endpoints; nothing can be read from it either.
    boost::system::error_code gone;
    local_ = stream_->socket().local_endpoint(gone);
    remote_ = stream_->socket().remote_endpoint(gone);
    for (;;) {
        // False ends the connection between two requests, even if buffer_ already holds the start
        // of the next one.
        if (!connections_->mark_idle(stream_)) break;
        const bool arrived = co_await wait_for_request();
        connections_->mark_busy(stream_);
        if (!arrived) break;
        // Stays false when serve_one throws, so the connection closes: part of a response may
        // already have been sent.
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

asio::awaitable<bool> Session::wait_for_request() {
    // A client may send its next request without waiting for the answer. Those bytes are already
    // in buffer_, and waiting for more could idle out a request that has arrived.
    if (buffer_.size() > 0) co_return true;
    boost::system::error_code error;
    idle_watch_->waiting();
    stream_->expires_never(); // the idle watch bounds this wait
    const auto got = co_await stream_->async_read_some(buffer_.prepare(4096), asio::redirect_error(asio::use_awaitable, error));
    idle_watch_->busy();
    buffer_.commit(got);
    co_return !error && got > 0;
}

asio::awaitable<bool> Session::serve_one() {
    // Only the header is parsed at first, so that the gate and the route are settled before any of
    // the body is taken.
    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    // Beast holds a declared length against this limit while still in the header, so its default
    // would refuse large uploads meant for streaming routes.
    header_parser.body_limit(boost::none); // each route's own bound is applied below
    boost::system::error_code error;
    co_await read_message(*stream_, buffer_, header_parser, true, limits_.header_timeout, error);
    if (error) {
        if (is_protocol_error(error)) co_await write(refusal(error), false);
        co_return false;
    }
    // A reference into header_parser, as is target below: neither may be used once the parser has
    // been moved from.
    const auto &header = header_parser.get();
    // A refusal, or the redirect that hands a browser its token cookie.
    if (auto gate_answer = gate_->admit(header, local_, remote_)) {
        // Reported without a body, which has not been read, and before the response is moved into
        // write.
        if (changes_state(header.method())) {
            gate_->answered(remote_, header, std::nullopt, gate_answer->response.result());
        }
        if (gate_answer->delay.count() > 0) {
            asio::steady_timer pause(co_await asio::this_coro::executor, gate_answer->delay);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
        }
        // A body that may follow is not read: the connection ends with the answer.
        co_return co_await write(std::move(gate_answer->response), false);
    }
    const std::string_view target = header.target();
    const auto found = router_->find(header.method(), target_path(target));
    // Null when find gave a status. Otherwise it points into the router's table, so it outlives
    // the header it was looked up with.
    const auto *route = std::get_if<const Router::Route *>(&found);
    if (route && std::holds_alternative<StreamingRouteHandler>((*route)->handler)) {
        co_return co_await serve_streaming(header_parser, **route);
    }

    // With a limit of 1000 bytes, a declared 1001 is refused here, before the client is told to
    // continue. A chunked body declares no length; the parser's own limit stops it while it is
    // read.
    if (auto declared = header_parser.content_length(); declared && *declared > limits_.max_body_bytes) {
        co_await write(refusal(http::error::body_limit), false);
        co_return false;
    }
    // Beast allows this change of body type only while no body byte has been parsed.
    http::request_parser<http::string_body> parser(std::move(header_parser));
    parser.body_limit(limits_.max_body_bytes);
    // Such a client holds its body back until it gets the interim response. With no body to come,
    // the parser is already done and nothing is sent.
    if (!parser.is_done() && expects_continue(parser.get())) {
        stream_->expires_after(limits_.transfer_timeout);
        if (!co_await send_continue(*stream_)) co_return false;
    }
    // The body is read even when no route was found, so that a 404 or 405 can leave the connection
    // usable for the next request.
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
        const auto span = router_->span(**route, request_);
        response_ = co_await std::get<RouteHandler>((*route)->handler)(request_, span);
    } else {
        response_ = empty_response(std::get<http::status>(found));
    }
    // The status is read here because the next line moves response_ away.
    if (changes_state(request_.method())) gate_->answered(remote_, request_.base(), request_.body(), response_.result());
    co_return co_await write(std::move(response_), request_.keep_alive());
}

asio::awaitable<bool> Session::serve_streaming(http::request_parser<http::empty_body> &header_parser,
                                               const Router::Route &route) {
    BodyStream::Parser parser(std::move(header_parser));
    parser.body_limit(boost::none); // the route bounds what it takes
    // Copies the header alone; the body stays with the parser, and its first bytes may already be
    // in buffer_.
    request_ = HttpRequest(parser.get().base());
    BodyStream body(*stream_, buffer_, parser, limits_.transfer_timeout);
    const auto span = router_->span(route, request_);
    response_ = co_await std::get<StreamingRouteHandler>(route.handler)(request_, body, span);
    if (changes_state(request_.method())) gate_->answered(remote_, request_.base(), std::nullopt, response_.result());
    // A body the route did not read to its end is still on the connection: it cannot carry another
    // request.
    co_return co_await write(std::move(response_), request_.keep_alive() && body.done());
}

asio::awaitable<bool> Session::serve_event_stream(const Router::Route &route) {
    EventStream events(*stream_, limits_.stream_stall_timeout);
    const auto span = router_->span(route, request_);
    response_ = co_await std::get<EventStreamHandler>(route.handler)(request_, events, span);
    // Once events have gone out, the returned response is dropped and the connection ends.
    if (events.opened()) co_return false;
    co_return co_await write(std::move(response_), request_.keep_alive());
}

// Sets the response's keep-alive to match what the session will do. A failed write gives false
// whatever was asked.
asio::awaitable<bool> Session::write(HttpResponse response, bool keep_alive) {
    response.keep_alive(keep_alive);
    boost::system::error_code error;
    co_await write_response(*stream_, response, limits_.transfer_timeout, error);
    co_return !error && keep_alive;
}

} // namespace velk
