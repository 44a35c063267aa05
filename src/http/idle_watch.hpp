#pragma once
// Closes a keep-alive connection that waits longer than the idle time for its next request.
//
// One timer per connection: armed when a wait begins and it is not armed already, and when it fires
// during a later wait, armed again for the rest of that wait's time. A request therefore costs the
// timer nothing, where a timed read arms a timer and cancels it (a posted completion) for each one.
// Every call, and the timer's completion, runs on the connection's strand.
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <memory>

namespace velk {

class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
  public:
    using Clock = std::chrono::steady_clock;

    IdleWatch(std::shared_ptr<boost::beast::tcp_stream> stream, std::chrono::milliseconds idle_time)
        : stream_(std::move(stream)), timer_(stream_->get_executor()), idle_time_(idle_time) {}

    // A wait for the next request begins.
    void waiting() {
        waiting_ = true;
        since_ = Clock::now();
        if (!armed_) arm(since_ + idle_time_);
    }
    // The wait has ended: a request arrived, or the connection is done.
    void busy() { waiting_ = false; }
    // The connection ends: the timer lets go of it at once.
    void end() {
        ended_ = true;
        timer_.cancel();
    }

  private:
    void arm(Clock::time_point at) {
        armed_ = true;
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](boost::system::error_code error) { self->fired(error); });
    }

    void fired(boost::system::error_code error) {
        armed_ = false;
        if (error || ended_ || !waiting_) return;
        const auto due = since_ + idle_time_;
        if (Clock::now() < due) {
            arm(due);
            return;
        }
        stream_->close(); // the waiting read ends with an error and the session with it
    }

    std::shared_ptr<boost::beast::tcp_stream> stream_;
    boost::asio::steady_timer timer_;
    std::chrono::milliseconds idle_time_;
    Clock::time_point since_;
    bool armed_ = false;
    bool waiting_ = false;
    bool ended_ = false;
};

} // namespace velk
