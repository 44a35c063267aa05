#pragma once
// The time axis of the models whose windows follow each other by their labels, which wrap past the
// number of windows.
#include "common/result.hpp"
#include "parsing/events.hpp"
#include "parsing/parsing_error.hpp"

#include <cstdint>
#include <cstring>
#include <span>

namespace velk {

// Sets every channel's time axis in sample units, in place of any it had: window k contributes `samples`
// values starting at (label - first label) x samples, a label below the first one having wrapped past
// `windows`. All arithmetic is 16-bit and wraps.
Result<void, ParsingError> set_time_axis(Waveforms &event, std::uint64_t channels, std::uint64_t windows,
                                         std::uint64_t samples);

// The last values of a window past its whole blocks of 16 (out of line: inlined, the compiler made it
// a vector loop whose set-up ran for every window, as long as the window's own work).
[[gnu::noinline]] inline void put_times_tail(std::uint16_t *out, std::uint16_t first, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t k = from; k < to; ++k) out[k] = static_cast<std::uint16_t>(first + k);
}

// The times of one window, `samples` of them from `out`: 16-bit values, which wrap as the times do.
[[gnu::always_inline]] inline void put_window_times(std::uint16_t *out, std::uint32_t relative, std::uint64_t samples) {
    const auto first = static_cast<std::uint16_t>(relative * static_cast<std::uint32_t>(samples));
    // Sixteen at a time, written as one vector: left to find the vectors itself, the compiler made one
    // of 64-bit lanes across windows whose set-up cost more than the window's values.
    using TimeLanes = std::uint16_t __attribute__((vector_size(32)));
    constexpr TimeLanes steps = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    constexpr std::uint64_t lanes = 16;
    TimeLanes times = first + steps;
    std::uint64_t k = 0;
    for (; k + lanes <= samples; k += lanes, times += static_cast<std::uint16_t>(lanes)) std::memcpy(out + k, &times, sizeof times);
    if (k < samples) put_times_tail(out, first, k, samples);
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
