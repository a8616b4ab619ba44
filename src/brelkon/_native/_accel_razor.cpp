// Kernel family: razor-blade segment moments.
//
// For every observer point p and straight source segment s (start p0, unit
// tangent t, length h, radius a) the zeroth and first moments of the
// thin-wire Green's function along the segment,
//
//   M0 = int_0^h g dtau,  M1 = int_0^h tau g dtau,  g = exp(-jkR)/(4 pi R),
//   R(tau) = sqrt((tau - u_r)^2 + rho2),  u_r = d.t,  rho2 = |d - u_r t|^2 + a^2,
//
// with d = obs[p] - p0.  The static part 1/R is integrated exactly (closed
// forms near the segment, taken in rescaled units where rho2 underflows, and
// an 8-point Gauss-Legendre rule far from it) and the smooth remainder
// (exp(-jkR) - 1)/R by the caller's Gauss-Legendre rule.  On pairs whose
// group labels match, g carries the extended thin-wire kernel's coaxial
// factor fac; its static part fac_static/R is integrated the same way and
// the remainder becomes [(exp(-jkR) - 1) fac + (fac - fac_static)]/R.
#include "_accel_common.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr int RAZOR_OBS_TILE = 8;    // observers per work item
constexpr int RAZOR_SEG_TILE = 128;  // segments staged per block
constexpr double inv4pi = inv_4pi;

// The segments of a block are evaluated four at a time, one per vector lane;
// the node loop runs over chunks of at most kNodeChunk nodes, whose phases
// go through the vector cosine and sine in one call.
constexpr int kLanes = 4;
constexpr int kNodeChunk = 32;

// An observer at least 2.5 h from the segment's centre, (u_r - h/2)^2 + rho2
// >= 6.25 h^2, takes its static moments from the 8-point rule: there the
// closed forms lose digits (M1 about eps (D/h)^2, M0 about eps D/h at
// distance D), while the static kernel is analytic over the segment with its
// singularities at least two segment lengths away, so that the rule keeps
// full precision.
constexpr double razor_far_radius2 = 6.25;

// ---------------------------------------------------------------------------
// The axis frame of an observer near a segment.
//
// Near a thin wire the moments are ill-conditioned in the frame: an error
// du in an end's axial offset moves M0 by about du/rho, and a relative
// error e in rho2 by about e/2.  The frame is therefore formed without
// cancellation: d = obs - p0 is kept exactly as the unevaluated sum d + dl,
// u_r = d.t as s + c to about twice the working precision, so that the far
// end's offset u1 = h - u_r comes out to the rounding of u1 itself, and the
// squared distance from the axis as the squared rejection |d - u_r t|^2
// (the form |d|^2 - u_r^2 loses eps |d|^2, which swamps a^2 of a thin wire
// next to the far end).  The rejection's own error lies mostly along t and
// enters its square in second order only, as does a tangent whose length
// is 1 only to rounding (which still moves the far end, at h along t, by
// about eps h: the tangent is the caller's).

struct NearFrame {
    double u_r;   // axial coordinate of the observer
    double u1;    // h - u_r, the far end's axial offset
    double rho2;  // squared distance from the axis plus a^2
};

// Below this rho2 the extended kernel's closed forms square rho2 into the
// subnormal range (and the reduced ones take rho2 itself there below
// DBL_MIN): such pairs take their statics from razor_statics_small.
constexpr double razor_small_rho2 = 0x1p-511;

// The axial coordinate d.t of d = obs - p0 as the unevaluated sum s + c (d
// exact as a double-length difference, the dot product exactly rounded) and
// the rejection e = d - (s + c) t.
inline void razor_near_rejection(double ox, double oy, double oz, double px, double py,
                                 double pz, double tx, double ty, double tz, double &s,
                                 double &c, double e[3]) noexcept {
    double dl[3];
    const double d[3] = {two_sum(ox, -px, dl[0]), two_sum(oy, -py, dl[1]), two_sum(oz, -pz, dl[2])};
    const double t[3] = {tx, ty, tz};
    s = dot3_exact(d, dl, t, c);
    const double u_r = s + c;
    e[0] = std::fma(-u_r, tx, d[0]) + dl[0];
    e[1] = std::fma(-u_r, ty, d[1]) + dl[1];
    e[2] = std::fma(-u_r, tz, d[2]) + dl[2];
}

