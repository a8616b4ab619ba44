// Kernel family: contour-engine Sommerfeld kernels.
//
// The functions built on the adaptive contour engine of
// _contour_engine_inline.h: the complex Bessel pair J0(x), J1(x)/x, the
// engine run on two reference integrands with independent references, and
// the six below/below and transmitted Sommerfeld integrals at batches of
// nodes (with the transmitted integrands pointwise).
// Functions are bound as their kernels are built; the module never claims a
// function that is not there.
#include "_accel_common.h"
#include "_branch_cut_inline.h"
#include "_contour_engine_inline.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>

// ===========================================================================
// Shared by the family's entry points: the Gauss-rule check, the engine
// settings check, and the reference integrands.

namespace qv568 {

// A caller's Gauss rule on [-1, 1]: two 1-D arrays of one non-zero length.
// On success gxp, gwp point at the nodes and weights and ng holds the length.
inline void gauss_view(const ArrF64 &gx, const ArrF64 &gw, const double *&gxp,
                       const double *&gwp, int &ng) {
    if (gx.ndim() != 1 || gw.ndim() != 1) fail("gx / gw must be 1-D");
    if (gx.shape(0) != gw.shape(0)) fail("gx and gw must have the same length");
    if (gx.shape(0) == 0) fail("empty Gauss rule");
    gxp = gx.data();
    gwp = gw.data();
    ng = static_cast<int>(gx.shape(0));
}

// The settings of one engine run, checked before the run starts.  A tolerance
// that is NaN or <= 0 accepts no head piece (0 only an exact zero), so every
// piece would bisect to the full depth: about 2^depth Gauss segments.  The
// depth itself needs no check: the engine never bisects deeper than
// qv_contour::QV_MAX_DEPTH levels.
inline void check_engine_settings(double rtol) {
    if (!(rtol > 0.0)) fail("rtol must be > 0");
}

// J0(lam rho) e^{-gamma h} lam/gamma, gamma = sqrt(lam^2 - k^2) (principal
// root): its contour integral is e^{-jkR}/R, R = sqrt(rho^2 + h^2).
struct SommIdentity {
    double rho;
    double h;
    cd k;

    void operator()(const cd &lam, cd *out) const noexcept {
        const cd gamma = std::sqrt(cmul_ieee(lam, lam) - cmul_ieee(k, k));
        cd j0, j1x;
        qv_contour::bessel_j0_j1x(cd(lam.real() * rho, lam.imag() * rho), j0, j1x);
        const cd e = std::exp(cd(-gamma.real() * h, -gamma.imag() * h));
        out[0] = cdiv_ieee(cmul_ieee(cmul_ieee(j0, e), lam), gamma);
    }
};

// A synthetic six-component integrand from the ingredients of the ground
// integrands: gm = sqrt(lam^2 - k_m^2) (principal root), e = exp(-gm h),
// x = lam rho, w = 1/(lam + gm + k_p), with J0(x) and J1(x)/x.
struct Synth6 {
    double rho;
    double h;
    double k_p;
    cd k_m;

    void operator()(const cd &lam, cd *out) const noexcept {
        const cd gm = std::sqrt(cmul_ieee(lam, lam) - cmul_ieee(k_m, k_m));
        const cd e = std::exp(cd(-gm.real() * h, -gm.imag() * h));
        const cd x(lam.real() * rho, lam.imag() * rho);
        cd b0, b1x;
        qv_contour::bessel_j0_j1x(x, b0, b1x);
        const cd w = cdiv_ieee(cd(1.0, 0.0), lam + gm + k_p);
        const cd l2 = cmul_ieee(lam, lam);
        const cd ew = cmul_ieee(e, w);
        const cd lew = cmul_ieee(lam, ew);
        const cd l2ew = cmul_ieee(l2, ew);
        const cd lgew = cmul_ieee(cmul_ieee(lam, gm), ew);
        out[0] = cmul_ieee(lew, b0);
        out[1] = cmul_ieee(l2ew, b1x - b0);
        out[2] = -cmul_ieee(cmul_ieee(lgew, x), b1x);  // -lam gm e w J1(x)
        out[3] = -cmul_ieee(l2ew, b1x);
        out[4] = cmul_ieee(ew, b0);
        out[5] = cmul_ieee(lgew, b0 + 2.0 * b1x);
    }
};

}  // namespace qv568

// ===========================================================================
// Complex Bessel values and the engine's reference integrands

namespace {

py::tuple bessel_j0_j1x_complex(const ArrC128 &x) {
    require(x.ndim() == 1, "x must be 1-D");
    const py::ssize_t n = x.shape(0);
    auto j0 = new_result_array<std::complex<double>>(n);
    auto j1x = new_result_array<std::complex<double>>(n);
    const cd *xp = x.data();
    cd *p0 = j0.mutable_data();
    cd *p1 = j1x.mutable_data();
    {
        GilRelease nogil;
        for (py::ssize_t i = 0; i < n; ++i) qv_contour::bessel_j0_j1x(xp[i], p0[i], p1[i]);
    }
    return py::make_tuple(j0, j1x);
}

py::tuple contour_engine_sommerfeld_identity(double rho, double h, double k_p, cd k_m,
                                             bool use_k_m, double rtol, int depth, double detour,
                                             const ArrF64 &gx, const ArrF64 &gw,
                                             int max_panels) {
    const double *gxp, *gwp;
    int ng;
    qv568::gauss_view(gx, gw, gxp, gwp, ng);
    qv568::check_engine_settings(rtol);
    cd value;
    qv_contour::ContourHealth hh;
    {
        GilRelease nogil;
        const qv568::SommIdentity f{rho, h, use_k_m ? k_m : cd(k_p, 0.0)};
        hh = qv_contour::run_contour<1>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng,
                                        max_panels, &value);
    }
    return py::make_tuple(value, hh.head_panels, hh.tail_panels, hh.converged, hh.accel);
}

py::tuple contour_engine_synth6(double rho, double h, double k_p, cd k_m, double rtol, int depth,
                                double detour, const ArrF64 &gx, const ArrF64 &gw,
                                int max_panels) {
    const double *gxp, *gwp;
    int ng;
    qv568::gauss_view(gx, gw, gxp, gwp, ng);
    qv568::check_engine_settings(rtol);
    auto values = new_result_array<std::complex<double>>(6);
    cd *out = values.mutable_data();
    qv_contour::ContourHealth hh;
    {
        GilRelease nogil;
        const qv568::Synth6 f{rho, h, k_p, k_m};
        hh = qv_contour::run_contour<6>(f, k_p, k_m, rho, h, rtol, depth, detour, gxp, gwp, ng,
                                        max_panels, out);
    }
    return py::make_tuple(values, hh.head_panels, hh.tail_panels, hh.converged, hh.accel);
}

