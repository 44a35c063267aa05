#pragma once
// Byte strings and the little-endian integers of the acquisition files.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velk {

using Bytes = std::vector<std::uint8_t>;

inline void put_u32_le(std::uint8_t *out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

inline std::uint32_t get_u32_le(const std::uint8_t *in) {
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
           std::uint32_t(in[3]) << 24;
}

} // namespace velk