inline NearFrame razor_near_frame(double ox, double oy, double oz, double px, double py,
                                  double pz, double tx, double ty, double tz, double h,
                                  double a) noexcept {
    double s, c, e[3];
    razor_near_rejection(ox, oy, oz, px, py, pz, tx, ty, tz, s, c, e);
    NearFrame f;
    f.u_r = s + c;
    f.u1 = (h - s) - c;
    f.rho2 = (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) + a * a;
    return f;
}

// The frame's rejection and radius scaled by 2^k, k such that the largest of
// them lies in [1, 2), for a pair whose rho2 is below razor_small_rho2:
// returns rho2s, their rho2 = 4^k rho2 formed without underflow, with k = 0
// and rho2s = 0 when all of them are zero.
__attribute__((noinline, cold)) double razor_near_rho2_scaled(
    double ox, double oy, double oz, double px, double py, double pz, double tx, double ty,
    double tz, double a, int &k) noexcept {
    double s, c, e[3];
    razor_near_rejection(ox, oy, oz, px, py, pz, tx, ty, tz, s, c, e);
    const double m = std::max({std::fabs(e[0]), std::fabs(e[1]), std::fabs(e[2]), std::fabs(a)});
    k = 0;
    if (!(m > 0.0)) return 0.0;
    k = -std::ilogb(m);
    const double xs = std::scalbn(e[0], k), ys = std::scalbn(e[1], k);
    const double zs = std::scalbn(e[2], k), as = std::scalbn(a, k);
    return (xs * xs + ys * ys + zs * zs) + as * as;
}

// ---------------------------------------------------------------------------
// Static moments in closed form, for observers near the segment.  u0 = -u_r
// and u1 = h - u_r are the axial offsets of the segment's ends; u1 is passed
// in, formed with the frame.

// Moments of 1/R over tau in [0, h]: the antiderivatives asinh(u/rho) and R
// in u = tau - u_r between the ends; M1 adds u_r M0 since tau = u + u_r.
inline void razor_statics_reduced(double u_r, double u1, double rho2, double &m0,
                                  double &m1) noexcept {
    const double rho = std::sqrt(rho2);
    const double u0 = -u_r;
    const double mm0 = std::asinh(u1 / rho) - std::asinh(u0 / rho);
    m0 = mm0;
    m1 = u_r * mm0 + (std::sqrt(u1 * u1 + rho2) - std::sqrt(u0 * u0 + rho2));
}

// Moments of fac_static/R = 1/R - (a_ek^2/2)/R^3 + 3 (a_ek^4/4)/R^5 over tau
// in [0, h].  Antiderivatives in u: asinh(u/rho) - c1 u/R + c3 u/R^3 with
// c1 = (a_ek^2/2)/rho^2 - 2 (a_ek^4/4)/rho^4, c3 = (a_ek^4/4)/rho^2, and for
// u times the kernel R + (a_ek^2/2)/R - (a_ek^4/4)/R^3.  The radius inside R
// is the axis frame's (in rho2), not a_ek.
inline void razor_statics_ek(double u_r, double u1, double rho2, double a_ek, double &m0,
                             double &m1) noexcept {
    const double a2 = a_ek * a_ek;
    const double a4 = a2 * a2;
    const double perp2 = rho2 - a2;
    const double rho = std::sqrt(rho2);
    const double u0 = -u_r;
    const double r0 = std::sqrt(u0 * u0 + rho2);
    const double r1 = std::sqrt(u1 * u1 + rho2);
    const double c3 = (0.25 * a4) / rho2;
    const double c1 = ((0.5 * a2) * perp2) / (rho2 * rho2);
    const double r1_3 = (r1 * r1) * r1;
    const double r0_3 = (r0 * r0) * r0;
    const double p1 = (std::asinh(u1 / rho) + (c3 * u1) / r1_3) - (c1 * u1) / r1;
    const double p0 = (std::asinh(u0 / rho) + (c3 * u0) / r0_3) - (c1 * u0) / r0;
    const double mm0 = p1 - p0;
    const double q1 = (r1 + (0.5 * a2) / r1) - (0.25 * a4) / r1_3;
    const double q0 = (r0 + (0.5 * a2) / r0) - (0.25 * a4) / r0_3;
    m0 = mm0;
    m1 = u_r * mm0 + (q1 - q0);
}

