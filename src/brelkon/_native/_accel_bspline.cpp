// Kernel family: B-spline Galerkin kernels.
//
// Segment-pair polynomial moments of the free-space Green's function
// g = exp(-jkR)/(4 pi R), R = sqrt(|x - x'|^2 + a^2), impedance assembly from
// them, fused off-edge blocks and singular enrichment blocks.
#include "_accel_common.h"
#include "_bspline_static_moments_inline.h"
#include "_bspline_ek_moments_inline.h"

#include <cstring>
#include <utility>

namespace {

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

// Runs f(std::integral_constant<int, D>{}) for the degree D = max_d in {1, 2},
// the kernels being compiled for those two degrees; any other value throws
// `msg` before any array is looked at.
template <class F>
auto with_degree(int max_d, const char *msg, F &&f) {
    if (max_d == 1) return f(std::integral_constant<int, 1>{});
    if (max_d != 2) fail(msg);
    return f(std::integral_constant<int, 2>{});
}

// Mix of a basis pair's A-term sum zA and charge-term sum zPhi into one
// impedance entry, Z = j*omega*mu*zA + zPhi/(j*omega*eps)
//                    = j*(omega_mu*zA - inv_omega_eps*zPhi).
inline void galerkin_mix(double omega_mu, double inv_omega_eps, double zA_re, double zA_im,
                         double zPhi_re, double zPhi_im, double &Z_re, double &Z_im) noexcept {
    Z_re = inv_omega_eps * zPhi_im - omega_mu * zA_im;
    Z_im = omega_mu * zA_re - inv_omega_eps * zPhi_re;
}

// ===== section: segment-pair quadrature core and full-kernel moments =====

// ---------------------------------------------------------------------------
// Segment-pair quadrature core, shared by the full-kernel moment functions
// below and by the fused off-edge block kernels.
//
// For a row (test) segment i and a column (source) segment j it evaluates the
// polynomial moments of the regularised Green's function
//   J[p, P] = sum_{q, r} (w_q w_r) u_q^p v_r^P G(R_qr),   0 <= p, P <= D,
//   G = exp(-jkR)/(4 pi R),  R_qr = sqrt(|x_i(t_q) - x_j(t_r)|^2 + a^2),
// with one tensor-product rule (nodes gl_t, weights gl_w on [0, 1]) on both
// segments: x(t) = (1 - t) seg_l + t seg_r, u = t L (arc length from seg_l),
// arc-length weight w = L gl_w.  Sub-pair qr = q*n_qp + r (q on the row
// segment, r on the column segment); n_qp <= 8, so a pair has at most 64
// sub-pairs and all per-pair scratch is a fixed table on the caller's stack.
//
// Use, per segment pair (see full_moments_compute for an example):
//   PairQuad<D> pq;
//   pq.geometry(...);                 // k-independent: R, wuwu
//   pq.inv_r();                       // k-independent: inv_4pi / R
//   if (EK && eligible) pq.fill_ek_halves(a2_ek, a4_ek);   // k-independent
//   then for each wavenumber k:
//   pair_moments_at_k<D, EK>(pq, k, eligible, J_re, J_im);
// Values do not depend on whether the k-independent steps are shared by
// several wavenumbers, so a swept slice equals the single-k result bit for
// bit.  The core checks nothing: n_qp <= 8 is the entry point's to enforce.

constexpr int max_qp = 8;
constexpr int max_sub_pairs = max_qp * max_qp;

// Per-side segment tables: quadrature points and segment lengths, built once
// per call before any pair is evaluated, read-only afterwards.
//   pos[(s*n_qp + q)*3 + c]: component c of x(gl_t[q]) on segment s,
//   len[s]: length of segment s.
struct SegmentTables {
    std::vector<double> pos;
    std::vector<double> len;
    int n_qp = 0;

    // The n_qp points of segment s, three doubles each.
    const double *points(std::int64_t s) const noexcept {
        return pos.data() + s * static_cast<std::int64_t>(n_qp) * 3;
    }
};

// Builds the tables of one side from its end points (n_seg rows; row s of
// seg_l starts at seg_l + s*l_stride, likewise seg_r; only the first three
// entries of a row are read) and the rule's nodes.  Serial; the vectors are
// zero-initialised and then overwritten.  May throw (allocation): call it
// outside parallel regions.
inline SegmentTables build_segment_tables(const double *seg_l, std::int64_t l_stride,
                                          const double *seg_r, std::int64_t r_stride,
                                          std::int64_t n_seg, const double *gl_t, int n_qp) {
    SegmentTables t;
    t.n_qp = n_qp;
    t.len.assign(static_cast<std::size_t>(n_seg), 0.0);
    t.pos.assign(static_cast<std::size_t>(n_seg) * static_cast<std::size_t>(n_qp) * 3, 0.0);
    for (std::int64_t s = 0; s < n_seg; ++s) {
        const double *l = seg_l + s * l_stride;
        const double *r = seg_r + s * r_stride;
        const double dx = r[0] - l[0], dy = r[1] - l[1], dz = r[2] - l[2];
        t.len[s] = std::sqrt(dx * dx + dy * dy + dz * dz);
        double *p = t.pos.data() + s * static_cast<std::int64_t>(n_qp) * 3;
        for (int q = 0; q < n_qp; ++q) {
            const double tq = gl_t[q];
            for (int c = 0; c < 3; ++c) p[q * 3 + c] = (1.0 - tq) * l[c] + tq * r[c];
        }
    }
    return t;
}

// Lane-wise sums of four accumulators: result m = (((0 + v[m][0]) + v[m][1])
// + v[m][2]) + v[m][3], through a 4x4 transpose.
inline f64x4 lane_sums(const f64x4 *v) noexcept {
    typedef long long i64x4 __attribute__((vector_size(32)));
    const f64x4 lo01 = __builtin_shuffle(v[0], v[1], i64x4{0, 4, 2, 6});  // v0[0] v1[0] v0[2] v1[2]
    const f64x4 hi01 = __builtin_shuffle(v[0], v[1], i64x4{1, 5, 3, 7});  // v0[1] v1[1] v0[3] v1[3]
    const f64x4 lo23 = __builtin_shuffle(v[2], v[3], i64x4{0, 4, 2, 6});
    const f64x4 hi23 = __builtin_shuffle(v[2], v[3], i64x4{1, 5, 3, 7});
    const f64x4 s0 = __builtin_shuffle(lo01, lo23, i64x4{0, 1, 4, 5});  // lane 0 of each
    const f64x4 s1 = __builtin_shuffle(hi01, hi23, i64x4{0, 1, 4, 5});  // lane 1
    const f64x4 s2 = __builtin_shuffle(lo01, lo23, i64x4{2, 3, 6, 7});  // lane 2
    const f64x4 s3 = __builtin_shuffle(hi01, hi23, i64x4{2, 3, 6, 7});  // lane 3
    const f64x4 zero = {0.0, 0.0, 0.0, 0.0};
    return (((zero + s0) + s1) + s2) + s3;
}

// Per-pair scratch and the three steps of one segment pair, for degree D
// (NM = D + 1 powers per segment, NMM = NM*NM moments per pair).  Private to
// the work item evaluating the pair; nothing here allocates or throws.
template <int D>
struct PairQuad {
    static_assert(D == 1 || D == 2, "B-spline degree 1 or 2");
    static constexpr int NM = D + 1;
    static constexpr int NMM = NM * NM;

    int n_pairs;                                // n_qp * n_qp
    alignas(32) double R[max_sub_pairs];        // regularised distance per sub-pair
    alignas(32) double inv_R_4pi[max_sub_pairs];
    alignas(32) double phases[max_sub_pairs];   // -k R
    alignas(32) double cos_phases[max_sub_pairs];
    alignas(32) double sin_phases[max_sub_pairs];
    alignas(32) double G_re[max_sub_pairs];     // G = exp(-jkR)/(4 pi R)
    alignas(32) double G_im[max_sub_pairs];
    // Weight-power products: row pP = p*NM + P starts at pP*n_pairs (rows
    // packed with stride n_pairs); entry qr holds (w_q w_r) u_q^p v_r^P.
    alignas(32) double wuwu[NMM * max_sub_pairs];
    // Extended-kernel halves T1 = a_ek^4/(4R^4), T2 = a_ek^2/(2R^2) per
    // sub-pair; filled only for eligible pairs.
    alignas(32) double t1v[max_sub_pairs];
    alignas(32) double t2v[max_sub_pairs];

    // Pair geometry (k-independent).  pi, pj: the n_qp points of the row and
    // the column segment (SegmentTables::points), Li, Lj their lengths.
    // Fills n_pairs, R and wuwu.
    void geometry(const double *pi, const double *pj, double Li, double Lj,
                  const double *gl_t, const double *gl_w, int n_qp, double a_squared) noexcept {
        n_pairs = n_qp * n_qp;
        switch (n_qp) {
            case 1: return geometry_n<1>(pi, pj, Li, Lj, gl_t, gl_w, n_qp, a_squared);
            case 2: return geometry_n<2>(pi, pj, Li, Lj, gl_t, gl_w, n_qp, a_squared);
            case 3: return geometry_n<3>(pi, pj, Li, Lj, gl_t, gl_w, n_qp, a_squared);
            case 4: return geometry_n<4>(pi, pj, Li, Lj, gl_t, gl_w, n_qp, a_squared);
            case 5: return geometry_n<5>(pi, pj, Li, Lj, gl_t, gl_w, n_qp, a_squared);
            case 6: return geometry_n<6>(pi, pj, Li, Lj, gl_t, gl_w, n_qp, a_squared);
            case 7: return geometry_n<7>(pi, pj, Li, Lj, gl_t, gl_w, n_qp, a_squared);
            case 8: return geometry_n<8>(pi, pj, Li, Lj, gl_t, gl_w, n_qp, a_squared);
            default: return;  // n_qp = 0: no sub-pairs
        }
    }

    // The geometry for a fixed node count NQ, so that the short loops over
    // the nodes unroll completely.
    template <int NQ>
    void geometry_n(const double *pi, const double *pj, double Li, double Lj,
                    const double *gl_t, const double *gl_w, int, double a_squared) noexcept {
        constexpr int np = NQ * NQ;
        double xj[NQ], yj[NQ], zj[NQ];
        for (int r = 0; r < NQ; ++r) {
            xj[r] = pj[3 * r];
            yj[r] = pj[3 * r + 1];
            zj[r] = pj[3 * r + 2];
        }
        for (int q = 0; q < NQ; ++q) {
            const double xi = pi[3 * q], yi = pi[3 * q + 1], zi = pi[3 * q + 2];
            for (int r = 0; r < NQ; ++r) {
                const double dx = xi - xj[r];
                const double dy = yi - yj[r];
                const double dz = zi - zj[r];
                // squared components first, a^2 last
                R[q * NQ + r] = std::sqrt(dx * dx + dy * dy + dz * dz + a_squared);
            }
        }
        // Column-side weights and powers, once per node.
        double wj[NQ], ujp[NM][NQ];
        for (int r = 0; r < NQ; ++r) {
            const double uj = Lj * gl_t[r];
            wj[r] = Lj * gl_w[r];
            ujp[0][r] = 1.0;
            ujp[1][r] = uj;
            if constexpr (D >= 2) ujp[2][r] = uj * uj;
        }
        // wuwu[(p*NM + P)*n_pairs + q*NQ + r] = ((wi*wj)*ui^p)*uj^P
        for (int q = 0; q < NQ; ++q) {
            const double wi = Li * gl_w[q];
            const double ui = Li * gl_t[q];
            double uip[NM];
            uip[0] = 1.0;
            uip[1] = ui;
            if constexpr (D >= 2) uip[2] = ui * ui;
            double *row = wuwu + q * NQ;
            int r = 0;
            for (; r + 4 <= NQ; r += 4) {  // four column nodes at a time
                const f64x4 wij = wi * load4(wj + r);
                for (int p = 0; p < NM; ++p)
                    for (int P = 0; P < NM; ++P)
                        store4(row + (p * NM + P) * np + r, (wij * uip[p]) * load4(ujp[P] + r));
            }
            for (; r < NQ; ++r) {
                const double wij = wi * wj[r];
                for (int p = 0; p < NM; ++p)
                    for (int P = 0; P < NM; ++P)
                        row[(p * NM + P) * np + r] = (wij * uip[p]) * ujp[P][r];
            }
        }
    }

