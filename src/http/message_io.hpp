#pragma once
// Reading a request and writing a response without a trip through the runtime when none is needed.
// A request usually arrives whole in the first read, and an answer usually fits in the socket's send
// buffer: parsing what is buffered and writing what the socket takes at once saves the posted
// completions (and the timer each timed operation arms and cancels) that an asynchronous read or write
// costs even when it has nothing to wait for. Waiting happens only when there is something to wait for,
// and then under the stream's timeout.
#include "http/http_types.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>

#include <chrono>

namespace velk {

// Feeds `parser` from `buffer`, reading more from `stream` (within `timeout` in all) only while the
// parser needs more: up to the end of the header when `header_only`, else to the end of the message.
// What the parser does not take stays in `buffer`. `error` is the parser's or the stream's failure.
template <class Parser>
boost::asio::awaitable<void> read_message(boost::beast::tcp_stream &stream, boost::beast::flat_buffer &buffer,
                                          Parser &parser, bool header_only, std::chrono::steady_clock::duration timeout,
                                          boost::system::error_code &error) {
    namespace http = boost::beast::http;
    constexpr std::size_t read_size = 64 * 1024;
    const auto finished = [&] { return header_only ? parser.is_header_done() : parser.is_done(); };
    bool timed = false;
    while (!finished()) {
        if (buffer.size() > 0) {
            const auto used = parser.put(buffer.data(), error);
            buffer.consume(used);
            if (error == http::error::need_more) {
                error = {};
            } else if (error || finished()) {
                co_return;
            } else if (used > 0 && buffer.size() > 0) {
                continue; // the parser stopped after a part (the header) and takes the rest next
            }
        }
        if (!std::exchange(timed, true)) stream.expires_after(timeout);
        const auto got = co_await stream.async_read_some(buffer.prepare(read_size),
                                                         boost::asio::redirect_error(boost::asio::use_awaitable, error));
        buffer.commit(got);
        if (error == boost::asio::error::eof) {
            // The peer is done sending: a message begun is cut short unless it can end here.
            if (parser.got_some()) {
                error = {};
                parser.put_eof(error);
            } else {
                error = http::error::end_of_stream;
            }
            co_return;
        }
        if (error) co_return;
    }
}

// Writes `response` whole: what the socket takes at once without waiting, the rest asynchronously within
// `timeout`.
boost::asio::awaitable<void> write_response(boost::beast::tcp_stream &stream, HttpResponse &response,
                                            std::chrono::steady_clock::duration timeout, boost::system::error_code &error);

} // namespace velk
