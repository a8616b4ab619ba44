// Kernel family: sinusoidal three-term basis kernels.
//
// On a source segment with centre c, unit tangent t and half length H the
// basis currents are 1, sin(ks) and cos(ks) for |s| <= H, s the arc
// coordinate from the centre along t.  The kernels give the field of each
// current at observer points, along the source tangent (Ez) and along the
// radial direction (Erho), with the thin-wire reduced kernel (the radial
// distance from the axis is rho = sqrt(|rho_vec|^2 + a^2)) and the time
// convention exp(+j omega t):
//   Ez_X   = -j eta/(4 pi k) int I_X(s) (k^2 + d^2/dz^2) G ds,
//   Erho_X = -j eta/(4 pi k) int I_X(s) d^2 G/(drho dz) ds,
// G = exp(-jkR)/R, R = sqrt((z - s)^2 + rho^2).  The sine and cosine fields
// are closed forms in the end values; the constant current's field needs
// int G ds, an analytic 1/R part plus a smooth remainder on the caller's
// Gauss rule.
//
// Functions are bound as their kernels are built; the module never claims a
// function that is not there.
#include "_accel_common.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <tuple>
#include <vector>

namespace {

using cplx = std::complex<double>;

// 4 pi as the kernels write it.
constexpr double kFourPi = 12.566370614359172;

// ---------------------------------------------------------------------------
// Complex values of the field passes, held as pairs of doubles and multiplied
// by the plain formula (no recovery of infinities).
struct Cx {
    double re, im;
};
inline Cx operator+(Cx a, Cx b) noexcept { return {a.re + b.re, a.im + b.im}; }
inline Cx operator-(Cx a, Cx b) noexcept { return {a.re - b.re, a.im - b.im}; }
inline Cx cmul(Cx a, Cx b) noexcept { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
// j p x for real p: (-p Im x, p Re x).
inline Cx jmul(double p, Cx x) noexcept { return {-p * x.im, p * x.re}; }

// ---------------------------------------------------------------------------
// Pair geometry and the per-end forms, shared by the tensors and the far
// fills.

// An observer point (centre cm, tangent tm) against the axis of a source
// segment (centre cn, tangent tn): z_eval = tn . (cm - cn), the observer's
// axial coordinate from the source centre; rho_vec = (cm - cn) - z_eval tn,
// its offset from the axis; rho = sqrt(|rho_vec|^2 + a^2), the reduced
// kernel's radial distance; td = tn . tm; rpf = (rho_vec . tm)/rho.
struct SinAxial {
    double z_eval;
    Vec3 rho_vec;
    double rho, td, rpf;
};

inline SinAxial sin_axial_geometry(Vec3 cm, Vec3 tm, Vec3 cn, Vec3 tn, double a_sq) noexcept {
    SinAxial g;
    const Vec3 rv = cm - cn;
    g.z_eval = dot(tn, rv);
    g.rho_vec = rv - g.z_eval * tn;
    const double rho_axis = norm(g.rho_vec);
    g.rho = std::sqrt(rho_axis * rho_axis + a_sq);
    g.td = dot(tn, tm);
    g.rpf = dot(g.rho_vec, tm) / g.rho;
    return g;
}

// The observer's axial offsets from the source ends, dz2 from the end at
// s = +H and dz1 from the end at s = -H, and its distances r0_2, r0_1 to them.
struct SinEnds {
    double dz1, dz2, r0_1, r0_2;
};

inline SinEnds sin_end_geometry(double z_eval, double rho, double H) noexcept {
    SinEnds e;
    e.dz2 = z_eval - H;
    e.dz1 = z_eval + H;
    e.r0_2 = std::sqrt(e.dz2 * e.dz2 + rho * rho);
    e.r0_1 = std::sqrt(e.dz1 * e.dz1 + rho * rho);
    return e;
}

// The factors of one source end at axial offset dz and distance r, from
// E = exp(-jkr) (the cosine and sine of the end's phase):
//   G = E/r,  W = (1 + jkr)/r^2 (real part w_re = (1/r)(1/r), imaginary part
//   w_im = k r w_re),  T = W G,  inner = 1 - dz^2 W.
// G and W serve all three currents, T the constant one, inner the others.
struct SinEnd {
    Cx G;
    double w_re, w_im;
    Cx T, inner;
    double dz;
};

inline SinEnd sin_end(Cx E, double r, double dz, double k) noexcept {
    SinEnd e;
    const double inv_r = 1.0 / r;
    e.G = {inv_r * E.re, inv_r * E.im};
    e.w_re = inv_r * inv_r;
    e.w_im = k * r * e.w_re;
    e.T = cmul({e.w_re, e.w_im}, e.G);
    const double dz_sq = dz * dz;
    e.inner = {1.0 - dz_sq * e.w_re, -dz_sq * e.w_im};
    e.dz = dz;
    return e;
}

// The two end terms of a current with value u at the end and derivative k v
// there (the sine current: u = sin(ks), v = cos(ks); the cosine current:
// u = cos(ks), v = -sin(ks), at s = +-H):
//   rho:  G (u inner + v k dz),   z:  G (k v - u dz W).
// The field of the current is the end-2 term minus the end-1 term, times
// j pref_rho_const/rho (radial) and j pref_z (axial).
struct SinEndTerms {
    Cx rho, z;
};

inline SinEndTerms sin_end_terms(const SinEnd &e, double u, double v, double k) noexcept {
    const Cx b_rho = {u * e.inner.re + v * k * e.dz, u * e.inner.im};
    const Cx b_z = {k * v - u * e.dz * e.w_re, (-e.dz * e.w_im) * u};
    return {cmul(e.G, b_rho), cmul(e.G, b_z)};
}

// Field of the sine current from the two ends' factors; sin_kH = sin(kH),
// cos_kH = cos(kH), pref_rho = pref_rho_const/rho.
inline void sin_sine_field(const SinEnd &e2, const SinEnd &e1, double sin_kH, double cos_kH,
                           double k, double pref_z, double pref_rho, Cx &ez, Cx &erho) noexcept {
    const SinEndTerms t2 = sin_end_terms(e2, sin_kH, cos_kH, k);
    const SinEndTerms t1 = sin_end_terms(e1, -sin_kH, cos_kH, k);
    erho = jmul(pref_rho, t2.rho - t1.rho);
    ez = jmul(pref_z, t2.z - t1.z);
}

// Field of the cosine current, likewise.
inline void sin_cosine_field(const SinEnd &e2, const SinEnd &e1, double sin_kH, double cos_kH,
                             double k, double pref_z, double pref_rho, Cx &ez, Cx &erho) noexcept {
    const SinEndTerms t2 = sin_end_terms(e2, cos_kH, -sin_kH, k);
    const SinEndTerms t1 = sin_end_terms(e1, cos_kH, sin_kH, k);
    erho = jmul(pref_rho, t2.rho - t1.rho);
    ez = jmul(pref_z, t2.z - t1.z);
}

// Pieces of the constant current's field: the radial field
// j pref_rho_const (T_2 - T_1) rho, the boundary term T_2 dz2 - T_1 dz1 of
// the axial field, and int 1/R ds over the segment,
// asinh(-dz2/rho) - asinh(-dz1/rho).
inline Cx sin_const_erho(const SinEnd &e2, const SinEnd &e1, double rho,
                         double pref_rho_const) noexcept {
    const Cx rho_diff = {(e2.T.re - e1.T.re) * rho, (e2.T.im - e1.T.im) * rho};
    return jmul(pref_rho_const, rho_diff);
}

inline Cx sin_ez_boundary(const SinEnd &e2, const SinEnd &e1) noexcept {
    return {e2.T.re * e2.dz - e1.T.re * e1.dz, e2.T.im * e2.dz - e1.T.im * e1.dz};
}

inline double sin_int_inv_r(double dz1, double dz2, double inv_rho) noexcept {
    return std::asinh((-dz2) * inv_rho) - std::asinh((-dz1) * inv_rho);
}

// Tangential projection Ez td + Erho rpf, each part one fused multiply-add of
// Erho rpf onto the rounded Ez td.
inline Cx sin_project(Cx ez, Cx erho, double td, double rpf) noexcept {
    return {std::fma(erho.re, rpf, ez.re * td), std::fma(erho.im, rpf, ez.im * td)};
}

// ---------------------------------------------------------------------------
// Scratch kept by each thread of a parallel region: `count` doubles, 64-byte
// aligned, allocated at the thread's first item (std::bad_alloc from there
// reaches the caller as MemoryError through parallel_for), never cleared
// between items.
class ThreadScratch {
public:
    explicit ThreadScratch(std::size_t count)
        : count_(count), bufs_(static_cast<std::size_t>(team_size() > 0 ? team_size() : 1)) {}

    double *get() {
        const std::size_t t = static_cast<std::size_t>(thread_id());
        if (t >= bufs_.size()) throw std::runtime_error("thread scratch: team larger than planned");
        if (!bufs_[t]) {
            constexpr std::size_t line = 64;
            const std::size_t bytes = (count_ * sizeof(double) + line - 1) / line * line;
            void *p = std::aligned_alloc(line, bytes > 0 ? bytes : line);
            if (p == nullptr) throw std::bad_alloc();
            bufs_[t].reset(static_cast<double *>(p));
        }
        return bufs_[t].get();
    }

private:
    struct Free {
        void operator()(double *p) const noexcept { std::free(p); }
    };
    std::size_t count_;
    std::vector<std::unique_ptr<double, Free>> bufs_;
};

// n rounded up to whole blocks of four, so that a cosine and sine pass over
// a padded table runs the 4-lane vector forms only: each value then does not
// depend on its position in the table (nor on the table's length).
inline std::int64_t whole_blocks_of_4(std::int64_t n) noexcept { return (n + 3) / 4 * 4; }

// a*b + c*d + ... as std::size_t, throwing std::bad_alloc when it overflows.
inline std::size_t checked_count(std::initializer_list<std::pair<std::int64_t, std::int64_t>> terms) {
    std::size_t total = 0;
    for (const auto &t : terms) {
        std::size_t prod;
        if (t.first < 0 || t.second < 0 ||
            __builtin_mul_overflow(static_cast<std::size_t>(t.first),
                                   static_cast<std::size_t>(t.second), &prod) ||
            __builtin_add_overflow(total, prod, &total))
            throw std::bad_alloc();
    }
    if (total > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double)) throw std::bad_alloc();
    return total;
}

// ===========================================================================
// Field tensors: free space or image, reflection-coefficient ground

// Everything the rows read: the validated inputs, the per-source tables, the
// rule and the call constants; the reflection tables only when REFL.
struct TensorCall {
    std::int64_t M = 0, N = 0, Q = 0, S = 0, P = 0, P4 = 0;  // P4: P padded
    const double *obs_c = nullptr, *obs_t = nullptr, *src_c = nullptr, *src_t = nullptr;
    std::vector<double> H, sin_kH, cos_kH, glt, glw;  // sin_kH, cos_kH padded like P4
    double k = 0.0, k_sq = 0.0, a_sq = 0.0, pref_z = 0.0, pref_rho_const = 0.0;
    const double *cos_th = nullptr, *px = nullptr, *py = nullptr, *tm_p = nullptr,
                 *tn_p = nullptr;
    cplx eps_t{0.0, 0.0};
    double *phi[3] = {nullptr, nullptr, nullptr};  // (re, im) interleaved, row-major (M, N)
};

// One row's scratch, carved from the thread's block: the phases of the row
// (per source the end at +H, the end at -H, then the Q nodes; padded with
// zeros to whole blocks of four) with their cosines and sines, the
// per-source geometry and the reciprocal node distances (and, over the
// reflection ground, (rho_vec . p)/rho).
struct TensorRow {
    double *ph, *cph, *sph;
    double *rho, *dz1, *dz2, *r0_1, *r0_2, *td, *rpf, *rho_p;
    double *r0q_inv;

