#pragma once
// Every open connection, so that the server can close the idle ones on shutdown, and a count against
// the bound, so that a flood of clients cannot take every descriptor of the process.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

namespace velk {

class OpenConnections {
  public:
    OpenConnections(boost::asio::any_io_executor executor, std::size_t bound);

    // Waits until a connection may be accepted; false once the server drains.
    boost::asio::awaitable<bool> wait_for_slot();
    // False once the server drains: the connection is not taken.
    bool add(const std::shared_ptr<boost::beast::tcp_stream> &stream);
    void remove(const std::shared_ptr<boost::beast::tcp_stream> &stream);
    // False when the server drains: the connection is to close instead of waiting for a request.
    bool mark_idle(const std::shared_ptr<boost::beast::tcp_stream> &stream);
    void mark_busy(const std::shared_ptr<boost::beast::tcp_stream> &stream);
    // Closes the idle connections; busy ones close after their request.
    void drain();

  private:
    std::mutex mutex_;
    std::set<std::shared_ptr<boost::beast::tcp_stream>> open_;
    std::set<std::shared_ptr<boost::beast::tcp_stream>> idle_;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_freed_;
    std::size_t bound_;
    bool draining_ = false;
};

} // namespace velk
