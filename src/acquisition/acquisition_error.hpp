#pragma once
#include <string>
#include <string_view>

namespace velk {

// The error of the whole acquisition library. Only `AccessError` carries a detail, and the detail shows
// in the debug form alone: the display text is fixed.
struct AcquisitionError {
    enum class Kind {
        InvalidPath,
        AlreadyExists,
        CreationError,
        AccessError,
        IndexOutOfBounds,
        FullChunk,
        WriteError,
        MetadataMissing,
        MetadataAlreadyWritten,
        InvalidMetadata,
        NoSuchMiscData,
        Unknown,
    };

    Kind kind = Kind::Unknown;
    std::string detail; // AccessError only

    static AcquisitionError access(std::string detail) { return {Kind::AccessError, std::move(detail)}; }

    std::string_view display() const;
    std::string debug() const;
    friend bool operator==(const AcquisitionError &, const AcquisitionError &) = default;
};

inline AcquisitionError acq_error(AcquisitionError::Kind kind) { return {kind, {}}; }

} // namespace velk
