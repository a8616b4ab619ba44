// Kernel family: classic Sommerfeld ground kernels.
//
// The family's kernels are not built yet: its register function binds no
// function and sets no capability attribute, so the module never claims a
// function that is not there.
#include "_accel_common.h"

void register_somm(py::module_ & /*m*/) {}
