#pragma once
// One decoder per board model. Each turns one raw event into per-channel waveforms or a ParsingError;
// none of them reads outside the event, whatever its bytes and parameters.
#include "common/result.hpp"
#include "parsing/board_params.hpp"
#include "parsing/events.hpp"
#include "parsing/parsing_error.hpp"

#include <cstdint>
#include <span>

namespace velk {

using RawEvent = std::span<const std::uint8_t>;

// Each decoder fills a caller's event, which may hold an earlier event: its lists are emptied first and
// their memory reused. After a failure the event holds a partial decode, to be discarded.
Result<void, ParsingError> parse_brevanv3(RawEvent raw, const Brevanv3Params &params, Brevanv3Event &event);
Result<void, ParsingError> parse_tiskv3(RawEvent raw, const Tiskv3Params &params, Tiskv3Event &event);
Result<void, ParsingError> parse_pelmv2(RawEvent raw, const Tiskv3Params &params, Pelmv2Event &event);
Result<void, ParsingError> parse_pelmix(RawEvent raw, const PelmixParams &params, PelmixEvent &event);
Result<void, ParsingError> parse_sarnelv1(RawEvent raw, const Sarnelv1Params &params, Sarnelv1Event &event);
Result<void, ParsingError> parse_dovrel(RawEvent raw, const DovrelParams &params, Dovrelv1Event &event);

// The uniform decoding interface: `ParseInto<Event>::parse_into(raw, params, event)`, `Params` being the
// typed parameters the event's decoder reads.
template <class Event> struct ParseInto;
template <> struct ParseInto<Brevanv3Event> {
    using Params = Brevanv3Params;
    static auto parse_into(RawEvent raw, const Params &params, Brevanv3Event &event) {
        return parse_brevanv3(raw, params, event);
    }
};
template <> struct ParseInto<Tiskv3Event> {
    using Params = Tiskv3Params;
    static auto parse_into(RawEvent raw, const Params &params, Tiskv3Event &event) {
        return parse_tiskv3(raw, params, event);
    }
};
template <> struct ParseInto<Pelmv2Event> {
    using Params = Tiskv3Params;
    static auto parse_into(RawEvent raw, const Params &params, Pelmv2Event &event) {
        return parse_pelmv2(raw, params, event);
    }
};
template <> struct ParseInto<PelmixEvent> {
    using Params = PelmixParams;
    static auto parse_into(RawEvent raw, const Params &params, PelmixEvent &event) {
        return parse_pelmix(raw, params, event);
    }
};
template <> struct ParseInto<Sarnelv1Event> {
    using Params = Sarnelv1Params;
    static auto parse_into(RawEvent raw, const Params &params, Sarnelv1Event &event) {
        return parse_sarnelv1(raw, params, event);
    }
};
template <> struct ParseInto<Dovrelv1Event> {
    using Params = DovrelParams;
    static auto parse_into(RawEvent raw, const Params &params, Dovrelv1Event &event) {
        return parse_dovrel(raw, params, event);
    }
};

// One event on its own, in an event of its own.
template <class Event>
Result<Event, ParsingError> parse_new(RawEvent raw, const typename ParseInto<Event>::Params &params) {
    Event event;
    if (auto parsed = ParseInto<Event>::parse_into(raw, params, event); !parsed) return fail(parsed.error());
    return event;
}

inline Result<Brevanv3Event, ParsingError> parse_brevanv3(RawEvent raw, const Brevanv3Params &params) {
    return parse_new<Brevanv3Event>(raw, params);
}
inline Result<Tiskv3Event, ParsingError> parse_tiskv3(RawEvent raw, const Tiskv3Params &params) {
    return parse_new<Tiskv3Event>(raw, params);
}
inline Result<Pelmv2Event, ParsingError> parse_pelmv2(RawEvent raw, const Tiskv3Params &params) {
    return parse_new<Pelmv2Event>(raw, params);
}
inline Result<PelmixEvent, ParsingError> parse_pelmix(RawEvent raw, const PelmixParams &params) {
    return parse_new<PelmixEvent>(raw, params);
}
inline Result<Sarnelv1Event, ParsingError> parse_sarnelv1(RawEvent raw, const Sarnelv1Params &params) {
    return parse_new<Sarnelv1Event>(raw, params);
}
inline Result<Dovrelv1Event, ParsingError> parse_dovrel(RawEvent raw, const DovrelParams &params) {
    return parse_new<Dovrelv1Event>(raw, params);
}

} // namespace velk
