// Shared declarations of every translation unit of brelkon._accelerators:
// the register functions of the kernel families, the vector-callable cos and
// sin, the aborted error and the cancellation protocol, the exception-safe
// parallel loop, the input array kinds and the memory-overlap rule for
// in-place destinations, the small geometry and validation helpers, and the
// numeric pieces shared by the families (4-lane double vectors, 1/(4 pi), an
// 8-point Gauss-Legendre rule).
#pragma once

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Register functions, called by the exec step in this order.
void register_bspline(py::module_ &m);
void register_sinusoidal(py::module_ &m);
void register_somm(py::module_ &m);
void register_qv568(py::module_ &m);
void register_razor(py::module_ &m);

// ---------------------------------------------------------------------------
// cos and sin callable from vectorised loops.  With these declarations GCC
// turns a loop over an array of phases into calls of libmvec's 4-lane AVX2
// forms (_ZGVdN4v_cos, _ZGVdN4v_sin) on whole blocks of four and the scalar
// functions on the tail, without -ffast-math.  Unmasked: for use outside
// conditional code.
extern "C" {
double cos(double) noexcept __attribute__((simd("notinbranch")));
double sin(double) noexcept __attribute__((simd("notinbranch")));
}

// Cosines and sines of n phases: whole blocks of four through the 4-lane
// vector forms, the tail through the scalar functions.  Two loops on purpose:
// one loop computing both would be merged into scalar sincos calls.
inline void cos_sin_array(const double *__restrict ph, double *__restrict c,
                          double *__restrict s, std::int64_t n) noexcept {
    for (std::int64_t i = 0; i < n; ++i) c[i] = cos(ph[i]);
    for (std::int64_t i = 0; i < n; ++i) s[i] = sin(ph[i]);
}

// ---------------------------------------------------------------------------
// Four doubles in one AVX2 register, for loops written four lanes at a time.
// load4/store4 take any address; fma4 and sqrt4 round once per lane, whatever
// the contraction setting of the build.
typedef double f64x4 __attribute__((vector_size(32)));