    // inv_R_4pi = inv_4pi / R for all sub-pairs (k-independent).
    void inv_r() noexcept {
        const int n = n_pairs;
        for (int qr = 0; qr < n; ++qr) inv_R_4pi[qr] = inv_4pi / R[qr];
    }

    // Kernel values at wavenumber k (needs inv_r): phases, their cosines and
    // sines (4-lane vector forms on whole blocks of four, scalar tail), G.
    void kernel(double k) noexcept {
        const int n = n_pairs;
        const double mk = -k;
        for (int qr = 0; qr < n; ++qr) phases[qr] = mk * R[qr];
        cos_sin_array(phases, cos_phases, sin_phases, n);
        for (int qr = 0; qr < n; ++qr) {
            G_re[qr] = inv_R_4pi[qr] * cos_phases[qr];
            G_im[qr] = inv_R_4pi[qr] * sin_phases[qr];
        }
    }

    // Extended kernel, k-independent half: t1v, t2v from R.
    void fill_ek_halves(double a2_ek, double a4_ek) noexcept {
        const int n = n_pairs;
        for (int qr = 0; qr < n; ++qr) ek_halves(R[qr], a2_ek, a4_ek, t1v[qr], t2v[qr]);
    }

    // Extended kernel at wavenumber k (needs kernel(k) and fill_ek_halves):
    // G <- G * fac on every sub-pair, in increasing qr, in place.
    void apply_ek_factor(double k) noexcept {
        const int n = n_pairs;
        for (int qr = 0; qr < n; ++qr) {
            double fac_re, fac_im;
            ek_fac(t1v[qr], t2v[qr], k, R[qr], fac_re, fac_im);
            const double gr = G_re[qr], gi = G_im[qr];
            G_re[qr] = gr * fac_re - gi * fac_im;
            G_im[qr] = gr * fac_im + gi * fac_re;
        }
    }

    // The NMM moment sums over the current G: J_re[pP] + j J_im[pP] for
    // pP = p*NM + P.  Fixed summation order: four partial sums, partial sum
    // l takes the entries qr = l (mod 4) of the whole blocks of four, one
    // fused multiply-add each (the four lanes of one vector accumulator); the
    // tail entries go into partial sum 0 in index order; the moment is
    // (((0 + s0) + s1) + s2) + s3.  With no sub-pairs every moment is 0.
    void moments(double *J_re, double *J_im) const noexcept {
        switch (n_pairs) {
            case 1: return moments_n<1>(J_re, J_im);
            case 4: return moments_n<4>(J_re, J_im);
            case 9: return moments_n<9>(J_re, J_im);
            case 16: return moments_n<16>(J_re, J_im);
            case 25: return moments_n<25>(J_re, J_im);
            case 36: return moments_n<36>(J_re, J_im);
            case 49: return moments_n<49>(J_re, J_im);
            case 64: return moments_n<64>(J_re, J_im);
            default: return moments_n<0>(J_re, J_im);
        }
    }

    // The sums for a fixed sub-pair count NP (NP = 0: no sub-pairs).  The
    // moments are reduced four at a time: a 4x4 transpose of four
    // accumulators puts partial sum l of all four into vector l, so that
    // the fixed order (((0 + s0) + s1) + s2) + s3 runs lane-wise.
    template <int NP>
    void moments_n(double *J_re, double *J_im) const noexcept {
        constexpr int nb = NP & ~3;
        f64x4 acc_re[NMM], acc_im[NMM];
        for (int pP = 0; pP < NMM; ++pP) {
            const double *w = wuwu + pP * NP;
            f64x4 vr = {0.0, 0.0, 0.0, 0.0};
            f64x4 vi = {0.0, 0.0, 0.0, 0.0};
            for (int b = 0; b < nb; b += 4) {
                const f64x4 wb = load4(w + b);
                vr = fma4(wb, load4(G_re + b), vr);
                vi = fma4(wb, load4(G_im + b), vi);
            }
            if constexpr (nb < NP) {
                double sr0 = vr[0], si0 = vi[0];
                for (int qr = nb; qr < NP; ++qr) {
                    sr0 = std::fma(w[qr], G_re[qr], sr0);
                    si0 = std::fma(w[qr], G_im[qr], si0);
                }
                vr[0] = sr0;
                vi[0] = si0;
            }
            acc_re[pP] = vr;
            acc_im[pP] = vi;
        }
        int pP = 0;
        for (; pP + 4 <= NMM; pP += 4) {
            store4(J_re + pP, lane_sums(acc_re + pP));
            store4(J_im + pP, lane_sums(acc_im + pP));
        }
        for (; pP < NMM; ++pP) {
            const f64x4 vr = acc_re[pP], vi = acc_im[pP];
            J_re[pP] = (((0.0 + vr[0]) + vr[1]) + vr[2]) + vr[3];
            J_im[pP] = (((0.0 + vi[0]) + vi[1]) + vi[2]) + vi[3];
        }
    }
};

// The per-wavenumber step of one pair, after geometry, inv_r and (for an
// eligible pair of the extended kernel) fill_ek_halves: G at k, the coaxial
// factor on eligible pairs, the NMM moment sums into J_re, J_im.  With EK
// off, `eligible` is ignored and the plain arithmetic runs.
template <int D, bool EK>
inline void pair_moments_at_k(PairQuad<D> &pq, double k, bool eligible, double *J_re,
                              double *J_im) noexcept {
    pq.kernel(k);
    if constexpr (EK) {
        if (eligible) pq.apply_ek_factor(k);
    }
    pq.moments(J_re, J_im);
}

// ---------------------------------------------------------------------------
// Full-kernel moment tensors for all pairs of row and column segments:
//   single k: J (NM, NM, N_i, N_j),  swept: (n_k, NM, NM, N_i, N_j),
// slice kk of the swept tensor being the single-k tensor at k_array[kk].

// Validated inputs of one call (views into the converted argument arrays).
struct FullMomentsArgs {
    const double *seg_l_i, *seg_r_i, *seg_l_j, *seg_r_j;
    std::int64_t N_i, N_j;
    double a_squared;
    const double *k;  // n_k wavenumbers (single k: n_k = 1)
    std::int64_t n_k;
    const double *gl_t, *gl_w;
    int n_qp;
    const std::int64_t *group_i, *group_j;  // extended kernel only
    double a_ek;
};

// The checks of the four functions, in their order: ranks in argument order
// (the binding layer's ValueError), end-point extents, matching row counts,
// matching rule lengths, n_qp <= 8, then (extended kernel) label lengths.
// k_array and the groups are null where the function has none.
inline FullMomentsArgs validate_full_moments(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                             const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                             const ArrF64 *k_array, const ArrF64 &gl_t,
                                             const ArrF64 &gl_w, const ArrI64 *group_i,
                                             const ArrI64 *group_j) {
    seg_l_i.unchecked<2>();
    seg_r_i.unchecked<2>();
    seg_l_j.unchecked<2>();
    seg_r_j.unchecked<2>();
    if (k_array) k_array->unchecked<1>();
    gl_t.unchecked<1>();
    gl_w.unchecked<1>();
    if (group_i) group_i->unchecked<1>();
    if (group_j) group_j->unchecked<1>();

    require(seg_l_i.shape(1) == 3 && seg_r_i.shape(1) == 3 && seg_l_j.shape(1) == 3 &&
                seg_r_j.shape(1) == 3,
            "segment endpoint arrays must have shape (N, 3)");
    require(seg_l_i.shape(0) == seg_r_i.shape(0) && seg_l_j.shape(0) == seg_r_j.shape(0),
            "seg_l and seg_r must have matching N");
    require(gl_t.shape(0) == gl_w.shape(0), "gl_t and gl_w must have matching length");
    require(gl_t.shape(0) <= max_qp, "n_qp > 8 not supported (scratch buffer size)");

    FullMomentsArgs a{};
    a.seg_l_i = seg_l_i.data();
    a.seg_r_i = seg_r_i.data();
    a.seg_l_j = seg_l_j.data();
    a.seg_r_j = seg_r_j.data();
    a.N_i = seg_l_i.shape(0);
    a.N_j = seg_l_j.shape(0);
    a.gl_t = gl_t.data();
    a.gl_w = gl_w.data();
    a.n_qp = static_cast<int>(gl_t.shape(0));
    if (k_array) {
        a.k = k_array->data();
        a.n_k = k_array->shape(0);
    }
    if (group_i) {
        require(group_i->shape(0) == a.N_i && group_j->shape(0) == a.N_j,
                "group_i/group_j must match N_i/N_j");
        a.group_i = group_i->data();
        a.group_j = group_j->data();
    }
    return a;
}

// The computation of one call, run without the interpreter lock: the
// per-call constants, the segment tables (row side first), then one parallel
// loop over the N_i*N_j pairs (item n: i = n / N_j, j = n mod N_j).
// Each pair does its k-independent work once and runs the per-wavenumber
// step for k[0..n_k), writing only its own entries of `out`, laid out as
// (n_k, NM, NM, N_i, N_j).  EK: the coaxial factor on eligible pairs.
template <int D, bool EK>
void full_moments_compute(const FullMomentsArgs &a, std::complex<double> *out) {
    constexpr int NMM = PairQuad<D>::NMM;
    const double a2_ek = a.a_ek * a.a_ek;
    const double a4_ek = a2_ek * a2_ek;
    const SegmentTables ti =
        build_segment_tables(a.seg_l_i, 3, a.seg_r_i, 3, a.N_i, a.gl_t, a.n_qp);
    const SegmentTables tj =
        build_segment_tables(a.seg_l_j, 3, a.seg_r_j, 3, a.N_j, a.gl_t, a.n_qp);
    const std::int64_t N_i = a.N_i, N_j = a.N_j, n_ij = N_i * N_j;
    double *const res = reinterpret_cast<double *>(out);

    parallel_for(n_ij, [&](std::int64_t n) {
        const std::int64_t i = n / N_j, j = n % N_j;
        PairQuad<D> pq;
        pq.geometry(ti.points(i), tj.points(j), ti.len[i], tj.len[j], a.gl_t, a.gl_w, a.n_qp,
                    a.a_squared);
        pq.inv_r();
        bool eligible = false;
        if constexpr (EK) {
            eligible = ek_eligible(a.group_i[i], a.group_j[j]);
            if (eligible) pq.fill_ek_halves(a2_ek, a4_ek);
        }
        double J_re[NMM], J_im[NMM];
        for (std::int64_t kk = 0; kk < a.n_k; ++kk) {
            pair_moments_at_k<D, EK>(pq, a.k[kk], eligible, J_re, J_im);
            for (int pP = 0; pP < NMM; ++pP) {
                const std::int64_t at = ((kk * NMM + pP) * N_i + i) * N_j + j;
                res[2 * at] = J_re[pP];
                res[2 * at + 1] = J_im[pP];
            }
        }
    });
}

using ArrOutC128 = py::array_t<std::complex<double>>;

// Allocates the result (lock held), releases the lock for the computation.
template <int D, bool EK>
ArrOutC128 full_moments_run(const FullMomentsArgs &a, bool swept) {
    constexpr py::ssize_t NM = D + 1;
    ArrOutC128 out = swept ? ArrOutC128({static_cast<py::ssize_t>(a.n_k), NM, NM,
                                         static_cast<py::ssize_t>(a.N_i),
                                         static_cast<py::ssize_t>(a.N_j)})
                           : ArrOutC128({NM, NM, static_cast<py::ssize_t>(a.N_i),
                                         static_cast<py::ssize_t>(a.N_j)});
    std::complex<double> *data = out.mutable_data();
    {
        GilRelease nogil;
        first_touch(data, out.nbytes());
        full_moments_compute<D, EK>(a, data);
    }
    return out;
}

// Module functions.  The degree is tested before any array is looked at; the
// four share one validation and one kernel, compiled for D in {1, 2} and with
// the extended kernel on or off.
template <bool EK>
ArrOutC128 full_moments_entry(const char *max_d_msg, int max_d, const ArrF64 &seg_l_i,
                              const ArrF64 &seg_r_i, const ArrF64 &seg_l_j,
                              const ArrF64 &seg_r_j, double a_squared, const double *k,
                              const ArrF64 *k_array, const ArrF64 &gl_t, const ArrF64 &gl_w,
                              const ArrI64 *group_i, const ArrI64 *group_j, double a_ek) {
    return with_degree(max_d, max_d_msg, [&](auto d) {
        FullMomentsArgs a = validate_full_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, k_array,
                                                  gl_t, gl_w, group_i, group_j);
        a.a_squared = a_squared;
        a.a_ek = a_ek;
        if (k_array == nullptr) {
            a.k = k;
            a.n_k = 1;
        }
        return full_moments_run<decltype(d)::value, EK>(a, k_array != nullptr);
    });
}

