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

using cplx = std::complex<double>;

// How the segment pairs of a basis pair are weighted in the Galerkin combine.
//  TangentDot:   real A-term weight (a tangent dot), charge weight 1;
//  Complex:      complex weights applied by the plain component formula;
//  ComplexIeee:  complex weights applied as the complex product with
//                infinity recovery (cmul_ieee).
enum class WeightKind { TangentDot, Complex, ComplexIeee };

// Weights of one segment pair: wA = wa_re + j wa_im on the A term, wPhi on the
// charge term.  TangentDot reads wa_re only.
struct PairWeights {
    double wa_re, wa_im, wp_re, wp_im;
};

// Wing-pair moments: iA, the moment of f_m f_n, and iPhi, the moment of
// f'_m f'_n, over one segment pair.
struct WingMoments {
    double iA_re, iA_im, iPhi_re, iPhi_im;
};

// Wing-pair moments from the coefficient rows cm = polys[m, a, :] and
// cn = polys[n, b, :] and the moment matrix of the segment pair.  M points at
// the (re, im) doubles of M[0][0]; M[p][q] lies (p*(D+1) + q)*plane complex
// entries further on.  p outer, q inner; the real coefficient product is
// formed first, and the charge term carries the derivative factors p*q.
template <int D>
inline WingMoments wing_pair_moments(const double *cm, const double *cn, const double *M,
                                     std::int64_t plane) noexcept {
    constexpr int NM = D + 1;
    WingMoments w{0.0, 0.0, 0.0, 0.0};
    for (int p = 0; p < NM; ++p) {
        for (int q = 0; q < NM; ++q) {
            const double prod = cm[p] * cn[q];
            const double *mpq = M + 2 * (p * NM + q) * plane;
            w.iA_re += prod * mpq[0];
            w.iA_im += prod * mpq[1];
            if (p >= 1 && q >= 1) {
                const double pq = static_cast<double>(p * q) * prod;
                const double *m1 = M + 2 * ((p - 1) * NM + (q - 1)) * plane;
                w.iPhi_re += pq * m1[0];
                w.iPhi_im += pq * m1[1];
            }
        }
    }
    return w;
}

// The sums zA and zPhi of one basis pair, accumulated wing pair by wing pair,
// and their mix into one impedance entry.
struct GalerkinSums {
    double zA_re = 0.0, zA_im = 0.0, zPhi_re = 0.0, zPhi_im = 0.0;

    template <WeightKind W>
    void add(const PairWeights &wt, const WingMoments &w) noexcept {
        if constexpr (W == WeightKind::TangentDot) {
            zA_re += wt.wa_re * w.iA_re;
            zA_im += wt.wa_re * w.iA_im;
            zPhi_re += w.iPhi_re;
            zPhi_im += w.iPhi_im;
        } else if constexpr (W == WeightKind::Complex) {
            zA_re += wt.wa_re * w.iA_re - wt.wa_im * w.iA_im;
            zA_im += wt.wa_re * w.iA_im + wt.wa_im * w.iA_re;
            zPhi_re += wt.wp_re * w.iPhi_re - wt.wp_im * w.iPhi_im;
            zPhi_im += wt.wp_re * w.iPhi_im + wt.wp_im * w.iPhi_re;
        } else {
            double x, y;
            cmul_ieee(wt.wa_re, wt.wa_im, w.iA_re, w.iA_im, x, y);
            zA_re += x;
            zA_im += y;
            cmul_ieee(wt.wp_re, wt.wp_im, w.iPhi_re, w.iPhi_im, x, y);
            zPhi_re += x;
            zPhi_im += y;
        }
    }

    void mix(double omega_mu, double inv_omega_eps, double &Z_re, double &Z_im) const noexcept {
        galerkin_mix(omega_mu, inv_omega_eps, zA_re, zA_im, zPhi_re, zPhi_im, Z_re, Z_im);
    }
};

// Galerkin combine of one basis pair (m, n): wing a = 0..D of m (outer),
// wing b = 0..D of n (inner), segments sm = sm_row[a], sn = sn_row[b].  The
// segment-pair source `src` decides which wings take part (row_in, col_in;
// the windowed assemblers skip wings outside the window), where the moment
// matrix of (sm, sn) lies (moments, plane) and what the pair weighs
// (weights).  Nothing tests coefficient values: every wing pair and power
// pair that takes part is evaluated.
template <int D, WeightKind W, class Src>
inline void galerkin_combine(const double *pm, const std::int64_t *sm_row, const double *pn,
                             const std::int64_t *sn_row, const Src &src,
                             GalerkinSums &s) noexcept {
    constexpr int NM = D + 1;
    for (int a = 0; a < NM; ++a) {
        const std::int64_t sm = sm_row[a];
        if (!src.row_in(sm)) continue;
        for (int b = 0; b < NM; ++b) {
            const std::int64_t sn = sn_row[b];
            if (!src.col_in(sn)) continue;
            const WingMoments w =
                wing_pair_moments<D>(pm + a * NM, pn + b * NM, src.moments(sm, sn), src.plane);
            s.template add<W>(src.weights(a, b, sm, sn), w);
        }
    }
}

