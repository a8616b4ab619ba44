// Closed-form moments of the static correction of the extended thin-wire
// kernel, -a^2/(2 R^3) + 3 a^4/(4 R^5) with R = sqrt((s - t)^2 + a^2), over a
// rectangle s in [alpha, beta], t in [A, B]:
//
//   D_ek_pq_p_q(alpha, beta, A, B, a)
//     = int_alpha^beta ds int_A^B dt (s - alpha)^p (t - A)^q
//         (-a^2/(2 R^3) + 3 a^4/(4 R^5))
//
// for p, q in {0, 1, 2}.  The kernel is (fac_static - 1)/R, fac_static the
// k -> 0 limit of the coaxial factor.  As for the static moments, each is the
// double difference over the rectangle's corners of
// Phi^D_pq(s, t) = P asinh(d/a) + Q R + W / R, u = s - alpha, v = t - A,
// d = t - s.  The q = 2 forms carry -(a^2/2) times the p0 static moment.
#pragma once

#include <cmath>

#include "_bspline_static_moments_inline.h"

namespace bspline_static_detail {

// Double difference of P asinh(d/a) + Q R + W/R over the corners; PQW
// evaluates (P, Q, W) at one corner.
template <class PQW>
inline double ek_double_difference(double alpha, double beta, double A, double B, double a,
                                   PQW pqw) noexcept {
    const Corners c = static_corners(alpha, beta, A, B);
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        const double u = c.u[k], v = c.v[k], d = c.d[k];
        double P, Q, W;
        pqw(u, v, d, P, Q, W);
        const double R = std::sqrt(d * d + a * a);
        const double term = P * std::asinh(d / a) + Q * R + W / R;
        sum += corner_sign[k] * term;
    }
    return sum;
}

}  // namespace bspline_static_detail

inline double D_ek_pq_0_0(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a;
    return bspline_static_detail::ek_double_difference(
        alpha, beta, A, B, a, [a2](double, double, double, double &P, double &Q, double &W) {
            P = 0.0;
            Q = 0.0;
            W = 0.25 * a2;
        });
}

inline double D_ek_pq_0_1(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a;
    return bspline_static_detail::ek_double_difference(
        alpha, beta, A, B, a, [a2](double, double v, double, double &P, double &Q, double &W) {
            P = -0.25 * a2;
            Q = 0.0;
            W = 0.25 * v * a2;
        });
}

inline double D_ek_pq_0_2(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a;
    return bspline_static_detail::ek_double_difference(
        alpha, beta, A, B, a, [a2](double, double v, double d, double &P, double &Q, double &W) {
            P = 0.5 * d * a2 - 0.5 * v * a2;
            Q = -0.5 * a2;
            W = 0.25 * v * v * a2;
        });
}

inline double D_ek_pq_1_0(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a;
    return bspline_static_detail::ek_double_difference(
        alpha, beta, A, B, a, [a2](double u, double, double, double &P, double &Q, double &W) {
            P = 0.25 * a2;
            Q = 0.0;
            W = 0.25 * u * a2;
        });
}

inline double D_ek_pq_1_1(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a;
    return bspline_static_detail::ek_double_difference(
        alpha, beta, A, B, a, [a2](double u, double v, double d, double &P, double &Q, double &W) {
            P = -0.25 * d * a2 - 0.25 * u * a2 + 0.25 * v * a2;
            Q = 0.25 * a2;
            W = 0.25 * u * v * a2;
        });
}

inline double D_ek_pq_1_2(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a, a4 = a2 * a2;
    return bspline_static_detail::ek_double_difference(
        alpha, beta, A, B, a,
        [a2, a4](double u, double v, double d, double &P, double &Q, double &W) {
            const double v2 = v * v;
            P = 0.25 * d * d * a2 + 0.5 * u * d * a2 - 0.5 * v * d * a2 - 0.5 * u * v * a2 +
                0.25 * v2 * a2 - 0.125 * a4;
            Q = -0.375 * d * a2 - 0.5 * u * a2 + 0.5 * v * a2;
            W = 0.25 * u * v2 * a2;
        });
}

inline double D_ek_pq_2_0(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a, a4 = a2 * a2;
    return bspline_static_detail::ek_double_difference(
        alpha, beta, A, B, a,
        [a2, a4](double u, double, double d, double &P, double &Q, double &W) {
            P = 0.5 * d * a2 + 0.5 * u * a2;
            Q = 0.0;
            W = -0.5 * d * d * a2 + 0.25 * u * u * a2 - 0.5 * a4;
        });
}

inline double D_ek_pq_2_1(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a, a4 = a2 * a2;
    return bspline_static_detail::ek_double_difference(
        alpha, beta, A, B, a,
        [a2, a4](double u, double v, double d, double &P, double &Q, double &W) {
            const double d2 = d * d, u2 = u * u;
            P = -0.25 * d2 * a2 - 0.5 * u * d * a2 + 0.5 * v * d * a2 - 0.25 * u2 * a2 +
                0.5 * u * v * a2 + 0.125 * a4;
            Q = 0.375 * d * a2 + 0.5 * u * a2;
            W = -0.5 * v * d2 * a2 + 0.25 * u2 * v * a2 - 0.5 * v * a4;
        });
}

inline double D_ek_pq_2_2(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a, a4 = a2 * a2;
    return bspline_static_detail::ek_double_difference(
        alpha, beta, A, B, a,
        [a2, a4](double u, double v, double d, double &P, double &Q, double &W) {
            const double d2 = d * d, u2 = u * u, v2 = v * v;
            P = d2 * d * a2 / 6.0 + 0.5 * u * d2 * a2 - 0.5 * v * d2 * a2 + 0.5 * u2 * d * a2 -
                u * v * d * a2 + 0.5 * v2 * d * a2 - 0.5 * u2 * v * a2 + 0.5 * u * v2 * a2 -
                0.25 * d * a4 - 0.25 * u * a4 + 0.25 * v * a4;
            Q = -11.0 / 36.0 * d2 * a2 - 0.75 * u * d * a2 + 0.75 * v * d * a2 - 0.5 * u2 * a2 +
                u * v * a2 + a4 / 9.0;
            W = -0.5 * v2 * d2 * a2 + 0.25 * u2 * v2 * a2 - 0.5 * v2 * a4;
        });
}
