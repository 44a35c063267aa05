// The hardware server's Python module.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_velkdaq_core, m) {
    m.doc() = "velkdaq hardware server";
    m.attr("__version__") = "0.2.4";
}