// --- segment-pair sources --------------------------------------------------

// Global moment tensor J[p, q, i, j] (row segments i, column segments j),
// with a real tangent-dot table td[i, j] or complex tables wA[i, j], wPhi[i, j].
struct DensePairs {
    const double *J;       // (re, im) of J[0, 0, 0, 0]
    std::int64_t ncol;     // J.shape(3)
    std::int64_t plane;    // J.shape(2)*J.shape(3)
    const double *td;      // TangentDot: td_all
    const double *wA;      // complex: (re, im) of wA_all
    const double *wPhi;    // complex: (re, im) of wPhi_all
    std::int64_t wcol;     // columns of the weight table(s)

    static bool row_in(std::int64_t) noexcept { return true; }
    static bool col_in(std::int64_t) noexcept { return true; }
    const double *moments(std::int64_t sm, std::int64_t sn) const noexcept {
        return J + 2 * (sm * ncol + sn);
    }
    PairWeights weights(int, int, std::int64_t sm, std::int64_t sn) const noexcept {
        const std::int64_t k = sm * wcol + sn;
        if (td != nullptr) return {td[k], 0.0, 1.0, 0.0};
        return {wA[2 * k], wA[2 * k + 1], wPhi[2 * k], wPhi[2 * k + 1]};
    }
};

// One wavenumber slab of the swept tensor; the tangent dots of the item's
// wing pairs are formed once per item and kept in `td`.
template <int D>
struct SweptPairs {
    const double *J;       // (re, im) of J[kk, 0, 0, 0, 0]
    std::int64_t ncol;     // J.shape(4)
    std::int64_t plane;    // J.shape(3)*J.shape(4)
    double td[D + 1][D + 1];

    static bool row_in(std::int64_t) noexcept { return true; }
    static bool col_in(std::int64_t) noexcept { return true; }
    const double *moments(std::int64_t sm, std::int64_t sn) const noexcept {
        return J + 2 * (sm * ncol + sn);
    }
    PairWeights weights(int a, int b, std::int64_t, std::int64_t) const noexcept {
        return {td[a][b], 0.0, 1.0, 0.0};
    }
};

// Window [i0, i1) x [j0, j1) of window-relative moments J_chunk[p, q, i-i0,
// j-j0]; weights from a per-segment tangent table (TangentDot) or from
// window-relative complex tables (ComplexIeee).
struct WindowPairs {
    const double *J;       // (re, im) of J_chunk[0, 0, 0, 0]
    std::int64_t i0, i1, j0, j1;
    std::int64_t ncol;     // j1 - j0
    std::int64_t plane;    // (i1 - i0)*(j1 - j0)
    const double *tangents;  // TangentDot: (n_segs, 3)
    const double *wA;        // complex: (re, im) of wA_win
    const double *wPhi;      // complex: (re, im) of wPhi_win

    bool row_in(std::int64_t sm) const noexcept { return sm >= i0 && sm < i1; }
    bool col_in(std::int64_t sn) const noexcept { return sn >= j0 && sn < j1; }
    const double *moments(std::int64_t sm, std::int64_t sn) const noexcept {
        return J + 2 * ((sm - i0) * ncol + (sn - j0));
    }
    PairWeights weights(int, int, std::int64_t sm, std::int64_t sn) const noexcept {
        if (tangents != nullptr) {
            const double *ti = tangents + 3 * sm;
            const double *tj = tangents + 3 * sn;
            return {ti[0] * tj[0] + ti[1] * tj[1] + ti[2] * tj[2], 0.0, 1.0, 0.0};
        }
        const std::int64_t k = (sm - i0) * ncol + (sn - j0);
        return {wA[2 * k], wA[2 * k + 1], wPhi[2 * k], wPhi[2 * k + 1]};
    }
};

// --- checks shared by the assemblers ---------------------------------------

// Every entry of support_seg in [0, hi) (hi = the smallest extent it indexes).
inline void require_support_below(const ArrI64 &support_seg, std::int64_t hi, const char *msg) {
    const std::int64_t *s = support_seg.data();
    const std::int64_t n = support_seg.size();
    for (std::int64_t i = 0; i < n; ++i) require(s[i] >= 0 && s[i] < hi, msg);
}

