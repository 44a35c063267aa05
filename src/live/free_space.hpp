#pragma once
// Free space of the file system that holds the acquisitions.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace velk {

// What `root`'s file system has left for the user; a file-system call, for the pool.
inline std::optional<std::uint64_t> free_space(const std::filesystem::path &root) {
    std::error_code error;
    const auto space = std::filesystem::space(root, error);
    if (error) return std::nullopt;
    return space.available;
}

} // namespace velk
