#pragma once
// Functions and methods whose docstring begins with their own text and whose parameters
// inspect.signature and help() can read. nanobind heads every docstring with a signature line of its
// own and gives its functions no __text_signature__, so a name registered here is taken over by one of
// the interpreter's own builtins: its docstring carries the signature the interpreter's way, as a
// "name(parameters)\n--\n\n" head, and each call goes on unchanged to the nanobind function, which
// still converts the arguments and maps the errors.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <stdexcept>
#include <string>
#include <utility>

namespace velk::py {
namespace text_signature {

struct Target {
    PyObject *function = nullptr; // the nanobind function, kept for the life of the process
    bool method = false;          // called with the instance in front of the arguments
};

constexpr std::size_t capacity = 12;
inline std::array<Target, capacity> targets;
inline std::size_t used = 0;
// The builtins point into these, so they live as long as the process; a deque keeps them in place.
inline std::deque<PyMethodDef> definitions;
inline std::deque<std::string> docs;

template <std::size_t I>
PyObject *forward(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    const Target &target = targets[I];
    const auto count = static_cast<std::size_t>(nargs);
    if (!target.method) return PyObject_Vectorcall(target.function, args, count, kwnames);
    // The instance goes in front of the arguments on the stack; a bound method is made only for a call
    // with more arguments than the few these methods take.
    const std::size_t keywords = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    constexpr std::size_t stack_size = 8;
    if (count + keywords < stack_size) {
        PyObject *stack[stack_size];
        stack[0] = self;
        std::copy(args, args + count + keywords, stack + 1);
        return PyObject_Vectorcall(target.function, stack, count + 1, kwnames);
    }
    PyObject *bound = PyMethod_New(target.function, self);
    if (!bound) return nullptr;
    PyObject *result = PyObject_Vectorcall(bound, args, count, kwnames);
    Py_DECREF(bound);
    return result;
}

// One C entry point per target, since a builtin tells its C function nothing about which one it is.
using EntryPoint = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
template <std::size_t... I>
constexpr std::array<EntryPoint, capacity> make_forwards(std::index_sequence<I...>) {
    return {&forward<I>...};
}
inline constexpr auto forwards = make_forwards(std::make_index_sequence<capacity>{});

} // namespace text_signature

// Hands `scope.name`, a module function or a class method already defined through nanobind, to a
// builtin whose docstring is `doc` under the signature `name` + `parameters`. A method's parameters
// begin with "$self", which inspect.signature drops once the method is bound.
inline void with_text_signature(nanobind::handle scope, const char *name, const char *parameters,
                                const char *doc = "") {
    namespace nb = nanobind;
    using namespace text_signature;
    if (used == capacity) throw std::length_error("more functions with text signatures than entry points");
    const bool method = PyType_Check(scope.ptr());
    nb::object function = nb::getattr(scope, "__dict__")[name];
    targets[used] = {function.release().ptr(), method};
    docs.push_back(std::string(name) + parameters + "\n--\n\n" + doc);
    // The interpreter reads the flags to call the entry point with the right signature.
    const auto entry = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(forwards[used]));
    definitions.push_back({name, entry, METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
    ++used;
    PyMethodDef *definition = &definitions.back();
    nb::object builtin =
        method ? nb::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(scope.ptr()), definition))
               : nb::steal(PyCFunction_NewEx(definition, scope.ptr(), nb::getattr(scope, "__name__").ptr()));
    if (!builtin.is_valid()) throw nb::python_error();
    nb::setattr(scope, name, builtin);
}

} // namespace velk::py