// ext == hi - lo without forming the difference when it could overflow.
inline bool extent_is(std::int64_t ext, std::int64_t lo, std::int64_t hi) noexcept {
    return hi >= lo &&
           static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) ==
               static_cast<std::uint64_t>(ext);
}

// Index list entries in [0, n_basis) and pairwise distinct: each item of the
// windowed loop then owns its element of Z.
inline void require_index_list(const ArrI64 &idx, std::int64_t n_basis, const char *range_msg,
                               const char *distinct_msg) {
    const std::int64_t *v = idx.data();
    const std::int64_t n = idx.shape(0);
    for (std::int64_t i = 0; i < n; ++i) require(v[i] >= 0 && v[i] < n_basis, range_msg);
    std::vector<char> seen(static_cast<std::size_t>(n > 0 ? n_basis : 0), 0);
    for (std::int64_t i = 0; i < n; ++i) {
        require(!seen[static_cast<std::size_t>(v[i])], distinct_msg);
        seen[static_cast<std::size_t>(v[i])] = 1;
    }
}

inline const double *as_doubles(const cplx *p) noexcept {
    return reinterpret_cast<const double *>(p);
}

// --- dense single-frequency assembly ---------------------------------------

// Validation common to assemble_Z_bspline and assemble_Z_bspline_weighted
// after the rank tests: the basis and moment shapes.
template <int D>
void check_dense_shapes(const ArrC128 &J, const ArrI64 &support_seg, const ArrF64 &polys) {
    const std::int64_t n_basis = support_seg.shape(0);
    require(support_seg.shape(1) == D + 1, "support_seg.shape(1) must equal D+1");
    require(polys.shape(0) == n_basis && polys.shape(1) == D + 1 && polys.shape(2) == D + 1,
            "polys.shape must be (n_basis, D+1, D+1)");
    require(J.shape(0) == D + 1 && J.shape(1) == D + 1, "J.shape(0:2) must be (D+1, D+1)");
}

// The parallel loop of the dense assemblers: one item per basis pair (m, n),
// n fastest, static schedule, one poll per item.  Runs without the
// interpreter lock.
template <int D, WeightKind W>
void dense_loop(const DensePairs &src, const std::int64_t *S, const double *P,
                std::int64_t n_basis, double omega, double eps, double mu,
                std::uint64_t cancel_flag, double *Z) {
    constexpr int NM = D + 1;
    const double omega_mu = omega * mu;
    const double inv_omega_eps = 1.0 / (omega * eps);
    Cancel cancel(cancel_flag);
    parallel_for_cancellable(n_basis * n_basis, cancel, [&](std::int64_t k) {
        const std::int64_t m = k / n_basis;
        const std::int64_t n = k - m * n_basis;
        GalerkinSums s;
        galerkin_combine<D, W>(P + m * NM * NM, S + m * NM, P + n * NM * NM, S + n * NM, src, s);
        s.mix(omega_mu, inv_omega_eps, Z[2 * k], Z[2 * k + 1]);
    });
}

template <int D>
ArrC128 assemble_Z_bspline_kernel(const ArrC128 &J, const ArrI64 &support_seg,
                                  const ArrF64 &polys, const ArrF64 &td_all, double omega,
                                  double eps, double mu, std::uint64_t cancel_flag) {
    J.unchecked<4>();
    support_seg.unchecked<2>();
    polys.unchecked<3>();
    td_all.unchecked<2>();
    check_dense_shapes<D>(J, support_seg, polys);
    require_support_below(support_seg, std::min(J.shape(2), J.shape(3)),
                          "support_seg entries must lie in [0, J.shape(2)) and [0, J.shape(3))");
    require_support_below(support_seg, std::min(td_all.shape(0), td_all.shape(1)),
                          "td_all must cover support_seg's segment range");
    const std::int64_t n_basis = support_seg.shape(0);
    ArrC128 Z({n_basis, n_basis});
    const DensePairs src{as_doubles(J.data()), J.shape(3), J.shape(2) * J.shape(3),
                         td_all.data(), nullptr, nullptr, td_all.shape(1)};
    double *z = reinterpret_cast<double *>(Z.mutable_data());
    {
        GilRelease nogil;
        dense_loop<D, WeightKind::TangentDot>(src, support_seg.data(), polys.data(), n_basis,
                                              omega, eps, mu, cancel_flag, z);
    }
    return Z;
}

