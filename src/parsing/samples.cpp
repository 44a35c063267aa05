#include "parsing/samples.hpp"

namespace velk {

#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void put_samples(float *out, Words words, std::uint16_t mask, std::uint16_t shift) {
    const std::size_t count = words.size();
    const unsigned by = shift % 16;
    // In 32-bit lanes, which the conversion to float takes as they are.
    for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<float>(std::uint32_t(words[k] & mask) >> by);
}

void append_samples(std::vector<float> &out, Words words, std::uint16_t mask, std::uint16_t shift) {
    const std::size_t at = out.size();
    out.resize(at + words.size());
    put_samples(out.data() + at, words, mask, shift);
}

} // namespace velk