void bind_contour_engine(py::module_ &m) {
    m.def("bessel_j0_j1x_complex", &bessel_j0_j1x_complex,
          "(J0(x), J1(x)/x) at COMPLEX x.\n\n"
          "Native counterpart of the package's _sommerfeld._bessel_j0_j1x, whose |x| < 1e-6\n"
          "series switch it shares.  Ascending series below |x| = 8, Miller's normalized\n"
          "downward recurrence to |x| = 25, Hankel P/Q asymptotics above.  Takes a 1-D complex\n"
          "array, returns two arrays of the same length.",
          py::arg("x"));
    m.def("contour_engine_sommerfeld_identity", &contour_engine_sommerfeld_identity,
          "An instantiation of the shared adaptive-contour engine (NC = 1) on the\n"
          "Sommerfeld-identity integrand J0(lam rho) e^{-gamma h} lam/gamma, whose contour\n"
          "integral is exactly e^{-jkR}/R with R = sqrt(rho^2 + h^2).\n\n"
          "use_k_m selects the wavenumber the integrand is built on (k_m when True, k_p\n"
          "otherwise); the head's a and branch-point marks always come from the (k_p, k_m)\n"
          "pair, as the package's _run_contour computes them.\n\n"
          "Returns (value, head_panels, tail_panels, converged, accel).",
          py::arg("rho"), py::arg("h"), py::arg("k_p"), py::arg("k_m"), py::arg("use_k_m"),
          py::arg("rtol"), py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("max_panels"));
    m.def("contour_engine_synth6", &contour_engine_synth6,
          "An instantiation of the shared adaptive-contour engine at NC = 6 on a synthetic vector\n"
          "integrand that also exists in the package's Python code, so that the NumPy engine and\n"
          "this one can be run on the same mathematics and compared.\n\n"
          "Returns (values (6,), head_panels, tail_panels, converged, accel), the same five\n"
          "things the package's _sommerfeld_below._run_contour returns.",
          py::arg("rho"), py::arg("h"), py::arg("k_p"), py::arg("k_m"), py::arg("rtol"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("max_panels"));
}

}  // namespace

// ===========================================================================
// Below/below six integrals on the contour engine

// What both six-integral batches share: the per-node result record, the
// spread of a coarse run against the fine one, the per-node driver over any
// six-component integrand, and the batch loop.

namespace qv568 {

// One node of a six-integral batch: the six values and the health of the fine
// run, and the self-convergence spread (-1.0 when no coarse run was made).
struct SixNodeResult {
    cd val[6];
    std::int32_t head_panels;
    std::int32_t tail_panels;
    bool converged;
    bool accel;
    double selfconv;
};

// Largest componentwise relative difference of the coarse values against the
// fine ones, each measured against max(|fine|, 1e-300).  A NaN ratio makes the
// spread NaN: a node whose values cannot be compared must not report
// agreement.
inline double six_spread(const cd *fine, const cd *coarse) noexcept {
    double worst = 0.0;
    for (int c = 0; c < 6; ++c) {
        const double rel = std::abs(fine[c] - coarse[c]) / std::max(std::abs(fine[c]), 1e-300);
        if (std::isnan(rel)) return std::numeric_limits<double>::quiet_NaN();
        if (rel > worst) worst = rel;
    }
    return worst;
}

// One node: the fine run into r (values and health), then, when selfconv is
// set, the coarse run with its own settings and the same panel budget, which
// feeds the spread alone.  `decay` is the tail's decay length.
template <class F>
void six_node(const F &f, double k_p, const cd &k_m, double rho, double decay, double rtol_fine,
              int depth, double detour, const double *gx, const double *gw, int ng,
              bool selfconv, double rtol_coarse, int depth_coarse, double detour_coarse,
              const double *gxc, const double *gwc, int ngc, int max_panels,
              SixNodeResult &r) noexcept {
    const qv_contour::ContourHealth hh = qv_contour::run_contour<6>(
        f, k_p, k_m, rho, decay, rtol_fine, depth, detour, gx, gw, ng, max_panels, r.val);
    r.head_panels = hh.head_panels;
    r.tail_panels = hh.tail_panels;
    r.converged = hh.converged;
    r.accel = hh.accel;
    r.selfconv = -1.0;
    if (!selfconv) return;
    cd coarse[6];
    qv_contour::run_contour<6>(f, k_p, k_m, rho, decay, rtol_coarse, depth_coarse,
                               detour_coarse, gxc, gwc, ngc, max_panels, coarse);
    r.selfconv = six_spread(r.val, coarse);
}

// A caller's engine settings for a batch: both Gauss rules (the coarse one is
// checked even when no coarse run is made), then the tolerances of the runs
// that will be made.
struct SixRules {
    const double *gx, *gw, *gxc, *gwc;
    int ng, ngc;
};

inline SixRules six_rules(const ArrF64 &gx, const ArrF64 &gw, const ArrF64 &gxc,
                          const ArrF64 &gwc, double rtol_fine, bool selfconv,
                          double rtol_coarse) {
    SixRules rules{};
    gauss_view(gx, gw, rules.gx, rules.gw, rules.ng);
    gauss_view(gxc, gwc, rules.gxc, rules.gwc, rules.ngc);
    check_engine_settings(rtol_fine);
    if (selfconv) check_engine_settings(rtol_coarse);
    return rules;
}

// The batch: six result arrays for n nodes, then node(i, r) for every node on
// the OpenMP team (dynamic schedule, chunks of one) with the interpreter lock
// released, each record written into its own row and elements.
template <class Node>
py::tuple six_batch(std::int64_t n, const Node &node) {
    auto vals = new_result_array<std::complex<double>>(n, 6);
    auto tail = new_result_array<std::int32_t>(n);
    auto head = new_result_array<std::int32_t>(n);
    auto conv = new_result_array<bool>(n);
    auto accel = new_result_array<bool>(n);
    auto sconv = new_result_array<double>(n);
    cd *pv = vals.mutable_data();
    std::int32_t *pt = tail.mutable_data();
    std::int32_t *ph = head.mutable_data();
    bool *pc = conv.mutable_data();
    bool *pa = accel.mutable_data();
    double *ps = sconv.mutable_data();
    {
        GilRelease nogil;
        parallel_for(
            n,
            [&](std::int64_t i) {
                SixNodeResult r;
                node(i, r);
                for (int c = 0; c < 6; ++c) pv[6 * i + c] = r.val[c];
                pt[i] = r.tail_panels;
                ph[i] = r.head_panels;
                pc[i] = r.converged;
                pa[i] = r.accel;
                ps[i] = r.selfconv;
            },
            Schedule::Dynamic);
    }
    return py::make_tuple(vals, tail, head, conv, accel, sconv);
}

}  // namespace qv568

