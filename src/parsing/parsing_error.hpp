/*
 * Gives the parsers one closed set of failure reasons and a fixed English text for each, held in
 * string literals so that the returned view never dangles.
 */
#pragma once
#include <string_view>

namespace velk {

enum class ParsingError {
    InvalidParameters,
    UnexpectedLength,
    InvalidChannel,
    InvalidWindowLabel,
    MissingData,
    UnsupportedModel,
    Unknown,
};

constexpr std::string_view display(ParsingError error) {
    // Without a default label, compilers can warn when a new enumerator has no text here.
    switch (error) {
    case ParsingError::InvalidParameters: return "provided parameters are invalid";
    case ParsingError::UnexpectedLength: return "unexpected length of data";
    case ParsingError::InvalidChannel: return "invalid channel number";
    case ParsingError::InvalidWindowLabel: return "invalid window label";
    case ParsingError::MissingData: return "required data missing when parsing";
    case ParsingError::UnsupportedModel: return "data is from an unsupported board model";
    case ParsingError::Unknown: break;
    }
    return "unknown";
}

} // namespace velk
