#pragma once
// The HTTP side of a serve operation: the listener accepts connections up to a bound, and each
// connection is one session that reads requests, finds their routes in the table it was given and
// writes the responses.
#include "http/http_limits.hpp"
#include "http/request_gate.hpp"
#include "http/router.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

namespace velk {

class OpenConnections;

// Held by a shared pointer: the close that `drain` hands to the listener's strand keeps it alive.
class HttpServer : public std::enable_shared_from_this<HttpServer> {
  public:
    // Every request passes `gate` before it is matched against `routes`.
    HttpServer(boost::asio::ip::tcp::acceptor acceptor, Router routes, HttpLimits limits,
               std::shared_ptr<RequestGate> gate);
    ~HttpServer();

    // Accepts connections until the listener is closed.
    boost::asio::awaitable<void> run();
    // Stops accepting and closes the connections that wait for a request; busy ones finish their
    // request first. Safe from any thread.
    void drain();

  private:
    boost::asio::awaitable<void> accept_connections();

    boost::asio::ip::tcp::acceptor acceptor_;
    std::shared_ptr<const Router> router_;
    HttpLimits limits_;
    std::shared_ptr<RequestGate> gate_;
    std::shared_ptr<OpenConnections> connections_;
    // The accept loop and the close that ends it run here: an acceptor is not safe for concurrent use,
    // and `drain` may come from any thread.
    boost::asio::strand<boost::asio::any_io_executor> listener_strand_;
};

// The connection bound for `limits`: as given, or three quarters of the descriptor limit, after the soft
// limit has been raised to the hard one.
std::size_t connection_bound(const HttpLimits &limits);

} // namespace velk
