#include "acquisition/list_acquisitions_async.hpp"

#include "acquisition/acquisition_names.hpp"
#include "common/run_blocking.hpp"

namespace velk {

namespace {
constexpr std::size_t open_group_size = 20;
}

boost::asio::awaitable<std::vector<Acquisition>> list_acquisitions_async(const std::filesystem::path &root,
                                                                         boost::asio::thread_pool &pool) {
    auto entries = co_await run_blocking(pool, [&root] {
        std::vector<std::filesystem::path> paths;
        std::error_code error;
        std::filesystem::directory_iterator it(root, error);
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            if (!is_staging_entry(it->path().filename().native())) paths.push_back(it->path());
        }
        return paths;
    });
    std::vector<Acquisition> found;
    for (std::size_t first = 0; first < entries.size(); first += open_group_size) {
        std::vector<std::filesystem::path> group(entries.begin() + first,
                                                 entries.begin() + std::min(entries.size(), first + open_group_size));
        auto opened = co_await run_blocking(pool, [&group] {
            std::vector<Acquisition> acquisitions;
            for (const auto &path : group) {
                if (auto acquisition = Acquisition::open(path)) acquisitions.push_back(std::move(acquisition).value());
            }
            return acquisitions;
        });
        for (auto &acquisition : opened) found.push_back(std::move(acquisition));
    }
    co_return found;
}

} // namespace velk
