// Kernel family: contour-engine Sommerfeld kernels.
//
// The functions built on the adaptive contour engine of
// _contour_engine_inline.h: the complex Bessel pair J0(x), J1(x)/x, and the
// engine run on two reference integrands with independent references.
// Functions are bound as their kernels are built; the module never claims a
// function that is not there.
#include "_accel_common.h"
#include "_contour_engine_inline.h"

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

namespace {
void bind_below_batch(py::module_ & /*m*/) {}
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

    // exp(-j (k_p rho + k_m hh)) = exp(Im(k_m) hh) * exp(-j (k_p rho + Re(k_m) hh))
    const double ph = -(k_p * rho + k_m.real() * hh);
    const double mod = std::exp(k_m.imag() * hh) / r1;
    const cd g(mod * std::cos(ph), mod * std::sin(ph));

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

namespace {
void bind_transmitted(py::module_ & /*m*/) {}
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
    // exp(-j (k_p rr + k_m depth)) = exp(Im(k_m) depth) * exp(-j (k_p rr + Re(k_m) depth))
    const double ph = -(k_p * rr + k_m.real() * depth);
    const double mod = std::exp(k_m.imag() * depth) / rr;
    const cd g(mod * std::cos(ph), mod * std::sin(ph));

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
    // Capability attributes, before any function is bound: the engine's first;
    // below_fills_568 and transmitted_fills_568 follow it once the below/below
    // and transmitted batches and projections are all built.
    m.attr("contour_engine_568") = py::bool_(true);

    // Functions, in binding order.
    bind_contour_engine(m);          // bessel_j0_j1x_complex, contour_engine_sommerfeld_identity,
                                     // contour_engine_synth6
    bind_below_batch(m);             // below_six_integrals_batch
    bind_below_projection(m);        // remainder_field_proj_batch_below
    bind_transmitted(m);             // transmitted_integrand_six, transmitted_six_integrals_batch
    bind_transmitted_projection(m);  // transmitted_field_proj_batch
}
