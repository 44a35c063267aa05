#pragma once
// The one background loop a worker's controller runs at a time (the packager loop, the storage loop):
// the controller starts it, stops it (its stop flag is set, a coroutine loop's wait is cancelled, and its
// end is awaited, so two loops never take from one channel at once), and tearing the runtime down halts
// it at once from any thread.
#include "common/done_signal.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace velk {

// Set when the loop is to end; loops read it between steps.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

class LoopHandle {
  public:
    // `controller` is the worker's strand: coroutine loops run on it, and their ends are reported and
    // awaited there, so that stopping a loop never races with the loop itself.
    explicit LoopHandle(boost::asio::strand<boost::asio::any_io_executor> controller) : controller_(std::move(controller)) {}

    // Starts `make_loop(stop)`, a coroutine, on the controller's strand.
    template <class MakeLoop> void spawn(MakeLoop make_loop) {
        auto run = begin();
        boost::asio::co_spawn(controller_, make_loop(run->stop),
                              boost::asio::bind_cancellation_slot(run->cancel.slot(), [done = run->done](std::exception_ptr) {
                                  done->notify();
                              }));
    }

    // Starts `loop(stop)`, a blocking function, on the pool for blocking work.
    template <class Loop> void spawn_blocking(boost::asio::thread_pool &pool, Loop loop) {
        auto run = begin();
        boost::asio::post(pool, [loop = std::move(loop), stop = run->stop, done = run->done]() mutable {
            loop(*stop);
            done->notify();
        });
    }

    // Ends the running loop, if any, and waits until it has ended; from any executor.
    boost::asio::awaitable<void> stop();
    // Sets the running loop's stop flag without waiting; safe from any thread.
    void halt();

  private:
    struct Run {
        explicit Run(boost::asio::any_io_executor executor) : done(std::make_shared<DoneSignal>(std::move(executor))) {}
        StopFlag stop = std::make_shared<std::atomic<bool>>(false);
        boost::asio::cancellation_signal cancel;
        std::shared_ptr<DoneSignal> done;
    };
    std::shared_ptr<Run> begin();

    boost::asio::awaitable<void> stop_on_controller();

    boost::asio::strand<boost::asio::any_io_executor> controller_;
    mutable std::mutex mutex_;
    std::shared_ptr<Run> run_;
};

} // namespace velk
