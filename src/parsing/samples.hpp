#pragma once
// The sample loop every decoder runs: big-endian words to floats, each masked and shifted, appended to a
// channel's list. One loop for all models, built twice on x86-64 (for AVX2 and for any processor, chosen
// once when the library loads) so that the swaps, masks and conversions run on whole vectors of words.
#include "parsing/words.hpp"

#include <cstdint>
#include <vector>

namespace velk {

// (word AND mask) >> (shift mod 16) of every word, as a float, into `out`.
void put_samples(float *out, Words words, std::uint16_t mask = 0xFFFF, std::uint16_t shift = 0);
// The same, appended to a list.
void append_samples(std::vector<float> &out, Words words, std::uint16_t mask = 0xFFFF, std::uint16_t shift = 0);

} // namespace velk
