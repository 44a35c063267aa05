/*
 * Sorts the ways an export can fail into kinds and gives each kind two texts, a readable phrase
 * and the enumerator's own spelling. Both lookups are constexpr and return views of string
 * literals, so the texts need no allocation and stay valid for the whole run.
 */
#pragma once
#include "common/error.hpp"

#include <string>
#include <string_view>

namespace velk {

enum class ExportErrorKind { InvalidPath, InvalidFormat, InvalidOptions, CsvError, ParsingError, AcquisitionAccess, Stopped, Unknown };

// The detail names the inner failure (the decoder's, the metadata's or the CSV writer's) for logs.
using ExportError = Error<ExportErrorKind>;

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a kind is added.
constexpr std::string_view display(ExportErrorKind kind) {
    switch (kind) {
    case ExportErrorKind::InvalidPath: return "invalid path";
    case ExportErrorKind::InvalidFormat: return "invalid format";
    case ExportErrorKind::InvalidOptions: return "specified options are invalid for the data being exported";
    case ExportErrorKind::CsvError: return "error occurred while exporting as csv";
    case ExportErrorKind::ParsingError: return "error occurred while parsing";
    case ExportErrorKind::AcquisitionAccess: return "error occurred while accessing acquisition";
    case ExportErrorKind::Stopped: return "the export was stopped by its progress callback";
    // Unknown shares the final return with values outside the enumerators.
    case ExportErrorKind::Unknown: break;
    }
    return "unknown";
}

// These strings repeat the enumerators letter for letter, so renaming one means changing its
// string too.
constexpr std::string_view debug_name(ExportErrorKind kind) {
    switch (kind) {
    case ExportErrorKind::InvalidPath: return "InvalidPath";
    case ExportErrorKind::InvalidFormat: return "InvalidFormat";
    case ExportErrorKind::InvalidOptions: return "InvalidOptions";
    case ExportErrorKind::CsvError: return "CsvError";
    case ExportErrorKind::ParsingError: return "ParsingError";
    case ExportErrorKind::AcquisitionAccess: return "AcquisitionAccess";
    case ExportErrorKind::Stopped: return "Stopped";
    case ExportErrorKind::Unknown: break;
    }
    return "Unknown";
}

} // namespace velk
