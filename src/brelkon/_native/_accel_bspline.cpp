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