// Static moments for a rho2 below the range of the forms above: below
// DBL_MIN the reduced forms take asinh(u/rho) with rho2 (a^2 and the squared
// rejection) rounded to a subnormal or to 0, and below razor_small_rho2 the
// extended ones also form rho2^2 and a_ek^4, which round so.  The frame's
// rejection and radius come scaled by 2^k (exact), with rho2s = 4^k rho2
// formed without underflow, and the moments, homogeneous in the lengths, are
// taken end by end in those units:
//
// - an end near the observer's foot, |u| < 2^27 rho, by the antiderivatives
//   of razor_statics_ek (a_ek = 0 for the reduced kernel), in scaled units,
//   with c1 = (b/2)(1 - a_ek^2/rho^2) and c3 u/R^3 = (b/4)(a_ek/R)^2 (u/R),
//   b = a_ek^2/rho^2;
// - a distant end, |u| >= 2^27 rho, by their expansions in rho/|u|, whose
//   first omitted terms are below 2^-54 of the kept ones: asinh(u/rho) =
//   sgn(u) (ln 2|u| - ln rho), -c1 u/R + c3 u/R^3 = sgn(u) (-c1 + w^2/4 -
//   3 w^4/16) with w = a_ek/|u|, and R + (a_ek^2/2)/R - (a_ek^4/4)/R^3 =
//   |u| (1 + w^2/2 - w^4/4).
//
// Two distant ends on one side of the observer give the difference of their
// logarithms as ln(v_far/v_near), without ln rho, and the extended terms
// without c1, which cancels between them.  That is also the finite value
// for rho = 0 (rho2s = 0: an observer on the line of a segment of zero
// radius, outside it), the only use with rho = 0.
__attribute__((noinline, cold)) void razor_statics_small(double u_r, double u1, double rho2s,
                                                         int k, double a_ek, double &m0,
                                                         double &m1) noexcept {
    constexpr double distant_ratio = 0x1p27;
    // k ln 2 with ln 2 in two parts, the first with enough trailing zero bits
    // that k ln2_hi is exact
    constexpr double ln2_hi = 0x1.62e42feep-1, ln2_lo = 0x1.a39ef35793c76p-33;
    constexpr double ln2 = 0x1.62e42fefa39efp-1;
    const double rhos = std::sqrt(rho2s);
    const double lim = distant_ratio * rhos;
    const double neg_ln_rho = (k * ln2_hi - 0.5 * std::log(rho2s)) + k * ln2_lo;
    const double as = std::scalbn(a_ek, k);
    const double a2s = as * as;
    const double b = rho2s > 0.0 ? a2s / rho2s : 0.0;
    const double c1 = rho2s > 0.0 ? (0.5 * b) * ((rho2s - a2s) / rho2s) : 0.0;

    // asinh(v/rho) (ash), the extended terms -c1 v/R + c3 v/R^3 (ext) and
    // R + (a_ek^2/2)/R - (a_ek^4/4)/R^3 (q) at an offset v = |u| from the
    // foot; t is ext + c1 at a distant end
    struct End {
        double v, ash, ext, q, t;
        bool distant;
    };
    auto end = [&](double u) {
        End e;
        e.v = std::fabs(u);
        const double vs = std::scalbn(e.v, k);
        e.distant = vs >= lim;  // a NaN stays near and gives NaN
        if (e.distant) {
            e.ash = std::isfinite(vs) ? std::asinh(vs / rhos) : (ln2 + std::log(e.v)) + neg_ln_rho;
            const double w = a_ek / e.v;
            const double w4 = (w * w) * (w * w);
            e.t = 0.25 * (w * w) - 0.1875 * w4;
            e.ext = e.t - c1;
            e.q = (e.v + (0.5 * a_ek) * w) - (0.25 * e.v) * w4;
        } else {
            e.ash = std::asinh(vs / rhos);
            const double rs2 = vs * vs + rho2s;
            const double rs = std::sqrt(rs2);
            const double x = vs / rs;
            e.ext = ((0.25 * b) * (a2s / rs2)) * x - c1 * x;
            const double ws = as / rs;
            const double ws4 = (ws * ws) * (ws * ws);
            e.q = std::scalbn((rs + (0.5 * as) * ws) - (0.25 * rs) * ws4, -k);
            e.t = 0.0;
        }
        return e;
    };
    const double u0 = -u_r;
    const End e0 = end(u0), e1 = end(u1);
    double mm0;
    if (e0.distant && e1.distant && ((u0 > 0.0 && u1 > 0.0) || (u0 < 0.0 && u1 < 0.0))) {
        const End &en = e0.v < e1.v ? e0 : e1;
        const End &ef = e0.v < e1.v ? e1 : e0;
        const double r = ef.v / en.v;
        const double lg = std::isfinite(r) ? std::log(r) : std::log(ef.v) - std::log(en.v);
        mm0 = lg + (ef.t - en.t);
    } else {
        mm0 = std::copysign(e1.ash + e1.ext, u1) - std::copysign(e0.ash + e0.ext, u0);
    }
    m0 = mm0;
    m1 = u_r * mm0 + (e1.q - e0.q);
}

