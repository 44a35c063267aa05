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

Result<Brevanv3Event, ParsingError> parse_brevanv3(RawEvent raw, const Brevanv3Params &params);
Result<Tiskv3Event, ParsingError> parse_tiskv3(RawEvent raw, const Tiskv3Params &params);
Result<Pelmv2Event, ParsingError> parse_pelmv2(RawEvent raw, const Tiskv3Params &params);
Result<PelmixEvent, ParsingError> parse_pelmix(RawEvent raw, const PelmixParams &params);
Result<Sarnelv1Event, ParsingError> parse_sarnelv1(RawEvent raw, const Sarnelv1Params &params);
Result<Dovrelv1Event, ParsingError> parse_dovrel(RawEvent raw, const DovrelParams &params);

// The uniform decoding interface: `ParseInto<Event>::parse_into(raw, params)`, `Params` being the typed
// parameters the event's decoder reads.
template <class Event> struct ParseInto;
template <> struct ParseInto<Brevanv3Event> {
    using Params = Brevanv3Params;
    static auto parse_into(RawEvent raw, const Params &params) { return parse_brevanv3(raw, params); }
};
template <> struct ParseInto<Tiskv3Event> {
    using Params = Tiskv3Params;
    static auto parse_into(RawEvent raw, const Params &params) { return parse_tiskv3(raw, params); }
};
template <> struct ParseInto<Pelmv2Event> {
    using Params = Tiskv3Params;
    static auto parse_into(RawEvent raw, const Params &params) { return parse_pelmv2(raw, params); }
};
template <> struct ParseInto<PelmixEvent> {
    using Params = PelmixParams;
    static auto parse_into(RawEvent raw, const Params &params) { return parse_pelmix(raw, params); }
};
template <> struct ParseInto<Sarnelv1Event> {
    using Params = Sarnelv1Params;
    static auto parse_into(RawEvent raw, const Params &params) { return parse_sarnelv1(raw, params); }
};
template <> struct ParseInto<Dovrelv1Event> {
    using Params = DovrelParams;
    static auto parse_into(RawEvent raw, const Params &params) { return parse_dovrel(raw, params); }
};

} // namespace velk
