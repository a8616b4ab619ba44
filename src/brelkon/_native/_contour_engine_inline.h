// The adaptive contour engine of the contour-engine Sommerfeld kernels and the
// complex Bessel pair J0(x), J1(x)/x that every one of its integrands needs.
//
// The engine integrates a lambda-integrand with NC complex components from
// lambda = 0 to infinity: a head from 0 to a = 1.1 max(|k_p|, |k_m|) along a
// half-sine detour above the real axis (cut at fixed fractions of a and around
// the branch points, each piece refined by adaptive bisection), then a tail
// along the real axis in panels that end at the asymptotic zeros of J0(lam
// rho) or after a decay length, summed until two panels in a row are
// negligible, or extrapolated with Wynn's epsilon algorithm when the panel
// budget runs out first.
//
// An integrand is any type F with a const member
//     void operator()(const cd &lam, cd *out) const
// writing all NC values of out.  The engine never looks inside it.
//
// Everything here is a template or an inline function: no heap, no
// exceptions, no locks, no Python.  Scratch lives in fixed arrays on the
// stack (about 20 KB for NC = 6), so any number of threads may run the engine
// at once.  NaN components are left out of every convergence maximum: they
// never force a bisection or keep a tail panel from counting as negligible,
// and they pass through into the results, which then never count as
// converged.  Like the complex rules it uses, this header needs no Python
// headers, so a plain C++ program can include it.
#pragma once

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>

#include "_accel_complex_inline.h"

// The Sommerfeld sources' name for a complex number of two doubles.
using cd = std::complex<double>;

