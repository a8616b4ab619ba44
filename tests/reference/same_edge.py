"""References for the same-edge moments: static moments of a uniform edge,
their extended-kernel correction, the smooth remainder sum and the full
kernel over a segment pair.

The static and full-kernel references integrate the defining double integral
with mpmath after reducing it to one dimension: for two segments [0, h] and
[delta h, (delta + 1) h] of one line, with local coordinates s and v,

    int_0^h ds int_0^h dv s^p v^q K(delta h + v - s)
        = int_{-h}^{h} w_pq(x) K(delta h + x) dx,

where w_pq(x) = int s^p (s + x)^q ds over the s with s and s + x in [0, h],
a polynomial on each half of [-h, h] that is integrated exactly here.
"""
from __future__ import annotations

import functools
import math

import mpmath as mp
import numpy as np

DPS = 30


def _w_pq(p, q, h, x):
    """Exact overlap weight w_pq(x) (mpmath numbers)."""
    lo = -x if x < 0 else mp.mpf(0)
    hi = h - x if x > 0 else h
    total = mp.mpf(0)
    for k in range(q + 1):
        e = p + k + 1
        total += mp.binomial(q, k) * x ** (q - k) * (hi**e - lo**e) / e
    return total


def _breaks(delta, h, radius):
    """Break points of [-h, h]: the halves of the weight and the kernel's
    peak at delta h + x = 0 (width ~ radius)."""
    pts = {-h, mp.mpf(0), h}
    x0 = -delta * h
    for c in (-10, -1, 0, 1, 10):
        x = x0 + c * radius
        if -h < x < h:
            pts.add(x)
    return sorted(pts)


def _kernel_static(a):
    return lambda d: 1 / mp.sqrt(d * d + a * a)


def _kernel_ek_correction(a):
    def k(d):
        R = mp.sqrt(d * d + a * a)
        return -a**2 / (2 * R**3) + 3 * a**4 / (4 * R**5)
    return k


@functools.lru_cache(maxsize=None)
def static_moment(p, q, delta, h, a, kind="J"):
    """J_pq(delta) (kind "J", kernel 1/R) or D_pq(delta) (kind "D", kernel
    -a^2/(2R^3) + 3a^4/(4R^5)), R = sqrt(d^2 + a^2), without 1/(4 pi);
    returned as a Python float of the high-precision value."""
    with mp.workdps(DPS):
        hm, am = mp.mpf(h), mp.mpf(a)
        kern = _kernel_static(am) if kind == "J" else _kernel_ek_correction(am)
        f = lambda x: _w_pq(p, q, hm, x) * kern(delta * hm + x)  # noqa: E731
        val = mp.quad(f, _breaks(delta, hm, am))
        return float(val)


@functools.lru_cache(maxsize=None)
def _gl_rule(n, dps):
    with mp.workdps(dps):
        X, W = mp.gauss_quadrature(n, "legendre")
        return [mp.mpf(x) for x in X], [mp.mpf(w) for w in W]


def _graded_mesh(lo, hi, x0, radius):
    """Sub-intervals of [lo, hi] graded geometrically (ratio 2) towards x0,
    the kernel's peak, starting at the scale `radius` of its width."""
    pts = {lo, hi}
    for side in (-1, 1):
        c = radius
        while c < hi - lo:
            x = x0 + side * c
            if lo < x < hi:
                pts.add(x)
            c *= 2
    if lo < x0 < hi:
        pts.add(x0)
    pts = sorted(pts)
    return list(zip(pts[:-1], pts[1:]))


def _moments_graded(delta, h, radius, kernels, n=20):
    """All nine (p, q) moments of each kernel (functions of the signed
    separation d) over segments 0 and delta: a composite n-point
    Gauss-Legendre rule in mpmath on a mesh graded towards the kernel's
    peak, the overlap weights w_pq exact.  Returns one 3 x 3 list of mpmath
    numbers per kernel."""
    X, W = _gl_rule(n, DPS)
    out = [[[mp.mpf(0)] * 3 for _ in range(3)] for _ in kernels]
    x0 = -delta * h
    for lo_h, hi_h in ((-h, mp.mpf(0)), (mp.mpf(0), h)):
        for lo, hi in _graded_mesh(lo_h, hi_h, x0, radius):
            half, mid = (hi - lo) / 2, (hi + lo) / 2
            for xk, wk in zip(X, W):
                x = mid + half * xk
                d = delta * h + x
                w = [[_w_pq(p, q, h, x) for q in range(3)] for p in range(3)]
                for M, kern in zip(out, kernels):
                    g = wk * half * kern(d)
                    for p in range(3):
                        for q in range(3):
                            M[p][q] += w[p][q] * g
    return out


@functools.lru_cache(maxsize=None)
def static_moments_all(delta, h, a, a_ek=None):
    """All nine J_pq(delta) and D_pq(delta) (D with radius a_ek, default a)
    at once, without 1/(4 pi), as two (3, 3) float arrays, by
    _moments_graded; high precision."""
    a_ek = a if a_ek is None else a_ek
    with mp.workdps(DPS):
        am, aem = mp.mpf(a), mp.mpf(a_ek)
        J, D = _moments_graded(delta, mp.mpf(h), min(am, aem),
                               [_kernel_static(am), _kernel_ek_correction(aem)])
        return (np.array([[float(v) for v in r] for r in J]),
                np.array([[float(v) for v in r] for r in D]))


