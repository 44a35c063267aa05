#pragma once
// A device shared by its link's two users, the board reader and the link's owner (its writes and
// settings), used one device call at a time. The lock is handed over in arrival order: a reader that
// takes it again straight after releasing it queues behind a waiting writer instead of overtaking it.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace velk {

// A ticket lock: each locker draws the next ticket and waits until that ticket is served.
class FairMutex {
  public:
    void lock() {
        std::unique_lock guard(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        turn_.wait(guard, [&] { return serving_ == ticket; });
        held_ = true;
    }
    void unlock() {
        {
            std::lock_guard guard(mutex_);
            held_ = false;
            ++serving_;
        }
        turn_.notify_all();
    }
    // How many lockers wait for their turn.
    std::uint64_t waiting() {
        std::lock_guard guard(mutex_);
        return next_ticket_ - serving_ - (held_ ? 1 : 0);
    }

  private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t serving_ = 0;
    bool held_ = false;
};

template <class Device> class GuardedDevice {
  public:
    template <class... Args> explicit GuardedDevice(Args &&...args) : device_(std::forward<Args>(args)...) {}

    // Runs `call` on the device under the lock, which is released when `call` returns. `call` makes one
    // device call and never waits on anything else.
    template <class Call> decltype(auto) with(Call &&call) {
        std::lock_guard guard(lock_);
        return std::forward<Call>(call)(device_);
    }

  private:
    FairMutex lock_;
    Device device_;
};

} // namespace velk