namespace qv568_below {

// j = 0 + 1j, for the phase factors of the below-ground projection.
constexpr cd QV_BJ{0.0, 1.0};

// The two difference terms of the below/below integrands, with k1 the
// free-space and k2 the lower-medium wavenumber, g1, g2 their branch-cut roots
// and D = (k1^2 + k2^2) g2:
//   d1 = 2/(g1 + g2) - 2 k2^2/D,   d2 = 2/(k2^2 g1 + k1^2 g2) - 2/D.
// g2 is returned too.
inline void d12(const cd &lam, const cd &k1, const cd &k2, cd &d1, cd &d2, cd &g2) noexcept {
    const cd g1 = qv_branch::gamma_cut(lam, k1);
    g2 = qv_branch::gamma_cut(lam, k2);
    const cd k1s = cmul_ieee(k1, k1);
    const cd k2s = cmul_ieee(k2, k2);
    const cd D = cmul_ieee(k1s + k2s, g2);
    d1 = cdiv_ieee(cd(2.0, 0.0), g1 + g2) - cdiv_ieee(2.0 * k2s, D);
    d2 = cdiv_ieee(cd(2.0, 0.0), cmul_ieee(k2s, g1) + cmul_ieee(k1s, g2)) -
         cdiv_ieee(cd(2.0, 0.0), D);
}

// The six below/below lambda-integrands, source and observer both in the lower
// medium: with g_m the lower medium's root, e = exp(-g_m h), x = lam rho and
// common = e d2,
//   [lam^3 common (J1/x - J0), lam g_m^2 common J0, -lam^2 g_m common J1(x),
//    -lam^3 common J1/x, lam common J0, lam e d1 J0].
struct SixBelow {
    double rho;
    double h;
    cd k_p;
    cd k_m;

    // Flattened: the branch-cut roots, quotients and Bessel pair inline into
    // the one evaluation (some 8 % of a node's time in calls otherwise).
    __attribute__((flatten)) void operator()(const cd &lam, cd *out) const noexcept {
        cd d1, d2, g_m;
        d12(lam, k_p, k_m, d1, d2, g_m);
        const cd e = std::exp(cd(-g_m.real() * h, -g_m.imag() * h));
        const cd x(lam.real() * rho, lam.imag() * rho);
        cd b0(0.0, 0.0), b1x(0.0, 0.0);
        qv_contour::bessel_j0_j1x(x, b0, b1x);
        const cd l2 = cmul_ieee(lam, lam);
        const cd l3 = cmul_ieee(l2, lam);
        const cd common = cmul_ieee(e, d2);
        const cd cg = cmul_ieee(common, g_m);
        out[0] = cmul_ieee(l3, cmul_ieee(common, b1x - b0));
        out[1] = cmul_ieee(lam, cmul_ieee(b0, cmul_ieee(cg, g_m)));
        out[2] = -cmul_ieee(l2, cmul_ieee(cg, cmul_ieee(b1x, x)));
        out[3] = -cmul_ieee(l3, cmul_ieee(common, b1x));
        out[4] = cmul_ieee(cmul_ieee(common, b0), lam);
        out[5] = cmul_ieee(cmul_ieee(b0, cmul_ieee(e, d1)), lam);
    }
};

using SixResult = qv568::SixNodeResult;

// One node (rho, h): h is also the tail's decay length.
inline void six_below_one(double rho, double h, double k_p, const cd &k_m, double rtol_fine,
                          int depth, double detour, const double *gx, const double *gw, int ng,
                          bool selfconv, double rtol_coarse, int depth_coarse,
                          double detour_coarse, const double *gxc, const double *gwc, int ngc,
                          int max_panels, SixResult &r) noexcept {
    const SixBelow f{rho, h, cd(k_p, 0.0), k_m};
    qv568::six_node(f, k_p, k_m, rho, h, rtol_fine, depth, detour, gx, gw, ng, selfconv,
                    rtol_coarse, depth_coarse, detour_coarse, gxc, gwc, ngc, max_panels, r);
}

}  // namespace qv568_below

namespace {

py::tuple below_six_integrals_batch(double k_p, cd k_m, const ArrF64 &rho, const ArrF64 &h,
                                    double rtol_fine, int depth, double detour,
                                    const ArrF64 &gx, const ArrF64 &gw, bool selfconv,
                                    double rtol_coarse, int depth_coarse, double detour_coarse,
                                    const ArrF64 &gxc, const ArrF64 &gwc, int max_panels) {
    const auto rv = rho.unchecked<1>();
    const auto hv = h.unchecked<1>();
    const std::int64_t n = rv.shape(0);
    if (hv.shape(0) != n) throw std::invalid_argument("rho and h must have the same length");
    const qv568::SixRules g =
        qv568::six_rules(gx, gw, gxc, gwc, rtol_fine, selfconv, rtol_coarse);
    const double *rp = rho.data();
    const double *hp = h.data();
    return qv568::six_batch(n, [&](std::int64_t i, qv568::SixNodeResult &r) {
        qv568_below::six_below_one(rp[i], hp[i], k_p, k_m, rtol_fine, depth, detour, g.gx, g.gw,
                                   g.ng, selfconv, rtol_coarse, depth_coarse, detour_coarse,
                                   g.gxc, g.gwc, g.ngc, max_panels, r);
    });
}

void bind_below_batch(py::module_ &m) {
    m.def("below_six_integrals_batch", &below_six_integrals_batch,
          "The six below/below lambda-integrals at each (rho[i], h[i]): the native twin of the\n"
          "Python-side _six_integrals_below of _sommerfeld_below, on the shared contour engine,\n"
          "OpenMP across nodes with the GIL released.\n\n"
          "k_p is the free-space wavenumber (real) and k_m the in-medium one (complex,\n"
          "Im <= 0), both passed in already derived so that the choice of branch stays on the\n"
          "Python side (k_medium).  selfconv additionally runs the coarse machine and reports\n"
          "the componentwise relative spread.\n\n"
          "Returns (values (n, 6), tail_panels, head_panels, converged, accelerated,\n"
          "selfconv), the last being -1.0 where the coarse machine was not run.",
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("h"), py::arg("rtol_fine"),
          py::arg("depth"), py::arg("detour"), py::arg("gx"), py::arg("gw"),
          py::arg("selfconv"), py::arg("rtol_coarse"), py::arg("depth_coarse"),
          py::arg("detour_coarse"), py::arg("gxc"), py::arg("gwc"), py::arg("max_panels"));
}

}  // namespace

