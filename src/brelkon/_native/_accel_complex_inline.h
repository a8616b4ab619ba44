// Complex arithmetic with IEEE semantics, written out as rules so that the
// result does not depend on compiler options for complex arithmetic (such as
// -fcx-limited-range): the complex product with infinity recovery and the
// robust complex quotient.  Self-contained (no Python headers), so that a
// plain C++ program can include it alone.
//
//   cmul_ieee(a, b, c, d, x, y):  x + jy = (a + jb)(c + jd)
//   cdiv_ieee(a, b, c, d, x, y):  x + jy = (a + jb)/(c + jd)
// and std::complex<double> forms of both.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>

namespace cplx_detail {

// The recovery of cmul_ieee once the plain formula gave NaN in both parts:
// out of line, so that the plain formula inlines into every loop.
__attribute__((noinline, cold)) inline void cmul_recover(double a, double b, double c, double d,
                                                         double ac, double bd, double ad,
                                                         double bc, double &x,
                                                         double &y) noexcept {
    bool changed = false;
    if (std::isinf(a) || std::isinf(b)) {
        a = std::copysign(std::isinf(a) ? 1.0 : 0.0, a);
        b = std::copysign(std::isinf(b) ? 1.0 : 0.0, b);
        if (std::isnan(c)) c = std::copysign(0.0, c);
        if (std::isnan(d)) d = std::copysign(0.0, d);
        changed = true;
    }
    if (std::isinf(c) || std::isinf(d)) {
        c = std::copysign(std::isinf(c) ? 1.0 : 0.0, c);
        d = std::copysign(std::isinf(d) ? 1.0 : 0.0, d);
        if (std::isnan(a)) a = std::copysign(0.0, a);
        if (std::isnan(b)) b = std::copysign(0.0, b);
        changed = true;
    }
    if (!changed && (std::isinf(ac) || std::isinf(bd) || std::isinf(ad) || std::isinf(bc))) {
        if (std::isnan(a)) { a = std::copysign(0.0, a); changed = true; }
        if (std::isnan(b)) { b = std::copysign(0.0, b); changed = true; }
        if (std::isnan(c)) { c = std::copysign(0.0, c); changed = true; }
        if (std::isnan(d)) { d = std::copysign(0.0, d); changed = true; }
    }
    if (changed) {
        x = HUGE_VAL * (a * c - b * d);
        y = HUGE_VAL * (a * d + b * c);
    }
}

}  // namespace cplx_detail

// Product (a + jb)(c + jd) by the plain formula, x = ac - bd, y = ad + bc.
// Only when both parts come out NaN is it redone, so that an infinite factor
// gives an infinite product:
//  - a or b infinite: a, b become +-1 where infinite and +-0 where finite
//    (keeping their signs), and a NaN c or d becomes +-0;
//  - c or d infinite: likewise for c, d, and a NaN a or b becomes +-0;
//  - no infinite part but one of the four products overflowed: every NaN part
//    becomes +-0.
// When a part was changed, x = inf*(ac - bd) and y = inf*(ad + bc) from the
// changed parts; otherwise the NaN result stands.
__attribute__((always_inline)) inline void cmul_ieee(double a, double b, double c, double d,
                                                     double &x, double &y) noexcept {
    const double ac = a * c;
    const double bd = b * d;
    const double ad = a * d;
    const double bc = b * c;
    x = ac - bd;
    y = ad + bc;
    if (__builtin_expect(std::isnan(x) && std::isnan(y), 0))
        cplx_detail::cmul_recover(a, b, c, d, ac, bd, ad, bc, x, y);
}

// Quotient (a + jb)/(c + jd) over the full exponent range.  Both operands are
// scaled by powers of two (exact) so that the larger part of each lies in
// [1, 2); Smith's method on the scaled operands then has no intermediate that
// overflows, and the result is scaled back once.  When both parts come out
// NaN the result is repaired where the operands allow:
//  - zero denominator, numerator not NaN in both parts:
//      x = (inf signed like c)*a, y = (inf signed like c)*b;
//  - infinite numerator part over a finite denominator: a, b become +-1 where
//    infinite and +-0 where finite, x = inf*(ac + bd), y = inf*(bc - ad);
//  - finite numerator over a denominator with an infinite part: c, d become
//    +-1 / +-0 likewise, x = 0*(ac + bd), y = 0*(bc - ad).
namespace cplx_detail {

// fmax(|u|, |v|) (a NaN operand gives the other one), inline: std::fmax is a
// library call here.
inline double abs_max(double u, double v) noexcept {
    const double fu = std::fabs(u), fv = std::fabs(v);
    return (fu > fv || fv != fv) ? fu : fv;
}

// Biased exponent field of v (0: zero or subnormal, 2047: infinite or NaN).
inline int exponent_field(double v) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return static_cast<int>((bits >> 52) & 0x7ff);
}

