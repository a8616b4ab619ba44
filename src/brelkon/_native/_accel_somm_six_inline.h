// Pointwise core of the classic six Sommerfeld integrals (translation unit
// _accel_somm): the six integrands at one value of the spectral variable lam,
// the complex Bessel pair J0(x), J1(x)/x and the halved second-kind Hankel pair
// H0(2)(x)/2, H1(2)(x)/(2x) that they carry, the built-in 24-point
// Gauss-Legendre rule that sums them along one straight piece of a complex
// path, and the integrals of one node along the Bessel or the Hankel path.
// Self-contained (no Python headers), so that a plain C++ program can include
// it alone.
//
// Time convention exp(+jwt): the ground's wavenumber k1 has Im k1 <= 0.
// Complex products and quotients are the IEEE helpers cmul_ieee / cdiv_ieee;
// real factors scale both parts.  Nothing here allocates, keeps state or
// reports an error: non-finite inputs propagate as IEEE arithmetic gives them,
// and every series has a term limit that also ends it when its stop test
// sees a NaN.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

#include "_accel_complex_inline.h"
#include "_branch_cut_inline.h"

#if defined(__GNUC__)
#define SOMM_INLINE inline __attribute__((always_inline))
#define SOMM_NOINLINE __attribute__((noinline))
#else
#define SOMM_INLINE inline
#define SOMM_NOINLINE
#endif

