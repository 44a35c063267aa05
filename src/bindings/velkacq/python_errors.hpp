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
#include <optional>
#include <string>

namespace velk::py {

// The module's own exception types, created on first use; their module is "acquisition", and the module
// makes them its attributes.
PyObject *full_chunk_error_type();
PyObject *metadata_error_type();
PyObject *parsing_error_type();
PyObject *export_error_type();

[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise_acquisition_error(const AcquisitionError &error);
// The same exception a read of the one event gives, its message naming the event.
[[noreturn]] void raise_event_error(const AcquisitionError &error, std::uint64_t index);
[[noreturn]] void raise_metadata_error(const MetadataError &error);
// A decode failure names the model and geometry the events were read with, the supported models when no
// decoder knows the model, and the event's length (`event_size`, when known) when its length was wrong.
[[noreturn]] void raise_parsing_error(ParsingError error, const Params &params,
                                      std::optional<std::uint64_t> event_size = std::nullopt);
// `event_size`: the length of the event that did not decode, when known.
[[noreturn]] void raise_batch_error(const BatchError &error, const Params &params,
                                    std::optional<std::uint64_t> event_size = std::nullopt);
[[noreturn]] void raise_export_error(const ExportError &error);
[[noreturn]] void raise_pedestals_error(const PedestalsLoadError &error);

} // namespace velk::py
