// Kernel family: B-spline Galerkin kernels.
//
// Segment-pair polynomial moments of the free-space Green's function
// g = exp(-jkR)/(4 pi R), R = sqrt(|x - x'|^2 + a^2), impedance assembly from
// them, fused off-edge blocks and singular enrichment blocks.
#include "_accel_common.h"
#include "_bspline_static_moments_inline.h"
#include "_bspline_ek_moments_inline.h"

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

// ---------------------------------------------------------------------------
// Smooth remainder moments over a wavenumber sweep.
//
// Same-edge blocks split the kernel into its static part 1/(4 pi R), which is
// integrated in closed form below, and the smooth remainder
//   plain:    (exp(-jkR) - 1) / (4 pi R)
//   extended: [(exp(-jkR) - 1) fac + extra] / (4 pi R),  extra = fac - fac_static,
// integrated here on the caller's distance table R (N n_qp, N n_qp) against
// the weight-folded powers wu_pow (n_d, N, n_qp):
//   J[kk, p, P, i, j] = sum_q sum_r wu_pow[p, i, q] G_kk(R_iq,jr) wu_pow[P, j, r].

constexpr int reg_max_nd = 8;
constexpr int reg_max_pairs = 64;

// Four doubles in one AVX register (GCC vector extension); lane-wise
// arithmetic, a product and the addition after it fused as everywhere.
typedef double v4d __attribute__((vector_size(32)));

// Scalars of one remainder call.
struct RegCall {
    const double *R;       // distance table, row stride ld
    std::int64_t ld;       // N * n_qp
    const double *wu;      // wu_pow (n_d, N, n_qp)
    const double *k;       // wavenumbers
    std::int64_t N, n_k;
    int n_d, n_qp;
    double a2_ek, a4_ek;   // extended kernel only
    std::complex<double> *out;  // (n_k, n_d, n_d, N, N)
};