    static std::size_t doubles(std::int64_t N, std::int64_t Q, std::int64_t P4, bool refl) {
        return checked_count({{3, P4}, {refl ? 8 : 7, N}, {N, Q}});
    }

    TensorRow(double *p, std::int64_t N, std::int64_t P4, bool refl) noexcept {
        ph = p;
        cph = ph + P4;
        sph = cph + P4;
        rho = sph + P4;
        dz1 = rho + N;
        dz2 = dz1 + N;
        r0_1 = dz2 + N;
        r0_2 = r0_1 + N;
        td = r0_2 + N;
        rpf = td + N;
        rho_p = rpf + N;
        r0q_inv = rho_p + (refl ? N : 0);
    }
};

// Geometry pass of row m: per source the pair geometry, the end and node
// phases and the reciprocal node distances.
template <bool REFL>
void tensor_geometry(const TensorCall &c, std::int64_t m, const TensorRow &r) noexcept {
    const std::int64_t N = c.N, Q = c.Q, S = c.S;
    const Vec3 cm = row3(c.obs_c + 3 * m), tm = row3(c.obs_t + 3 * m);
    const double mk = -c.k;
    const double *__restrict glt = c.glt.data();
    double *__restrict ph = r.ph;
    double *__restrict r0q_inv = r.r0q_inv;
    for (std::int64_t n = 0; n < N; ++n) {
        const SinAxial g =
            sin_axial_geometry(cm, tm, row3(c.src_c + 3 * n), row3(c.src_t + 3 * n), c.a_sq);
        const double H = c.H[n];
        const SinEnds e = sin_end_geometry(g.z_eval, g.rho, H);
        r.rho[n] = g.rho;
        r.dz1[n] = e.dz1;
        r.dz2[n] = e.dz2;
        r.r0_1[n] = e.r0_1;
        r.r0_2[n] = e.r0_2;
        r.td[n] = g.td;
        r.rpf[n] = g.rpf;
        if constexpr (REFL) {
            const std::int64_t mn = m * N + n;
            r.rho_p[n] = (g.rho_vec.x * c.px[mn] + g.rho_vec.y * c.py[mn]) / g.rho;
        }
        double *__restrict phn = ph + n * S;
        double *__restrict rinv = r0q_inv + n * Q;
        phn[0] = mk * e.r0_2;
        phn[1] = mk * e.r0_1;
        const double z = g.z_eval, rho_sq = g.rho * g.rho;
        for (std::int64_t q = 0; q < Q; ++q) {
            const double dz_q = std::fma(-H, glt[q], z);
            const double r0_q = std::sqrt(dz_q * dz_q + rho_sq);
            phn[2 + q] = mk * r0_q;
            rinv[q] = 1.0 / r0_q;
        }
    }
    for (std::int64_t i = N * S; i < c.P4; ++i) ph[i] = 0.0;
}

// Field pass of row m: the six field components of every pair, then the
// projection on the observer tangent (REFL: through the Fresnel dyad), stored
// into row m of the three results.
template <bool REFL>
void tensor_fields(const TensorCall &c, std::int64_t m, const TensorRow &r) noexcept {
    const std::int64_t N = c.N, Q = c.Q, S = c.S;
    const double k = c.k, k_sq = c.k_sq, pref_z = c.pref_z, pref_rho_const = c.pref_rho_const;
    const double *__restrict glw = c.glw.data();
    double *__restrict out_c = c.phi[0] + 2 * m * N;
    double *__restrict out_s = c.phi[1] + 2 * m * N;
    double *__restrict out_o = c.phi[2] + 2 * m * N;
    for (std::int64_t n = 0; n < N; ++n) {
        const std::int64_t base = n * S;
        const double rho = r.rho[n], H = c.H[n];
        const SinEnd e2 = sin_end({r.cph[base], r.sph[base]}, r.r0_2[n], r.dz2[n], k);
        const SinEnd e1 = sin_end({r.cph[base + 1], r.sph[base + 1]}, r.r0_1[n], r.dz1[n], k);

        // constant current
        const Cx erho_c = sin_const_erho(e2, e1, rho, pref_rho_const);
        const double inv_rho = 1.0 / rho;
        const double int_inv_r0 = sin_int_inv_r(r.dz1[n], r.dz2[n], inv_rho);
        double reg_re = 0.0, reg_im = 0.0;
        const double *__restrict cq = r.cph + base + 2;
        const double *__restrict sq = r.sph + base + 2;
        const double *__restrict rq = r.r0q_inv + n * Q;
        for (std::int64_t q = 0; q < Q; ++q) {
            reg_re += glw[q] * ((cq[q] - 1.0) * rq[q]);
            reg_im += glw[q] * (sq[q] * rq[q]);
        }
        const Cx int_G0 = {int_inv_r0 + H * reg_re, H * reg_im};
        const Cx ez_b = sin_ez_boundary(e2, e1);
        const Cx inside = {ez_b.re + k_sq * int_G0.re, ez_b.im + k_sq * int_G0.im};
        const Cx ez_c = jmul(-pref_z, inside);

        // sine and cosine currents
        const double pref_rho = pref_rho_const * inv_rho;
        Cx ez_s, erho_s, ez_o, erho_o;
        sin_sine_field(e2, e1, c.sin_kH[n], c.cos_kH[n], k, pref_z, pref_rho, ez_s, erho_s);
        sin_cosine_field(e2, e1, c.sin_kH[n], c.cos_kH[n], k, pref_z, pref_rho, ez_o, erho_o);

        Cx phi_c, phi_s, phi_o;
        if constexpr (REFL) {
            const std::int64_t mn = m * N + n;
            cplx rho_v, rho_h;
            fresnel_rho(c.cos_th[mn], c.eps_t, rho_v, rho_h);
            const cplx rvh = rho_v + rho_h;
            const double tmp = c.tm_p[mn], tnp = c.tn_p[mn], rp = r.rho_p[n];
            const double td = r.td[n], rpf = r.rpf[n];
            // rho_v (t_m . E) - (rho_v + rho_h)(t_m . p)(E . p)
            auto weighted = [&](Cx ez, Cx erho) {
                const Cx tm_E = sin_project(ez, erho, td, rpf);
                const Cx E_p = sin_project(ez, erho, tnp, rp);
                double a_re, a_im, b_re, b_im;
                cmul_ieee(rho_v.real(), rho_v.imag(), tm_E.re, tm_E.im, a_re, a_im);
                cmul_ieee(rvh.real(), rvh.imag(), tmp * E_p.re, tmp * E_p.im, b_re, b_im);
                return Cx{a_re - b_re, a_im - b_im};
            };
            phi_c = weighted(ez_c, erho_c);
            phi_s = weighted(ez_s, erho_s);
            phi_o = weighted(ez_o, erho_o);
        } else {
            phi_c = sin_project(ez_c, erho_c, r.td[n], r.rpf[n]);
            phi_s = sin_project(ez_s, erho_s, r.td[n], r.rpf[n]);
            phi_o = sin_project(ez_o, erho_o, r.td[n], r.rpf[n]);
        }
        out_c[2 * n] = phi_c.re;
        out_c[2 * n + 1] = phi_c.im;
        out_s[2 * n] = phi_s.re;
        out_s[2 * n + 1] = phi_s.im;
        out_o[2 * n] = phi_o.re;
        out_o[2 * n + 1] = phi_o.im;
    }
}

using Tensors = std::tuple<py::array_t<cplx>, py::array_t<cplx>, py::array_t<cplx>>;

// The field tensors of the three basis currents (REFL: over the
// reflection-coefficient ground, src_* the mirrored image sources).  Checks
// and allocation with the lock held; the call tables, then one parallel loop
// over the observer rows (static schedule, one cancel poll per row) without
// it.  The REFL-false instance neither checks nor reads the five tables.
template <bool REFL>
Tensors sinusoidal_field_tensor_impl(const ArrF64 &obs_centers, const ArrF64 &obs_tangents,
                                     const ArrF64 &src_centers, const ArrF64 &src_tangents,
                                     const ArrF64 &seg_h, double a, double k, double eta,
                                     const ArrF64 &gl_t, const ArrF64 &gl_w, const ArrF64 &cos_th,
                                     const ArrF64 &px, const ArrF64 &py, const ArrF64 &tm_p,
                                     const ArrF64 &tn_p, cplx eps_t, std::uint64_t cancel_flag) {
    auto oc = obs_centers.unchecked<2>();
    auto ot = obs_tangents.unchecked<2>();
    auto sc = src_centers.unchecked<2>();
    auto st = src_tangents.unchecked<2>();
    auto sh = seg_h.unchecked<1>();
    auto gt = gl_t.unchecked<1>();
    auto gw = gl_w.unchecked<1>();
    require(oc.shape(1) == 3 && ot.shape(1) == 3 && sc.shape(1) == 3 && st.shape(1) == 3,
            "center/tangent arrays must have shape (N, 3)");
    const std::int64_t M = oc.shape(0);
    require(ot.shape(0) == M, "obs_centers and obs_tangents must have matching N");
    const std::int64_t N = sc.shape(0);
    require(st.shape(0) == N && sh.shape(0) == N, "src arrays must all have matching N");
    const std::int64_t Q = gt.shape(0);
    require(gw.shape(0) == Q, "gl_t and gl_w must have matching length");
    if constexpr (REFL) {
        for (const ArrF64 *t : {&cos_th, &px, &py, &tm_p, &tn_p})
            require(t->ndim() == 2 && t->shape(0) == M && t->shape(1) == N,
                    "refl tables must all have shape (M_obs, N_src)");
    }

    auto phi_c = new_result_array<cplx>(M, N);
    auto phi_s = new_result_array<cplx>(M, N);
    auto phi_o = new_result_array<cplx>(M, N);

    TensorCall c;
    c.M = M;
    c.N = N;
    c.Q = Q;
    c.obs_c = obs_centers.data();
    c.obs_t = obs_tangents.data();
    c.src_c = src_centers.data();
    c.src_t = src_tangents.data();
    if constexpr (REFL) {
        c.cos_th = cos_th.data();
        c.px = px.data();
        c.py = py.data();
        c.tm_p = tm_p.data();
        c.tn_p = tn_p.data();
        c.eps_t = eps_t;
    }
    c.phi[0] = reinterpret_cast<double *>(phi_c.mutable_data());
    c.phi[1] = reinterpret_cast<double *>(phi_s.mutable_data());
    c.phi[2] = reinterpret_cast<double *>(phi_o.mutable_data());
    const double *h_full = seg_h.data();
    const double *t_rule = gl_t.data();
    const double *w_rule = gl_w.data();

    {
        GilRelease release;
        const std::int64_t N4 = whole_blocks_of_4(N);
        c.H.resize(static_cast<std::size_t>(N));
        c.sin_kH.resize(static_cast<std::size_t>(N4));
        c.cos_kH.resize(static_cast<std::size_t>(N4));
        std::vector<double> kH(static_cast<std::size_t>(N4), 0.0);
        for (std::int64_t n = 0; n < N; ++n) {
            c.H[n] = 0.5 * h_full[n];
            kH[n] = k * c.H[n];
        }
        cos_sin_array(kH.data(), c.cos_kH.data(), c.sin_kH.data(), N4);
        c.glt.assign(t_rule, t_rule + Q);
        c.glw.assign(w_rule, w_rule + Q);
        c.k = k;
        c.k_sq = k * k;
        c.a_sq = a * a;
        c.pref_z = eta / (k * kFourPi);
        c.pref_rho_const = -c.pref_z;
        c.S = Q + 2;
        c.P = static_cast<std::int64_t>(checked_count({{N, c.S}}));
        c.P4 = whole_blocks_of_4(c.P);

        ThreadScratch scratch(M > 0 ? TensorRow::doubles(N, Q, c.P4, REFL) : 0);
        Cancel cancel(cancel_flag);
        parallel_for_cancellable(M, cancel, [&](std::int64_t m) {
            const TensorRow row(scratch.get(), N, c.P4, REFL);
            tensor_geometry<REFL>(c, m, row);
            cos_sin_array(row.ph, row.cph, row.sph, c.P4);
            tensor_fields<REFL>(c, m, row);
        });
    }
    return Tensors(std::move(phi_c), std::move(phi_s), std::move(phi_o));
}

Tensors sinusoidal_field_tensor(const ArrF64 &obs_centers, const ArrF64 &obs_tangents,
                                const ArrF64 &src_centers, const ArrF64 &src_tangents,
                                const ArrF64 &seg_h, double a, double k, double eta,
                                const ArrF64 &gl_t, const ArrF64 &gl_w,
                                std::uint64_t cancel_flag) {
    const ArrF64 none(std::vector<py::ssize_t>{0, 0});
    return sinusoidal_field_tensor_impl<false>(obs_centers, obs_tangents, src_centers,
                                               src_tangents, seg_h, a, k, eta, gl_t, gl_w, none,
                                               none, none, none, none, cplx(0.0, 0.0),
                                               cancel_flag);
}

Tensors sinusoidal_field_tensor_refl(const ArrF64 &obs_centers, const ArrF64 &obs_tangents,
                                     const ArrF64 &src_centers, const ArrF64 &src_tangents,
                                     const ArrF64 &seg_h, double a, double k, double eta,
                                     const ArrF64 &gl_t, const ArrF64 &gl_w, const ArrF64 &cos_th,
                                     const ArrF64 &px, const ArrF64 &py, const ArrF64 &tm_p,
                                     const ArrF64 &tn_p, cplx eps_t, std::uint64_t cancel_flag) {
    return sinusoidal_field_tensor_impl<true>(obs_centers, obs_tangents, src_centers,
                                              src_tangents, seg_h, a, k, eta, gl_t, gl_w, cos_th,
                                              px, py, tm_p, tn_p, eps_t, cancel_flag);
}

void bind_field_tensors(py::module_ &m) {
    m.def("sinusoidal_field_tensor", &sinusoidal_field_tensor,
          "Tangential field tensor for the NEC2 three-term basis. Returns (Phi_const, Phi_sin, "
          "Phi_cos), each (M, N) complex. obs_*/src_* can be the same arrays (free-space build) "
          "or src_* mirrored (PEC image build).",
          py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"),
          py::arg("src_tangents"), py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"),
          py::arg("gl_t"), py::arg("gl_w"), py::arg("cancel_flag") = 0);
    m.def("sinusoidal_field_tensor_refl", &sinusoidal_field_tensor_refl,
          "Reflection-coefficient finite-ground variant of sinusoidal_field_tensor: src_* are the "
          "MIRRORED image sources, and the tangential projection applies NEC's Fresnel field "
          "dyad t_m·D·E = rho_v·(t_m·E) − (rho_v+rho_h)·(t_m·p̂)(E·p̂) with rho_v/rho_h "
          "computed in-kernel at each pair's specular angle from eps_t and the k-independent "
          "tables (cos_th, px, py, tm_p, tn_p — see SinusoidalSolver._image_refl_band). Returns "
          "(Phi_const, Phi_sin, Phi_cos), each (M, N) complex.",
          py::arg("obs_centers"), py::arg("obs_tangents"), py::arg("src_centers"),
          py::arg("src_tangents"), py::arg("seg_h"), py::arg("a"), py::arg("k"), py::arg("eta"),
          py::arg("gl_t"), py::arg("gl_w"), py::arg("cos_th"), py::arg("px"), py::arg("py"),
          py::arg("tm_p"), py::arg("tn_p"), py::arg("eps_t"), py::arg("cancel_flag") = 0);
}

}  // namespace

// ===========================================================================
// Extended thin-wire kernel tensors

namespace {
void bind_field_tensors_ek(py::module_ & /*m*/) {}
}  // namespace

// ===========================================================================
// Galerkin far fill

namespace {
void bind_far_fill(py::module_ & /*m*/) {}
}  // namespace

// ===========================================================================

void register_sinusoidal(py::module_ &m) {
    bind_field_tensors(m);
    bind_field_tensors_ek(m);
    bind_far_fill(m);
}
