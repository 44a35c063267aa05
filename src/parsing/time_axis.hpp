#pragma once
#include "common/result.hpp"
#include "parsing/events.hpp"
#include "parsing/parsing_error.hpp"

#include <cstdint>

namespace velk {

// Sets every channel's time axis in sample units, in place of any it had: window k contributes `samples`
// values starting at (label - first label) x samples, a label below the first one having wrapped past
// `windows`. All arithmetic is 16-bit and wraps.
Result<void, ParsingError> set_time_axis(Waveforms &event, std::uint64_t channels, std::uint64_t windows,
                                         std::uint64_t samples);

// The sarnelv1 variant: labels are relative to the smallest first label over all channels, and each
// descent within a channel adds `windows` to it and all later labels.
void set_sarnelv1_time_axis(Waveforms &event, std::uint64_t windows, std::uint64_t samples);

} // namespace velk
