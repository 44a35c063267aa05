#pragma once
// Interpreter callables taken from Python's own modules on first use and kept for the process. A failed
// import leaves the slot empty, raises the interpreter's exception, and is tried again next time.
#include <nanobind/nanobind.h>

#include <span>
#include <string>

namespace velk::py {

nanobind::object yaml_safe_load(const std::string &text);
nanobind::object gzip_decompress(std::span<const std::uint8_t> bytes);
nanobind::object pickle_loads(nanobind::handle data);

} // namespace velk::py
