#pragma once
// Per-channel spectra of the events stored into the output: amplitude, integral and peak position
// histograms, and the count of events whose amplitude passes a threshold (the channel's rate). Filled
// from the sample of stored events the storage loop hands on, so they say what fraction they saw.
#include "live/histogram.hpp"
#include "live/pulse_features.hpp"
#include "parsing/events.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk {

struct SpectraSettings {
    HistogramRange amplitude{1024, 0, 4096};
    HistogramRange integral{1024, 0, 65536};
    // Bins over the waveform's samples; the range is set from the first event's length when high is 0.
    HistogramRange peak_position{0, 0, 0};
    PulseWindows windows;
    // Amplitude an event must reach in a channel to count for its rate.
    double threshold = 50;
};

// One channel's pulse in one event, and its waveform's length (the peak position's range).
struct ChannelPulse {
    std::optional<PulseFeatures> features;
    std::size_t samples = 0;
};

// The pulses of every channel of `waves`, at most `max_channels` of them.
std::vector<ChannelPulse> channel_pulses(const Waveforms &waves, const PulseWindows &windows);

struct ChannelSpectra {
    Histogram amplitude, integral, peak_position;
    std::uint64_t above_threshold = 0;
};

class LiveSpectra {
  public:
    explicit LiveSpectra(SpectraSettings settings = {});

    // Starts again under `settings`: every histogram empty.
    void reset(SpectraSettings settings);
    void reset();
    // For a new output: empty, with the settings kept.
    void start_output(std::optional<std::string> output);
    // One event's pulses, as `channel_pulses` gives them.
    void fill(const std::vector<ChannelPulse> &pulses);
    // Events stored into the output since the spectra began, which the fraction histogrammed is of.
    void count_stored(std::uint64_t events) { stored_ += events; }

    const SpectraSettings &settings() const { return settings_; }
    std::uint64_t histogrammed() const { return histogrammed_; }
    // Channel rates need the counts over time: the count of events above threshold per channel.
    std::vector<std::uint64_t> above_threshold() const;
    boost::json::object json() const;

  private:
    SpectraSettings settings_;
    std::optional<std::string> output_;
    std::vector<ChannelSpectra> channels_;
    std::uint64_t histogrammed_ = 0, stored_ = 0;
};

} // namespace velk