namespace somm {

using cd = std::complex<double>;

constexpr cd CI{0.0, 1.0};
constexpr double SPI = 3.141592653589793;
constexpr double EULER_GAMMA = 0.5772156649015329;
constexpr int ADAPT_DEPTH = 14;

// 24-point Gauss-Legendre rule on [-1, 1], nodes ascending; entry 23 - q of GX
// is the negation of entry q and GW is symmetric.
constexpr double GX[24] = {
    -0.9951872199970213,  -0.9747285559713095, -0.9382745520027328, -0.8864155270044011,
    -0.820001985973903,   -0.7401241915785544, -0.6480936519369755, -0.5454214713888396,
    -0.4337935076260451,  -0.3150426796961634, -0.1911188674736163, -0.06405689286260563,
    0.06405689286260563,  0.1911188674736163,  0.3150426796961634,  0.4337935076260451,
    0.5454214713888396,   0.6480936519369755,  0.7401241915785544,  0.820001985973903,
    0.8864155270044011,   0.9382745520027328,  0.9747285559713095,  0.9951872199970213};
constexpr double GW[24] = {
    0.01234122979998869, 0.02853138862893356, 0.04427743881741941, 0.05929858491543636,
    0.07334648141108016, 0.0861901615319532,  0.09761865210411393, 0.10744427011596556,
    0.11550566805372552, 0.1216704729278033,  0.12583745634682825, 0.12793819534675202,
    0.12793819534675202, 0.12583745634682825, 0.1216704729278033,  0.11550566805372552,
    0.10744427011596556, 0.09761865210411393, 0.0861901615319532,  0.07334648141108016,
    0.05929858491543636, 0.04427743881741941, 0.02853138862893356, 0.01234122979998869};

// Series stop: a new term below 1e-17 of its sum in magnitude (squared here).
constexpr double SER_EPS2 = 1e-34;
// |x|^2 up to which the Bessel pairs take the ascending series (|x| <= 12).
constexpr double BESSEL_SWITCH2 = 144.0;

// Integrand context of one node.
struct SommCtx {
    double rho;   // horizontal distance between observer and source
    double h;     // vertical distance entering exp(-gamma2 h)
    cd k1;        // wavenumber of the lower medium (the ground), Im k1 <= 0
    cd k2;        // wavenumber of the upper medium
    bool bessel;  // true: J0, J1/x; false: H0(2)/2, H1(2)/(2x)
};

// Six integrand or integral values.
struct Six {
    cd v[6];
    Six() noexcept : v{} {}
    Six &operator+=(const Six &o) noexcept {
        for (int i = 0; i < 6; ++i) v[i] += o.v[i];
        return *this;
    }
    Six &operator-=(const Six &o) noexcept {
        for (int i = 0; i < 6; ++i) v[i] -= o.v[i];
        return *this;
    }
};

inline Six operator+(Six a, const Six &b) noexcept {
    a += b;
    return a;
}

inline cd mul(const cd &a, const cd &b) noexcept { return cmul_ieee(a, b); }
inline cd div(const cd &a, const cd &b) noexcept { return cdiv_ieee(a, b); }

// exp(z) for |Re z| < 700 and finite Im z, where exp(Re z) is a normal number
// and the product with the cosine and sine needs no care; anything else goes
// to the library's cexp.
inline cd exp_inline(const cd &z) noexcept {
    const double x = z.real(), y = z.imag();
    if (!(std::fabs(x) < 700.0 && std::isfinite(y))) return std::exp(z);
    const double m = std::exp(x);
    return {m * std::cos(y), m * std::sin(y)};
}

// The principal log(z) for both parts' larger magnitude in (1e-150, 1e150),
// log|z| as half the log of |z|^2 (absolute error of the unit roundoff, which
// is what a factor of a sum needs); anything else goes to the library's clog.
inline cd log_inline(const cd &z) noexcept {
    const double x = z.real(), y = z.imag();
    const double ax = std::fabs(x), ay = std::fabs(y);
    const double m = ax > ay ? ax : ay;  // NaN when y is; x is tested itself
    if (!(m > 1e-150 && m < 1e150) || ax != ax) return std::log(z);
    return {0.5 * std::log(x * x + y * y), std::atan2(y, x)};
}

// Squared modulus: every stop test compares squared magnitudes.
inline double cnorm(const cd &z) noexcept { return z.real() * z.real() + z.imag() * z.imag(); }

// Max-norms over the six components: a NaN magnitude never raises the
// maximum, so an all-NaN value has norm 0.
inline double absmax(const Six &s) noexcept {
    double m = 0.0;
    for (int i = 0; i < 6; ++i) {
        const double a = std::abs(s.v[i]);
        if (a > m) m = a;
    }
    return m;
}

inline double absmax_diff(const Six &a, const Six &b) noexcept {
    double m = 0.0;
    for (int i = 0; i < 6; ++i) {
        const double d = std::abs(a.v[i] - b.v[i]);
        if (d > m) m = d;
    }
    return m;
}

// ---------------------------------------------------------------------------
// Ascending series.

// The J part of a series step k: the terms
// t0 <- t0 q/k^2, t1 <- t1 q/(k(k+1)) (the real divisors divide both parts of
// q) added to their sums; true when both new terms are below 1e-17 of their
// sums in magnitude (a NaN never stops the series).
SOMM_INLINE bool j_series_step(const cd &q, int k, cd &t0, cd &t1, cd &j0, cd &j1x) noexcept {
    const double kd = k;
    t0 = mul(t0, q / (kd * kd));
    t1 = mul(t1, q / (kd * (kd + 1.0)));
    j0 += t0;
    j1x += t1;
    return cnorm(t0) <= SER_EPS2 * cnorm(j0) && cnorm(t1) <= SER_EPS2 * cnorm(j1x);
}

// Harmonic numbers of the Y series, summed in the series' order:
// hk[k] = H_k = hk[k-1] + 1/k, hk1[k] = H_(k+1), and c1[k] = 2 (H_k + H_(k+1)).
struct HarmonicTable {
    double hk[61];
    double c1[61];
    constexpr HarmonicTable() : hk(), c1() {
        double h = 0.0, h1 = 1.0;
        hk[0] = 0.0;
        c1[0] = 2.0;
        for (int k = 1; k <= 60; ++k) {
            h += 1.0 / k;
            h1 += 1.0 / (k + 1.0);
            hk[k] = h;
            c1[k] = 2.0 * (h + h1);
        }
    }
};
constexpr HarmonicTable HARMONIC{};

// J0(z) and J1(z)/z: terms t0_k = (-z^2/4)^k/(k!)^2 and
// t1_k = (1/2)(-z^2/4)^k/(k!(k+1)!), at most 60 after the leading ones.
SOMM_INLINE void j01_series(const cd &z, cd &j0, cd &j1x) noexcept {
    const cd q = mul(-0.25 * z, z);
    cd t0 = 1.0, t1 = 0.5;
    j0 = 1.0;
    j1x = 0.5;
    for (int k = 1; k <= 60; ++k)
        if (j_series_step(q, k, t0, t1, j0, j1x)) break;
}

// J0(z), J1(z)/z, Y0(z), Y1(z).  With the harmonic numbers H_k,
//   Y0 = (2/pi) [(log(z/2) + gamma) J0 - sum_{k>=1} H_k t0_k],
//   Y1 = (2/pi) [(log(z/2) + gamma) J1 - 1/z]
//        - (z/(2 pi)) sum_{k>=0} 2 (H_k + H_{k+1}) t1_k.
// The Y sums are measured against their squared modulus plus 1, so that a sum
// near 0 still stops on an absolute 1e-17.
SOMM_INLINE void jy01_series(const cd &z, cd &j0, cd &j1x, cd &y0, cd &y1) noexcept {
    const cd q = mul(-0.25 * z, z);
    cd t0 = 1.0, t1 = 0.5;
    j0 = 1.0;
    j1x = 0.5;
    cd s0 = 0.0, s1 = 1.0;
    // The J part of the step is written out here, in the step's order, rather
    // than through j_series_step: the rounding of this loop decides, at the
    // level of its last bits, how far segments that cross |x| = 12 (where the
    // series meets the large-argument sums) are refined.
    for (int k = 1; k <= 60; ++k) {
        const double kd = k;
        t0 = mul(t0, q / (kd * kd));
        t1 = mul(t1, q / (kd * (kd + 1.0)));
        j0 += t0;
        j1x += t1;
        const cd term0 = HARMONIC.hk[k] * t0;
        s0 -= term0;
        const cd term1 = HARMONIC.c1[k] * t1;
        s1 += term1;
        if (cnorm(t0) <= SER_EPS2 * cnorm(j0) && cnorm(t1) <= SER_EPS2 * cnorm(j1x) &&
            cnorm(term0) <= SER_EPS2 * (cnorm(s0) + 1.0) &&
            cnorm(term1) <= SER_EPS2 * (cnorm(s1) + 1.0))
            break;
    }
    const cd lg = log_inline(z / 2.0) + EULER_GAMMA;
    y0 = (2.0 / SPI) * (mul(lg, j0) + s0);
    y1 = (2.0 / SPI) * (mul(lg, mul(z, j1x)) - div(1.0, z)) - mul(z / (2.0 * SPI), s1);
}

// ---------------------------------------------------------------------------
// Large-argument sums of the Hankel expansions of order 0 and 1,
//   H_nu(2)(z) ~ sqrt(2/(pi z)) exp(-j(z - nu pi/2 - pi/4)) sum_k a_k(nu) (-j/z)^k,
//   H_nu(1)(z) ~ sqrt(2/(pi z)) exp(+j(z - nu pi/2 - pi/4)) sum_k a_k(nu) (+j/z)^k,
// a_{k+1} = a_k (4 nu^2 - (2k+1)^2)/(8(k+1)).  Each sum stops when its term
// stops falling (that term is not added) or falls below 1e-17 of the sum, after
// at most 40 correction terms.  The first-kind sums (s0p, s1p) are the
// second-kind ones with every odd-power term negated; when want_plus is false
// they are left at 1.
// One step of one of the sums: the next term t <- t (factor iz), added unless
// it has stopped falling; the sum stays live while the term is above 1e-17 of
// it.
SOMM_INLINE void asym_step(double factor, const cd &iz, double sgn, bool want_plus, cd &t,
                           cd &sm, cd &sp, double &prev, bool &live) noexcept {
    t = mul(t, factor * iz);
    const double n = cnorm(t);
    if (n >= prev) {
        live = false;
        return;
    }
    sm += t;
    if (want_plus) sp += sgn * t;
    prev = n;
    live = n > SER_EPS2 * cnorm(sm);
}

SOMM_NOINLINE inline void hankel_asym_sums(const cd &z, bool want_plus, cd &s0m, cd &s1m, cd &s0p,
                                           cd &s1p) noexcept {
    const cd iz = div(-CI, z);
    cd t0 = 1.0, t1 = 1.0;
    s0m = s1m = s0p = s1p = 1.0;
    double prev0 = 1e300, prev1 = 1e300;
    bool live0 = true, live1 = true;
    for (int k = 0; k < 40 && (live0 || live1); ++k) {
        const double odd = 2.0 * k + 1.0;
        const double den = 8.0 * (k + 1.0);
        const double sgn = (k % 2 == 1) ? 1.0 : -1.0;
        // (4 nu^2 - odd^2)/den for nu = 0 and nu = 1
        if (live0) asym_step(-odd * odd / den, iz, sgn, want_plus, t0, s0m, s0p, prev0, live0);
        if (live1)
            asym_step((4.0 - odd * odd) / den, iz, sgn, want_plus, t1, s1m, s1p, prev1, live1);
    }
}

// sqrt(2/(pi x)) and exp(-j(x - pi/4)): the amplitude and second-kind phase of
// the large-argument forms.
SOMM_INLINE void asym_amplitude_phase(const cd &x, cd &p, cd &e) noexcept {
    p = qv_branch::principal_sqrt(div(2.0, SPI * x));
    const cd w = x - SPI / 4.0;
    e = exp_inline(mul(-CI, w));
}

// J0(x) and J1(x)/x.  Beyond |x| = 12, J0 and J1 are the half-sums of the two
// Hankel functions' large-argument forms.
SOMM_INLINE void bessel_j0_j1x(const cd &x, cd &b0, cd &b1x) noexcept {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        j01_series(x, b0, b1x);
        return;
    }
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, true, s0m, s1m, s0p, s1p);
    cd p, e;
    asym_amplitude_phase(x, p, e);
    const cd pinv = div(p, e);
    const cd pe = mul(p, e);
    b0 = 0.5 * (mul(pe, s0m) + mul(pinv, s0p));
    const cd j1 = mul(0.5 * CI, mul(pe, s1m) - mul(pinv, s1p));
    b1x = div(j1, x);
}

