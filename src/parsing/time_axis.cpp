#include "parsing/time_axis.hpp"

#include <algorithm>
#include <limits>

namespace velk {
namespace {

// The times of one window, `samples` of them from `out`. 16-bit values, which wrap as the times do; the
// loop runs on whole vectors of them (built for AVX2 too, chosen when the library loads).
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void put_window_times(std::uint16_t *out, std::uint32_t relative, std::uint64_t samples) {
    const auto first = static_cast<std::uint16_t>(relative * static_cast<std::uint32_t>(samples));
    for (std::uint64_t k = 0; k < samples; ++k) out[k] = static_cast<std::uint16_t>(first + k);
}

} // namespace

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

void put_channel_times(std::span<const std::uint16_t> labels, std::uint64_t windows, std::uint64_t samples,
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

void put_sarnelv1_channel_times(std::span<const std::uint16_t> labels, std::int32_t reference, std::uint64_t windows,
                                std::uint64_t samples, std::uint16_t *out) {
    const auto wrap = static_cast<std::uint32_t>(windows);
    std::uint32_t unwrap = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0 && labels[i] < labels[i - 1]) unwrap += wrap;
        auto relative = static_cast<std::uint32_t>(std::int32_t(labels[i]) - reference) + unwrap;
        put_window_times(out + i * samples, relative, samples);
    }
}

} // namespace velk
