#include "bindings/velkacq/arguments.hpp"

#include "bindings/velkacq/python_errors.hpp"

namespace nb = nanobind;

namespace velk::py {
namespace {

[[noreturn]] void wrong_kind(nb::handle value, const char *function, const char *parameter, const char *expected) {
    raise(PyExc_TypeError, std::string(function) + "() argument '" + parameter + "' must be " + expected + ", not " +
                               Py_TYPE(value.ptr())->tp_name);
}

std::uint64_t non_negative(nb::handle value) {
    nb::object number = nb::steal(PyNumber_Index(value.ptr()));
    if (!number.is_valid()) throw nb::python_error();
    unsigned long long converted = PyLong_AsUnsignedLongLong(number.ptr());
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return converted;
}

} // namespace

std::filesystem::path path_argument(nb::handle value, const char *function, const char *parameter) {
    nb::object text = nb::steal(PyOS_FSPath(value.ptr()));
    if (!text.is_valid() || !PyUnicode_Check(text.ptr())) {
        PyErr_Clear();
        wrong_kind(value, function, parameter, "str or os.PathLike");
    }
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    return std::filesystem::path(std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr())));
}

std::uint64_t index_argument(nb::handle value, const char *function, const char *parameter) {
    if (!PyLong_Check(value.ptr())) wrong_kind(value, function, parameter, "int");
    return non_negative(value);
}

std::vector<std::uint64_t> indices_argument(nb::handle value, const char *function, const char *parameter) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
        wrong_kind(value, function, parameter, "a sequence of ints");
    }
    nb::object items = nb::steal(PySequence_Fast(value.ptr(), "indices must be a sequence"));
    if (!items.is_valid()) throw nb::python_error();
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject **elements = PySequence_Fast_ITEMS(items.ptr());
    std::vector<std::uint64_t> indices;
    indices.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!PyIndex_Check(elements[i])) wrong_kind(value, function, parameter, "a sequence of ints");
        indices.push_back(non_negative(elements[i]));
    }
    return indices;
}

bool bool_argument(nb::handle value, const char *function, const char *parameter) {
    if (!PyBool_Check(value.ptr())) wrong_kind(value, function, parameter, "bool");
    return value.ptr() == Py_True;
}

nb::str path_to_str(const std::filesystem::path &path) {
    const std::string &native = path.native();
    return nb::steal<nb::str>(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
}

} // namespace velk::py
