#pragma once
// Raw events are read as big-endian 16-bit words.
#include <cstdint>
#include <span>
#include <vector>

namespace velk {

inline std::vector<std::uint16_t> to_words(std::span<const std::uint8_t> raw) {
    std::vector<std::uint16_t> words(raw.size() / 2);
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<std::uint16_t>(raw[2 * i] << 8 | raw[2 * i + 1]);
    }
    return words;
}

} // namespace velk
