// Kernel family: classic Sommerfeld ground kernels.
//
// Functions are bound as their kernels are built; the module never claims a
// function that is not there.
#include "_accel_common.h"

// ===========================================================================
// Classic six integrals
//
// Per node (rho, h), the six Sommerfeld integrals over the spectral variable
// lam of the integrands of _accel_somm_six_inline.h, along one of two paths:
// the Bessel form from lam = 0 towards +infinity, or the Hankel form on a
// deformed path that comes in from infinity on the left and leaves to
// infinity on the right.  Each path is a few straight pieces integrated by
// adaptively bisected 24-point Gauss segments, then panelled tails.

#include <algorithm>
#include <complex>

#include "_accel_somm_six_inline.h"

namespace somm {
namespace {

// Adaptive bisection of the straight segment z0 -> z1.  `whole_in` is the
// already known one-rule value of the whole segment (or null): each half
// reuses its one-rule value as its own whole, so every level costs two new
// 24-point evaluations per segment.  The test is one max-norm over all six
// components together, against the refined value's own magnitude; NaN
// components are ignored by both norms (an all-NaN segment is accepted).
Six adaptive_segment(const SommCtx &c, const cd &z0, const cd &z1, double rtol, int depth,
                     const Six *whole_in) noexcept {
    const Six whole = whole_in != nullptr ? *whole_in : gauss_segment(c, z0, z1);
    const cd mid = (z0 + z1) * 0.5;
    const Six left = gauss_segment(c, z0, mid);
    const Six right = gauss_segment(c, mid, z1);
    const Six better = left + right;
    if (depth == 0) return better;
    const double err = absmax_diff(better, whole);
    const double scale = absmax(better);
    if (err <= rtol * std::max(1e-300, scale)) return better;
    return adaptive_segment(c, z0, mid, rtol, depth - 1, &left) +
           adaptive_segment(c, mid, z1, rtol, depth - 1, &right);
}

// Panelled integral from z0 along the unit complex `direction` towards
// infinity.  The first step is min(panel, panel0) when panel0 > 0 (else
// panel) and doubles until it reaches panel.  A panel is quiet when its
// contribution is 0 or below rtol of max(ref_scale, running total); two quiet
// panels in a row end the tail, and at most 800 panels are summed (running out
// is not reported).
Six tail(const SommCtx &c, const cd &z0, const cd &direction, double panel, double rtol,
         double ref_scale, double panel0) noexcept {
    constexpr int max_panels = 800;
    Six total;
    int quiet = 0;
    cd z = z0;
    double step = panel0 > 0.0 ? std::min(panel, panel0) : panel;
    for (int n = 0; n < max_panels; ++n) {
        const cd z_next = z + step * direction;
        const Six contrib = gauss_segment(c, z, z_next);
        total += contrib;
        z = z_next;
        step = std::min(panel, 2.0 * step);
        const double cmax = absmax(contrib);
        if (cmax == 0.0 || cmax < rtol * std::max(ref_scale, absmax(total)))
            ++quiet;
        else
            quiet = 0;
        if (quiet == 2) break;
    }
    return total;
}

// The six integrals of one node into out[0..5].  eps_t is the ground's
// relative permittivity, k2d the (real) wavenumber above it.
void six_integrals(const cd &eps_t, double k2d, double rho, double h, double rtol, int form,
                   cd *out) noexcept {
    if (eps_t == cd(1.0, 0.0)) {  // no ground contrast
        for (int i = 0; i < 6; ++i) out[i] = 0.0;
        return;
    }
    const cd k2 = k2d;
    // Either sign of Im eps_t gives the lower-medium wavenumber with Im k1 <= 0.
    cd k1 = k2d * std::sqrt(eps_t);
    if (k1.imag() > 0.0) k1 = std::conj(k1);

    const double scale = std::max(h, rho);
    const double panel = 0.6283185307179586 / scale;  // pi/5 per unit of scale
    const double kmax = std::max(k2d, std::abs(k1));
    const double kcap = 1.2 * k2d + 50.0 / scale;
    const double kmax_eff = std::min(kcap, kmax);
    const double qtol = std::min(1e-11, rtol);
    // Form 0: the Bessel form when the horizontal distance is less than twice
    // the vertical one.
    const bool use_bessel = form == 1 ? true : form == 2 ? false : 2.0 * h > rho;
    const SommCtx c{rho, h, k1, k2, use_bessel};

    Six total;
    if (use_bessel) {
        // From the origin diagonally up to height p, parallel to the real
        // axis past the branch points, then a horizontal tail.
        const double p = std::min(1.0 / h, rho > 0.0 ? 1.0 / rho : 1e300);
        const cd brk(p, p);
        const cd end_adapt(1.3 * kmax_eff + 3.0 * p, p);
        total = adaptive_segment(c, 0.0, brk, qtol, ADAPT_DEPTH, nullptr);
        cd tail_start = brk;
        if (end_adapt.real() > p) {
            total += adaptive_segment(c, brk, end_adapt, qtol, ADAPT_DEPTH, nullptr);
            tail_start = end_adapt;
        }
        total += tail(c, tail_start, 1.0, panel, rtol, absmax(total), -1.0);
    } else {
        // The integrand carries H0(2)/2 and H1(2)/(2x); the path comes in
        // from infinity along dir_left to a, passes above the upper medium's
        // branch point on a -> b -> cc, goes on to d just right of the
        // ground's branch point (unless that one is dead: too far down or too
        // far out for the path to go around) and leaves along dir_right.
        const double r1 = std::hypot(rho, h);
        const cd dir_right = cd(h, -rho) / r1;
        const cd dir_left = cd(-h, -rho) / r1;
        const cd a(0.0, -0.4 * k2d);
        const cd b(0.6 * k2d, 0.2 * k2d);
        const cd cc(1.02 * k2d, 0.2 * k2d);
        const bool k1_dead = (h * k1.real() - rho * k1.imag() >= 50.0) ||
                             (std::abs(k1) > 200.0 * k2d);
        const double cap_d = k1_dead ? kcap : std::max(1.01 * k1.real(), kcap);
        cd d = cap_d >= 1.01 * k1.real()
                   ? cd(1.01 * k1.real(), 0.99 * std::max(-cap_d, k1.imag()))
                   : cd(cap_d, 0.0);
        d = cd(std::max(1.1 * k2d, d.real()), d.imag());
        total = adaptive_segment(c, a, b, qtol, ADAPT_DEPTH, nullptr) +
                adaptive_segment(c, b, cc, qtol, ADAPT_DEPTH, nullptr);
        total += adaptive_segment(c, cc, d, qtol, ADAPT_DEPTH, nullptr);
        // Both tails measure against the same reference, taken before either.
        const double ref = absmax(total);
        const double p0 = 0.5 * kmax;
        total += tail(c, d, dir_right, panel, rtol, ref, p0);
        total -= tail(c, a, dir_left, panel, rtol, ref, p0);
    }
    for (int i = 0; i < 6; ++i) out[i] = total.v[i];
}

}  // namespace
}  // namespace somm