// H0(2)(x)/2 and H1(2)(x)/(2x), H(2) = J - jY.  Singular at x = 0.
SOMM_INLINE void hankel2_half(const cd &x, cd &b0, cd &b1x) noexcept {
    if (cnorm(x) <= BESSEL_SWITCH2) {
        cd j0, j1x, y0, y1;
        jy01_series(x, j0, j1x, y0, y1);
        const cd j1 = mul(x, j1x);
        b0 = (j0 - mul(CI, y0)) * 0.5;
        b1x = div((j1 - mul(CI, y1)) * 0.5, x);
        return;
    }
    cd s0m, s1m, s0p, s1p;
    hankel_asym_sums(x, false, s0m, s1m, s0p, s1p);
    cd p, e;
    asym_amplitude_phase(x, p, e);
    const cd hpe = 0.5 * mul(p, e);
    b0 = mul(hpe, s0m);
    b1x = div(mul(mul(CI, hpe), s1m), x);
}

// ---------------------------------------------------------------------------
// The six integrands at lam, in the order of the package-side _six_integrals:
// with g_i = gamma_cut(lam, k_i), e = exp(-g2 h), x = lam rho and the Bessel
// (or halved Hankel) pair b0, b1x,
//   d1 = 2/(g1 + g2) - 2 k2^2/((k1^2 + k2^2) g2),
//   d2 = 2/(k1^2 g2 + k2^2 g1) - 2/((k1^2 + k2^2) g2),
//   out = lam^3 e d2 (b1x - b0),  lam g2^2 e d2 b0,  lam^2 e d2 g2 x b1x,
//         -lam^3 e d2 b1x,        lam e d2 b0,       lam e d1 b0.
SOMM_INLINE void integrand_six(const SommCtx &c, const cd &lam, cd *out) noexcept {
    const cd g1 = qv_branch::gamma_cut(lam, c.k1);
    const cd g2 = qv_branch::gamma_cut(lam, c.k2);
    const cd k1s = mul(c.k1, c.k1);
    const cd k2s = mul(c.k2, c.k2);
    const cd ks = k1s + k2s;
    const cd d1 = div(2.0, g1 + g2) - div(2.0 * k2s, mul(ks, g2));
    const cd d2 = div(2.0, mul(k1s, g2) + mul(k2s, g1)) - div(2.0, mul(ks, g2));
    const cd e = exp_inline(-g2 * c.h);
    const cd x = lam * c.rho;
    cd b0, b1x;
    if (c.bessel)
        bessel_j0_j1x(x, b0, b1x);
    else
        hankel2_half(x, b0, b1x);
    const cd l2 = mul(lam, lam);
    const cd l3 = mul(l2, lam);
    const cd common = mul(e, d2);
    out[0] = mul(l3, mul(common, b1x - b0));
    out[1] = mul(lam, mul(mul(g2, mul(g2, common)), b0));
    out[2] = mul(l2, mul(mul(common, g2), mul(x, b1x)));
    out[3] = mul(l3, mul(-common, b1x));
    out[4] = mul(lam, mul(common, b0));
    out[5] = mul(lam, mul(mul(e, d1), b0));
}

