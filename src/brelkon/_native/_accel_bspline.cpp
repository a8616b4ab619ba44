// Kernel family: B-spline Galerkin kernels.
//
// Segment-pair polynomial moments of the free-space Green's function
// g = exp(-jkR)/(4 pi R), R = sqrt(|x - x'|^2 + a^2), impedance assembly from
// them, fused off-edge blocks and singular enrichment blocks.
#include "_accel_common.h"

namespace {

// The double nearest 1/(4 pi), folded into every kernel value.
constexpr double inv_4pi = 0.07957747154594767;

// ---------------------------------------------------------------------------
// Extended thin-wire kernel: the coaxial equal-radius factor
//   fac = 1 + T1*C2 - T2*C1,  T1 = a_ek^4/(4 R^4), T2 = a_ek^2/(2 R^2),
//   C1 = 1 + j kR,  C2 = (3 - (kR)^2) + j 3kR,
// which multiplies g on eligible pairs.  R is the regularised distance from
// which g is formed.  The two halves T1, T2 do not depend on k.
inline void ek_halves(double R, double a2_ek, double a4_ek, double &t1, double &t2) noexcept {
    const double r2 = R * R;
    const double r4 = r2 * r2;
    t1 = (0.25 * a4_ek) / r4;
    t2 = (0.5 * a2_ek) / r2;
}

inline void ek_fac(double t1, double t2, double k, double R, double &fac_re,
                   double &fac_im) noexcept {
    const double kR = k * R;
    const double c2_re = 3.0 - kR * kR;
    const double c2_im = 3.0 * kR;
    fac_re = 1.0 + (t1 * c2_re - t2);  // C1_re = 1
    fac_im = t1 * c2_im - t2 * kR;
}

// A pair is eligible for the extended kernel exactly when both labels are
// equal and non-negative.
inline bool ek_eligible(std::int64_t gi, std::int64_t gj) noexcept { return gi == gj && gi >= 0; }

// Mix of a basis pair's A-term sum zA and charge-term sum zPhi into one
// impedance entry, Z = j*omega*mu*zA + zPhi/(j*omega*eps)
//                    = j*(omega_mu*zA - inv_omega_eps*zPhi).
inline void galerkin_mix(double omega_mu, double inv_omega_eps, double zA_re, double zA_im,
                         double zPhi_re, double zPhi_im, double &Z_re, double &Z_im) noexcept {
    Z_re = inv_omega_eps * zPhi_im - omega_mu * zA_im;
    Z_im = omega_mu * zA_re - inv_omega_eps * zPhi_re;
}

// ===== section: segment-pair quadrature core and full-kernel moments =====

// ===== end section =====

// ===== section: smooth remainder and static moments =====

// ===== end section =====

// ===== section: Galerkin combine and impedance assembly =====

// ===== end section =====

// ===== section: fused off-edge blocks =====

// ===== end section =====

// ===== section: enrichment blocks =====

// ===== end section =====

}  // namespace

void register_bspline(py::module_ &m) {
    // Bound in this order; no capability attribute.
    // rows 1-2: smooth remainder moments

    // rows 3-6: full-kernel moments

    // rows 7-8: static moments

    // rows 9-13: impedance assembly

    // rows 14-17: off-edge blocks

    // row 18: enrichment blocks

    (void)m;
}
