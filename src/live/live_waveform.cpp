#include "live/live_waveform.hpp"

#include "acquisition/acquisition.hpp"
#include "acquisition/acquisition_names.hpp"
#include "export/board_params_of.hpp"
#include "export/export_pedestals.hpp"

#include <boost/json/array.hpp>

namespace velk {
namespace json = boost::json;

void LiveWaveform::load(const std::filesystem::path &root, const std::string &output) {
    loaded_for_ = output;
    board_.reset();
    corrections_.reset();
    auto acquisition = open_in_root(root, output);
    if (!acquisition) return;
    auto metadata = acquisition->metadata();
    if (!metadata) return;
    auto board = board_params_of(metadata->params);
    if (!board) return;
    board_ = *board;
    // As an export does: without a readable table the raw samples are shown.
    auto prepared = export_corrections(*acquisition, board->geometry, true);
    if (prepared.corrections.pedestals_table) corrections_ = std::move(prepared.corrections);
}

std::optional<json::object> LiveWaveform::decode(const std::filesystem::path &root, const std::string &output,
                                                 const LatestEvent &event) {
    if (loaded_for_ != output) load(root, output);
    if (!board_) return std::nullopt;
    auto decoded = decode_event(event.bytes.bytes(), *board_);
    if (!decoded) return std::nullopt;
    bool corrected = false;
    if (corrections_) corrected = corrections_->apply(decoded->waves).ok();
    if (corrections_ && !corrected) {
        // A table that does not cover this event: show it as it was recorded.
        decoded = decode_event(event.bytes.bytes(), *board_);
        if (!decoded) return std::nullopt;
    }
    json::array channels;
    const auto &waves = decoded->waves;
    for (std::size_t c = 0; c < waves.data.size(); ++c) {
        json::array samples, labels;
        samples.reserve(waves.data[c].size());
        for (const float sample : waves.data[c]) samples.emplace_back(static_cast<double>(sample));
        for (const auto label : waves.window_labels[c]) labels.emplace_back(label);
        channels.emplace_back(json::object{{"channel", c}, {"samples", std::move(samples)}, {"window_labels", std::move(labels)}});
    }
    return json::object{{"index", event.index},
                        {"model", std::string(board_->traits->name)},
                        {"pedestals_corrected", corrected},
                        {"channels", std::move(channels)}};
}

} // namespace velk
