#pragma once
// Interpreter callables taken from Python's own modules on first use and kept for the process. A failed
// import leaves the slot empty, raises the interpreter's exception, and is tried again next time.
#include <nanobind/nanobind.h>

#include <string>

namespace velk::py {

nanobind::object yaml_safe_load(const std::string &text);

} // namespace velk::py