template <int D>
ArrC128 assemble_Z_bspline_weighted_kernel(const ArrC128 &J, const ArrI64 &support_seg,
                                           const ArrF64 &polys, const ArrC128 &wA_all,
                                           const ArrC128 &wPhi_all, double omega, double eps,
                                           double mu, std::uint64_t cancel_flag) {
    J.unchecked<4>();
    support_seg.unchecked<2>();
    polys.unchecked<3>();
    wA_all.unchecked<2>();
    wPhi_all.unchecked<2>();
    check_dense_shapes<D>(J, support_seg, polys);
    require(wA_all.shape(0) == wPhi_all.shape(0) && wA_all.shape(1) == wPhi_all.shape(1),
            "wA_all / wPhi_all shape mismatch");
    require_support_below(support_seg, std::min(J.shape(2), J.shape(3)),
                          "support_seg entries must lie in [0, J.shape(2)) and [0, J.shape(3))");
    require_support_below(support_seg, std::min(wA_all.shape(0), wA_all.shape(1)),
                          "wA_all / wPhi_all must cover support_seg's segment range");
    const std::int64_t n_basis = support_seg.shape(0);
    ArrC128 Z({n_basis, n_basis});
    const DensePairs src{as_doubles(J.data()), J.shape(3), J.shape(2) * J.shape(3), nullptr,
                         as_doubles(wA_all.data()), as_doubles(wPhi_all.data()),
                         wA_all.shape(1)};
    double *z = reinterpret_cast<double *>(Z.mutable_data());
    {
        GilRelease nogil;
        dense_loop<D, WeightKind::Complex>(src, support_seg.data(), polys.data(), n_basis, omega,
                                           eps, mu, cancel_flag, z);
    }
    return Z;
}

ArrC128 assemble_Z_bspline(const ArrC128 &J, const ArrI64 &support_seg, const ArrF64 &polys,
                           const ArrF64 &td_all, double omega, double eps, double mu, int max_d,
                           std::uint64_t cancel_flag) {
    if (max_d == 1)
        return assemble_Z_bspline_kernel<1>(J, support_seg, polys, td_all, omega, eps, mu,
                                            cancel_flag);
    if (max_d == 2)
        return assemble_Z_bspline_kernel<2>(J, support_seg, polys, td_all, omega, eps, mu,
                                            cancel_flag);
    fail("assemble_Z_bspline: max_d must be 1 or 2");
}

ArrC128 assemble_Z_bspline_weighted(const ArrC128 &J, const ArrI64 &support_seg,
                                    const ArrF64 &polys, const ArrC128 &wA_all,
                                    const ArrC128 &wPhi_all, double omega, double eps, double mu,
                                    int max_d, std::uint64_t cancel_flag) {
    if (max_d == 1)
        return assemble_Z_bspline_weighted_kernel<1>(J, support_seg, polys, wA_all, wPhi_all,
                                                     omega, eps, mu, cancel_flag);
    if (max_d == 2)
        return assemble_Z_bspline_weighted_kernel<2>(J, support_seg, polys, wA_all, wPhi_all,
                                                     omega, eps, mu, cancel_flag);
    fail("assemble_Z_bspline_weighted: max_d must be 1 or 2");
}

// --- swept dense assembly --------------------------------------------------

