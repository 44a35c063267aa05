#pragma once
#include "acquisition/metadata.hpp"
#include "parsing/parsing_error.hpp"

#include <string>
#include <string_view>

namespace velk {

struct ExportError {
    enum class Kind { InvalidPath, InvalidFormat, InvalidOptions, CsvError, ParsingError, AcquisitionAccess, Stopped, Unknown };
    Kind kind = Kind::Unknown;
    velk::ParsingError parsing = velk::ParsingError::Unknown; // ParsingError only
    MetadataError metadata{};                                 // AcquisitionAccess only
    std::string csv_detail;                                   // CsvError only: the writer's error

    static ExportError of(Kind kind) { return {kind, {}, {}, {}}; }

    std::string_view display() const {
        switch (kind) {
        case Kind::InvalidPath: return "invalid path";
        case Kind::InvalidFormat: return "invalid format";
        case Kind::InvalidOptions: return "specified options are invalid for the data being exported";
        case Kind::CsvError: return "error occurred while exporting as csv";
        case Kind::ParsingError: return "error occurred while parsing";
        case Kind::AcquisitionAccess: return "error occurred while accessing acquisition";
        case Kind::Stopped: return "the export was stopped by its progress callback";
        case Kind::Unknown: break;
        }
        return "unknown";
    }
};

} // namespace velk
