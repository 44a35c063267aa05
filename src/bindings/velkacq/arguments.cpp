/*
 * Converts Python arguments into C++ values, or raises an error that for a wrong type names the
 * function and parameter. Event selections go through a chain from cheapest to most general:
 * ranges and slices by arithmetic on their ends, integer buffers by copying, and other sequences
 * element by element. The buffer step may decline without an error, and the sequence step then
 * decides.
 */
#include "bindings/velkacq/arguments.hpp"

#include "bindings/velkacq/python_errors.hpp"

#include <nanobind/stl/string.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace velk::py {
namespace {

// Does not return, so callers go on as if their check had passed. A call with "f", "path", "str"
// and the value 3 reads: f() argument 'path' must be str, not int.
[[noreturn]] void wrong_kind(nb::handle value, const char *function, const char *parameter, const char *expected) {
    raise(PyExc_TypeError, std::string(function) + "() argument '" + parameter + "' must be " + expected + ", not " +
                               Py_TYPE(value.ptr())->tp_name);
}

// Takes anything with `__index__`, so numpy integers work as well as int. A negative value or one
// of 2^64 and more raises OverflowError in the conversion.
std::uint64_t non_negative(nb::handle value) {
    nb::object number = nb::steal(PyNumber_Index(value.ptr()));
    if (!number.is_valid()) throw nb::python_error();
    unsigned long long converted = PyLong_AsUnsignedLongLong(number.ptr());
    // The error marker equals the valid value 2^64 - 1, so only a pending exception tells them
    // apart.
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();
    return converted;
}

} // namespace

std::filesystem::path path_argument(nb::handle value, const char *function, const char *parameter) {
    nb::object text = nb::steal(PyOS_FSPath(value.ptr()));
    // `PyOS_FSPath` also passes bytes through, which are refused here. Its own exception is
    // cleared so that the one raised names the parameter.
    if (!text.is_valid() || !PyUnicode_Check(text.ptr())) {
        PyErr_Clear();
        wrong_kind(value, function, parameter, "str or os.PathLike");
    }
    // The file-system encoding turns escaped surrogates back into their raw bytes, so a name that
    // `path_to_str` decoded from undecodable bytes leads to the same file.
    nb::object encoded = nb::steal(PyUnicode_EncodeFSDefault(text.ptr()));
    if (!encoded.is_valid()) throw nb::python_error();
    return std::filesystem::path(std::string(PyBytes_AS_STRING(encoded.ptr()), PyBytes_GET_SIZE(encoded.ptr())));
}

std::uint64_t index_argument(nb::handle value, const char *function, const char *parameter) {
    // Stricter than the elements of `indices_argument`: an object that merely has `__index__` is
    // refused, while a bool passes as a subclass of int.
    if (!PyLong_Check(value.ptr())) wrong_kind(value, function, parameter, "int");
    return non_negative(value);
}

std::vector<std::uint64_t> indices_argument(nb::handle value, const char *function, const char *parameter) {
    // Both str and bytes count as sequences in Python, and the items of bytes are ints that would
    // pass for indices.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) || !PySequence_Check(value.ptr())) {
        wrong_kind(value, function, parameter, "a sequence of ints");
    }
    // A list or tuple comes back as itself and anything else as a new list; `elements` points into
    // it, so `items` has to stay alive through the loop.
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

namespace {

[[noreturn]] void negative_index() { raise(PyExc_OverflowError, "can't convert negative int to unsigned"); }

// The int, or the nearest 64-bit bound when it lies beyond one: such a value is past any end anyway.
std::int64_t saturated(nb::handle number) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // Overflow also returns -1 but sets no exception, so it passes this test and is resolved by
    // the sign of `overflow`.
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow > 0 ? INT64_MAX : overflow < 0 ? INT64_MIN : value;
}

// The range's ends without making its ints; a range too long for a length counts as endless.
EventProgression range_progression(nb::handle range) {
    std::uint64_t count = 0;
    if (const Py_ssize_t size = PyObject_Size(range.ptr()); size >= 0) {
        count = static_cast<std::uint64_t>(size);
    } else {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        count = UINT64_MAX;
    }
    // An empty range is accepted before its ends are looked at, so range(-5, -5) raises nothing.
    if (count == 0) return {};
    nb::object first = range.attr("start");
    const std::int64_t start = saturated(first), step = saturated(range.attr("step"));
    // A saturated start may be exactly INT64_MAX or stand for something larger; comparing the
    // original int tells which.
    if (start == INT64_MAX && PyObject_RichCompareBool(first.ptr(), nb::int_(INT64_MAX).ptr(), Py_GT) == 1) {
        // Past any acquisition's end: the first index as Python writes it.
        raise(PyExc_IndexError, "Index out of bounds (index " + nb::cast<std::string>(nb::str(first)) + ")");
    }
    // The last index is start + step * (count - 1). For range(5, -2, -3) the count is 3, so it is
    // 5 - 6 = -1 and the range is refused; range(10, 0, -3) ends at 10 - 9 = 1 and passes.
    const auto steps = static_cast<std::int64_t>(std::min<std::uint64_t>(count - 1, INT64_MAX));
    std::int64_t last = 0;
    const bool beyond = __builtin_mul_overflow(step, steps, &last) || __builtin_add_overflow(start, last, &last);
    // Only a descending range can go from a valid start to a negative index. An ascending one that
    // overflows is not refused here.
    if (start < 0 || (step < 0 && (beyond || last < 0))) negative_index();
    return {static_cast<std::uint64_t>(start), step, count};
}