// One segment pair (i, j) for every wavenumber.  ND > 0 fixes n_d at compile
// time (the common degrees), ND = 0 reads it from the call.  The n_d^2 (p, P)
// sums advance together, one vector lane each: their rows in W and the
// accumulators are padded to NNP lanes (zero weights in the padding).
template <bool EK, int ND>
void reg_moments_pair(const RegCall &c, std::int64_t i, std::int64_t j) noexcept {
    constexpr int NNP = ND > 0 ? (ND * ND + 3) / 4 * 4 : reg_max_nd * reg_max_nd;
    const int n_d = ND > 0 ? ND : c.n_d;
    const int nn = n_d * n_d;
    const int nnp = ND > 0 ? NNP : nn;
    const int n_qp = c.n_qp;
    const int n_pairs = n_qp * n_qp;
    const std::int64_t NN = c.N * c.N;

    alignas(32) double R[reg_max_pairs], inv_R_4pi[reg_max_pairs];
    alignas(32) double t1v[reg_max_pairs], t2v[reg_max_pairs];
    alignas(32) double phases[reg_max_pairs], cos_phases[reg_max_pairs], sin_phases[reg_max_pairs];
    alignas(32) double Gre[reg_max_pairs], Gim[reg_max_pairs];
    // Weight products wu_pow[p, i, q] * wu_pow[P, j, r] at [qr * nnp + p n_d + P]:
    // k-independent, formed once per pair.
    alignas(32) double W[reg_max_pairs * NNP];
    alignas(32) double acc_re[NNP], acc_im[NNP];

    for (int q = 0; q < n_qp; ++q) {
        const double *row = c.R + (i * n_qp + q) * c.ld + j * n_qp;
        for (int r = 0; r < n_qp; ++r) R[q * n_qp + r] = row[r];
    }
    if constexpr (EK) {
        for (int qr = 0; qr < n_pairs; ++qr) {
            ek_halves(R[qr], c.a2_ek, c.a4_ek, t1v[qr], t2v[qr]);
            inv_R_4pi[qr] = 1.0 / (12.566370614359172 * R[qr]);
        }
    } else {
        for (int qr = 0; qr < n_pairs; ++qr) inv_R_4pi[qr] = inv_4pi / R[qr];
    }
    for (int q = 0; q < n_qp; ++q) {
        for (int r = 0; r < n_qp; ++r) {
            double *w = W + (q * n_qp + r) * nnp;
            for (int p = 0; p < n_d; ++p) {
                const double wp = c.wu[(p * c.N + i) * n_qp + q];
                for (int P = 0; P < n_d; ++P) w[p * n_d + P] = wp * c.wu[(P * c.N + j) * n_qp + r];
            }
            for (int l = nn; l < nnp; ++l) w[l] = 0.0;
        }
    }

    for (std::int64_t kk = 0; kk < c.n_k; ++kk) {
        const double k = c.k[kk];
        for (int qr = 0; qr < n_pairs; ++qr) phases[qr] = (-k) * R[qr];
        cos_sin_array(phases, cos_phases, sin_phases, n_pairs);
        if constexpr (EK) {
            for (int qr = 0; qr < n_pairs; ++qr) {
                const double t1 = t1v[qr];
                double fac_re, fac_im;
                ek_fac(t1, t2v[qr], k, R[qr], fac_re, fac_im);
                // extra = fac - fac_static, fac_static = 1 + 3 t1 - t2, formed
                // directly: the real parts differ by -t1 (kR)^2.
                const double kr = k * R[qr];
                const double ex_re = -t1 * (kr * kr);
                const double ex_im = fac_im;
                const double pr = cos_phases[qr] - 1.0;  // exp(-jkR) - 1
                const double pi = sin_phases[qr];
                const double num_re = (pr * fac_re - pi * fac_im) + ex_re;
                const double num_im = (pr * fac_im + pi * fac_re) + ex_im;
                Gre[qr] = num_re * inv_R_4pi[qr];
                Gim[qr] = num_im * inv_R_4pi[qr];
            }
        } else {
            for (int qr = 0; qr < n_pairs; ++qr) {
                Gre[qr] = (cos_phases[qr] - 1.0) * inv_R_4pi[qr];
                Gim[qr] = sin_phases[qr] * inv_R_4pi[qr];
            }
        }
        // Each (p, P) sum runs over q, then r, into one accumulator pair.
        if constexpr (ND > 0) {
            constexpr int NV = NNP / 4;
            v4d vre[NV], vim[NV];
            for (int v = 0; v < NV; ++v) vre[v] = vim[v] = v4d{0.0, 0.0, 0.0, 0.0};
            for (int qr = 0; qr < n_pairs; ++qr) {
                const double gr = Gre[qr], gi = Gim[qr];
                const double *w = W + qr * NNP;
                for (int v = 0; v < NV; ++v) {
                    v4d wv;
                    std::memcpy(&wv, w + 4 * v, sizeof wv);
                    vre[v] += wv * gr;
                    vim[v] += wv * gi;
                }
            }
            std::memcpy(acc_re, vre, sizeof vre);
            std::memcpy(acc_im, vim, sizeof vim);
        } else {
            for (int l = 0; l < nn; ++l) acc_re[l] = acc_im[l] = 0.0;
            for (int qr = 0; qr < n_pairs; ++qr) {
                const double gr = Gre[qr], gi = Gim[qr];
                const double *w = W + qr * nnp;
                for (int l = 0; l < nn; ++l) {
                    acc_re[l] += w[l] * gr;
                    acc_im[l] += w[l] * gi;
                }
            }
        }
        std::complex<double> *o = c.out + kk * nn * NN + i * c.N + j;
        for (int pP = 0; pP < nn; ++pP) o[pP * NN] = {acc_re[pP], acc_im[pP]};
    }
}

// First touch of a fresh output array by the whole team, one store per 4 KiB
// page, each thread on its own contiguous range.  Otherwise the pair loop's
// scattered stores fault the pages in, and where the allocator hands out huge
// pages one thread zeroes each 2 MiB page while the others wait on it, which
// serialises the zeroing.  The values stored are overwritten later.
inline void first_touch(void *data, std::int64_t bytes) {
    constexpr std::int64_t page = 4096;
    char *base = static_cast<char *>(data);
    parallel_for((bytes + page - 1) / page, [base](std::int64_t n) { base[n * page] = 0; });
}

