// Drives the module's complex product and quotient on their own.
//
// Reads lines "op a b c d" from standard input, op being 'm' (product
// (a + jb)(c + jd)) or 'd' (quotient (a + jb)/(c + jd)), the four numbers in
// any form strtod accepts (hexadecimal floats, inf, nan); 'g' is the
// quotient through its general (logb/scalbn) path alone.  Prints one line per
// input: the module helper's result and the C++ runtime's result for the same
// operation (libgcc's Annex G routines behind std::complex), as hexadecimal
// floats "x y x_rt y_rt".
#include "_accel_complex_inline.h"

#include <cstdio>
#include <cstdlib>

int main() {
    char op[8];
    char sa[64], sb[64], sc[64], sd[64];
    while (std::scanf("%7s %63s %63s %63s %63s", op, sa, sb, sc, sd) == 5) {
        const double a = std::strtod(sa, nullptr);
        const double b = std::strtod(sb, nullptr);
        const double c = std::strtod(sc, nullptr);
        const double d = std::strtod(sd, nullptr);
        double x, y;
        std::complex<double> rt;
        // volatile keeps the compiler from folding the runtime operation
        volatile double va = a, vb = b, vc = c, vd = d;
        const std::complex<double> z(va, vb), w(vc, vd);
        if (op[0] == 'm') {
            cmul_ieee(a, b, c, d, x, y);
            rt = z * w;
        } else if (op[0] == 'g') {
            cdiv_ieee_general(a, b, c, d, x, y);
            rt = z / w;
        } else {
            cdiv_ieee(a, b, c, d, x, y);
            rt = z / w;
        }
        std::printf("%a %a %a %a\n", x, y, rt.real(), rt.imag());
    }
    return 0;
}
