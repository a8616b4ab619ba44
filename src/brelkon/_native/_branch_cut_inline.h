// The branch-cut square root gamma = sqrt(lam^2 - k^2) of the half-space
// Sommerfeld integrands, shared by every integrand that needs the vertical
// wavenumber of a medium.  Self-contained (no Python headers), so that a plain
// C++ program can include it alone.
//
//   gamma_cut(lam, k) = sqrt(J (lam + k)) * sqrt(-J (lam - k)),   J = 0 + 1j,
//
// with the principal complex square root (principal_sqrt below).  Its branch cuts are vertical: one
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

#include <cmath>
#include <complex>

#include "_accel_complex_inline.h"

namespace qv_branch {

using cd = std::complex<double>;

constexpr cd QV_BRANCH_J{0.0, 1.0};

// The principal complex square root (Re >= 0, the cut along the negative real
// axis, whose side the sign of a zero imaginary part picks), inline for the
// common case: both parts' larger magnitude in (1e-150, 1e150), where
// x^2 + y^2 neither overflows nor underflows.  With d = |z|, the part that
// needs no cancellation comes first: for x > 0, r = sqrt((d + x)/2) and
// s = y/(2r); otherwise s = sqrt((d - x)/2) and r = |y/(2s)|; the root is
// r + j copysign(s, y).  Zeros, extreme magnitudes, infinities and NaNs go to
// the library's csqrt.
inline cd principal_sqrt(const cd &z) noexcept {
    const double x = z.real(), y = z.imag();
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double m = ax > ay ? ax : ay;  // NaN when y is; x is tested itself
    if (!(m > 1e-150 && m < 1e150) || ax != ax) return std::sqrt(z);
    const double d = std::sqrt(x * x + y * y);
    if (x > 0.0) {
        const double r = std::sqrt(0.5 * (d + x));
        return {r, 0.5 * (y / r)};
    }
    const double s = std::sqrt(0.5 * (d - x));
    return {std::fabs(0.5 * (y / s)), std::copysign(s, y)};
}

inline cd gamma_cut(const cd &lam, const cd &k) noexcept {
    const cd up = cmul_ieee(QV_BRANCH_J, lam + k);
    const cd down = cmul_ieee(-QV_BRANCH_J, lam - k);
    return cmul_ieee(principal_sqrt(up), principal_sqrt(down));
}

}  // namespace qv_branch
