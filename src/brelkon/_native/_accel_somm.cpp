// Kernel family: classic Sommerfeld ground kernels.
//
// Functions are bound as their kernels are built; the module never claims a
// function that is not there.
#include "_accel_common.h"

// ===========================================================================
// Classic six integrals

namespace {
void bind_six_integrals(py::module_ & /*m*/) {}
}  // namespace

// ===========================================================================
// Remainder grids: pair projection and the fused B-spline remainder block

namespace {
void bind_remainder_grids(py::module_ & /*m*/) {}
}  // namespace

// ===========================================================================

void register_somm(py::module_ &m) {
    bind_six_integrals(m);
    bind_remainder_grids(m);
}