// Static moments of four pairs at once (one per lane) by the 8-point rule on
// [0, h], for observers far from the segment.  With EK the kernel is
// 1/R + c2/R^3 + c4/R^5, c2 = -(a_ek^2/2), c4 = 3 (a_ek^4/4); a lane with
// a_ek = 0 gets exactly the reduced kernel's values.
template <bool EK>
inline void razor_statics_far4(f64x4 u_r, f64x4 rho2, f64x4 h, f64x4 c2, f64x4 c4, f64x4 &m0,
                               f64x4 &m1) noexcept {
    f64x4 s0 = {}, s1 = {};
    for (int m = 0; m < gauss8_n; ++m) {
        const f64x4 tau = h * gauss8_x01[m];
        const f64x4 w = h * gauss8_w01[m];
        const f64x4 u = tau - u_r;
        const f64x4 inv = 1.0 / sqrt4(u * u + rho2);
        f64x4 kern = inv;
        if constexpr (EK) {
            const f64x4 inv2 = inv * inv;
            kern = inv * (1.0 + inv2 * (c2 + c4 * inv2));
        }
        const f64x4 wk = w * kern;
        s0 += wk;
        s1 += tau * wk;
    }
    m0 = s0;
    m1 = s1;
}

// The value of v as computed so far, rounded to double: the compiler may not
// fuse the operation that produced it into the one that uses it.
inline f64x4 rounded(f64x4 v) noexcept {
    asm("" : "+x"(v));
    return v;
}

// ---------------------------------------------------------------------------
// The call's inputs as raw pointers, read by every thread.
struct RazorInputs {
    const double *obs, *p0, *tan, *h, *a, *xg, *wg;
    const std::int64_t *group_i, *group_j;  // EK only
    const double *a_ek;                     // EK only
    std::int64_t n_obs, n_seg, n_qp;
    double k;
    double *m0;  // (n_obs, n_seg) complex, as interleaved doubles
    double *m1;  // the same, or null when M1 is not filled
};

// One thread's staging tables for a block of up to RAZOR_SEG_TILE segments.
// The segment data is held per component (struct of arrays) so that a group
// of four consecutive staged segments loads as one vector per component; the
// node tables are held per group as [node][lane].  A block whose size is not
// a multiple of four is padded with copies of its last segment, whose lanes
// are computed and never stored.
struct RazorStage {
    double *px, *py, *pz;  // seg_p0
    double *tx, *ty, *tz;  // seg_t
    double *sh, *sa;       // seg_h, a
    double *saek;          // a_ek (EK only)
    std::int64_t *sgj;     // group_j (EK only)
    double *tau, *wq, *twq;  // node arc length, weight, their product

    static constexpr std::int64_t fixed_doubles = 9 * RAZOR_SEG_TILE;

    // Doubles per thread for n_qp nodes, padded to whole cache lines plus one
    // line of gap so that no two threads write into one line; false when the
    // count does not fit in a size.
    static bool doubles_per_thread(std::int64_t n_qp, std::int64_t &out) noexcept {
        std::int64_t nodes;
        if (__builtin_mul_overflow(n_qp, std::int64_t{3 * RAZOR_SEG_TILE}, &nodes)) return false;
        if (__builtin_add_overflow(nodes, fixed_doubles + 15, &out)) return false;
        out = out / 8 * 8;
        return true;
    }

    RazorStage(double *base, std::int64_t *labels, std::int64_t n_qp) noexcept {
        constexpr std::int64_t T = RAZOR_SEG_TILE;
        px = base;
        py = px + T;
        pz = py + T;
        tx = pz + T;
        ty = tx + T;
        tz = ty + T;
        sh = tz + T;
        sa = sh + T;
        saek = sa + T;
        tau = saek + T;
        wq = tau + T * n_qp;
        twq = wq + T * n_qp;
        sgj = labels;
    }