// ===========================================================================
// Below-ground remainder projection
//
// Both points of a pair below the ground plane: the remainder tables of the
// below/below field on the region grid of the above-ground projection, looked
// up at the pair's image geometry (the two depths added), multiplied by the
// two-leg factor exp(-j (k_p rho + k_m hh))/R1 and projected on both
// tangents.  Besides the table the call returns the extremes of the query
// geometry before any clipping, for the caller's own range checks.

// reg_vals arrives as a sequence of complex arrays (std::vector casting).
#include <pybind11/stl.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "_accel_somm_proj_inline.h"

namespace qv568 {

// Running extremes of the query geometry: a value that is not a number never
// replaces the running one (every comparison with it fails); infinite values
// do enter.
inline void keep_max(double &run, double v) noexcept {
    if (run < v) run = v;
}
inline void keep_min(double &run, double v) noexcept {
    if (v < run) run = v;
}

// The two-leg factor exp(-j (k_p l_p + k_m l_m))/r of a path with l_p in the
// upper medium (real k_p) and l_m in the lower one (complex k_m, Im k_m <= 0:
// modulus exp(Im(k_m) l_m)/r); j is QV_BJ, negated before the product.
inline cd two_leg(double k_p, const cd &k_m, double l_p, double l_m, double r) noexcept {
    const cd path(k_p * l_p + k_m.real() * l_m, k_m.imag() * l_m);
    const cd e = std::exp(cmul_ieee(-qv568_below::QV_BJ, path));
    return cd(e.real() / r, e.imag() / r);
}

}  // namespace qv568

namespace qv568_below {

using somm_proj::GridView;

// Region of a lookup at the clipped distance r1c and the clamped angle theta:
// (theta > th_split) + (r1c > r_break ? (r1c <= r_near ? 2 : far) : 0), where
// the far zone is region 4 with 6 tables.  With 4 tables r_near is r1_max,
// which r1c never exceeds unless a limit or the distance is NaN; such a
// lookup takes the middle zone, so the index always names a table present.
inline int region_below(const GridView &G, double r1c, double theta) noexcept {
    const int odd = theta > G.th_split ? 1 : 0;
    if (!(r1c > G.r_break)) return odd;
    return (r1c <= G.r_near ? 2 : G.far_base) + odd;
}

// One (observer, source) pair: the region's four surfaces at the clipped R1
// and the theta clamped to [th_min, pi/2], the two-leg factor with the true
// R1, and the field of a unit source along the split source tangent projected
// on the observer tangent.  r1_out and th_out receive the pair's unclipped R1
// and unclamped theta.
inline cd proj_one_below(const GridView &G, double th_min, double ground_z, double k_p,
                         const cd &k_m, double ox, double oy, double oz, double tox, double toy,
                         double toz, double sx, double sy, double sz, double sux, double suy,
                         double sthsrc, double stzsrc, double &r1_out, double &th_out) noexcept {
    const double dx = ox - sx, dy = oy - sy;
    const double rho = std::hypot(dx, dy);
    const double hh = (ground_z - oz) + (ground_z - sz);
    // the sum of squares rounded once, whatever the compiler contracts: the
    // reported extreme is this r1 exactly
    const double r1 = std::sqrt(std::fma(rho, rho, hh * hh));

    const double th_raw = std::atan2(hh, rho);
    const double theta = th_raw < th_min ? th_min : (th_raw < G.half_pi ? th_raw : G.half_pi);
    const double r1c = r1 < G.r1_max ? r1 : G.r1_max;

    const int reg = region_below(G, r1c, theta);
    cd surf[4];
    somm_proj::interp_surfaces(G, reg, (r1c - G.rr0[reg]) / G.rdr[reg],
                               (theta - G.rth0[reg]) / G.rdth[reg], surf);

    const cd g = qv568::two_leg(k_p, k_m, rho, hh, r1);

    double dhx, dhy;
    if (rho > G.tiny) {
        const double inv_rho = 1.0 / rho;
        dhx = dx * inv_rho;
        dhy = dy * inv_rho;
    } else {
        dhx = sux;
        dhy = suy;
    }
    r1_out = r1;
    th_out = th_raw;
    return somm_proj::project_split_source(g, surf[0], surf[1], surf[2], surf[3], dhx, dhy, tox,
                                           toy, toz, sux, suy, sthsrc, stzsrc);
}

}  // namespace qv568_below

