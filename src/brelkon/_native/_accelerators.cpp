// Module definition of brelkon._accelerators.
//
// PYBIND11_MODULE gives the multi-phase definition: the entry refuses any
// interpreter whose version does not begin with "3.13" (followed by a
// non-digit); the create slot hands back the module already completed in this
// interpreter, whose exec step then returns at once; the multiple-interpreters
// slot declares no support; no slot declares the module usable without the
// interpreter lock.  The module docstring stays None.
#include "_accel_common.h"

PYBIND11_MODULE(_accelerators, m) {
    // Created once per interpreter (the binding layer's once-guard keeps the
    // type); the translator turns AbortedError into it.
    auto &aborted = py::register_exception<AbortedError>(m, "AcceleratorAborted", PyExc_Exception);
    // The type is stored on the module only when it is first created; a retried
    // import after a failed one gets a fresh module object, which must carry
    // the same type too.
    if (!py::hasattr(m, "AcceleratorAborted")) {
        m.attr("AcceleratorAborted") = aborted;
    }

    register_bspline(m);
    register_sinusoidal(m);
    register_somm(m);
    register_qv568(m);
    register_razor(m);
}
