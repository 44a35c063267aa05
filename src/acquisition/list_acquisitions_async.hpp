#pragma once
// Listing acquisitions for callers on the Asio runtime: the directory is read on the pool for blocking
// work and the entries are opened there in groups of 20; the result equals `list_acquisitions`.
#include "acquisition/acquisition.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <vector>

namespace velk {

boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(const std::filesystem::path &root,
                                                                         boost::asio::thread_pool &pool);

} // namespace velk
