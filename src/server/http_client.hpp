#pragma once
// The server's own HTTP requests to its own address: the start-up probe and the shutdown request.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <string>

namespace velk {

// True as soon as any HTTP response (404 is the usual one) comes from `address`; tries every 10 ms
// until `timeout` has passed. A non-empty `token` is sent as a bearer token.
bool ping_server(const boost::asio::ip::tcp::endpoint &address, std::chrono::milliseconds timeout,
                 const std::string &token = {});

// Sends one request with an empty body and waits at most `timeout` for the response; true when one came.
bool send_request(const boost::asio::ip::tcp::endpoint &address, boost::beast::http::verb method,
                  const std::string &target, std::chrono::milliseconds timeout, const std::string &token = {});

// True when a TCP connection to `address` can be opened (it is closed at once).
bool can_connect(const boost::asio::ip::tcp::endpoint &address, std::chrono::milliseconds timeout);

} // namespace velk