// A test build may define SOMM_COUNT_EVALUATIONS to count, per thread, the
// integrand evaluations that the segment rule makes; the module does not.
#if defined(SOMM_COUNT_EVALUATIONS)
inline thread_local long long evaluation_count = 0;
#endif

// The 24-point rule applied to the six integrands on the straight segment
// z0 -> z1.
inline Six gauss_segment(const SommCtx &c, const cd &z0, const cd &z1) noexcept {
#if defined(SOMM_COUNT_EVALUATIONS)
    evaluation_count += 24;
#endif
    const cd mid = (z0 + z1) * 0.5;
    const cd half = (z1 - z0) * 0.5;
    Six acc;
    for (int q = 0; q < 24; ++q) {
        const cd lam = mid + half * GX[q];
        cd f[6];
        integrand_six(c, lam, f);
        const cd w = GW[q] * half;
        for (int i = 0; i < 6; ++i) acc.v[i] += mul(w, f[i]);
    }
    return acc;
}


// ---------------------------------------------------------------------------
// The six integrals of one node: straight path pieces integrated by
// adaptively bisected segments, then panelled tails.

// Adaptive bisection of the straight segment z0 -> z1.  `whole_in` is the
// already known one-rule value of the whole segment (or null): each half
// reuses its one-rule value as its own whole, so every level costs two new
// 24-point evaluations per segment.  The test is one max-norm over all six
// components together, against the larger of the refined value's own
// magnitude and `floor` (0 for the path pieces; a tail's first panel passes
// the scale of the integrals, so that a panel that is small against them is
// not refined into its rounding noise).  NaN components are ignored by both
// norms (an all-NaN segment is accepted).
inline Six adaptive_segment(const SommCtx &c, const cd &z0, const cd &z1, double rtol, int depth,
                            const Six *whole_in, double floor = 0.0) noexcept {
    const Six whole = whole_in != nullptr ? *whole_in : gauss_segment(c, z0, z1);
    const cd mid = (z0 + z1) * 0.5;
    const Six left = gauss_segment(c, z0, mid);
    const Six right = gauss_segment(c, mid, z1);
    const Six better = left + right;
    if (depth == 0) return better;
    const double err = absmax_diff(better, whole);
    const double scale = std::max(absmax(better), floor);
    if (err <= rtol * std::max(1e-300, scale)) return better;
    return adaptive_segment(c, z0, mid, rtol, depth - 1, &left, floor) +
           adaptive_segment(c, mid, z1, rtol, depth - 1, &right, floor);
}

