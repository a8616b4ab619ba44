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

namespace {
void bind_below_projection(py::module_ & /*m*/) {}
}  // namespace

// ===========================================================================
// Transmitted integrand and six integrals on the contour engine

namespace {
void bind_transmitted(py::module_ & /*m*/) {}
}  // namespace

// ===========================================================================
// Transmitted field projection

namespace {
void bind_transmitted_projection(py::module_ & /*m*/) {}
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
