#pragma once
// One connection: reads requests one after another, passes each through the gate, finds its route and
// writes the response, until the client closes, the idle time runs out or the server drains.
#include "http/http_limits.hpp"
#include "http/http_types.hpp"
#include "http/request_gate.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <memory>

namespace velk {

class IdleWatch;
class OpenConnections;

class Session {
  public:
    Session(std::shared_ptr<boost::beast::tcp_stream> stream, std::shared_ptr<const Router> router, HttpLimits limits,
            std::shared_ptr<RequestGate> gate, std::shared_ptr<OpenConnections> connections);
    ~Session();

    // Runs on the connection's strand until the connection ends.
    boost::asio::awaitable<void> run();

  private:
    // Waits, within the idle time, for the first byte of the next request.
    boost::asio::awaitable<bool> wait_for_request();
    // Reads one request and answers it; true when the connection may carry the next one.
    boost::asio::awaitable<bool> serve_one();
    boost::asio::awaitable<bool> serve_streaming(boost::beast::http::request_parser<boost::beast::http::empty_body> &header_parser,
                                                 const Router::Route &route);
    // The stream keeps the connection until the route returns; a route that refuses the stream answers
    // as any other.
    boost::asio::awaitable<bool> serve_event_stream(const Router::Route &route);
    boost::asio::awaitable<bool> write(HttpResponse response, bool keep_alive);

    std::shared_ptr<boost::beast::tcp_stream> stream_;
    std::shared_ptr<const Router> router_;
    HttpLimits limits_;
    std::shared_ptr<RequestGate> gate_;
    std::shared_ptr<OpenConnections> connections_;
    std::shared_ptr<IdleWatch> idle_watch_;
    boost::asio::ip::tcp::endpoint local_, remote_;
    boost::beast::flat_buffer buffer_;
    // Members rather than locals: objects that live across a co_await stay out of temporaries.
    HttpRequest request_;
    HttpResponse response_;
};

} // namespace velk
