#pragma once
// What a physicist reads off one channel's waveform: the baseline (mean of its first samples), the
// amplitude (peak minus baseline), the integral of the pulse above the baseline over a window, and the
// peak's position in samples.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velk {

struct PulseWindows {
    // Samples averaged for the baseline, from the first.
    std::uint32_t baseline_samples = 8;
    // The integral runs over `integral_length` samples from `integral_start`; 0: to the end.
    std::uint32_t integral_start = 0;
    std::uint32_t integral_length = 0;
};

struct PulseFeatures {
    double baseline = 0;
    double amplitude = 0;
    double integral = 0;
    std::uint32_t peak_position = 0;
};

// Nothing for an empty waveform; a waveform shorter than the baseline window takes all its samples.
std::optional<PulseFeatures> pulse_features(std::span<const float> samples, const PulseWindows &windows);

} // namespace velk