def _kernel_full(a_squared, k, a_ek):
    def kern(d):
        R = mp.sqrt(d * d + a_squared)
        g = mp.exp(-1j * k * R) / (4 * mp.pi * R)
        if a_ek is not None:
            t1 = a_ek**4 / (4 * R**4)
            t2 = a_ek**2 / (2 * R**2)
            kr = k * R
            g *= 1 + t1 * ((3 - kr**2) + 3j * kr) - t2 * (1 + 1j * kr)
        return g
    return kern


@functools.lru_cache(maxsize=None)
def full_moments_all(delta, h, a_squared, k, a_ek=None):
    """All nine moments of the full kernel exp(-jkR)/(4 pi R), times the
    coaxial factor fac = 1 + T1 C2 - T2 C1 when a_ek is given, over segments
    0 and delta of the edge, R = sqrt(d^2 + a_squared); a (3, 3) complex
    array, by _moments_graded."""
    with mp.workdps(DPS):
        a2 = mp.mpf(a_squared)
        kern = _kernel_full(a2, mp.mpf(k), None if a_ek is None else mp.mpf(a_ek))
        (M,) = _moments_graded(delta, mp.mpf(h), mp.sqrt(a2), [kern])
        return np.array([[complex(v) for v in r] for r in M])


def static_moment_2d(p, q, delta, h, a, kind="J"):
    """The same moment by SciPy's adaptive double quadrature of the defining
    double integral (a second, independent check of the 1-D reduction)."""
    from scipy import integrate

    if kind == "J":
        kern = lambda d: 1.0 / math.sqrt(d * d + a * a)  # noqa: E731
    else:
        def kern(d):
            R = math.sqrt(d * d + a * a)
            return -a**2 / (2 * R**3) + 3 * a**4 / (4 * R**5)
    val, _ = integrate.dblquad(
        lambda v, s: s**p * v**q * kern(delta * h + v - s), 0.0, h, 0.0, h,
        epsabs=1e-14, epsrel=1e-12)
    return val


@functools.lru_cache(maxsize=None)
def full_moment(p, q, delta, h, a_squared, k, a_ek=None):
    """One full-kernel moment as full_moments_all gives it, by mpmath's
    adaptive quadrature instead; a Python complex."""
    with mp.workdps(DPS):
        hm, a2 = mp.mpf(h), mp.mpf(a_squared)
        kern = _kernel_full(a2, mp.mpf(k), None if a_ek is None else mp.mpf(a_ek))
        f = lambda x: _w_pq(p, q, hm, x) * kern(delta * hm + x)  # noqa: E731
        return complex(mp.quad(f, _breaks(delta, hm, mp.sqrt(a2))))


def edge_tables(N, h, a_squared, n_qp):
    """The caller's inputs of the remainder moments for a straight edge of N
    segments of length h: the regularised distance table R (N n_qp, N n_qp)
    and wu_pow (n_d = 3, N, n_qp), Gauss-Legendre on each segment."""
    x, w = np.polynomial.legendre.leggauss(n_qp)
    t = (x + 1) / 2
    w = w / 2
    pts = (np.arange(N)[:, None] + t[None, :]).ravel() * h
    R = np.sqrt((pts[:, None] - pts[None, :]) ** 2 + a_squared)
    u = h * t
    wu = np.stack([np.broadcast_to(h * w * u**p, (N, n_qp)) for p in range(3)])
    return R, np.ascontiguousarray(wu)


def remainder_kernel(R, k, a_ek=None):
    """The smooth remainder at distance R: (exp(-jkR) - 1)/(4 pi R), or with
    the extended kernel (exp(-jkR) fac - fac_static)/(4 pi R)."""
    if a_ek is None:
        return np.expm1(-1j * k * R) / (4 * np.pi * R)
    e = np.exp(-1j * k * R)
    t1 = a_ek**4 / (4 * R**4)
    t2 = a_ek**2 / (2 * R**2)
    kr = k * R
    fac = 1 + t1 * ((3 - kr**2) + 3j * kr) - t2 * (1 + 1j * kr)
    fac_static = 1 + 3 * t1 - t2
    return (e * fac - fac_static) / (4 * np.pi * R)


def remainder_moments(R, wu_pow, k_array, a_ek=None):
    """The defining sum J[k, p, P, i, j] = sum_{q,r} wu[p,i,q] G_k(R) wu[P,j,r]
    by plain NumPy, and the same sum of |wu| |wu| / (4 pi R), the scale of
    its rounding errors."""
    n_d, N, n_qp = wu_pow.shape
    Rr = R.reshape(N, n_qp, N, n_qp)
    out = np.empty((len(k_array), n_d, n_d, N, N), complex)
    for kk, k in enumerate(k_array):
        G = remainder_kernel(Rr, k, a_ek)
        out[kk] = np.einsum("piq,iqjr,Pjr->pPij", wu_pow, G, wu_pow)
    aw = np.abs(wu_pow)
    scale = np.einsum("piq,iqjr,Pjr->pPij", aw, 1 / (4 * np.pi * Rr), aw)
    return out, scale
