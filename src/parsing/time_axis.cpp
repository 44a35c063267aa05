#include "parsing/time_axis.hpp"

#include "parsing/vector_clones.hpp"

#include <algorithm>
#include <limits>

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
        times.resize(labels.size() * samples);
        put_channel_times(labels, windows, samples, times.data());
    }
    return {};
}

VELK_VECTOR_CLONES
void set_sarnelv1_time_axis(Waveforms &event, std::uint64_t windows, std::uint64_t samples) {
    std::int32_t reference = std::numeric_limits<std::int32_t>::max();
    bool any = false;
    for (const auto &labels : event.window_labels) {
        if (labels.empty()) continue;
        reference = std::min<std::int32_t>(reference, labels.front());
        any = true;
    }
    if (!any) return;
    for (std::size_t c = 0; c < event.window_labels.size(); ++c) {
        const auto &labels = event.window_labels[c];
        auto &times = event.time[c];
        times.resize(labels.size() * samples);
        put_sarnelv1_channel_times(labels, reference, windows, samples, times.data());
    }
}

} // namespace velk
