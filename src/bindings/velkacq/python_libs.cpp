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
Slot GZIP_DECOMPRESS{"gzip", "decompress"};
Slot PICKLE_LOADS{"pickle", "loads"};

} // namespace

nb::object yaml_safe_load(const std::string &text) {
    return YAML_SAFE_LOAD.get()(nb::str(text.data(), text.size()));
}

nb::object gzip_decompress(std::span<const std::uint8_t> bytes) {
    nb::handle decompress = GZIP_DECOMPRESS.get();
    return decompress(nb::bytes(bytes.data(), bytes.size()));
}

nb::object pickle_loads(nb::handle data) { return PICKLE_LOADS.get()(data); }

} // namespace velk::py
