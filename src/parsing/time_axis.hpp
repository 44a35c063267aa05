#pragma once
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
inline void put_window_times(std::uint16_t *out, std::uint32_t relative, std::uint64_t samples) {
    const auto first = static_cast<std::uint16_t>(relative * static_cast<std::uint32_t>(samples));
    for (std::uint64_t k = 0; k < samples; ++k) out[k] = static_cast<std::uint16_t>(first + k);
}

// One channel's part of it: `labels.size()` × `samples` times into `out`.
inline void put_channel_times(std::span<const std::uint16_t> labels, std::uint64_t windows, std::uint64_t samples,
                              std::uint16_t *out) {
    if (labels.empty()) return;
    const auto wrap = static_cast<std::uint16_t>(windows);
    const std::uint16_t first = labels.front();
    for (std::size_t w = 0; w < labels.size(); ++w) {
        auto relative = static_cast<std::uint16_t>(labels[w] - first);
        if (labels[w] < first) relative = static_cast<std::uint16_t>(relative + wrap);
        put_window_times(out + w * samples, relative, samples);
    }
}

// The sarnelv1 variant: labels are relative to the smallest first label over all channels, and each
// descent within a channel adds `windows` to it and all later labels.
void set_sarnelv1_time_axis(Waveforms &event, std::uint64_t windows, std::uint64_t samples);
// One channel's part of it, given the reference label.
inline void put_sarnelv1_channel_times(std::span<const std::uint16_t> labels, std::int32_t reference,
                                       std::uint64_t windows, std::uint64_t samples, std::uint16_t *out) {
    const auto wrap = static_cast<std::uint32_t>(windows);
    std::uint32_t unwrap = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0 && labels[i] < labels[i - 1]) unwrap += wrap;
        auto relative = static_cast<std::uint32_t>(std::int32_t(labels[i]) - reference) + unwrap;
        put_window_times(out + i * samples, relative, samples);
    }
}

} // namespace velk
