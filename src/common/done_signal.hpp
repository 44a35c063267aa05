#pragma once
// A one-shot "this task has ended" signal: the task notifies once, from any thread; one waiter awaits it
// on the Asio runtime.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk {

class DoneSignal {
  public:
    explicit DoneSignal(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
    void notify() { (void)channel_.try_send(boost::system::error_code{}); }
    boost::asio::awaitable<void> wait() { co_await channel_.async_receive(boost::asio::use_awaitable); }

  private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

} // namespace velk