template <bool EK, int ND>
void reg_moments_run(const RegCall &c) {
    first_touch(c.out, c.n_k * c.n_d * c.n_d * c.N * c.N *
                           static_cast<std::int64_t>(sizeof(std::complex<double>)));
    parallel_for(c.N * c.N, [&c](std::int64_t n) {
        reg_moments_pair<EK, ND>(c, n / c.N, n % c.N);
    });
}

template <bool EK>
py::array_t<std::complex<double>> seg_seg_reg_moments_bspline_swept_impl(ArrF64 R, ArrF64 wu_pow,
                                                                         ArrF64 k_array,
                                                                         double a_ek) {
    // Rank checks in argument order (ValueError from the views).
    (void)R.unchecked<2>();
    (void)wu_pow.unchecked<3>();
    (void)k_array.unchecked<1>();
    const std::int64_t n_d = wu_pow.shape(0), N = wu_pow.shape(1), n_qp = wu_pow.shape(2);
    const std::int64_t n_k = k_array.shape(0);
    const char *shape_msg = "R must be (N*n_qp, N*n_qp) consistent with wu_pow (n_d, N, n_qp)";
    require(R.shape(0) == N * n_qp, shape_msg);
    require(R.shape(1) == N * n_qp, shape_msg);
    require(n_d <= reg_max_nd, "n_d too large (max_d must be <= 7)");
    // n_qp^2 <= 64, tested as n_qp <= 8 so that no extent can overflow the square
    require(n_qp <= 8, "n_qp too large (n_qp^2 must be <= 64)");

    RegCall c{};
    if constexpr (EK) {
        c.a2_ek = a_ek * a_ek;
        c.a4_ek = c.a2_ek * c.a2_ek;
    }
    py::array_t<std::complex<double>> out({static_cast<py::ssize_t>(n_k), static_cast<py::ssize_t>(n_d),
                                           static_cast<py::ssize_t>(n_d), static_cast<py::ssize_t>(N),
                                           static_cast<py::ssize_t>(N)});
    auto ov = out.mutable_unchecked<5>();
    c.R = R.data();
    c.ld = N * n_qp;
    c.wu = wu_pow.data();
    c.k = k_array.data();
    c.N = N;
    c.n_k = n_k;
    c.n_d = static_cast<int>(n_d);
    c.n_qp = static_cast<int>(n_qp);
    c.out = ov.mutable_data(0, 0, 0, 0, 0);
    {
        GilRelease release;
        if (n_k > 0 && N > 0) {
            switch (c.n_d) {
                case 1: reg_moments_run<EK, 1>(c); break;
                case 2: reg_moments_run<EK, 2>(c); break;
                case 3: reg_moments_run<EK, 3>(c); break;
                default: reg_moments_run<EK, 0>(c); break;
            }
        }
    }
    return out;
}

py::array_t<std::complex<double>> seg_seg_reg_moments_bspline_swept(ArrF64 R, ArrF64 wu_pow,
                                                                    ArrF64 k_array) {
    return seg_seg_reg_moments_bspline_swept_impl<false>(std::move(R), std::move(wu_pow),
                                                         std::move(k_array), 0.0);
}

py::array_t<std::complex<double>> seg_seg_reg_moments_bspline_swept_ek(ArrF64 R, ArrF64 wu_pow,
                                                                       ArrF64 k_array, double a_ek) {
    return seg_seg_reg_moments_bspline_swept_impl<true>(std::move(R), std::move(wu_pow),
                                                        std::move(k_array), a_ek);
}

