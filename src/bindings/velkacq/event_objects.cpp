#include "bindings/velkacq/event_objects.hpp"

#include <nanobind/ndarray.h>

#include <cmath>

namespace nb = nanobind;

namespace velk::py {
namespace {

PyObject *checked(PyObject *object) {
    if (!object) throw nb::python_error();
    return object;
}

// Decoded samples, labels and times are almost always whole numbers below 65536. Python numbers are
// immutable, so one shared object per such value (made on first use, kept for the process) replaces
// an allocation and a deallocation per list element.
constexpr std::size_t shared_number_count = 65536;

PyObject *shared_number(PyObject *(&table)[shared_number_count], std::size_t value, PyObject *(*make)(std::size_t)) {
    PyObject *&slot = table[value];
    if (!slot) slot = checked(make(value));
    Py_INCREF(slot);
    return slot;
}

PyObject *float_object(float value) {
    static PyObject *shared[shared_number_count] = {};
    if (value >= 0 && !std::signbit(value) && value < float(shared_number_count) &&
        value == static_cast<float>(static_cast<std::size_t>(value))) {
        return shared_number(shared, static_cast<std::size_t>(value),
                             [](std::size_t v) { return PyFloat_FromDouble(static_cast<double>(v)); });
    }
    return checked(PyFloat_FromDouble(static_cast<double>(value)));
}

PyObject *int_object(std::uint64_t value) {
    static PyObject *shared[shared_number_count] = {};
    if (value < shared_number_count) {
        return shared_number(shared, value, [](std::size_t v) { return PyLong_FromSize_t(v); });
    }
    return checked(PyLong_FromUnsignedLongLong(value));
}

template <class T> nb::object nested_list(const std::vector<std::vector<T>> &lists) {
    nb::object outer = nb::steal(checked(PyList_New(static_cast<Py_ssize_t>(lists.size()))));
    for (std::size_t c = 0; c < lists.size(); ++c) {
        PyObject *inner = checked(PyList_New(static_cast<Py_ssize_t>(lists[c].size())));
        PyList_SET_ITEM(outer.ptr(), c, inner);
        for (std::size_t i = 0; i < lists[c].size(); ++i) {
            if constexpr (std::is_floating_point_v<T>) {
                PyList_SET_ITEM(inner, i, float_object(lists[c][i]));
            } else {
                PyList_SET_ITEM(inner, i, int_object(lists[c][i]));
            }
        }
    }
    return outer;
}

template <class T> nb::object array_list(std::vector<std::vector<T>> &&lists) {
    nb::list arrays;
    for (auto &list : lists) {
        auto *owned = new std::vector<T>(std::move(list));
        nb::capsule owner(owned, [](void *p) noexcept { delete static_cast<std::vector<T> *>(p); });
        arrays.append(nb::ndarray<nb::numpy, T, nb::ndim<1>>(owned->data(), {owned->size()}, owner).cast());
    }
    return arrays;
}

} // namespace

nb::dict raw_event_dict(const Bytes &raw, std::uint64_t index) {
    nb::dict event;
    event["rawdata"] = nb::bytes(raw.data(), raw.size());
    event["pkg_num"] = index;
    event["event_num"] = index;
    return event;
}

nb::dict decoded_event_dict(const DecodedEvent &event) {
    nb::dict dict;
    dict["data"] = nested_list(event.waves.data);
    dict["window_labels"] = nested_list(event.waves.window_labels);
    dict["time"] = nested_list(event.waves.time);
    dict["timing"] = event.window_timing ? nested_list(*event.window_timing) : nb::none();
    return dict;
}

nb::dict decoded_event_arrays(DecodedEvent &&event) {
    nb::dict dict;
    dict["data"] = array_list(std::move(event.waves.data));
    dict["window_labels"] = array_list(std::move(event.waves.window_labels));
    dict["time"] = array_list(std::move(event.waves.time));
    dict["timing"] = event.window_timing ? array_list(std::move(*event.window_timing)) : nb::none();
    return dict;
}

} // namespace velk::py
