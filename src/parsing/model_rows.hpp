#pragma once
// The rows of the model table, one per model name, each made by its model's file from its typed pieces:
// the defaults (`Params::from`), the decoder, and for a model that sends fragments its joiner. The timing
// kind follows from the model's event type, so that the row cannot say otherwise.
#include "parsing/board_model.hpp"

#include <concepts>
#include <cstdint>
#include <type_traits>

namespace velk {

ModelTraits brevanv3_row();
ModelTraits tiskv3_row();
ModelTraits pelmv2_row();
ModelTraits pelmix_pelm_row();
ModelTraits pelmix_tisk_row();
ModelTraits sarnelv1_row();
ModelTraits dovrel_row();

namespace model_row_detail {

template <class Event> constexpr EventTiming timing_of() {
    if constexpr (requires(Event event) { event.timing.front().front(); }) {
        return EventTiming::PerWindow;
    } else if constexpr (requires(Event event) { { event.timing } -> std::convertible_to<std::uint32_t>; }) {
        return EventTiming::PerEvent;
    } else {
        return EventTiming::None;
    }
}

template <class Params> DecoderParams params_for(const BoardGeometry &geometry, ExtraValues extra) {
    return Params::from(geometry, extra);
}

// The model's own event borrows the lists of `decoded` for the decoder to fill, and hands them back
// whether it succeeds or not, so that their memory serves the next event.
template <class Event, class Params, Result<void, ParsingError> (*parse)(RawEvent, const Params &, Event &)>
Result<void, ParsingError> decode_as(RawEvent raw, const DecoderParams &params, DecodedEvent &decoded) {
    constexpr EventTiming timing = timing_of<Event>();
    Event event;
    static_cast<Waveforms &>(event) = std::move(decoded.waves);
    if constexpr (timing == EventTiming::PerWindow) {
        if (decoded.window_timing) event.timing = std::move(*decoded.window_timing);
    }
    auto parsed = parse(raw, std::get<Params>(params), event);
    decoded.waves = std::move(static_cast<Waveforms &>(event));
    decoded.window_timing.reset();
    decoded.event_timing.reset();
    if constexpr (timing == EventTiming::PerWindow) {
        decoded.window_timing = std::move(event.timing);
    } else if constexpr (timing == EventTiming::PerEvent) {
        decoded.event_timing = event.timing;
    }
    return parsed;
}

} // namespace model_row_detail

using SlotDecoder = bool (*)(RawEvent, const DecoderParams &, const SlotShape &, const EventSlots &);

template <class Event, class Params, Result<void, ParsingError> (*parse)(RawEvent, const Params &, Event &)>
ModelTraits model_row(std::string_view name, BoardModel model, FragmentJoinerFactory joiner = nullptr,
                      SlotDecoder slots = nullptr) {
    return {name,
            model,
            joiner,
            model_row_detail::timing_of<Event>(),
            &model_row_detail::params_for<Params>,
            &model_row_detail::decode_as<Event, Params, parse>,
            slots};
}

} // namespace velk