template <int D>
ArrC128 assemble_Z_bspline_swept_kernel(const ArrC128 &J, const ArrI64 &support_seg,
                                        const ArrF64 &polys, const ArrF64 &tangents_row,
                                        const ArrF64 &tangents_col, const ArrF64 &omega_array,
                                        double eps, double mu) {
    constexpr int NM = D + 1;
    J.unchecked<5>();
    support_seg.unchecked<2>();
    polys.unchecked<3>();
    tangents_row.unchecked<2>();
    tangents_col.unchecked<2>();
    omega_array.unchecked<1>();
    const std::int64_t n_k = J.shape(0);
    const std::int64_t n_basis = support_seg.shape(0);
    require(support_seg.shape(1) == D + 1, "support_seg.shape(1) must equal D+1");
    require(J.shape(1) == D + 1 && J.shape(2) == D + 1, "J.shape(1:3) must be (D+1, D+1)");
    require(omega_array.shape(0) == n_k, "omega_array length must match J.shape(0)");
    require(tangents_row.shape(1) == 3 && tangents_col.shape(1) == 3,
            "tangents_row / tangents_col shape must be (n_segs, 3)");
    require(tangents_row.shape(0) >= J.shape(3) && tangents_col.shape(0) >= J.shape(4),
            "tangents_row / tangents_col must cover J's segment range");
    // polys and the support entries are read without the interpreter lock:
    // refuse what would be read out of bounds.
    require(polys.shape(0) == n_basis && polys.shape(1) == D + 1 && polys.shape(2) == D + 1,
            "polys.shape must be (n_basis, D+1, D+1)");
    require_support_below(support_seg, std::min(J.shape(3), J.shape(4)),
                          "support_seg entries must lie in [0, J.shape(3)) and [0, J.shape(4))");

    ArrC128 Z({n_k, n_basis, n_basis});
    const double *Jd = as_doubles(J.data());
    const std::int64_t ncol = J.shape(4);
    const std::int64_t plane = J.shape(3) * J.shape(4);
    const std::int64_t slab = NM * NM * plane;
    const std::int64_t *S = support_seg.data();
    const double *P = polys.data();
    const double *tr = tangents_row.data();
    const double *tc = tangents_col.data();
    const double *om = omega_array.data();
    double *z = reinterpret_cast<double *>(Z.mutable_data());
    const std::int64_t nn = n_basis * n_basis;
    if (n_k == 0) return Z;
    {
        GilRelease nogil;
        parallel_for(nn, [&](std::int64_t k) {
            const std::int64_t m = k / n_basis;
            const std::int64_t n = k - m * n_basis;
            const std::int64_t *sm_row = S + m * NM;
            const std::int64_t *sn_row = S + n * NM;
            SweptPairs<D> src{Jd, ncol, plane, {}};
            for (int a = 0; a < NM; ++a) {
                const double *ti = tr + 3 * sm_row[a];
                for (int b = 0; b < NM; ++b) {
                    const double *tj = tc + 3 * sn_row[b];
                    src.td[a][b] = ti[0] * tj[0] + ti[1] * tj[1] + ti[2] * tj[2];
                }
            }
            for (std::int64_t kk = 0; kk < n_k; ++kk) {
                const double omega_mu = om[kk] * mu;
                const double inv_omega_eps = 1.0 / (om[kk] * eps);
                src.J = Jd + 2 * kk * slab;
                GalerkinSums s;
                galerkin_combine<D, WeightKind::TangentDot>(P + m * NM * NM, sm_row,
                                                            P + n * NM * NM, sn_row, src, s);
                const std::int64_t out = kk * nn + k;
                s.mix(omega_mu, inv_omega_eps, z[2 * out], z[2 * out + 1]);
            }
        });
    }
    return Z;
}

ArrC128 assemble_Z_bspline_swept(const ArrC128 &J, const ArrI64 &support_seg, const ArrF64 &polys,
                                 const ArrF64 &tangents_row, const ArrF64 &tangents_col,
                                 const ArrF64 &omega_array, double eps, double mu, int max_d) {
    if (max_d == 1)
        return assemble_Z_bspline_swept_kernel<1>(J, support_seg, polys, tangents_row,
                                                  tangents_col, omega_array, eps, mu);
    if (max_d == 2)
        return assemble_Z_bspline_swept_kernel<2>(J, support_seg, polys, tangents_row,
                                                  tangents_col, omega_array, eps, mu);
    fail("assemble_Z_bspline_swept: max_d must be 1 or 2");
}

// --- windowed assembly -----------------------------------------------------

// The in-place destination Z of the windowed assemblers, handed over
// unconverted: the entry point accepts a writeable complex128 ndarray of any
// strides (an array subclass through a plain view of the same memory) and
// refuses anything else, which would otherwise be converted into a temporary
// copy whose update is lost.
struct InPlaceZ {
    py::object obj;
};

}  // namespace

template <>
struct pybind11::detail::type_caster<InPlaceZ> {
    PYBIND11_TYPE_CASTER(InPlaceZ, const_name("numpy.typing.NDArray[numpy.complex128]"));
    bool load(handle src, bool) {
        value.obj = reinterpret_borrow<object>(src);
        return true;
    }
    static handle cast(const InPlaceZ &z, return_value_policy, handle) {
        return z.obj.inc_ref();
    }
};