inline f64x4 load4(const double *p) noexcept {
    f64x4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void store4(double *p, f64x4 v) noexcept { __builtin_memcpy(p, &v, sizeof v); }
inline f64x4 fma4(f64x4 a, f64x4 b, f64x4 c) noexcept { return __builtin_ia32_vfmaddpd256(a, b, c); }
inline f64x4 sqrt4(f64x4 x) noexcept { return __builtin_ia32_sqrtpd256(x); }

// ---------------------------------------------------------------------------
// Error-free transformations for doubles or f64x4 lanes (barring overflow):
// two_sum gives s with s + e == a + b exactly, two_prod p with p + e == a b
// exactly.  The product is held as rounded, so that the compiler cannot fuse
// it into a later sum.  dot3_exact forms (dh + dl) . t of an exact
// difference dh + dl as s + c, to about twice the working precision.
inline double fma_lanes(double a, double b, double c) noexcept { return std::fma(a, b, c); }
inline f64x4 fma_lanes(f64x4 a, f64x4 b, f64x4 c) noexcept { return fma4(a, b, c); }

template <class T>
inline T two_sum(T a, T b, T &e) noexcept {
    const T s = a + b;
    const T bb = s - a;
    e = (a - (s - bb)) + (b - bb);
    return s;
}

template <class T>
inline T two_prod(T a, T b, T &e) noexcept {
    T p = a * b;
    asm("" : "+x"(p));
    e = fma_lanes(a, b, -p);
    return p;
}

template <class T>
inline T dot3_exact(const T (&dh)[3], const T (&dl)[3], const T (&t)[3], T &c) noexcept {
    T ex, ey, ez, e1, e2;
    const T qx = two_prod(dh[0], t[0], ex);
    const T qy = two_prod(dh[1], t[1], ey);
    const T qz = two_prod(dh[2], t[2], ez);
    const T s = two_sum(two_sum(qx, qy, e1), qz, e2);
    c = ((ex + ey) + ez) + ((dl[0] * t[0] + dl[1] * t[1]) + dl[2] * t[2]) + (e1 + e2);
    return s;
}

// ---------------------------------------------------------------------------
// Thrown after a parallel region in which a poll saw the caller's cancel cell
// set; the registered translator turns it into AcceleratorAborted.
class AbortedError : public std::exception {
public:
    const char *what() const noexcept override { return "accelerator solve aborted"; }
};

// Per-call cancellation state.  `cancel_flag` is the address of a caller-owned
// int32 cell (0: none).  poll() is called once at the top of every work item:
// it returns true when the item must be skipped.  Relaxed loads and stores
// only; the join at the end of the region orders them before finish().
class Cancel {
public:
    explicit Cancel(std::uint64_t cancel_flag) noexcept
        : cancel_ptr_(reinterpret_cast<const volatile std::int32_t *>(
              static_cast<std::uintptr_t>(cancel_flag))) {}

    bool poll() noexcept {
        if (aborted_.load(std::memory_order_relaxed)) return true;
        if (cancel_ptr_ != nullptr && *cancel_ptr_ != 0) {
            aborted_.store(true, std::memory_order_relaxed);
            return true;
        }
        return false;
    }

    bool aborted() const noexcept { return aborted_.load(std::memory_order_relaxed); }

    // After the region: throw AbortedError when any item was skipped.
    void finish() const {
        if (aborted()) throw AbortedError();
    }

private:
    const volatile std::int32_t *cancel_ptr_;
    std::atomic<bool> aborted_{false};
};

// ---------------------------------------------------------------------------
// Exceptions must never leave an OpenMP region (that ends the process).  A
// RegionError captures the first exception thrown by any item; later items
// are skipped, and rethrow() raises it after the region has joined.
class RegionError {
public:
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    void capture() noexcept {
        std::lock_guard<std::mutex> lock(mu_);
        if (!first_) first_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }
    void rethrow() const {
        if (first_) std::rethrow_exception(first_);
    }

private:
    std::atomic<bool> failed_{false};
    std::exception_ptr first_;
    std::mutex mu_;
};

// How the shared loop hands out its items to the threads of the team.
//  Balanced: on demand, in chunks that shrink as the items run out
//            (balanced_chunks below).
//  Dynamic:  on demand, one item at a time, for batches of few items of
//            widely different cost.
// Either way each item runs exactly once, on one thread, and what it computes
// does not depend on which thread runs it; only the timing changes.
enum class Schedule { Balanced, Dynamic };

// The chunks of the balanced schedule for n items and a team of t threads, as
// their n_chunks + 1 boundaries (0 first, n last).  The cores of a shared
// machine do not run at one speed, and items may differ in cost, so an equal
// static share per thread makes the call wait for the slowest thread.  Here
// the threads take the chunks in order as they become free; chunk c holds
// ceil(r / (2 t)) of the r items left before it, but no fewer than n / (64 t):
// - the first chunks are about a sixteenth of the items, so that even a core
//   at half speed ends its first chunk within its fair share of the call;
// - the chunks shrink with the work left, so that the threads end within
//   about one small chunk (a sixty-fourth of a thread's share) of each other;
// - there are only about 2 t (1 + ln 32), some 9 per thread, so that taking
//   them (one atomic increment each, in the runtime's dynamic loop) costs
//   little even on a short call, and the small last chunks still hold many
//   items when the items are short.
inline std::vector<std::int64_t> balanced_chunks(std::int64_t n, std::int64_t t) {
    if (t < 1) t = 1;
    const std::int64_t split = 2 * t;
    const std::int64_t least = std::max<std::int64_t>(1, n / (64 * t));
    std::vector<std::int64_t> bounds;
    bounds.reserve(static_cast<std::size_t>(10 * t + 4));  // 2t ln 32 + 2t + 2 at most
    bounds.push_back(0);
    for (std::int64_t begin = 0; begin < n;) {
        const std::int64_t left = n - begin;
        const std::int64_t share = left / split + (left % split != 0);
        begin += std::min(left, std::max(least, share));
        bounds.push_back(begin);
    }
    return bounds;
}

// Runs body(i) for i in [0, n) on one OpenMP team (the runtime's default
// size), with the given schedule.  An exception thrown by body is caught
// inside the region, the remaining items are skipped, and the exception is
// rethrown after the region.
//
// A build with BRELKON_STATIC_SCHEDULE defined gives the balanced schedule a
// plain static schedule instead (one contiguous share per thread); the
// benchmark builds such a copy to compare the two.  The module itself has no
// switch between them.
template <class Body>
void parallel_for(std::int64_t n, Body &&body, Schedule sched = Schedule::Balanced) {
    if (n <= 0) return;
    RegionError err;
    auto item = [&](std::int64_t i) {
        if (err.failed()) return;
        try {
            body(i);
        } catch (...) {
            err.capture();
        }
    };
    if (sched == Schedule::Dynamic) {
#pragma omp parallel for schedule(dynamic, 1)
        for (std::int64_t i = 0; i < n; ++i) item(i);
    } else {
#if defined(BRELKON_STATIC_SCHEDULE)
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < n; ++i) item(i);
#else
        const std::vector<std::int64_t> bounds = balanced_chunks(n, omp_get_max_threads());
        const std::int64_t *b = bounds.data();
        const std::int64_t n_chunks = static_cast<std::int64_t>(bounds.size()) - 1;
#pragma omp parallel for schedule(dynamic, 1)
        for (std::int64_t c = 0; c < n_chunks; ++c)
            for (std::int64_t i = b[c]; i < b[c + 1]; ++i) item(i);
#endif
    }
    err.rethrow();
}

