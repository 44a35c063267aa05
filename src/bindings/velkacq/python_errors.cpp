/*
 * Turns the core library's error values into Python exceptions and throws them through nanobind.
 * An acquisition error is first mapped to a type and a message, so that a single read and a batch
 * read share that mapping and differ only in the index added at the end. The other errors build
 * their text in place, and decode errors append the geometry used for reading. Each path ends in
 * raise, which sets the interpreter's error and throws, so callers must hold the GIL.
 */
#include "bindings/velkacq/python_errors.hpp"

#include "parsing/board_model.hpp"

namespace velk::py {
namespace {

// If creation fails, the slot stays null and the interpreter's error travels on in python_error,
// so the next call tries again.
PyObject *exception_type(PyObject *&slot, const char *qualified_name) {
    if (!slot) {
        // Python splits the qualified name at its last dot: the part before it becomes the type's
        // __module__, the rest its name.
        slot = PyErr_NewException(qualified_name, PyExc_Exception, nullptr);
        if (!slot) throw nanobind::python_error();
    }
    return slot;
}

} // namespace

PyObject *full_chunk_error_type() {
    // The static keeps the one reference for the life of the process. Handing out the same object
    // each time matters, because an except clause matches by type identity.
    static PyObject *type = nullptr;
    return exception_type(type, "acquisition.FullChunkError");
}
PyObject *metadata_error_type() {
    static PyObject *type = nullptr;
    return exception_type(type, "acquisition.MetadataError");
}
PyObject *parsing_error_type() {
    static PyObject *type = nullptr;
    return exception_type(type, "acquisition.ParsingError");
}
PyObject *export_error_type() {
    static PyObject *type = nullptr;
    return exception_type(type, "acquisition.ExportError");
}

// The error must be set before the throw, since python_error takes over the interpreter's pending
// error when it is constructed.
void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nanobind::python_error();
}

namespace {

// The type is a borrowed pointer, either to a built-in exception or to one of the static slots
// above, so nobody releases it.
struct Exception {
    PyObject *type;
    std::string message;
};

// AccessError is the one kind whose detail reaches the message; the others have fixed texts.
Exception acquisition_exception(const AcquisitionError &error) {
    using Kind = AcquisitionError::Kind;
    switch (error.kind) {
    case Kind::InvalidPath: return {PyExc_FileNotFoundError, "Invalid path"};
    case Kind::AlreadyExists: return {PyExc_FileExistsError, "Acquisition already exists"};
    case Kind::CreationError: return {PyExc_OSError, "Could not create acquisition"};
    case Kind::AccessError: return {PyExc_OSError, "Could not read acquisition: " + error.detail};
    case Kind::IndexOutOfBounds: return {PyExc_IndexError, "Index out of bounds"};
    case Kind::FullChunk: return {full_chunk_error_type(), "Chunk capacity exceeded"};
    case Kind::WriteError: return {PyExc_OSError, "Failed to write data"};
    case Kind::MetadataMissing: return {metadata_error_type(), "Acquisition is missing metadata"};
    case Kind::MetadataAlreadyWritten: return {metadata_error_type(), "Cannot write metadata twice"};
    case Kind::InvalidMetadata: return {PyExc_ValueError, "Invalid metadata"};
    case Kind::NoSuchMiscData: return {PyExc_ValueError, "No such misc data"};
    case Kind::Unknown: break;
    }
    // Reached for Unknown and for a value outside the enumeration. Without a default label, the
    // compiler can warn when a new kind has no case.
    return {PyExc_OSError, "Unknown error"};
}

std::string naming(std::uint64_t index) { return " (index " + std::to_string(index) + ")"; }

} // namespace

void raise_acquisition_error(const AcquisitionError &error) {
    auto [type, message] = acquisition_exception(error);
    raise(type, message);
}

void raise_event_error(const AcquisitionError &error, std::uint64_t index) {
    auto [type, message] = acquisition_exception(error);
    // For a full chunk at event 7 the message reads "Chunk capacity exceeded (index 7)".
    raise(type, message + naming(index));
}

void raise_metadata_error(const MetadataError &error) {
    raise(metadata_error_type(), "Could not process metadata: " + std::string(display(error)));
}

namespace {

std::string read_as(const Params &params) {
    return "model " + params.model + " with channels=" + std::to_string(params.channels) +
           ", windows=" + std::to_string(params.windows) + ", samples=" + std::to_string(params.samples);
}

// What follows the decoder's text: why the model is not read, or what the event was read as.
std::string parsing_detail(ParsingError error, const Params &params, std::optional<std::uint64_t> event_size,
                           std::optional<std::uint64_t> index) {
    // The geometry is left out here, as no decoder took part in reading the event.
    if (error == ParsingError::UnsupportedModel) return ": " + unsupported_model_text(params.model);
    std::string detail = " (";
    if (index) detail += "index " + std::to_string(*index) + "; ";
    // Both conditions are needed: a wrong length whose size is not known falls back to the "read
    // as" wording.
    if (error == ParsingError::UnexpectedLength && event_size) {
        detail += "actual length " + std::to_string(*event_size) + " bytes; expected an event of ";
    } else {
        detail += "read as ";
    }
    return detail + read_as(params) + ")";
}

} // namespace

void raise_parsing_error(ParsingError error, const Params &params, std::optional<std::uint64_t> event_size) {
    raise(parsing_error_type(),
          "Failed to parse event: " + std::string(display(error)) + parsing_detail(error, params, event_size, {}));
}

void raise_batch_error(const BatchError &error, const Params &params, std::optional<std::uint64_t> event_size) {
    switch (error.kind) {
    // No break is needed after this case or the next ones, because the functions they call never
    // return.
    case BatchErrorKind::ReadFailed: raise_event_error(error.read, error.index);
    case BatchErrorKind::DecodeFailed:
        raise(parsing_error_type(), "Failed to parse event: " + std::string(display(error.decode)) +
                                        parsing_detail(error.decode, params, event_size, error.index));
    case BatchErrorKind::ShapeDiffers: {
        const std::string flat = "; layout=\"flat\" reads events of differing shapes";
        // An event reported against itself means that its own channels disagree, so comparing it
        // with another event would mislead.
        if (error.index == error.shape_of) {
            raise(PyExc_ValueError, "the channels of event " + std::to_string(error.index) +
                                        " hold lists of differing lengths, which do not stack" + flat);
        }
        raise(PyExc_ValueError, "event " + std::to_string(error.index) + " does not have the shape of event " +
                                    std::to_string(error.shape_of) + ", the first requested" + flat);
    }
    case BatchErrorKind::CorrectionFailed: break;
    }
    raise(PyExc_ValueError, "Could not correct event: " + std::string(display(error.kind)) + naming(error.index));
}

void raise_export_error(const ExportError &error) {
    using Kind = ExportError::Kind;
    // Only these kinds have their detail shown, and an empty detail adds no trailing colon.
    const bool told = error.kind == Kind::InvalidPath || error.kind == Kind::ParsingError || error.kind == Kind::CsvError;
    raise(export_error_type(),
          "Could not export: " + std::string(display(error)) + (told && !error.detail.empty() ? ": " + error.detail : ""));
}

void raise_pedestals_error(const PedestalsLoadError &error) {
    // The call does not return, so the std::get below is reached only when the variant holds
    // something other than an AcquisitionError.
    if (const auto *read = std::get_if<AcquisitionError>(&error)) raise_acquisition_error(*read);
    raise(PyExc_ValueError, "Could not read pedestals: " + std::get<PedestalsReadError>(error).detail);
}

} // namespace velk::py
