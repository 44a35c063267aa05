#pragma once
// The record of who did what: one INFO line for every request that may change state (connect, write to
// the board, create, move, delete, output, shutdown, ...) with the client's address, the route, its
// arguments and whether it succeeded. Reads are left out.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <optional>
#include <string_view>

namespace velk {

// `body` is the request's body when the route read it into memory; otherwise its declared length is
// recorded.
void record_request(const boost::asio::ip::tcp::endpoint &client, const boost::beast::http::request_header<> &request,
                    std::optional<std::string_view> body, boost::beast::http::status outcome);

} // namespace velk
