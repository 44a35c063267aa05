#include "parsing/board_model.hpp"

#include <iterator>

namespace velk {
namespace {

template <class Event> DecoderParams params_for(const BoardGeometry &geometry, ExtraValues extra) {
    return ParseInto<Event>::Params::from(geometry, extra);
}

// The model's own event borrows the lists of `decoded` for the decoder to fill, and hands them back
// whether it succeeds or not, so that their memory serves the next event.
template <class Event>
Result<void, ParsingError> decode_as(RawEvent raw, const DecoderParams &params, DecodedEvent &decoded) {
    constexpr bool window_timing = requires(Event event) { event.timing.front(); };
    Event event;
    static_cast<Waveforms &>(event) = std::move(decoded.waves);
    if constexpr (window_timing) {
        if (decoded.window_timing) event.timing = std::move(*decoded.window_timing);
    }
    const auto &typed = std::get<typename ParseInto<Event>::Params>(params);
    auto parsed = ParseInto<Event>::parse_into(raw, typed, event);
    decoded.waves = std::move(static_cast<Waveforms &>(event));
    decoded.window_timing.reset();
    decoded.event_timing.reset();
    if constexpr (window_timing) {
        decoded.window_timing = std::move(event.timing);
    } else if constexpr (std::is_base_of_v<Tiskv3Event, Event>) {
        decoded.event_timing = event.timing;
    }
    return parsed;
}

template <class Event>
constexpr ModelTraits model(std::string_view name, BoardModel board, bool joins_fragments, EventTiming timing) {
    return {name, board, joins_fragments, timing, &params_for<Event>, &decode_as<Event>};
}

constexpr ModelTraits models[] = {
    model<Brevanv3Event>("brevanv3", BoardModel::Brevanv3, false, EventTiming::None),
    model<Tiskv3Event>("tiskv3", BoardModel::Tiskv3, false, EventTiming::PerEvent),
    model<Pelmv2Event>("pelmv2", BoardModel::Pelmv2, false, EventTiming::PerEvent),
    model<PelmixEvent>("pelmix_pelm", BoardModel::Pelmix, false, EventTiming::None),
    model<PelmixEvent>("pelmix_tisk", BoardModel::Pelmix, false, EventTiming::None),
    model<Sarnelv1Event>("sarnelv1_evalr2", BoardModel::Sarnelv1, true, EventTiming::PerWindow),
    model<Dovrelv1Event>("dovrel", BoardModel::Dovrel, false, EventTiming::None),
};

} // namespace

std::span<const ModelTraits> supported_models() { return models; }

const ModelTraits *find_model(std::string_view name) {
    for (const auto &traits : models) {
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
    return traits && traits->joins_fragments;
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