// The cancellable form: the poll runs at the top of every item, skipped items
// do nothing, and AbortedError is thrown after the region when any poll fired.
template <class Body>
void parallel_for_cancellable(std::int64_t n, Cancel &cancel, Body &&body,
                              Schedule sched = Schedule::Balanced) {
    parallel_for(
        n,
        [&](std::int64_t i) {
            if (cancel.poll()) return;
            body(i);
        },
        sched);
    cancel.finish();
}

// Upper bound of the team size of the next parallel region, for per-thread
// scratch allocated before the region.
inline int team_size() noexcept { return omp_get_max_threads(); }
inline int thread_id() noexcept { return omp_get_thread_num(); }

// First touch of a fresh output array by the whole team, one store per 4 KiB
// page (call it with the lock released, before the kernel's loop).
// Otherwise the kernel's scattered stores fault the pages in, and where the
// allocator hands out huge pages one thread zeroes each 2 MiB page while the
// others wait on it, which serialises the zeroing.  The values stored are
// overwritten later.  The pages are handed out in blocks of 64 (256 KiB): a
// store to a page already mapped costs a few nanoseconds, a fault some
// microseconds, and blocks keep the cost of handing out the work small in
// both cases; an array of one block is touched by the calling thread alone.
inline void first_touch(void *data, std::int64_t bytes) {
    constexpr std::int64_t page = 4096;
    constexpr std::int64_t block = 64 * page;
    char *base = static_cast<char *>(data);
    auto touch = [base, bytes](std::int64_t b) {
        const std::int64_t end = std::min(bytes, (b + 1) * block);
        for (std::int64_t at = b * block; at < end; at += page) base[at] = 0;
    };
    const std::int64_t n_blocks = (bytes + block - 1) / block;
    if (n_blocks == 1)
        touch(0);
    else
        parallel_for(n_blocks, touch);
}

// Scoped release of the interpreter lock; the lock is taken back on every
// exit path, also while an exception unwinds.
using GilRelease = py::gil_scoped_release;

// ---------------------------------------------------------------------------
// Argument checks: the module's own checks throw runtime errors with fixed
// messages (RuntimeError in Python).
[[noreturn]] inline void fail(const std::string &msg) { throw std::runtime_error(msg); }
inline void require(bool ok, const char *msg) {
    if (!ok) fail(msg);
}

// Array kinds as the bindings declare them: converted on entry to C-contiguous,
// aligned arrays of the element type (copying and casting when needed), as
// np.require(a, dtype, requirements="CA") converts.  pybind11 hands these
// flags to NumPy's PyArray_FromAny on both overload passes: the no-convert
// pass first accepts any array of the element type and contiguity, aligned or
// not, and then converts it with the same call, so a misaligned array (an odd
// byte offset into a buffer, a memmap) is copied in either pass, exactly as a
// non-contiguous one is.  The kernels can then load every element as its type.
constexpr int input_array_flags =
    py::array::c_style | py::array::forcecast | py::detail::npy_api::NPY_ARRAY_ALIGNED_;
