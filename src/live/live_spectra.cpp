/*
 * Reduces decoded waveforms to per-channel histograms in two steps: `channel_pulses` turns one
 * event into a few numbers per channel and touches no shared state, then `fill` adds those numbers
 * to the histograms, creating them as channels appear. `json` reports both, next to the share of
 * stored events they cover. `LiveSpectra` takes no lock itself, so a caller that shares it between
 * threads must serialise filling, resetting and reading. The pulses given to `fill` must be made
 * with the windows of the settings in force, or one histogram mixes two definitions.
 */
#include "live/live_spectra.hpp"

#include <boost/json/array.hpp>

namespace velk {
namespace json = boost::json;

namespace {

// The most channels a live view keeps spectra for; the decoder bounds them by the event already.
constexpr std::size_t max_channels = 1024;

json::object range_json(const HistogramRange &range) {
    return {{"bins", range.bins}, {"low", range.low}, {"high", range.high}};
}

} // namespace

LiveSpectra::LiveSpectra(SpectraSettings settings) : settings_(settings) {}

void LiveSpectra::reset(SpectraSettings settings) {
    settings_ = settings;
    reset();
}

// Drops the channels instead of zeroing their bins, so that `fill` rebuilds them with the ranges
// of the current settings. Both counters restart together, which keeps the fraction about one
// period.
void LiveSpectra::reset() {
    channels_.clear();
    histogrammed_ = stored_ = 0;
}

void LiveSpectra::start_output(std::optional<std::string> output) {
    output_ = std::move(output);
    reset();
}

std::vector<ChannelPulse> channel_pulses(const Waveforms &waves, const PulseWindows &windows) {
    std::vector<ChannelPulse> pulses;
    const auto channels = std::min(waves.data.size(), max_channels);
    pulses.reserve(channels);
    // An empty waveform still takes its place in the list, because the index in `pulses` is the
    // channel number that `fill` relies on.
    for (std::size_t c = 0; c < channels; ++c) pulses.push_back({pulse_features(waves.data[c], windows), waves.data[c].size()});
    return pulses;
}

void LiveSpectra::fill(const std::vector<ChannelPulse> &pulses) {
    // Channels are only added here: an event with fewer channels than an earlier one leaves the
    // remaining histograms as they are.
    for (std::size_t c = channels_.size(); c < pulses.size(); ++c) {
        auto peak_range = settings_.peak_position;
        // An empty range means one derived from this channel's waveform: 1000 samples give bins
        // over 0 to 1000, one per sample unless `max_histogram_bins` is lower, which makes them
        // wider. The range then holds until the next reset.
        if (peak_range.high <= peak_range.low) {
            const auto samples = std::max<std::size_t>(1, pulses[c].samples);
            peak_range = {static_cast<std::uint32_t>(std::min<std::size_t>(samples, max_histogram_bins)), 0,
                          static_cast<double>(samples)};
        }
        channels_.push_back({Histogram(settings_.amplitude), Histogram(settings_.integral), Histogram(peak_range), 0});
    }
    for (std::size_t c = 0; c < pulses.size(); ++c) {
        const auto &features = pulses[c].features;
        if (!features) continue;
        auto &spectra = channels_[c];
        spectra.amplitude.fill(features->amplitude);
        spectra.integral.fill(features->integral);
        spectra.peak_position.fill(features->peak_position);
        if (features->amplitude >= settings_.threshold) ++spectra.above_threshold;
    }
    // Counts events, not pulses: an event whose channels were all empty counts too.
    ++histogrammed_;
}

std::vector<std::uint64_t> LiveSpectra::above_threshold() const {
    std::vector<std::uint64_t> counts;
    for (const auto &channel : channels_) counts.push_back(channel.above_threshold);
    return counts;
}

json::object LiveSpectra::json() const {
    json::array channels;
    for (std::size_t c = 0; c < channels_.size(); ++c) {
        const auto &spectra = channels_[c];
        channels.emplace_back(json::object{{"channel", c},
                                           {"amplitude", spectra.amplitude.json()},
                                           {"integral", spectra.integral.json()},
                                           {"peak_position", spectra.peak_position.json()},
                                           {"above_threshold", spectra.above_threshold}});
    }
    json::object settings{{"amplitude", range_json(settings_.amplitude)},
                          {"integral", range_json(settings_.integral)},
                          {"baseline_samples", settings_.windows.baseline_samples},
                          {"integral_start", settings_.windows.integral_start},
                          {"integral_length", settings_.windows.integral_length},
                          {"threshold", settings_.threshold}};
    // A derived range can differ between channels, so the settings show one only when it was set
    // explicitly.
    if (settings_.peak_position.high > settings_.peak_position.low) {
        settings["peak_position"] = range_json(settings_.peak_position);
    }
    // With 50 of 200 stored events histogrammed this is 0.25, and with nothing stored it is 0
    // instead of a division by zero.
    const double fraction = stored_ > 0 ? static_cast<double>(histogrammed_) / static_cast<double>(stored_) : 0.0;
    return {{"output", output_ ? json::value(*output_) : json::value(nullptr)},
            {"events_stored", stored_},
            {"events_histogrammed", histogrammed_},
            {"fraction_histogrammed", std::min(1.0, fraction)},
            {"settings", std::move(settings)},
            {"channels", std::move(channels)}};
}

} // namespace velk