namespace {

// Checks in this order, all invalid-argument errors (ValueError): the rank of
// rho, then of h (where they are viewed), equal lengths, form, node values.
// The interpreter lock stays held for the whole call, the node loop included:
// the workers read the two node arrays and write disjoint rows of the result,
// and touch no Python object.
py::array_t<std::complex<double>> somm_six_integrals_batch(std::complex<double> eps_t, double k2,
                                                           const ArrF64 &rho, const ArrF64 &h,
                                                           double rtol, int form,
                                                           std::uint64_t cancel_flag) {
    const auto rv = rho.unchecked<1>();
    const auto hv = h.unchecked<1>();
    const std::int64_t n = rv.shape(0);
    if (hv.shape(0) != n) throw std::invalid_argument("rho and h must have the same length");
    if (static_cast<unsigned>(form) > 2u)
        throw std::invalid_argument("form must be 0 (auto), 1 (J) or 2 (H)");
    for (std::int64_t i = 0; i < n; ++i) {
        // A NaN compares false and passes.
        if (rv(i) < 0.0 || hv(i) < 0.0 || (rv(i) == 0.0 && hv(i) == 0.0))
            throw std::invalid_argument("need rho, h >= 0 and R1 > 0 at every node");
    }

    auto result = new_result_array<std::complex<double>>(n, 6);
    std::complex<double> *out = result.mutable_data();
    const double *rp = rho.data();
    const double *hp = h.data();
    Cancel cancel(cancel_flag);
    parallel_for_cancellable(
        n, cancel,
        [&](std::int64_t i) {
            somm::cd res[6];
            somm::six_integrals(eps_t, k2, rp[i], hp[i], rtol, form, res);
            for (int j = 0; j < 6; ++j) out[6 * i + j] = res[j];
        },
        Schedule::Dynamic);
    return result;
}

void bind_six_integrals(py::module_ &m) {
    m.def("somm_six_integrals_batch", &somm_six_integrals_batch,
          "Batched Sommerfeld six-integral evaluation at the (rho[i], h[i]) nodes, parallel "
          "across nodes.\n\n"
          "form=0 chooses the integration path automatically, form=1 selects the Bessel form, "
          "form=2 the Hankel form.  Returns an (n, 6) complex array: row i holds the six "
          "integrals of node i in the order of the package-side _six_integrals.",
          py::arg("eps_t"), py::arg("k2"), py::arg("rho"), py::arg("h"), py::arg("rtol") = 1e-9,
          py::arg("form") = 0, py::arg("cancel_flag") = 0);
}

}  // namespace

// ===========================================================================
// Remainder grids: pair projection and the fused B-spline remainder block

namespace {
void bind_remainder_grids(py::module_ & /*m*/) {}
}  // namespace

// ===========================================================================

void register_somm(py::module_ &m) {
    bind_six_integrals(m);
    bind_remainder_grids(m);
}