// ---------------------------------------------------------------------------
// Static moments of a uniform edge: N segments of length h along a line,
// segment i on [i h, (i+1) h].  The (p, q) moment of the pair (i, j) depends
// only on the offset delta = j - i:
//   J_pq(delta) = int_0^h ds int_{delta h}^{(delta+1) h} dt s^p (t - delta h)^q / R,
//   R = sqrt((t - s)^2 + a^2),
// and with the extended kernel D_pq(delta), the same moments of
// -a_ek^2/(2 R^3) + 3 a_ek^4/(4 R^5) with R formed from a_ek, is added.  The
// 2N - 1 distinct values per moment go into a table that is then copied
// into the N x N Toeplitz pattern.

inline double J_static_dispatch(int p, int q, double alpha, double beta, double A, double B,
                                double a) noexcept {
    switch (3 * p + q) {
        case 1: return J_static_pq_0_1(alpha, beta, A, B, a);
        case 2: return J_static_pq_0_2(alpha, beta, A, B, a);
        case 3: return J_static_pq_1_0(alpha, beta, A, B, a);
        case 4: return J_static_pq_1_1(alpha, beta, A, B, a);
        case 5: return J_static_pq_1_2(alpha, beta, A, B, a);
        case 6: return J_static_pq_2_0(alpha, beta, A, B, a);
        case 7: return J_static_pq_2_1(alpha, beta, A, B, a);
        case 8: return J_static_pq_2_2(alpha, beta, A, B, a);
        default: return J_static_pq_0_0(alpha, beta, A, B, a);
    }
}

inline double D_ek_dispatch(int p, int q, double alpha, double beta, double A, double B,
                            double a) noexcept {
    switch (3 * p + q) {
        case 1: return D_ek_pq_0_1(alpha, beta, A, B, a);
        case 2: return D_ek_pq_0_2(alpha, beta, A, B, a);
        case 3: return D_ek_pq_1_0(alpha, beta, A, B, a);
        case 4: return D_ek_pq_1_1(alpha, beta, A, B, a);
        case 5: return D_ek_pq_1_2(alpha, beta, A, B, a);
        case 6: return D_ek_pq_2_0(alpha, beta, A, B, a);
        case 7: return D_ek_pq_2_1(alpha, beta, A, B, a);
        case 8: return D_ek_pq_2_2(alpha, beta, A, B, a);
        default: return D_ek_pq_0_0(alpha, beta, A, B, a);
    }
}

// The closed forms are a double difference of corner terms that grow like
// |delta|^(p+q+1) while the moment decays like 1/|delta|: digits cancel
// roughly as eps |delta|^(p+q+2).  From this offset on the moments come from
// an 8 x 8 Gauss-Legendre rule instead: there the kernel is analytic over the
// segment pair with its nearest singularity at least two segment lengths
// away, and the rule keeps full precision.
constexpr std::int64_t static_far_offset = 3;

// 8-point Gauss-Legendre rule on [0, 1] (weights sum to 1).
constexpr int static_far_n = 8;
constexpr double static_far_x[static_far_n] = {
    0.019855071751231884, 0.10166676129318664, 0.2372337950418355, 0.4082826787521751,
    0.591717321247825,    0.7627662049581645,  0.8983332387068134, 0.9801449282487681};
constexpr double static_far_w[static_far_n] = {
    0.05061426814518813, 0.11119051722668724, 0.15685332293894363, 0.181341891689181,
    0.181341891689181,   0.15685332293894363, 0.11119051722668724, 0.05061426814518813};

// Per-call tables of the far rule: the weighted powers h w_m (h x_m)^p of both
// segments and the node differences h x_n - h x_m.
struct StaticFarRule {
    double wp[static_far_n][3];
    double dx[static_far_n][static_far_n];
    StaticFarRule(double h) noexcept {
        for (int m = 0; m < static_far_n; ++m) {
            const double s = h * static_far_x[m];
            const double w = h * static_far_w[m];
            wp[m][0] = w;
            wp[m][1] = w * s;
            wp[m][2] = w * s * s;
        }
        for (int m = 0; m < static_far_n; ++m)
            for (int n = 0; n < static_far_n; ++n)
                dx[m][n] = h * static_far_x[n] - h * static_far_x[m];
    }
};