ArrOutC128 seg_seg_full_moments_bspline(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                        const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                        double a_squared, double k, int max_d,
                                        const ArrF64 &gl_t, const ArrF64 &gl_w) {
    return full_moments_entry<false>(
        "seg_seg_full_moments_bspline: max_d must be 1 or 2 (add an explicit template "
        "instantiation in _accelerators)",
        max_d, seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, &k, nullptr, gl_t, gl_w, nullptr,
        nullptr, 0.0);
}

ArrOutC128 seg_seg_full_moments_bspline_swept(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                              const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                              double a_squared, const ArrF64 &k_array,
                                              int max_d, const ArrF64 &gl_t,
                                              const ArrF64 &gl_w) {
    return full_moments_entry<false>(
        "seg_seg_full_moments_bspline_swept: max_d must be 1 or 2 (add an explicit template "
        "instantiation in _accelerators)",
        max_d, seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, nullptr, &k_array, gl_t, gl_w,
        nullptr, nullptr, 0.0);
}

ArrOutC128 seg_seg_full_moments_bspline_ek(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                           const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                           double a_squared, double k, int max_d,
                                           const ArrF64 &gl_t, const ArrF64 &gl_w,
                                           const ArrI64 &group_i, const ArrI64 &group_j,
                                           double a_ek) {
    return full_moments_entry<true>(
        "seg_seg_full_moments_bspline_ek: max_d must be 1 or 2 (add an explicit template "
        "instantiation in _accelerators)",
        max_d, seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, &k, nullptr, gl_t, gl_w, &group_i,
        &group_j, a_ek);
}

ArrOutC128 seg_seg_full_moments_bspline_swept_ek(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                                 const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                                 double a_squared, const ArrF64 &k_array,
                                                 int max_d, const ArrF64 &gl_t,
                                                 const ArrF64 &gl_w, const ArrI64 &group_i,
                                                 const ArrI64 &group_j, double a_ek) {
    return full_moments_entry<true>(
        "seg_seg_full_moments_bspline_swept_ek: max_d must be 1 or 2 (add an explicit "
        "template instantiation in _accelerators)",
        max_d, seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, nullptr, &k_array, gl_t, gl_w,
        &group_i, &group_j, a_ek);
}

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
    // An empty wu_pow can carry extents whose product overflows; no R matches it.
    std::int64_t n_rows = 0;
    require(!__builtin_mul_overflow(N, n_qp, &n_rows) && R.shape(0) == n_rows, shape_msg);
    require(R.shape(1) == n_rows, shape_msg);
    require(n_d <= reg_max_nd, "n_d too large (max_d must be <= 7)");
    // n_qp^2 <= 64, tested as n_qp <= 8 so that no extent can overflow the square
    require(n_qp <= 8, "n_qp too large (n_qp^2 must be <= 64)");

    RegCall c{};
    if constexpr (EK) {
        c.a2_ek = a_ek * a_ek;
        c.a4_ek = c.a2_ek * c.a2_ek;
    }
    auto out = new_result_array<std::complex<double>>(n_k, n_d, n_d, N, N);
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

