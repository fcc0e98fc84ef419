// geomodes._core: the EOF and EEMD cores for the Python package.
#include "bindings.hpp"

// Builds the _core extension module when Python imports it: the register functions run in turn,
// and each adds its own bindings to the one module object m.
PYBIND11_MODULE(_core, m) {
    m.doc() = "EOF and EEMD cores of geomodes; use the functions of the geomodes package.";
    geomodes_python::register_eof(m);
    geomodes_python::register_eemd(m);
    geomodes_python::register_stages(m);
    geomodes_python::register_gaps(m);
    geomodes_python::register_rotate(m);
    geomodes_python::register_extended(m);
    geomodes_python::register_hht(m);
    geomodes_python::register_multivariate(m);
    geomodes_python::register_complex(m);
    geomodes_python::register_ceemdan(m);
}
