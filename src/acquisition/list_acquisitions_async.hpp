#pragma once
// Listing acquisitions for callers on the Asio runtime: `list_acquisitions` in its two steps on the pool
// for blocking work, the entries opened there in groups of 20 so that a large root never holds the pool
// for long.
#include "acquisition/acquisition.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <vector>

namespace velk {

boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(const std::filesystem::path &root,
                                                                         boost::asio::thread_pool &pool);

} // namespace velk
