#include "bindings/velkacq/event_objects.hpp"

#include <nanobind/ndarray.h>

#include <cstring>

namespace nb = nanobind;

namespace velk::py {
namespace {

// A null from the C API means a Python error is already set, and the throw carries that error on.
// A valid object passes through with its reference count unchanged.
PyObject *checked(PyObject *object) {
    if (!object) throw nb::python_error();
    return object;
}

// Decoded samples, labels and times are almost always whole numbers below 65536. Python numbers are
// immutable, so one shared object per such value (made on first use, kept for the process) replaces
// an allocation and a deallocation per list element.
constexpr std::size_t shared_number_count = 65536;
PyObject *shared_floats[shared_number_count] = {};
PyObject *shared_ints[shared_number_count] = {};

[[gnu::noinline]] PyObject *first_shared(PyObject *&slot, PyObject *made) {
    slot = checked(made);
    Py_INCREF(slot);
    return slot;
}

[[gnu::always_inline]] inline PyObject *float_object(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    // The bits of a float with its sign clear order as the float does: below those of 65536 means from +0
    // up to below 65536 (-0, negative values and NaN are above).
    if (bits < 0x47800000u) {
        const auto whole = static_cast<std::uint32_t>(value);
        if (static_cast<float>(whole) == value) {
            PyObject *&slot = shared_floats[whole];
            if (!slot) [[unlikely]] return first_shared(slot, PyFloat_FromDouble(static_cast<double>(whole)));
            Py_INCREF(slot);
            return slot;
        }
    }
    return checked(PyFloat_FromDouble(static_cast<double>(value)));
}

[[gnu::always_inline]] inline PyObject *int_object(std::uint64_t value) {
    if (value < shared_number_count) {
        PyObject *&slot = shared_ints[value];
        if (!slot) [[unlikely]] return first_shared(slot, PyLong_FromSize_t(static_cast<std::size_t>(value)));
        Py_INCREF(slot);
        return slot;
    }
    return checked(PyLong_FromUnsignedLongLong(value));
}

// A list of the values, its items written in place (the list is new: nothing else sees it yet).
template <class T> nb::object number_list(const std::vector<T> &values) {
    nb::object list = nb::steal(checked(PyList_New(static_cast<Py_ssize_t>(values.size()))));
    PyObject **items = reinterpret_cast<PyListObject *>(list.ptr())->ob_item;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            items[i] = float_object(values[i]);
        } else {
            items[i] = int_object(values[i]);
        }
    }
    return list;
}

template <class T> nb::object nested_list(const std::vector<std::vector<T>> &lists) {
    nb::object outer = nb::steal(checked(PyList_New(static_cast<Py_ssize_t>(lists.size()))));
    for (std::size_t c = 0; c < lists.size(); ++c) PyList_SET_ITEM(outer.ptr(), c, number_list(lists[c]).release().ptr());
    return outer;
}

// A numpy array over the vector's own memory, which the array keeps until it is collected.
template <class Vector> nb::object numpy_array(Vector &&values, std::initializer_list<std::size_t> shape) {
    using Owned = std::remove_reference_t<Vector>;
    // The data pointer given to numpy must come from this heap object, after the move, because it
    // is the one that lives until the capsule deletes it.
    auto *owned = new Owned(std::move(values));
    nb::capsule owner(owned, [](void *p) noexcept { delete static_cast<Owned *>(p); });
    return nb::ndarray<nb::numpy, typename Owned::value_type>(owned->data(), shape, owner).cast();
}

template <class T> nb::object array_list(std::vector<std::vector<T>> &&lists) {
    nb::list arrays;
    for (auto &list : lists) {
        // Read before the move, which may leave the list empty.
        const std::size_t size = list.size();
        arrays.append(numpy_array(std::move(list), {size}));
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
    // The keys made once: an event read one at a time costs a few microseconds, which making and hashing
    // four strings would add to.
    static PyObject *const keys[] = {PyUnicode_InternFromString("data"), PyUnicode_InternFromString("window_labels"),
                                     PyUnicode_InternFromString("time"), PyUnicode_InternFromString("timing")};
    const nb::object values[] = {nested_list(event.waves.data), nested_list(event.waves.window_labels),
                                 nested_list(event.waves.time),
                                 event.window_timing ? nested_list(*event.window_timing) : nb::none()};
    nb::dict dict;
    for (std::size_t k = 0; k < std::size(keys); ++k) {
        if (PyDict_SetItem(dict.ptr(), checked(keys[k]), values[k].ptr()) != 0) throw nb::python_error();
    }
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

nb::tuple raw_events_arrays(LargeBuffer<std::uint8_t> &&bytes, std::vector<std::uint64_t> &&offsets) {
    const std::size_t size = bytes.size(), events = offsets.size();
    // `events` here is the length of the offsets array: when called from PyAcquisition::raw_events
    // it is the number of events plus one.
    return nb::make_tuple(numpy_array(std::move(bytes), {size}), numpy_array(std::move(offsets), {events}));
}

nb::dict decoded_batch_arrays(DecodedBatch &&batch) {
    const std::size_t events = batch.events, channels = batch.channels;
    const auto shaped = [&](auto &&values, std::size_t per_channel) {
        const std::size_t size = values.size();
        // The shape must multiply out to the number of values: 10 events of 2 channels with 64
        // samples need 1280.
        if (batch.uniform) return numpy_array(std::move(values), {events, channels, per_channel});
        return numpy_array(std::move(values), {size});
    };
    nb::dict dict;
    dict["data"] = shaped(std::move(batch.data), batch.samples_per_channel);
    dict["window_labels"] = shaped(std::move(batch.window_labels), batch.windows_per_channel);
    dict["time"] = shaped(std::move(batch.time), batch.times_per_channel);
    if (batch.timing == EventTiming::PerWindow) {
        dict["timing"] = shaped(std::move(batch.window_timing), batch.windows_per_channel);
    } else if (batch.timing == EventTiming::PerEvent) {
        dict["timing"] = numpy_array(std::move(batch.event_timing), {events});
    } else {
        dict["timing"] = nb::none();
    }
    if (!batch.uniform) {
        // The list holds pointers because elements of an initializer list are const and could not
        // be moved from, whereas the vectors they point to can.
        for (auto [key, offsets] : {std::pair{"data_offsets", &batch.data_offsets}, std::pair{"time_offsets", &batch.time_offsets},
                                    std::pair{"window_offsets", &batch.window_offsets}}) {
            const std::size_t size = offsets->size();
            dict[key] = numpy_array(std::move(*offsets), {size});
        }
        // Flat arrays do not show it, and the offsets are read with it.
        dict["channels"] = channels;
    }
    return dict;
}

} // namespace velk::py