    // Copies segments s_lo .. s_lo + ns - 1 and maps the rule onto each:
    // tau_q = (xg[q] + 1) h/2, w_q = wg[q] h/2 and tau_q w_q.
    template <bool EK>
    void stage(const RazorInputs &in, std::int64_t s_lo, int ns) noexcept {
        const int ns_pad = (ns + kLanes - 1) / kLanes * kLanes;
        const std::int64_t n_qp = in.n_qp;
        for (int js = 0; js < ns_pad; ++js) {
            const std::int64_t s = s_lo + std::min(js, ns - 1);
            px[js] = in.p0[3 * s];
            py[js] = in.p0[3 * s + 1];
            pz[js] = in.p0[3 * s + 2];
            tx[js] = in.tan[3 * s];
            ty[js] = in.tan[3 * s + 1];
            tz[js] = in.tan[3 * s + 2];
            sh[js] = in.h[s];
            sa[js] = in.a[s];
            if constexpr (EK) {
                saek[js] = in.a_ek[s];
                sgj[js] = in.group_j[s];
            }
            const double half_h = 0.5 * in.h[s];
            const std::int64_t off = (js / kLanes) * kLanes * n_qp + js % kLanes;
            for (std::int64_t q = 0; q < n_qp; ++q) {
                const double t = (in.xg[q] + 1.0) * half_h;
                const double w = in.wg[q] * half_h;
                tau[off + kLanes * q] = t;
                wq[off + kLanes * q] = w;
                twq[off + kLanes * q] = t * w;
            }
        }
    }
};

// The four sums of one group of four pairs and their static moments.
struct GroupSums {
    f64x4 m0s, m1s;       // static moments
    f64x4 a0r, a0i;       // sum w R_q,  R_q the remainder at node q
    f64x4 a1r, a1i;       // sum tau w R_q
};

