#pragma once
// Choosing the decoder by the exact model name recorded in an acquisition's parameters.
#include "acquisition/metadata.hpp"
#include "common/result.hpp"
#include "parsing/decoders.hpp"

#include <optional>
#include <string_view>

namespace velk {

enum class BoardModel { Brevanv3, Tiskv3, Pelmv2, Pelmix, Sarnelv1, Dovrel };

// Exact, case-sensitive; nothing for a model no decoder knows.
std::optional<BoardModel> board_model_from_name(std::string_view model);

// Decodes one event with the decoder of `model`.
Result<DecodedEvent, ParsingError> decode_event(BoardModel model, RawEvent raw, const Params &params);

// Decodes one event with the decoder named by `params.model`; `UnsupportedModel` for any other name.
Result<DecodedEvent, ParsingError> decode_event(RawEvent raw, const Params &params);

} // namespace velk