namespace {

using RegionTables = std::vector<ArrC128>;

// Scratch of a call: a fresh double array of n entries (size checked like a
// result array's), freed with the call.
py::array_t<double> scratch_doubles(std::int64_t n) { return new_result_array<double>(n); }

// The point and tangent arrays of a pair projection, in argument order: each
// 2-D (the array view's rank error), each with 3 columns (else `shape_msg`),
// the points and tangents of each side with as many rows.
void point_pairs(const ArrF64 &a, const ArrF64 &ta, const ArrF64 &b, const ArrF64 &tb,
                 const char *shape_msg) {
    a.unchecked<2>();
    ta.unchecked<2>();
    b.unchecked<2>();
    tb.unchecked<2>();
    require(a.shape(1) == 3 && ta.shape(1) == 3 && b.shape(1) == 3 && tb.shape(1) == 3,
            shape_msg);
    require(a.shape(0) == ta.shape(0) && b.shape(0) == tb.shape(0),
            "points and tangents must have matching length");
}

py::tuple remainder_field_proj_batch_below(const ArrF64 &obs, const ArrF64 &t_obs,
                                           const ArrF64 &src, const ArrF64 &t_src,
                                           double ground_z, double k_p, cd k_m, double th_min,
                                           double r1_max, double r_break, double th_split,
                                           double r_near, const ArrF64 &reg_r0,
                                           const ArrF64 &reg_dr, const ArrF64 &reg_th0,
                                           const ArrF64 &reg_dth, const RegionTables &reg_vals) {
    point_pairs(obs, t_obs, src, t_src, "obs/src/tangent arrays must have shape (*, 3)");
    const std::int64_t M = obs.shape(0), S = src.shape(0);
    const auto r0 = reg_r0.unchecked<1>();
    const auto dr = reg_dr.unchecked<1>();
    const auto th0 = reg_th0.unchecked<1>();
    const auto dth = reg_dth.unchecked<1>();
    const somm_proj::GridView G =
        somm_proj::build_grid_view(r1_max, r_break, th_split, r_near, r0, dr, th0, dth, reg_vals);

    auto out = new_result_array<cd>(M, S);
    const cd km = k_m;
    auto per_source = scratch_doubles(7 * S);
    const std::int64_t n_rows = std::max<std::int64_t>(M, 1);
    auto extremes = scratch_doubles(3 * n_rows);
    const somm_proj::SourceTables st(per_source.mutable_data(), S);
    double *row_r1 = extremes.mutable_data(), *row_thlo = row_r1 + n_rows,
           *row_thhi = row_thlo + n_rows;
    std::fill(row_r1, row_r1 + n_rows, 0.0);
    std::fill(row_thlo, row_thlo + n_rows, G.half_pi);
    std::fill(row_thhi, row_thhi + n_rows, 0.0);
    cd *res = out.mutable_data();
    const double *po = obs.data(), *pto = t_obs.data(), *ps = src.data(), *pts = t_src.data();
    {
        GilRelease nogil;
        first_touch(res, M * S * static_cast<std::int64_t>(sizeof(cd)));
        st.fill(ps, pts, S);
        parallel_for(M, [&](std::int64_t m) {
            const double ox = po[3 * m], oy = po[3 * m + 1], oz = po[3 * m + 2];
            const double tox = pto[3 * m], toy = pto[3 * m + 1], toz = pto[3 * m + 2];
            cd *row = res + m * S;
            double rmax = 0.0, tlo = G.half_pi, thi = 0.0;
            for (std::int64_t n = 0; n < S; ++n) {
                double r1q, thq;
                row[n] = qv568_below::proj_one_below(
                    G, th_min, ground_z, k_p, km, ox, oy, oz, tox, toy, toz, st.sx[n], st.sy[n],
                    st.sz[n], st.split.ux[n], st.split.uy[n], st.split.th[n], st.split.tz[n], r1q,
                    thq);
                qv568::keep_max(rmax, r1q);
                qv568::keep_min(tlo, thq);
                qv568::keep_max(thi, thq);
            }
            row_r1[m] = rmax;
            row_thlo[m] = tlo;
            row_thhi[m] = thi;
        });
    }
    double mx_r1 = 0.0, mn_th = G.half_pi, mx_th = 0.0;
    for (std::int64_t m = 0; m < M; ++m) {
        qv568::keep_max(mx_r1, row_r1[m]);
        qv568::keep_min(mn_th, row_thlo[m]);
        qv568::keep_max(mx_th, row_thhi[m]);
    }
    return py::make_tuple(out, mx_r1, mn_th, mx_th);
}

void bind_below_projection(py::module_ &m) {
    m.def("remainder_field_proj_batch_below", &remainder_field_proj_batch_below,
          "Complex-wavenumber twin of remainder_field_proj_batch, whose wavenumber is real and\n"
          "whose divide-out depends on R1 alone.\n\n"
          "Same grid flattening after (ground_z, k_p, k_m, th_min); hh is the two depths added "
          "and g is divide_out_below's two-leg blend. Returns ((M, S) complex, max R1, min "
          "theta, max theta) \u2014 the query extremes so the caller can let "
          "SommerfeldGridBelow.eval raise the refusals in its own words.",
          py::arg("obs"), py::arg("t_obs"), py::arg("src"), py::arg("t_src"), py::arg("ground_z"),
          py::arg("k_p"), py::arg("k_m"), py::arg("th_min"), py::arg("r1_max"),
          py::arg("r_break"), py::arg("th_split"), py::arg("r_near"), py::arg("reg_r0"),
          py::arg("reg_dr"), py::arg("reg_th0"), py::arg("reg_dth"), py::arg("reg_vals"));
}

}  // namespace

// ===========================================================================
// Transmitted integrand and six integrals on the contour engine

namespace qv568_trans {

// The six transmitted lambda-integrands: one point in the upper medium (real
// k_p), one in the lower medium (k_m), g_p and g_m the two media's branch-cut
// roots.  Product form (swap false): exponent q = -z g_p - |zp| g_m, with z
// used with its sign, and derivative factors d_z = -g_p, d_zp = g_m.  Its
// above-to-below twin (swap true): q = -|z| g_m - |zp| g_p, d_z = g_m,
// d_zp = -g_p.  With E = exp(q), D_TM = k_p^2 g_m + k_m^2 g_p and
// D_TE = g_p + g_m, the TM and TE factors are 2 lam E/D_TM and 2 lam E/D_TE,
// and the outputs
//   [d_z (-lam J1) TM, lam^2 J0 TM, lam^2 (J1/x - J0) TM, -lam^2 (J1/x) TM,
//    d_zp (-lam J1) TM, J0 TE],   x = lam rho.
// Index 1 multiplies by lam^2 itself (gamma^2 + k^2 loses digits near 0).
struct SixTransmitted {
    double rho;
    double z;
    double zp;
    double k_p;
    cd k_m;
    bool swap;

    // Flattened like SixBelow's evaluation.
    __attribute__((flatten)) void operator()(const cd &lam, cd *out) const noexcept {
        const cd g_p = qv_branch::gamma_cut(lam, cd(k_p, 0.0));
        const cd g_m = qv_branch::gamma_cut(lam, k_m);
        const double azp = std::fabs(zp);
        // q = c_p g_p + c_m g_m in one expression for both forms, so that the
        // twin's exponent is the product form's bit for bit when z >= 0.
        const double c_p = swap ? -azp : -z;
        const double c_m = swap ? -std::fabs(z) : -azp;
        const cd q(c_p * g_p.real() + c_m * g_m.real(), c_p * g_p.imag() + c_m * g_m.imag());
        const cd d_z = swap ? g_m : -g_p;
        const cd d_zp = swap ? -g_p : g_m;
        const cd E = std::exp(q);
        const cd e = cmul_ieee(cd(2.0 * E.real(), 2.0 * E.imag()), lam);
        const cd d_tm =
            cd(k_p * k_p * g_m.real(), k_p * k_p * g_m.imag()) + cmul_ieee(cmul_ieee(k_m, k_m), g_p);
        const cd tm = cdiv_ieee(e, d_tm);
        const cd te = cdiv_ieee(e, g_p + g_m);
        const cd x(lam.real() * rho, lam.imag() * rho);
        cd b0, b1x;
        qv_contour::bessel_j0_j1x(x, b0, b1x);
        const cd j1 = cmul_ieee(x, b1x);
        const cd p = cmul_ieee(-cmul_ieee(lam, j1), tm);  // (-lam J1) TM
        const cd l2tm = cmul_ieee(cmul_ieee(lam, lam), tm);
        out[0] = cmul_ieee(d_z, p);
        out[1] = cmul_ieee(l2tm, b0);
        out[2] = cmul_ieee(l2tm, b1x - b0);
        out[3] = -cmul_ieee(l2tm, b1x);
        out[4] = cmul_ieee(d_zp, p);
        out[5] = cmul_ieee(b0, te);
    }
};

using SixResultT = qv568::SixNodeResult;

// One node (rho, z, zp): the tail's decay length is |zp| + |z|.
inline void six_transmitted_one(double rho, double z, double zp, double k_p, const cd &k_m,
                                bool swap, double rtol_fine, int depth, double detour,
                                const double *gx, const double *gw, int ng, bool selfconv,
                                double rtol_coarse, int depth_coarse, double detour_coarse,
                                const double *gxc, const double *gwc, int ngc, int max_panels,
                                SixResultT &r) noexcept {
    const SixTransmitted f{rho, z, zp, k_p, k_m, swap};
    const double h_decay = std::fabs(zp) + std::fabs(z);
    qv568::six_node(f, k_p, k_m, rho, h_decay, rtol_fine, depth, detour, gx, gw, ng, selfconv,
                    rtol_coarse, depth_coarse, detour_coarse, gxc, gwc, ngc, max_panels, r);
}

}  // namespace qv568_trans