// The pairs (observer o, staged segments 4g .. 4g+3).  With EKG the
// extended kernel runs on every lane, with a_ek = aek[l] on the lanes of
// extended pairs (ek[l]) and 0 on the others, which gives the reduced
// kernel's values there.
template <bool EKG>
inline void razor_group(const RazorStage &st, const RazorInputs &in, int g, double ox, double oy,
                        double oz, f64x4 aek, const bool *ek, GroupSums &r) noexcept {
    const int j = g * kLanes;
    const f64x4 zero = {};
    const f64x4 dx = ox - load4(st.px + j);
    const f64x4 dy = oy - load4(st.py + j);
    const f64x4 dz = oz - load4(st.pz + j);
    f64x4 u_r = dx * load4(st.tx + j) + dy * load4(st.ty + j) + dz * load4(st.tz + j);
    // u_r^2 rounded on its own, not fused into the subtraction: an observer on
    // the axis of an axis-aligned segment then gets perp = 0 exactly, not the
    // rounding error of dz^2.  This frame serves the far pairs, whose moments
    // it leaves at full precision; the near ones are framed again below.
    f64x4 perp = (dx * dx + dy * dy + dz * dz) - rounded(u_r * u_r);
    perp = perp < zero ? zero : perp;  // a NaN stays
    const f64x4 a = load4(st.sa + j);
    f64x4 rho2 = perp + a * a;
    const f64x4 h = load4(st.sh + j);
    const f64x4 dc = u_r - 0.5 * h;
    const auto far = (dc * dc + rho2) >= razor_far_radius2 * (h * h);

    // near pairs: the frame without cancellation, for the statics and the
    // remainder alike
    double u1[kLanes] = {};
    for (int l = 0; l < kLanes; ++l) {
        if (far[l]) continue;
        const int js = j + l;
        const NearFrame f = razor_near_frame(ox, oy, oz, st.px[js], st.py[js], st.pz[js],
                                             st.tx[js], st.ty[js], st.tz[js], h[l], a[l]);
        u_r[l] = f.u_r;
        u1[l] = f.u1;
        rho2[l] = f.rho2;
    }

    // statics: the far rule on all lanes, the closed forms on the near ones
    f64x4 a2 = zero, a4 = zero;
    if constexpr (EKG) {
        a2 = aek * aek;
        a4 = a2 * a2;
    }
    razor_statics_far4<EKG>(u_r, rho2, h, -0.5 * a2, 0.75 * a4, r.m0s, r.m1s);
    for (int l = 0; l < kLanes; ++l) {
        if (far[l]) continue;
        double m0, m1;
        if (EKG && ek[l])
            razor_statics_ek(u_r[l], u1[l], rho2[l], aek[l], m0, m1);
        else
            razor_statics_reduced(u_r[l], u1[l], rho2[l], m0, m1);
        r.m0s[l] = m0;
        r.m1s[l] = m1;
    }
    // the small-rho forms where those lose rho2, except for rho = 0 with the
    // observer at or between the ends, where the moments diverge
    for (int l = 0; l < kLanes; ++l) {
        const bool ext = EKG && ek[l];
        if (far[l] || !(rho2[l] < (ext ? razor_small_rho2 : DBL_MIN))) continue;
        const int js = j + l;
        int k;
        const double rho2s = razor_near_rho2_scaled(ox, oy, oz, st.px[js], st.py[js], st.pz[js],
                                                    st.tx[js], st.ty[js], st.tz[js], a[l], k);
        if (!(rho2s > 0.0 || u_r[l] < 0.0 || u1[l] < 0.0)) continue;
        double m0, m1;
        razor_statics_small(u_r[l], u1[l], rho2s, k, ext ? aek[l] : 0.0, m0, m1);
        r.m0s[l] = m0;
        r.m1s[l] = m1;
    }

    // smooth remainder at the nodes, in node order on every lane
    const std::int64_t n_qp = in.n_qp;
    const double k = in.k;
    const double *tq = st.tau + j * n_qp;
    const double *wq = st.wq + j * n_qp;
    const double *twq = st.twq + j * n_qp;
    alignas(32) double kr[kLanes * kNodeChunk];
    alignas(32) double ir[kLanes * kNodeChunk];
    alignas(32) double cs[kLanes * kNodeChunk];
    alignas(32) double sn[kLanes * kNodeChunk];
    f64x4 a0r = zero, a0i = zero, a1r = zero, a1i = zero;
    const f64x4 t1c = 0.25 * a4, t2c = 0.5 * a2;
    for (std::int64_t q0 = 0; q0 < n_qp; q0 += kNodeChunk) {
        const int nq = static_cast<int>(std::min<std::int64_t>(kNodeChunk, n_qp - q0));
        const std::int64_t b = kLanes * q0;
        for (int q = 0; q < nq; ++q) {
            const f64x4 u = load4(tq + b + kLanes * q) - u_r;
            const f64x4 R = sqrt4(u * u + rho2);
            store4(kr + kLanes * q, R * k);
            store4(ir + kLanes * q, 1.0 / R);
        }
        cos_sin_array(kr, cs, sn, kLanes * nq);
        for (int q = 0; q < nq; ++q) {
            const f64x4 c = load4(cs + kLanes * q);
            const f64x4 s = load4(sn + kLanes * q);
            const f64x4 inv = load4(ir + kLanes * q);
            f64x4 rr, ri;
            if constexpr (EKG) {
                // [(exp(-jkR) - 1) fac + (fac - fac_static)]/R
                const f64x4 x = load4(kr + kLanes * q);
                const f64x4 inv2 = inv * inv;
                const f64x4 t1 = t1c * (inv2 * inv2);
                const f64x4 t2 = t2c * inv2;
                const f64x4 x2 = x * x;
                const f64x4 facr = 1.0 + (t1 * (3.0 - x2) - t2);
                const f64x4 faci = t1 * (3.0 * x) - t2 * x;
                const f64x4 exr = -(t1 * x2);
                const f64x4 br = c - 1.0;
                const f64x4 bi = -s;
                rr = ((br * facr - bi * faci) + exr) * inv;
                ri = ((br * faci + bi * facr) + faci) * inv;
            } else {
                // (exp(-jkR) - 1)/R
                rr = (c - 1.0) * inv;
                ri = (-s) * inv;
            }
            const f64x4 w = load4(wq + b + kLanes * q);
            const f64x4 tw = load4(twq + b + kLanes * q);
            a0r += w * rr;
            a0i += w * ri;
            a1r += tw * rr;
            a1i += tw * ri;
        }
    }
    r.a0r = a0r;
    r.a0i = a0i;
    r.a1r = a1r;
    r.a1i = a1i;
}

// Stores the lanes l < n of a group into row `row` of M0 (and M1) from
// column s.
inline void razor_store(const RazorInputs &in, const GroupSums &r, std::int64_t row,
                        std::int64_t s, int n) noexcept {
    double *o0 = in.m0 + 2 * (row * in.n_seg + s);
    double *o1 = in.m1 ? in.m1 + 2 * (row * in.n_seg + s) : nullptr;
    for (int l = 0; l < n; ++l) {
        o0[2 * l] = (r.a0r[l] + r.m0s[l]) * inv4pi;
        o0[2 * l + 1] = r.a0i[l] * inv4pi;
        if (o1) {
            o1[2 * l] = (r.a1r[l] + r.m1s[l]) * inv4pi;
            o1[2 * l + 1] = r.a1i[l] * inv4pi;
        }
    }
}

