// Drives pieces of the contour engine on their own.
//
// Reads commands from standard input, one per line, and prints one line each:
//   sing D NG     adaptive bisection, depth D, NG-point Gauss rule, rtol 1e-12,
//                 of 1/sqrt(t) over [0, 1]; prints the number of integrand
//                 evaluations and the integral (2 up to about the integral
//                 over the last piece [0, w] that was never accepted, 2 sqrt(w)).
//                 The piece next to 0 is never accepted, so bisection goes as
//                 deep as it may (or until w underflows to 0).
//   wynn N        Wynn's epsilon algorithm over the first N partial sums of
//                 three series, one per component: 1 + 0 + 0 + ... (constant
//                 sums), 1 - 1/2 + 1/3 - ... (sums to log 2), 0 + 0 + ...;
//                 prints the three results, real and imaginary parts.
//   nan NG        the whole contour (k_p = k_m = 1, rho = 0, h = 1, rtol 1e-10,
//                 depth 20, detour 0.5, max_panels 50) of the two-component
//                 integrand (NaN, exp(-lam)); prints the number of
//                 evaluations, the head pieces, the tail panels, converged
//                 (0: a result with a NaN component), and the second
//                 component (exactly 1 up to the tolerance).
// Numbers are printed as hexadecimal floats.
#include "_contour_engine_inline.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

struct InvSqrt {
    long *count;
    void operator()(double t, cd *out) const noexcept {
        ++*count;
        out[0] = cd(1.0 / std::sqrt(t), 0.0);
    }
};

struct NanAndExp {
    long *count;
    void operator()(const cd &lam, cd *out) const noexcept {
        ++*count;
        out[0] = cd(std::nan(""), 0.0);
        out[1] = std::exp(-lam);
    }
};

// Gauss-Legendre nodes and weights on [-1, 1] by Newton's method on P_n.
void legendre_rule(int n, std::vector<double> &x, std::vector<double> &w) {
    x.assign(n, 0.0);
    w.assign(n, 0.0);
    for (int i = 0; i < n; ++i) {
        double z = std::cos(qv_contour::QV_PI * (i + 0.75) / (n + 0.5));
        double dp = 1.0;
        for (int it = 0; it < 100; ++it) {
            double p0 = 1.0, p1 = z;
            for (int k = 2; k <= n; ++k) {
                const double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
                p0 = p1;
                p1 = p2;
            }
            dp = n * (z * p1 - p0) / (z * z - 1.0);
            const double dz = p1 / dp;
            z -= dz;
            if (std::fabs(dz) < 1e-16) break;
        }
        x[i] = z;
        w[i] = 2.0 / ((1.0 - z * z) * dp * dp);
    }
}

}  // namespace

int main() {
    char cmd[16];
    while (std::scanf("%15s", cmd) == 1) {
        if (std::strcmp(cmd, "sing") == 0) {
            int depth, ng;
            if (std::scanf("%d %d", &depth, &ng) != 2) return 2;
            std::vector<double> x, w;
            legendre_rule(ng, x, w);
            long count = 0;
            const InvSqrt f{&count};
            cd out[1];
            qv_contour::adaptive_segment<1>(f, 0.0, 1.0, 1e-12, depth, x.data(), w.data(), ng,
                                            nullptr, 0.0, out);
            std::printf("%ld %a\n", count, out[0].real());
        } else if (std::strcmp(cmd, "wynn") == 0) {
            int n;
            if (std::scanf("%d", &n) != 1 || n < 1 || n > qv_contour::QV_TAIL_KEEP) return 2;
            cd s[qv_contour::QV_TAIL_KEEP * 3];
            double alt = 0.0;
            for (int i = 0; i < n; ++i) {
                alt += ((i % 2 == 0) ? 1.0 : -1.0) / (i + 1);
                s[i * 3 + 0] = cd(1.0, 0.0);
                s[i * 3 + 1] = cd(alt, 0.0);
                s[i * 3 + 2] = cd(0.0, 0.0);
            }
            cd best[3];
            qv_contour::wynn_epsilon<3>(s, n, best);
            std::printf("%a %a %a %a %a %a\n", best[0].real(), best[0].imag(), best[1].real(),
                        best[1].imag(), best[2].real(), best[2].imag());
        } else if (std::strcmp(cmd, "nan") == 0) {
            int ng;
            if (std::scanf("%d", &ng) != 1) return 2;
            std::vector<double> x, w;
            legendre_rule(ng, x, w);
            long count = 0;
            const NanAndExp f{&count};
            cd out[2];
            const qv_contour::ContourHealth hh = qv_contour::run_contour<2>(
                f, 1.0, cd(1.0, 0.0), 0.0, 1.0, 1e-10, 20, 0.5, x.data(), w.data(), ng, 50, out);
            std::printf("%ld %d %d %d %a %a\n", count, hh.head_panels, hh.tail_panels,
                        hh.converged ? 1 : 0, out[1].real(), out[1].imag());
        } else {
            return 2;
        }
    }
    return 0;
}
