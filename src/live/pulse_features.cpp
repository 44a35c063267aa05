/*
 * Computes baseline, peak and integral of one waveform in plain passes over its samples, keeping
 * no state.
 */
#include "live/pulse_features.hpp"

#include <algorithm>

namespace velk {

std::optional<PulseFeatures> pulse_features(std::span<const float> samples, const PulseWindows &windows) {
    if (samples.empty()) return std::nullopt;
    // At least one sample is averaged, so the division below is never by zero: a setting of 8 on 5
    // samples takes 5, a setting of 0 takes 1.
    const std::size_t baseline_count = std::clamp<std::size_t>(windows.baseline_samples, 1, samples.size());
    double sum = 0;
    for (std::size_t i = 0; i < baseline_count; ++i) sum += samples[i];
    PulseFeatures features;
    features.baseline = sum / static_cast<double>(baseline_count);
    // Among equal maxima the first one gives the position.
    const auto peak = std::max_element(samples.begin(), samples.end());
    features.peak_position = static_cast<std::uint32_t>(peak - samples.begin());
    features.amplitude = *peak - features.baseline;
    // A start past the end leaves an empty window and an integral of 0.
    const std::size_t start = std::min<std::size_t>(windows.integral_start, samples.size());
    const std::size_t end = windows.integral_length == 0
                                ? samples.size()
                                : std::min<std::size_t>(samples.size(), start + windows.integral_length);
    for (std::size_t i = start; i < end; ++i) features.integral += samples[i] - features.baseline;
    return features;
}

} // namespace velk
