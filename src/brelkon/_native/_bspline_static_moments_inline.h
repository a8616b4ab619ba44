// Closed-form moments of the static kernel 1/sqrt((s - t)^2 + a^2) over a
// rectangle s in [alpha, beta], t in [A, B]:
//
//   J_static_pq_p_q(alpha, beta, A, B, a)
//     = int_alpha^beta ds int_A^B dt (s - alpha)^p (t - A)^q / sqrt((s - t)^2 + a^2)
//
// for p, q in {0, 1, 2}.  Each is the double difference of a corner function
// Phi_pq(s, t) = P_pq(u, v, d) asinh(d/a) + Q_pq(u, v, d) sqrt(d^2 + a^2)
// with u = s - alpha, v = t - A, d = t - s, whose mixed derivative
// d^2 Phi / ds dt is the integrand:
//
//   J = Phi(beta, B) - Phi(beta, A) - Phi(alpha, B) + Phi(alpha, A).
//
// The corner terms grow like |d|^(p+q+1) log|d/a| while the moment decays
// like 1/|d|, so the double difference cancels more and more digits as the
// rectangle moves away from the diagonal; callers evaluate distant
// rectangles by quadrature instead.
#pragma once

#include <cmath>

namespace bspline_static_detail {

// Corner coordinates (u, v, d) of the four corners of the rectangle and their
// signs in the double difference.
struct Corners {
    double u[4], v[4], d[4];
};
inline Corners static_corners(double alpha, double beta, double A, double B) noexcept {
    const double hu = beta - alpha;
    const double hv = B - A;
    return {{hu, hu, 0.0, 0.0}, {hv, 0.0, hv, 0.0}, {B - beta, A - beta, B - alpha, A - alpha}};
}
constexpr double corner_sign[4] = {1.0, -1.0, -1.0, 1.0};

// Double difference of P asinh(d/a) + Q sqrt(d^2 + a^2) over the corners; PQ
// evaluates (P, Q) at one corner.
template <class PQ>
inline double static_double_difference(double alpha, double beta, double A, double B, double a,
                                       PQ pq) noexcept {
    const Corners c = static_corners(alpha, beta, A, B);
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        const double u = c.u[k], v = c.v[k], d = c.d[k];
        double P, Q;
        pq(u, v, d, P, Q);
        const double term = P * std::asinh(d / a) + Q * std::sqrt(d * d + a * a);
        sum += corner_sign[k] * term;
    }
    return sum;
}

}  // namespace bspline_static_detail

inline double J_static_pq_0_0(double alpha, double beta, double A, double B, double a) noexcept {
    return bspline_static_detail::static_double_difference(
        alpha, beta, A, B, a, [](double, double, double d, double &P, double &Q) {
            P = -d;
            Q = 1.0;
        });
}

inline double J_static_pq_0_1(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a;
    return bspline_static_detail::static_double_difference(
        alpha, beta, A, B, a, [a2](double, double v, double d, double &P, double &Q) {
            P = 0.5 * d * d - v * d - 0.25 * a2;
            Q = -0.75 * d + v;
        });
}

inline double J_static_pq_0_2(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a;
    return bspline_static_detail::static_double_difference(
        alpha, beta, A, B, a, [a2](double, double v, double d, double &P, double &Q) {
            const double d2 = d * d, v2 = v * v;
            P = -d2 * d / 3.0 + v * d2 - v2 * d + 0.5 * d * a2 - 0.5 * v * a2;
            Q = 11.0 / 18.0 * d2 - 1.5 * v * d + v2 - 2.0 / 9.0 * a2;
        });
}

inline double J_static_pq_1_0(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a;
    return bspline_static_detail::static_double_difference(
        alpha, beta, A, B, a, [a2](double u, double, double d, double &P, double &Q) {
            P = -0.5 * d * d - u * d + 0.25 * a2;
            Q = 0.75 * d + u;
        });
}

inline double J_static_pq_1_1(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a;
    return bspline_static_detail::static_double_difference(
        alpha, beta, A, B, a, [a2](double u, double v, double d, double &P, double &Q) {
            const double d2 = d * d;
            P = d2 * d / 6.0 + 0.5 * u * d2 - 0.5 * v * d2 - u * v * d - 0.25 * d * a2 -
                0.25 * u * a2 + 0.25 * v * a2;
            Q = -11.0 / 36.0 * d2 - 0.75 * u * d + 0.75 * v * d + u * v + a2 / 9.0;
        });
}

