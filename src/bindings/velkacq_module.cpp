// The acquisition reader's Python module.
#include <nanobind/nanobind.h>

NB_MODULE(velkacq, m) { m.doc() = "Read velkdaq acquisitions"; }
