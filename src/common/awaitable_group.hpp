#pragma once
// Awaiting several operations at once: `all_of` (every branch to its end) and `first_of` (the first
// branch to end; the other is cancelled). These are the only way the code awaits a group, and each runs
// the group from a strand.
//
// The group operators start their branches on the awaiting coroutine's executor and only then register
// with its cancellation slot; on an executor several threads run, a branch can finish the whole group on
// another thread first, and the registration then writes into a slot that is already gone. A strand lets
// no branch run before the registration is done. A group awaited from a strand runs in place; from any
// other executor it runs on a new strand of that executor.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace velk {

namespace group_detail {

template <class T> boost::asio::awaitable<T> on_a_strand(boost::asio::awaitable<T> group) {
    auto executor = co_await boost::asio::this_coro::executor;
    if (executor.template target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr) {
        co_return co_await std::move(group);
    }
    co_return co_await boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(group), boost::asio::use_awaitable);
}

using namespace boost::asio::experimental::awaitable_operators;
template <class... T> using AllOf = decltype((... && std::declval<boost::asio::awaitable<T>>()));
template <class A, class B>
using FirstOf = decltype(std::declval<boost::asio::awaitable<A>>() || std::declval<boost::asio::awaitable<B>>());

} // namespace group_detail

// Every branch to its end: nothing when all give nothing, else a tuple of what they give (the operators'
// `&&`). A branch that throws cancels the others.
template <class... T> group_detail::AllOf<T...> all_of(boost::asio::awaitable<T>... branches) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto group = [](boost::asio::awaitable<T>... parts) -> group_detail::AllOf<T...> {
        co_return co_await (... && std::move(parts));
    };
    return group_detail::on_a_strand(group(std::move(branches)...));
}

// The first branch to end, as the index of a variant (the operators' `||`); the other is cancelled and
// awaited.
template <class A, class B>
group_detail::FirstOf<A, B> first_of(boost::asio::awaitable<A> first, boost::asio::awaitable<B> second) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto group = [](boost::asio::awaitable<A> a, boost::asio::awaitable<B> b) -> group_detail::FirstOf<A, B> {
        co_return co_await (std::move(a) || std::move(b));
    };
    return group_detail::on_a_strand(group(std::move(first), std::move(second)));
}

} // namespace velk
