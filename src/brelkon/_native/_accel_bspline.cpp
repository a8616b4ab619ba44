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

// Four doubles in one AVX2 register, for the moment accumulation.
typedef double f64x4 __attribute__((vector_size(32)));

inline f64x4 load4(const double *p) noexcept {
    f64x4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// a*b + c lane by lane with one rounding (vfmadd), whatever the contraction
// setting of the build.
inline f64x4 fma4(f64x4 a, f64x4 b, f64x4 c) noexcept { return __builtin_ia32_vfmaddpd256(a, b, c); }

inline void store4(double *p, f64x4 v) noexcept { __builtin_memcpy(p, &v, sizeof v); }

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
// per-call constants, the segment tables (row side first), then one static
// parallel loop over the N_i*N_j pairs (item n: i = n / N_j, j = n mod N_j).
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
        full_moments_compute<D, EK>(a, data);
    }
    return out;
}

// The four kernels, each compiled for D in {1, 2}.
template <int D>
ArrOutC128 seg_seg_full_moments_bspline_kernel(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                               const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                               double a_squared, double k, const ArrF64 &gl_t,
                                               const ArrF64 &gl_w) {
    FullMomentsArgs a = validate_full_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, nullptr, gl_t,
                                              gl_w, nullptr, nullptr);
    a.a_squared = a_squared;
    a.k = &k;
    a.n_k = 1;
    return full_moments_run<D, false>(a, false);
}

template <int D>
ArrOutC128 seg_seg_full_moments_bspline_swept_kernel(const ArrF64 &seg_l_i,
                                                     const ArrF64 &seg_r_i,
                                                     const ArrF64 &seg_l_j,
                                                     const ArrF64 &seg_r_j, double a_squared,
                                                     const ArrF64 &k_array, const ArrF64 &gl_t,
                                                     const ArrF64 &gl_w) {
    FullMomentsArgs a = validate_full_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, &k_array, gl_t,
                                              gl_w, nullptr, nullptr);
    a.a_squared = a_squared;
    return full_moments_run<D, false>(a, true);
}

template <int D>
ArrOutC128 seg_seg_full_moments_bspline_kernel_ek(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                                  const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                                  double a_squared, double k,
                                                  const ArrF64 &gl_t, const ArrF64 &gl_w,
                                                  const ArrI64 &group_i, const ArrI64 &group_j,
                                                  double a_ek) {
    FullMomentsArgs a = validate_full_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, nullptr, gl_t,
                                              gl_w, &group_i, &group_j);
    a.a_squared = a_squared;
    a.k = &k;
    a.n_k = 1;
    a.a_ek = a_ek;
    return full_moments_run<D, true>(a, false);
}

template <int D>
ArrOutC128 seg_seg_full_moments_bspline_swept_kernel_ek(
    const ArrF64 &seg_l_i, const ArrF64 &seg_r_i, const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
    double a_squared, const ArrF64 &k_array, const ArrF64 &gl_t, const ArrF64 &gl_w,
    const ArrI64 &group_i, const ArrI64 &group_j, double a_ek) {
    FullMomentsArgs a = validate_full_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, &k_array, gl_t,
                                              gl_w, &group_i, &group_j);
    a.a_squared = a_squared;
    a.a_ek = a_ek;
    return full_moments_run<D, true>(a, true);
}

// Module functions: the degree is tested before any array is looked at.
ArrOutC128 seg_seg_full_moments_bspline(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                        const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                        double a_squared, double k, int max_d,
                                        const ArrF64 &gl_t, const ArrF64 &gl_w) {
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                      a_squared, k, gl_t, gl_w);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_kernel<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                      a_squared, k, gl_t, gl_w);
    fail("seg_seg_full_moments_bspline: max_d must be 1 or 2 (add an explicit template "
         "instantiation in _accelerators)");
}