// A tail panel is quiet when its contribution is below this fraction of rtol
// times the reference: the panels that follow the last quiet one still add
// about as much again, and the reference (the path pieces before the tails)
// can exceed the node's result by two orders where the tails cancel them
// (near a perfect conductor).
constexpr double TAIL_QUIET = 0.01;

// Panelled integral from z0 along the unit complex `direction` towards
// infinity.  The first step is min(panel, panel0) when panel0 > 0 (else
// panel) and doubles until it reaches panel.  The first panel starts next to
// the path's last piece, which may end close to a branch point: it is
// bisected adaptively to qtol (against at least ref_scale); the others take
// one 24-point rule each.  A panel is quiet when its contribution is 0 or
// below TAIL_QUIET rtol of max(ref_scale, running total); two quiet panels in
// a row end the tail, and at most 800 panels are summed (running out is not
// reported).
inline Six tail(const SommCtx &c, const cd &z0, const cd &direction, double panel, double rtol,
                double qtol, double ref_scale, double panel0) noexcept {
    constexpr int max_panels = 800;
    Six total;
    int quiet = 0;
    cd z = z0;
    double step = panel0 > 0.0 ? std::min(panel, panel0) : panel;
    for (int n = 0; n < max_panels; ++n) {
        const cd z_next = z + step * direction;
        const Six contrib = n == 0 ? adaptive_segment(c, z, z_next, qtol, ADAPT_DEPTH, nullptr,
                                                      ref_scale)
                                   : gauss_segment(c, z, z_next);
        total += contrib;
        z = z_next;
        step = std::min(panel, 2.0 * step);
        const double cmax = absmax(contrib);
        if (cmax == 0.0 || cmax < TAIL_QUIET * rtol * std::max(ref_scale, absmax(total)))
            ++quiet;
        else
            quiet = 0;
        if (quiet == 2) break;
    }
    return total;
}

