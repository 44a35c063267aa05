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

// One channel's part of it: `labels.size()` × `samples` times into `out`.
void put_channel_times(std::span<const std::uint16_t> labels, std::uint64_t windows, std::uint64_t samples,
                       std::uint16_t *out);

// The sarnelv1 variant: labels are relative to the smallest first label over all channels, and each
// descent within a channel adds `windows` to it and all later labels.
void set_sarnelv1_time_axis(Waveforms &event, std::uint64_t windows, std::uint64_t samples);
// One channel's part of it, given the reference label.
void put_sarnelv1_channel_times(std::span<const std::uint16_t> labels, std::int32_t reference, std::uint64_t windows,
                                std::uint64_t samples, std::uint16_t *out);

} // namespace velk
