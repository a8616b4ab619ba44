// The branch-cut square root gamma = sqrt(lam^2 - k^2) of the half-space
// Sommerfeld integrands, shared by every integrand that needs the vertical
// wavenumber of a medium.  Self-contained (no Python headers), so that a plain
// C++ program can include it alone.
//
//   gamma_cut(lam, k) = sqrt(J (lam + k)) * sqrt(-J (lam - k)),   J = 0 + 1j,
//
// with the principal complex square root.  Its branch cuts are vertical: one
// runs down from +k (where -J (lam - k) is a negative real), one runs up from
// -k (where J (lam + k) is a negative real).  On the positive real axis beyond
// +k it is the positive root, at lam = 0 it is J k, and far out on the right
// it tends to +lam, so that exp(-gamma h) decays there.
//
// Both products are complex multiplications (not a swap of parts): -J is
// -0 - 1j, and the signed zeros that IEEE multiplication gives decide on which
// side of a cut a point lying exactly on it falls.  A swap of parts would put
// lam = k - jt (on the cut below +k) on the other side.
#pragma once

#include <complex>

#include "_accel_complex_inline.h"

namespace qv_branch {

using cd = std::complex<double>;

constexpr cd QV_BRANCH_J{0.0, 1.0};

inline cd gamma_cut(const cd &lam, const cd &k) noexcept {
    const cd up = cmul_ieee(QV_BRANCH_J, lam + k);
    const cd down = cmul_ieee(-QV_BRANCH_J, lam - k);
    return cmul_ieee(std::sqrt(up), std::sqrt(down));
}

}  // namespace qv_branch
