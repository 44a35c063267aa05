#pragma once
// Names of the two files of chunk n inside an acquisition directory.
#include <cstdint>
#include <filesystem>
#include <string>

namespace velk {

// Plain strings rather than path objects: readers build these names for every event they fetch.
inline std::string chunk_file_path(const std::filesystem::path &directory, std::uint64_t n, const char *suffix) {
    std::string path = directory.native();
    if (!path.empty() && path.back() != '/') path += '/';
    path += std::to_string(n);
    path += suffix;
    return path;
}

inline std::string chunk_data_path(const std::filesystem::path &directory, std::uint64_t n) {
    return chunk_file_path(directory, n, ".bin");
}

inline std::string chunk_index_path(const std::filesystem::path &directory, std::uint64_t n) {
    return chunk_file_path(directory, n, ".idx");
}

constexpr std::uint64_t index_entry_size = 8;
constexpr std::uint64_t default_chunk_capacity = 500'000'000;

} // namespace velk
