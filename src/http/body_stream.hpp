#pragma once
// A request body that stays on the connection until its route pulls it in pieces, so that an upload of
// any size costs a fixed amount of memory.
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velk {

enum class BodyError {
    TooLarge,  // more bytes than the route takes
    Malformed, // broken chunked framing
    Transfer,  // the connection failed or stalled
};

class BodyStream {
  public:
    using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

    BodyStream(boost::beast::tcp_stream &stream, boost::beast::flat_buffer &buffer, Parser &parser,
               std::chrono::milliseconds transfer_timeout);

    // The length the client declared, when it declared one.
    std::optional<std::uint64_t> declared_length() const;
    // The next piece of the body; an empty piece once the whole body has been read. A client that asked
    // to be told to go on (Expect: 100-continue) is told so on the first call.
    boost::asio::awaitable<Result<std::span<const std::uint8_t>, BodyError>> next_piece(std::uint64_t max_total);
    bool done() const { return parser_.is_done(); }

  private:
    boost::beast::tcp_stream &stream_;
    boost::beast::flat_buffer &buffer_;
    Parser &parser_;
    std::chrono::milliseconds transfer_timeout_;
    std::vector<std::uint8_t> piece_;
    std::uint64_t received_ = 0;
    bool continue_sent_ = false;
};

// An error of the HTTP parser itself, that is broken framing from the client, rather than a connection
// that ended or failed.
bool is_protocol_error(const boost::system::error_code &error);

// Tells a client that sent "Expect: 100-continue" to send its body.
boost::asio::awaitable<bool> send_continue(boost::beast::tcp_stream &stream);

template <class Header> bool expects_continue(const Header &header) {
    return boost::beast::iequals(header[boost::beast::http::field::expect], "100-continue");
}

} // namespace velk
