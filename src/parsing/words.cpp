#include "parsing/words.hpp"

namespace velk {

#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
std::size_t Words::find(std::uint16_t word, std::size_t from) const {
    // The word as it lies in memory, so that the words need no swapping to be compared.
    std::uint16_t stored;
    const std::uint8_t big_endian[2] = {static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
    std::memcpy(&stored, big_endian, 2);
    constexpr std::size_t stride = 32;
    std::size_t i = from;
    for (; i + stride <= size_; i += stride) {
        const std::uint8_t *block = bytes_ + 2 * i;
        unsigned hits = 0; // a count rather than a flag: a sum of comparisons runs on vectors
        for (std::size_t k = 0; k < stride; ++k) {
            std::uint16_t value;
            std::memcpy(&value, block + 2 * k, 2);
            hits += value == stored;
        }
        if (hits != 0) break;
    }
    for (; i < size_; ++i) {
        std::uint16_t value;
        std::memcpy(&value, bytes_ + 2 * i, 2);
        if (value == stored) return i;
    }
    return size_;
}

} // namespace velk