// 2^n as a double, for -1022 <= n <= 1023 (normal range).
inline double pow2(int n) noexcept {
    const std::uint64_t bits = static_cast<std::uint64_t>(n + 1023) << 52;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Smith's method on operands whose larger parts lie in [1, 2).
inline void smith(double as, double bs, double cs, double ds, double &xs, double &ys) noexcept {
    if (std::fabs(cs) >= std::fabs(ds)) {
        const double r = ds / cs;
        const double t = 1.0 / (cs + ds * r);
        xs = (as + bs * r) * t;
        ys = (bs - as * r) * t;
    } else {
        const double r = cs / ds;
        const double t = 1.0 / (cs * r + ds);
        xs = (as * r + bs) * t;
        ys = (bs * r - as) * t;
    }
}

// Keeps the compiler from fusing the exact scaling product into a following
// addition (a fused a*s + t would round differently when a*s underflows).
inline double opaque(double v) noexcept {
    __asm__("" : "+x"(v));
    return v;
}

}  // namespace cplx_detail

// The general path of cdiv_ieee: scaling through logb/scalbn, valid for every
// operand (zero, subnormal, infinite, NaN parts), then the NaN repairs.
inline void cdiv_ieee_general(double a, double b, double c, double d, double &x,
                              double &y) noexcept {
    double as = a, bs = b, cs = c, ds = d;
    int ez = 0;
    int ew = 0;
    const double lz = std::logb(std::fmax(std::fabs(a), std::fabs(b)));
    if (std::isfinite(lz)) {
        ez = static_cast<int>(lz);
        as = std::scalbn(a, -ez);
        bs = std::scalbn(b, -ez);
    }
    const double lw = std::logb(std::fmax(std::fabs(c), std::fabs(d)));
    if (std::isfinite(lw)) {
        ew = static_cast<int>(lw);
        cs = std::scalbn(c, -ew);
        ds = std::scalbn(d, -ew);
    }
    double xs, ys;
    cplx_detail::smith(as, bs, cs, ds, xs, ys);
    x = std::scalbn(xs, ez - ew);
    y = std::scalbn(ys, ez - ew);
    if (!(std::isnan(x) && std::isnan(y))) return;

    if (c == 0.0 && d == 0.0 && (!std::isnan(a) || !std::isnan(b))) {
        const double inf_c = std::copysign(HUGE_VAL, c);
        x = inf_c * a;
        y = inf_c * b;
    } else if ((std::isinf(a) || std::isinf(b)) && std::isfinite(c) && std::isfinite(d)) {
        a = std::copysign(std::isinf(a) ? 1.0 : 0.0, a);
        b = std::copysign(std::isinf(b) ? 1.0 : 0.0, b);
        x = HUGE_VAL * (a * c + b * d);
        y = HUGE_VAL * (b * c - a * d);
    } else if ((std::isinf(c) || std::isinf(d)) && std::isfinite(a) && std::isfinite(b)) {
        c = std::copysign(std::isinf(c) ? 1.0 : 0.0, c);
        d = std::copysign(std::isinf(d) ? 1.0 : 0.0, d);
        x = 0.0 * (a * c + b * d);
        y = 0.0 * (b * c - a * d);
    }
}

inline void cdiv_ieee(double a, double b, double c, double d, double &x, double &y) noexcept {
    // Common case: both operands' larger parts are normal numbers and every
    // power of two involved is a normal double.  Multiplying by an exact power
    // of two rounds once, exactly as scalbn does, so the result is bit for bit
    // that of the general path, without its library calls.
    const int fz = cplx_detail::exponent_field(cplx_detail::abs_max(a, b));
    const int fw = cplx_detail::exponent_field(cplx_detail::abs_max(c, d));
    if (fz >= 1 && fz <= 2045 && fw >= 1 && fw <= 2045) {
        const int ez = fz - 1023;
        const int ew = fw - 1023;
        const int e = ez - ew;
        if (e >= -1022 && e <= 1023) {
            const double sz = cplx_detail::pow2(-ez);
            const double sw = cplx_detail::pow2(-ew);
            double xs, ys;
            using cplx_detail::opaque;
            cplx_detail::smith(opaque(a * sz), opaque(b * sz), opaque(c * sw), opaque(d * sw), xs,
                               ys);
            const double se = cplx_detail::pow2(e);
            x = opaque(xs) * se;
            y = opaque(ys) * se;
            if (!(std::isnan(x) && std::isnan(y))) return;
        }
    }
    cdiv_ieee_general(a, b, c, d, x, y);
}

__attribute__((always_inline)) inline std::complex<double> cmul_ieee(std::complex<double> z,
                                                                     std::complex<double> w) noexcept {
    double x, y;
    cmul_ieee(z.real(), z.imag(), w.real(), w.imag(), x, y);
    return {x, y};
}

inline std::complex<double> cdiv_ieee(std::complex<double> z, std::complex<double> w) noexcept {
    double x, y;
    cdiv_ieee(z.real(), z.imag(), w.real(), w.imag(), x, y);
    return {x, y};
}
