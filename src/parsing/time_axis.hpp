#pragma once
// The time axis of the models whose windows follow each other by their labels, which wrap past the
// number of windows.
#include "common/result.hpp"
#include "parsing/events.hpp"
#include "parsing/parsing_error.hpp"

#include <cstdint>
#include <span>

namespace velk {

// Sets every channel's time axis in sample units, in place of any it had: window k contributes `samples`
// values starting at (label - first label) x samples, a label below the first one having wrapped past
// `windows`. All arithmetic is 16-bit and wraps.
Result<void, ParsingError> set_time_axis(Waveforms &event, std::uint64_t channels, std::uint64_t windows,
                                         std::uint64_t samples);

// The times of one window, `samples` of them from `out`: 16-bit values, which wrap as the times do.
[[gnu::always_inline]] inline void put_window_times(std::uint16_t *out, std::uint32_t relative, std::uint64_t samples) {
    const auto first = static_cast<std::uint16_t>(relative * static_cast<std::uint32_t>(samples));
    // In blocks of a fixed 16 values, which become whole vectors (as in put_samples).
    constexpr std::uint64_t block = 16;
    std::uint64_t k = 0;
    for (; k + block <= samples; k += block) {
        for (std::uint64_t j = 0; j < block; ++j) out[k + j] = static_cast<std::uint16_t>(first + k + j);
    }
    for (; k < samples; ++k) out[k] = static_cast<std::uint16_t>(first + k);
}

// One channel's part of it: `labels.size()` × `samples` times into `out`.
[[gnu::always_inline]] inline void put_channel_times(std::span<const std::uint16_t> labels, std::uint64_t windows,
                                                    std::uint64_t samples, std::uint16_t *out) {
    if (labels.empty()) return;
    const auto wrap = static_cast<std::uint16_t>(windows);
    const std::uint16_t first = labels.front();
    for (std::size_t w = 0; w < labels.size(); ++w) {
        auto relative = static_cast<std::uint16_t>(labels[w] - first);
        if (labels[w] < first) relative = static_cast<std::uint16_t>(relative + wrap);
        put_window_times(out + w * samples, relative, samples);
    }
}

} // namespace velk