using ArrF64 = py::array_t<double, input_array_flags>;
using ArrC128 = py::array_t<std::complex<double>, input_array_flags>;
using ArrI64 = py::array_t<std::int64_t, input_array_flags>;
using ArrI8 = py::array_t<std::int8_t, input_array_flags>;

// The binding layer's conversion of these array kinds, as pybind11's own
// (the no-convert pass, then NumPy's PyArray_FromAny with the flags above),
// except for two kinds of failure, which reach the caller unchanged instead of
// being cleared into the "incompatible function arguments" TypeError: NumPy's
// conversion running out of memory (a huge broadcast view made contiguous,
// say: MemoryError), and an exception that is not an Exception at all
// (KeyboardInterrupt from Ctrl-C during a long list's conversion, SystemExit
// from an object's __array__).  Every other failure still declines the
// argument.
template <typename T>
struct pybind11::detail::pyobject_caster<py::array_t<T, input_array_flags>> {
    using type = py::array_t<T, input_array_flags>;

    bool load(handle src, bool convert) {
        if (!convert && !type::check_(src)) return false;
        PyObject *raw = npy_api::get().PyArray_FromAny_(
            src.ptr(), dtype::of<T>().release().ptr(), 0, 0,
            npy_api::NPY_ARRAY_ENSUREARRAY_ | input_array_flags, nullptr);
        if (raw == nullptr) {
            if (PyErr_ExceptionMatches(PyExc_MemoryError) ||
                !PyErr_ExceptionMatches(PyExc_Exception))
                throw error_already_set();
            PyErr_Clear();
            return false;
        }
        value = reinterpret_steal<type>(raw);
        return true;
    }

    static handle cast(const handle &src, return_value_policy, handle) { return src.inc_ref(); }
    PYBIND11_TYPE_CASTER(type, handle_type_name<type>::name);
};

