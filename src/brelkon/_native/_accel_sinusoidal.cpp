// Kernel family: sinusoidal three-term basis kernels.
//
// Functions are bound as their kernels are built; the module never claims a
// function that is not there.
#include "_accel_common.h"

// ===========================================================================
// Field tensors: free space or image, reflection-coefficient ground

namespace {
void bind_field_tensors(py::module_ & /*m*/) {}
}  // namespace

// ===========================================================================
// Extended thin-wire kernel tensors

namespace {
void bind_field_tensors_ek(py::module_ & /*m*/) {}
}  // namespace

// ===========================================================================
// Galerkin far fill

namespace {
void bind_far_fill(py::module_ & /*m*/) {}
}  // namespace

// ===========================================================================

void register_sinusoidal(py::module_ &m) {
    bind_field_tensors(m);
    bind_field_tensors_ek(m);
    bind_far_fill(m);
}
