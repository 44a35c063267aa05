/*
 * Lists the entries on the pool, then opens them there group by group. Each group is awaited
 * before the next starts, so the results keep the order of the entries.
 */
#include "acquisition/list_acquisitions_async.hpp"

#include "common/run_blocking.hpp"

#include <algorithm>
#include <span>

namespace velk {

namespace {
constexpr std::size_t open_group_size = 20;
}

boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(const std::filesystem::path &root,
                                                                         boost::asio::thread_pool &pool) {
    // `root` is captured by reference, so the caller's path must outlive this step.
    const auto entries = co_await run_blocking(pool, [&root] { return listed_entries(root); });
    std::vector<Acquisition> found;
    for (std::size_t first = 0; first < entries.size(); first += open_group_size) {
        // 45 entries make groups of 20, 20 and 5. The span points into `entries`, which the
        // coroutine frame keeps alive across the wait.
        const auto group = std::span(entries).subspan(first, std::min(open_group_size, entries.size() - first));
        auto opened = co_await run_blocking(pool, [group] { return open_acquisitions(group); });
        for (auto &acquisition : opened) found.push_back(std::move(acquisition));
    }
    co_return found;
}

} // namespace velk
