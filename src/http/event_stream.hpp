#pragma once
// A Server-Sent Events response on an open connection: the header once, then one event after another
// until the client goes away or the route ends. The connection carries nothing else afterwards.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace velk {

class EventStream {
  public:
    EventStream(boost::beast::tcp_stream &stream, std::chrono::milliseconds write_timeout)
        : stream_(stream), write_timeout_(write_timeout) {}

    // Sends the response header (200, text/event-stream); false when the client is gone.
    boost::asio::awaitable<bool> open();
    // Sends one event; false when the client is gone or took nothing for the write time-out (the route
    // then ends).
    boost::asio::awaitable<bool> send(std::string_view event, std::string_view data);
    // Completes when the client closes its end (or sends anything, which a stream's client never does):
    // awaited beside the sending, it frees the stream at once instead of at its next failed write.
    boost::asio::awaitable<void> until_closed();
    bool opened() const { return opened_; }

  private:
    boost::asio::awaitable<bool> write(std::string text);

    boost::beast::tcp_stream &stream_;
    std::chrono::milliseconds write_timeout_;
    bool opened_ = false;
};

} // namespace velk
