#include "bindings/velkacq/python_errors.hpp"

namespace velk::py {
namespace {

PyObject *exception_type(PyObject *&slot, const char *qualified_name) {
    if (!slot) {
        slot = PyErr_NewException(qualified_name, PyExc_Exception, nullptr);
        if (!slot) throw nanobind::python_error();
    }
    return slot;
}

} // namespace

PyObject *full_chunk_error_type() {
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

void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nanobind::python_error();
}

void raise_acquisition_error(const AcquisitionError &error) {
    using Kind = AcquisitionError::Kind;
    switch (error.kind) {
    case Kind::InvalidPath: raise(PyExc_FileNotFoundError, "Invalid path");
    case Kind::AlreadyExists: raise(PyExc_FileExistsError, "Acquisition already exists");
    case Kind::CreationError: raise(PyExc_OSError, "Could not create acquisition");
    case Kind::AccessError: raise(PyExc_OSError, "Could not read acquisition: " + error.detail);
    case Kind::IndexOutOfBounds: raise(PyExc_IndexError, "Index out of bounds");
    case Kind::FullChunk: raise(full_chunk_error_type(), "Chunk capacity exceeded");
    case Kind::WriteError: raise(PyExc_OSError, "Failed to write data");
    case Kind::MetadataMissing: raise(metadata_error_type(), "Acquisition is missing metadata");
    case Kind::MetadataAlreadyWritten: raise(metadata_error_type(), "Cannot write metadata twice");
    case Kind::InvalidMetadata: raise(PyExc_ValueError, "Invalid metadata");
    case Kind::NoSuchMiscData: raise(PyExc_ValueError, "No such misc data");
    case Kind::Unknown: break;
    }
    raise(PyExc_OSError, "Unknown error");
}

void raise_metadata_error(const MetadataError &error) {
    raise(metadata_error_type(), "Could not process metadata: " + std::string(error.display()));
}

void raise_parsing_error(ParsingError error) {
    raise(parsing_error_type(), "Failed to parse event: " + std::string(display(error)));
}

void raise_export_error(const ExportError &error) {
    raise(export_error_type(), "Could not export: " + std::string(error.display()));
}

} // namespace velk::py
