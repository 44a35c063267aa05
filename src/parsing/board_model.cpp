#include "parsing/board_model.hpp"

#include "parsing/model_rows.hpp"

#include "common/utf8.hpp"

#include <array>

namespace velk {
namespace {

// Made at first use, so that no table of another file's rows is read before it is made.
const std::array<ModelTraits, 7> &models() {
    static const std::array<ModelTraits, 7> table{brevanv3_row(),    tiskv3_row(),   pelmv2_row(), pelmix_pelm_row(),
                                                  pelmix_tisk_row(), sarnelv1_row(), dovrel_row()};
    return table;
}

} // namespace

std::span<const ModelTraits> supported_models() { return models(); }

std::string supported_model_names() {
    std::string names;
    for (const auto &traits : models()) {
        if (!names.empty()) names += ", ";
        names += traits.name;
    }
    return names;
}

std::string unsupported_model_text(std::string_view name) {
    return "no decoder knows the model " + quoted_excerpt(name) + " (model names are exact and case-sensitive); supported models: " + supported_model_names();
}

const ModelTraits *find_model(std::string_view name) {
    for (const auto &traits : models()) {
        if (traits.name == name) return &traits;
    }
    return nullptr;
}

std::optional<BoardModel> board_model_from_name(std::string_view name) {
    const ModelTraits *traits = find_model(name);
    if (!traits) return std::nullopt;
    return traits->model;
}

bool joins_fragments(std::string_view name) {
    const ModelTraits *traits = find_model(name);
    return traits && traits->joiner;
}

std::unique_ptr<FragmentJoiner> fragment_joiner(std::string_view name, std::size_t max_event_size) {
    const ModelTraits *traits = find_model(name);
    if (!traits || !traits->joiner) return nullptr;
    return traits->joiner(max_event_size);
}

Result<BoardParams, ParsingError> board_params(std::string_view model, const BoardGeometry &geometry,
                                               ExtraValues extra) {
    const ModelTraits *traits = find_model(model);
    if (!traits) return fail(ParsingError::UnsupportedModel);
    return BoardParams{traits, geometry, traits->params(geometry, extra)};
}

Result<DecodedEvent, ParsingError> decode_event(RawEvent raw, const BoardParams &params) {
    DecodedEvent event;
    if (auto decoded = decode_event_into(raw, params, event); !decoded) return fail(decoded.error());
    return event;
}

Result<void, ParsingError> decode_event_into(RawEvent raw, const BoardParams &params, DecodedEvent &event) {
    return params.traits->decode(raw, params.decoder, event);
}

} // namespace velk