// All NM x NM moments (before 1/(4 pi)) of the pair at offset delta by the
// far rule; val[p NM + q].
template <bool EK>
void static_moments_far(const StaticFarRule &rule, int NM, double delta_h, double a, double a_ek,
                        double *val) noexcept {
    const double a2 = a * a;
    const double a2_ek = a_ek * a_ek;
    const double a4_ek = a2_ek * a2_ek;
    for (int pq = 0; pq < NM * NM; ++pq) val[pq] = 0.0;
    for (int m = 0; m < static_far_n; ++m) {
        double kv[static_far_n];
        for (int n = 0; n < static_far_n; ++n) {
            const double d = delta_h + rule.dx[m][n];
            const double d2 = d * d;
            double kern = 1.0 / std::sqrt(d2 + a2);
            if constexpr (EK) {
                const double ir = 1.0 / std::sqrt(d2 + a2_ek);
                const double ir2 = ir * ir;
                const double ir3 = ir2 * ir;
                kern += (-0.5 * a2_ek) * ir3 + (0.75 * a4_ek) * (ir3 * ir2);
            }
            kv[n] = kern;
        }
        for (int p = 0; p < NM; ++p) {
            for (int q = 0; q < NM; ++q) {
                double s = 0.0;
                for (int n = 0; n < static_far_n; ++n) s += rule.wp[n][q] * kv[n];
                val[p * NM + q] += rule.wp[m][p] * s;
            }
        }
    }
}

template <bool EK>
py::array_t<double> seg_seg_static_moments_bspline_uniform_impl(double h, double a, std::uint64_t N,
                                                                int max_d, double a_ek) {
    if (static_cast<unsigned>(max_d) > 2u) fail("max_d out of range [0, 2]");
    const int NM = max_d + 1;
    const auto n_sz = static_cast<py::ssize_t>(N);
    py::array_t<double> out({static_cast<py::ssize_t>(NM), static_cast<py::ssize_t>(NM), n_sz, n_sz});
    auto ov = out.mutable_unchecked<4>();
    if (N == 0) return out;  // no offsets at all (2N - 1 would wrap)
    double *o = ov.mutable_data(0, 0, 0, 0);
    {
        GilRelease release;
        const auto Ns = static_cast<std::int64_t>(N);
        const std::int64_t n_delta = 2 * Ns - 1;
        std::vector<double> table(static_cast<std::size_t>(NM * NM) * n_delta, 0.0);
        const StaticFarRule rule(h);
        double far[9];
        for (std::int64_t di = 0; di < n_delta; ++di) {
            const std::int64_t delta = di - (Ns - 1);
            const double A_ = static_cast<double>(delta) * h;
            if (delta >= static_far_offset || delta <= -static_far_offset) {
                static_moments_far<EK>(rule, NM, A_, a, a_ek, far);
                for (int pq = 0; pq < NM * NM; ++pq) table[pq * n_delta + di] = far[pq] * inv_4pi;
                continue;
            }
            const double B_ = static_cast<double>(delta) * h + h;
            for (int p = 0; p < NM; ++p) {
                for (int q = 0; q < NM; ++q) {
                    double val = J_static_dispatch(p, q, 0.0, h, A_, B_, a);
                    if constexpr (EK) val += D_ek_dispatch(p, q, 0.0, h, A_, B_, a_ek);
                    table[(p * NM + q) * n_delta + di] = val * inv_4pi;
                }
            }
        }
        // Toeplitz fill: row i of moment pq is table[pq][N-1-i .. 2N-2-i].
        for (int pq = 0; pq < NM * NM; ++pq) {
            const double *t = table.data() + pq * n_delta;
            for (std::int64_t i = 0; i < Ns; ++i)
                std::memcpy(o + (pq * Ns + i) * Ns, t + (Ns - 1 - i), sizeof(double) * Ns);
        }
    }
    return out;
}

py::array_t<double> seg_seg_static_moments_bspline_uniform(double h, double a, std::uint64_t N,
                                                           int max_d) {
    return seg_seg_static_moments_bspline_uniform_impl<false>(h, a, N, max_d, 0.0);
}

