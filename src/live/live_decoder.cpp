/*
 * Turns the raw bytes of an event into waves, using board parameters taken from the output's
 * metadata. prepare fills the members and decode and failure_text only read them, so prepare has
 * to come first and must not overlap with them. A step that fails in prepare leaves its member and
 * the later ones empty, and decode then refuses the event or returns it uncorrected.
 */
#include "live/live_decoder.hpp"

#include "acquisition/acquisition.hpp"
#include "acquisition/acquisition_names.hpp"
#include "export/board_params_of.hpp"
#include "export/export_pedestals.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

namespace velk {

void LiveDecoder::prepare(const std::filesystem::path &root, const std::string &output) {
    std::error_code error;
    const auto metadata_path = root / output / "metadata.yml";
    // When the file is missing, the time is the library's error value and the size 0. That too is
    // an identity: later calls return early until the file appears and its time differs.
    Identity identity{output, std::filesystem::last_write_time(metadata_path, error), 0};
    if (!error) identity.size = std::filesystem::file_size(metadata_path, error);
    if (loaded_ == identity) return;
    // Set before loading, so that a load that fails is not repeated until the file changes. The
    // resets keep an early return from leaving the previous output's values behind.
    loaded_ = identity;
    board_.reset();
    metadata_model_.reset();
    corrections_.reset();
    sample_period_ns_.reset();
    auto acquisition = open_in_root(root, output);
    if (!acquisition) return;
    auto metadata = acquisition->metadata();
    if (!metadata) return;
    // Kept before the board lookup, so that a model no decoder knows can still be named.
    metadata_model_ = metadata->params.model;
    auto board = board_params_of(metadata->params);
    if (!board) return;
    board_ = *board;
    if (const auto *period = metadata->params.find_extra("sample_period_ns"); period && period->IsScalar()) {
        try {
            if (const auto value = period->as<double>(); value > 0) sample_period_ns_ = value;
        } catch (const YAML::Exception &) {
        }
    }
    // As an export does: without a readable table the raw samples are shown.
    auto prepared = export_corrections(*acquisition, board->geometry, true);
    if (prepared.corrections.pedestals_table) corrections_ = std::move(prepared.corrections);
}

Result<LiveDecoded, ParsingError> LiveDecoder::decode(std::span<const std::uint8_t> bytes) const {
    if (!board_) return fail(ParsingError::UnsupportedModel);
    // For an event of 100 bytes, 50 channels or 50 samples pass and 51 do not. This comes before
    // decode_event, which works from the same geometry.
    const auto &geometry = board_->geometry;
    // Each channel and each sample takes at least two bytes of an event.
    if (geometry.channels > bytes.size() / 2 || geometry.samples > bytes.size() / 2 || geometry.windows > 65536) {
        return fail(ParsingError::UnexpectedLength);
    }
    auto decoded = decode_event(bytes, *board_);
    if (!decoded) return fail(decoded.error());
    // Corrects the waves in place, so after a failure they are not reused.
    if (corrections_ && corrections_->apply(decoded->waves).ok()) return LiveDecoded{std::move(*decoded), true};
    if (corrections_) {
        // A table that does not cover this event: shown as it was recorded.
        decoded = decode_event(bytes, *board_);
        if (!decoded) return fail(decoded.error());
    }
    return LiveDecoded{std::move(*decoded), false};
}

} // namespace velk

namespace velk {

std::string LiveDecoder::failure_text(ParsingError error, std::size_t event_size) const {
    if (!board_) return std::string(display(error));
    const auto &geometry = board_->geometry;
    const auto read_as = fmt::format("{} with channels={}, windows={}, samples={} (the output's metadata)",
                                     board_->model->name, geometry.channels, geometry.windows, geometry.samples);
    if (error == ParsingError::UnexpectedLength) {
        return fmt::format("{}: actual length {} bytes; expected an event of {}", display(error), event_size, read_as);
    }
    return fmt::format("{} (read as {})", display(error), read_as);
}

} // namespace velk
