#pragma once
// The one place where library errors become Python exceptions.
#include "acquisition/acquisition_error.hpp"
#include "acquisition/metadata.hpp"
#include "bulk/decoded_batch.hpp"
#include "export/export_error.hpp"
#include "export/export_pedestals.hpp"
#include "parsing/parsing_error.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

namespace velk::py {

// The module's own exception types, created on first use; their module is "acquisition" and they are
// not attributes of the Python module.
PyObject *full_chunk_error_type();
PyObject *metadata_error_type();
PyObject *parsing_error_type();
PyObject *export_error_type();

[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise_acquisition_error(const AcquisitionError &error);
// The same exception a read of the one event gives, its message naming the event.
[[noreturn]] void raise_event_error(const AcquisitionError &error, std::uint64_t index);
[[noreturn]] void raise_metadata_error(const MetadataError &error);
[[noreturn]] void raise_parsing_error(ParsingError error);
[[noreturn]] void raise_batch_error(const BatchError &error);
[[noreturn]] void raise_export_error(const ExportError &error);
[[noreturn]] void raise_pedestals_error(const PedestalsLoadError &error);

} // namespace velk::py
