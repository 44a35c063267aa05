#pragma once
// How a model's file makes its row from its typed pieces: its decoder `parse(raw, params, event)`, whose
// parameter type gives the defaults (`Params::from(geometry, extra)`) and whose event type gives the
// timing kind (Waveforms, EventTimed or WindowTimed: the row cannot say otherwise); its slot decoder
// `slots(raw, params, shape, slots)` if it has one; its joiner if it sends fragments. The file defines
// its row as `extern constexpr ModelRow name_row = model_row<parse, slots>("name", joiner);`.
#include "parsing/board_model.hpp"

#include <type_traits>

namespace velk {
namespace model_row_detail {

template <class Parse> struct Decoder;
template <class Params, class Event>
struct Decoder<Result<void, ParsingError> (*)(RawEvent, const Params &, Event &)> {
    using params = Params;
    using event = Event;
};

template <class Event> constexpr EventTiming timing_of() {
    if constexpr (std::is_base_of_v<WindowTimed, Event>) {
        return EventTiming::PerWindow;
    } else if constexpr (std::is_base_of_v<EventTimed, Event>) {
        return EventTiming::PerEvent;
    } else {
        static_assert(std::is_base_of_v<Waveforms, Event>, "a model's event is Waveforms, EventTimed or WindowTimed");
        return EventTiming::None;
    }
}

template <class Params> ModelParams params_for(const BoardGeometry &geometry, ExtraValues extra) {
    return ModelParams::of(Params::from(geometry, extra));
}

// The model's own event borrows the lists of `decoded` for the decoder to fill, and hands them back
// whether it succeeds or not, so that their memory serves the next event.
template <auto parse> Result<void, ParsingError> decode_as(RawEvent raw, const ModelParams &params, DecodedEvent &decoded) {
    using Event = typename Decoder<decltype(parse)>::event;
    using Params = typename Decoder<decltype(parse)>::params;
    constexpr EventTiming timing = timing_of<Event>();
    Event event;
    static_cast<Waveforms &>(event) = std::move(decoded.waves);
    if constexpr (timing == EventTiming::PerWindow) {
        if (decoded.window_timing) event.timing = std::move(*decoded.window_timing);
    }
    auto parsed = parse(raw, params.as<Params>(), event);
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

template <class Params, auto slots>
bool decode_slots_as(RawEvent raw, const ModelParams &params, const SlotShape &shape, const EventSlots &out) {
    return slots(raw, params.as<Params>(), shape, out);
}

} // namespace model_row_detail

template <auto parse, auto slots = nullptr>
constexpr ModelRow model_row(std::string_view name, FragmentJoinerFactory joiner = nullptr) {
    using Decoder = model_row_detail::Decoder<decltype(parse)>;
    using Params = typename Decoder::params;
    ModelRow row{name,
                 model_row_detail::timing_of<typename Decoder::event>(),
                 joiner,
                 &model_row_detail::params_for<Params>,
                 &model_row_detail::decode_as<parse>,
                 nullptr};
    if constexpr (!std::is_null_pointer_v<decltype(slots)>) {
        static_assert(std::is_invocable_r_v<bool, decltype(slots), RawEvent, const Params &, const SlotShape &,
                                            const EventSlots &>,
                      "a slot decoder reads the parameters its model's decoder reads");
        row.decode_slots = &model_row_detail::decode_slots_as<Params, slots>;
    }
    return row;
}

} // namespace velk
