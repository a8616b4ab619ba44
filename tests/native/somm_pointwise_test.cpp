// Drives the pointwise core of the classic six Sommerfeld integrals on its
// own: the branch-cut root, the Bessel and Hankel routines, the six
// integrands and the 24-point segment rule, and the integrals of one node
// with the number of integrand evaluations they took.
//
// Reads one request per line from standard input: an op letter, then its
// numbers in any form strtod accepts (hexadecimal floats, inf, nan).  Prints
// one line per request, the results as hexadecimal floats, each complex value
// as its real and imaginary parts:
//   g lr li kr ki                 gamma_cut(lam, k)                      -> 1 value
//   j xr xi                       bessel_j0_j1x: J0, J1/x                -> 2 values
//   h xr xi                       hankel2_half: H0(2)/2, H1(2)/(2x)      -> 2 values
//   s xr xi                       j01_series: J0, J1/x                   -> 2 values
//   y xr xi                       jy01_series: J0, J1/x, Y0, Y1          -> 4 values
//   a plus xr xi                  hankel_asym_sums: s0m, s1m, s0p, s1p   -> 4 values
//   f lr li k1r k1i k2r k2i rho h bessel   integrand_six                -> 6 values
//   q z0r z0i z1r z1i k1r k1i k2r k2i rho h bessel   gauss_segment     -> 6 values
//   r                             the rule: GX[0..23], then GW[0..23]    -> 48 numbers
//   n er ei k2 rho h rtol form    six_integrals                          -> 6 values, then
//                                 the number of integrand evaluations
// Every line is flushed, so that a caller can drive it one request at a time.
#define SOMM_COUNT_EVALUATIONS
#include "_accel_somm_six_inline.h"

#include <cstdio>
#include <cstdlib>

namespace {

bool read_numbers(int n, double *v) {
    char buf[80];
    for (int i = 0; i < n; ++i) {
        if (std::scanf("%79s", buf) != 1) return false;
        v[i] = std::strtod(buf, nullptr);
    }
    return true;
}

void print(const somm::cd *z, int n) {
    for (int i = 0; i < n; ++i)
        std::printf("%s%a %a", i ? " " : "", z[i].real(), z[i].imag());
    std::printf("\n");
    std::fflush(stdout);
}

somm::SommCtx context(const double *v) {
    return somm::SommCtx{v[4], v[5], {v[0], v[1]}, {v[2], v[3]}, v[6] != 0.0};
}

}  // namespace

int main() {
    char op[8];
    double v[16];
    somm::cd r[6];
    while (std::scanf("%7s", op) == 1) {
        switch (op[0]) {
        case 'g':
            if (!read_numbers(4, v)) return 1;
            r[0] = qv_branch::gamma_cut({v[0], v[1]}, {v[2], v[3]});
            print(r, 1);
            break;
        case 'j':
        case 'h':
        case 's':
        case 'y': {
            if (!read_numbers(2, v)) return 1;
            const somm::cd x(v[0], v[1]);
            if (op[0] == 'j') {
                somm::bessel_j0_j1x(x, r[0], r[1]);
                print(r, 2);
            } else if (op[0] == 'h') {
                somm::hankel2_half(x, r[0], r[1]);
                print(r, 2);
            } else if (op[0] == 's') {
                somm::j01_series(x, r[0], r[1]);
                print(r, 2);
            } else {
                somm::jy01_series(x, r[0], r[1], r[2], r[3]);
                print(r, 4);
            }
            break;
        }
        case 'a':
            if (!read_numbers(3, v)) return 1;
            somm::hankel_asym_sums({v[1], v[2]}, v[0] != 0.0, r[0], r[1], r[2], r[3]);
            print(r, 4);
            break;
        case 'f': {
            if (!read_numbers(9, v)) return 1;
            const somm::SommCtx c = context(v + 2);
            somm::integrand_six(c, {v[0], v[1]}, r);
            print(r, 6);
            break;
        }
        case 'q': {
            if (!read_numbers(11, v)) return 1;
            const somm::SommCtx c = context(v + 4);
            const somm::Six s = somm::gauss_segment(c, {v[0], v[1]}, {v[2], v[3]});
            print(s.v, 6);
            break;
        }
        case 'n': {
            if (!read_numbers(7, v)) return 1;
            somm::evaluation_count = 0;
            somm::six_integrals({v[0], v[1]}, v[2], v[3], v[4], v[5], static_cast<int>(v[6]), r);
            for (int i = 0; i < 6; ++i) std::printf("%a %a ", r[i].real(), r[i].imag());
            std::printf("%a\n", static_cast<double>(somm::evaluation_count));
            std::fflush(stdout);
            break;
        }
        case 'r':
            for (int q = 0; q < 24; ++q) std::printf("%a ", somm::GX[q]);
            for (int q = 0; q < 24; ++q) std::printf("%s%a", q ? " " : "", somm::GW[q]);
            std::printf("\n");
            std::fflush(stdout);
            break;
        default:
            return 2;
        }
    }
    return 0;
}