// Per-call tables of the far rule: the weighted powers h w_m (h x_m)^p of both
// segments and the node differences h x_n - h x_m.
struct StaticFarRule {
    double wp[gauss8_n][3];
    double dx[gauss8_n][gauss8_n];
    StaticFarRule(double h) noexcept {
        for (int m = 0; m < gauss8_n; ++m) {
            const double s = h * gauss8_x01[m];
            const double w = h * gauss8_w01[m];
            wp[m][0] = w;
            wp[m][1] = w * s;
            wp[m][2] = w * s * s;
        }
        for (int m = 0; m < gauss8_n; ++m)
            for (int n = 0; n < gauss8_n; ++n)
                dx[m][n] = h * gauss8_x01[n] - h * gauss8_x01[m];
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
    for (int m = 0; m < gauss8_n; ++m) {
        double kv[gauss8_n];
        for (int n = 0; n < gauss8_n; ++n) {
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
                for (int n = 0; n < gauss8_n; ++n) s += rule.wp[n][q] * kv[n];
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
    auto out = new_result_array<double>(NM, NM, N, N);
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
// n fastest, one poll per item.  Runs without the
// interpreter lock.
template <int D, WeightKind W>
void dense_loop(const DensePairs &src, const std::int64_t *S, const double *P,
                std::int64_t n_basis, double omega, double eps, double mu,
                std::uint64_t cancel_flag, double *Z) {
    constexpr int NM = D + 1;
    const double omega_mu = omega * mu;
    const double inv_omega_eps = 1.0 / (omega * eps);
    first_touch(Z, n_basis * n_basis * 2 * static_cast<std::int64_t>(sizeof(double)));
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
    const ArrI64 S = private_copy(support_seg);
    return with_degree(
        max_d,
        "assemble_Z_bspline: max_d must be 1 or 2",
        [&](auto d) {
            return assemble_Z_bspline_kernel<decltype(d)::value>(J, S, polys, td_all,
                omega, eps, mu, cancel_flag);
        });
}

ArrC128 assemble_Z_bspline_weighted(const ArrC128 &J, const ArrI64 &support_seg,
                                    const ArrF64 &polys, const ArrC128 &wA_all,
                                    const ArrC128 &wPhi_all, double omega, double eps, double mu,
                                    int max_d, std::uint64_t cancel_flag) {
    const ArrI64 S = private_copy(support_seg);
    return with_degree(
        max_d,
        "assemble_Z_bspline_weighted: max_d must be 1 or 2",
        [&](auto d) {
            return assemble_Z_bspline_weighted_kernel<decltype(d)::value>(J, S, polys,
                wA_all, wPhi_all, omega, eps, mu, cancel_flag);
        });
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
        first_touch(z, n_k * nn * 2 * static_cast<std::int64_t>(sizeof(double)));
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
    const ArrI64 S = private_copy(support_seg);
    return with_degree(
        max_d,
        "assemble_Z_bspline_swept: max_d must be 1 or 2",
        [&](auto d) {
            return assemble_Z_bspline_swept_kernel<decltype(d)::value>(J, S, polys,
                tangents_row, tangents_col, omega_array, eps, mu);
        });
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

// True when two distinct elements of an (n0, n1) array with byte strides s0,
// s1 and elements of w bytes share a byte: some (i, j) != (0, 0) with |i| <
// n0, |j| < n1 has |i*s0 + j*s1| < w.  Exact, in O(min(n0, n1)) steps: for
// each step j > 0 along the shorter axis only the two multiples of the other
// stride next to j*|s| can come within w of it.
inline bool elements_overlap_2d(py::ssize_t n0, py::ssize_t s0, py::ssize_t n1, py::ssize_t s1,
                                py::ssize_t w) noexcept {
    if (n0 <= 0 || n1 <= 0) return false;
    if (n0 == 1 && n1 == 1) return false;
    std::uint64_t a = static_cast<std::uint64_t>(s0 < 0 ? -s0 : s0);
    std::uint64_t b = static_cast<std::uint64_t>(s1 < 0 ? -s1 : s1);
    const auto uw = static_cast<std::uint64_t>(w);
    if (n0 == 1) return b < uw;
    if (n1 == 1) return a < uw;
    if (a < uw || b < uw) return true;
    // j runs over the shorter axis, i over the longer one
    auto na = static_cast<std::uint64_t>(n0), nb = static_cast<std::uint64_t>(n1);
    if (nb > na) {
        std::swap(a, b);
        std::swap(na, nb);
    }
    for (std::uint64_t j = 1; j < nb; ++j) {
        const std::uint64_t t = j * b;  // within the array's byte span
        const std::uint64_t q = t / a, r = t - q * a;
        if (q < na && r < uw) return true;
        if (q + 1 < na && a - r < uw) return true;
    }
    return false;
}

// The in-place Z as the windowed loop writes it: each element addressed
// through its byte strides and updated through an aligned local copy
// (memcpy in and out), so a Z at any byte offset, aligned or not, is updated
// in place without a misaligned access.
struct WindowZ {
    char *base;
    py::ssize_t s0, s1;

    void add(std::int64_t m, std::int64_t n, double re, double im) const noexcept {
        char *p = base + m * s0 + n * s1;
        double z[2];
        std::memcpy(z, p, sizeof z);
        z[0] += re;
        z[1] += im;
        std::memcpy(p, z, sizeof z);
    }
};

// Window and destination checks shared by both windowed assemblers, after
// their own table tests: Z's type and extents, the window origin, the index
// lists, the writable 2-D view of Z (a read-only Z is refused after every
// check of the other arguments), then Z's elements against each other.
inline WindowZ check_window_z(py::array_t<cplx> &Zarr, std::int64_t n_basis, const ArrI64 &m_idx,
                              const ArrI64 &n_idx, std::int64_t i0, std::int64_t j0) {
    const bool shape_ok = Zarr.shape(0) == n_basis && Zarr.shape(1) == n_basis;
    require(shape_ok, "Z.shape must be (n_basis, n_basis)");
    require(i0 >= 0 && j0 >= 0, "i0 and j0 must be non-negative");
    require_index_list(m_idx, n_basis, "m_idx entries must lie in [0, n_basis)",
                       "m_idx entries must be distinct");
    require_index_list(n_idx, n_basis, "n_idx entries must lie in [0, n_basis)",
                       "n_idx entries must be distinct");
    Zarr.mutable_unchecked<2>();
    require(!elements_overlap_2d(Zarr.shape(0), Zarr.strides(0), Zarr.shape(1), Zarr.strides(1),
                                 static_cast<py::ssize_t>(sizeof(cplx))),
            "Z must not overlap itself");
    return {static_cast<char *>(Zarr.py::array::mutable_data()), Zarr.strides(0), Zarr.strides(1)};
}

// The inputs that both windowed loops read: the float tables, each the
// caller's array or, when it may share memory with Z, a copy of it taken
// before Z is written; the support table and the index lists, the call's own
// copies (private_copy, taken by the entry point before its checks).
struct WindowInputs {
    ArrC128 J;
    ArrI64 S;
    ArrF64 P;
    ArrI64 m_idx, n_idx;

    WindowInputs(const ArrC128 &J_chunk, const ArrI64 &support_seg, const ArrF64 &polys,
                 const ArrI64 &m, const ArrI64 &n, const py::array &Z)
        : J(detach_from(J_chunk, Z)), S(support_seg), P(detach_from(polys, Z)), m_idx(m),
          n_idx(n) {}
};

// The parallel loop of the windowed assemblers: one item per (mi, ni),
// ni fastest, one poll per item; each item adds its
// entry's window contribution (times `scale` for the weighted form, as a
// product with infinity recovery) into Z[m_idx[mi], n_idx[ni]].
template <int D, WeightKind W>
void window_loop(const WindowPairs &src, const WindowInputs &in, double omega, double eps,
                 double mu, cplx scale, std::uint64_t cancel_flag, const WindowZ &Z) {
    constexpr int NM = D + 1;
    const std::int64_t *S = in.S.data();
    const double *P = in.P.data();
    const std::int64_t *midx = in.m_idx.data();
    const std::int64_t *nidx = in.n_idx.data();
    const std::int64_t n_m = in.m_idx.shape(0);
    const std::int64_t n_n = in.n_idx.shape(0);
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
        Z.add(m, n, re, im);
    });
}

// The windowed assemblers' common shape checks: the coefficient table against
// the basis count and the moment chunk against the window (never forming a
// difference i1 - i0 that could overflow).
template <int D>
void check_window_basis(const ArrC128 &J_chunk, const ArrF64 &polys, std::int64_t n_basis,
                        std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1) {
    require(polys.shape(0) == n_basis && polys.shape(1) == D + 1 && polys.shape(2) == D + 1,
            "polys.shape must be (n_basis, D+1, D+1)");
    require(J_chunk.shape(0) == D + 1 && J_chunk.shape(1) == D + 1 &&
                extent_is(J_chunk.shape(2), i0, i1) && extent_is(J_chunk.shape(3), j0, j1),
            "J_chunk.shape must be (D+1, D+1, i1-i0, j1-j0)");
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
    check_window_basis<D>(J_chunk, polys, n_basis, i0, i1, j0, j1);
    require(tangents.shape(1) == 3, "tangents.shape must be (n_segs, 3)");
    require(tangents.shape(0) >= std::max(i1, j1),
            "tangents.shape(0) must cover the window's segment range");
    py::array_t<cplx> Zarr = in_place_z(Z);
    const WindowZ Zw = check_window_z(Zarr, n_basis, m_idx, n_idx, i0, j0);

    // Inputs in Z's memory are read from copies: the loop writes Z.
    const WindowInputs in(J_chunk, support_seg, polys, m_idx, n_idx, Zarr);
    const ArrF64 T = detach_from(tangents, Zarr);
    const WindowPairs src{as_doubles(in.J.data()), i0, i1, j0, j1, J_chunk.shape(3),
                          J_chunk.shape(2) * J_chunk.shape(3), T.data(), nullptr, nullptr};
    GilRelease nogil;
    window_loop<D, WeightKind::TangentDot>(src, in, omega, eps_, mu_, cplx(1.0, 0.0), cancel_flag,
                                           Zw);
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
    check_window_basis<D>(J_chunk, polys, n_basis, i0, i1, j0, j1);
    require(extent_is(wA_win.shape(0), i0, i1) && extent_is(wA_win.shape(1), j0, j1),
            "wA_win.shape must be (i1-i0, j1-j0)");
    require(extent_is(wPhi_win.shape(0), i0, i1) && extent_is(wPhi_win.shape(1), j0, j1),
            "wPhi_win.shape must be (i1-i0, j1-j0)");
    py::array_t<cplx> Zarr = in_place_z(Z);
    const WindowZ Zw = check_window_z(Zarr, n_basis, m_idx, n_idx, i0, j0);

    // Inputs in Z's memory are read from copies: the loop writes Z.
    const WindowInputs in(J_chunk, support_seg, polys, m_idx, n_idx, Zarr);
    const ArrC128 wA = detach_from(wA_win, Zarr);
    const ArrC128 wPhi = detach_from(wPhi_win, Zarr);
    const WindowPairs src{as_doubles(in.J.data()), i0, i1, j0, j1, J_chunk.shape(3),
                          J_chunk.shape(2) * J_chunk.shape(3), nullptr, as_doubles(wA.data()),
                          as_doubles(wPhi.data())};
    GilRelease nogil;
    window_loop<D, WeightKind::ComplexIeee>(src, in, omega, eps_, mu_, scale, cancel_flag, Zw);
}

void assemble_Z_bspline_windowed(const ArrC128 &J_chunk, const ArrI64 &support_seg,
                                 const ArrF64 &polys, const ArrF64 &tangents, const ArrI64 &m_idx,
                                 const ArrI64 &n_idx, std::int64_t i0, std::int64_t i1,
                                 std::int64_t j0, std::int64_t j1, double omega, double eps_,
                                 double mu_, const InPlaceZ &Z, std::uint64_t cancel_flag) {
    const ArrI64 S = private_copy(support_seg), mi = private_copy(m_idx), ni = private_copy(n_idx);
    const auto D = S.shape(1) - 1;
    if (D == 1)
        return assemble_Z_bspline_windowed_kernel<1>(J_chunk, S, polys, tangents, mi, ni, i0, i1,
                                                     j0, j1, omega, eps_, mu_, Z, cancel_flag);
    if (D == 2)
        return assemble_Z_bspline_windowed_kernel<2>(J_chunk, S, polys, tangents, mi, ni, i0, i1,
                                                     j0, j1, omega, eps_, mu_, Z, cancel_flag);
    fail("assemble_Z_bspline_windowed: max_d must be 1 or 2");
}

void assemble_Z_bspline_weighted_windowed(const ArrC128 &J_chunk, const ArrI64 &support_seg,
                                          const ArrF64 &polys, const ArrC128 &wA_win,
                                          const ArrC128 &wPhi_win, const ArrI64 &m_idx,
                                          const ArrI64 &n_idx, std::int64_t i0, std::int64_t i1,
                                          std::int64_t j0, std::int64_t j1, double omega,
                                          double eps_, double mu_, cplx scale, const InPlaceZ &Z,
                                          std::uint64_t cancel_flag) {
    const ArrI64 S = private_copy(support_seg), mi = private_copy(m_idx), ni = private_copy(n_idx);
    const auto D = S.shape(1) - 1;
    if (D == 1)
        return assemble_Z_bspline_weighted_windowed_kernel<1>(
            J_chunk, S, polys, wA_win, wPhi_win, mi, ni, i0, i1, j0, j1, omega, eps_, mu_, scale,
            Z, cancel_flag);
    if (D == 2)
        return assemble_Z_bspline_weighted_windowed_kernel<2>(
            J_chunk, S, polys, wA_win, wPhi_win, mi, ni, i0, i1, j0, j1, omega, eps_, mu_, scale,
            Z, cancel_flag);
    fail("assemble_Z_bspline_weighted_windowed: max_d must be 1 or 2");
}

// ===== end section =====

// ===== section: fused off-edge blocks =====

// ---------------------------------------------------------------------------
// Fused off-edge blocks Z[I, J] for the hierarchical-matrix solver.  Each
// entry (m, n) quadratures the moments of every wing pair's segment pair
// with the regularised full kernel and contracts them at once (Galerkin
// combine); no moment tensor is stored.  The I and J sides bring their own
// segment unions, into which the support tables index.  Variants, all one
// kernel:
//   plain:      A term weighted by the tangent dot, charge term by 1 (free
//               space, or the perfect-ground image with a mirrored J side);
//   WEIGHTED:   reflection-coefficient ground, the J side mirrored; the A
//               term weighted by the Fresnel dyad contracted with the two
//               tangents, the charge term by phi_c0 + phi_c1 rho_v, both
//               evaluated per segment pair from the two midpoints;
//   EK:         the coaxial factor of the extended thin-wire kernel on the
//               sub-pairs of eligible wing pairs, before the moment sums.
// A segment pair met by several wing pairs is quadratured again each time.

// The arguments shared by the four block functions, as the binding layer
// converted them.
struct OffEdgeArgs {
    const ArrI64 &supp_I;
    const ArrF64 &polys_I, &segl_I, &segr_I, &tan_I;
    const ArrI64 &supp_J;
    const ArrF64 &polys_J, &segl_J, &segr_J, &tan_J;
    double a_squared, k, omega, eps, mu;
    const ArrF64 &gl_t, &gl_w;
};

// Extended-kernel arguments (null labels where the function has none) and
// the ground of the reflection-coefficient variants.
struct OffEdgeEk {
    const ArrI64 *group_I = nullptr, *group_J = nullptr;
    double a_ek = 0.0;
};
struct OffEdgeGround {
    cplx eps_t{0.0, 0.0}, phi_c0{0.0, 0.0}, phi_c1{0.0, 0.0};
};

// Weights of one segment pair over the reflection-coefficient ground.  mi,
// mj: midpoints of the I segment and of the mirrored J segment; ti, tj their
// tangents, td = ti . tj.  The incidence direction is mi - mj; p is the
// horizontal unit vector across its plane of incidence (x when the
// direction is vertical or degenerate).  wA = rho_v (td - P) - rho_h P with
// P = (ti . p)(tj . p), the dyad rho_v (I - p p^T) - rho_h p p^T between the
// tangents; wPhi = phi_c0 + phi_c1 rho_v (product with infinity recovery).
inline PairWeights fresnel_pair_weights(const double *mi, const double *mj, const double *ti,
                                        const double *tj, double td,
                                        const OffEdgeGround &g) noexcept {
    const double ddx = mi[0] - mj[0], ddy = mi[1] - mj[1], ddz = mi[2] - mj[2];
    const double h2 = ddx * ddx + ddy * ddy;
    const double hyp = std::sqrt(h2);
    const double rmag = std::sqrt(h2 + ddz * ddz);
    const double cth = ddz / (rmag > 1e-30 ? rmag : 1e-30);  // NaN rmag: 1e-30
    double px = 1.0, py = 0.0;
    if (hyp > 1e-30) {
        px = -ddy / hyp;
        py = ddx / hyp;
    }
    const double tip = ti[0] * px + ti[1] * py;
    const double tjp = tj[0] * px + tj[1] * py;
    const double P_ = tip * tjp;
    cplx rv, rh;
    fresnel_rho(cth, g.eps_t, rv, rh);
    const double tdp = td - P_;
    double wp_re, wp_im;
    cmul_ieee(g.phi_c1.real(), g.phi_c1.imag(), rv.real(), rv.imag(), wp_re, wp_im);
    return {rv.real() * tdp - rh.real() * P_, rv.imag() * tdp - rh.imag() * P_,
            g.phi_c0.real() + wp_re, g.phi_c0.imag() + wp_im};
}

// Everything the work items read: the views of the validated arguments and
// the per-segment tables, built with the interpreter lock held.
struct OffEdgeCall {
    const std::int64_t *supp_I, *supp_J;
    const double *polys_I, *polys_J, *tan_I, *tan_J;
    std::int64_t nI, nJ;
    const double *gl_t, *gl_w;
    int n_qp;
    double a_squared, k;
    SegmentTables tI, tJ;               // points and lengths per segment
    std::vector<double> midI, midJ;     // midpoints (WEIGHTED only)
    const std::int64_t *group_I = nullptr, *group_J = nullptr;  // EK only
    double a2_ek = 0.0, a4_ek = 0.0;    // EK only, set without the lock
    OffEdgeGround ground;
};

// The segment-pair source of one work item for galerkin_combine: moments()
// quadratures the pair into the item's scratch (hence mutable) and returns
// its NM x NM moment matrix, interleaved (re, im) with plane 1; weights()
// forms the pair's weights.  Construction leaves the scratch uninitialised.
template <int D, bool WEIGHTED, bool EK>
struct OffEdgePairs {
    static constexpr int NMM = PairQuad<D>::NMM;
    static constexpr std::int64_t plane = 1;

    const OffEdgeCall &c;
    mutable PairQuad<D> pq;
    mutable double Jc[2 * NMM];

    explicit OffEdgePairs(const OffEdgeCall &call) noexcept : c(call) {}

    static bool row_in(std::int64_t) noexcept { return true; }
    static bool col_in(std::int64_t) noexcept { return true; }

    const double *moments(std::int64_t smi, std::int64_t snj) const noexcept {
        pq.geometry(c.tI.points(smi), c.tJ.points(snj), c.tI.len[smi], c.tJ.len[snj], c.gl_t,
                    c.gl_w, c.n_qp, c.a_squared);
        pq.inv_r();
        bool eligible = false;
        if constexpr (EK) {
            eligible = ek_eligible(c.group_I[smi], c.group_J[snj]);
            if (eligible) pq.fill_ek_halves(c.a2_ek, c.a4_ek);
        }
        double J_re[NMM], J_im[NMM];
        pair_moments_at_k<D, EK>(pq, c.k, eligible, J_re, J_im);
        for (int pP = 0; pP < NMM; ++pP) {
            Jc[2 * pP] = J_re[pP];
            Jc[2 * pP + 1] = J_im[pP];
        }
        return Jc;
    }

    PairWeights weights(int, int, std::int64_t smi, std::int64_t snj) const noexcept {
        const double *ti = c.tan_I + 3 * smi;
        const double *tj = c.tan_J + 3 * snj;
        const double td = ti[0] * tj[0] + ti[1] * tj[1] + ti[2] * tj[2];
        if constexpr (WEIGHTED)
            return fresnel_pair_weights(c.midI.data() + 3 * smi, c.midJ.data() + 3 * snj, ti, tj,
                                        td, c.ground);
        else
            return {td, 0.0, 1.0, 0.0};
    }
};

// Checks, in this order: ranks in argument order (the binding layer's
// ValueError; labels after gl_w), support widths, n_qp <= 8, label lengths;
// then every extent and index the work items read without the lock:
// end-point and tangent tables (nSeg, 3) with matching row counts, polys
// (n, D+1, D+1), gl_w as long as gl_t, support entries inside their union.
template <int D, bool EK>
void validate_offedge(const OffEdgeArgs &a, const OffEdgeEk &ek) {
    a.supp_I.unchecked<2>();
    a.polys_I.unchecked<3>();
    a.segl_I.unchecked<2>();
    a.segr_I.unchecked<2>();
    a.tan_I.unchecked<2>();
    a.supp_J.unchecked<2>();
    a.polys_J.unchecked<3>();
    a.segl_J.unchecked<2>();
    a.segr_J.unchecked<2>();
    a.tan_J.unchecked<2>();
    a.gl_t.unchecked<1>();
    a.gl_w.unchecked<1>();
    if constexpr (EK) {
        ek.group_I->unchecked<1>();
        ek.group_J->unchecked<1>();
    }
    require(a.supp_I.shape(1) == D + 1 && a.supp_J.shape(1) == D + 1,
            "support arrays must have shape (n, D+1)");
    require(a.gl_t.shape(0) <= max_qp, "n_qp > 8 not supported (scratch buffer size)");
    const std::int64_t nSegI = a.segl_I.shape(0), nSegJ = a.segl_J.shape(0);
    if constexpr (EK) {
        require(ek.group_I->shape(0) == nSegI && ek.group_J->shape(0) == nSegJ,
                "bspline_assemble_offedge_block_kernel_ek: group_I/group_J must match the "
                "segment unions");
    }
    require(a.segl_I.shape(1) == 3 && a.segr_I.shape(1) == 3 && a.segl_J.shape(1) == 3 &&
                a.segr_J.shape(1) == 3,
            "segment endpoint arrays must have shape (N, 3)");
    require(a.segr_I.shape(0) == nSegI && a.segr_J.shape(0) == nSegJ,
            "segl_I/segr_I and segl_J/segr_J must have matching N");
    require(a.tan_I.shape(0) == nSegI && a.tan_I.shape(1) == 3 && a.tan_J.shape(0) == nSegJ &&
                a.tan_J.shape(1) == 3,
            "tan_I/tan_J must have shape (nSegI, 3)/(nSegJ, 3)");
    require(a.polys_I.shape(0) == a.supp_I.shape(0) && a.polys_I.shape(1) == D + 1 &&
                a.polys_I.shape(2) == D + 1 && a.polys_J.shape(0) == a.supp_J.shape(0) &&
                a.polys_J.shape(1) == D + 1 && a.polys_J.shape(2) == D + 1,
            "polys_I/polys_J must have shape (nI, D+1, D+1)/(nJ, D+1, D+1)");
    require(a.gl_w.shape(0) == a.gl_t.shape(0), "gl_t and gl_w must have matching length");
    require_support_below(a.supp_I, nSegI, "supp_I entries must lie in [0, nSegI)");
    require_support_below(a.supp_J, nSegJ, "supp_J entries must lie in [0, nSegJ)");
}

// The block kernel for degree D, reflection weighting WEIGHTED and the
// extended-kernel switch EK: validation, tables and Z with the lock held
// (midpoints first, then the I and J point and length tables), the parallel
// loop over the flattened index m*nJ + n without it (one poll per
// entry), AbortedError after a cancelled loop.
template <int D, bool WEIGHTED, bool EK>
ArrC128 bspline_assemble_offedge_block_kernel(const OffEdgeArgs &a, const OffEdgeEk &ek,
                                              const OffEdgeGround &ground,
                                              std::uint64_t cancel_flag) {
    constexpr int NM = D + 1;
    constexpr WeightKind W = WEIGHTED ? WeightKind::Complex : WeightKind::TangentDot;
    validate_offedge<D, EK>(a, ek);

    OffEdgeCall c;
    c.supp_I = a.supp_I.data();
    c.supp_J = a.supp_J.data();
    c.polys_I = a.polys_I.data();
    c.polys_J = a.polys_J.data();
    c.tan_I = a.tan_I.data();
    c.tan_J = a.tan_J.data();
    c.nI = a.supp_I.shape(0);
    c.nJ = a.supp_J.shape(0);
    c.gl_t = a.gl_t.data();
    c.gl_w = a.gl_w.data();
    c.n_qp = static_cast<int>(a.gl_t.shape(0));
    c.a_squared = a.a_squared;
    c.k = a.k;
    const std::int64_t nSegI = a.segl_I.shape(0), nSegJ = a.segl_J.shape(0);
    const double *segl_I = a.segl_I.data(), *segr_I = a.segr_I.data();
    const double *segl_J = a.segl_J.data(), *segr_J = a.segr_J.data();
    if constexpr (WEIGHTED) {
        c.ground = ground;
        c.midI.resize(static_cast<std::size_t>(nSegI) * 3);
        c.midJ.resize(static_cast<std::size_t>(nSegJ) * 3);
        for (std::int64_t i = 0; i < 3 * nSegI; ++i) c.midI[i] = (segl_I[i] + segr_I[i]) * 0.5;
        for (std::int64_t i = 0; i < 3 * nSegJ; ++i) c.midJ[i] = (segl_J[i] + segr_J[i]) * 0.5;
    }
    c.tI = build_segment_tables(segl_I, 3, segr_I, 3, nSegI, c.gl_t, c.n_qp);
    c.tJ = build_segment_tables(segl_J, 3, segr_J, 3, nSegJ, c.gl_t, c.n_qp);
    if constexpr (EK) {
        c.group_I = ek.group_I->data();
        c.group_J = ek.group_J->data();
    }
    ArrC128 Z({c.nI, c.nJ});
    double *z = reinterpret_cast<double *>(Z.mutable_data());

    {
        GilRelease nogil;
        const double omega_mu = a.omega * a.mu;
        const double inv_omega_eps = 1.0 / (a.omega * a.eps);
        if constexpr (EK) {
            c.a2_ek = ek.a_ek * ek.a_ek;
            c.a4_ek = c.a2_ek * c.a2_ek;
        }
        const std::int64_t nJ = c.nJ;
        Cancel cancel(cancel_flag);
        parallel_for_cancellable(c.nI * nJ, cancel, [&](std::int64_t item) {
            const std::int64_t m = item / nJ;
            const std::int64_t n = item - m * nJ;
            OffEdgePairs<D, WEIGHTED, EK> src(c);
            GalerkinSums s;
            galerkin_combine<D, W>(c.polys_I + m * NM * NM, c.supp_I + m * NM,
                                   c.polys_J + n * NM * NM, c.supp_J + n * NM, src, s);
            s.mix(omega_mu, inv_omega_eps, z[2 * item], z[2 * item + 1]);
        });
    }
    return Z;
}

// The degree is tested before any array is looked at.
template <bool WEIGHTED, bool EK>
ArrC128 offedge_block_dispatch(int max_d, const char *max_d_msg, const OffEdgeArgs &a,
                               const OffEdgeEk &ek, const OffEdgeGround &ground,
                               std::uint64_t cancel_flag) {
    return with_degree(max_d, max_d_msg, [&](auto d) {
        return bspline_assemble_offedge_block_kernel<decltype(d)::value, WEIGHTED, EK>(
            a, ek, ground, cancel_flag);
    });
}

ArrC128 bspline_assemble_offedge_block(const ArrI64 &supp_I, const ArrF64 &polys_I,
                                       const ArrF64 &segl_I, const ArrF64 &segr_I,
                                       const ArrF64 &tan_I, const ArrI64 &supp_J,
                                       const ArrF64 &polys_J, const ArrF64 &segl_J,
                                       const ArrF64 &segr_J, const ArrF64 &tan_J,
                                       double a_squared, double k, double omega, double eps,
                                       double mu, int max_d, const ArrF64 &gl_t,
                                       const ArrF64 &gl_w, std::uint64_t cancel_flag) {
    const ArrI64 sI = private_copy(supp_I), sJ = private_copy(supp_J);
    const OffEdgeArgs a{sI, polys_I, segl_I, segr_I, tan_I, sJ, polys_J, segl_J, segr_J,
                        tan_J, a_squared, k, omega, eps, mu, gl_t, gl_w};
    return offedge_block_dispatch<false, false>(
        max_d, "bspline_assemble_offedge_block: max_d must be 1 or 2", a, OffEdgeEk{},
        OffEdgeGround{}, cancel_flag);
}

ArrC128 bspline_assemble_offedge_block_refl(
    const ArrI64 &supp_I, const ArrF64 &polys_I, const ArrF64 &segl_I, const ArrF64 &segr_I,
    const ArrF64 &tan_I, const ArrI64 &supp_J, const ArrF64 &polys_J, const ArrF64 &segl_J,
    const ArrF64 &segr_J, const ArrF64 &tan_J, double a_squared, double k, double omega,
    double eps, double mu, int max_d, const ArrF64 &gl_t, const ArrF64 &gl_w, cplx eps_t,
    cplx phi_c0, cplx phi_c1, std::uint64_t cancel_flag) {
    const ArrI64 sI = private_copy(supp_I), sJ = private_copy(supp_J);
    const OffEdgeArgs a{sI, polys_I, segl_I, segr_I, tan_I, sJ, polys_J, segl_J, segr_J,
                        tan_J, a_squared, k, omega, eps, mu, gl_t, gl_w};
    return offedge_block_dispatch<true, false>(
        max_d, "bspline_assemble_offedge_block_refl: max_d must be 1 or 2", a, OffEdgeEk{},
        OffEdgeGround{eps_t, phi_c0, phi_c1}, cancel_flag);
}

ArrC128 bspline_assemble_offedge_block_ek(
    const ArrI64 &supp_I, const ArrF64 &polys_I, const ArrF64 &segl_I, const ArrF64 &segr_I,
    const ArrF64 &tan_I, const ArrI64 &supp_J, const ArrF64 &polys_J, const ArrF64 &segl_J,
    const ArrF64 &segr_J, const ArrF64 &tan_J, double a_squared, double k, double omega,
    double eps, double mu, int max_d, const ArrF64 &gl_t, const ArrF64 &gl_w,
    const ArrI64 &group_I, const ArrI64 &group_J, double a_ek, std::uint64_t cancel_flag) {
    const ArrI64 sI = private_copy(supp_I), sJ = private_copy(supp_J);
    const OffEdgeArgs a{sI, polys_I, segl_I, segr_I, tan_I, sJ, polys_J, segl_J, segr_J,
                        tan_J, a_squared, k, omega, eps, mu, gl_t, gl_w};
    return offedge_block_dispatch<false, true>(
        max_d, "bspline_assemble_offedge_block_ek: max_d must be 1 or 2", a,
        OffEdgeEk{&group_I, &group_J, a_ek}, OffEdgeGround{}, cancel_flag);
}

ArrC128 bspline_assemble_offedge_block_refl_ek(
    const ArrI64 &supp_I, const ArrF64 &polys_I, const ArrF64 &segl_I, const ArrF64 &segr_I,
    const ArrF64 &tan_I, const ArrI64 &supp_J, const ArrF64 &polys_J, const ArrF64 &segl_J,
    const ArrF64 &segr_J, const ArrF64 &tan_J, double a_squared, double k, double omega,
    double eps, double mu, int max_d, const ArrF64 &gl_t, const ArrF64 &gl_w,
    const ArrI64 &group_I, const ArrI64 &group_J, double a_ek, cplx eps_t, cplx phi_c0,
    cplx phi_c1, std::uint64_t cancel_flag) {
    const ArrI64 sI = private_copy(supp_I), sJ = private_copy(supp_J);
    const OffEdgeArgs a{sI, polys_I, segl_I, segr_I, tan_I, sJ, polys_J, segl_J, segr_J,
                        tan_J, a_squared, k, omega, eps, mu, gl_t, gl_w};
    return offedge_block_dispatch<true, true>(
        max_d, "bspline_assemble_offedge_block_refl_ek: max_d must be 1 or 2", a,
        OffEdgeEk{&group_I, &group_J, a_ek}, OffEdgeGround{eps_t, phi_c0, phi_c1}, cancel_flag);
}

// ===== end section =====

// ===== section: enrichment blocks =====

// Blocks of the singular enrichment at junctions of three or more wires: each
// enrichment function lives on one segment and behaves like u*ln(u) at the
// junction end; a caller-given polynomial is subtracted from it.  Z_pe
// (polynomial test, enrichment source), Z_ep (enrichment test, polynomial
// source; computed from its own sums, not as a transpose) and Z_ee.  The
// kernel evaluates the regularised free-space Green's function at every pair
// of quadrature nodes with the basis values folded into the node weights.
//
// Vectorisation: the node-pair sums of four enrichment functions run side by
// side, one per lane.  Every lane adds its own terms one at a time in the
// q-major, r-minor order of the entry it belongs to, so the lane layout does
// not change any sum.

typedef double enr_v4 __attribute__((vector_size(32)));
typedef double enr_v4u __attribute__((vector_size(32), aligned(8)));  // unaligned access

constexpr std::int64_t kEnrLanes = 4;
// Fields of one lane block, each an (n_qp, 4) array: node position, weight
// times value, weight times derivative.
enum : std::int64_t { kEnrX = 0, kEnrY, kEnrZ, kEnrWV, kEnrWD, kEnrFields };
// Per-thread scratch per quadrature node: the outer node set (5 fields) and
// the distance, phase, cosine and sine of the forward and reversed node pairs
// of one outer node (4 arrays of 2*4 entries).
constexpr std::int64_t kEnrScratchPerNode = kEnrFields + 4 * 2 * kEnrLanes;

inline enr_v4 enr_load(const double *p) noexcept { return *reinterpret_cast<const enr_v4u *>(p); }
inline void enr_store(double *p, enr_v4 v) noexcept { *reinterpret_cast<enr_v4u *>(p) = v; }

// Dot product of the unit tangents of segments i and j.
inline double enr_tdot(const double *tan, std::int64_t i, std::int64_t j) noexcept {
    const double *a = tan + 3 * i;
    const double *b = tan + 3 * j;
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Value v and derivative s of sum_p c[p]*x^p (Horner; degree dp1 - 1 >= 0).
inline void enr_poly(const double *c, std::int64_t dp1, double x, double &v, double &s) noexcept {
    const std::int64_t d = dp1 - 1;
    v = c[d];
    s = static_cast<double>(d) * c[d];
    for (std::int64_t p = d - 1; p >= 0; --p) {
        v = v * x + c[p];
        if (p > 0) s = s * x + static_cast<double>(p) * c[p];
    }
}

// Point at parameter t of the segment l -> r.  One explicit form for every
// node, so nodes on the same segment coincide exactly whoever forms them.
inline double enr_lerp(double l, double r, double t) noexcept {
    return std::fma(t, r, (1.0 - t) * l);
}

// Regularised distances of four node pairs.
inline enr_v4 enr_dist4(enr_v4 dx, enr_v4 dy, enr_v4 dz, double a2) noexcept {
    return __builtin_ia32_sqrtpd256(dx * dx + dy * dy + dz * dz + a2);
}

// The four complex node-pair sums of one lane block, as 4-lane vectors.
struct EnrSums {
    enr_v4 a_re, a_im, p_re, p_im;  // A term (values) and charge term (derivatives)
};

// Node-pair sums of one outer node set (n_qp nodes: position ox/oy/oz, weight
// times value wv, weight times derivative wd) against one lane block `blk` of
// four enrichment functions.
//   fwd: outer node q against enrichment node r,
//        A += (blk_wv[r]*wv[q])*G, charge += (blk_wd[r]*wd[q])*G;
//   rev (Reverse only): enrichment node q against outer node r,
//        A += (wv[r]*blk_wv[q])*G, charge += (wd[r]*blk_wd[q])*G.
// Both run q-major, r-minor, ascending.  G = exp(-jkR)/(4 pi R).  `buf`
// holds 4*2*4*n_qp doubles.
template <bool Reverse>
void enr_block_sums(std::int64_t nq, const double *ox, const double *oy, const double *oz,
                    const double *wv, const double *wd, const double *blk, double a2, double k,
                    double *buf, EnrSums &fwd, EnrSums &rev) noexcept {
    const std::int64_t nl = nq * kEnrLanes;  // entries of one direction
    const std::int64_t n = Reverse ? 2 * nl : nl;
    double *R = buf;
    double *ph = buf + 2 * nl;
    double *cs = buf + 4 * nl;
    double *sn = buf + 6 * nl;
    const double *bx = blk + kEnrX * nl;
    const double *by = blk + kEnrY * nl;
    const double *bz = blk + kEnrZ * nl;
    const double *bwv = blk + kEnrWV * nl;
    const double *bwd = blk + kEnrWD * nl;
    const enr_v4 zero = {0.0, 0.0, 0.0, 0.0};
    fwd = {zero, zero, zero, zero};
    rev = {zero, zero, zero, zero};
    const double mk = -k;
    for (std::int64_t q = 0; q < nq; ++q) {
        // distances and phases of the node pairs of outer node q (forward)
        // and of enrichment node q (reversed)
        const double qx = ox[q], qy = oy[q], qz = oz[q];
        for (std::int64_t r = 0; r < nq; ++r) {
            const std::int64_t o = r * kEnrLanes;
            const enr_v4 Rv =
                enr_dist4(qx - enr_load(bx + o), qy - enr_load(by + o), qz - enr_load(bz + o), a2);
            enr_store(R + o, Rv);
            enr_store(ph + o, mk * Rv);
        }
        if (Reverse) {
            const std::int64_t oq = q * kEnrLanes;
            const enr_v4 ex = enr_load(bx + oq), ey = enr_load(by + oq), ez = enr_load(bz + oq);
            for (std::int64_t r = 0; r < nq; ++r) {
                const std::int64_t o = nl + r * kEnrLanes;
                const enr_v4 Rv = enr_dist4(ex - ox[r], ey - oy[r], ez - oz[r], a2);
                enr_store(R + o, Rv);
                enr_store(ph + o, mk * Rv);
            }
        }
        cos_sin_array(ph, cs, sn, n);

        const double wvq = wv[q], wdq = wd[q];
        for (std::int64_t r = 0; r < nq; ++r) {
            const std::int64_t o = r * kEnrLanes;
            const enr_v4 g = inv_4pi / enr_load(R + o);
            const enr_v4 g_re = enr_load(cs + o) * g;
            const enr_v4 g_im = enr_load(sn + o) * g;
            const enr_v4 wa = enr_load(bwv + o) * wvq;
            const enr_v4 wp = enr_load(bwd + o) * wdq;
            fwd.a_re += wa * g_re;
            fwd.a_im += wa * g_im;
            fwd.p_re += wp * g_re;
            fwd.p_im += wp * g_im;
        }
        if (Reverse) {
            const enr_v4 ewv = enr_load(bwv + q * kEnrLanes);
            const enr_v4 ewd = enr_load(bwd + q * kEnrLanes);
            for (std::int64_t r = 0; r < nq; ++r) {
                const std::int64_t o = nl + r * kEnrLanes;
                const enr_v4 g = inv_4pi / enr_load(R + o);
                const enr_v4 g_re = enr_load(cs + o) * g;
                const enr_v4 g_im = enr_load(sn + o) * g;
                const enr_v4 wa = wv[r] * ewv;
                const enr_v4 wp = wd[r] * ewd;
                rev.a_re += wa * g_re;
                rev.a_im += wa * g_im;
                rev.p_re += wp * g_re;
                rev.p_im += wp * g_im;
            }
        }
    }
}

// One impedance entry from lane l of a block's sums: A-term weight td, charge
// weight 1, then the Galerkin mix.  Added to *z.
inline void enr_add_entry(const EnrSums &s, int l, double td, double omega_mu,
                          double inv_omega_eps, std::complex<double> *z) noexcept {
    double z_re, z_im;
    galerkin_mix(omega_mu, inv_omega_eps, td * s.a_re[l], td * s.a_im[l], s.p_re[l], s.p_im[l],
                 z_re, z_im);
    double *zp = reinterpret_cast<double *>(z);
    zp[0] += z_re;
    zp[1] += z_im;
}

py::tuple assemble_Z_enrich(ArrI64 spec_seg, ArrI64 spec_origin, ArrF64 seg_l, ArrF64 seg_r,
                            ArrF64 h_per_seg, ArrF64 tangents, ArrI64 supp_seg_poly,
                            ArrF64 polys_poly, double a_squared, double k, double omega,
                            double eps, double mu, ArrF64 gl_t01, ArrF64 gl_w01,
                            ArrF64 proj_coeffs) {
    // The segment indices are checked and used as the call's own copies.
    spec_seg = private_copy(spec_seg);
    supp_seg_poly = private_copy(supp_seg_poly);
    // Ranks in argument order; the second extent of tangents is read first.
    auto sseg = spec_seg.unchecked<1>();
    auto sorg = spec_origin.unchecked<1>();
    auto sl = seg_l.unchecked<2>();
    auto sr = seg_r.unchecked<2>();
    auto hs = h_per_seg.unchecked<1>();
    require(tangents.shape(1) == 3, "tangents.shape must be (n_segs, 3)");
    auto tan = tangents.unchecked<2>();
    auto supp = supp_seg_poly.unchecked<2>();
    auto pp = polys_poly.unchecked<3>();
    auto gt = gl_t01.unchecked<1>();
    auto gw = gl_w01.unchecked<1>();
    auto pc = proj_coeffs.unchecked<1>();

    const std::int64_t n_enrich = sseg.shape(0);
    const std::int64_t n_poly = supp.shape(0);
    const std::int64_t n_wings = supp.shape(1);
    const std::int64_t n_qp = gt.shape(0);
    const std::int64_t dp1 = pp.shape(2);
    require(sorg.shape(0) == n_enrich, "spec_origin must match spec_seg length");
    require(pp.shape(0) == n_poly && pp.shape(1) == n_wings,
            "polys_poly first two dims must match supp_seg_poly");
    require(gw.shape(0) == n_qp, "gl_t01 and gl_w01 must have matching length");
    require(sl.shape(1) == 3 && sr.shape(1) == 3, "seg_l/seg_r must have shape (N_seg, 3)");
    require(pc.shape(0) == dp1, "proj_coeffs length must equal d+1 (degree + 1)");
    // The enrichment polynomial needs its top coefficient proj_coeffs[d].
    require(n_enrich == 0 || dp1 >= 1,
            "polys_poly third dim (d+1) must be at least 1 when spec_seg is not empty");
    // Every per-segment table has one row per segment, and every segment index
    // that the kernel reads lies inside them.
    const std::int64_t n_seg = sl.shape(0);
    require(sr.shape(0) == n_seg, "seg_r must have one row per segment (seg_l.shape(0))");
    require(hs.shape(0) == n_seg, "h_per_seg must have one entry per segment (seg_l.shape(0))");
    require(tan.shape(0) == n_seg, "tangents must have one row per segment (seg_l.shape(0))");
    for (std::int64_t e = 0; e < n_enrich; ++e)
        require(sseg(e) >= 0 && sseg(e) < n_seg, "spec_seg entries must lie in [0, N_seg)");
    // (no scan without wings: an empty supp_seg_poly may have a huge n_poly)
    for (std::int64_t m = 0; n_wings > 0 && m < n_poly; ++m)
        for (std::int64_t w = 0; w < n_wings; ++w) {
            bool any_nz = false;
            for (std::int64_t p = 0; p < dp1 && !any_nz; ++p) any_nz = pp(m, w, p) != 0.0;
            // an all-zero wing keeps whatever placeholder index it has
            if (any_nz)
                require(supp(m, w) >= 0 && supp(m, w) < n_seg,
                        "supp_seg_poly entries of wings with a non-zero coefficient must lie in "
                        "[0, N_seg)");
        }

    using cplx = std::complex<double>;
    auto Z_pe = new_result_array<cplx>(n_poly, n_enrich);
    auto Z_ep = new_result_array<cplx>(n_enrich, n_poly);
    auto Z_ee = new_result_array<cplx>(n_enrich, n_enrich);
    if (n_enrich == 0) return py::make_tuple(Z_pe, Z_ep, Z_ee);

    cplx *zpe = Z_pe.mutable_data();
    cplx *zep = Z_ep.mutable_data();
    cplx *zee = Z_ee.mutable_data();
    const std::int64_t *p_sseg = sseg.data(0);
    const std::int64_t *p_sorg = sorg.data(0);
    const double *p_sl = sl.data(0, 0);
    const double *p_sr = sr.data(0, 0);
    const double *p_h = hs.data(0);
    const double *p_tan = tan.data(0, 0);
    const std::int64_t *p_supp = n_poly * n_wings > 0 ? supp.data(0, 0) : nullptr;
    const double *p_poly = n_poly * n_wings * dp1 > 0 ? pp.data(0, 0, 0) : nullptr;
    const double *p_t = n_qp > 0 ? gt.data(0) : nullptr;
    const double *p_w = n_qp > 0 ? gw.data(0) : nullptr;
    const double *p_pc = pc.data(0);

    {
        GilRelease nogil;
        const double omega_mu = omega * mu;
        const double inv_omega_eps = 1.0 / (omega * eps);

        // Call scratch: the enrichment nodes in lane blocks of four functions; the
        // lanes past n_enrich repeat the last function and are never stored.
        const std::int64_t n_blk = (n_enrich + kEnrLanes - 1) / kEnrLanes;
        const std::int64_t blk_size = kEnrFields * n_qp * kEnrLanes;
        std::vector<double> blocks(static_cast<std::size_t>(n_blk * blk_size), 0.0);
        // Per-thread scratch, allocated here so that a failed allocation reaches
        // the caller instead of ending the process inside the parallel region.
        // Each thread's share is padded to whole cache lines, with one line of
    // gap, so that no two threads write into the same line.
    const std::int64_t per_thread = (kEnrScratchPerNode * n_qp + 7) / 8 * 8 + 8;
        const int n_threads = team_size();
        std::vector<double> thread_scratch(static_cast<std::size_t>(n_threads * per_thread), 0.0);

        // Pre-pass: everything about an enrichment node that does not depend on
        // the partner.
        for (std::int64_t e = 0; e < n_blk * kEnrLanes; ++e) {
            const std::int64_t es = e < n_enrich ? e : n_enrich - 1;
            const std::int64_t se = p_sseg[es];
            const double he = p_h[se];
            const bool origin0 = static_cast<std::int32_t>(p_sorg[es]) == 0;
            const double dphi_sign = origin0 ? 1.0 : -1.0;
            const double *l = p_sl + 3 * se;
            const double *r = p_sr + 3 * se;
            double *blk = blocks.data() + (e / kEnrLanes) * blk_size;
            const std::int64_t lane = e % kEnrLanes;
            for (std::int64_t q = 0; q < n_qp; ++q) {
                const double t = p_t[q];
                const double u_norm = origin0 ? t : 1.0 - t;
                const double u_safe = u_norm > 1e-300 ? u_norm : 1e-300;
                const double log_u = std::log(u_safe);
                double P, dP;
                enr_poly(p_pc, dp1, u_norm, P, dP);
                const double phi = u_norm * log_u - P;
                const double dphi = ((log_u + 1.0) - dP) * dphi_sign / he;
                const double wq = he * p_w[q];
                const std::int64_t o = q * kEnrLanes + lane;
                blk[kEnrX * n_qp * kEnrLanes + o] = enr_lerp(l[0], r[0], t);
                blk[kEnrY * n_qp * kEnrLanes + o] = enr_lerp(l[1], r[1], t);
                blk[kEnrZ * n_qp * kEnrLanes + o] = enr_lerp(l[2], r[2], t);
                blk[kEnrWV * n_qp * kEnrLanes + o] = wq * phi;
                blk[kEnrWD * n_qp * kEnrLanes + o] = wq * dphi;
            }
        }

        // Z_ee, serial: f >= e computed, mirrored below the diagonal.  The outer
        // node set of e is gathered from its lane; lanes f < e are discarded.
        {
            double *sc = thread_scratch.data();
            double *ox = sc, *oy = sc + n_qp, *oz = sc + 2 * n_qp;
            double *owv = sc + 3 * n_qp, *owd = sc + 4 * n_qp;
            double *buf = sc + kEnrFields * n_qp;
            EnrSums fwd, unused;
            for (std::int64_t e = 0; e < n_enrich; ++e) {
                const double *eb = blocks.data() + (e / kEnrLanes) * blk_size;
                const std::int64_t el = e % kEnrLanes;
                for (std::int64_t q = 0; q < n_qp; ++q) {
                    const std::int64_t o = q * kEnrLanes + el;
                    ox[q] = eb[kEnrX * n_qp * kEnrLanes + o];
                    oy[q] = eb[kEnrY * n_qp * kEnrLanes + o];
                    oz[q] = eb[kEnrZ * n_qp * kEnrLanes + o];
                    owv[q] = eb[kEnrWV * n_qp * kEnrLanes + o];
                    owd[q] = eb[kEnrWD * n_qp * kEnrLanes + o];
                }
                const std::int64_t se = p_sseg[e];
                for (std::int64_t b = e / kEnrLanes; b < n_blk; ++b) {
                    enr_block_sums<false>(n_qp, ox, oy, oz, owv, owd, blocks.data() + b * blk_size,
                                          a_squared, k, buf, fwd, unused);
                    for (int l = 0; l < kEnrLanes; ++l) {
                        const std::int64_t f = b * kEnrLanes + l;
                        if (f < e) continue;
                        if (f >= n_enrich) break;
                        const double td = enr_tdot(p_tan, se, p_sseg[f]);
                        cplx z(0.0, 0.0);
                        enr_add_entry(fwd, l, td, omega_mu, inv_omega_eps, &z);
                        zee[e * n_enrich + f] = z;
                        if (f != e) zee[f * n_enrich + e] = z;
                    }
                }
            }
        }

        // Z_pe and Z_ep: one row m of Z_pe and column m of Z_ep per item.
        parallel_for(n_poly, [&](std::int64_t m) {
            double *sc = thread_scratch.data() + thread_id() * per_thread;
            double *ox = sc, *oy = sc + n_qp, *oz = sc + 2 * n_qp;
            double *owv = sc + 3 * n_qp, *owd = sc + 4 * n_qp;
            double *buf = sc + kEnrFields * n_qp;
            for (std::int64_t e = 0; e < n_enrich; ++e) {
                zpe[m * n_enrich + e] = cplx(0.0, 0.0);
                zep[e * n_poly + m] = cplx(0.0, 0.0);
            }
            EnrSums pe, ep;
            for (std::int64_t w = 0; w < n_wings; ++w) {
                const double *c = p_poly + (m * n_wings + w) * dp1;
                bool any_nz = false;
                for (std::int64_t p = 0; p < dp1 && !any_nz; ++p) any_nz = c[p] != 0.0;
                if (!any_nz) continue;  // contributes nothing; its segment is not read
                const std::int64_t sm = p_supp[m * n_wings + w];
                // A wing that was all zero when checked keeps an unchecked
                // placeholder index; its coefficients (the caller's array)
                // may have changed since, so the index is tested here.
                if (sm < 0 || sm >= n_seg) continue;
                const double hm = p_h[sm];
                const double *l = p_sl + 3 * sm;
                const double *r = p_sr + 3 * sm;
                for (std::int64_t q = 0; q < n_qp; ++q) {
                    const double t = p_t[q];
                    double P, dP;
                    enr_poly(c, dp1, hm * t, P, dP);
                    const double wq = hm * p_w[q];
                    ox[q] = enr_lerp(l[0], r[0], t);
                    oy[q] = enr_lerp(l[1], r[1], t);
                    oz[q] = enr_lerp(l[2], r[2], t);
                    owv[q] = wq * P;
                    owd[q] = wq * dP;
                }
                for (std::int64_t b = 0; b < n_blk; ++b) {
                    enr_block_sums<true>(n_qp, ox, oy, oz, owv, owd, blocks.data() + b * blk_size,
                                         a_squared, k, buf, pe, ep);
                    for (int ln = 0; ln < kEnrLanes; ++ln) {
                        const std::int64_t e = b * kEnrLanes + ln;
                        if (e >= n_enrich) break;
                        const double td = enr_tdot(p_tan, sm, p_sseg[e]);
                        enr_add_entry(pe, ln, td, omega_mu, inv_omega_eps, zpe + m * n_enrich + e);
                        enr_add_entry(ep, ln, td, omega_mu, inv_omega_eps, zep + e * n_poly + m);
                    }
                }
            }
        });
    }  // interpreter lock taken back

    return py::make_tuple(Z_pe, Z_ep, Z_ee);
}

// Docstring of assemble_Z_enrich.
constexpr const char *kEnrichDoc =
    "Assembles (Z_pe, Z_ep, Z_ee) for the stable XFEM singular basis enrichment at K≥3 "
    "junctions (junctions of three or more wires). Each enrichment basis is "
    "Φ_sing_stable(t) = t·log(t) − Σ_p proj_coeffs[p]·t^p with t = u/h (origin 0) or "
    "1 − u/h (origin 1), which makes the enrichment L²-orthogonal to the local polynomial "
    "space on each segment. proj_coeffs must have length degree + 1 and match the third "
    "extent of polys_poly. Z_ep is computed independently of Z_pe (no .T shortcut). "
    "tangents is the (n_segs, 3) per-segment unit tangent table (#334); the tangent dot is "
    "formed in the kernel per (m, e) and (e, f) pair instead of being read from an (N, N) "
    "td_all table. Single-k.";

// ===== end section =====

// Binds one off-edge block function: the 18 keywords its family shares, then
// the function's own trailing keywords.
template <class F, class... Tail>
void def_offedge(py::module_ &m, const char *name, F &&f, const char *doc, const Tail &...tail) {
    m.def(name, std::forward<F>(f), doc, py::arg("supp_I"), py::arg("polys_I"),
          py::arg("segl_I"), py::arg("segr_I"), py::arg("tan_I"), py::arg("supp_J"),
          py::arg("polys_J"), py::arg("segl_J"), py::arg("segr_J"), py::arg("tan_J"),
          py::arg("a_squared"), py::arg("k"), py::arg("omega"), py::arg("eps"), py::arg("mu"),
          py::arg("max_d"), py::arg("gl_t"), py::arg("gl_w"), tail...);
}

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
    m.def("seg_seg_full_moments_bspline", &seg_seg_full_moments_bspline,
          "Single-k full-kernel polynomial moment integrals of the B-spline Galerkin MoM.\n\n"
          "Returns J of shape (max_d+1, max_d+1, N_i, N_j), complex; compiled for max_d in "
          "{1, 2}.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k"), py::arg("max_d"), py::arg("gl_t"),
          py::arg("gl_w"));
    m.def("seg_seg_full_moments_bspline_swept", &seg_seg_full_moments_bspline_swept,
          "Batched (swept-k) off-edge full-kernel moments.\n\n"
          "The per-(i, j) geometry (R table, moment weights) is built once and reused across "
          "k_array; only exp(-jkR) varies per frequency. Returns (n_k, max_d+1, max_d+1, N_i, "
          "N_j), complex.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"),
          py::arg("gl_w"));
    m.def("seg_seg_full_moments_bspline_ek", &seg_seg_full_moments_bspline_ek,
          "Extended-thin-wire-kernel twin of seg_seg_full_moments_bspline (brelkon#270 unit 2).\n\n"
          "The same contract plus per-segment coaxial-and-equal-radius group labels group_i "
          "(N_i,) and group_j (N_j,), int64, and the plain (not squared) radius a_ek. A pair "
          "(i, j) is eligible if and only if group_i[i] == group_j[j] >= 0, decided once per "
          "segment pair and applied to every quadrature sub-pair; on eligible pairs "
          "G = exp(-jkR)/(4 pi R) is multiplied by NEC Eq 89's coaxial factor fac, elsewhere it "
          "is left alone. A literal transcription of the EK branch of "
          "_bspline_kernels._seg_seg_full_moments_offedge, evaluated eagerly.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k"), py::arg("max_d"), py::arg("gl_t"),
          py::arg("gl_w"), py::arg("group_i"), py::arg("group_j"), py::arg("a_ek"));
    m.def("seg_seg_full_moments_bspline_swept_ek", &seg_seg_full_moments_bspline_swept_ek,
          "Batched (swept-k) twin of seg_seg_full_moments_bspline_ek (brelkon#270 unit 2).\n\n"
          "The per-(i, j) geometry hoist of seg_seg_full_moments_bspline_swept plus the "
          "eligibility mask, with the k-independent T1/T2 halves of the coaxial factor hoisted "
          "out of the k loop. Returns (n_k, max_d+1, max_d+1, N_i, N_j), complex.",
          py::arg("seg_l_i"), py::arg("seg_r_i"), py::arg("seg_l_j"), py::arg("seg_r_j"),
          py::arg("a_squared"), py::arg("k_array"), py::arg("max_d"), py::arg("gl_t"),
          py::arg("gl_w"), py::arg("group_i"), py::arg("group_j"), py::arg("a_ek"));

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
    def_offedge(m, "bspline_assemble_offedge_block", &bspline_assemble_offedge_block,
                "Fused off-edge Z[I, J] block assembly for the hierarchical-matrix (ACA) solver.\n\n"
                "Quadratures the a^2-regularised full-kernel moments and performs the EFIE Galerkin "
                "combine in one pass, with no intermediate moment tensor. The segments are the "
                "per-block unions referenced by the I and J bases, and the support arrays index into "
                "them. max_d in {1, 2}; single-k.",
                py::arg("cancel_flag") = 0);
    def_offedge(m, "bspline_assemble_offedge_block_refl", &bspline_assemble_offedge_block_refl,
                "Reflection-coefficient finite-ground image variant of "
                "bspline_assemble_offedge_block.\n\n"
                "The J side comes pre-mirrored; the Fresnel dyad (from eps_t) weights the A term per "
                "segment pair and w_Phi = phi_c0 + phi_c1*rho_v weights the charge term. max_d in "
                "{1, 2}; single-k.",
                py::arg("eps_t"), py::arg("phi_c0"), py::arg("phi_c1"),
                py::arg("cancel_flag") = 0);
    def_offedge(m, "bspline_assemble_offedge_block_ek", &bspline_assemble_offedge_block_ek,
                "Extended-thin-wire-kernel twin of bspline_assemble_offedge_block (brelkon#270 unit "
                "3).\n\n"
                "The same contract plus per-segment group labels group_I (nSegI,) and group_J "
                "(nSegJ,), int64, over the same segment unions, and the plain radius a_ek. A segment "
                "pair (smi, snj) is eligible if and only if group_I[smi] == group_J[snj] >= 0, "
                "decided once per basis-pair wing and applied to every quadrature sub-pair before the "
                "Galerkin combine; the fused counterpart of seg_seg_full_moments_bspline_ek. Serves "
                "free space and the perfect-conductor image (J-side positions and tangents mirrored "
                "by the caller); the reflection-coefficient image is "
                "bspline_assemble_offedge_block_refl_ek. max_d in {1, 2}; single-k.",
                py::arg("group_I"), py::arg("group_J"), py::arg("a_ek"),
                py::arg("cancel_flag") = 0);
    def_offedge(m, "bspline_assemble_offedge_block_refl_ek",
                &bspline_assemble_offedge_block_refl_ek,
                "bspline_assemble_offedge_block_ek and bspline_assemble_offedge_block_refl composed "
                "(brelkon#269).\n\n"
                "The reflection-coefficient finite-ground image block under the extended thin-wire "
                "kernel: the coaxial factor multiplies G on eligible segment pairs before the "
                "Galerkin contraction, and the Fresnel dyad (from eps_t) and w_Phi = phi_c0 + "
                "phi_c1*rho_v weight the contracted A and charge terms after it. J side "
                "pre-mirrored; max_d in {1, 2}; single-k.",
                py::arg("group_I"), py::arg("group_J"), py::arg("a_ek"),
                py::arg("eps_t"), py::arg("phi_c0"), py::arg("phi_c1"), py::arg("cancel_flag") = 0);

    // row 18: enrichment blocks
    m.def("assemble_Z_enrich", &assemble_Z_enrich, kEnrichDoc,
          py::arg("spec_seg"), py::arg("spec_origin"), py::arg("seg_l"), py::arg("seg_r"),
          py::arg("h_per_seg"), py::arg("tangents"), py::arg("supp_seg_poly"),
          py::arg("polys_poly"), py::arg("a_squared"), py::arg("k"), py::arg("omega"),
          py::arg("eps"), py::arg("mu"), py::arg("gl_t01"), py::arg("gl_w01"),
          py::arg("proj_coeffs"));

    (void)m;
}
