/*
 * Tries a direct non-blocking write first and falls back to a timed asynchronous one only when the
 * socket would block.
 */
#include "http/message_io.hpp"

#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

namespace velk {
namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<void> write_response(boost::beast::tcp_stream &stream, HttpResponse &response,
                                     std::chrono::steady_clock::duration timeout, boost::system::error_code &error) {
    // The serializer remembers how much has gone out, so the asynchronous write continues where
    // the direct one stopped; a new one would repeat bytes.
    http::response_serializer<http::string_body> serializer(response);
    auto &socket = stream.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, error);
    if (!error) http::write(socket, serializer, error);
    if (error != asio::error::would_block) co_return;
    error = {};
    stream.expires_after(timeout);
    co_await http::async_write(stream, serializer, asio::redirect_error(asio::use_awaitable, error));
}

} // namespace velk