ArrOutC128 seg_seg_full_moments_bspline_swept(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                              const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                              double a_squared, const ArrF64 &k_array,
                                              int max_d, const ArrF64 &gl_t,
                                              const ArrF64 &gl_w) {
    if (max_d == 1)
        return seg_seg_full_moments_bspline_swept_kernel<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                            a_squared, k_array, gl_t, gl_w);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_swept_kernel<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                            a_squared, k_array, gl_t, gl_w);
    fail("seg_seg_full_moments_bspline_swept: max_d must be 1 or 2 (add an explicit template "
         "instantiation in _accelerators)");
}

ArrOutC128 seg_seg_full_moments_bspline_ek(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                           const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                           double a_squared, double k, int max_d,
                                           const ArrF64 &gl_t, const ArrF64 &gl_w,
                                           const ArrI64 &group_i, const ArrI64 &group_j,
                                           double a_ek) {
    if (max_d == 1)
        return seg_seg_full_moments_bspline_kernel_ek<1>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                         a_squared, k, gl_t, gl_w, group_i,
                                                         group_j, a_ek);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_kernel_ek<2>(seg_l_i, seg_r_i, seg_l_j, seg_r_j,
                                                         a_squared, k, gl_t, gl_w, group_i,
                                                         group_j, a_ek);
    fail("seg_seg_full_moments_bspline_ek: max_d must be 1 or 2 (add an explicit template "
         "instantiation in _accelerators)");
}

ArrOutC128 seg_seg_full_moments_bspline_swept_ek(const ArrF64 &seg_l_i, const ArrF64 &seg_r_i,
                                                 const ArrF64 &seg_l_j, const ArrF64 &seg_r_j,
                                                 double a_squared, const ArrF64 &k_array,
                                                 int max_d, const ArrF64 &gl_t,
                                                 const ArrF64 &gl_w, const ArrI64 &group_i,
                                                 const ArrI64 &group_j, double a_ek) {
    if (max_d == 1)
        return seg_seg_full_moments_bspline_swept_kernel_ek<1>(
            seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k_array, gl_t, gl_w, group_i,
            group_j, a_ek);
    if (max_d == 2)
        return seg_seg_full_moments_bspline_swept_kernel_ek<2>(
            seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k_array, gl_t, gl_w, group_i,
            group_j, a_ek);
    fail("seg_seg_full_moments_bspline_swept_ek: max_d must be 1 or 2 (add an explicit "
         "template instantiation in _accelerators)");
}

// ===== end section =====

// ===== section: smooth remainder and static moments =====

// ===== end section =====

// ===== section: Galerkin combine and impedance assembly =====

// ===== end section =====

// ===== section: fused off-edge blocks =====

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
        cos_sin_array(ph, cs, sn, static_cast<int>(n));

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
    for (std::int64_t m = 0; m < n_poly; ++m)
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
    py::array_t<cplx> Z_pe({n_poly, n_enrich});
    py::array_t<cplx> Z_ep({n_enrich, n_poly});
    py::array_t<cplx> Z_ee({n_enrich, n_enrich});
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

}  // namespace

void register_bspline(py::module_ &m) {
    // Bound in this order; no capability attribute.
    // rows 1-2: smooth remainder moments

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

    // rows 9-13: impedance assembly

    // rows 14-17: off-edge blocks

    // row 18: enrichment blocks
    m.def("assemble_Z_enrich", &assemble_Z_enrich, kEnrichDoc,
          py::arg("spec_seg"), py::arg("spec_origin"), py::arg("seg_l"), py::arg("seg_r"),
          py::arg("h_per_seg"), py::arg("tangents"), py::arg("supp_seg_poly"),
          py::arg("polys_poly"), py::arg("a_squared"), py::arg("k"), py::arg("omega"),
          py::arg("eps"), py::arg("mu"), py::arg("gl_t01"), py::arg("gl_w01"),
          py::arg("proj_coeffs"));

    (void)m;
}
