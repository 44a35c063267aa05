#pragma once
// The error of the whole acquisition library. Only `AccessError` carries a detail, and the detail shows
// in the debug form alone: the display text is fixed.
#include "common/error.hpp"

#include <string>
#include <string_view>

namespace velk {

enum class AcquisitionErrorKind {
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

std::string_view display(AcquisitionErrorKind kind);
std::string_view debug_name(AcquisitionErrorKind kind);

using AcquisitionError = Error<AcquisitionErrorKind>;

inline AcquisitionError acq_error(AcquisitionErrorKind kind) { return {kind}; }
// What could not be read, for the debug form.
inline AcquisitionError access_error(std::string detail) { return {AcquisitionErrorKind::AccessError, std::move(detail)}; }

} // namespace velk