py::array_t<double> seg_seg_static_moments_bspline_uniform_ek(double h, double a, std::uint64_t N,
                                                              int max_d, double a_ek) {
    return seg_seg_static_moments_bspline_uniform_impl<true>(h, a, N, max_d, a_ek);
}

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
    m.def("seg_seg_reg_moments_bspline_swept", &seg_seg_reg_moments_bspline_swept,
          "Streaming swept remainder-moment kernel of the B-spline Galerkin MoM.\n\n"
          "From the precomputed pair-distance table R (N*n_qp, N*n_qp) and the weight-folded\n"
          "local-coordinate powers wu_pow (n_d, N, n_qp), computes for every k of k_array\n"
          "J[k, p, P, i, j] = sum_{q,r} wu_pow[p, i, q] * (exp(-jkR) - 1)/(4 pi R) * wu_pow[P, j, r],\n"
          "returned as a complex (n_k, n_d, n_d, N, N) array.  Native replacement of the NumPy\n"
          "einsum in _seg_seg_reg_moments_from_geometry_swept.",
          py::arg("R"), py::arg("wu_pow"), py::arg("k_array"));
    m.def("seg_seg_reg_moments_bspline_swept_ek", &seg_seg_reg_moments_bspline_swept_ek,
          "Extended-thin-wire-kernel twin of seg_seg_reg_moments_bspline_swept (brelkon#270 unit 1).\n\n"
          "Same (R, wu_pow, k_array) contract and output, but the smooth remainder is\n"
          "[(exp(-jkR) - 1)*fac + extra]/(4 pi R) with NEC Eq 89's coaxial equal-radius factor\n"
          "fac = 1 + T1*C2 - T2*C1 about the radius a_ek and extra = fac - fac_static.  A literal\n"
          "transcription of _bspline_kernels._ek_reg_kernel, whose static half is computed by\n"
          "seg_seg_static_moments_bspline_uniform_ek; same-edge blocks are eligible as a whole,\n"
          "so there are no group labels.",
          py::arg("R"), py::arg("wu_pow"), py::arg("k_array"), py::arg("a_ek"));

    // rows 3-6: full-kernel moments

    // rows 7-8: static moments
    m.def("seg_seg_static_moments_bspline_uniform", &seg_seg_static_moments_bspline_uniform,
          "Closed-form same-edge static-kernel polynomial moments J_pq for an edge of N segments\n"
          "of uniform length h.\n\n"
          "Uses the Toeplitz structure (2N - 1 distinct values per moment) and generated closed\n"
          "forms; returns J_static of shape (max_d+1, max_d+1, N, N) with the 1/(4 pi) prefactor\n"
          "folded in.  Offsets |j - i| >= 3, where the closed forms cancel digits, are integrated\n"
          "by an 8 x 8 Gauss-Legendre rule that keeps full precision.",
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"));
    m.def("seg_seg_static_moments_bspline_uniform_ek", &seg_seg_static_moments_bspline_uniform_ek,
          "Extended-thin-wire-kernel twin of seg_seg_static_moments_bspline_uniform\n"
          "(brelkon#270 unit 1).\n\n"
          "Adds to each J_pq, before the 1/(4 pi) prefactor, the generated closed-form correction\n"
          "D_pq^EK, the moments of -a_ek^2/(2R^3) + 3a_ek^4/(4R^5) (the k -> 0 limit of the coaxial\n"
          "factor minus 1).  D is translation-invariant along the edge like J and uses the same\n"
          "2N - 1 Toeplitz table.  a_ek is separate from the regularisation radius a because the\n"
          "package's _EK.a may override it; on every eligible pair the two are equal.  Offsets\n"
          "|j - i| >= 3 are integrated by an 8 x 8 Gauss-Legendre rule, as in the plain function.",
          py::arg("h"), py::arg("a"), py::arg("N"), py::arg("max_d"), py::arg("a_ek"));

    // rows 9-13: impedance assembly

    // rows 14-17: off-edge blocks

    // row 18: enrichment blocks

    (void)m;
}
