/*
 * Sizes each channel's time list from its window labels, then has the inline helper fill it.
 */
#include "parsing/time_axis.hpp"

#include "parsing/vector_clones.hpp"

namespace velk {

VELK_VECTOR_CLONES
Result<void, ParsingError> set_time_axis(Waveforms &event, std::uint64_t channels, std::uint64_t windows,
                                         std::uint64_t samples) {
    if (event.time.size() < channels || event.window_labels.size() < channels) {
        return fail(ParsingError::MissingData);
    }
    for (std::uint64_t c = 0; c < channels; ++c) {
        const auto &labels = event.window_labels[c];
        auto &times = event.time[c];
        // The helper writes through a bare pointer, so the full length must exist first: 3 labels
        // of 32 samples need 96 values.
        times.resize(labels.size() * samples);
        put_channel_times(labels, windows, samples, times.data());
    }
    return {};
}

} // namespace velk