namespace qv_contour {

constexpr double QV_PI = 3.141592653589793;

// ---------------------------------------------------------------------------
// Small helpers shared by the Bessel routines and the engine.

// Maximum that keeps its running value when v is NaN (v > running is false
// for a NaN v; std::max(running, v) would do the same, std::max(v, running)
// would not).
inline double max_keep(double running, double v) noexcept { return v > running ? v : running; }

// Both parts finite (false for infinities and NaN).
inline bool qv_finite(const cd &z) noexcept {
    return std::fabs(z.real()) <= DBL_MAX && std::fabs(z.imag()) <= DBL_MAX;
}
inline bool qv_finite(double v) noexcept { return std::fabs(v) <= DBL_MAX; }

// Products and quotients with IEEE semantics (plain formula, infinities
// recovered where it gives NaN); real operands take the plain real forms.
#define QV_INLINE __attribute__((always_inline)) inline
QV_INLINE double qv_mul(double a, double b) noexcept { return a * b; }
QV_INLINE cd qv_mul(const cd &a, const cd &b) noexcept { return cmul_ieee(a, b); }
QV_INLINE cd qv_mul(const cd &a, double b) noexcept { return {a.real() * b, a.imag() * b}; }
// The plain product alone, for the inner loops of the Bessel regimes: there
// every operand is finite and no product overflows (the recurrence rescales
// long before), so cmul_ieee's recovery could never apply and the results
// are the same bit for bit.
QV_INLINE double qv_mulf(double a, double b) noexcept { return a * b; }
QV_INLINE cd qv_mulf(const cd &a, const cd &b) noexcept {
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}
inline double qv_div(double a, double b) noexcept { return a / b; }
inline cd qv_div(const cd &a, const cd &b) noexcept { return cdiv_ieee(a, b); }

// Squared magnitude.
inline double qv_norm2(double v) noexcept { return v * v; }
inline double qv_norm2(const cd &v) noexcept { return v.real() * v.real() + v.imag() * v.imag(); }

// Size for the overflow test of the downward recurrence: |v|, or the larger
// part's modulus of a complex v.
inline double qv_mag(double v) noexcept { return std::fabs(v); }
inline double qv_mag(const cd &v) noexcept {
    return cplx_detail::abs_max(v.real(), v.imag());
}

// ===========================================================================
// J0(x) and J1(x)/x at complex x
//
// Regimes by the squared magnitude nz = |z|^2 (never its square root):
//   nz < 1e-12 (|x| < 1e-6): two-term closed form;
//   nz < 64   (|x| < 8):     ascending series;
//   nz < 625  (|x| < 25):    Miller's normalised downward recurrence;
//   otherwise:               Hankel P/Q asymptotic sums.
// Each regime is a template over T = double (real argument) or cd.

// QV_INV[n] = the double nearest 1/n for n = 1..81 (QV_INV[0] = 0): the
// series and the asymptotic sums multiply by these instead of dividing.
constexpr std::array<double, 82> make_inv_table() {
    std::array<double, 82> t{};
    for (int n = 1; n < 82; ++n) t[n] = 1.0 / n;
    return t;
}
inline constexpr std::array<double, 82> QV_INV = make_inv_table();

// Ascending series J0 = sum t0_m, J1/z = sum t1_m with t0_m = t0_{m-1} w/m^2,
// t1_m = t1_{m-1} w/(m(m+1)), w = -z^2/4.  Stops once both squared terms fall
// below 1e-38 of the largest squared term so far (a NaN term never stops it;
// at most 79 terms).  Writes J0(z) and J1(z).
template <class T>
inline void qv_bessel_series(const T &z, T &j0, T &j1) noexcept {
    const T w = qv_mul(qv_mul(z, z), -0.25);
    T t0 = T(1.0), s0 = T(1.0);
    T t1 = T(0.5), s1 = T(0.5);
    double p0 = 1.0, p1 = 0.25;
    for (int m = 1; m <= 79; ++m) {
        t0 = qv_mulf(t0, qv_mul(w, QV_INV[m] * QV_INV[m]));
        t1 = qv_mulf(t1, qv_mul(w, QV_INV[m] * QV_INV[m + 1]));
        s0 += t0;
        s1 += t1;
        const double a0 = qv_norm2(t0), a1 = qv_norm2(t1);
        p0 = max_keep(p0, a0);
        p1 = max_keep(p1, a1);
        if (a0 <= 1e-38 * p0 && a1 <= 1e-38 * p1) break;
    }
    j0 = s0;
    j1 = qv_mul(z, s1);
}

// Miller's downward recurrence f_{n-1} = c_n f_n - f_{n+1}, c_n = 2n/z, from the
// even start M = 2 trunc(16 + 0.75|z|) (at most 68 below |z| = 25) with
// f_{M+1} = 0, f_M = 1e-280, rescaled by 1e-250 whenever a value passes
// 1e250, then normalised.  Real z: by J0 + 2(J2 + J4 + ...) = 1.  Complex z:
// by the generating function exp(-+iz) = J0 + 2 sum_{n>=1} (-+i)^n J_n with the
// sign that makes |exp(-+iz)| = exp(|Im z|) >= 1, so that its terms add up
// without cancelling (the sum of the even orders cancels badly when |Im z| is
// large).  Writes J0(z) and J1(z).
//
// The recurrence runs two orders per step, both from (f_n, f_{n+1}):
//   f_{n-1} = c_n f_n - f_{n+1},
//   f_{n-2} = (c_{n-1} c_n - 1) f_n - c_{n-1} f_{n+1},
// the same recurrence with two independent products in place of a chain of
// two, which halves the latency of the loop.
template <class T>
inline void qv_bessel_miller(const T &z, double az, T &j0, T &j1) noexcept {
    constexpr bool complex_arg = std::is_same<T, cd>::value;
    const int M = 2 * static_cast<int>(16.0 + 0.75 * az);
    const T inv2z = qv_div(T(2.0), z);
    const T q = qv_mulf(inv2z, inv2z);
    T fp1 = T(0.0), fn = T(1e-280), s = T(0.0);
    // Complex z: s accumulates 2 (sg i)^n f_n, sg = -1 for exp(-iz) (Im z >= 0)
    // and +1 for exp(+iz).  Over one step (n even) that is
    // p 2 (f_n - sg i f_{n-1}), p = +1 when n = 0 mod 4 and -1 when n = 2 mod 4.
    double sg = 1.0;
    if constexpr (complex_arg) sg = (z.imag() >= 0.0) ? -1.0 : 1.0;
    double p = (M % 4 == 0) ? 1.0 : -1.0;
    T f1 = T(0.0), f0 = T(0.0);
    for (int n = M; n >= 2; n -= 2) {
        const double dn = static_cast<double>(n);
        const T c_n = qv_mul(inv2z, dn);
        const T c_n1 = qv_mul(inv2z, dn - 1.0);
        const T A = qv_mul(q, dn * (dn - 1.0)) - T(1.0);
        f1 = qv_mulf(c_n, fn) - fp1;              // f_{n-1}
        f0 = qv_mulf(A, fn) - qv_mulf(c_n1, fp1);  // f_{n-2}
        if constexpr (complex_arg) {
            s += cd(2.0 * p * (fn.real() + sg * f1.imag()), 2.0 * p * (fn.imag() - sg * f1.real()));
            p = -p;
        } else {
            s += 2.0 * fn;
        }
        if (qv_mag(f1) > 1e250 || qv_mag(f0) > 1e250) {
            f1 = qv_mul(f1, 1e-250);
            f0 = qv_mul(f0, 1e-250);
            s = qv_mul(s, 1e-250);
        }
        fp1 = f1;
        fn = f0;
    }
    // f1 = f_1, f0 = f_0 from the last step (n = 2)
    s += f0;
    if constexpr (complex_arg) {
        // exp(-+iz) for z = x + iy: sg = -1 gives exp(y - ix), sg = +1 exp(-y + ix)
        const cd e = std::exp(cd(-sg * z.imag(), sg * z.real()));
        const cd norm = qv_div(e, s);
        j0 = qv_mul(f0, norm);
        j1 = qv_mul(f1, norm);
    } else {
        const T inv_s = qv_div(T(1.0), s);
        j0 = qv_mul(f0, inv_s);
        j1 = qv_mul(f1, inv_s);
    }
}

// The Hankel sums P and Q of order nu, mu = 4 nu^2: terms
// c_k = c_{k-1} (mu - (2k-1)^2)/(8kz), added to Q, -P, -Q, +P in turn, until
// they stop falling (or are NaN; that term is not added) or their squared
// size falls below 1e-40; at most 40 terms.  Both orders (mu = 0 and 4) run
// in one loop, each with its own stop.
template <class T>
inline void qv_bessel_pq2(const T &z, T &P0, T &Q0, T &P1, T &Q1) noexcept {
    const T iz = qv_div(T(1.0), z);
    T c[2] = {T(1.0), T(1.0)};
    T P[2] = {T(1.0), T(1.0)}, Q[2] = {T(0.0), T(0.0)};
    double prev[2] = {std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::infinity()};
    bool live[2] = {true, true};
    for (int k = 1; k <= 40 && (live[0] || live[1]); ++k) {
        const double odd = static_cast<double>(2 * k - 1);
        for (int o = 0; o < 2; ++o) {
            if (!live[o]) continue;
            const double mu = 4.0 * o;
            c[o] = qv_mulf(c[o], qv_mul(iz, ((mu - odd * odd) * 0.125) * QV_INV[k]));
            const double m = qv_norm2(c[o]);
            if (!(m < prev[o])) {
                live[o] = false;
                continue;
            }
            switch (k & 3) {
                case 1: Q[o] += c[o]; break;
                case 2: P[o] -= c[o]; break;
                case 3: Q[o] -= c[o]; break;
                default: P[o] += c[o]; break;
            }
            if (m < 1e-40) live[o] = false;
            prev[o] = m;
        }
    }
    P0 = P[0];
    Q0 = Q[0];
    P1 = P[1];
    Q1 = Q[1];
}

// cos z and sin z.  Complex z = x + iy: cos z = cos x cosh y - i sin x sinh y,
// sin z = sin x cosh y + i cos x sinh y, from one sine-cosine pair; where
// cosh y may overflow (or y is not finite) the library's complex cosine and
// sine, which keep the zero parts that a product with infinity would lose.
inline void qv_cos_sin(double v, double &c, double &s) noexcept {
    c = std::cos(v);
    s = std::sin(v);
}
inline void qv_cos_sin(const cd &v, cd &c, cd &s) noexcept {
    if (!(std::fabs(v.imag()) <= 709.0)) {
        c = std::cos(v);
        s = std::sin(v);
        return;
    }
    const double cx = std::cos(v.real()), sx = std::sin(v.real());
    const double ch = std::cosh(v.imag()), sh = std::sinh(v.imag());
    c = cd(cx * ch, -(sx * sh));
    s = cd(sx * ch, cx * sh);
}

inline double qv_sqrt(double v) noexcept { return std::sqrt(v); }
inline cd qv_sqrt(const cd &v) noexcept { return std::sqrt(v); }

// sqrt(1/(pi z)) for a finite z so large that pi z overflows (|z| above
// DBL_MAX/pi, where the plain form gives 0): z scaled by an even power of two
// 2^-k to a modulus of order one first, the factor 2^(-k/2) applied to each
// part last.  Out of line and cold, like the large-|Im z| path below.
__attribute__((noinline, cold)) inline double qv_pref_scaled(double z) noexcept {
    int k = std::ilogb(z);
    k -= k & 1;
    return std::ldexp(std::sqrt(1.0 / (std::ldexp(z, -k) * QV_PI)), -(k / 2));
}
__attribute__((noinline, cold)) inline cd qv_pref_scaled(const cd &z) noexcept {
    int k = std::ilogb(std::max(std::fabs(z.real()), std::fabs(z.imag())));
    k -= k & 1;
    const cd zh(std::ldexp(z.real(), -k), std::ldexp(z.imag(), -k));
    const cd p = qv_sqrt(qv_div(cd(1.0, 0.0), qv_mul(zh, QV_PI)));
    return {std::ldexp(p.real(), -(k / 2)), std::ldexp(p.imag(), -(k / 2))};
}

// Hankel asymptotics for Re z >= 0:
//   J0 = pref ((P0 + Q0) cos z + (P0 - Q0) sin z),
//   J1 = pref ((P1 + Q1) sin z + (Q1 - P1) cos z),  pref = sqrt(1/(pi z)).
template <class T>
inline void qv_bessel_asymptotic(const T &z, T &j0, T &j1) noexcept {
    T P0, Q0, P1, Q1;
    qv_bessel_pq2(z, P0, Q0, P1, Q1);
    T cz, sz;
    qv_cos_sin(z, cz, sz);
    T pref = qv_sqrt(qv_div(T(1.0), qv_mul(z, QV_PI)));
    if (pref == T(0.0) && qv_finite(z)) pref = qv_pref_scaled(z);
    j0 = qv_mul(pref, qv_mul(P0 + Q0, cz) + qv_mul(P0 - Q0, sz));
    j1 = qv_mul(pref, qv_mul(P1 + Q1, sz) + qv_mul(Q1 - P1, cz));
}

// Regime choice by nz = |z|^2: J0(z) into b0, J1(z) (not divided) into b1.
template <class T>
inline void qv_bessel_j0_j1(const T &z, double nz, T &b0, T &b1) noexcept {
    if (nz < 64.0) {
        qv_bessel_series(z, b0, b1);
    } else if (nz < 625.0) {
        qv_bessel_miller(z, std::sqrt(nz), b0, b1);
    } else {
        qv_bessel_asymptotic(z, b0, b1);
    }
}

// One part of v 2^e e^r, v a finite part of a scaled value, with a single
// rounding before the power of two: v's mantissa times e^r (in [0.5, 2)),
// then the exponents added and applied at once, so that nothing overflows or
// underflows on the way.  A zero part stays exactly zero (no 0 * inf); a
// part too large for a double becomes an infinity of its sign.
inline double qv_scale_part(double v, double er, int e) noexcept {
    if (v == 0.0) return v;
    int ev;
    const double m = std::frexp(v, &ev);
    return std::ldexp(m * er, ev + e);
}

// J0(z) and J1(z)/z for a finite z with Re z >= 0 and |Im z| >= 709, where
// cosh(Im z), and a little further J0 and J1/z themselves, pass the largest
// double (J0 near |Im z| = 714, J1/z near 720.6 on the imaginary axis).  The
// Hankel sums of the asymptotic regime are taken with cos z and sin z divided
// by E = e^{|y|}/2, z = x + iy, s the sign of y:
//   cos z = E (cos x - i s sin x),  sin z = E (sin x + i s cos x),
// exact in double (the terms dropped are e^{-2|y|} < 2^-2045 of those kept);
// z is scaled by an even power of two 2^k to a modulus of order one, so that
// the prefactor and the quotient by z neither overflow nor underflow for any
// finite z.  The factor E 2^{-k/2} (and 2^{-3k/2} for J1/z) is applied last,
// to each part alone, as 2^{n-1} e^r with r = |y| - n ln 2 (n ln 2 split in
// two, the high half exact for any n used here): the parts become
// infinities of their own signs only where they overflow.  On the imaginary
// axis both values are real (I0(|y|) and I1(|y|)/|y|): their imaginary parts
// are exactly +0.0, as the unscaled path gives them below |Im z| = 709.
//
// Out of line and cold: the contour integrands call the dispatcher below at
// every node and never come here; a call that the compiler takes for a warm
// one slowed the reference integrands by some 3 %.
__attribute__((noinline, cold)) inline void qv_bessel_large_imag(const cd &z, cd &j0,
                                                                 cd &j1x) noexcept {
    const double x = z.real(), y = z.imag();
    cd P0, Q0, P1, Q1;
    qv_bessel_pq2(z, P0, Q0, P1, Q1);
    const double s = y >= 0.0 ? 1.0 : -1.0;
    const double cx = std::cos(x), sx = std::sin(x);
    const cd cz(cx, -(s * sx)), sz(sx, s * cx);
    int k = std::ilogb(std::max(std::fabs(x), std::fabs(y)));
    k -= k & 1;  // even: sqrt(2^k) = 2^(k/2); k >= 8 since |y| >= 709
    const cd zh(std::ldexp(x, -k), std::ldexp(y, -k));
    const cd pref = qv_sqrt(qv_div(cd(1.0, 0.0), qv_mul(zh, QV_PI)));
    const cd a0 = qv_mul(pref, qv_mul(P0 + Q0, cz) + qv_mul(P0 - Q0, sz));
    const cd a1 = qv_div(qv_mul(pref, qv_mul(P1 + Q1, sz) + qv_mul(Q1 - P1, cz)), zh);
    // Past |y| = 4096 every part that is not zero overflows (|J1/z| is at least
    // about e^{|y|} / (2.5 |z|^{3/2}), |z| < 2^1025): the capped exponent
    // still gives those infinities.
    constexpr double LOG2E = 1.4426950408889634;
    constexpr double LN2_HI = 6.93147180369123816490e-01;  // 32 significant bits
    constexpr double LN2_LO = 1.90821492927058770002e-10;
    const double ay = std::min(std::fabs(y), 4096.0);
    const double n = std::floor(ay * LOG2E);
    const double er = std::exp((ay - n * LN2_HI) - n * LN2_LO);
    const int e = static_cast<int>(n) - 1;
    const int e0 = e - k / 2, e1 = e - 3 * (k / 2);
    const bool axis = x == 0.0;
    j0 = cd(qv_scale_part(a0.real(), er, e0), axis ? 0.0 : qv_scale_part(a0.imag(), er, e0));
    j1x = cd(qv_scale_part(a1.real(), er, e1), axis ? 0.0 : qv_scale_part(a1.imag(), er, e1));
}

// J0(x) into j0 and J1(x)/x into j1x, for any complex x.  A real x (imaginary
// part exactly zero) takes the real routines on |x| and gives imaginary parts
// +0.0; a complex x with Re x < 0 is reflected to -x, both outputs being even.
// A finite x with |Im x| >= 709 takes the scaled asymptotic form above.
inline void bessel_j0_j1x(const cd &x, cd &j0, cd &j1x) noexcept {
    const double nx = x.real() * x.real() + x.imag() * x.imag();
    if (nx < 1e-12) {
        const cd x2 = cmul_ieee(x, x);
        j0 = cd(1.0, 0.0) - qv_mul(x2, 0.25);
        j1x = cd(0.5, 0.0) - qv_mul(x2, 0.0625);
        return;
    }
    if (x.imag() == 0.0) {
        const double r = std::fabs(x.real());
        double b0, b1;
        qv_bessel_j0_j1(r, nx, b0, b1);
        j0 = cd(b0, 0.0);
        j1x = cd(b1 / r, 0.0);
        return;
    }
    const cd z = (x.real() < 0.0) ? cd(-x.real(), -x.imag()) : x;
    if (std::fabs(z.imag()) >= 709.0 && qv_finite(z)) {
        qv_bessel_large_imag(z, j0, j1x);
        return;
    }
    cd b0, b1;
    qv_bessel_j0_j1(z, nx, b0, b1);
    j0 = b0;
    j1x = cdiv_ieee(b1, z);
}

// ===========================================================================
// The contour engine

constexpr int QV_TAIL_KEEP = 41;  // ring of tail partial sums, Wynn columns
constexpr int MAXE = 28;          // head breakpoints
// Deepest bisection: a depth above it is taken as this one, so that no
// setting can overflow the stack (a never-accepted piece costs ~2^depth
// Gauss segments; bounding that is the caller's business).
constexpr int QV_MAX_DEPTH = 64;

// Health of one run: head pieces, tail panels, whether the tail ended on two
// negligible panels in a row with every component of the result finite,
// whether the tail value is the Wynn extrapolation.
struct ContourHealth {
    int head_panels;
    int tail_panels;
    bool converged;
    bool accel;
};

// Head parametrisation: lam(t) = t + jH sin(pi t/a) on t in [0, a], with the
// integrand scaled by dlam/dt = 1 + j(pi/a)H cos(pi t/a).
template <int NC, class F>
struct HeadWrap {
    const F &f;
    double a;
    double H;
    HeadWrap(const F &f_, double a_, double H_) noexcept : f(f_), a(a_), H(H_) {}
    void operator()(double t, cd *out) const noexcept {
        const double phi = (QV_PI * t) / a;
        const double s = std::sin(phi), c = std::cos(phi);  // one sincos
        const cd lam(t, H * s);
        const cd dlam(1.0, ((QV_PI / a) * H) * c);
        f(lam, out);
        for (int k = 0; k < NC; ++k) out[k] = cmul_ieee(out[k], dlam);
    }
};

// Tail: the integrand at real lam = z.
template <int NC, class F>
struct TailWrap {
    const F &f;
    explicit TailWrap(const F &f_) noexcept : f(f_) {}
    void operator()(double z, cd *out) const noexcept { f(cd(z, 0.0), out); }
};

// ng-point Gauss sum of g over [z0, z1] (zero when ng <= 0).
template <int NC, class G>
inline void gauss_segment(const G &g, double z0, double z1, const double *gx, const double *gw,
                          int ng, cd *out) noexcept {
    for (int k = 0; k < NC; ++k) out[k] = cd(0.0, 0.0);
    const double mid = (z0 + z1) * 0.5, half = (z1 - z0) * 0.5;
    for (int i = 0; i < ng; ++i) {
        const double z = mid + half * gx[i];
        cd v[NC];
        g(z, v);
        const double w = half * gw[i];
        for (int k = 0; k < NC; ++k) out[k] += cd(w * v[k].real(), w * v[k].imag());
    }
}

// Refined integral of g over [z0, z1] by bisection.  `whole` is the Gauss sum
// over [z0, z1] when known (null: computed here).  The two half sums are
// accepted when depth <= 0 or max_c |better - whole| <= rtol max(max_c
// |better|, ref, 1e-300) (one norm over all components, NaN components left
// out; a NaN rtol accepts nothing); otherwise each half is refined with its
// own sum as its whole and depth - 1.
template <int NC, class G>
void adaptive_segment(const G &g, double z0, double z1, double rtol, int depth, const double *gx,
                      const double *gw, int ng, const cd *whole, double ref, cd *out) noexcept {
    if (depth > QV_MAX_DEPTH) depth = QV_MAX_DEPTH;
    cd own[NC];
    if (whole == nullptr) {
        gauss_segment<NC>(g, z0, z1, gx, gw, ng, own);
        whole = own;
    }
    const double mid = 0.5 * (z0 + z1);
    cd left[NC], right[NC];
    gauss_segment<NC>(g, z0, mid, gx, gw, ng, left);
    gauss_segment<NC>(g, mid, z1, gx, gw, ng, right);
    cd better[NC];
    double err = 0.0, bmax = 0.0;
    for (int k = 0; k < NC; ++k) {
        better[k] = left[k] + right[k];
        err = max_keep(err, std::abs(better[k] - whole[k]));
        bmax = max_keep(bmax, std::abs(better[k]));
    }
    const double scale = max_keep(max_keep(bmax, ref), 1e-300);
    if (depth <= 0 || err <= rtol * scale) {
        for (int k = 0; k < NC; ++k) out[k] = better[k];
        return;
    }
    cd lo[NC], hi[NC];
    adaptive_segment<NC>(g, z0, mid, rtol, depth - 1, gx, gw, ng, left, ref, lo);
    adaptive_segment<NC>(g, mid, z1, rtol, depth - 1, gx, gw, ng, right, ref, hi);
    for (int k = 0; k < NC; ++k) out[k] = lo[k] + hi[k];
}

// Ascending order with NaNs last, so that a NaN breakpoint (from NaN inputs)
// cannot break the sort; n <= MAXE.
inline void sort_breakpoints(double *e, int n) noexcept {
    for (int i = 1; i < n; ++i) {
        const double v = e[i];
        int j = i;
        // v goes before e[j-1] when it is smaller, or e[j-1] is NaN and v is not
        while (j > 0 && (v < e[j - 1] || (std::isnan(e[j - 1]) && !std::isnan(v)))) {
            e[j] = e[j - 1];
            --j;
        }
        e[j] = v;
    }
}

// Head integral over the detour from 0 to a; returns the number of pieces.
// Detour height H = max(1e-6 a, min(0.35 a, detour/max(rho, 1e-12))).
// Breakpoints: 0, a, a i/7 (i = 1..6), and w v for every mark w and factor v
// of (1.0, 0.85, 1.15, 0.6, 1.4) that lies strictly inside (0, a); sorted,
// exact duplicates dropped.  nmarks <= 4 fits the breakpoint list.
template <int NC, class F>
int head_contour(const F &f, double a, double rho, const double *marks, int nmarks, double rtol,
                 int depth, double detour, const double *gx, const double *gw, int ng,
                 cd *out) noexcept {
    const double H = std::max(1e-6 * a, std::min(0.35 * a, detour / std::max(rho, 1e-12)));
    double e[MAXE];
    int ne = 0;
    e[ne++] = 0.0;
    e[ne++] = a;
    for (int i = 1; i <= 6; ++i) e[ne++] = (a * i) / 7.0;
    static constexpr double factors[5] = {1.0, 0.85, 1.15, 0.6, 1.4};
    for (int m = 0; m < nmarks; ++m) {
        for (const double v : factors) {
            const double x = marks[m] * v;
            if (x > 0.0 && x < a && ne < MAXE) e[ne++] = x;
        }
    }
    sort_breakpoints(e, ne);
    int nu = 1;
    for (int i = 1; i < ne; ++i) {
        if (!(e[i] == e[nu - 1])) e[nu++] = e[i];
    }
    ne = nu;
    for (int k = 0; k < NC; ++k) out[k] = cd(0.0, 0.0);
    const HeadWrap<NC, F> g(f, a, H);
    for (int i = 1; i < ne; ++i) {
        cd piece[NC];
        adaptive_segment<NC>(g, e[i - 1], e[i], rtol, depth, gx, gw, ng, nullptr, 0.0, piece);
        for (int k = 0; k < NC; ++k) out[k] += piece[k];
    }
    return ne - 1;
}

// Wynn's epsilon algorithm on n <= QV_TAIL_KEEP partial sums s (n rows of NC
// values, oldest first), componentwise: eps_{k+1}[i] = eps_{k-1}[i+1] +
// 1/(eps_k[i+1] - eps_k[i]), eps_{-1} = 0, eps_0 = s, a difference below 1e-300
// taken as 1e-300.  The result is the last element of the highest even column
// whose last element is finite in every component (the same column for all of
// them), or s[n-1] when there is none.
//
// A component whose difference meets the floor in an odd column k has settled
// (its sums are constant to the last digit, or its accelerated values are):
// it takes the last element of column k - 1 and leaves the joint test, since
// the floored difference would turn the following even column into ~1e300.
template <int NC>
void wynn_epsilon(const cd *s, int n, cd *best) noexcept {
    cd buf[3][QV_TAIL_KEEP * NC];
    bool settled[NC];
    for (int c = 0; c < NC; ++c) {
        best[c] = s[(n - 1) * NC + c];
        settled[c] = false;
    }
    for (int i = 0; i < n * NC; ++i) buf[0][i] = cd(0.0, 0.0);
    const cd *prev = buf[0];  // eps_{k-1}, len + 1 entries (k >= 1)
    const cd *cur = s;        // eps_k, len entries
    int len = n;
    for (int k = 0; len > 1; ++k) {
        cd *nxt = buf[0];
        for (cd *b : {buf[0], buf[1], buf[2]}) {
            if (b != prev && b != cur) {
                nxt = b;
                break;
            }
        }
        const bool odd = (k & 1) != 0;
        for (int i = 0; i + 1 < len; ++i) {
            for (int c = 0; c < NC; ++c) {
                cd d = cur[(i + 1) * NC + c] - cur[i * NC + c];
                if (std::abs(d) < 1e-300) {
                    if (odd && !settled[c]) {
                        settled[c] = true;
                        best[c] = prev[len * NC + c];
                    }
                    d = cd(1e-300, 0.0);
                }
                nxt[i * NC + c] = prev[(i + 1) * NC + c] + cdiv_ieee(cd(1.0, 0.0), d);
            }
        }
        --len;
        if (odd) {  // nxt is the even column k + 1
            const cd *last = nxt + (len - 1) * NC;
            bool finite = true;
            for (int c = 0; c < NC; ++c) finite = finite && (settled[c] || qv_finite(last[c]));
            if (finite) {
                for (int c = 0; c < NC; ++c) {
                    if (!settled[c]) best[c] = last[c];
                }
            }
        }
        prev = cur;
        cur = nxt;
    }
}

// Tail integral from a along the real axis.  Panels end at the next
// asymptotic zero (m - 1/4) pi/rho of J0(lam rho) strictly beyond z (none when
// rho <= 0) or after dl_decay = 1.5/h (max(10a, 1) when h <= 0 or 1.5/h is
// not finite), whichever comes first; each is refined to depth 6 against
// ref_scale = max_c |ref[c]| (ref: the head value, or null).  A panel is
// negligible when max_c |contrib| is 0 or below rtol max(max_c |sum|,
// ref_scale, 1e-300); two in a row end the tail (converged).  Otherwise after
// max_panels panels the value is the Wynn extrapolation of the last
// min(panels, 41) partial sums when there are at least 8 of them (accel), or
// the plain sum.  max_panels <= 0: zero tail, no panels, both flags false.
template <int NC, class F>
void tail_below(const F &f, double a, double rho, double h, const cd *ref, double rtol,
                const double *gx, const double *gw, int ng, int max_panels, cd *out,
                int *parts_out, bool *converged_out, bool *accel_out) noexcept {
    const double inv_h = 1.5 / h;
    const double dl_decay = (h > 0.0 && std::isfinite(inv_h)) ? inv_h : std::max(10.0 * a, 1.0);
    const double inf = std::numeric_limits<double>::infinity();
    double lat = inf, off = 0.0;
    if (rho > 0.0) {
        lat = QV_PI / rho;
        off = -(QV_PI / 4.0) / rho;
    }
    double ref_scale = 0.0;
    if (ref != nullptr) {
        for (int c = 0; c < NC; ++c) ref_scale = max_keep(ref_scale, std::abs(ref[c]));
    }
    cd acc[NC];
    for (int c = 0; c < NC; ++c) acc[c] = cd(0.0, 0.0);
    cd ring[QV_TAIL_KEEP * NC];
    for (int i = 0; i < QV_TAIL_KEEP * NC; ++i) ring[i] = cd(0.0, 0.0);
    double z = a;
    int parts = 0, quiet = 0;
    bool converged = false;
    *parts_out = 0;
    *converged_out = false;
    *accel_out = false;
    if (max_panels <= 0) {
        for (int c = 0; c < NC; ++c) out[c] = cd(0.0, 0.0);
        return;
    }
    const TailWrap<NC, F> g(f);
    for (;;) {
        const double nz =
            std::isfinite(lat) ? off + (std::floor((z - off) / lat + 1e-9) + 1.0) * lat : inf;
        const double znext = std::min(nz, z + dl_decay);
        cd contrib[NC];
        adaptive_segment<NC>(g, z, znext, rtol, 6, gx, gw, ng, nullptr, ref_scale, contrib);
        double cmax = 0.0, smax = 0.0;
        cd *slot = ring + (parts % QV_TAIL_KEEP) * NC;
        for (int c = 0; c < NC; ++c) {
            acc[c] += contrib[c];
            slot[c] = acc[c];
            cmax = max_keep(cmax, std::abs(contrib[c]));
            smax = max_keep(smax, std::abs(acc[c]));
        }
        ++parts;
        const bool negligible =
            cmax == 0.0 || cmax < rtol * max_keep(max_keep(smax, ref_scale), 1e-300);
        if (negligible) {
            if (++quiet >= 2) {
                converged = true;
                break;
            }
        } else {
            quiet = 0;
        }
        if (parts == max_panels) break;
        z = znext;
    }
    bool accel = false;
    if (converged || parts < 8) {
        for (int c = 0; c < NC; ++c) out[c] = acc[c];
    } else {
        const int n = parts < QV_TAIL_KEEP ? parts : QV_TAIL_KEEP;
        cd s[QV_TAIL_KEEP * NC];
        for (int i = 0; i < n; ++i) {
            const cd *src = ring + ((parts - n + i) % QV_TAIL_KEEP) * NC;
            for (int c = 0; c < NC; ++c) s[i * NC + c] = src[c];
        }
        wynn_epsilon<NC>(s, n, out);
        accel = true;
    }
    *parts_out = parts;
    *converged_out = converged;
    *accel_out = accel;
}

// The whole contour: head to a = 1.1 max(|k_p|, |k_m|) with the marks k_p and
// |Re k_m|, then the tail with the head value as its reference; out = head +
// tail.  h is the tail's decay length.
//
// converged is the tail's verdict (two negligible panels in a row) and, on
// top of it, every component of out finite: NaN components never break a run
// of quiet panels, so a value that is not a number (or an infinity) would
// otherwise be reported as a converged integral.  accel keeps its own
// meaning, the tail value is the Wynn extrapolation, and the values are
// those of the run whatever the verdict.
template <int NC, class F>
ContourHealth run_contour(const F &f, double k_p, const cd &k_m, double rho, double h, double rtol,
                          int depth, double detour, const double *gx, const double *gw, int ng,
                          int max_panels, cd *out) noexcept {
    const double a = 1.1 * std::max(std::fabs(k_p), std::abs(k_m));
    const double marks[2] = {k_p, std::fabs(k_m.real())};
    cd head[NC], tail[NC];
    ContourHealth hh{};
    hh.head_panels =
        head_contour<NC>(f, a, rho, marks, 2, rtol, depth, detour, gx, gw, ng, head);
    tail_below<NC>(f, a, rho, h, head, rtol, gx, gw, ng, max_panels, tail, &hh.tail_panels,
                   &hh.converged, &hh.accel);
    bool finite = true;
    for (int c = 0; c < NC; ++c) {
        out[c] = head[c] + tail[c];
        finite = finite && qv_finite(out[c]);
    }
    hh.converged = hh.converged && finite;
    return hh;
}

}  // namespace qv_contour

#undef QV_INLINE
