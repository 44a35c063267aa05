/*
 * Parses YAML text with Python's own `yaml.safe_load`, looked up once and then called through a
 * strong reference.
 */
#include "bindings/velkacq/python_libs.hpp"

namespace nb = nanobind;

namespace velk::py {
namespace {

struct Slot {
    const char *module;
    const char *attribute;
    PyObject *callable = nullptr; // a strong reference, kept until the process ends

    nb::handle get() {
        if (!callable) callable = nb::object(nb::module_::import_(module).attr(attribute)).release().ptr();
        return callable;
    }
};

Slot YAML_SAFE_LOAD{"yaml", "safe_load"};

} // namespace

nb::object yaml_safe_load(const std::string &text) {
    // The explicit size keeps text with embedded NULs whole.
    return YAML_SAFE_LOAD.get()(nb::str(text.data(), text.size()));
}

} // namespace velk::py