namespace {

py::array_t<std::complex<double>> transmitted_integrand_six(const ArrC128 &lam, double rho,
                                                            double z, double zp, double k_p,
                                                            cd k_m, bool swap) {
    require(lam.ndim() == 1, "lam must be 1-D");
    const py::ssize_t n = lam.shape(0);
    auto result = new_result_array<std::complex<double>>(n, 6);
    const cd *lp = lam.data();
    cd *out = result.mutable_data();
    {
        GilRelease nogil;
        const qv568_trans::SixTransmitted f{rho, z, zp, k_p, k_m, swap};
        for (py::ssize_t i = 0; i < n; ++i) f(lp[i], out + 6 * i);
    }
    return result;
}

py::tuple transmitted_six_integrals_batch(double k_p, cd k_m, const ArrF64 &rho, const ArrF64 &z,
                                          const ArrF64 &zp, bool swap, double rtol_fine,
                                          int depth, double detour, const ArrF64 &gx,
                                          const ArrF64 &gw, bool selfconv, double rtol_coarse,
                                          int depth_coarse, double detour_coarse,
                                          const ArrF64 &gxc, const ArrF64 &gwc, int max_panels) {
    const auto rv = rho.unchecked<1>();
    const auto zv = z.unchecked<1>();
    const auto zpv = zp.unchecked<1>();
    const std::int64_t n = rv.shape(0);
    if (zv.shape(0) != n || zpv.shape(0) != n)
        throw std::invalid_argument("rho, z and zp must have the same length");
    const qv568::SixRules g =
        qv568::six_rules(gx, gw, gxc, gwc, rtol_fine, selfconv, rtol_coarse);
    const double *rp = rho.data();
    const double *zq = z.data();
    const double *zpq = zp.data();
    return qv568::six_batch(n, [&](std::int64_t i, qv568::SixNodeResult &r) {
        qv568_trans::six_transmitted_one(rp[i], zq[i], zpq[i], k_p, k_m, swap, rtol_fine, depth,
                                         detour, g.gx, g.gw, g.ng, selfconv, rtol_coarse,
                                         depth_coarse, detour_coarse, g.gxc, g.gwc, g.ngc,
                                         max_panels, r);
    });
}

void bind_transmitted(py::module_ &m) {
    m.def("transmitted_integrand_six", &transmitted_integrand_six,
          "The six transmitted lambda-integrands POINTWISE at complex lam: the native\n"
          "counterpart of the package's Python function\n"
          "_sommerfeld_transmitted._integrand_six_transmitted, stacked (n, 6) in that\n"
          "function's order.\n\n"
          "It is on no product path.  It exists so that two alterations of the integrands that\n"
          "integrated values cannot reveal (index 1 written with gamma^2 + k^2 instead of\n"
          "lam^2, and index 4 collapsed onto index 0) can be read at chosen lam.",
          py::arg("lam"), py::arg("rho"), py::arg("z"), py::arg("zp"), py::arg("k_p"),
          py::arg("k_m"), py::arg("swap") = false);
    m.def("transmitted_six_integrals_batch", &transmitted_six_integrals_batch,
          "The six transmitted lambda-integrals at each (rho[i], z[i], zp[i]): the native twin\n"
          "of the Python-side _integrand_six_transmitted of _sommerfeld_transmitted under the\n"
          "driver _six_integrals_transmitted, on the shared contour engine, OpenMP across\n"
          "nodes with the GIL released.\n\n"
          "k_p is the free-space wavenumber (real) and k_m the in-medium one (complex,\n"
          "Im <= 0), both passed in already derived so that the choice of branch stays on the\n"
          "Python side (k_medium).  selfconv additionally runs the coarse machine and reports\n"
          "the componentwise relative spread.  swap builds the above->below twin (the\n"
          "reciprocity gate, not the product path).  The tail's decay length is |zp| + |z|.\n\n"
          "Returns (values (n, 6), tail_panels, head_panels, converged, accelerated,\n"
          "selfconv), the last being -1.0 where the coarse machine was not run.  converged is\n"
          "contract, not decoration: a truncated transmitted tail was measured 4.5e+3 relative\n"
          "wrong, so a caller must tally it.",
          py::arg("k_p"), py::arg("k_m"), py::arg("rho"), py::arg("z"), py::arg("zp"),
          py::arg("swap"), py::arg("rtol_fine"), py::arg("depth"), py::arg("detour"),
          py::arg("gx"), py::arg("gw"), py::arg("selfconv"), py::arg("rtol_coarse"),
          py::arg("depth_coarse"), py::arg("detour_coarse"), py::arg("gxc"), py::arg("gwc"),
          py::arg("max_panels"));
}

}  // namespace

// ===========================================================================
// Transmitted field projection
//
// One point of each pair above the ground plane, the other below it: five
// remainder surfaces of the transmitted field on one uniform (ln R, theta)
// lattice per rung of a ladder in ln |z'| (a single (n_zp, 5, n_r, n_th)
// array), interpolated at the pair, multiplied by the two-leg factor
// exp(-j (k_p rr + k_m depth))/rr and projected on both tangents.  The
// geometry is always taken in role order (above point, below point); with
// `transposed` the below point is the observer, and TrhoV and TzH exchange
// roles, which transposes the pair's dyad.  Outside the lattice only theta is
// clamped: R and |z'| are extrapolated with the end stencils.