// An integer input whose values become indices, offsets, counts or loop
// bounds while the interpreter lock is released, as a copy that the call owns:
// C-contiguous, of the same shape and values, taken with the lock held.  The
// caller's array may be written by another of its threads during the call;
// the entry point checks the copy and hands only the copy to the kernels, so
// every value used is a value checked.  The copy shares memory with no other
// array, so it needs no detaching from an in-place destination either.
template <class Arr>
Arr private_copy(const Arr &a) {
    Arr c(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
    if (a.size() > 0)
        std::memcpy(c.mutable_data(), a.data(), static_cast<std::size_t>(a.nbytes()));
    return c;
}

// ---------------------------------------------------------------------------
// Memory overlap of arrays, decided as np.may_share_memory decides it by
// default: from the byte ranges that the arrays' elements span, whatever the
// strides.  An array without elements spans nothing.
struct MemExtent {
    std::uintptr_t lo = 0, hi = 0;  // [lo, hi); empty when lo == hi
};

inline MemExtent memory_extent(const py::array &a) {
    if (a.size() == 0) return {};
    auto lo = reinterpret_cast<std::uintptr_t>(a.data());
    auto hi = lo + static_cast<std::uintptr_t>(a.itemsize());
    for (py::ssize_t ax = 0; ax < a.ndim(); ++ax) {
        const py::ssize_t span = (a.shape(ax) - 1) * a.strides(ax);
        if (span < 0)
            lo -= static_cast<std::uintptr_t>(-span);
        else
            hi += static_cast<std::uintptr_t>(span);
    }
    return {lo, hi};
}

inline bool may_share_memory(const py::array &a, const py::array &b) {
    const MemExtent x = memory_extent(a), y = memory_extent(b);
    return x.lo < x.hi && y.lo < y.hi && x.lo < y.hi && y.lo < x.hi;
}

// An input array that an in-place destination may overlap, made safe to read
// while the destination is written: the array itself, or, when it may share
// memory with `dest`, a fresh C-contiguous copy of it (taken with the
// interpreter lock held, before the destination is touched).
template <class Arr>
Arr detach_from(const Arr &a, const py::array &dest) {
    if (!may_share_memory(a, dest)) return a;
    return Arr(a.attr("copy")());
}

// ---------------------------------------------------------------------------
// 3-vectors for the segment geometry.
struct Vec3 {
    double x, y, z;
};
inline Vec3 operator+(Vec3 a, Vec3 b) noexcept { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) noexcept { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(double s, Vec3 a) noexcept { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(Vec3 a, Vec3 b) noexcept { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double norm(Vec3 a) noexcept { return std::sqrt(dot(a, a)); }
inline Vec3 row3(const double *p) noexcept { return {p[0], p[1], p[2]}; }

// ---------------------------------------------------------------------------
// complex arithmetic with IEEE semantics: the complex product with infinity
// recovery (cmul_ieee) and the robust complex quotient (cdiv_ieee).  They live
// in a header of their own, free of Python headers, so that a plain C++
// program can include them alone.
#include "_accel_complex_inline.h"

// Fresnel reflection coefficients of a ground of complex relative
// permittivity eps_t, for the cosine cth of the angle from the vertical:
//   root  = sqrt(eps_t - (1 - cth^2))   (principal root, C99 csqrt rules;
//                                        1 - cth^2 as one fma),
//   rho_v = (eps_t cth - root)/(eps_t cth + root),
//   rho_h = (cth - root)/(cth + root),
// the quotients by the robust full-range division.
inline void fresnel_rho(double cth, std::complex<double> eps_t, std::complex<double> &rho_v,
                        std::complex<double> &rho_h) noexcept {
    const std::complex<double> root =
        std::sqrt(std::complex<double>(eps_t.real() - std::fma(-cth, cth, 1.0), eps_t.imag()));
    const double ec_re = eps_t.real() * cth, ec_im = eps_t.imag() * cth;
    double x, y;
    cdiv_ieee(ec_re - root.real(), ec_im - root.imag(), ec_re + root.real(), ec_im + root.imag(),
              x, y);
    rho_v = std::complex<double>(x, y);
    cdiv_ieee(cth - root.real(), -root.imag(), cth + root.real(), root.imag(), x, y);
    rho_h = std::complex<double>(x, y);
}

// ---------------------------------------------------------------------------
// Byte size of a table of elements of `elem` bytes with the given extents
// (non-negative), checked as NumPy checks an array's size (zero extents
// skipped): a size beyond the largest possible array size throws
// std::length_error (ValueError in Python) instead of overflowing.  Result
// arrays and large work tables are sized through it.
inline std::uint64_t checked_table_bytes(std::uint64_t elem,
                                         std::initializer_list<std::uint64_t> extents) {
    constexpr std::uint64_t max_bytes = static_cast<std::uint64_t>(PTRDIFF_MAX);
    std::uint64_t bytes = elem;
    for (const std::uint64_t e : extents) {
        if (e == 0) continue;
        if (e > max_bytes || __builtin_mul_overflow(bytes, e, &bytes) || bytes > max_bytes)
            throw std::length_error(
                "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum "
                "possible size.");
    }
    return bytes;
}

// A new C-contiguous result array of the given extents (non-negative), its
// byte size checked first by checked_table_bytes.
template <class T, class... Ext>
py::array_t<T> new_result_array(Ext... ext) {
    checked_table_bytes(sizeof(T), {static_cast<std::uint64_t>(ext)...});
    return py::array_t<T>({static_cast<py::ssize_t>(ext)...});
}

// ---------------------------------------------------------------------------
// Small numeric pieces shared by the kernel families.

// The double nearest 1/(4 pi), folded into every kernel value.
constexpr double inv_4pi = 0.07957747154594767;

// 8-point Gauss-Legendre rule on [0, 1] (weights sum to 1), for static
// kernels far from their singularity, where it keeps full precision.
constexpr int gauss8_n = 8;
inline constexpr double gauss8_x01[gauss8_n] = {
    0.019855071751231884, 0.10166676129318664, 0.2372337950418355, 0.4082826787521751,
    0.591717321247825,    0.7627662049581645,  0.8983332387068134, 0.9801449282487681};
inline constexpr double gauss8_w01[gauss8_n] = {
    0.05061426814518813, 0.11119051722668724, 0.15685332293894363, 0.181341891689181,
    0.181341891689181,   0.15685332293894363, 0.11119051722668724, 0.05061426814518813};