// The six integrals of one node into out[0..5].  eps_t is the ground's
// relative permittivity, k2d the (real) wavenumber above it; form 0 chooses
// the path, 1 forces the Bessel form, 2 the Hankel form.
inline void six_integrals(const cd &eps_t, double k2d, double rho, double h, double rtol,
                          int form, cd *out) noexcept {
    if (eps_t == cd(1.0, 0.0)) {  // no ground contrast
        for (int i = 0; i < 6; ++i) out[i] = 0.0;
        return;
    }
    const cd k2 = k2d;
    // Either sign of Im eps_t gives the lower-medium wavenumber with Im k1 <= 0.
    cd k1 = k2d * std::sqrt(eps_t);
    if (k1.imag() > 0.0) k1 = std::conj(k1);

    const double scale = std::max(h, rho);
    const double panel = 0.6283185307179586 / scale;  // pi/5 per unit of scale
    const double kmax = std::max(k2d, std::abs(k1));
    const double kcap = 1.2 * k2d + 50.0 / scale;
    const double kmax_eff = std::min(kcap, kmax);
    const double qtol = std::min(1e-11, rtol);
    // Form 0: the Bessel form when the horizontal distance is less than twice
    // the vertical one.
    const bool use_bessel = form == 1 ? true : form == 2 ? false : 2.0 * h > rho;
    const SommCtx c{rho, h, k1, k2, use_bessel};

    Six total;
    if (use_bessel) {
        // From the origin diagonally up to height p, parallel to the real
        // axis past the branch points, then a horizontal tail.
        const double p = std::min(1.0 / h, rho > 0.0 ? 1.0 / rho : 1e300);
        const cd brk(p, p);
        const cd end_adapt(1.3 * kmax_eff + 3.0 * p, p);
        total = adaptive_segment(c, 0.0, brk, qtol, ADAPT_DEPTH, nullptr);
        cd tail_start = brk;
        if (end_adapt.real() > p) {
            total += adaptive_segment(c, brk, end_adapt, qtol, ADAPT_DEPTH, nullptr);
            tail_start = end_adapt;
        }
        total += tail(c, tail_start, 1.0, panel, rtol, qtol, absmax(total), -1.0);
    } else {
        // The integrand carries H0(2)/2 and H1(2)/(2x); the path comes in
        // from infinity along dir_left to a, passes above the upper medium's
        // branch point on a -> b -> cc, goes on to d just right of the
        // ground's branch point (unless that one is dead: too far down or too
        // far out for the path to go around) and leaves along dir_right.
        // Above the real axis the Hankel pair grows as exp(rho Im lam): the
        // height of b and cc is at most 3/rho, so that the pieces there stay
        // within a factor of about exp(3) of the integrals and their
        // tolerance and rounding with them.
        const double r1 = std::hypot(rho, h);
        const cd dir_right = cd(h, -rho) / r1;
        const cd dir_left = cd(-h, -rho) / r1;
        const double height = std::min(0.2 * k2d, 3.0 / rho);
        const cd a(0.0, -0.4 * k2d);
        const cd b(0.6 * k2d, height);
        const cd cc(1.02 * k2d, height);
        const bool k1_dead = (h * k1.real() - rho * k1.imag() >= 50.0) ||
                             (std::abs(k1) > 200.0 * k2d);
        const double cap_d = k1_dead ? kcap : std::max(1.01 * k1.real(), kcap);
        cd d = cap_d >= 1.01 * k1.real()
                   ? cd(1.01 * k1.real(), 0.99 * std::max(-cap_d, k1.imag()))
                   : cd(cap_d, 0.0);
        d = cd(std::max(1.1 * k2d, d.real()), d.imag());
        total = adaptive_segment(c, a, b, qtol, ADAPT_DEPTH, nullptr) +
                adaptive_segment(c, b, cc, qtol, ADAPT_DEPTH, nullptr);
        total += adaptive_segment(c, cc, d, qtol, ADAPT_DEPTH, nullptr);
        // Both tails measure against the same reference, taken before either.
        const double ref = absmax(total);
        const double p0 = 0.5 * kmax;
        total += tail(c, d, dir_right, panel, rtol, qtol, ref, p0);
        total -= tail(c, a, dir_left, panel, rtol, qtol, ref, p0);
    }
    for (int i = 0; i < 6; ++i) out[i] = total.v[i];
}

}  // namespace somm

#undef SOMM_INLINE
#undef SOMM_NOINLINE