namespace qv568_trans {

// The transmitted grid, as the lookups read it.  It points into the caller's
// converted array and owns nothing.
struct TGridView {
    const cd *vals;                  // (n_zp, 5, n_r, n_th), row-major
    std::int64_t n_zp, n_r, n_th;    // rungs, ln R points, theta points
    double lnr0, dlnr;               // ln R axis
    double th0, dth;                 // theta axis
    double lnz0, dlnz;               // ln |z'| axis of the rungs
    double tiny;                     // horizontal distance with no direction of its own
    double half_pi;                  // upper clamp of theta
};

// The rung stencil of the depth azp: first rung k0 and cubic weights wz on
// the ln |z'| ladder (a single rung: rung 0, weight 1, the depth unused).  It
// depends on the below point alone, so a call computes it once per below
// point.
inline void rung_stencil(const TGridView &G, double azp, std::int64_t &k0, double wz[4]) noexcept {
    if (G.n_zp == 1) {
        k0 = 0;
        wz[0] = 1.0;
        wz[1] = wz[2] = wz[3] = 0.0;
        return;
    }
    const double fz = (std::log(std::max(azp, 1e-300)) - G.lnz0) / G.dlnz;
    k0 = somm_proj::stencil_start(fz, G.n_zp);
    somm_proj::lagrange4(fz - static_cast<double>(k0), wz);
}

// The five surfaces at the lookup distance R and angle theta on the rung
// stencil (k0, wz) of the depth: per surface and rung the 4 x 4 stencil
// (inner sum over theta, then over ln R), then the rungs' cubic in ln |z'|
// when the ladder has more than one rung.
inline void tgrid_eval(const TGridView &G, double R, double theta, std::int64_t k0,
                       const double wz[4], cd surf[5]) noexcept {
    const double fr = (std::log(std::max(R, 1e-300)) - G.lnr0) / G.dlnr;
    const std::int64_t i0 = somm_proj::stencil_start(fr, G.n_r);
    double wr[4];
    somm_proj::lagrange4(fr - static_cast<double>(i0), wr);
    const double thc = theta < 0.0 ? 0.0 : (theta < G.half_pi ? theta : G.half_pi);
    const double ft = (thc - G.th0) / G.dth;
    const std::int64_t j0 = somm_proj::stencil_start(ft, G.n_th);
    double wt[4];
    somm_proj::lagrange4(ft - static_cast<double>(j0), wt);

    const std::int64_t plane = G.n_r * G.n_th;
    const double *base = reinterpret_cast<const double *>(G.vals + i0 * G.n_th + j0);
    const int n_rungs = G.n_zp == 1 ? 1 : 4;
    for (int s = 0; s < 5; ++s) {
        double acc_re = 0.0, acc_im = 0.0;
        for (int k = 0; k < n_rungs; ++k) {
            const double *vs = base + 2 * ((k0 + k) * 5 + s) * plane;
            double st_re = 0.0, st_im = 0.0;
            for (int i = 0; i < 4; ++i) {
                const double *v = vs + 2 * i * G.n_th;
                double in_re = 0.0, in_im = 0.0;
                for (int j = 0; j < 4; ++j) {
                    in_re += wt[j] * v[2 * j];
                    in_im += wt[j] * v[2 * j + 1];
                }
                st_re += wr[i] * in_re;
                st_im += wr[i] * in_im;
            }
            if (n_rungs == 1) {
                acc_re = st_re;
                acc_im = st_im;
            } else {
                acc_re += wz[k] * st_re;
                acc_im += wz[k] * st_im;
            }
        }
        surf[s] = cd(acc_re, acc_im);
    }
}

// One (above, below) pair: the lookup at the above point's R and theta about
// the below point's horizontal position, on the depth's rung stencil, the
// two-leg factor over the straight distance rr, the field of a unit source
// along ts (used as passed) in the (rho, phi, z) frame of the horizontal
// direction from the below point towards the above point, dotted with to.
// r_out, th_out and zp_out receive the pair's R, unclamped theta and signed
// depth.
inline cd proj_one_transmitted(const TGridView &G, double ground_z, double k_p, const cd &k_m,
                               double ax, double ay, double az, double bx, double by, double bz,
                               const double *to, const double *ts, bool transposed,
                               std::int64_t k0, const double wz[4], double &r_out,
                               double &th_out, double &zp_out) noexcept {
    const double z = az - ground_z;
    const double depth = ground_z - bz;
    const double dx = ax - bx, dy = ay - by;
    const double rho = std::hypot(dx, dy);
    const double r_obs = std::hypot(rho, z);
    const double theta = std::atan2(z, rho);

    cd surf[5];
    tgrid_eval(G, r_obs, theta, k0, wz, surf);
    const cd TrhoV = transposed ? surf[4] : surf[0];
    const cd TzV = surf[1], TrhoH = surf[2], TphiH = surf[3];
    const cd TzH = transposed ? surf[0] : surf[4];

    const double dz = z + depth;
    const double rr = std::sqrt(rho * rho + dz * dz);
    const cd g = qv568::two_leg(k_p, k_m, rr, depth, rr);

    double dhx = 1.0, dhy = 0.0;
    if (rho > G.tiny) {
        const double inv_rho = 1.0 / rho;
        dhx = dx * inv_rho;
        dhy = dy * inv_rho;
    }
    const double cph = ts[0] * dhx + ts[1] * dhy;
    const double sph = ts[0] * dhy - ts[1] * dhx;
    const double pz = ts[2];
    const cd e_rho = cmul_ieee(g, TrhoV * pz + TrhoH * cph);
    const cd e_z = cmul_ieee(g, TzV * pz + TzH * cph);
    const cd e_phi = cmul_ieee(g, TphiH * sph);

    r_out = r_obs;
    th_out = theta;
    zp_out = depth;
    return to[0] * (e_rho * dhx - e_phi * dhy) + to[1] * (e_rho * dhy + e_phi * dhx) +
           to[2] * e_z;
}

}  // namespace qv568_trans

