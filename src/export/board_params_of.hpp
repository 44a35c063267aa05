#pragma once
// Where the acquisition's metadata meets decoding: the stored parameters become typed board parameters.
#include "acquisition/metadata.hpp"
#include "common/result.hpp"
#include "parsing/board_model.hpp"

#include <vector>

namespace velk {

BoardGeometry board_geometry_of(const Params &params);
// The further parameters with scalar keys, in stored order, as plain values.
std::vector<ExtraValue> extra_values_of(const Params &params);
// `UnsupportedModel` for a model no decoder knows.
Result<BoardParams, ParsingError> board_params_of(const Params &params);

} // namespace velk
