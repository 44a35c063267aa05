#include "parsing/board_model.hpp"

namespace velk {
namespace {

template <class Event> Result<DecodedEvent, ParsingError> decode_as(RawEvent raw, const Params &params) {
    auto parsed = ParseInto<Event>::parse_into(raw, params);
    if (!parsed) return fail(parsed.error());
    Event &event = parsed.value();
    DecodedEvent decoded{std::move(static_cast<Waveforms &>(event)), std::nullopt};
    if constexpr (std::is_same_v<Event, Sarnelv1Event>) decoded.window_timing = std::move(event.timing);
    return decoded;
}

} // namespace

std::optional<BoardModel> board_model_from_name(std::string_view model) {
    if (model == "brevanv3") return BoardModel::Brevanv3;
    if (model == "tiskv3") return BoardModel::Tiskv3;
    if (model == "pelmv2") return BoardModel::Pelmv2;
    if (model == "pelmix_pelm" || model == "pelmix_tisk") return BoardModel::Pelmix;
    if (model == "sarnelv1_evalr2") return BoardModel::Sarnelv1;
    if (model == "dovrel") return BoardModel::Dovrel;
    return std::nullopt;
}

Result<DecodedEvent, ParsingError> decode_event(BoardModel model, RawEvent raw, const Params &params) {
    switch (model) {
    case BoardModel::Brevanv3: return decode_as<Brevanv3Event>(raw, params);
    case BoardModel::Tiskv3: return decode_as<Tiskv3Event>(raw, params);
    case BoardModel::Pelmv2: return decode_as<Pelmv2Event>(raw, params);
    case BoardModel::Pelmix: return decode_as<PelmixEvent>(raw, params);
    case BoardModel::Sarnelv1: return decode_as<Sarnelv1Event>(raw, params);
    case BoardModel::Dovrel: return decode_as<Dovrelv1Event>(raw, params);
    }
    return fail(ParsingError::Unknown);
}

Result<DecodedEvent, ParsingError> decode_event(RawEvent raw, const Params &params) {
    auto model = board_model_from_name(params.model);
    if (!model) return fail(ParsingError::UnsupportedModel);
    return decode_event(*model, raw, params);
}

} // namespace velk
