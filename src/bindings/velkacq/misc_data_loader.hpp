#pragma once
// Misc data as Python objects: a gzip-compressed pickle, decompressed up to a size limit and unpickled
// by an unpickler that rebuilds plain values and numpy arrays only, so loading a file never runs code.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace velk::py {

// Raises gzip's and pickle's own exceptions for files they cannot read, ValueError for output past
// `max_size`, and pickle.UnpicklingError naming any global the file refers to beyond the allowed few.
nanobind::object load_misc_data(std::span<const std::uint8_t> bytes, std::size_t max_size);

} // namespace velk::py