inline double J_static_pq_1_2(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a, a4 = a2 * a2;
    return bspline_static_detail::static_double_difference(
        alpha, beta, A, B, a, [a2, a4](double u, double v, double d, double &P, double &Q) {
            const double d2 = d * d, d3 = d2 * d, v2 = v * v;
            P = -d2 * d2 / 12.0 - u * d3 / 3.0 + v * d3 / 3.0 + u * v * d2 - 0.5 * v2 * d2 -
                u * v2 * d + 0.25 * d2 * a2 + 0.5 * u * d * a2 - 0.5 * v * d * a2 -
                0.5 * u * v * a2 + 0.25 * v2 * a2 - a4 / 32.0;
            Q = 25.0 / 144.0 * d3 + 11.0 / 18.0 * u * d2 - 11.0 / 18.0 * v * d2 - 1.5 * u * v * d +
                0.75 * v2 * d + u * v2 - 55.0 / 288.0 * d * a2 - 2.0 / 9.0 * u * a2 +
                2.0 / 9.0 * v * a2;
        });
}

inline double J_static_pq_2_0(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a;
    return bspline_static_detail::static_double_difference(
        alpha, beta, A, B, a, [a2](double u, double, double d, double &P, double &Q) {
            const double d2 = d * d, u2 = u * u;
            P = -d2 * d / 3.0 - u * d2 - u2 * d + 0.5 * d * a2 + 0.5 * u * a2;
            Q = 11.0 / 18.0 * d2 + 1.5 * u * d + u2 - 2.0 / 9.0 * a2;
        });
}

inline double J_static_pq_2_1(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a, a4 = a2 * a2;
    return bspline_static_detail::static_double_difference(
        alpha, beta, A, B, a, [a2, a4](double u, double v, double d, double &P, double &Q) {
            const double d2 = d * d, d3 = d2 * d, u2 = u * u;
            P = d2 * d2 / 12.0 + u * d3 / 3.0 - v * d3 / 3.0 + 0.5 * u2 * d2 - u * v * d2 -
                u2 * v * d - 0.25 * d2 * a2 - 0.5 * u * d * a2 + 0.5 * v * d * a2 -
                0.25 * u2 * a2 + 0.5 * u * v * a2 + a4 / 32.0;
            Q = -25.0 / 144.0 * d3 - 11.0 / 18.0 * u * d2 + 11.0 / 18.0 * v * d2 - 0.75 * u2 * d +
                1.5 * u * v * d + u2 * v + 55.0 / 288.0 * d * a2 + 2.0 / 9.0 * u * a2 -
                2.0 / 9.0 * v * a2;
        });
}

inline double J_static_pq_2_2(double alpha, double beta, double A, double B, double a) noexcept {
    const double a2 = a * a, a4 = a2 * a2;
    return bspline_static_detail::static_double_difference(
        alpha, beta, A, B, a, [a2, a4](double u, double v, double d, double &P, double &Q) {
            const double d2 = d * d, d3 = d2 * d, d4 = d2 * d2, u2 = u * u, v2 = v * v;
            P = -d4 * d / 30.0 - u * d4 / 6.0 + v * d4 / 6.0 - u2 * d3 / 3.0 +
                2.0 / 3.0 * u * v * d3 - v2 * d3 / 3.0 + u2 * v * d2 - u * v2 * d2 - u2 * v2 * d +
                d3 * a2 / 6.0 + 0.5 * u * d2 * a2 - 0.5 * v * d2 * a2 + 0.5 * u2 * d * a2 -
                u * v * d * a2 + 0.5 * v2 * d * a2 - 0.5 * u2 * v * a2 + 0.5 * u * v2 * a2 -
                d * a4 / 16.0 - u * a4 / 16.0 + v * a4 / 16.0;
            Q = 137.0 / 1800.0 * d4 + 25.0 / 72.0 * u * d3 - 25.0 / 72.0 * v * d3 +
                11.0 / 18.0 * u2 * d2 - 11.0 / 9.0 * u * v * d2 + 11.0 / 18.0 * v2 * d2 -
                1.5 * u2 * v * d + 1.5 * u * v2 * d + u2 * v2 - 607.0 / 3600.0 * d2 * a2 -
                55.0 / 144.0 * u * d * a2 + 55.0 / 144.0 * v * d * a2 - 2.0 / 9.0 * u2 * a2 +
                4.0 / 9.0 * u * v * a2 - 2.0 / 9.0 * v2 * a2 + 4.0 / 225.0 * a4;
        });
}