template <class T> void append_integers(std::vector<std::uint64_t> &indices, const Py_buffer &view) {
    const auto *bytes = static_cast<const char *>(view.buf);
    for (Py_ssize_t i = 0; i < view.shape[0]; ++i) {
        T value;
        // Elements of a strided view may be unaligned, hence the copy. The stride may be negative:
        // a reversed array of 8-byte integers has -8, with `buf` at its first logical element.
        std::memcpy(&value, bytes + i * view.strides[0], sizeof value);
        if constexpr (std::is_signed_v<T>) {
            if (value < 0) negative_index();
        }
        indices.push_back(static_cast<std::uint64_t>(value));
    }
}

// Native-order integers of one dimension; nothing for any other buffer.
std::optional<std::vector<std::uint64_t>> buffer_indices(nb::handle value) {
    // Left to the sequence path, which refuses bytes.
    if (!PyObject_CheckBuffer(value.ptr()) || PyBytes_Check(value.ptr()) || PyByteArray_Check(value.ptr())) return std::nullopt;
    Py_buffer view;
    // No writable buffer is asked for, so read-only arrays work. An object that cannot give this
    // view is not an error yet, since it may still be read as a sequence.
    if (PyObject_GetBuffer(value.ptr(), &view, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Releases the view on each way out, including the exception for a negative element.
    std::unique_ptr<Py_buffer, void (*)(Py_buffer *)> release(&view, PyBuffer_Release);
    std::string_view format = view.format ? view.format : "B";
    if (!format.empty() && (format[0] == '@' || format[0] == '=' || format[0] == '<')) format.remove_prefix(1);
    // A big-endian code such as ">i" still has two characters here and is declined, as are
    // structured elements. The dimension test also guards `shape[0]`, which a zero-dimensional
    // view lacks.
    if (view.ndim != 1 || format.size() != 1) return std::nullopt;
    std::vector<std::uint64_t> indices;
    indices.reserve(static_cast<std::size_t>(view.shape[0]));
    switch (format[0]) {
    case 'b': append_integers<signed char>(indices, view); break;
    case 'B': append_integers<unsigned char>(indices, view); break;
    case 'h': append_integers<short>(indices, view); break;
    case 'H': append_integers<unsigned short>(indices, view); break;
    case 'i': append_integers<int>(indices, view); break;
    case 'I': append_integers<unsigned int>(indices, view); break;
    case 'l': append_integers<long>(indices, view); break;
    case 'L': append_integers<unsigned long>(indices, view); break;
    case 'q': append_integers<long long>(indices, view); break;
    case 'Q': append_integers<unsigned long long>(indices, view); break;
    default: return std::nullopt;
    }
    return indices;
}

} // namespace

EventSelection event_selection_argument(nb::handle value, const char *function, const char *parameter) {
    if (PyRange_Check(value.ptr())) return range_progression(value);
    if (PySlice_Check(value.ptr())) {
        Py_ssize_t start = 0, stop = 0, step = 0;
        // Fills in missing ends without knowing the number of events: [:] gives 0, PY_SSIZE_T_MAX
        // and 1. A zero step raises ValueError.
        if (PySlice_Unpack(value.ptr(), &start, &stop, &step) < 0) throw nb::python_error();
        return EventSlice{start, stop, step};
    }
    // Comes before the sequence path because a numpy array is a sequence too, and there each
    // element would become a Python object.
    if (auto indices = buffer_indices(value)) return std::move(*indices);
    return indices_argument(value, function, parameter);
}

BatchLayout layout_argument(nb::handle value, const char *function) {
    if (!PyUnicode_Check(value.ptr())) wrong_kind(value, function, "layout", "str");
    // The view points into the text held by `value`, which outlives the comparisons.
    const std::string_view text = nb::borrow<nb::str>(value).c_str();
    if (text == "stacked") return BatchLayout::Stacked;
    if (text == "flat") return BatchLayout::Flat;
    raise(PyExc_ValueError, std::string(function) + "() argument 'layout' must be \"stacked\" or \"flat\", not " +
                                nb::cast<std::string>(nb::repr(value)));
}

bool bool_argument(nb::handle value, const char *function, const char *parameter) {
    // Truthiness is not consulted: 0, 1 and None are refused. True is a single object, so
    // comparing pointers is enough.
    if (!PyBool_Check(value.ptr())) wrong_kind(value, function, parameter, "bool");
    return value.ptr() == Py_True;
}

nb::str path_to_str(const std::filesystem::path &path) {
    const std::string &native = path.native();
    // Bytes that the encoding cannot decode become surrogate escapes instead of an error, which
    // `path_argument` reverses.
    return nb::steal<nb::str>(PyUnicode_DecodeFSDefaultAndSize(native.data(), static_cast<Py_ssize_t>(native.size())));
}

} // namespace velk::py