// One tile of up to RAZOR_OBS_TILE observers against every segment, block by
// block: a block's segments and mapped rule are staged once and reused for
// the tile's observers.
template <bool EK_ON>
void razor_tile(const RazorInputs &in, RazorStage &st, std::int64_t tile) noexcept {
    const std::int64_t p_lo = RAZOR_OBS_TILE * tile;
    const std::int64_t p_hi = std::min<std::int64_t>(p_lo + RAZOR_OBS_TILE, in.n_obs);
    for (std::int64_t s_lo = 0; s_lo < in.n_seg; s_lo += RAZOR_SEG_TILE) {
        const int ns = static_cast<int>(std::min<std::int64_t>(RAZOR_SEG_TILE, in.n_seg - s_lo));
        const int n_groups = (ns + kLanes - 1) / kLanes;
        st.stage<EK_ON>(in, s_lo, ns);
        for (std::int64_t p = p_lo; p < p_hi; ++p) {
            const double ox = in.obs[3 * p], oy = in.obs[3 * p + 1], oz = in.obs[3 * p + 2];
            const std::int64_t gip = EK_ON ? in.group_i[p] : -1;
            for (int g = 0; g < n_groups; ++g) {
                GroupSums r;
                bool ek[kLanes] = {false, false, false, false};
                bool any_ek = false;
                if constexpr (EK_ON) {
                    if (gip >= 0) {
                        for (int l = 0; l < kLanes; ++l) {
                            ek[l] = st.sgj[g * kLanes + l] == gip;
                            any_ek = any_ek || ek[l];
                        }
                    }
                }
                if (any_ek) {
                    f64x4 aek;
                    for (int l = 0; l < kLanes; ++l) aek[l] = ek[l] ? st.saek[g * kLanes + l] : 0.0;
                    razor_group<true>(st, in, g, ox, oy, oz, aek, ek, r);
                } else {
                    razor_group<false>(st, in, g, ox, oy, oz, f64x4{}, ek, r);
                }
                razor_store(in, r, p, s_lo + g * kLanes, std::min(kLanes, ns - g * kLanes));
            }
        }
    }
}

