#pragma once
// The seam between HTTP and access control: every request's header passes the gate before routing, and
// the gate hears the answer of each request that may change state. The HTTP layer asks; what is allowed
// and what is recorded is decided above it.
#include "http/http_types.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace velk {

// Requests that may change the server's or the board's state: all but GET, HEAD and OPTIONS (a
// preflight, which no route serves).
bool changes_state(boost::beast::http::verb method);

// What answers a request instead of its route, written after `delay` (a refusal that is to cost the
// client time; the connection waits, no thread does).
struct GateAnswer {
    HttpResponse response;
    std::chrono::milliseconds delay{0};
};

class RequestGate {
  public:
    virtual ~RequestGate() = default;

    // The answer that replaces the route's, or nothing when the request may go on.
    virtual std::optional<GateAnswer> admit(const boost::beast::http::request_header<> &request,
                                              const boost::asio::ip::tcp::endpoint &local,
                                              const boost::asio::ip::tcp::endpoint &remote) = 0;
    // A request that changes state has been answered; `body` is its body when the route read it whole.
    virtual void answered(const boost::asio::ip::tcp::endpoint &remote,
                          const boost::beast::http::request_header<> &request, std::optional<std::string_view> body,
                          boost::beast::http::status outcome) = 0;
};

} // namespace velk
