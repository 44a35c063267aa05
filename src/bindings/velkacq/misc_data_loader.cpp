#include "bindings/velkacq/misc_data_loader.hpp"

namespace nb = nanobind;

namespace velk::py {
namespace {

// Run once, in a namespace of its own. The globals allowed are what pickled numpy arrays, numpy scalars
// and a few built-in containers refer to, under the module names of numpy 1 and 2. Each callable that
// could allocate from a number alone is narrowed to the arguments pickling really produces: arrays are
// rebuilt from an empty shell and their stored data (ndarray itself only names the shell's type and
// cannot be called), scalars, bytearray and latin-1 text from their content.
constexpr const char *loader_source = R"(
import gzip
import io
import pickle
import sys

_NDARRAY = object()  # stands for numpy.ndarray, which a stream may name but not call


def _empty_shell_only(reconstruct):
    def checked(subtype, shape, dtype):
        if subtype is not _NDARRAY or shape != (0,):
            raise pickle.UnpicklingError("numpy arrays are rebuilt from their stored data only")
        return reconstruct(sys.modules["numpy"].ndarray, shape, dtype)
    return checked


def _from_content_only(make):
    def checked(*args):
        if len(args) == 1 and isinstance(args[0], int):
            raise pickle.UnpicklingError(f"{make.__name__} of a size is not allowed in misc data")
        return make(*args)
    return checked


def _scalar_with_content(make):
    def checked(dtype, content):
        return make(dtype, content)
    return checked


def _latin1_only(encode):
    def checked(text, encoding="utf-8", errors="strict"):
        if encoding not in ("latin1", "latin-1"):
            raise pickle.UnpicklingError(f"text in encoding {encoding!r} is not allowed in misc data")
        return encode(text, encoding, errors)
    return checked


def _as_is(found):
    return found


_ALLOWED = {
    ("collections", "OrderedDict"): _as_is,
    ("_codecs", "encode"): _latin1_only,
    ("numpy", "ndarray"): lambda found: _NDARRAY,
    ("numpy", "dtype"): _as_is,
}
for _builtins in ("builtins", "__builtin__"):
    _ALLOWED.update({(_builtins, "set"): _as_is, (_builtins, "frozenset"): _as_is,
                     (_builtins, "complex"): _as_is, (_builtins, "bytearray"): _from_content_only})
for _core in ("numpy.core", "numpy._core"):
    _ALLOWED.update({(_core + ".multiarray", "_reconstruct"): _empty_shell_only,
                     (_core + ".multiarray", "scalar"): _scalar_with_content,
                     (_core + ".numeric", "_frombuffer"): _as_is})


class MiscDataUnpickler(pickle.Unpickler):
    def find_class(self, module, name):
        narrow = _ALLOWED.get((module, name))
        if narrow is None:
            raise pickle.UnpicklingError(f"global '{module}.{name}' is not allowed in misc data")
        return narrow(super().find_class(module, name))

    def persistent_load(self, pid):
        raise pickle.UnpicklingError("persistent ids are not allowed in misc data")


def load_misc_data(data, max_size):
    with gzip.GzipFile(fileobj=io.BytesIO(data)) as compressed:
        plain = compressed.read(max_size + 1)
    if len(plain) > max_size:
        raise ValueError(f"misc data decompresses to more than {max_size} bytes")
    return MiscDataUnpickler(io.BytesIO(plain)).load()
)";

// Built on first use and kept for the process; a failure leaves it unbuilt, to be tried again.
PyObject *loader = nullptr;

nb::handle misc_data_loader() {
    if (!loader) {
        nb::dict scope;
        scope["__builtins__"] = nb::borrow(PyEval_GetBuiltins());
        scope["__name__"] = "acquisition";
        nb::object ran = nb::steal(PyRun_String(loader_source, Py_file_input, scope.ptr(), scope.ptr()));
        if (!ran.is_valid()) throw nb::python_error();
        loader = nb::object(scope["load_misc_data"]).release().ptr();
    }
    return loader;
}

} // namespace

nb::object load_misc_data(std::span<const std::uint8_t> bytes, std::size_t max_size) {
    return misc_data_loader()(nb::bytes(bytes.data(), bytes.size()), max_size);
}

} // namespace velk::py
