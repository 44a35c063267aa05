/*
 * Tracks connections in two sets under one mutex: those open, which count against the bound, and
 * those of them waiting for a request, which a drain may close. The accept loop waits for a slot
 * and then adds its stream; sessions move theirs in and out of the idle set.
 */
#include "http/open_connections.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

OpenConnections::OpenConnections(asio::any_io_executor executor, std::size_t bound)
    : slot_freed_(std::move(executor), 1), bound_(bound) {}

asio::awaitable<bool> OpenConnections::wait_for_slot() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (draining_) co_return false;
            if (open_.size() < bound_) co_return true;
        }
        boost::system::error_code ignored;
        // Awaited with the mutex released. The channel buffers one signal, so a removal between
        // the check and this wait is not lost; a stale signal merely repeats the check.
        co_await slot_freed_.async_receive(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

bool OpenConnections::add(const std::shared_ptr<beast::tcp_stream> &stream) {
    std::lock_guard lock(mutex_);
    // Checked again because a drain can begin after `wait_for_slot` returned true.
    if (draining_) return false;
    open_.insert(stream);
    return true;
}

void OpenConnections::remove(const std::shared_ptr<beast::tcp_stream> &stream) {
    {
        std::lock_guard lock(mutex_);
        open_.erase(stream);
        idle_.erase(stream);
    }
    (void)slot_freed_.try_send(boost::system::error_code{});
}

bool OpenConnections::mark_idle(const std::shared_ptr<beast::tcp_stream> &stream) {
    std::lock_guard lock(mutex_);
    // Sharing the mutex with `drain` leaves no gap: a stream is either in `idle_` when the drain
    // walks it, or refused here.
    if (draining_) return false;
    idle_.insert(stream);
    return true;
}

void OpenConnections::mark_busy(const std::shared_ptr<beast::tcp_stream> &stream) {
    std::lock_guard lock(mutex_);
    idle_.erase(stream);
}

void OpenConnections::drain() {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (const auto &stream : idle_) {
        // Each session runs on its own strand; its socket is closed there.
        asio::post(stream->get_executor(), [stream] {
            boost::system::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            stream->socket().close(ignored);
        });
    }
    idle_.clear();
    (void)slot_freed_.try_send(boost::system::error_code{});
}

} // namespace velk