namespace {

py::tuple transmitted_field_proj_batch(const ArrF64 &above, const ArrF64 &t_above,
                                       const ArrF64 &below, const ArrF64 &t_below,
                                       double ground_z, double k_p, cd k_m, bool transposed,
                                       double lnr0, double dlnr, double th0, double dth,
                                       double lnz0, double dlnz, double r_max,
                                       const ArrC128 &grid_vals) {
    point_pairs(above, t_above, below, t_below, "point/tangent arrays must have shape (*, 3)");
    const std::int64_t A = above.shape(0), B = below.shape(0);
    grid_vals.unchecked<4>();
    require(grid_vals.shape(1) == 5, "the transmitted grid must have five surfaces per rung");
    const std::int64_t n_zp = grid_vals.shape(0), n_r = grid_vals.shape(2),
                       n_th = grid_vals.shape(3);
    require(n_r > 3 && n_th > 3 && (n_zp == 1 || n_zp > 3),
            "the transmitted grid is too small for a cubic");
    const qv568_trans::TGridView G{grid_vals.data(), n_zp, n_r, n_th, lnr0, dlnr, th0, dth,
                                   lnz0, dlnz, r_max * 1e-12, 1.5707963267948966};

    auto out = new_result_array<cd>(A, B);
    const cd km = k_m;
    const std::int64_t n_rows = std::max<std::int64_t>(A, 1);
    auto extremes = scratch_doubles(6 * n_rows);
    double *row_rlo = extremes.mutable_data(), *row_rhi = row_rlo + n_rows,
           *row_thlo = row_rhi + n_rows, *row_thhi = row_thlo + n_rows,
           *row_zlo = row_thhi + n_rows, *row_zhi = row_zlo + n_rows;
    const double inf = std::numeric_limits<double>::infinity();
    std::fill(row_rlo, row_rlo + n_rows, inf);
    std::fill(row_rhi, row_rhi + n_rows, 0.0);
    std::fill(row_thlo, row_thlo + n_rows, G.half_pi);
    std::fill(row_thhi, row_thhi + n_rows, 0.0);
    std::fill(row_zlo, row_zlo + n_rows, inf);
    std::fill(row_zhi, row_zhi + n_rows, 0.0);
    // the rung stencil of every below point, computed once per call
    auto rung_k0 = new_result_array<std::int64_t>(B);
    auto rung_wz = scratch_doubles(4 * B);
    std::int64_t *k0s = rung_k0.mutable_data();
    double *wzs = rung_wz.mutable_data();
    cd *res = out.mutable_data();
    const double *pa = above.data(), *pta = t_above.data(), *pb = below.data(),
                 *ptb = t_below.data();
    {
        GilRelease nogil;
        first_touch(res, A * B * static_cast<std::int64_t>(sizeof(cd)));
        for (std::int64_t b = 0; b < B; ++b)
            qv568_trans::rung_stencil(G, ground_z - pb[3 * b + 2], k0s[b], wzs + 4 * b);
        parallel_for(A, [&](std::int64_t a) {
            const double ax = pa[3 * a], ay = pa[3 * a + 1], az = pa[3 * a + 2];
            const double *ta = pta + 3 * a;
            cd *row = res + a * B;
            double rlo = inf, rhi = 0.0, tlo = G.half_pi, thi = 0.0, zlo = inf, zhi = 0.0;
            for (std::int64_t b = 0; b < B; ++b) {
                const double *tb = ptb + 3 * b;
                double rq, thq, zq;
                row[b] = qv568_trans::proj_one_transmitted(
                    G, ground_z, k_p, km, ax, ay, az, pb[3 * b], pb[3 * b + 1], pb[3 * b + 2],
                    transposed ? tb : ta, transposed ? ta : tb, transposed, k0s[b], wzs + 4 * b,
                    rq, thq, zq);
                qv568::keep_min(rlo, rq);
                qv568::keep_max(rhi, rq);
                qv568::keep_min(tlo, thq);
                qv568::keep_max(thi, thq);
                qv568::keep_min(zlo, zq);
                qv568::keep_max(zhi, zq);
            }
            row_rlo[a] = rlo;
            row_rhi[a] = rhi;
            row_thlo[a] = tlo;
            row_thhi[a] = thi;
            row_zlo[a] = zlo;
            row_zhi[a] = zhi;
        });
    }
    double mn_r = inf, mx_r = 0.0, mn_th = G.half_pi, mx_th = 0.0, mn_z = inf, mx_z = 0.0;
    for (std::int64_t a = 0; a < A; ++a) {
        qv568::keep_min(mn_r, row_rlo[a]);
        qv568::keep_max(mx_r, row_rhi[a]);
        qv568::keep_min(mn_th, row_thlo[a]);
        qv568::keep_max(mx_th, row_thhi[a]);
        qv568::keep_min(mn_z, row_zlo[a]);
        qv568::keep_max(mx_z, row_zhi[a]);
    }
    if (!std::isfinite(mn_r)) mn_r = 0.0;
    if (!std::isfinite(mn_z)) mn_z = 0.0;
    return py::make_tuple(out, mn_r, mx_r, mn_th, mx_th, mn_z, mx_z);
}

void bind_transmitted_projection(py::module_ &m) {
    m.def("transmitted_field_proj_batch", &transmitted_field_proj_batch,
          "Interpolated + projected transmitted pair table.\n\n"
          "Native counterpart of the two projection entry points of the package's "
          "_sommerfeld_transmitted, ONE kernel for both directions of travel: the geometry is "
          "always in role order (above, below), and transposed swaps T_rho^V with T_z^H, which "
          "is the whole content of the reciprocity transpose; the caller transposes the (A, B) "
          "table into its own (n_obs, n_src) when the observer is the below point.\n\n"
          "The grid arrives as one (n_zp, 5, n_r, n_th) table plus its three axis "
          "origins/steps \u2014 a single uniform (ln R, theta) lattice over a log|z'| ladder, not "
          "the remainder families' region model. Returns ((A, B) complex, min R, max R, min "
          "theta, max theta, min |z'|, max |z'|) \u2014 the query extremes, so the caller can "
          "let TransmittedGrid.eval raise its four refusals in its own words.",
          py::arg("above"), py::arg("t_above"), py::arg("below"), py::arg("t_below"),
          py::arg("ground_z"), py::arg("k_p"), py::arg("k_m"), py::arg("transposed"),
          py::arg("lnr0"), py::arg("dlnr"), py::arg("th0"), py::arg("dth"), py::arg("lnz0"),
          py::arg("dlnz"), py::arg("r_max"), py::arg("grid_vals"));
}

}  // namespace

// ===========================================================================

void register_qv568(py::module_ &m) {
    // Capability attributes, in this order, before any function is bound.
    m.attr("contour_engine_568") = py::bool_(true);
    m.attr("below_fills_568") = py::bool_(true);
    m.attr("transmitted_fills_568") = py::bool_(true);

    // Functions, in binding order.
    bind_contour_engine(m);          // bessel_j0_j1x_complex, contour_engine_sommerfeld_identity,
                                     // contour_engine_synth6
    bind_below_batch(m);             // below_six_integrals_batch
    bind_below_projection(m);        // remainder_field_proj_batch_below
    bind_transmitted(m);             // transmitted_integrand_six, transmitted_six_integrals_batch
    bind_transmitted_projection(m);  // transmitted_field_proj_batch
}
