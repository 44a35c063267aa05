#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

namespace velk {

// Runs `work` on the pool for blocking work and waits for its result without holding up the runtime.
//
// Callers pass lambdas that capture by reference only: g++ 12 may destroy a temporary with a non-trivial
// destructor twice when it is part of a co_await expression, so nothing here is such a temporary.
template <class Work> auto run_blocking(boost::asio::thread_pool &pool, Work work) -> boost::asio::awaitable<decltype(work())> {
    // Wrapped in an optional because a spawned coroutine's value must be default-constructible.
    using Value = decltype(work());
    auto task = [&work]() -> boost::asio::awaitable<std::optional<Value>> { co_return work(); };
    auto spawned = boost::asio::co_spawn(pool, task, boost::asio::use_awaitable);
    auto value = co_await std::move(spawned);
    co_return std::move(*value);
}

} // namespace velk
