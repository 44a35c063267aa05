/*
 * Finds a model's row by name in the table and passes joining, parameter making and decoding on to
 * the functions that row holds. An acquisition resolves its name once into `BoardParams`, and its
 * events are then decoded through that row without another lookup.
 */
#include "parsing/board_model.hpp"

#include "common/utf8.hpp"

namespace velk {

std::string supported_model_names() {
    std::string names;
    for (const ModelRow *model : supported_models()) {
        if (!names.empty()) names += ", ";
        names += model->name;
    }
    return names;
}

std::string unsupported_model_text(std::string_view name) {
    return "no decoder knows the model " + quoted_excerpt(name) + " (model names are exact and case-sensitive); supported models: " + supported_model_names();
}

const ModelRow *find_model(std::string_view name) {
    for (const ModelRow *model : supported_models()) {
        if (model->name == name) return model;
    }
    return nullptr;
}

std::unique_ptr<FragmentJoiner> fragment_joiner(std::string_view name, std::size_t max_event_size) {
    const ModelRow *model = find_model(name);
    // Null covers both an unknown model and one without fragments; `find_model` tells them apart.
    if (!model || !model->joiner) return nullptr;
    return model->joiner(max_event_size);
}

BoardParams board_params(const ModelRow &model, const BoardGeometry &geometry, ExtraValues extra) {
    // Stores the row's address, so the row must outlive the parameters.
    return BoardParams{&model, geometry, model.params(geometry, extra)};
}

Result<BoardParams, ParsingError> board_params(std::string_view model, const BoardGeometry &geometry,
                                               ExtraValues extra) {
    const ModelRow *row = find_model(model);
    if (!row) return fail(ParsingError::UnsupportedModel);
    return board_params(*row, geometry, extra);
}

Result<DecodedEvent, ParsingError> decode_event(RawEvent raw, const BoardParams &params) {
    DecodedEvent event;
    // On failure the partly filled event is dropped and only the error goes back.
    if (auto decoded = decode_event_into(raw, params, event); !decoded) return fail(decoded.error());
    return event;
}

Result<void, ParsingError> decode_event_into(RawEvent raw, const BoardParams &params, DecodedEvent &event) {
    // `params.decoder` must have been made by this same row: the decoder reads it as its own type
    // through an unchecked cast.
    return params.model->decode(raw, params.decoder, event);
}

} // namespace velk
