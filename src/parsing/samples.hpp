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

// The same from `count` big-endian words at `bytes`, in a plain loop, for the slot decoders that read
// straight from an event's bytes: there, through a view of the words and the blocks above, the loop ran
// a fifth slower.
[[gnu::always_inline]] inline void put_samples_from(float *out, const std::uint8_t *bytes, std::size_t count,
                                                    std::uint16_t mask, std::uint16_t shift) {
    const unsigned by = shift % 16;
    for (std::size_t k = 0; k < count; ++k) {
        // Values below 2^16: as signed 32-bit numbers they convert to the same floats.
        out[k] = static_cast<float>(static_cast<std::int32_t>((big_endian_word(bytes + 2 * k) & mask) >> by));
    }
}

// The same, appended to a list.
inline void append_samples(std::vector<float> &out, Words words, std::uint16_t mask = 0xFFFF,
                           std::uint16_t shift = 0) {
    const std::size_t at = out.size();
    out.resize(at + words.size());
    put_samples(out.data() + at, words, mask, shift);
}

} // namespace velk
