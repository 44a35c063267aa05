#include "http/event_stream.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velk {
namespace asio = boost::asio;

asio::awaitable<bool> EventStream::open() {
    // The body ends with the connection, so it needs neither a length nor chunks; no cache or proxy may
    // hold the events back.
    opened_ = true;
    co_return co_await write("HTTP/1.1 200 OK\r\n"
                             "Content-Type: text/event-stream\r\n"
                             "Cache-Control: no-store\r\n"
                             "X-Accel-Buffering: no\r\n"
                             "Connection: close\r\n\r\n");
}

asio::awaitable<bool> EventStream::send(std::string_view event, std::string_view data) {
    // One data line: the payloads are JSON text without line breaks.
    std::string text;
    text.reserve(event.size() + data.size() + 16);
    text.append("event: ").append(event).append("\ndata: ").append(data).append("\n\n");
    co_return co_await write(std::move(text));
}

asio::awaitable<void> EventStream::until_closed() {
    char ignored[256];
    boost::system::error_code error;
    // The socket itself, not the stream: the stream's write time-out must not end this read.
    co_await stream_.socket().async_read_some(asio::buffer(ignored), asio::redirect_error(asio::use_awaitable, error));
}

asio::awaitable<bool> EventStream::write(std::string text) {
    boost::system::error_code error;
    stream_.expires_after(write_timeout_);
    co_await asio::async_write(stream_, asio::buffer(text), asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
}

} // namespace velk
