/*
 * Turns an error kind into fixed text in two forms: a readable phrase from one switch and the
 * enumerator's own spelling from the other. Both return views of string literals, so the result
 * stays valid for the whole run and nothing is allocated. A new kind needs a case in each switch.
 */
#include "acquisition/acquisition_error.hpp"

namespace velk {

std::string_view display(AcquisitionErrorKind kind) {
    using Kind = AcquisitionErrorKind;
    // No default label, so a compiler with switch warnings on can point out an enumerator that has
    // no text here.
    switch (kind) {
    case Kind::InvalidPath: return "invalid path";
    case Kind::AlreadyExists: return "already exists";
    case Kind::CreationError: return "cannot create acquisition";
    case Kind::AccessError: return "cannot access some portion of the acquisition";
    case Kind::IndexOutOfBounds: return "bad event index";
    case Kind::FullChunk: return "chunk is full";
    case Kind::WriteError: return "failed to write data";
    case Kind::MetadataMissing: return "metadata must be written before events";
    case Kind::MetadataAlreadyWritten: return "cannot write metadata twice";
    case Kind::InvalidMetadata: return "invalid metadata";
    case Kind::NoSuchMiscData: return "invalid calibration type";
    // Leaves the switch for the final return, which also serves a value outside the enumerators,
    // such as one made by a cast.
    case Kind::Unknown: break;
    }
    return "unknown";
}

std::string_view debug_name(AcquisitionErrorKind kind) {
    using Kind = AcquisitionErrorKind;
    switch (kind) {
    case Kind::InvalidPath: return "InvalidPath";
    case Kind::AlreadyExists: return "AlreadyExists";
    case Kind::CreationError: return "CreationError";
    case Kind::AccessError: return "AccessError";
    case Kind::IndexOutOfBounds: return "IndexOutOfBounds";
    case Kind::FullChunk: return "FullChunk";
    case Kind::WriteError: return "WriteError";
    case Kind::MetadataMissing: return "MetadataMissing";
    case Kind::MetadataAlreadyWritten: return "MetadataAlreadyWritten";
    case Kind::InvalidMetadata: return "InvalidMetadata";
    case Kind::NoSuchMiscData: return "NoSuchMiscData";
    case Kind::Unknown: break;
    }
    return "Unknown";
}

} // namespace velk
