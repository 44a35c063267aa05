#include "parsing/time_axis.hpp"

#include <algorithm>
#include <limits>

namespace velk {
namespace {

void append_window_times(std::vector<std::uint16_t> &times, std::uint32_t relative, std::uint64_t samples) {
    const auto base = static_cast<std::uint16_t>(relative * static_cast<std::uint32_t>(samples));
    const std::size_t at = times.size();
    times.resize(at + samples);
    std::uint16_t *out = times.data() + at;
    for (std::uint64_t k = 0; k < samples; ++k) out[k] = static_cast<std::uint16_t>(base + k);
}

} // namespace

Result<void, ParsingError> set_time_axis(Waveforms &event, std::uint64_t channels, std::uint64_t windows,
                                         std::uint64_t samples) {
    if (event.time.size() < channels || event.window_labels.size() < channels) {
        return fail(ParsingError::MissingData);
    }
    const auto wrap = static_cast<std::uint16_t>(windows);
    for (std::uint64_t c = 0; c < channels; ++c) {
        const auto &labels = event.window_labels[c];
        auto &times = event.time[c];
        if (labels.empty()) continue;
        times.reserve(times.size() + labels.size() * samples);
        const std::uint16_t first = labels.front();
        for (std::uint16_t label : labels) {
            auto relative = static_cast<std::uint16_t>(label - first);
            if (label < first) relative = static_cast<std::uint16_t>(relative + wrap);
            append_window_times(times, relative, samples);
        }
    }
    return {};
}

void set_sarnelv1_time_axis(Waveforms &event, std::uint64_t windows, std::uint64_t samples) {
    std::int32_t reference = std::numeric_limits<std::int32_t>::max();
    bool any = false;
    for (const auto &labels : event.window_labels) {
        if (labels.empty()) continue;
        reference = std::min<std::int32_t>(reference, labels.front());
        any = true;
    }
    if (!any) return;
    const auto wrap = static_cast<std::uint32_t>(windows);
    for (std::size_t c = 0; c < event.window_labels.size(); ++c) {
        const auto &labels = event.window_labels[c];
        if (labels.empty()) continue;
        auto &times = event.time[c];
        times.reserve(times.size() + labels.size() * samples);
        std::uint32_t unwrap = 0;
        for (std::size_t i = 0; i < labels.size(); ++i) {
            if (i > 0 && labels[i] < labels[i - 1]) unwrap += wrap;
            auto relative = static_cast<std::uint32_t>(std::int32_t(labels[i]) - reference) + unwrap;
            append_window_times(times, relative, samples);
        }
    }
}

} // namespace velk
