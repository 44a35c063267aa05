/*
 * Turns the parameters stored with an acquisition into the plain values and typed board parameters
 * that decoding takes.
 */
#include "export/board_params_of.hpp"

namespace velk {

BoardGeometry board_geometry_of(const Params &params) { return {params.channels, params.windows, params.samples}; }

std::vector<ExtraValue> extra_values_of(const Params &params) {
    std::vector<ExtraValue> values;
    for (const auto &entry : params.extra) {
        if (!entry.key.IsScalar()) continue;
        ExtraValue value{entry.key.Scalar(), yaml_unsigned(entry.value), std::nullopt};
        // A value that is not a scalar keeps its entry, without text; a key that is not one drops
        // the entry.
        if (entry.value.IsScalar()) value.text = entry.value.Scalar();
        values.push_back(std::move(value));
    }
    return values;
}

Result<BoardParams, ParsingError> board_params_of(const Params &params) {
    return board_params(params.model, board_geometry_of(params), extra_values_of(params));
}

} // namespace velk
