#pragma once
// Names of the two files of chunk n inside an acquisition directory.
#include <cstdint>
#include <filesystem>

namespace velk {

inline std::filesystem::path chunk_data_path(const std::filesystem::path &directory, std::uint64_t n) {
    return directory / (std::to_string(n) + ".bin");
}

inline std::filesystem::path chunk_index_path(const std::filesystem::path &directory, std::uint64_t n) {
    return directory / (std::to_string(n) + ".idx");
}

constexpr std::uint64_t index_entry_size = 8;
constexpr std::uint64_t default_chunk_capacity = 500'000'000;

} // namespace velk
