#pragma once
// Conversion of Python arguments; a value of the wrong kind raises TypeError naming the parameter.
#include "bulk/decoded_batch.hpp"
#include "bulk/event_selection.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace velk::py {

// A str or any path-like object.
std::filesystem::path path_argument(nanobind::handle value, const char *function, const char *parameter);
// A non-negative int that fits in 64 bits; a negative one raises OverflowError.
std::uint64_t index_argument(nanobind::handle value, const char *function, const char *parameter);
// A sequence of non-negative ints; a str is refused.
std::vector<std::uint64_t> indices_argument(nanobind::handle value, const char *function, const char *parameter);
// The same, also taking a range or a slice without making its ints, and a one-dimensional array of
// integers (any object with the buffer interface, such as a numpy array); negative values raise
// OverflowError (a slice's count from the end).
EventSelection event_selection_argument(nanobind::handle value, const char *function, const char *parameter);
// "stacked" or "flat".
BatchLayout layout_argument(nanobind::handle value, const char *function);
bool bool_argument(nanobind::handle value, const char *function, const char *parameter);

// The path as Python shows it: decoded with the file-system encoding.
nanobind::str path_to_str(const std::filesystem::path &path);

} // namespace velk::py
