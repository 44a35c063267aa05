#pragma once
// An unbounded first-in first-out channel of owned values with any number of senders and receivers.
// Sending never waits. Receivers wait asynchronously (cancellable, on the Asio runtime) or blocking with
// a time-out (on the pool for blocking work). The channel is disconnected for receivers once every
// Sender is gone and for senders once every Receiver is gone.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velk {

namespace channel_detail {

template <class T> struct Core {
    using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    explicit Core(boost::asio::any_io_executor executor) : signal(std::move(executor), 1) {}

    std::mutex mutex;
    std::deque<T> items;
    std::condition_variable blocking_waiters;
    // A token in `signal` means "look at the queue"; whoever takes it passes it on while items remain,
    // so every asynchronous receiver is woken while there is something to take.
    Signal signal;
    std::atomic<std::size_t> senders{0};
    std::atomic<std::size_t> receivers{0};

    void wake() {
        (void)signal.try_send(boost::system::error_code{});
        blocking_waiters.notify_all();
    }
    bool senders_gone() const { return senders.load() == 0; }
};

} // namespace channel_detail

template <class T> class Receiver;

template <class T> class Sender {
  public:
    explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) { ++core_->senders; }
    Sender(const Sender &other) : Sender(other.core_) {}
    Sender(Sender &&other) noexcept = default;
    Sender &operator=(Sender other) {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Sender() {
        if (core_ && --core_->senders == 0) core_->wake();
    }

    // False when no receiver is left; the value is then dropped.
    bool send(T value) const {
        return push([&](std::deque<T> &items) { items.push_back(std::move(value)); });
    }

    // Sends every value, in order, under one lock.
    bool send_all(std::vector<T> &&values) const {
        if (values.empty()) return core_->receivers.load() != 0;
        return push([&](std::deque<T> &items) {
            for (auto &value : values) items.push_back(std::move(value));
        });
    }

    bool disconnected() const { return core_->receivers.load() == 0; }

  private:
    template <class Append> bool push(Append append) const {
        if (core_->receivers.load() == 0) return false;
        bool was_empty;
        {
            std::lock_guard lock(core_->mutex);
            was_empty = core_->items.empty();
            append(core_->items);
        }
        // Receivers only wait on an empty queue, and one that takes a value while more remain wakes the
        // next: only the first values into an empty queue need a wake-up.
        if (was_empty) core_->wake();
        return true;
    }

    std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T> class Receiver {
  public:
    explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) { ++core_->receivers; }
    Receiver(const Receiver &other) : Receiver(other.core_) {}
    Receiver(Receiver &&other) noexcept = default;
    Receiver &operator=(Receiver other) {
        std::swap(core_, other.core_);
        return *this;
    }
    ~Receiver() {
        if (core_) --core_->receivers;
    }

    std::optional<T> try_receive() {
        std::lock_guard lock(core_->mutex);
        return pop_locked();
    }

    // Everything waiting, in order.
    std::vector<T> drain() {
        std::lock_guard lock(core_->mutex);
        std::vector<T> all(std::make_move_iterator(core_->items.begin()), std::make_move_iterator(core_->items.end()));
        core_->items.clear();
        return all;
    }

    // The next value, or nothing once the channel is empty and every sender is gone.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            {
                std::lock_guard lock(core_->mutex);
                if (auto value = pop_locked()) {
                    if (!core_->items.empty()) core_->wake();
                    co_return value;
                }
                if (core_->senders_gone()) {
                    core_->wake(); // let other waiting receivers see the end too
                    co_return std::nullopt;
                }
            }
            co_await core_->signal.async_receive(boost::asio::use_awaitable);
        }
    }

    // Waits until there is something to take or every sender is gone, and takes nothing: a wait that is
    // cancelled (raced against a timer) can therefore never lose a value.
    boost::asio::awaitable<void> wait_ready() {
        for (;;) {
            {
                std::lock_guard lock(core_->mutex);
                if (!core_->items.empty() || core_->senders_gone()) {
                    core_->wake(); // the token stays for whoever takes next
                    co_return;
                }
            }
            co_await core_->signal.async_receive(boost::asio::use_awaitable);
        }
    }

    // Blocking wait of at most `timeout` for something to take; true when something is waiting.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(core_->mutex);
        return core_->blocking_waiters.wait_for(lock, timeout,
                                                [&] { return !core_->items.empty() || core_->senders_gone(); }) &&
               !core_->items.empty();
    }

    bool disconnected() const { return core_->senders_gone(); }
    bool empty() const {
        std::lock_guard lock(core_->mutex);
        return core_->items.empty();
    }

  private:
    std::optional<T> pop_locked() {
        if (core_->items.empty()) return std::nullopt;
        T value = std::move(core_->items.front());
        core_->items.pop_front();
        return value;
    }
    std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> make_channel(boost::asio::any_io_executor executor) {
    auto core = std::make_shared<channel_detail::Core<T>>(std::move(executor));
    return {Sender<T>(core), Receiver<T>(core)};
}

} // namespace velk
