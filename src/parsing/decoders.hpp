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

} // namespace velk