py::tuple razor_seg_moments(ArrF64 obs, ArrF64 seg_p0, ArrF64 seg_t, ArrF64 seg_h, ArrF64 a,
                            ArrF64 xg, ArrF64 wg, double k, bool need_m1, ArrI64 group_i,
                            ArrI64 group_j, ArrF64 a_ek, std::uint64_t cancel_flag) {
    // sizes: a 0-d array gives the binding layer's IndexError
    const std::int64_t n_obs = obs.shape(0);
    const std::int64_t n_seg = seg_h.shape(0);
    const std::int64_t n_qp = xg.shape(0);
    require(obs.ndim() == 2 && obs.shape(1) == 3, "obs must have shape (n_obs, 3)");
    require(seg_p0.ndim() == 2 && seg_p0.shape(1) == 3 && seg_p0.shape(0) == n_seg,
            "seg_p0 must have shape (n_seg, 3)");
    require(seg_t.ndim() == 2 && seg_t.shape(1) == 3 && seg_t.shape(0) == n_seg,
            "seg_t must have shape (n_seg, 3)");
    require(a.shape(0) == n_seg, "a must have shape (n_seg,)");
    require(wg.shape(0) == n_qp, "xg and wg must have the same length");
    const bool ek_on = group_i.size() > 0 && group_j.size() > 0;
    if (ek_on) {
        // first extents first (a 0-d array keeps the IndexError), then the
        // rank: the labels and a_ek are read as flat runs of n_obs and n_seg
        require(group_i.shape(0) == n_obs && group_j.shape(0) == n_seg && group_i.ndim() == 1 &&
                    group_j.ndim() == 1,
                "group_i / group_j must have shapes (n_obs,) / (n_seg,)");
        require(a_ek.shape(0) == n_seg && a_ek.ndim() == 1,
                "a_ek must have shape (n_seg,) under the EK");
    }
    auto h_v = seg_h.unchecked<1>();
    auto a_v = a.unchecked<1>();
    auto xg_v = xg.unchecked<1>();
    auto wg_v = wg.unchecked<1>();

    using cplx = std::complex<double>;
    auto M0 = new_result_array<cplx>(n_obs, n_seg);
    auto M1 = need_m1 ? new_result_array<cplx>(n_obs, n_seg) : new_result_array<cplx>(0, 0);

    const bool work = n_obs > 0 && n_seg > 0;
    RazorInputs in{};
    in.n_obs = n_obs;
    in.n_seg = n_seg;
    in.n_qp = n_qp;
    in.k = k;
    // Every thread's staging tables, allocated here (zero-filled) so that a
    // failed allocation is a MemoryError instead of ending the process
    // inside the parallel region.
    std::vector<double> stage_f;
    std::vector<std::int64_t> stage_i;
    std::int64_t per_thread = 0;
    if (work) {
        in.obs = obs.data();
        in.p0 = seg_p0.data();
        in.tan = seg_t.data();
        in.h = h_v.data(0);
        in.a = a_v.data(0);
        in.xg = n_qp > 0 ? xg_v.data(0) : nullptr;
        in.wg = n_qp > 0 ? wg_v.data(0) : nullptr;
        if (ek_on) {
            in.group_i = group_i.data();
            in.group_j = group_j.data();
            in.a_ek = a_ek.data();
        }
        in.m0 = reinterpret_cast<double *>(M0.mutable_data());
        in.m1 = need_m1 ? reinterpret_cast<double *>(M1.mutable_data()) : nullptr;
        const std::int64_t n_threads = team_size();
        std::int64_t total;
        if (!RazorStage::doubles_per_thread(n_qp, per_thread) ||
            __builtin_mul_overflow(per_thread, n_threads, &total) ||
            total > static_cast<std::int64_t>(PTRDIFF_MAX / sizeof(double)))
            throw std::bad_alloc();
        stage_f.assign(static_cast<std::size_t>(total), 0.0);
        if (ek_on) stage_i.assign(static_cast<std::size_t>(n_threads * RAZOR_SEG_TILE), 0);
    }

    {
        GilRelease nogil;
        Cancel cancel(cancel_flag);
        const std::int64_t n_tiles = (n_obs + RAZOR_OBS_TILE - 1) / RAZOR_OBS_TILE;
        parallel_for_cancellable(n_tiles, cancel, [&](std::int64_t tile) {
            if (!work) return;
            const int t = thread_id();
            RazorStage st(stage_f.data() + t * per_thread,
                          ek_on ? stage_i.data() + t * RAZOR_SEG_TILE : nullptr, n_qp);
            if (ek_on)
                razor_tile<true>(in, st, tile);
            else
                razor_tile<false>(in, st, tile);
        });
    }
    return py::make_tuple(M0, M1);
}

}  // namespace

void register_razor(py::module_ &m) {
    m.attr("razor_fill_742") = true;
    m.def("razor_seg_moments", &razor_seg_moments,
          "Fused, tiled segment-moment fill for the razor-blade formulation (brelkon#742).\n\n"
          "Returns (M0, M1), each (n_obs, n_seg) complex, with M0 = int_0^h g dtau and\n"
          "M1 = int_0^h tau g dtau over every source segment at every observer.  These are the\n"
          "closed-form static moments of the package's _kernel_moments plus the Gauss-Legendre\n"
          "smooth remainder (exp(-jkR)-1)/(4 pi R), computed together so that the\n"
          "(n_obs, n_seg, n_qp) distance table of the NumPy path is never formed.  Observers at\n"
          "least 2.5 h from a segment's centre, where the closed forms lose digits, take the\n"
          "static moments from an 8-point Gauss-Legendre rule on [0, h] of the static kernel\n"
          "instead, which keeps full precision.  M1 comes back as a (0, 0) array when need_m1\n"
          "is false.  group_i / group_j are the extended kernel's coaxial-equal-radius labels\n"
          "(_ek_pair_mask: pair (p, s) extends iff group_i[p] == group_j[s] >= 0), and empty\n"
          "arrays select the reduced kernel.  a is the axis frame's regularising radius per\n"
          "SOURCE segment and a_ek the EK radius, both as (n_seg,) columns.",
          py::arg("obs"), py::arg("seg_p0"), py::arg("seg_t"), py::arg("seg_h"), py::arg("a"),
          py::arg("xg"), py::arg("wg"), py::arg("k"), py::arg("need_m1"), py::arg("group_i"),
          py::arg("group_j"), py::arg("a_ek"), py::arg("cancel_flag") = 0);
}
