#pragma once
// The sample loop every decoder runs: big-endian words to floats, each masked and shifted, into a
// channel's list. Inlined into the decoders, each built for vectors (vector_clones.hpp).
#include "parsing/words.hpp"

#include <cstdint>
#include <vector>

namespace velk {

// (word AND mask) >> (shift mod 16) of every word, as a float, into `out`.
[[gnu::always_inline]] inline void put_samples(float *out, Words words, std::uint16_t mask = 0xFFFF, std::uint16_t shift = 0) {
    const std::size_t count = words.size();
    const unsigned by = shift % 16;
    // In 32-bit lanes, which the conversion to float takes as they are; in blocks of a fixed 16 words,
    // which the compiler turns into whole vectors without the set-up a loop of unknown length costs.
    constexpr std::size_t block = 16;
    std::size_t k = 0;
    for (; k + block <= count; k += block) {
        for (std::size_t j = 0; j < block; ++j) out[k + j] = static_cast<float>(std::uint32_t(words[k + j] & mask) >> by);
    }
    for (; k < count; ++k) out[k] = static_cast<float>(std::uint32_t(words[k] & mask) >> by);
}

// The same, appended to a list.
inline void append_samples(std::vector<float> &out, Words words, std::uint16_t mask = 0xFFFF,
                           std::uint16_t shift = 0) {
    const std::size_t at = out.size();
    out.resize(at + words.size());
    put_samples(out.data() + at, words, mask, shift);
}

} // namespace velk