namespace {

// Z as a complex128 array of any strides, after its type test; the extents
// are read later, one at a time.
inline py::array_t<cplx> in_place_z(const InPlaceZ &Z) {
    if (!py::isinstance<py::array_t<cplx>>(Z.obj))
        throw py::type_error("Z must be a writeable complex128 ndarray");
    return py::array_t<cplx>(Z.obj);
}

// Window and destination checks shared by both windowed assemblers, after
// their own table tests: Z's type and extents, the window origin, the index
// lists, then the writable view of Z (a read-only Z is refused last).
inline py::detail::unchecked_mutable_reference<cplx, 2>
check_window_z(py::array_t<cplx> &Zarr, std::int64_t n_basis, const ArrI64 &m_idx,
               const ArrI64 &n_idx, std::int64_t i0, std::int64_t j0) {
    const bool shape_ok = Zarr.shape(0) == n_basis && Zarr.shape(1) == n_basis;
    require(shape_ok, "Z.shape must be (n_basis, n_basis)");
    require(i0 >= 0 && j0 >= 0, "i0 and j0 must be non-negative");
    require_index_list(m_idx, n_basis, "m_idx entries must lie in [0, n_basis)",
                       "m_idx entries must be distinct");
    require_index_list(n_idx, n_basis, "n_idx entries must lie in [0, n_basis)",
                       "n_idx entries must be distinct");
    return Zarr.mutable_unchecked<2>();
}

// The parallel loop of the windowed assemblers: one item per (mi, ni),
// ni fastest, static schedule, one poll per item; each item adds its
// entry's window contribution (times `scale` for the weighted form, as a
// product with infinity recovery) into Z[m_idx[mi], n_idx[ni]].
template <int D, WeightKind W>
void window_loop(const WindowPairs &src, const std::int64_t *S, const double *P,
                 const std::int64_t *midx, std::int64_t n_m, const std::int64_t *nidx,
                 std::int64_t n_n, double omega, double eps, double mu, cplx scale,
                 std::uint64_t cancel_flag, py::detail::unchecked_mutable_reference<cplx, 2> &Zv) {
    constexpr int NM = D + 1;
    const double omega_mu = omega * mu;
    const double inv_omega_eps = 1.0 / (omega * eps);
    const double sc_re = scale.real();
    const double sc_im = scale.imag();
    Cancel cancel(cancel_flag);
    parallel_for_cancellable(n_m * n_n, cancel, [&](std::int64_t k) {
        const std::int64_t mi = k / n_n;
        const std::int64_t ni = k - mi * n_n;
        const std::int64_t m = midx[mi];
        const std::int64_t n = nidx[ni];
        GalerkinSums s;
        galerkin_combine<D, W>(P + m * NM * NM, S + m * NM, P + n * NM * NM, S + n * NM, src, s);
        double re, im;
        s.mix(omega_mu, inv_omega_eps, re, im);
        if constexpr (W == WeightKind::ComplexIeee) {
            double x, y;
            cmul_ieee(sc_re, sc_im, re, im, x, y);
            re = x;
            im = y;
        }
        cplx &z = Zv(m, n);
        z = cplx(z.real() + re, z.imag() + im);
    });
}

template <int D>
void assemble_Z_bspline_windowed_kernel(const ArrC128 &J_chunk, const ArrI64 &support_seg,
                                        const ArrF64 &polys, const ArrF64 &tangents,
                                        const ArrI64 &m_idx, const ArrI64 &n_idx,
                                        std::int64_t i0, std::int64_t i1, std::int64_t j0,
                                        std::int64_t j1, double omega, double eps_, double mu_,
                                        const InPlaceZ &Z, std::uint64_t cancel_flag) {
    J_chunk.unchecked<4>();
    support_seg.unchecked<2>();
    polys.unchecked<3>();
    tangents.unchecked<2>();
    m_idx.unchecked<1>();
    n_idx.unchecked<1>();
    const std::int64_t n_basis = support_seg.shape(0);
    require(polys.shape(0) == n_basis && polys.shape(1) == D + 1 && polys.shape(2) == D + 1,
            "polys.shape must be (n_basis, D+1, D+1)");
    require(J_chunk.shape(0) == D + 1 && J_chunk.shape(1) == D + 1 &&
                extent_is(J_chunk.shape(2), i0, i1) && extent_is(J_chunk.shape(3), j0, j1),
            "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)");
    require(tangents.shape(1) == 3, "tangents.shape must be (n_segs, 3)");
    require(tangents.shape(0) >= std::max(i1, j1),
            "tangents.shape(0) must cover the window's segment range");
    py::array_t<cplx> Zarr = in_place_z(Z);
    auto Zv = check_window_z(Zarr, n_basis, m_idx, n_idx, i0, j0);

    const WindowPairs src{as_doubles(J_chunk.data()), i0, i1, j0, j1, J_chunk.shape(3),
                          J_chunk.shape(2) * J_chunk.shape(3), tangents.data(), nullptr,
                          nullptr};
    GilRelease nogil;
    window_loop<D, WeightKind::TangentDot>(src, support_seg.data(), polys.data(), m_idx.data(),
                                           m_idx.shape(0), n_idx.data(), n_idx.shape(0), omega,
                                           eps_, mu_, cplx(1.0, 0.0), cancel_flag, Zv);
}

template <int D>
void assemble_Z_bspline_weighted_windowed_kernel(
    const ArrC128 &J_chunk, const ArrI64 &support_seg, const ArrF64 &polys, const ArrC128 &wA_win,
    const ArrC128 &wPhi_win, const ArrI64 &m_idx, const ArrI64 &n_idx, std::int64_t i0,
    std::int64_t i1, std::int64_t j0, std::int64_t j1, double omega, double eps_, double mu_,
    cplx scale, const InPlaceZ &Z, std::uint64_t cancel_flag) {
    J_chunk.unchecked<4>();
    support_seg.unchecked<2>();
    polys.unchecked<3>();
    wA_win.unchecked<2>();
    wPhi_win.unchecked<2>();
    m_idx.unchecked<1>();
    n_idx.unchecked<1>();
    const std::int64_t n_basis = support_seg.shape(0);
    require(polys.shape(0) == n_basis && polys.shape(1) == D + 1 && polys.shape(2) == D + 1,
            "polys.shape must be (n_basis, D+1, D+1)");
    require(J_chunk.shape(0) == D + 1 && J_chunk.shape(1) == D + 1 &&
                extent_is(J_chunk.shape(2), i0, i1) && extent_is(J_chunk.shape(3), j0, j1),
            "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)");
    require(extent_is(wA_win.shape(0), i0, i1) && extent_is(wA_win.shape(1), j0, j1),
            "wA_win.shape must be (i1-i0, j1-j0)");
    require(extent_is(wPhi_win.shape(0), i0, i1) && extent_is(wPhi_win.shape(1), j0, j1),
            "wPhi_win.shape must be (i1-i0, j1-j0)");
    py::array_t<cplx> Zarr = in_place_z(Z);
    auto Zv = check_window_z(Zarr, n_basis, m_idx, n_idx, i0, j0);

    const WindowPairs src{as_doubles(J_chunk.data()), i0, i1, j0, j1, J_chunk.shape(3),
                          J_chunk.shape(2) * J_chunk.shape(3), nullptr,
                          as_doubles(wA_win.data()), as_doubles(wPhi_win.data())};
    GilRelease nogil;
    window_loop<D, WeightKind::ComplexIeee>(src, support_seg.data(), polys.data(), m_idx.data(),
                                            m_idx.shape(0), n_idx.data(), n_idx.shape(0), omega,
                                            eps_, mu_, scale, cancel_flag, Zv);
}

void assemble_Z_bspline_windowed(const ArrC128 &J_chunk, const ArrI64 &support_seg,
                                 const ArrF64 &polys, const ArrF64 &tangents, const ArrI64 &m_idx,
                                 const ArrI64 &n_idx, std::int64_t i0, std::int64_t i1,
                                 std::int64_t j0, std::int64_t j1, double omega, double eps_,
                                 double mu_, const InPlaceZ &Z, std::uint64_t cancel_flag) {
    const auto D = support_seg.shape(1) - 1;
    if (D == 1)
        return assemble_Z_bspline_windowed_kernel<1>(J_chunk, support_seg, polys, tangents, m_idx,
                                                     n_idx, i0, i1, j0, j1, omega, eps_, mu_, Z,
                                                     cancel_flag);
    if (D == 2)
        return assemble_Z_bspline_windowed_kernel<2>(J_chunk, support_seg, polys, tangents, m_idx,
                                                     n_idx, i0, i1, j0, j1, omega, eps_, mu_, Z,
                                                     cancel_flag);
    fail("assemble_Z_bspline_windowed: max_d must be 1 or 2");
}

void assemble_Z_bspline_weighted_windowed(const ArrC128 &J_chunk, const ArrI64 &support_seg,
                                          const ArrF64 &polys, const ArrC128 &wA_win,
                                          const ArrC128 &wPhi_win, const ArrI64 &m_idx,
                                          const ArrI64 &n_idx, std::int64_t i0, std::int64_t i1,
                                          std::int64_t j0, std::int64_t j1, double omega,
                                          double eps_, double mu_, cplx scale, const InPlaceZ &Z,
                                          std::uint64_t cancel_flag) {
    const auto D = support_seg.shape(1) - 1;
    if (D == 1)
        return assemble_Z_bspline_weighted_windowed_kernel<1>(
            J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx, n_idx, i0, i1, j0, j1, omega,
            eps_, mu_, scale, Z, cancel_flag);
    if (D == 2)
        return assemble_Z_bspline_weighted_windowed_kernel<2>(
            J_chunk, support_seg, polys, wA_win, wPhi_win, m_idx, n_idx, i0, i1, j0, j1, omega,
            eps_, mu_, scale, Z, cancel_flag);
    fail("assemble_Z_bspline_weighted_windowed: max_d must be 1 or 2");
}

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
    m.def("assemble_Z_bspline_weighted_windowed", &assemble_Z_bspline_weighted_windowed,
          "Weighted + scaled windowed accumulator: like assemble_Z_bspline_windowed but with "
          "complex per-pair weights wA_win / wPhi_win on the A and charge terms and a complex "
          "scale applied to the window's contribution before it is added (Z += scale * "
          "contribution). Serves the chunked ground-image builds (perfect-conductor mirror "
          "dot, Fresnel reflection coefficient, Sommerfeld constant C2), with scale = -1 where "
          "the image term is subtracted from Z. The weights are windows of shape (i1-i0, "
          "j1-j0) aligned with the trailing axes of J_chunk, not global (N, N) tables, so that "
          "the caller never keeps two global complex (N, N) tables alive during the fill "
          "(issue #323). max_d is inferred from support_seg.",
          py::arg("J_chunk"), py::arg("support_seg"), py::arg("polys"), py::arg("wA_win"),
          py::arg("wPhi_win"), py::arg("m_idx"), py::arg("n_idx"), py::arg("i0"), py::arg("i1"),
          py::arg("j0"), py::arg("j1"), py::arg("omega"), py::arg("eps_"), py::arg("mu_"),
          py::arg("scale"), py::arg("Z"), py::arg("cancel_flag") = 0);
    m.def("assemble_Z_bspline_windowed", &assemble_Z_bspline_windowed,
          "Accumulates one rectangular segment window's contribution into a caller-provided Z "
          "from a chunked moment tensor J_chunk of shape (D+1, D+1, i1-i0, j1-j0); m_idx / "
          "n_idx select the basis rows and columns with support in the window. The mixing of "
          "zA and zPhi into Z is linear, so window-by-window accumulation equals the "
          "all-at-once assembly and the dense build never needs the full (D+1, D+1, N, N) "
          "tensor (issue #136). tangents is the per-segment unit tangent table (n_segs, 3), "
          "from which each pair's tangent dot is formed rather than read from an (N, N) table "
          "(issue #318). max_d is inferred from support_seg.",
          py::arg("J_chunk"), py::arg("support_seg"), py::arg("polys"), py::arg("tangents"),
          py::arg("m_idx"), py::arg("n_idx"), py::arg("i0"), py::arg("i1"), py::arg("j0"),
          py::arg("j1"), py::arg("omega"), py::arg("eps_"), py::arg("mu_"), py::arg("Z"),
          py::arg("cancel_flag") = 0);
    m.def("assemble_Z_bspline", &assemble_Z_bspline,
          "Assembles the (n_basis, n_basis) Z matrix from the polynomial-moment tensor J, the "
          "per-basis polynomial coefficients, the support-segment map and the tangent-dot "
          "table. Compiled for max_d in {1, 2}; single k.",
          py::arg("J"), py::arg("support_seg"), py::arg("polys"), py::arg("td_all"),
          py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          py::arg("cancel_flag") = 0);
    m.def("assemble_Z_bspline_weighted", &assemble_Z_bspline_weighted,
          "Weighted assembler for the reflection-coefficient finite ground: complex "
          "per-segment-pair weight tables on both terms, wA_all (the Fresnel dyad tangent "
          "table) on the A term and wPhi_all (the image-charge weight) on the charge term. "
          "max_d in {1, 2}; single k.",
          py::arg("J"), py::arg("support_seg"), py::arg("polys"), py::arg("wA_all"),
          py::arg("wPhi_all"), py::arg("omega"), py::arg("eps"), py::arg("mu"), py::arg("max_d"),
          py::arg("cancel_flag") = 0);
    m.def("assemble_Z_bspline_swept", &assemble_Z_bspline_swept,
          "Batched (swept-k) assembly: J is (n_k, max_d+1, max_d+1, N, N) and the angular "
          "frequencies come as an array; the basis tables do not depend on k. tangents_row / "
          "tangents_col are (n_segs, 3) per-segment tangent tables whose dot is formed in the "
          "kernel instead of read from an (N, N) table (issue #333); the caller passes "
          "(tangents, tangents) for free space and (tangents, mirrored tangents) for the "
          "perfect-conductor image term. Returns (n_k, n_basis, n_basis). The B-spline "
          "counterpart of the package's batched assembly for its triangular basis.",
          py::arg("J"), py::arg("support_seg"), py::arg("polys"), py::arg("tangents_row"),
          py::arg("tangents_col"), py::arg("omega_array"), py::arg("eps"), py::arg("mu"),
          py::arg("max_d"));

    // rows 14-17: off-edge blocks

    // row 18: enrichment blocks

    (void)m;
}
