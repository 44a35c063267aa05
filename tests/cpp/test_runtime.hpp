#pragma once
// An event loop on two threads and a pool for blocking work, for the duration of a test.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <vector>

class Runtime {
  public:
    Runtime() : guard_(boost::asio::make_work_guard(context_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
    }
    ~Runtime() {
        guard_.reset();
        context_.stop();
        for (auto &thread : threads_) thread.join();
        pool.join();
    }
    // Runs `task` on a strand of the loop and waits for its value (wrapped: futures need a
    // default-constructible value). A strand, as the server spawns what awaits `&&` or `||`.
    template <class T> T run(boost::asio::awaitable<T> task) {
        auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> { co_return co_await std::move(inner); };
        return *boost::asio::co_spawn(strand(), wrapped(std::move(task)), boost::asio::use_future).get();
    }
    void run(boost::asio::awaitable<void> task) { boost::asio::co_spawn(strand(), std::move(task), boost::asio::use_future).get(); }
    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    boost::asio::strand<boost::asio::any_io_executor> strand() { return boost::asio::make_strand(executor()); }
    boost::asio::thread_pool pool{4};

  private:
    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

