/*
 * Decodes one stored event with the decoder kept between calls and lays out its waveforms as JSON.
 * The decoder must be prepared for the output before it decodes, and since both steps use the same
 * member, calls on one object must not overlap.
 */
#include "live/live_waveform.hpp"

#include <boost/json/array.hpp>

namespace velk {
namespace json = boost::json;

std::optional<json::object> LiveWaveform::decode(const std::filesystem::path &root, const std::string &output,
                                                 const LatestEvent &event) {
    decoder_.prepare(root, output);
    const auto decoded = decoder_.decode(event.bytes.bytes());
    if (!decoded) return std::nullopt;
    json::array channels;
    const auto &waves = decoded->event.waves;
    for (std::size_t c = 0; c < waves.data.size(); ++c) {
        // Skipped channels leave no entry, so each entry carries its own number: with samples in
        // channels 0 and 3 only, the array has two entries, numbered 0 and 3.
        if (waves.data[c].empty()) continue;
        json::array samples, labels;
        samples.reserve(waves.data[c].size());
        for (const float sample : waves.data[c]) samples.emplace_back(static_cast<double>(sample));
        for (const auto label : waves.window_labels[c]) labels.emplace_back(label);
        channels.emplace_back(json::object{{"channel", c}, {"samples", std::move(samples)}, {"window_labels", std::move(labels)}});
    }
    const auto period = decoder_.sample_period_ns();
    return json::object{{"index", event.index},
                        {"model", std::string(decoder_.board()->model->name)},
                        {"pedestals_corrected", decoded->pedestals_corrected},
                        {"sample_period_ns", period ? json::value(*period) : json::value(nullptr)},
                        {"channels", std::move(channels)}};
}

} // namespace velk
