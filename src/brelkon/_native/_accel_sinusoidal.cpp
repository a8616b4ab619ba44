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

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

using cplx = std::complex<double>;

// 4 pi as the kernels write it.
constexpr double kFourPi = 12.566370614359172;

// ---------------------------------------------------------------------------
// Lanes: the pair helpers below are written once for a lane type T, double
// for one pair or f64x4 for four sources side by side (each lane its own
// pair, computed exactly as the others).

typedef long long i64x4 __attribute__((vector_size(32)));  // lane masks and bits

inline double lane_fma(double a, double b, double c) noexcept { return std::fma(a, b, c); }
inline f64x4 lane_fma(f64x4 a, f64x4 b, f64x4 c) noexcept { return fma4(a, b, c); }
inline double lane_sqrt(double x) noexcept { return std::sqrt(x); }
inline f64x4 lane_sqrt(f64x4 x) noexcept { return sqrt4(x); }

template <class T>
inline T splat(double x) noexcept {
    if constexpr (std::is_same_v<T, double>)
        return x;
    else
        return T{x, x, x, x};
}

// Complex values of the field passes, held as pairs (real part, imaginary
// part) and multiplied by the plain formula (no recovery of infinities).
template <class T>
struct CxT {
    T re, im;
};
template <class T>
inline CxT<T> operator+(CxT<T> a, CxT<T> b) noexcept {
    return {a.re + b.re, a.im + b.im};
}
template <class T>
inline CxT<T> operator-(CxT<T> a, CxT<T> b) noexcept {
    return {a.re - b.re, a.im - b.im};
}
template <class T>
inline CxT<T> cmul(CxT<T> a, CxT<T> b) noexcept {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
// j p x for real p (a double, or one per lane): (-p Im x, p Re x).
template <class T, class P>
inline CxT<T> jmul(P p, CxT<T> x) noexcept {
    return {-p * x.im, p * x.re};
}

template <class T>
struct V3T {
    T x, y, z;
};

// ---------------------------------------------------------------------------
// Pair geometry and the per-end forms, shared by the tensors and the far
// fills.

// An observer point (centre cm, tangent tm) against the axis of a source
// segment (centre cn, tangent tn, half length H): z_eval = tn . (cm - cn),
// the observer's axial coordinate from the source centre; rho_vec =
// (cm - cn) - z_eval tn, its offset from the axis; rho = sqrt(|rho_vec|^2 +
// a^2), the reduced kernel's radial distance; td = tn . tm; rpf =
// (rho_vec . tm)/rho.  z_lo is a correction to z_eval that the end offsets
// add last (0 unless the pair is framed again, below).
template <class T>
struct SinAxial {
    T z_eval, z_lo;
    V3T<T> rho_vec;
    T rho, td, rpf;
};

// Close to the axis of a thin wire and within the segment's reach the fields
// are ill-conditioned in this frame: Erho grows like 1/rho there, so that an
// error e in rho_vec along tm moves the projection Erho rpf by about
// e/rho^2, and an error du in an end's axial offset moves the end terms by
// about du/rho.  Plain double arithmetic leaves errors of eps |cm - cn| in
// both (rho_vec carries the rounding of z_eval along tn, and a tangent whose
// length is 1 only to rounding another z_eval (|tn|^2 - 1) there), which
// swamps rho for a thin wire.  Such pairs, rho^2 < sin_near_axis2 |cm - cn|^2
// and |z_eval| < 2 H, are framed again without cancellation: cm - cn exactly
// as an unevaluated sum, z_eval as z_eval + z_lo to about twice the working
// precision, rho_vec as the rejection of cm - cn with the multiple
// z_eval/|tn|^2 of tn (perpendicular to the axis up to the rounding of its
// own components) and rho_vec . tm as (cm - cn) . tm - (z_eval/|tn|^2) td
// likewise.  Elsewhere the plain frame's error stays below about 30 eps of
// the fields, and those pairs keep it.
constexpr double sin_near_axis2 = 1e-3;

inline void sin_axial_refine(SinAxial<f64x4> &g, const Vec3 &cm, const Vec3 &tm,
                             const V3T<f64x4> &cn, const V3T<f64x4> &tn, double a_sq,
                             i64x4 near) noexcept {
    using T = f64x4;
    T rl[3];
    const T rv[3] = {two_sum(splat<T>(cm.x), -cn.x, rl[0]), two_sum(splat<T>(cm.y), -cn.y, rl[1]),
                     two_sum(splat<T>(cm.z), -cn.z, rl[2])};
    const T t[3] = {tn.x, tn.y, tn.z};
    T c;
    const T s = dot3_exact(rv, rl, t, c);
    const T z = s + c;
    const T z_lo = (s - z) + c;
    // |tn|^2 - 1: the squares' sum S lies in [1/2, 2], so S - 1 is exact
    T f1, f2, ex, ey, ez;
    const T px = two_prod(t[0], t[0], ex), py = two_prod(t[1], t[1], ey),
            pz = two_prod(t[2], t[2], ez);
    const T S = two_sum(two_sum(px, py, f1), pz, f2);
    const T dt = (S - 1.0) + (((ex + ey) + ez) + (f1 + f2));
    // z_eval/|tn|^2 = s + lam_lo to about twice the working precision
    const T lam_lo = c - s * dt;
    const V3T<T> p = {(lane_fma(-s, t[0], rv[0]) - lam_lo * t[0]) + rl[0],
                      (lane_fma(-s, t[1], rv[1]) - lam_lo * t[1]) + rl[1],
                      (lane_fma(-s, t[2], rv[2]) - lam_lo * t[2]) + rl[2]};
    const T rho_axis = lane_sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    const T rho = lane_sqrt(rho_axis * rho_axis + a_sq);
    const T m[3] = {splat<T>(tm.x), splat<T>(tm.y), splat<T>(tm.z)};
    const T zero[3] = {};
    T cm_lo, td_lo;
    const T sm = dot3_exact(rv, rl, m, cm_lo);
    const T td_hi = dot3_exact(t, zero, m, td_lo);
    const T num = lane_fma(-s, td_hi, sm) + ((cm_lo - s * td_lo) - lam_lo * td_hi);
    g.z_eval = near ? z : g.z_eval;
    g.z_lo = near ? z_lo : g.z_lo;
    g.rho_vec.x = near ? p.x : g.rho_vec.x;
    g.rho_vec.y = near ? p.y : g.rho_vec.y;
    g.rho_vec.z = near ? p.z : g.rho_vec.z;
    g.rho = near ? rho : g.rho;
    g.rpf = near ? num / rho : g.rpf;
}

inline SinAxial<f64x4> sin_axial_geometry(const Vec3 &cm, const Vec3 &tm, const V3T<f64x4> &cn,
                                          const V3T<f64x4> &tn, f64x4 H, double a_sq) noexcept {
    using T = f64x4;
    SinAxial<T> g;
    const V3T<T> rv = {cm.x - cn.x, cm.y - cn.y, cm.z - cn.z};
    g.z_eval = tn.x * rv.x + tn.y * rv.y + tn.z * rv.z;
    g.z_lo = T{};
    g.rho_vec = {rv.x - g.z_eval * tn.x, rv.y - g.z_eval * tn.y, rv.z - g.z_eval * tn.z};
    const V3T<T> &p = g.rho_vec;
    const T rho_axis = lane_sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    g.rho = lane_sqrt(rho_axis * rho_axis + a_sq);
    g.td = tn.x * tm.x + tn.y * tm.y + tn.z * tm.z;
    g.rpf = (p.x * tm.x + p.y * tm.y + p.z * tm.z) / g.rho;
    const T rv2 = rv.x * rv.x + rv.y * rv.y + rv.z * rv.z;
    const T az = g.z_eval < T{} ? -g.z_eval : g.z_eval;
    const i64x4 near = (g.rho * g.rho < sin_near_axis2 * rv2) & (az < H + H);
    if (near[0] | near[1] | near[2] | near[3]) sin_axial_refine(g, cm, tm, cn, tn, a_sq, near);
    return g;
}

// The observer's axial offsets from the source ends, dz2 from the end at
// s = +H and dz1 from the end at s = -H, and its distances r0_2, r0_1 to them.
template <class T>
struct SinEnds {
    T dz1, dz2, r0_1, r0_2;
};

template <class T>
inline SinEnds<T> sin_end_geometry(T z_eval, T z_lo, T rho, T H) noexcept {
    SinEnds<T> e;
    e.dz2 = (z_eval - H) + z_lo;
    e.dz1 = (z_eval + H) + z_lo;
    e.r0_2 = lane_sqrt(e.dz2 * e.dz2 + rho * rho);
    e.r0_1 = lane_sqrt(e.dz1 * e.dz1 + rho * rho);
    return e;
}

// The pair geometry of four sources into element i of a pass's per-source
// tables (scratch with the tables rho, inv_rho, dz1, dz2, r0_1, r0_2, td, rpf).
template <class Rows>
inline void store_pair_rows(const Rows &r, std::int64_t i, const SinAxial<f64x4> &g,
                            const SinEnds<f64x4> &e) noexcept {
    store4(r.rho + i, g.rho);
    store4(r.inv_rho + i, 1.0 / g.rho);
    store4(r.dz1 + i, e.dz1);
    store4(r.dz2 + i, e.dz2);
    store4(r.r0_1 + i, e.r0_1);
    store4(r.r0_2 + i, e.r0_2);
    store4(r.td + i, g.td);
    store4(r.rpf + i, g.rpf);
}

// The factors of one source end at axial offset dz and distance r, from
// E = exp(-jkr) (the cosine and sine of the end's phase):
//   G = E/r,  W = (1 + jkr)/r^2 (real part w_re = (1/r)(1/r), imaginary part
//   w_im = k r w_re),  T = W G,  inner = 1 - dz^2 W.
// G and W serve all three currents, T the constant one, inner the others.
template <class T>
struct SinEnd {
    CxT<T> G;
    T w_re, w_im;
    CxT<T> T_, inner;
    T dz;
};

template <class T>
inline SinEnd<T> sin_end(CxT<T> E, T r, T dz, double k) noexcept {
    SinEnd<T> e;
    const T inv_r = 1.0 / r;
    e.G = {inv_r * E.re, inv_r * E.im};
    e.w_re = inv_r * inv_r;
    e.w_im = k * r * e.w_re;
    e.T_ = cmul(CxT<T>{e.w_re, e.w_im}, e.G);
    const T dz_sq = dz * dz;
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
template <class T>
struct SinEndTerms {
    CxT<T> rho, z;
};

template <class T>
inline SinEndTerms<T> sin_end_terms(const SinEnd<T> &e, T u, T v, double k) noexcept {
    const CxT<T> b_rho = {u * e.inner.re + v * k * e.dz, u * e.inner.im};
    const CxT<T> b_z = {k * v - u * e.dz * e.w_re, (-e.dz * e.w_im) * u};
    return {cmul(e.G, b_rho), cmul(e.G, b_z)};
}

// Field (Ez, Erho) of the sine current from the two ends' factors, with
// sin_kH = sin(kH), cos_kH = cos(kH) and pref_rho = pref_rho_const/rho.
template <class T>
inline void sin_sine_field(const SinEnd<T> &e2, const SinEnd<T> &e1, T sin_kH, T cos_kH,
                           double k, double pref_z, T pref_rho, CxT<T> &ez,
                           CxT<T> &erho) noexcept {
    const SinEndTerms<T> t2 = sin_end_terms(e2, sin_kH, cos_kH, k);
    const SinEndTerms<T> t1 = sin_end_terms(e1, -sin_kH, cos_kH, k);
    erho = jmul(pref_rho, t2.rho - t1.rho);
    ez = jmul(pref_z, t2.z - t1.z);
}

// Field of the cosine current, likewise.
template <class T>
inline void sin_cosine_field(const SinEnd<T> &e2, const SinEnd<T> &e1, T sin_kH, T cos_kH,
                             double k, double pref_z, T pref_rho, CxT<T> &ez,
                             CxT<T> &erho) noexcept {
    const SinEndTerms<T> t2 = sin_end_terms(e2, cos_kH, -sin_kH, k);
    const SinEndTerms<T> t1 = sin_end_terms(e1, cos_kH, sin_kH, k);
    erho = jmul(pref_rho, t2.rho - t1.rho);
    ez = jmul(pref_z, t2.z - t1.z);
}

// Pieces of the constant current's field: the radial field
// j pref_rho_const (T_2 - T_1) rho, the boundary term T_2 dz2 - T_1 dz1 of
// the axial field, and int 1/R ds over the segment,
// asinh(-dz2/rho) - asinh(-dz1/rho) (one pair at a time: two asinh calls).
template <class T>
inline CxT<T> sin_const_erho(const SinEnd<T> &e2, const SinEnd<T> &e1, T rho,
                             double pref_rho_const) noexcept {
    const CxT<T> rho_diff = {(e2.T_.re - e1.T_.re) * rho, (e2.T_.im - e1.T_.im) * rho};
    return jmul(pref_rho_const, rho_diff);
}

template <class T>
inline CxT<T> sin_ez_boundary(const SinEnd<T> &e2, const SinEnd<T> &e1) noexcept {
    return {e2.T_.re * e2.dz - e1.T_.re * e1.dz, e2.T_.im * e2.dz - e1.T_.im * e1.dz};
}

inline double sin_int_inv_r(double dz1, double dz2, double inv_rho) noexcept {
    return std::asinh((-dz2) * inv_rho) - std::asinh((-dz1) * inv_rho);
}

// Tangential projection Ez td + Erho rpf, each part one fused multiply-add of
// Erho rpf onto the rounded Ez td.
template <class T>
inline CxT<T> sin_project(CxT<T> ez, CxT<T> erho, T td, T rpf) noexcept {
    return {lane_fma(erho.re, rpf, ez.re * td), lane_fma(erho.im, rpf, ez.im * td)};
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

// a*b + c*d + ... doubles as std::size_t, throwing std::bad_alloc (MemoryError)
// when the count or its byte size overflows.
inline std::size_t checked_count(
    std::initializer_list<std::pair<std::int64_t, std::int64_t>> terms) {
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

// n rounded up to whole blocks of four.
inline std::int64_t whole_blocks_of_4(std::int64_t n) noexcept { return (n + 3) / 4 * 4; }

// The first `count` (< 4) lanes of a block from p, the others zero; the same
// lanes stored back.
inline f64x4 load_part(const double *p, std::int64_t count) noexcept {
    f64x4 v = {0.0, 0.0, 0.0, 0.0};
    for (std::int64_t l = 0; l < count; ++l) v[l] = p[l];
    return v;
}

// Four complex values (re[l], im[l]) into the interleaved array out, the first
// `count` of them.
inline void store_complex4(double *out, CxT<f64x4> v, std::int64_t count) noexcept {
    if (count == 4) {
        store4(out, __builtin_shuffle(v.re, v.im, i64x4{0, 4, 1, 5}));
        store4(out + 4, __builtin_shuffle(v.re, v.im, i64x4{2, 6, 3, 7}));
        return;
    }
    for (std::int64_t l = 0; l < count; ++l) {
        out[2 * l] = v.re[l];
        out[2 * l + 1] = v.im[l];
    }
}

// ---------------------------------------------------------------------------
// Fresnel coefficients of four pairs at once, for the reflection-coefficient
// ground.

inline f64x4 abs4(f64x4 x) noexcept {
    return reinterpret_cast<f64x4>(reinterpret_cast<i64x4>(x) & 0x7fffffffffffffffLL);
}
inline f64x4 copysign4(f64x4 mag, f64x4 sgn) noexcept {
    const i64x4 s = reinterpret_cast<i64x4>(sgn) & static_cast<long long>(0x8000000000000000ULL);
    return reinterpret_cast<f64x4>(reinterpret_cast<i64x4>(abs4(mag)) | s);
}
inline f64x4 select4(i64x4 mask, f64x4 a, f64x4 b) noexcept { return mask ? a : b; }
inline int lanes_set(i64x4 mask) noexcept {
    return __builtin_ia32_movmskpd256(reinterpret_cast<f64x4>(mask));
}

// (a + jb)/(c + jd) on the lanes by cdiv_ieee's common path: both operands
// scaled by powers of two so that their larger parts lie in [1, 2), Smith's
// method, the exact power of two back.  Returns the lanes (bit l) where that
// path does not apply (a zero, subnormal, huge or non-finite larger part, a
// scale out of range, or a NaN result); those are left to cdiv_ieee.
inline int cdiv4(CxT<f64x4> z, CxT<f64x4> w, CxT<f64x4> &q) noexcept {
    const i64x4 fz = reinterpret_cast<i64x4>(__builtin_ia32_maxpd256(abs4(z.re), abs4(z.im))) >> 52;
    const i64x4 fw = reinterpret_cast<i64x4>(__builtin_ia32_maxpd256(abs4(w.re), abs4(w.im))) >> 52;
    const i64x4 e = fz - fw;
    const i64x4 bad = (fz < 1) | (fz > 2045) | (fw < 1) | (fw > 2045) | (e < -1022) | (e > 1023);
    const i64x4 one = {1023, 1023, 1023, 1023};
    // 2^-ez, 2^-ew, 2^e (garbage on bad lanes, never used there)
    const f64x4 sz = reinterpret_cast<f64x4>((2 * one - fz) << 52);
    const f64x4 sw = reinterpret_cast<f64x4>((2 * one - fw) << 52);
    const f64x4 se = reinterpret_cast<f64x4>((e + one) << 52);
    const f64x4 as = z.re * sz, bs = z.im * sz, cs = w.re * sw, ds = w.im * sw;
    const i64x4 c_big = abs4(cs) >= abs4(ds);
    const f64x4 big = select4(c_big, cs, ds), small = select4(c_big, ds, cs);
    const f64x4 A = select4(c_big, as, bs), B = select4(c_big, bs, as);
    const f64x4 r = small / big;
    const f64x4 t = 1.0 / (big + small * r);
    const f64x4 xs = (A + B * r) * t;
    const f64x4 ys_c = (B - A * r) * t;  // c the larger part: (b - a r) t; else (b r - a) t
    const f64x4 ys = select4(c_big, ys_c, -ys_c);
    q.re = xs * se;
    q.im = ys * se;
    return lanes_set(bad | ((q.re != q.re) & (q.im != q.im)));
}

// fresnel_rho on the lanes in `lanes` of cth (out of line: the rare path).
[[gnu::noinline]] void fresnel_rho_lanes(f64x4 cth, cplx eps_t, int lanes, CxT<f64x4> &rho_v,
                                         CxT<f64x4> &rho_h) noexcept {
    for (int l = 0; l < 4; ++l)
        if (lanes & (1 << l)) {
            cplx rv, rh;
            fresnel_rho(cth[l], eps_t, rv, rh);
            rho_v.re[l] = rv.real();
            rho_v.im[l] = rv.imag();
            rho_h.re[l] = rh.real();
            rho_h.im[l] = rh.imag();
        }
}

// rho_v and rho_h of fresnel_rho for four cosines cth and one ground eps_t.
// The principal root of w = u + jv, u = Re eps_t - (1 - cth^2) (one fma),
// v = Im eps_t: with t = sqrt((|w| + |u|)/2), (t, v/(2t)) for u >= 0 and
// (|v|/(2t), copysign(t, v)) for u < 0, |w| = sqrt(u^2 + v^2); the quotients
// by cdiv4.  A lane where either form does not apply (|w| zero or out of
// [2^-500, 2^500], a quotient off cdiv4's path) is computed by fresnel_rho.
inline void fresnel_rho4(f64x4 cth, cplx eps_t, CxT<f64x4> &rho_v, CxT<f64x4> &rho_h) noexcept {
    const f64x4 u = eps_t.real() - fma4(-cth, cth, splat<f64x4>(1.0));
    const f64x4 v = splat<f64x4>(eps_t.imag());
    const f64x4 mag = sqrt4(u * u + v * v);
    const double lo = 0x1p-500, hi = 0x1p500;
    const i64x4 root_bad = !((mag >= lo) & (mag <= hi));
    const f64x4 t = sqrt4((mag + abs4(u)) * 0.5);
    const f64x4 half_t = 0.5 / t;
    const i64x4 u_pos = u >= 0.0;
    const CxT<f64x4> root = {select4(u_pos, t, abs4(v) * half_t),
                             select4(u_pos, v * half_t, copysign4(t, v))};
    const CxT<f64x4> ec = {eps_t.real() * cth, eps_t.imag() * cth};
    const int bad = lanes_set(root_bad) | cdiv4(ec - root, ec + root, rho_v) |
                    cdiv4(CxT<f64x4>{cth - root.re, -root.im},
                          CxT<f64x4>{cth + root.re, root.im}, rho_h);
    if (__builtin_expect(bad != 0, 0)) fresnel_rho_lanes(cth, eps_t, bad, rho_v, rho_h);
}

// The plain product of cmul_ieee4 redone by cmul_ieee on the lanes in `lanes`.
[[gnu::noinline]] CxT<f64x4> cmul_ieee_lanes(CxT<f64x4> a, CxT<f64x4> b, CxT<f64x4> x,
                                              int lanes) noexcept {
    for (int l = 0; l < 4; ++l)
        if (lanes & (1 << l)) {
            double re, im;
            cmul_ieee(a.re[l], a.im[l], b.re[l], b.im[l], re, im);
            x.re[l] = re;
            x.im[l] = im;
        }
    return x;
}

// Products of the Fresnel projection with IEEE semantics: the plain formula
// lane by lane, redone by cmul_ieee on a lane where both parts came out NaN.
inline CxT<f64x4> cmul_ieee4(CxT<f64x4> a, CxT<f64x4> b) noexcept {
    const CxT<f64x4> x = cmul(a, b);
    const int both = lanes_set((x.re != x.re) & (x.im != x.im));
    return __builtin_expect(both != 0, 0) ? cmul_ieee_lanes(a, b, x, both) : x;
}

// The Fresnel field dyad between the observer tangent and the field
// E = Ez t_n + Erho rho_hat of four pairs:
//   rho_v (t_m . E) - (rho_v + rho_h)(t_m . p)(E . p),
// t_m . E = Ez td + Erho rpf and E . p = Ez (t_n . p) + Erho (rho_vec . p)/rho
// each formed as sin_project does; E . p scaled by the real t_m . p first.
// The first product takes rho_v on the left, or (FIELD_LEFT) t_m . E.
template <bool FIELD_LEFT = false>
inline CxT<f64x4> sin_refl_project(CxT<f64x4> ez, CxT<f64x4> erho, f64x4 td, f64x4 rpf,
                                   f64x4 tn_p, f64x4 rho_p, f64x4 tm_p, CxT<f64x4> rho_v,
                                   CxT<f64x4> rvh) noexcept {
    const CxT<f64x4> tm_E = sin_project(ez, erho, td, rpf);
    const CxT<f64x4> E_p = sin_project(ez, erho, tn_p, rho_p);
    const CxT<f64x4> direct = FIELD_LEFT ? cmul_ieee4(tm_E, rho_v) : cmul_ieee4(rho_v, tm_E);
    return direct - cmul_ieee4(rvh, CxT<f64x4>{tm_p * E_p.re, tm_p * E_p.im});
}

// ===========================================================================
// Field tensors: free space or image, reflection-coefficient ground
//
// One work item is one observer row.  The row runs over the sources four at
// a time (one per lane): a geometry pass that fills the row's phase table,
// one cosine pass and one sine pass over the whole table with the 4-lane
// vector functions, a scalar pass for the two asinh of each pair, and the
// field pass (over the reflection ground with the Fresnel coefficients of the
// pairs).  The sources are padded to whole blocks of four with copies
// of the first one; padded lanes are computed and never stored.  Every phase
// thus goes through the vector cosine and sine and every pair through the
// same lane arithmetic, so an entry does not depend on its place in the call
// (blocks of a call equal the call), on the rule's length or on the thread
// count.

// Everything the rows read: the validated inputs, the per-source tables, the
// rule and the call constants; the reflection tables only when REFL.
struct TensorCall {
    std::int64_t M = 0, N = 0, N4 = 0, Q = 0;
    const double *obs_c = nullptr, *obs_t = nullptr;
    // per source, padded to N4: centre, tangent, half length, sin(kH), cos(kH)
    std::vector<double> cx, cy, cz, tx, ty, tz, H, sin_kH, cos_kH;
    std::vector<double> glt, glw;
    double k = 0.0, k_sq = 0.0, a_sq = 0.0, pref_z = 0.0, pref_rho_const = 0.0;
    const double *cos_th = nullptr, *px = nullptr, *py = nullptr, *tm_p = nullptr,
                 *tn_p = nullptr;
    cplx eps_t{0.0, 0.0};
    double *phi[3] = {nullptr, nullptr, nullptr};  // (re, im) interleaved, row-major (M, N)
};

// One row's scratch, carved from the thread's block; every table has one
// entry per padded source.  The phase table holds Q + 2 such blocks: the end
// at +H, the end at -H, then node q; the cosines and sines likewise.  Then
// the reciprocal node distances (one block per node), the pair geometry and
// over the reflection ground (rho_vec . p)/rho.
struct TensorRow {
    double *ph, *cph, *sph;
    double *rho, *inv_rho, *dz1, *dz2, *r0_1, *r0_2, *td, *rpf, *int_inv_r0;
    double *r0q_inv;
    double *rho_p;

    static constexpr int kPerSource = 9, kPerSourceRefl = 1;

    static std::size_t doubles(std::int64_t N4, std::int64_t Q, bool refl) {
        return checked_count(
            {{3 * (Q + 2), N4}, {kPerSource + (refl ? kPerSourceRefl : 0), N4}, {Q, N4}});
    }

    TensorRow(double *p, std::int64_t N4, std::int64_t Q, bool refl) noexcept {
        double **tables[] = {&rho, &inv_rho, &dz1, &dz2, &r0_1, &r0_2, &td, &rpf, &int_inv_r0,
                             &rho_p};
        const std::int64_t P4 = (Q + 2) * N4;
        ph = p;
        cph = ph + P4;
        sph = cph + P4;
        r0q_inv = sph + P4;
        double *next = r0q_inv + Q * N4;
        const int n_tables = kPerSource + (refl ? kPerSourceRefl : 0);
        for (int i = 0; i < kPerSource + kPerSourceRefl; ++i) {
            *tables[i] = i < n_tables ? next : nullptr;
            if (i < n_tables) next += N4;
        }
    }
};

// Four entries of a row-major (M, N) pair table from flat index mn on, the
// first `valid` of them real (the others zero).
inline f64x4 load_pairs(const double *t, std::int64_t mn, std::int64_t valid) noexcept {
    return valid >= 4 ? load4(t + mn) : load_part(t + mn, valid);
}

// (rho_vec . p)/rho of four pairs of the reflection ground.
inline f64x4 refl_rho_p(const TensorCall &c, std::int64_t mn, std::int64_t valid,
                        const SinAxial<f64x4> &g) noexcept {
    const f64x4 px = load_pairs(c.px, mn, valid), py = load_pairs(c.py, mn, valid);
    return (g.rho_vec.x * px + g.rho_vec.y * py) / g.rho;
}

// The Fresnel data of four pairs: rho_v, rho_v + rho_h (at the cosines of the
// pairs' angles, from eps_t), and the projections of the dyad.
struct ReflPair {
    CxT<f64x4> rho_v, rvh;
    f64x4 tm_p, tn_p, rho_p, td, rho_proj;
};

inline ReflPair refl_pair(cplx eps_t, f64x4 ct, f64x4 tm_p, f64x4 tn_p, f64x4 rho_p, f64x4 td,
                          f64x4 rho_proj) noexcept {
    ReflPair p;
    CxT<f64x4> rho_h;
    fresnel_rho4(ct, eps_t, p.rho_v, rho_h);
    p.rvh = p.rho_v + rho_h;
    p.tm_p = tm_p;
    p.tn_p = tn_p;
    p.rho_p = rho_p;
    p.td = td;
    p.rho_proj = rho_proj;
    return p;
}

// The same from the call's tables at flat index mn (`valid` real pairs).
inline ReflPair refl_pair(const TensorCall &c, std::int64_t mn, std::int64_t valid, f64x4 rho_p,
                          f64x4 td, f64x4 rpf) noexcept {
    return refl_pair(c.eps_t, load_pairs(c.cos_th, mn, valid), load_pairs(c.tm_p, mn, valid),
                     load_pairs(c.tn_p, mn, valid), rho_p, td, rpf);
}

// The dyad between t_m and the field (Ez, Erho) of four pairs (FIELD_LEFT:
// t_m . E is the left factor of its product with rho_v).
template <bool FIELD_LEFT = false>
inline CxT<f64x4> refl_project(const ReflPair &p, CxT<f64x4> ez, CxT<f64x4> erho) noexcept {
    return sin_refl_project<FIELD_LEFT>(ez, erho, p.td, p.rho_proj, p.tn_p, p.rho_p, p.tm_p,
                                        p.rho_v, p.rvh);
}

inline V3T<f64x4> source_lanes(const std::vector<double> &x, const std::vector<double> &y,
                               const std::vector<double> &z, std::int64_t n0) noexcept {
    return {load4(x.data() + n0), load4(y.data() + n0), load4(z.data() + n0)};
}

// The node slots of a row's phase table for the sources n0 ... n0 + 3: node q
// at s = H t_q, its distance r0_q at radius sqrt(rad_sq), the phase -k r0_q
// and 1/r0_q (slot 2 + q, after the two ends).
inline void node_phases(const TensorCall &c, std::int64_t n0, f64x4 z_eval, f64x4 H,
                        f64x4 rad_sq, double *ph, double *r0q_inv) noexcept {
    const std::int64_t N4 = c.N4;
    const f64x4 mk = splat<f64x4>(-c.k), mH = -H;
    for (std::int64_t q = 0; q < c.Q; ++q) {
        const f64x4 dz_q = fma4(mH, splat<f64x4>(c.glt[q]), z_eval);
        const f64x4 r0_q = sqrt4(dz_q * dz_q + rad_sq);
        store4(ph + (2 + q) * N4 + n0, mk * r0_q);
        store4(r0q_inv + q * N4 + n0, 1.0 / r0_q);
    }
}

// int G ds of the sources n0 ... n0 + 3 at the radius of their node phases:
// int 1/R ds plus H times the rule on (exp(-jkR) - 1)/R, summed from zero in
// increasing q.
inline CxT<f64x4> int_G0_on_rule(const TensorCall &c, std::int64_t n0, f64x4 H,
                                 const double *int_inv_r0, const double *cph, const double *sph,
                                 const double *r0q_inv) noexcept {
    const std::int64_t N4 = c.N4;
    f64x4 reg_re = splat<f64x4>(0.0), reg_im = splat<f64x4>(0.0);
    for (std::int64_t q = 0; q < c.Q; ++q) {
        const std::int64_t o = (2 + q) * N4 + n0;
        const f64x4 w = splat<f64x4>(c.glw[q]), inv_r = load4(r0q_inv + q * N4 + n0);
        reg_re += w * ((load4(cph + o) - 1.0) * inv_r);
        reg_im += w * (inv_r * load4(sph + o));
    }
    return {load4(int_inv_r0 + n0) + H * reg_re, H * reg_im};
}

// Geometry pass of row m: per source the pair geometry, the end and node
// phases and the reciprocal node distances (REFL: and (rho_vec . p)/rho).
template <bool REFL>
void tensor_geometry(const TensorCall &c, std::int64_t m, const TensorRow &r) noexcept {
    const std::int64_t N = c.N, N4 = c.N4;
    const Vec3 cm = row3(c.obs_c + 3 * m), tm = row3(c.obs_t + 3 * m);
    const f64x4 mk = splat<f64x4>(-c.k);
    for (std::int64_t n0 = 0; n0 < N4; n0 += 4) {
        const f64x4 H = load4(c.H.data() + n0);
        const SinAxial<f64x4> g = sin_axial_geometry(cm, tm, source_lanes(c.cx, c.cy, c.cz, n0),
                                                     source_lanes(c.tx, c.ty, c.tz, n0), H, c.a_sq);
        const SinEnds<f64x4> e = sin_end_geometry(g.z_eval, g.z_lo, g.rho, H);
        store_pair_rows(r, n0, g, e);
        if constexpr (REFL) store4(r.rho_p + n0, refl_rho_p(c, m * N + n0, N - n0, g));
        store4(r.ph + n0, mk * e.r0_2);
        store4(r.ph + N4 + n0, mk * e.r0_1);
        node_phases(c, n0, g.z_eval, H, g.rho * g.rho, r.ph, r.r0q_inv);
    }
}

// Scalar pass of row m: int 1/R ds of every real pair (two asinh calls);
// zero on padded lanes.
void tensor_scalar_pass(const TensorCall &c, const TensorRow &r) noexcept {
    for (std::int64_t n = 0; n < c.N; ++n)
        r.int_inv_r0[n] = sin_int_inv_r(r.dz1[n], r.dz2[n], r.inv_rho[n]);
    for (std::int64_t n = c.N; n < c.N4; ++n) r.int_inv_r0[n] = 0.0;
}

// Field pass of row m: the six field components of every pair, then the
// projection on the observer tangent (REFL: through the Fresnel dyad
// rho_v (t_m . E) - (rho_v + rho_h)(t_m . p)(E . p)), stored into row m of the
// three results.
template <bool REFL>
void tensor_fields(const TensorCall &c, std::int64_t m, const TensorRow &r) noexcept {
    const std::int64_t N = c.N, N4 = c.N4;
    const double k = c.k, k_sq = c.k_sq, pref_z = c.pref_z, pref_rho_const = c.pref_rho_const;
    double *out[3] = {c.phi[0] + 2 * m * N, c.phi[1] + 2 * m * N, c.phi[2] + 2 * m * N};
    for (std::int64_t n0 = 0; n0 < N4; n0 += 4) {
        const f64x4 rho = load4(r.rho + n0), H = load4(c.H.data() + n0);
        const SinEnd<f64x4> e2 = sin_end(CxT<f64x4>{load4(r.cph + n0), load4(r.sph + n0)},
                                         load4(r.r0_2 + n0), load4(r.dz2 + n0), k);
        const SinEnd<f64x4> e1 =
            sin_end(CxT<f64x4>{load4(r.cph + N4 + n0), load4(r.sph + N4 + n0)},
                    load4(r.r0_1 + n0), load4(r.dz1 + n0), k);
        CxT<f64x4> ez[3], erho[3];

        // constant current: the rule on the smooth remainder, node by node
        erho[0] = sin_const_erho(e2, e1, rho, pref_rho_const);
        const CxT<f64x4> int_G0 = int_G0_on_rule(c, n0, H, r.int_inv_r0, r.cph, r.sph, r.r0q_inv);
        const CxT<f64x4> ez_b = sin_ez_boundary(e2, e1);
        const CxT<f64x4> inside = {ez_b.re + k_sq * int_G0.re, ez_b.im + k_sq * int_G0.im};
        ez[0] = jmul(-pref_z, inside);

        // sine and cosine currents from the end values
        const f64x4 pref_rho = pref_rho_const * load4(r.inv_rho + n0);
        const f64x4 skH = load4(c.sin_kH.data() + n0), ckH = load4(c.cos_kH.data() + n0);
        sin_sine_field(e2, e1, skH, ckH, k, pref_z, pref_rho, ez[1], erho[1]);
        sin_cosine_field(e2, e1, skH, ckH, k, pref_z, pref_rho, ez[2], erho[2]);

        const f64x4 td = load4(r.td + n0), rpf = load4(r.rpf + n0);
        const std::int64_t valid = N - n0 < 4 ? N - n0 : 4;
        if constexpr (REFL) {
            const ReflPair p = refl_pair(c, m * N + n0, valid, load4(r.rho_p + n0), td, rpf);
            for (int X = 0; X < 3; ++X)
                store_complex4(out[X] + 2 * n0, refl_project(p, ez[X], erho[X]), valid);
        } else {
            for (int X = 0; X < 3; ++X)
                store_complex4(out[X] + 2 * n0, sin_project(ez[X], erho[X], td, rpf), valid);
        }
    }
}

using Tensors = std::tuple<py::array_t<cplx>, py::array_t<cplx>, py::array_t<cplx>>;

// Per-source tables of the call, padded to whole blocks of four with copies of
// source 0: SoA centres and tangents, H = seg_h/2, sin(kH), cos(kH).
inline void tensor_source_tables(TensorCall &c, const double *src_c, const double *src_t,
                                 const double *seg_h) {
    const std::int64_t N = c.N, N4 = c.N4;
    for (auto *v : {&c.cx, &c.cy, &c.cz, &c.tx, &c.ty, &c.tz, &c.H, &c.sin_kH, &c.cos_kH})
        v->resize(static_cast<std::size_t>(N4));
    std::vector<double> kH(static_cast<std::size_t>(N4));
    for (std::int64_t n = 0; n < N4; ++n) {
        const std::int64_t s = n < N ? n : 0;
        c.cx[n] = src_c[3 * s];
        c.cy[n] = src_c[3 * s + 1];
        c.cz[n] = src_c[3 * s + 2];
        c.tx[n] = src_t[3 * s];
        c.ty[n] = src_t[3 * s + 1];
        c.tz[n] = src_t[3 * s + 2];
        c.H[n] = 0.5 * seg_h[s];
        kH[n] = c.k * c.H[n];
    }
    cos_sin_array(kH.data(), c.cos_kH.data(), c.sin_kH.data(), N4);
}

// Sizes of a field-tensor call.
struct TensorDims {
    std::int64_t M, N, Q;
};

// The checks every field tensor makes, with the lock held: views of the seven
// shared arrays in argument order and then of the function's own per-source
// arrays (a wrong rank is the binding layer's ValueError), then the shapes;
// `src_msg` names the arrays that must have one row per source.
template <class... PerSource>
TensorDims tensor_dims(const ArrF64 &obs_centers, const ArrF64 &obs_tangents,
                       const ArrF64 &src_centers, const ArrF64 &src_tangents, const ArrF64 &seg_h,
                       const ArrF64 &gl_t, const ArrF64 &gl_w, const char *src_msg,
                       const PerSource &...per_source) {
    auto oc = obs_centers.unchecked<2>();
    auto ot = obs_tangents.unchecked<2>();
    auto sc = src_centers.unchecked<2>();
    auto st = src_tangents.unchecked<2>();
    auto sh = seg_h.unchecked<1>();
    auto gt = gl_t.unchecked<1>();
    auto gw = gl_w.unchecked<1>();
    const py::ssize_t own_rows[] = {per_source.template unchecked<1>().shape(0)..., 0};
    require(oc.shape(1) == 3 && ot.shape(1) == 3 && sc.shape(1) == 3 && st.shape(1) == 3,
            "center/tangent arrays must have shape (N, 3)");
    const std::int64_t M = oc.shape(0);
    require(ot.shape(0) == M, "obs_centers and obs_tangents must have matching N");
    const std::int64_t N = sc.shape(0);
    bool one_per_source = st.shape(0) == N && sh.shape(0) == N;
    for (std::size_t i = 0; i < sizeof...(PerSource); ++i)
        one_per_source = one_per_source && own_rows[i] == N;
    require(one_per_source, src_msg);
    const std::int64_t Q = gt.shape(0);
    require(gw.shape(0) == Q, "gl_t and gl_w must have matching length");
    return {M, N, Q};
}

// The five tables of the reflection-coefficient ground, in argument order,
// each of shape (M, N) (ranks read directly, not through the binding layer).
inline void check_refl_tables(TensorDims d, std::initializer_list<const ArrF64 *> tables) {
    for (const ArrF64 *t : tables)
        require(t->ndim() == 2 && t->shape(0) == d.M && t->shape(1) == d.N,
                "refl tables must all have shape (M_obs, N_src)");
}

inline Tensors new_tensors(TensorDims d) {
    return Tensors(new_result_array<cplx>(d.M, d.N), new_result_array<cplx>(d.M, d.N),
                   new_result_array<cplx>(d.M, d.N));
}

// The call's sizes, observers, results and (REFL) the reflection tables, taken
// with the lock held.
template <bool REFL>
void tensor_call_bind(TensorCall &c, TensorDims d, const ArrF64 &obs_centers,
                      const ArrF64 &obs_tangents, Tensors &out, const ArrF64 &cos_th,
                      const ArrF64 &px, const ArrF64 &py, const ArrF64 &tm_p, const ArrF64 &tn_p,
                      cplx eps_t) {
    c.M = d.M;
    c.N = d.N;
    c.N4 = whole_blocks_of_4(d.N);
    c.Q = d.Q;
    c.obs_c = obs_centers.data();
    c.obs_t = obs_tangents.data();
    if constexpr (REFL) {
        c.cos_th = cos_th.data();
        c.px = px.data();
        c.py = py.data();
        c.tm_p = tm_p.data();
        c.tn_p = tn_p.data();
        c.eps_t = eps_t;
    }
    c.phi[0] = reinterpret_cast<double *>(std::get<0>(out).mutable_data());
    c.phi[1] = reinterpret_cast<double *>(std::get<1>(out).mutable_data());
    c.phi[2] = reinterpret_cast<double *>(std::get<2>(out).mutable_data());
}

// The source and rule data of a field-tensor call, taken with the lock held.
struct TensorSources {
    const double *src_c, *src_t, *seg_h, *gl_t, *gl_w;
    double a, k, eta;
};

// Call tables and constants (without the lock): the per-source tables, the
// rule, k^2, a^2 and the prefactors.
inline void tensor_call_tables(TensorCall &c, const TensorSources &s) {
    c.k = s.k;
    if (c.M > 0 && c.N > 0) tensor_source_tables(c, s.src_c, s.src_t, s.seg_h);
    c.glt.assign(s.gl_t, s.gl_t + c.Q);
    c.glw.assign(s.gl_w, s.gl_w + c.Q);
    c.k_sq = s.k * s.k;
    c.a_sq = s.a * s.a;
    c.pref_z = s.eta / (s.k * kFourPi);
    c.pref_rho_const = -c.pref_z;
}

// The parallel loop over the observer rows (without the lock): the results'
// pages first touched by the team, one Row of scratch per thread (none when
// there are no rows), one cancel poll per row; a row of a call with sources
// runs geometry(row, m), the cosine and sine passes over its phase table,
// then fields(row, m).
template <class Row, class Call, class Geometry, class Fields>
void tensor_rows(const Call &c, bool refl, std::uint64_t cancel_flag, Geometry &&geometry,
                 Fields &&fields) {
    for (double *p : c.phi) first_touch(p, c.M * c.N * 2 * std::int64_t(sizeof(double)));
    ThreadScratch scratch(c.M > 0 ? Row::doubles(c.N4, c.Q, refl) : 0);
    Cancel cancel(cancel_flag);
    parallel_for_cancellable(c.M, cancel, [&](std::int64_t m) {
        if (c.N == 0) return;
        const Row row(scratch.get(), c.N4, c.Q, refl);
        geometry(row, m);
        cos_sin_array(row.ph, row.cph, row.sph, (c.Q + 2) * c.N4);
        fields(row, m);
    });
}

// The field tensors of the three basis currents (REFL: over the
// reflection-coefficient ground, src_* the mirrored image sources).  Checks
// and allocation with the lock held; the call tables, then one parallel loop
// over the observer rows (balanced schedule, one cancel poll per row) without
// it.  The REFL-false instance neither checks nor reads the five tables.
template <bool REFL>
Tensors sinusoidal_field_tensor_impl(const ArrF64 &obs_centers, const ArrF64 &obs_tangents,
                                     const ArrF64 &src_centers, const ArrF64 &src_tangents,
                                     const ArrF64 &seg_h, double a, double k, double eta,
                                     const ArrF64 &gl_t, const ArrF64 &gl_w, const ArrF64 &cos_th,
                                     const ArrF64 &px, const ArrF64 &py, const ArrF64 &tm_p,
                                     const ArrF64 &tn_p, cplx eps_t, std::uint64_t cancel_flag) {
    const TensorDims d = tensor_dims(obs_centers, obs_tangents, src_centers, src_tangents, seg_h,
                                     gl_t, gl_w, "src arrays must all have matching N");
    if constexpr (REFL) check_refl_tables(d, {&cos_th, &px, &py, &tm_p, &tn_p});

    Tensors out = new_tensors(d);
    TensorCall c;
    tensor_call_bind<REFL>(c, d, obs_centers, obs_tangents, out, cos_th, px, py, tm_p, tn_p,
                           eps_t);
    const TensorSources s{src_centers.data(), src_tangents.data(), seg_h.data(), gl_t.data(),
                          gl_w.data(), a, k, eta};
    {
        GilRelease release;
        tensor_call_tables(c, s);
        tensor_rows<TensorRow>(
            c, REFL, cancel_flag,
            [&](const TensorRow &row, std::int64_t m) { tensor_geometry<REFL>(c, m, row); },
            [&](const TensorRow &row, std::int64_t m) {
                tensor_scalar_pass(c, row);
                tensor_fields<REFL>(c, m, row);
            });
    }
    return out;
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

// Binds one field-tensor function: the ten keywords the tensors share, then
// the function's own trailing keywords.
template <class F, class... Tail>
void def_tensor(py::module_ &m, const char *name, F &&f, const char *doc, const Tail &...tail) {
    m.def(name, std::forward<F>(f), doc, py::arg("obs_centers"), py::arg("obs_tangents"),
          py::arg("src_centers"), py::arg("src_tangents"), py::arg("seg_h"), py::arg("a"),
          py::arg("k"), py::arg("eta"), py::arg("gl_t"), py::arg("gl_w"), tail...);
}

void bind_field_tensors(py::module_ &m) {
    def_tensor(m, "sinusoidal_field_tensor", &sinusoidal_field_tensor,
               "Tangential field tensor for the NEC2 three-term basis. Returns (Phi_const, "
               "Phi_sin, Phi_cos), each (M, N) complex. obs_*/src_* can be the same arrays "
               "(free-space build) or src_* mirrored (PEC image build).",
               py::arg("cancel_flag") = 0);
    // the reflection-coefficient entry passes its arguments unchanged
    def_tensor(m, "sinusoidal_field_tensor_refl", &sinusoidal_field_tensor_impl<true>,
               "Reflection-coefficient finite-ground variant of sinusoidal_field_tensor: src_* "
               "are the MIRRORED image sources, and the tangential projection applies NEC's "
               "Fresnel field dyad t_m·D·E = rho_v·(t_m·E) − (rho_v+rho_h)·(t_m·p̂)(E·p̂) with "
               "rho_v/rho_h computed in-kernel at each pair's specular angle from eps_t and the "
               "k-independent tables (cos_th, px, py, tm_p, tn_p — see "
               "SinusoidalSolver._image_refl_band). Returns (Phi_const, Phi_sin, Phi_cos), each "
               "(M, N) complex.",
               py::arg("cos_th"), py::arg("px"), py::arg("py"), py::arg("tm_p"), py::arg("tn_p"),
               py::arg("eps_t"), py::arg("cancel_flag") = 0);
}

}  // namespace

// ===========================================================================
// Extended thin-wire kernel tensors
//
// The field of the three basis currents with the extended thin-wire kernel of
// a source of conductor radius src_a.  Per pair the observer's reduced radial
// distance rhx and src_a are ordered into the larger rh and the smaller b
// (the pair is swapped when rhx < src_a: the observer lies inside the
// conductor radius); the kernel is
//   G_ek = f + b^2 (f' + rh^2 f''),  f(w) = exp(-jk sqrt(w))/sqrt(w),
//   w = (z - s)^2 + rh^2,
// which is G - (b^2/4)(d^2/dz^2 + k^2) G at radius rh.  Its field integrates
// along the segment to end values, except k^2 int G ds of the constant
// current, which carries the factor 1 - (kb)^2/4 and is taken at radius rh
// (asinh part plus the caller's rule).  Each end takes the extended end terms
// or, by its code (2), the thin-kernel ones at radius rhx.  Rows run as the
// plain tensors' rows do: four sources to a lane block, one phase table per
// row (there slot 0 is end 1, at s = -H, and slot 1 end 2), one cosine and
// one sine pass over it, a scalar pass for the two asinh of each pair, then
// the end terms and the assembly.

namespace {

// Complex values of the end terms and of their assembly: pairs of T (double,
// or f64x4 for four pairs), the plain formulas only (no recovery of
// infinities).
template <class T>
struct EkCT {
    T re, im;
};
using EkC = EkCT<double>;

// A real factor: a double, or one per lane.
template <class S, class T>
using EkReal = std::enable_if_t<std::is_same_v<S, T> || std::is_same_v<S, double>, int>;

template <class T>
inline EkCT<T> operator+(EkCT<T> a, EkCT<T> b) noexcept {
    return {a.re + b.re, a.im + b.im};
}
template <class T>
inline EkCT<T> operator-(EkCT<T> a, EkCT<T> b) noexcept {
    return {a.re - b.re, a.im - b.im};
}
template <class T>
inline EkCT<T> operator-(EkCT<T> a) noexcept {
    return {-a.re, -a.im};
}
template <class T>
inline EkCT<T> operator*(EkCT<T> a, EkCT<T> b) noexcept {
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
template <class T, class S, EkReal<S, T> = 0>
inline EkCT<T> operator+(S s, EkCT<T> a) noexcept {
    return {s + a.re, a.im};
}
template <class T, class S, EkReal<S, T> = 0>
inline EkCT<T> operator-(EkCT<T> a, S s) noexcept {
    return {a.re - s, a.im};
}
template <class T, class S, EkReal<S, T> = 0>
inline EkCT<T> operator*(EkCT<T> a, S s) noexcept {
    return {a.re * s, a.im * s};
}
template <class T, class S, EkReal<S, T> = 0>
inline EkCT<T> operator*(S s, EkCT<T> a) noexcept {
    return {s * a.re, s * a.im};
}
template <class T, class S, EkReal<S, T> = 0>
inline EkCT<T> operator/(EkCT<T> a, S s) noexcept {
    return {a.re / s, a.im / s};
}
// j s x for real s: (-s Im x, s Re x).
template <class T, class S, EkReal<S, T> = 0>
inline EkCT<T> ek_mul_j(S s, EkCT<T> x) noexcept {
    return {-s * x.im, s * x.re};
}

// Per-lane choices: a bool for one pair, a lane mask for four.
template <class T>
struct EkLane;
template <>
struct EkLane<double> {
    using Mask = bool;
    static bool any(bool m) noexcept { return m; }
    static bool all(bool m) noexcept { return m; }
    static double select(bool m, double a, double b) noexcept { return m ? a : b; }
};
template <>
struct EkLane<f64x4> {
    using Mask = i64x4;
    static bool any(i64x4 m) noexcept { return lanes_set(m) != 0; }
    static bool all(i64x4 m) noexcept { return lanes_set(m) == 0xf; }
    static f64x4 select(i64x4 m, f64x4 a, f64x4 b) noexcept { return select4(m, a, b); }
};
template <class T>
using EkMask = typename EkLane<T>::Mask;

template <class T>
inline EkCT<T> ek_select(EkMask<T> m, EkCT<T> a, EkCT<T> b) noexcept {
    return {EkLane<T>::select(m, a.re, b.re), EkLane<T>::select(m, a.im, b.im)};
}

// The six end values of one source end: g1, the kernel at the end, and g1p,
// its axial companion (axial field); g2 and g2p (radial field of the sine and
// cosine currents); g3 (radial field of the constant current); gzp (the
// extended correction of the constant current's axial field, zero at a thin
// end).
template <class T>
struct EkEndT {
    EkCT<T> g1, g1p, g2, g2p, g3, gzp;
};
using EkEnd = EkEndT<double>;

template <class T>
inline EkEndT<T> ek_select(EkMask<T> m, const EkEndT<T> &a, const EkEndT<T> &b) noexcept {
    return {ek_select<T>(m, a.g1, b.g1),   ek_select<T>(m, a.g1p, b.g1p),
            ek_select<T>(m, a.g2, b.g2),   ek_select<T>(m, a.g2p, b.g2p),
            ek_select<T>(m, a.g3, b.g3),   ek_select<T>(m, a.gzp, b.gzp)};
}

// Extended end terms of an end at axial offset zz from the observer (end minus
// observer), distance r (r2 = r^2) at radius rh, with b the smaller radius and
// (cph, sph) = exp(-jkr).  want_swapped (per lane): the observer lies inside
// the conductor radius (rh = src_a, b = rhx); it changes g2, g2p and g3 only.
template <class T>
inline EkEndT<T> ek_end_gxx(double k, T zz, T rh, T b, T r2, T r, T cph, T sph,
                            EkMask<T> want_swapped) noexcept {
    const T kr = k * r;
    const T kr2 = kr * kr;
    const EkCT<T> c1 = {splat<T>(1.0), kr};
    const EkCT<T> c2 = {3.0 - kr2, 3.0 * kr};
    const EkCT<T> c3 = {15.0 - 6.0 * kr2, 15.0 * kr - kr2 * kr};
    const T a2 = b * b;
    const T rh2 = rh * rh;
    const T r4 = r2 * r2;
    const T t1 = (0.25 * a2 * rh2) / r4;
    const T t2 = (0.5 * a2) / r2;
    const EkCT<T> gz = {cph / r, sph / r};
    const EkCT<T> g2 = (1.0 + t1 * c2) * gz;
    const EkCT<T> g1 = g2 - t2 * (c1 * gz);
    const EkCT<T> gzr = gz / r2;
    const EkCT<T> g2p = -(c1 + t1 * c3) * gzr;
    const EkCT<T> gzp_t = t2 * (c2 * gzr);
    const EkCT<T> g3 = g2p + gzp_t;
    EkEndT<T> out;
    out.g1 = g1;
    out.g1p = g3 * zz;
    out.gzp = -zz * (c1 * gzr);
    out.g2 = g2 / rh;
    out.g2p = (g2p * zz) / rh;
    out.g3 = (g3 + gzp_t) * rh;
    if (EkLane<T>::any(want_swapped)) {
        const T t2b = 0.5 * b;
        const EkCT<T> g2p_s = (c2 * (t2b * gzr)) / r2;
        out.g2 = ek_select<T>(want_swapped, -t2b * (c1 * gzr), out.g2);
        out.g2p = ek_select<T>(want_swapped, g2p_s * zz, out.g2p);
        out.g3 = ek_select<T>(want_swapped, rh2 * g2p_s - b * (c1 * gzr), out.g3);
    }
    return out;
}

// Thin-kernel end terms of the same end at radius rhx (r, r2 at that radius).
template <class T>
inline EkEndT<T> ek_end_gx(T zz, T rhx, T r2, T r, double k, T cph, T sph) noexcept {
    const T kr = k * r;
    const EkCT<T> c1 = {splat<T>(1.0), kr};
    const EkCT<T> gz = {cph / r, sph / r};
    const EkCT<T> gp = (c1 * gz) / r2;
    const EkCT<T> g1p = gp * (-zz);
    EkEndT<T> out;
    out.g1 = gz;
    out.g1p = g1p;
    out.g2 = gz / rhx;
    out.g2p = g1p / rhx;
    out.g3 = gp * (-rhx);
    out.gzp = {splat<T>(0.0), splat<T>(0.0)};
    return out;
}

// The end terms of one end of four pairs, extended where `ext` is set, thin
// elsewhere (the form is the end code's, so a block of sources mostly takes
// one form alone).
template <class T>
inline EkEndT<T> ek_end(EkMask<T> ext, EkMask<T> swapped, double k, T zz, T rh, T b, T rhx,
                        T r2, T r, T cph, T sph) noexcept {
    if (EkLane<T>::all(ext)) return ek_end_gxx(k, zz, rh, b, r2, r, cph, sph, swapped);
    const EkEndT<T> thin = ek_end_gx(zz, rhx, r2, r, k, cph, sph);
    if (!EkLane<T>::any(ext)) return thin;
    return ek_select<T>(ext, ek_end_gxx(k, zz, rh, b, r2, r, cph, sph, swapped), thin);
}

// Ez td + Erho rpf, each part one fused multiply-add of Ez td onto the rounded
// Erho rpf.
inline CxT<f64x4> ek_project(EkCT<f64x4> ez, EkCT<f64x4> erho, f64x4 td, f64x4 rpf) noexcept {
    return {fma4(ez.re, td, erho.re * rpf), fma4(ez.im, td, erho.im * rpf)};
}

inline CxT<f64x4> as_cx(EkCT<f64x4> x) noexcept { return {x.re, x.im}; }

inline i64x4 load_mask4(const long long *p) noexcept {
    i64x4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

// The tensor call's data and, per padded source, the conductor radius and the
// forms of the two ends (-1: extended, 0: thin, code 2).
struct EkTensorCall : TensorCall {
    std::vector<double> sa;
    std::vector<long long> ext1, ext2;
};

inline void ek_source_tables(EkTensorCall &c, const double *src_a, const std::int8_t *ind1,
                             const std::int8_t *ind2) {
    const std::int64_t N = c.N, N4 = c.N4;
    c.sa.resize(static_cast<std::size_t>(N4));
    c.ext1.resize(static_cast<std::size_t>(N4));
    c.ext2.resize(static_cast<std::size_t>(N4));
    for (std::int64_t n = 0; n < N4; ++n) {
        const std::int64_t s = n < N ? n : 0;
        c.sa[n] = src_a[s];
        c.ext1[n] = ind1[s] != 2 ? -1 : 0;
        c.ext2[n] = ind2[s] != 2 ? -1 : 0;
    }
}

// One row's scratch: the phase table (Q + 2 blocks of one entry per padded
// source: end 1, end 2, node q), its cosines and sines, the reciprocal node
// distances, and per source the pair geometry (swapped as a lane mask),
// int 1/R ds and over the reflection ground (rho_vec . p)/rho.
struct EkTensorRow {
    double *ph, *cph, *sph, *r0q_inv;
    double *rhx, *rh, *b, *z1, *z2, *r_1, *r2_1, *r_2, *r2_2, *td, *rpf, *swapped, *int_inv_r0;
    double *rho_p;

    static constexpr int kPerSource = 13, kPerSourceRefl = 1;

    static std::size_t doubles(std::int64_t N4, std::int64_t Q, bool refl) {
        return checked_count(
            {{3 * (Q + 2), N4}, {Q, N4}, {kPerSource + (refl ? kPerSourceRefl : 0), N4}});
    }

    EkTensorRow(double *p, std::int64_t N4, std::int64_t Q, bool refl) noexcept {
        const std::int64_t P4 = (Q + 2) * N4;
        ph = p;
        cph = ph + P4;
        sph = cph + P4;
        r0q_inv = sph + P4;
        double *next = r0q_inv + Q * N4;
        for (double **t : {&rhx, &rh, &b, &z1, &z2, &r_1, &r2_1, &r_2, &r2_2, &td, &rpf, &swapped,
                           &int_inv_r0}) {
            *t = next;
            next += N4;
        }
        rho_p = refl ? next : nullptr;
    }
};

// Geometry pass of row m: per source the axial geometry, the order of the two
// radii, the end distances (at rh for an extended end, at rhx for a thin one),
// the phases of both ends and of the nodes (at rh whatever the end forms) and
// the reciprocal node distances (REFL: and (rho_vec . p)/rho).
template <bool REFL>
void ek_tensor_geometry(const EkTensorCall &c, std::int64_t m, const EkTensorRow &r) noexcept {
    const std::int64_t N = c.N, N4 = c.N4;
    const Vec3 cm = row3(c.obs_c + 3 * m), tm = row3(c.obs_t + 3 * m);
    const f64x4 mk = splat<f64x4>(-c.k);
    for (std::int64_t n0 = 0; n0 < N4; n0 += 4) {
        const f64x4 H = load4(c.H.data() + n0), sa = load4(c.sa.data() + n0);
        const SinAxial<f64x4> g = sin_axial_geometry(cm, tm, source_lanes(c.cx, c.cy, c.cz, n0),
                                                     source_lanes(c.tx, c.ty, c.tz, n0), H, c.a_sq);
        const f64x4 rhx = g.rho;
        const i64x4 sw = rhx < sa;
        const f64x4 rh = select4(sw, sa, rhx), b = select4(sw, rhx, sa);
        const f64x4 z2 = (H - g.z_eval) - g.z_lo, z1 = -((g.z_eval + H) + g.z_lo);
        const f64x4 rad1 = select4(load_mask4(c.ext1.data() + n0), rh, rhx);
        const f64x4 rad2 = select4(load_mask4(c.ext2.data() + n0), rh, rhx);
        const f64x4 zh = (g.z_eval + H) + g.z_lo;
        const f64x4 r2_1 = zh * zh + rad1 * rad1, r2_2 = z2 * z2 + rad2 * rad2;
        const f64x4 r_1 = sqrt4(r2_1), r_2 = sqrt4(r2_2);
        store4(r.rhx + n0, rhx);
        store4(r.rh + n0, rh);
        store4(r.b + n0, b);
        store4(r.z1 + n0, z1);
        store4(r.z2 + n0, z2);
        store4(r.r_1 + n0, r_1);
        store4(r.r2_1 + n0, r2_1);
        store4(r.r_2 + n0, r_2);
        store4(r.r2_2 + n0, r2_2);
        store4(r.td + n0, g.td);
        store4(r.rpf + n0, g.rpf);
        store4(r.swapped + n0, reinterpret_cast<f64x4>(sw));
        if constexpr (REFL) store4(r.rho_p + n0, refl_rho_p(c, m * N + n0, N - n0, g));
        store4(r.ph + n0, mk * r_1);
        store4(r.ph + N4 + n0, mk * r_2);
        node_phases(c, n0, g.z_eval, H, rh * rh, r.ph, r.r0q_inv);
    }
}

// Scalar pass of row m: int 1/R ds at radius rh of every real pair,
// asinh(z2/rh) - asinh(z1/rh); zero on padded lanes.
void ek_tensor_scalar_pass(const EkTensorCall &c, const EkTensorRow &r) noexcept {
    for (std::int64_t n = 0; n < c.N; ++n)
        r.int_inv_r0[n] = std::asinh(r.z2[n] / r.rh[n]) - std::asinh(r.z1[n] / r.rh[n]);
    for (std::int64_t n = c.N; n < c.N4; ++n) r.int_inv_r0[n] = 0.0;
}

// Assembly pass of row m: the end terms of both ends, the six field components
// from them (the constant current's axial field with k^2 int G ds on the rule
// and the factor 1 - (kb)^2/4), then the projection on the observer tangent
// (REFL: through the Fresnel dyad), stored into row m of the three results.
template <bool REFL>
void ek_tensor_fields(const EkTensorCall &c, std::int64_t m, const EkTensorRow &r) noexcept {
    using C = EkCT<f64x4>;
    const std::int64_t N = c.N, N4 = c.N4;
    const double k = c.k, k_sq = c.k_sq, con = c.pref_z;
    double *out[3] = {c.phi[0] + 2 * m * N, c.phi[1] + 2 * m * N, c.phi[2] + 2 * m * N};
    for (std::int64_t n0 = 0; n0 < N4; n0 += 4) {
        const f64x4 rhx = load4(r.rhx + n0), rh = load4(r.rh + n0), b = load4(r.b + n0);
        const f64x4 z1 = load4(r.z1 + n0), z2 = load4(r.z2 + n0);
        const i64x4 sw = reinterpret_cast<i64x4>(load4(r.swapped + n0));
        const EkEndT<f64x4> e1 =
            ek_end<f64x4>(load_mask4(c.ext1.data() + n0), sw, k, z1, rh, b, rhx,
                          load4(r.r2_1 + n0), load4(r.r_1 + n0), load4(r.cph + n0),
                          load4(r.sph + n0));
        const EkEndT<f64x4> e2 =
            ek_end<f64x4>(load_mask4(c.ext2.data() + n0), sw, k, z2, rh, b, rhx,
                          load4(r.r2_2 + n0), load4(r.r_2 + n0), load4(r.cph + N4 + n0),
                          load4(r.sph + N4 + n0));
        const f64x4 H = load4(c.H.data() + n0);
        const f64x4 ss = load4(c.sin_kH.data() + n0), cs = load4(c.cos_kH.data() + n0);
        C ez[3], erho[3];

        // sine and cosine currents from the end values
        ez[1] = ek_mul_j(con, k * cs * (e2.g1 - e1.g1) - ss * (e1.g1p + e2.g1p));
        ez[2] = ek_mul_j(-con, cs * (e2.g1p - e1.g1p) + k * ss * (e1.g1 + e2.g1));
        erho[1] = ek_mul_j(-con, ss * (e1.g2 + e2.g2 + z1 * e1.g2p + z2 * e2.g2p) -
                                     k * cs * (z2 * e2.g2 - z1 * e1.g2));
        erho[2] = ek_mul_j(-con, k * ss * (z1 * e1.g2 + z2 * e2.g2) +
                                     cs * (e2.g2 - e1.g2 + z2 * e2.g2p - z1 * e1.g2p));

        // constant current: the rule on the smooth remainder at radius rh
        erho[0] = ek_mul_j(con, e2.g3 - e1.g3);
        const CxT<f64x4> G0 = int_G0_on_rule(c, n0, H, r.int_inv_r0, r.cph, r.sph, r.r0q_inv);
        const C int_G0 = {G0.re, G0.im};
        const f64x4 bk = k * b;
        const f64x4 bk2 = 0.25 * bk * bk;
        ez[0] = ek_mul_j(-con, (e2.g1p - e1.g1p) + (1.0 - bk2) * k_sq * int_G0 -
                                   bk2 * (e2.gzp - e1.gzp));

        const f64x4 td = load4(r.td + n0), rpf = load4(r.rpf + n0);
        const std::int64_t valid = N - n0 < 4 ? N - n0 : 4;
        if constexpr (REFL) {
            const ReflPair p = refl_pair(c, m * N + n0, valid, load4(r.rho_p + n0), td, rpf);
            for (int X = 0; X < 3; ++X)
                store_complex4(out[X] + 2 * n0, refl_project<true>(p, as_cx(ez[X]), as_cx(erho[X])),
                               valid);
        } else {
            for (int X = 0; X < 3; ++X)
                store_complex4(out[X] + 2 * n0, ek_project(ez[X], erho[X], td, rpf), valid);
        }
    }
}

// The extended-kernel field tensors (REFL: over the reflection-coefficient
// ground, src_* the mirrored image sources).  Checks and allocation with the
// lock held; the call tables, then one parallel loop over the observer rows
// (balanced schedule, one cancel poll per row) without it.  The REFL-false
// instance neither checks nor reads the five tables.
template <bool REFL>
Tensors sinusoidal_field_tensor_ek_impl(
    const ArrF64 &obs_centers, const ArrF64 &obs_tangents, const ArrF64 &src_centers,
    const ArrF64 &src_tangents, const ArrF64 &seg_h, double a, double k, double eta,
    const ArrF64 &gl_t, const ArrF64 &gl_w, const ArrF64 &src_a, const ArrI8 &ind1,
    const ArrI8 &ind2, const ArrF64 &cos_th, const ArrF64 &px, const ArrF64 &py,
    const ArrF64 &tm_p, const ArrF64 &tn_p, cplx eps_t, std::uint64_t cancel_flag) {
    const TensorDims d =
        tensor_dims(obs_centers, obs_tangents, src_centers, src_tangents, seg_h, gl_t, gl_w,
                    "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have "
                    "matching N",
                    src_a, ind1, ind2);
    if constexpr (REFL) check_refl_tables(d, {&cos_th, &px, &py, &tm_p, &tn_p});

    Tensors out = new_tensors(d);
    EkTensorCall c;
    tensor_call_bind<REFL>(c, d, obs_centers, obs_tangents, out, cos_th, px, py, tm_p, tn_p,
                           eps_t);
    const TensorSources s{src_centers.data(), src_tangents.data(), seg_h.data(), gl_t.data(),
                          gl_w.data(), a, k, eta};
    const double *radii = src_a.data();
    const std::int8_t *code1 = ind1.data(), *code2 = ind2.data();
    {
        GilRelease release;
        tensor_call_tables(c, s);
        if (c.M > 0 && c.N > 0) ek_source_tables(c, radii, code1, code2);
        tensor_rows<EkTensorRow>(
            c, REFL, cancel_flag,
            [&](const EkTensorRow &row, std::int64_t m) { ek_tensor_geometry<REFL>(c, m, row); },
            [&](const EkTensorRow &row, std::int64_t m) {
                ek_tensor_scalar_pass(c, row);
                ek_tensor_fields<REFL>(c, m, row);
            });
    }
    return out;
}

Tensors sinusoidal_field_tensor_ek(const ArrF64 &obs_centers, const ArrF64 &obs_tangents,
                                   const ArrF64 &src_centers, const ArrF64 &src_tangents,
                                   const ArrF64 &seg_h, double a, double k, double eta,
                                   const ArrF64 &gl_t, const ArrF64 &gl_w, const ArrF64 &src_a,
                                   const ArrI8 &ind1, const ArrI8 &ind2,
                                   std::uint64_t cancel_flag) {
    const ArrF64 none(std::vector<py::ssize_t>{0, 0});
    return sinusoidal_field_tensor_ek_impl<false>(
        obs_centers, obs_tangents, src_centers, src_tangents, seg_h, a, k, eta, gl_t, gl_w, src_a,
        ind1, ind2, none, none, none, none, none, cplx(0.0, 0.0), cancel_flag);
}

void bind_field_tensors_ek(py::module_ &m) {
    def_tensor(m, "sinusoidal_field_tensor_ek", &sinusoidal_field_tensor_ek,
               "NEC extended-thin-wire-kernel variant of sinusoidal_field_tensor, after NEC-2's "
               "routine EKSCX (its extended-kernel end terms GXX and thin-kernel end terms GX). "
               "Same (Phi_const, Phi_sin, Phi_cos) contract and the same observer-side scalar "
               "radius a, plus three per-SOURCE tables: src_a (NEC's BX, the source conductor "
               "radius the O(a\u00b2) expansion is about) and the int8 per-end gating codes "
               "ind1/ind2 from SinusoidalSolver._ek_gating (0/1 \u2192 GXX, 2 \u2192 GX). "
               "EKSCX's IRA is not an argument: it is resolved per pair inside the kernel from "
               "that pair's own rhx < src_a, the same comparison that orders (rh, b) "
               "(brelkon#258, which removed the former build-wide want_swapped scalar). src_* "
               "may be the MIRRORED image sources, with the gating tables unchanged, as in "
               "NEC's KSYMP loop.",
               py::arg("src_a"), py::arg("ind1"), py::arg("ind2"), py::arg("cancel_flag") = 0);
    // the reflection-coefficient entry passes its arguments unchanged
    def_tensor(m, "sinusoidal_field_tensor_ek_refl", &sinusoidal_field_tensor_ek_impl<true>,
               "Extended-thin-wire-kernel (EKSCX) variant of sinusoidal_field_tensor_refl: the "
               "extended-kernel tables of sinusoidal_field_tensor_ek (src_a, ind1, ind2, with "
               "EKSCX's IRA resolved per pair in the kernel) combined with the Fresnel "
               "field-dyad projection of sinusoidal_field_tensor_refl (cos_th, px, py, tm_p, "
               "tn_p, eps_t) in place of the plain tangential one. src_* are the MIRRORED image "
               "sources. Returns (Phi_const, Phi_sin, Phi_cos), each (M, N) complex.",
               py::arg("src_a"), py::arg("ind1"), py::arg("ind2"), py::arg("cos_th"),
               py::arg("px"), py::arg("py"), py::arg("tm_p"), py::arg("tn_p"), py::arg("eps_t"),
               py::arg("cancel_flag") = 0);
}

}  // namespace

// ===========================================================================
// Galerkin far fill
//
// For every test segment m the field of the three currents 1, sin(ks) and
// cos(ks) - 1 of every source segment at the segment's nq test points,
// reduced at once against the test weights of m's support entries (a CSR
// layout over the test segments): entry [e, n] of each (nnz, N) table is
// sum_qt w_entry[e, qt] Phi_X(m nq + qt, n).  The third current's field is
// computed directly, in forms free of cancellation when kH is small and when
// the observer is far from the segment.  With `out` the tables are added,
// times `scale`, into three caller arrays instead.
//
// One work item is one test segment.  Its sources are taken in chunks of
// kFarChunk (the sources padded to whole blocks of four with copies of the
// first one, as in the tensors); for each chunk and each test point in turn:
// a geometry pass that fills the chunk's half-phase table (slot-major: the
// end at +H, the end at -H, phi, then the node offsets), one cosine pass and
// one sine pass over the table with the 4-lane vector functions, a scalar
// pass for the asinh terms, the field pass four sources at a time (with the
// extended-kernel delta on eligible pairs), and the reduction into the
// chunk's columns of the segment's rows.  Each element receives its nq
// contributions in increasing qt, whatever the chunking.  When folding, the
// rows are collected in a private band and folded at the end of the chunk.

namespace {

// sin(u) - u: for |u| < 0.1 the series
// -(u^3/6)(1 - u^2/20 (1 - u^2/42 (1 - u^2/72 (1 - u^2/110)))), from the
// inside out, each outer step one fused multiply-add; otherwise (NaN too) the
// difference itself.
inline double sin_minus_arg(double u) noexcept {
    if (std::fabs(u) < 0.1) {
        const double u2 = u * u;
        double p = 1.0 - u2 / 110.0;
        p = std::fma(-(u2 / 72.0), p, 1.0);
        p = std::fma(-(u2 / 42.0), p, 1.0);
        p = std::fma(-(u2 / 20.0), p, 1.0);
        return (-(u * u2) / 6.0) * p;
    }
    return std::sin(u) - u;
}

// t - sinh(t), which is asinh(X) - X for t = asinh(X): for |t| < 1 the series
// -(t^3/6)(1 + t^2/20 (1 + t^2/42 (1 + t^2/72 (1 + t^2/110 (1 + t^2/156))))),
// from the inside out, each outer step one fused multiply-add; otherwise
// -(sinh(t) - t).
inline double asinh_minus_arg_from_t(double t) noexcept {
    if (std::fabs(t) < 1.0) {
        const double t2 = t * t;
        double p = 1.0 + t2 / 156.0;
        p = std::fma(t2 / 110.0, p, 1.0);
        p = std::fma(t2 / 72.0, p, 1.0);
        p = std::fma(t2 / 42.0, p, 1.0);
        p = std::fma(t2 / 20.0, p, 1.0);
        return (-(t * t2) / 6.0) * p;
    }
    return -(std::sinh(t) - t);
}

// The checked fold destination: the three arrays and the complex scale.
struct GalerkinFoldBlock {
    py::array_t<cplx> dst_const, dst_sin, dst_cos;
    double s_re = 1.0, s_im = 0.0;

    GalerkinFoldBlock() : dst_const(0), dst_sin(0), dst_cos(0) {}
};

// The inputs of the extended-kernel delta: one radius and one label per
// source, one label per test segment, the delta's rule (n_gl >= 1 nodes).
struct GalerkinEkBlock {
    ArrF64 src_a;
    ArrI64 g_obs, g_src;
    ArrF64 gx, gw;
    std::size_t n_gl;
};

// out[<which>] as a fold destination: a complex128 ndarray of shape (nnz, N),
// C-contiguous, writeable and aligned, taken as it is.
py::array_t<cplx> galerkin_fold_dest(py::handle h, std::int64_t nnz, std::int64_t N,
                                     const char *which) {
    const std::string name = std::string("out[") + which + "] must ";
    if (!py::isinstance<py::array_t<cplx>>(h)) fail(name + "be a complex128 array");
    auto a = py::reinterpret_borrow<py::array_t<cplx>>(h);
    if (a.ndim() != 2 || a.shape(0) != nnz || a.shape(1) != N)
        fail(name + "have shape (nnz, N)");
    if (!(a.flags() & py::array::c_style) || !a.writeable())
        fail(name + "be C-contiguous and writeable");
    if (!(a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_)) fail(name + "be aligned");
    return a;
}

// Two destinations that share memory at different data pointers would have
// one element updated by two items; the same array twice is folded in turn.
inline bool overlap_partially(const py::array &a, const py::array &b) {
    return a.data() != b.data() && may_share_memory(a, b);
}

// Parses `out` and `scale` into blk; false when out is None.
bool galerkin_fold_block(const py::object &out, cplx scale, std::int64_t nnz, std::int64_t N,
                         GalerkinFoldBlock &blk) {
    if (out.is_none()) return false;
    const py::sequence seq(out);
    if (py::len(seq) != 3)
        fail("out must be (const, sin, cos) \u2014 three (nnz, N) complex arrays");
    blk.dst_const = galerkin_fold_dest(py::object(seq[0]), nnz, N, "const");
    blk.dst_sin = galerkin_fold_dest(py::object(seq[1]), nnz, N, "sin");
    blk.dst_cos = galerkin_fold_dest(py::object(seq[2]), nnz, N, "cos");
    require(!overlap_partially(blk.dst_const, blk.dst_sin) &&
                !overlap_partially(blk.dst_const, blk.dst_cos) &&
                !overlap_partially(blk.dst_sin, blk.dst_cos),
            "out arrays must not overlap each other");
    blk.s_re = scale.real();
    blk.s_im = scale.imag();
    return true;
}

// An input read while the fold destinations are written: a copy of it when
// it may share memory with any of them.
template <class Arr>
Arr detach_from_fold(const Arr &a, const GalerkinFoldBlock *fold) {
    if (fold == nullptr) return a;
    return detach_from(detach_from(detach_from(a, fold->dst_const), fold->dst_sin),
                       fold->dst_cos);
}

constexpr std::int64_t kFarChunk = 256;  // sources per chunk, a multiple of 4
constexpr std::int64_t IX_H2 = 0, IX_H1 = 1, IX_PHI = 2, IX_DQ = 3;

// Everything the items read: the inputs, the per-source and per-node tables,
// the call constants and the destinations.
struct FarCall {
    std::int64_t M = 0, nq = 0, N = 0, N4 = 0, Q = 0;
    const double *obs_c = nullptr, *obs_t = nullptr, *obs_r = nullptr;
    const double *w = nullptr;  // w_entry, (re, im) interleaved, (nnz, nq)
    const std::int64_t *starts = nullptr;
    // per source, padded to N4: centre, tangent, half length, sin(kH),
    // cos(kH), cos(kH) - 1, sin(kH) - kH
    std::vector<double> cx, cy, cz, tx, ty, tz, H, sin_kH, cos_kH, cos_kH_m1, smarg_kH;
    // per node: t_q, w_q, the signed step to the nearer end, end 2 nearer
    std::vector<double> glt, glw, gl_step;
    std::vector<unsigned char> gl_near2;
    double w_hi = -1.0, w_lo = -1.0;
    double k = 0.0, k_sq = 0.0, m_half_k = 0.0, two_k = 0.0, pref_z = 0.0, pref_rho_const = 0.0;
    double *dst[3] = {nullptr, nullptr, nullptr};  // (re, im) interleaved, (nnz, N)
    bool folding = false, fold_real = true;
    double fold_re = 1.0, fold_im = 0.0;
    // extended kernel
    const double *src_a = nullptr, *gx = nullptr, *gw = nullptr;
    const std::int64_t *g_obs = nullptr, *g_src = nullptr;
    std::size_t n_gl = 0;
};

// The per-source terms of one half length, with the scalar functions.
[[gnu::noinline]] void far_source_terms(double k, double H, double &s, double &c, double &c_m1,
                                        double &s_m) noexcept {
    s = std::sin(k * H);
    c = std::cos(k * H);
    const double h = std::sin((0.5 * k) * H);
    c_m1 = (-2.0 * h) * h;
    s_m = sin_minus_arg(k * H);
}

void far_source_tables(FarCall &c, const double *src_c, const double *src_t,
                       const double *src_hh) {
    const std::int64_t N = c.N, N4 = c.N4;
    for (auto *v : {&c.cx, &c.cy, &c.cz, &c.tx, &c.ty, &c.tz, &c.H, &c.sin_kH, &c.cos_kH,
                    &c.cos_kH_m1, &c.smarg_kH})
        v->resize(static_cast<std::size_t>(N4));
    for (std::int64_t n = 0; n < N4; ++n) {
        const std::int64_t s = n < N ? n : 0;
        c.cx[n] = src_c[3 * s];
        c.cy[n] = src_c[3 * s + 1];
        c.cz[n] = src_c[3 * s + 2];
        c.tx[n] = src_t[3 * s];
        c.ty[n] = src_t[3 * s + 1];
        c.tz[n] = src_t[3 * s + 2];
        c.H[n] = src_hh[s];
        far_source_terms(c.k, c.H[n], c.sin_kH[n], c.cos_kH[n], c.cos_kH_m1[n], c.smarg_kH[n]);
    }
}

void far_node_tables(FarCall &c, const double *t, const double *w) {
    const std::int64_t Q = c.Q;
    c.glt.assign(t, t + Q);
    c.glw.assign(w, w + Q);
    c.gl_step.resize(static_cast<std::size_t>(Q));
    c.gl_near2.resize(static_cast<std::size_t>(Q));
    double hi = 0.0, lo = 0.0;
    for (std::int64_t q = 0; q < Q; ++q) {
        const bool near2 = t[q] >= 0.0;  // a node at 0 belongs to end 2, a NaN to end 1
        c.gl_near2[q] = near2;
        c.gl_step[q] = near2 ? 1.0 - t[q] : -(t[q] + 1.0);
        if (near2)
            hi += w[q];
        else
            lo += w[q];
    }
    c.w_hi = hi - 1.0;
    c.w_lo = lo - 1.0;
}

// One chunk's scratch, carved from the thread's block with the chunk's width
// cw: the half-phase table ph ((Q + 3) slots of cw) with its cosines and
// sines, the pair geometry, the scalar-pass results, per node the reciprocal
// distance and the offset from the nearer end (Q slots of cw), and the
// projected fields of the three currents, (re, im) interleaved.
struct FarChunk {
    double *ph, *cph, *sph;
    double *rho, *inv_rho, *z, *dz1, *dz2, *r0_1, *r0_2, *td, *rpf;
    double *int_inv_r0, *X, *t_sing, *w_even_sm, *dlh_near;
    double *r0q_inv, *delta;
    double *phi;

    static constexpr int kPerSource = 14 + 6;

    static std::size_t doubles(std::int64_t cw, std::int64_t Q) {
        return checked_count({{3 * (Q + 3), cw}, {kPerSource, cw}, {2 * Q, cw}});
    }

    FarChunk(double *p, std::int64_t cw, std::int64_t Q) noexcept {
        const std::int64_t P = (Q + 3) * cw;
        ph = p;
        cph = ph + P;
        sph = cph + P;
        double *next = sph + P;
        for (double **t : {&rho, &inv_rho, &z, &dz1, &dz2, &r0_1, &r0_2, &td, &rpf, &int_inv_r0,
                           &X, &t_sing, &w_even_sm, &dlh_near}) {
            *t = next;
            next += cw;
        }
        r0q_inv = next;
        delta = r0q_inv + Q * cw;
        phi = delta + Q * cw;  // 6 cw
    }
};

// Geometry pass of test point o over the chunk [c0, c0 + cw): per source the
// pair geometry, the end and phi slots, and per node 1/r0_q, the offset
// delta_q = r0_q - r0_e from the nearer end e (dz_q - dz_e = H step_q) and
// its half phase.
void far_geometry(const FarCall &c, std::int64_t o, std::int64_t c0, std::int64_t cw,
                  const FarChunk &ch) noexcept {
    const Vec3 cm = row3(c.obs_c + 3 * o), tm = row3(c.obs_t + 3 * o);
    const double a = c.obs_r[o];
    const double a_sq = a * a;
    const std::int64_t Q = c.Q;
    const f64x4 mhk = splat<f64x4>(c.m_half_k), two_k = splat<f64x4>(c.two_k);
    for (std::int64_t i0 = 0; i0 < cw; i0 += 4) {
        const std::int64_t n0 = c0 + i0;
        const f64x4 H = load4(c.H.data() + n0);
        const SinAxial<f64x4> g = sin_axial_geometry(cm, tm, source_lanes(c.cx, c.cy, c.cz, n0),
                                                     source_lanes(c.tx, c.ty, c.tz, n0), H, a_sq);
        const SinEnds<f64x4> e = sin_end_geometry(g.z_eval, g.z_lo, g.rho, H);
        store_pair_rows(ch, i0, g, e);
        store4(ch.z + i0, g.z_eval);
        store4(ch.ph + IX_H2 * cw + i0, e.r0_2 * mhk);
        store4(ch.ph + IX_H1 * cw + i0, e.r0_1 * mhk);
        store4(ch.ph + IX_PHI * cw + i0, ((H * two_k) * g.z_eval) / (e.r0_2 + e.r0_1));
        const f64x4 mH = -H, rho_sq = g.rho * g.rho;
        for (std::int64_t q = 0; q < Q; ++q) {
            const f64x4 dz_q = fma4(mH, splat<f64x4>(c.glt[q]), g.z_eval);
            const f64x4 r0_q = sqrt4(dz_q * dz_q + rho_sq);
            store4(ch.r0q_inv + q * cw + i0, 1.0 / r0_q);
            const bool near2 = c.gl_near2[q];
            const f64x4 dz_e = near2 ? e.dz2 : e.dz1, r0_e = near2 ? e.r0_2 : e.r0_1;
            const f64x4 d = ((H * c.gl_step[q]) * (dz_e + dz_q)) / (r0_e + r0_q);
            store4(ch.delta + q * cw + i0, d);
            store4(ch.ph + (IX_DQ + q) * cw + i0, mhk * d);
        }
    }
}

// The factor d_lin/H of the cosine current's radial field where its plain
// form fails, NaN elsewhere.  The plain form divides by
// D = (rho^2 + dz1 dz2) + r0_1 r0_2, whose last two terms nearly cancel for
// an observer strictly between the ends close to the axis (dz1 dz2 < 0,
// rho^2 << |dz1 dz2|): their rounding, a few eps |dz1 dz2|, is then a share
// of about eps |dz1 dz2|/D of D, and D comes out 0 (or of either sign) once
// rho^2 falls below about eps |dz1 dz2|.  With dz1 dz2 + r0_1 r0_2 =
// rho^2 (dz1^2 + dz2^2 + rho^2)/(r0_1 r0_2 - dz1 dz2), all terms of like sign,
//   D = rho^2 f,  f = 1 + (dz1^2 + dz2^2 + rho^2)/(r0_1 r0_2 - dz1 dz2),
//   d_lin/H = -8 H^2 z / (f (r0_1 + r0_2) r0_1 r0_2).
// This form serves where D < kFarDlinCancel |dz1 dz2|, the plain sum having
// lost nine digits or more, so that the pairs left to the plain one keep the
// factor to within a few 1e-7; and for a zero-length source, where the plain
// d_lin/H is 0/0 and this form gives the limit 0.
constexpr double kFarDlinCancel = 1e-9;

[[gnu::noinline]] double far_dlin_over_h_near(double z, double dz1, double dz2, double r0_1,
                                              double r0_2, double rho2, double H) noexcept {
    constexpr double plain = std::numeric_limits<double>::quiet_NaN();
    const double p = dz1 * dz2;
    if (!(p < 0.0 || H == 0.0)) return plain;
    const double f = 1.0 + (dz1 * dz1 + dz2 * dz2 + rho2) / (r0_1 * r0_2 - p);
    if (H != 0.0 && !(rho2 * f < kFarDlinCancel * -p)) return plain;
    return (((-8.0 * H) * H) * z) / (((f * (r0_1 + r0_2)) * r0_1) * r0_2);
}

// Scalar pass over the chunk: int 1/R ds by two asinh; the single-asinh
// argument X (the product form when the observer lies strictly between the
// ends, else the rationalised one; 0 for a zero-length source); t_sing =
// int 1/R ds - H (1/r0_1 + 1/r0_2) (for |X| < 1 from X and asinh(X) - X);
// the sin_minus_arg part of the cosine current's radial field,
// (A sm(B) - sm(A) B)/kH with A = phi + kH, B = kH - phi (its limit 0 where
// kH = 0); and d_lin/H where its plain form fails (far_dlin_over_h_near).
void far_scalar_pass(const FarCall &c, std::int64_t c0, std::int64_t cw,
                     const FarChunk &ch) noexcept {
    const double k = c.k;
    for (std::int64_t i = 0; i < cw; ++i) {
        const double rho = ch.rho[i], dz1 = ch.dz1[i], dz2 = ch.dz2[i];
        const double r0_1 = ch.r0_1[i], r0_2 = ch.r0_2[i], H = c.H[c0 + i];
        ch.int_inv_r0[i] = sin_int_inv_r(dz1, dz2, ch.inv_rho[i]);
        const double rho2 = rho * rho;
        double X = dz1 * dz2 < 0.0 ? (dz1 * r0_2 - dz2 * r0_1) / rho2
                                   : ((H + H) * (dz1 + dz2)) / (dz1 * r0_2 + dz2 * r0_1);
        if (H == 0.0) X = 0.0;  // no length: the rationalised form is 0/0 in the plane
        const double t_asx = std::asinh(X);
        double t_sing;
        if (std::fabs(X) < 1.0)
            t_sing = ((H * rho2) * X * X) / (((r0_1 + r0_2) * r0_1) * r0_2) +
                     asinh_minus_arg_from_t(t_asx);
        else
            t_sing = std::fma(-(1.0 / r0_2 + 1.0 / r0_1), H, t_asx);
        ch.X[i] = X;
        ch.t_sing[i] = t_sing;
        const double phi = ch.ph[IX_PHI * cw + i], kH = H * k;
        const double A = phi + kH, B = kH - phi;
        ch.w_even_sm[i] = kH == 0.0 ? 0.0 : (A * sin_minus_arg(B) - sin_minus_arg(A) * B) / kH;
        // f >= 1, so rho^2 < kFarDlinCancel |dz1 dz2| is needed for the near form:
        // the other pairs skip the call
        const double p = dz1 * dz2;
        ch.dlh_near[i] = (p < 0.0 && rho2 < kFarDlinCancel * -p) || H == 0.0
                             ? far_dlin_over_h_near(ch.z[i], dz1, dz2, r0_1, r0_2, rho2, H)
                             : std::numeric_limits<double>::quiet_NaN();
    }
}

// exp(2jx) and exp(2jx) - 1 from the cosine c and sine s of a half phase x.
template <class T>
inline CxT<T> from_half(T c, T s) noexcept {
    return {c * c - s * s, (c + c) * s};
}
template <class T>
inline CxT<T> from_half_m1(T c, T s) noexcept {
    return {(-2.0 * s) * s, (2.0 * s) * c};
}

// The extended-kernel delta of one eligible pair (axial coordinate z, radial
// distance rho, half length H): the source mapped by s = z - rho sinh(t) onto
// [t_lo, t_hi], the caller's rule on it, and per node the radial derivatives
// gd1..gd4 = -2 f', f'', f''', f'''' of f(u) = exp(-jk sqrt(u))/sqrt(u) at
// u = R^2, the operators
//   lz = 4 zeta^2 (f''' + rho^2 f'''') + k^2 (rho^2 f'' + f') + 2 (f'' + rho^2 f'''),
//   lr = rho zeta (8 f''' + 4 rho^2 f''''),
// weighted by the currents 1, sin(k xi), cos(k xi) - 1 at xi = z - zeta.
// sums[c] = (int I lz ds, int I lr ds) of current c, each (re, im).
struct EkSums {
    double z[3][2], r[3][2];
};

EkSums far_ek_delta(double z, double rho, double H, double k, double k_sq, const double *gx,
                    const double *gw, std::size_t G) noexcept {
    const double t_lo = std::asinh((z - H) / rho);
    const double t_hi = std::asinh((H + z) / rho);
    const double t_mid = (t_lo + t_hi) * 0.5, t_half = (t_hi - t_lo) * 0.5;
    const double rho2 = rho * rho;
    EkSums s{};
    for (std::size_t q = 0; q < G; ++q) {
        const double t = std::fma(t_half, gx[q], t_mid);
        const double R = std::cosh(t) * rho;
        const double zeta = std::sinh(t) * rho;
        const double xi = z - zeta;
        const double wq = (t_half * gw[q]) * R;
        const double kR = R * k, kr2 = kR * kR, kr3 = kR * kr2;
        const double inv2 = 1.0 / (R * R), inv4 = inv2 * inv2, inv6 = inv2 * inv4,
                     inv8 = inv2 * inv6;
        double skr, ckr;
        ::sincos(kR, &skr, &ckr);
        const CxT<double> base = {ckr / R, (-skr) / R};
        const CxT<double> a2 = {3.0 - kr2, kR * 3.0};
        const CxT<double> a3 = {15.0 - 6.0 * kr2, 15.0 * kR - kr3};
        const CxT<double> a4 = {kr2 * kr2 + (105.0 - 45.0 * kr2), 105.0 * kR - 10.0 * kr3};
        const CxT<double> g1 = {inv2 * (base.re - kR * base.im), inv2 * (base.im + kR * base.re)};
        const CxT<double> p2 = cmul(a2, base), p3 = cmul(a3, base), p4 = cmul(a4, base);
        const CxT<double> g2 = {(inv4 * p2.re) * 0.25, (inv4 * p2.im) * 0.25};
        const CxT<double> g3 = {(inv6 * p3.re) * -0.125, (inv6 * p3.im) * -0.125};
        const CxT<double> g4 = {(inv8 * p4.re) * 0.0625, (inv8 * p4.im) * 0.0625};
        const double z4 = (zeta * 4.0) * zeta;
        const auto lz_of = [&](double d1, double d2, double d3, double d4) {
            return z4 * (d3 + rho2 * d4) + k_sq * (rho2 * d2 - 0.5 * d1) + 2.0 * (d2 + rho2 * d3);
        };
        const auto lr_of = [&](double d3, double d4) {
            return ((8.0 * d3 + (4.0 * rho2) * d4) * rho) * zeta;
        };
        const CxT<double> lz = {lz_of(g1.re, g2.re, g3.re, g4.re),
                                lz_of(g1.im, g2.im, g3.im, g4.im)};
        const CxT<double> lr = {lr_of(g3.re, g4.re), lr_of(g3.im, g4.im)};
        const double kxi = k * xi;
        const double hsx = std::sin(kxi * 0.5);
        const double sw[3] = {wq, wq * std::sin(kxi), ((hsx * -2.0) * hsx) * wq};
        for (int c = 0; c < 3; ++c) {
            s.z[c][0] = std::fma(sw[c], lz.re, s.z[c][0]);
            s.z[c][1] = std::fma(sw[c], lz.im, s.z[c][1]);
            s.r[c][0] = std::fma(sw[c], lr.re, s.r[c][0]);
            s.r[c][1] = std::fma(sw[c], lr.im, s.r[c][1]);
        }
    }
    return s;
}

// x += -j gain sum, each part one fused multiply-add.
inline void add_ek_term(double &re, double &im, double gain, const double sum[2]) noexcept {
    re = std::fma(gain, sum[1], re);
    im = std::fma(-gain, sum[0], im);
}

// Field pass over the chunk, four sources at a time: the six field
// components of every pair (with the extended-kernel delta on the eligible
// ones), projected on the test point's tangent into ch.phi.
template <bool WITH_EK>
void far_fields(const FarCall &c, std::int64_t c0, std::int64_t cw, std::int64_t nv,
                std::int64_t g_obs_m, const FarChunk &ch) noexcept {
    const std::int64_t Q = c.Q;
    const double k = c.k, k_sq = c.k_sq, pref_z = c.pref_z, pref_rho_const = c.pref_rho_const;
    const double w_hi = c.w_hi, w_lo = c.w_lo;
    for (std::int64_t i0 = 0; i0 < cw; i0 += 4) {
        const std::int64_t n0 = c0 + i0;
        const f64x4 rho = load4(ch.rho + i0), inv_rho = load4(ch.inv_rho + i0);
        const f64x4 z = load4(ch.z + i0), dz1 = load4(ch.dz1 + i0), dz2 = load4(ch.dz2 + i0);
        const f64x4 r0_1 = load4(ch.r0_1 + i0), r0_2 = load4(ch.r0_2 + i0);
        const f64x4 H = load4(c.H.data() + n0);
        const f64x4 c2h = load4(ch.cph + IX_H2 * cw + i0), s2h = load4(ch.sph + IX_H2 * cw + i0);
        const f64x4 c1h = load4(ch.cph + IX_H1 * cw + i0), s1h = load4(ch.sph + IX_H1 * cw + i0);
        const CxT<f64x4> E2 = from_half(c2h, s2h), E1 = from_half(c1h, s1h);
        const SinEnd<f64x4> e2 = sin_end(E2, r0_2, dz2, k), e1 = sin_end(E1, r0_1, dz1, k);
        const f64x4 inv_r0_2 = 1.0 / r0_2, inv_r0_1 = 1.0 / r0_1;
        const f64x4 rho2 = rho * rho;
        CxT<f64x4> ez[3], erho[3];

        // constant current
        erho[0] = sin_const_erho(e2, e1, rho, pref_rho_const);
        // the end factors g_i = (exp(-jk r0_i) - 1)/r0_i without cancellation
        const CxT<f64x4> g2 = {((-2.0 * s2h) * s2h) * inv_r0_2, e2.G.im};
        const CxT<f64x4> g1 = {((-2.0 * s1h) * s1h) * inv_r0_1, e1.G.im};
        CxT<f64x4> reg = {splat<f64x4>(0.0), splat<f64x4>(0.0)};
        CxT<f64x4> m_reg = {fma4(g2.re, splat<f64x4>(w_hi), g1.re * w_lo),
                            fma4(g2.im, splat<f64x4>(w_hi), g1.im * w_lo)};
        for (std::int64_t q = 0; q < Q; ++q) {
            const std::int64_t o = (IX_DQ + q) * cw + i0;
            const f64x4 cd = load4(ch.cph + o), sd = load4(ch.sph + o);
            const bool near2 = c.gl_near2[q];
            const CxT<f64x4> Ee = near2 ? E2 : E1, ge = near2 ? g2 : g1;
            const f64x4 inv_r = load4(ch.r0q_inv + q * cw + i0);
            const f64x4 d = load4(ch.delta + q * cw + i0);
            const f64x4 wq = splat<f64x4>(c.glw[q]);
            // exp(-jk r0_q) = E_e e_q, for the rule on (exp(-jkR) - 1)/R
            const CxT<f64x4> ed = from_half(cd, sd);
            const f64x4 cph_q = Ee.re * ed.re - Ee.im * ed.im;
            const f64x4 sph_q = Ee.re * ed.im + Ee.im * ed.re;
            reg.re += wq * ((cph_q - 1.0) * inv_r);
            reg.im += ((inv_r * sph_q) * wq);
            // exp(-jk r0_q) - exp(-jk r0_e) = (e_q - 1) E_e, less g_e delta_q
            const CxT<f64x4> dl = cmul(from_half_m1(cd, sd), Ee);
            const f64x4 w = inv_r * wq;
            m_reg.re = fma4(w, fma4(-ge.re, d, dl.re), m_reg.re);
            m_reg.im = fma4(w, fma4(-ge.im, d, dl.im), m_reg.im);
        }
        const CxT<f64x4> int_G0 = {load4(ch.int_inv_r0 + i0) + H * reg.re, H * reg.im};
        const CxT<f64x4> ez_b = sin_ez_boundary(e2, e1);
        ez[0] = jmul(-pref_z, CxT<f64x4>{k_sq * int_G0.re + ez_b.re, k_sq * int_G0.im + ez_b.im});

        // sine current
        const f64x4 pref_rho = pref_rho_const * inv_rho;
        const f64x4 skH = load4(c.sin_kH.data() + n0), ckH = load4(c.cos_kH.data() + n0);
        sin_sine_field(e2, e1, skH, ckH, k, pref_z, pref_rho, ez[1], erho[1]);

        // cosine current cos(ks) - 1, axial part
        const f64x4 ckm1 = load4(c.cos_kH_m1.data() + n0);
        const f64x4 s = load4(c.smarg_kH.data() + n0) / k;
        const CxT<f64x4> d_int = {
            load4(ch.t_sing + i0) + H * m_reg.re - (e2.G.re + e1.G.re) * s,
            H * m_reg.im - (e2.G.im + e1.G.im) * s};
        ez[2] = jmul(pref_z, CxT<f64x4>{k_sq * d_int.re - ckm1 * ez_b.re,
                                        k_sq * d_int.im - ckm1 * ez_b.im});

        // cosine current, radial part
        const f64x4 cph_p = load4(ch.cph + IX_PHI * cw + i0);
        const f64x4 sph_p = load4(ch.sph + IX_PHI * cw + i0);
        const f64x4 d_lin = ((((-8.0 * H) * H) * H) * z * rho2) /
                            ((((rho2 + dz1 * dz2) + r0_1 * r0_2) * (r0_1 + r0_2)) * r0_1 * r0_2);
        const f64x4 dlh_near = load4(ch.dlh_near + i0);
        const f64x4 dlh = dlh_near == dlh_near ? dlh_near : d_lin / H;
        const f64x4 w_even = (dlh * skH) * cph_p + load4(ch.w_even_sm + i0);
        const f64x4 w_odd = (((-(load4(ch.X + i0) * rho2)) / (r0_1 * r0_2)) * skH) * sph_p;
        const CxT<f64x4> ref = {cph_p * E2.re + sph_p * E2.im, cph_p * E2.im - sph_p * E2.re};
        const CxT<f64x4> W = cmul(CxT<f64x4>{w_even, w_odd}, ref);
        const f64x4 rc = rho2 * ckm1;
        const CxT<f64x4> b_rho = {rc * (e2.T_.re - e1.T_.re) - k * W.re,
                                  rc * (e2.T_.im - e1.T_.im) - k * W.im};
        erho[2] = jmul(pref_rho, b_rho);

        const std::int64_t valid = nv - i0 < 4 ? nv - i0 : 4;
        if constexpr (WITH_EK) {
            if (g_obs_m >= 0)
                for (std::int64_t l = 0; l < valid; ++l) {
                    const std::int64_t n = n0 + l;
                    if (c.g_src[n] != g_obs_m) continue;
                    const EkSums d = far_ek_delta(z[l], rho[l], H[l], k, k_sq, c.gx, c.gw, c.n_gl);
                    const double gain = (c.src_a[n] * c.src_a[n]) * pref_z;
                    for (int X = 0; X < 3; ++X) {
                        double re = ez[X].re[l], im = ez[X].im[l];
                        add_ek_term(re, im, gain, d.z[X]);
                        ez[X].re[l] = re;
                        ez[X].im[l] = im;
                        re = erho[X].re[l];
                        im = erho[X].im[l];
                        add_ek_term(re, im, gain, d.r[X]);
                        erho[X].re[l] = re;
                        erho[X].im[l] = im;
                    }
                }
        }

        const f64x4 td = load4(ch.td + i0), rpf = load4(ch.rpf + i0);
        for (int X = 0; X < 3; ++X)
            store_complex4(ch.phi + X * 2 * cw + 2 * i0, sin_project(ez[X], erho[X], td, rpf),
                           valid);
    }
}

// d[j] += w phi[j] over nv complex values, (re, im) interleaved: real part
// fma(wr, pr, -(wi pi)), imaginary part fma(wr, pi, wi pr), each added to d
// as a separate step.
inline void far_reduce_row(double *__restrict d, const double *__restrict p, double wr, double wi,
                           std::int64_t nv) noexcept {
    const f64x4 wrv = splat<f64x4>(wr), wiv = {-wi, wi, -wi, wi};
    std::int64_t j = 0;
    for (; j + 4 <= 2 * nv; j += 4) {
        const f64x4 v = load4(p + j);
        const f64x4 sw = __builtin_shuffle(v, i64x4{1, 0, 3, 2});
        store4(d + j, load4(d + j) + fma4(wrv, v, wiv * sw));
    }
    if (j < 2 * nv) {
        const double pr = p[j], pi = p[j + 1];
        d[j] = d[j] + std::fma(wr, pr, (-wi) * pi);
        d[j + 1] = d[j + 1] + std::fma(wr, pi, wi * pr);
    }
}

// d += scale b over nv complex values: fma(s_re, b, d) on every double for a
// real scale; otherwise d_re + fms(vr, s_re, vi s_im), d_im + fma(vi, s_re,
// vr s_im), scale the left factor.
inline void far_fold_row(double *__restrict d, const double *__restrict b, double s_re,
                         double s_im, bool real_scale, std::int64_t nv) noexcept {
    const std::int64_t n = 2 * nv;
    if (real_scale) {
        for (std::int64_t j = 0; j < n; ++j) d[j] = std::fma(s_re, b[j], d[j]);
        return;
    }
    const f64x4 srv = splat<f64x4>(s_re), siv = {-s_im, s_im, -s_im, s_im};
    std::int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const f64x4 v = load4(b + j);
        const f64x4 sw = __builtin_shuffle(v, i64x4{1, 0, 3, 2});
        store4(d + j, load4(d + j) + fma4(v, srv, sw * siv));
    }
    if (j < n) {
        const double vr = b[j], vi = b[j + 1];
        d[j] = d[j] + std::fma(vr, s_re, -(vi * s_im));
        d[j + 1] = d[j + 1] + std::fma(vi, s_re, vr * s_im);
    }
}

// Work item m: the segment's rows e0 .. e1 - 1, chunk by chunk.
template <bool WITH_EK>
void far_item(const FarCall &c, std::int64_t m, double *scratch, std::vector<double> &band) {
    const std::int64_t e0 = c.starts[m], e1 = c.starts[m + 1];
    if (e0 == e1) return;
    const std::int64_t nrows = e1 - e0, N = c.N, nq = c.nq;
    const std::int64_t g_obs_m = WITH_EK ? c.g_obs[m] : -1;
    const std::int64_t CW = c.N4 < kFarChunk ? c.N4 : kFarChunk;
    if (c.folding) band.resize(checked_count({{3 * 2 * nrows, CW}}));
    for (std::int64_t c0 = 0; c0 < c.N4; c0 += CW) {
        const std::int64_t cw = c.N4 - c0 < CW ? c.N4 - c0 : CW;
        const std::int64_t nv = N - c0 < cw ? N - c0 : cw;
        const FarChunk ch(scratch, cw, c.Q);
        // row targets: the chunk's columns of the result rows, or the band
        double *tgt[3];
        std::int64_t stride;
        if (c.folding) {
            stride = 2 * cw;
            for (int X = 0; X < 3; ++X) tgt[X] = band.data() + X * nrows * stride;
        } else {
            stride = 2 * N;
            for (int X = 0; X < 3; ++X) tgt[X] = c.dst[X] + 2 * (e0 * N + c0);
        }
        for (int X = 0; X < 3; ++X)
            for (std::int64_t r = 0; r < nrows; ++r)
                std::fill_n(tgt[X] + r * stride, 2 * nv, 0.0);
        for (std::int64_t qt = 0; qt < nq; ++qt) {
            const std::int64_t o = m * nq + qt;
            far_geometry(c, o, c0, cw, ch);
            cos_sin_array(ch.ph, ch.cph, ch.sph, (c.Q + 3) * cw);
            far_scalar_pass(c, c0, cw, ch);
            far_fields<WITH_EK>(c, c0, cw, nv, g_obs_m, ch);
            for (std::int64_t r = 0; r < nrows; ++r) {
                const double *w = c.w + 2 * ((e0 + r) * nq + qt);
                for (int X = 0; X < 3; ++X)
                    far_reduce_row(tgt[X] + r * stride, ch.phi + X * 2 * cw, w[0], w[1], nv);
            }
        }
        if (c.folding)
            for (int X = 0; X < 3; ++X)
                for (std::int64_t r = 0; r < nrows; ++r)
                    far_fold_row(c.dst[X] + 2 * ((e0 + r) * N + c0), tgt[X] + r * stride,
                                 c.fold_re, c.fold_im, c.fold_real, nv);
    }
}

// The far fill (WITH_EK: with the extended-kernel delta from ekb).  Views and
// checks with the lock held, then the outputs (the fold destinations, or
// three fresh arrays) and the inputs read as copies where they share memory
// with a destination; without the lock the call tables and one parallel loop
// over the test segments (balanced schedule, one cancel poll per segment).
template <bool WITH_EK>
Tensors galerkin_far_fill_impl(const ArrF64 &obs_centers, const ArrF64 &obs_tangents,
                               const ArrF64 &obs_radius, const ArrF64 &src_centers,
                               const ArrF64 &src_tangents, const ArrF64 &src_hh, double k,
                               double eta, const ArrF64 &gl_t, const ArrF64 &gl_w,
                               const ArrC128 &w_entry, const ArrI64 &starts,
                               std::uint64_t cancel_flag, const GalerkinEkBlock *ekb,
                               GalerkinFoldBlock *fold) {
    auto oc = obs_centers.unchecked<2>();
    auto ot = obs_tangents.unchecked<2>();
    auto orad = obs_radius.unchecked<1>();
    auto sc = src_centers.unchecked<2>();
    auto st = src_tangents.unchecked<2>();
    auto sh = src_hh.unchecked<1>();
    auto gt = gl_t.unchecked<1>();
    auto gw = gl_w.unchecked<1>();
    auto we = w_entry.unchecked<2>();
    auto sv = starts.unchecked<1>();
    require(oc.shape(1) == 3 && ot.shape(1) == 3 && sc.shape(1) == 3 && st.shape(1) == 3,
            "center/tangent arrays must have shape (N, 3)");
    const std::int64_t N = sc.shape(0);
    require(st.shape(0) == N && sh.shape(0) == N, "src arrays must all have matching N");
    const std::int64_t Q = gt.shape(0);
    require(gw.shape(0) == Q, "gl_t and gl_w must have matching length");
    require(sv.shape(0) >= 1, "starts must have length n_test_segments + 1");
    const std::int64_t M = sv.shape(0) - 1, nq = we.shape(1), nnz = we.shape(0);
    std::int64_t rows;
    const bool rows_ok = !__builtin_mul_overflow(M, nq, &rows) && oc.shape(0) == rows &&
                         ot.shape(0) == rows && orad.shape(0) == rows;
    require(rows_ok, "obs_centers/obs_tangents/obs_radius must have M*nq rows");
    require(sv(M) == nnz, "starts[-1] must equal w_entry's row count");
    require(sv(0) == 0, "starts[0] must be 0");
    for (std::int64_t m = 0; m < M; ++m)
        require(sv(m) <= sv(m + 1), "starts must be non-decreasing");

    const bool folding = fold != nullptr;
    py::array_t<cplx> res[3];
    if (folding) {
        res[0] = fold->dst_const;
        res[1] = fold->dst_sin;
        res[2] = fold->dst_cos;
    } else {
        for (auto &r : res) r = new_result_array<cplx>(nnz, N);
    }
    FarCall c;
    for (int X = 0; X < 3; ++X) c.dst[X] = reinterpret_cast<double *>(res[X].mutable_data());

    // Inputs in a destination's memory are read from copies: the sweep
    // writes the destinations.
    const ArrF64 in_oc = detach_from_fold(obs_centers, fold);
    const ArrF64 in_ot = detach_from_fold(obs_tangents, fold);
    const ArrF64 in_or = detach_from_fold(obs_radius, fold);
    const ArrF64 in_sc = detach_from_fold(src_centers, fold);
    const ArrF64 in_st = detach_from_fold(src_tangents, fold);
    const ArrF64 in_sh = detach_from_fold(src_hh, fold);
    const ArrF64 in_gt = detach_from_fold(gl_t, fold);
    const ArrF64 in_gw = detach_from_fold(gl_w, fold);
    const ArrC128 in_w = detach_from_fold(w_entry, fold);
    const ArrI64 &in_starts = starts;  // the call's own copy: in no destination
    ArrF64 in_a, in_gx, in_gwek;
    ArrI64 in_gobs, in_gsrc;
    if constexpr (WITH_EK) {
        in_a = detach_from_fold(ekb->src_a, fold);
        in_gobs = detach_from_fold(ekb->g_obs, fold);
        in_gsrc = detach_from_fold(ekb->g_src, fold);
        in_gx = detach_from_fold(ekb->gx, fold);
        in_gwek = detach_from_fold(ekb->gw, fold);
        c.src_a = in_a.data();
        c.g_obs = in_gobs.data();
        c.g_src = in_gsrc.data();
        c.gx = in_gx.data();
        c.gw = in_gwek.data();
        c.n_gl = ekb->n_gl;
    }
    c.M = M;
    c.nq = nq;
    c.N = N;
    c.N4 = whole_blocks_of_4(N);
    c.Q = Q;
    c.obs_c = in_oc.data();
    c.obs_t = in_ot.data();
    c.obs_r = in_or.data();
    c.w = reinterpret_cast<const double *>(in_w.data());
    c.starts = in_starts.data();
    c.folding = folding;
    if (folding) {
        c.fold_re = fold->s_re;
        c.fold_im = fold->s_im;
        c.fold_real = fold->s_im == 0.0;
    }
    const double *src_c = in_sc.data(), *src_t = in_st.data(), *hh = in_sh.data();
    const double *t_rule = in_gt.data(), *w_rule = in_gw.data();

    {
        GilRelease release;
        c.k = k;
        c.k_sq = k * k;
        c.m_half_k = -0.5 * k;
        c.two_k = 2.0 * k;
        const double four_pi_k = k * kFourPi;
        c.pref_z = eta / four_pi_k;
        c.pref_rho_const = -c.pref_z;
        if (N > 0) far_source_tables(c, src_c, src_t, hh);
        far_node_tables(c, t_rule, w_rule);
        const std::int64_t CW = c.N4 < kFarChunk ? c.N4 : kFarChunk;
        // No separate first touch of fresh outputs: the balanced schedule gives
        // each thread contiguous runs of rows, which its items zero first.
        ThreadScratch scratch(M > 0 && N > 0 ? FarChunk::doubles(CW, Q) : 0);
        std::vector<std::vector<double>> bands(
            static_cast<std::size_t>(team_size() > 0 ? team_size() : 1));
        Cancel cancel(cancel_flag);
        parallel_for_cancellable(M, cancel, [&](std::int64_t m) {
            const std::size_t t = static_cast<std::size_t>(thread_id());
            if (t >= bands.size()) throw std::runtime_error("far fill: team larger than planned");
            far_item<WITH_EK>(c, m, N > 0 ? scratch.get() : nullptr, bands[t]);
        });
    }
    return Tensors(std::move(res[0]), std::move(res[1]), std::move(res[2]));
}

Tensors sinusoidal_galerkin_far_fill(const ArrF64 &obs_centers, const ArrF64 &obs_tangents,
                                     const ArrF64 &obs_radius, const ArrF64 &src_centers,
                                     const ArrF64 &src_tangents, const ArrF64 &src_hh, double k,
                                     double eta, const ArrF64 &gl_t, const ArrF64 &gl_w,
                                     const ArrC128 &w_entry, const ArrI64 &starts,
                                     std::uint64_t cancel_flag, const py::object &out,
                                     cplx scale) {
    // starts bounds each item's rows: checked and read as the call's own copy
    const ArrI64 in_starts = private_copy(starts);
    GalerkinFoldBlock fold;
    const std::int64_t N = src_centers.shape(0);
    const std::int64_t nnz = w_entry.shape(0);
    const bool folding = galerkin_fold_block(out, scale, nnz, N, fold);
    return galerkin_far_fill_impl<false>(obs_centers, obs_tangents, obs_radius, src_centers,
                                         src_tangents, src_hh, k, eta, gl_t, gl_w, w_entry,
                                         in_starts, cancel_flag, nullptr,
                                         folding ? &fold : nullptr);
}

Tensors sinusoidal_galerkin_far_fill_ek(
    const ArrF64 &obs_centers, const ArrF64 &obs_tangents, const ArrF64 &obs_radius,
    const ArrF64 &src_centers, const ArrF64 &src_tangents, const ArrF64 &src_hh, double k,
    double eta, const ArrF64 &gl_t, const ArrF64 &gl_w, const ArrC128 &w_entry,
    const ArrI64 &starts, const ArrF64 &src_a, const ArrI64 &group_obs, const ArrI64 &group_src,
    const ArrF64 &ek_gx, const ArrF64 &ek_gw, std::uint64_t cancel_flag, const py::object &out,
    cplx scale) {
    // starts bounds each item's rows: checked and read as the call's own copy
    const ArrI64 in_starts = private_copy(starts);
    src_a.unchecked<1>();
    group_obs.unchecked<1>();
    group_src.unchecked<1>();
    ek_gx.unchecked<1>();
    ek_gw.unchecked<1>();
    const std::int64_t N = src_centers.shape(0);
    require(src_a.shape(0) == N, "src_a must have one radius per source segment");
    require(group_obs.shape(0) == starts.shape(0) - 1,
            "group_obs must have one label per test segment (len(starts) - 1)");
    require(group_src.shape(0) == N, "group_src must have one label per source segment");
    require(ek_gx.shape(0) == ek_gw.shape(0) && ek_gx.shape(0) > 0,
            "ek_gx and ek_gw must have matching length");
    const GalerkinEkBlock ekb{src_a, group_obs, group_src, ek_gx, ek_gw,
                              static_cast<std::size_t>(ek_gx.shape(0))};
    GalerkinFoldBlock fold;
    const std::int64_t nnz = w_entry.shape(0);
    const bool folding = galerkin_fold_block(out, scale, nnz, N, fold);
    return galerkin_far_fill_impl<true>(obs_centers, obs_tangents, obs_radius, src_centers,
                                        src_tangents, src_hh, k, eta, gl_t, gl_w, w_entry,
                                        in_starts, cancel_flag, &ekb, folding ? &fold : nullptr);
}

// Binds one far fill: the twelve keywords both share, the function's own,
// then cancel_flag, out and scale.
template <class F, class... Own>
void def_far_fill(py::module_ &m, const char *name, F &&f, const char *doc, const Own &...own) {
    m.def(name, std::forward<F>(f), doc, py::arg("obs_centers"), py::arg("obs_tangents"),
          py::arg("obs_radius"), py::arg("src_centers"), py::arg("src_tangents"),
          py::arg("src_hh"), py::arg("k"), py::arg("eta"), py::arg("gl_t"), py::arg("gl_w"),
          py::arg("w_entry"), py::arg("starts"), own..., py::arg("cancel_flag") = 0,
          py::arg("out") = py::none(), py::arg("scale") = cplx(1.0, 0.0));
}

void bind_far_fill(py::module_ &m) {
    def_far_fill(
        m, "sinusoidal_galerkin_far_fill", &sinusoidal_galerkin_far_fill,
        "Fused far fill for SinusoidalGalerkinSolver: the plainly-projected Eqs 76-79 tensor at "
        "each test segment's nq Gauss points, reduced on the fly against the test weights. "
        "Returns (contrib_const, contrib_sin, contrib_cos), each (nnz, N) complex, nnz being the "
        "CSR support-entry count and starts that CSR's per-test-segment row index. src_* are "
        "the geometry's segments (free-space block) or the MIRRORED ones (PEC image block); the "
        "reflection-coefficient and Sommerfeld blocks stay on the NumPy path. With out, three "
        "(nnz, N) complex128 C-contiguous arrays, nothing is allocated: each entry is folded on "
        "as out += scale * value (scale on the LEFT of the complex product) and the same three "
        "arrays come back. out=None with scale=1 is the pre-brelkon#356 behaviour to the bit.");
    def_far_fill(
        m, "sinusoidal_galerkin_far_fill_ek", &sinusoidal_galerkin_far_fill_ek,
        "Extended-kernel twin of sinusoidal_galerkin_far_fill (brelkon#246): the same fused far "
        "fill, plus the folded EK delta on the pairs the group labels select. src_a is one "
        "radius per SOURCE segment; group_obs (one label per TEST segment, i.e. len(starts) - 1) "
        "and group_src (one per source segment) are the pair rule's coaxial-and-equal-radius "
        "labels, from which the sweep derives eligibility as g_obs[m] >= 0 and g_obs[m] == "
        "g_src[n] (brelkon#358; the per-(observer row, source) mask that this replaced was "
        "constant over each test segment's observer rows). ek_gx/ek_gw are the composite "
        "sinh-mapped rule that SinusoidalSolver._ek_delta_rule builds, passed in rather than "
        "rebuilt so that both backends integrate the delta on the same nodes. Returns the same "
        "three (nnz, N) arrays and takes the same brelkon#356 out/scale fold destination.",
        py::arg("src_a"), py::arg("group_obs"), py::arg("group_src"), py::arg("ek_gx"),
        py::arg("ek_gw"));
}

}  // namespace

// ===========================================================================

void register_sinusoidal(py::module_ &m) {
    // the extended-kernel tensors decide the swap of the radii per pair
    m.attr("ek_ira_per_pair") = py::bool_(true);
    bind_field_tensors(m);
    bind_field_tensors_ek(m);
    bind_far_fill(m);
}
