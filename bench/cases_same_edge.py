"""Benchmark cases of the same-edge moments: the static moments of a uniform
edge and the swept smooth remainder (plain and extended kernel)."""
from __future__ import annotations

import math

import numpy as np

import brelkon._accelerators as acc
from harness import Case

INV_4PI = 1.0 / (4.0 * math.pi)

# ---------------------------------------------------------------------------
# Static moments, NumPy reference: the corner closed forms on the near
# offsets, the 8 x 8 Gauss-Legendre rule on the far ones, then the Toeplitz
# fill as one copy of a strided view of the table.

# Corner polynomials P (times asinh(d/a)) and Q (times sqrt(d^2 + a^2)) of
# the static moments as {(i, j, k, l): c} for c u^i v^j d^k a^l.
_P = {
    (0, 0): {(0, 0, 1, 0): -1},
    (0, 1): {(0, 0, 2, 0): 1 / 2, (0, 1, 1, 0): -1, (0, 0, 0, 2): -1 / 4},
    (0, 2): {(0, 0, 3, 0): -1 / 3, (0, 1, 2, 0): 1, (0, 2, 1, 0): -1, (0, 0, 1, 2): 1 / 2,
             (0, 1, 0, 2): -1 / 2},
    (1, 0): {(0, 0, 2, 0): -1 / 2, (1, 0, 1, 0): -1, (0, 0, 0, 2): 1 / 4},
    (1, 1): {(0, 0, 3, 0): 1 / 6, (1, 0, 2, 0): 1 / 2, (0, 1, 2, 0): -1 / 2, (1, 1, 1, 0): -1,
             (0, 0, 1, 2): -1 / 4, (1, 0, 0, 2): -1 / 4, (0, 1, 0, 2): 1 / 4},
    (1, 2): {(0, 0, 4, 0): -1 / 12, (1, 0, 3, 0): -1 / 3, (0, 1, 3, 0): 1 / 3, (1, 1, 2, 0): 1,
             (0, 2, 2, 0): -1 / 2, (1, 2, 1, 0): -1, (0, 0, 2, 2): 1 / 4, (1, 0, 1, 2): 1 / 2,
             (0, 1, 1, 2): -1 / 2, (1, 1, 0, 2): -1 / 2, (0, 2, 0, 2): 1 / 4,
             (0, 0, 0, 4): -1 / 32},
    (2, 0): {(0, 0, 3, 0): -1 / 3, (1, 0, 2, 0): -1, (2, 0, 1, 0): -1, (0, 0, 1, 2): 1 / 2,
             (1, 0, 0, 2): 1 / 2},
    (2, 1): {(0, 0, 4, 0): 1 / 12, (1, 0, 3, 0): 1 / 3, (0, 1, 3, 0): -1 / 3, (2, 0, 2, 0): 1 / 2,
             (1, 1, 2, 0): -1, (2, 1, 1, 0): -1, (0, 0, 2, 2): -1 / 4, (1, 0, 1, 2): -1 / 2,
             (0, 1, 1, 2): 1 / 2, (2, 0, 0, 2): -1 / 4, (1, 1, 0, 2): 1 / 2,
             (0, 0, 0, 4): 1 / 32},
    (2, 2): {(0, 0, 5, 0): -1 / 30, (1, 0, 4, 0): -1 / 6, (0, 1, 4, 0): 1 / 6,
             (2, 0, 3, 0): -1 / 3, (1, 1, 3, 0): 2 / 3, (0, 2, 3, 0): -1 / 3, (2, 1, 2, 0): 1,
             (1, 2, 2, 0): -1, (2, 2, 1, 0): -1, (0, 0, 3, 2): 1 / 6, (1, 0, 2, 2): 1 / 2,
             (0, 1, 2, 2): -1 / 2, (2, 0, 1, 2): 1 / 2, (1, 1, 1, 2): -1, (0, 2, 1, 2): 1 / 2,
             (2, 1, 0, 2): -1 / 2, (1, 2, 0, 2): 1 / 2, (0, 0, 1, 4): -1 / 16,
             (1, 0, 0, 4): -1 / 16, (0, 1, 0, 4): 1 / 16},
}
_Q = {
    (0, 0): {(0, 0, 0, 0): 1},
    (0, 1): {(0, 0, 1, 0): -3 / 4, (0, 1, 0, 0): 1},
    (0, 2): {(0, 0, 2, 0): 11 / 18, (0, 1, 1, 0): -3 / 2, (0, 2, 0, 0): 1, (0, 0, 0, 2): -2 / 9},
    (1, 0): {(0, 0, 1, 0): 3 / 4, (1, 0, 0, 0): 1},
    (1, 1): {(0, 0, 2, 0): -11 / 36, (1, 0, 1, 0): -3 / 4, (0, 1, 1, 0): 3 / 4, (1, 1, 0, 0): 1,
             (0, 0, 0, 2): 1 / 9},
    (1, 2): {(0, 0, 3, 0): 25 / 144, (1, 0, 2, 0): 11 / 18, (0, 1, 2, 0): -11 / 18,
             (1, 1, 1, 0): -3 / 2, (0, 2, 1, 0): 3 / 4, (1, 2, 0, 0): 1, (0, 0, 1, 2): -55 / 288,
             (1, 0, 0, 2): -2 / 9, (0, 1, 0, 2): 2 / 9},
    (2, 0): {(0, 0, 2, 0): 11 / 18, (1, 0, 1, 0): 3 / 2, (2, 0, 0, 0): 1, (0, 0, 0, 2): -2 / 9},
    (2, 1): {(0, 0, 3, 0): -25 / 144, (1, 0, 2, 0): -11 / 18, (0, 1, 2, 0): 11 / 18,
             (2, 0, 1, 0): -3 / 4, (1, 1, 1, 0): 3 / 2, (2, 1, 0, 0): 1, (0, 0, 1, 2): 55 / 288,
             (1, 0, 0, 2): 2 / 9, (0, 1, 0, 2): -2 / 9},
    (2, 2): {(0, 0, 4, 0): 137 / 1800, (1, 0, 3, 0): 25 / 72, (0, 1, 3, 0): -25 / 72,
             (2, 0, 2, 0): 11 / 18, (1, 1, 2, 0): -11 / 9, (0, 2, 2, 0): 11 / 18,
             (2, 1, 1, 0): -3 / 2, (1, 2, 1, 0): 3 / 2, (2, 2, 0, 0): 1,
             (0, 0, 2, 2): -607 / 3600, (1, 0, 1, 2): -55 / 144, (0, 1, 1, 2): 55 / 144,
             (2, 0, 0, 2): -2 / 9, (1, 1, 0, 2): 4 / 9, (0, 2, 0, 2): -2 / 9,
             (0, 0, 0, 4): 4 / 225},
}


def _poly(coeffs, u, v, d, a):
    return sum(c * u**i * v**j * d**k * a**l for (i, j, k, l), c in coeffs.items())


def static_numpy(h, a, N, max_d, far_offset=3):
    NM = max_d + 1
    delta = np.arange(-(N - 1), N)
    table = np.empty((NM, NM, 2 * N - 1))
    near = np.abs(delta) < far_offset
    A = delta[near] * h
    # corners (u, v, d) with signs +, -, -, +
    corners = [(h, h, A + h - h, 1.0), (h, 0.0, A - h, -1.0), (0.0, h, A + h, -1.0),
               (0.0, 0.0, A, 1.0)]
    x, w = np.polynomial.legendre.leggauss(8)
    x, w = (x + 1) / 2, w / 2
    s = h * x
    wp = np.stack([h * w * s**p for p in range(NM)])           # (NM, 8)
    dfar = delta[~near][:, None, None] * h + (s[None, None, :] - s[None, :, None])
    kfar = 1.0 / np.sqrt(dfar**2 + a * a)                       # (n_far, m, n)
    far = np.einsum("pm,fmn,qn->pqf", wp, kfar, wp, optimize=True)
    for p in range(NM):
        for q in range(NM):
            val = 0.0
            for u, v, d, sign in corners:
                val = val + sign * (_poly(_P[p, q], u, v, d, a) * np.arcsinh(d / a)
                                    + _poly(_Q[p, q], u, v, d, a) * np.sqrt(d * d + a * a))
            table[p, q, near] = val
            table[p, q, ~near] = far[p, q]
    table *= INV_4PI
    return _toeplitz(table, N)


def _toeplitz(table, N):
    """The (NM, NM, N, N) fill of a table over the offsets -(N-1)..N-1: one
    copy of a strided view."""
    NM = table.shape[0]
    st = table.strides
    view = np.lib.stride_tricks.as_strided(table[:, :, N - 1:], shape=(NM, NM, N, N),
                                           strides=(st[0], st[1], -st[2], st[2]))
    return np.ascontiguousarray(view)


def _overlap_weight(p, q, h, x):
    """w_pq(x) = int s^p (s + x)^q ds over the s with s, s + x in [0, h]: the
    double integral over two segments of one line reduced to one in the
    separation x."""
    lo = np.maximum(-x, 0.0)
    hi = np.minimum(h - x, h)
    return sum(math.comb(q, k) * x ** (q - k) * (hi ** (p + k + 1) - lo ** (p + k + 1))
               / (p + k + 1) for k in range(q + 1))


def _ek_correction(d, a):
    R2 = d * d + a * a
    return -a * a / (2 * R2**1.5) + 3 * a**4 / (4 * R2**2.5)


def static_ek_numpy(h, a, N, max_d, a_ek, far_offset=3):
    """The static moments plus the extended kernel's correction
    -a_ek^2/(2R^3) + 3a_ek^4/(4R^5): the correction by a composite 20-point
    Gauss-Legendre rule in the separation, graded towards its peak, on the
    near offsets, and the 8 x 8 rule on the far ones."""
    NM = max_d + 1
    delta = np.arange(-(N - 1), N)
    near = np.abs(delta) < far_offset
    J = static_numpy(h, a, N, max_d, far_offset)
    D = np.empty((NM, NM, 2 * N - 1))
    x20, w20 = np.polynomial.legendre.leggauss(20)
    r = min(a, a_ek)
    for i in np.flatnonzero(near):
        x0 = -delta[i] * h
        pts = {-h, 0.0, h, x0}
        c = r
        while c < 2 * h:
            pts.update((x0 - c, x0 + c))
            c *= 2
        pts = np.array(sorted(x for x in pts if -h <= x <= h))
        lo, hi = pts[:-1, None], pts[1:, None]
        x = (0.5 * (lo + hi) + 0.5 * (hi - lo) * x20).ravel()
        w = (0.5 * (hi - lo) * w20).ravel() * _ek_correction(delta[i] * h + x, a_ek)
        for p in range(NM):
            for q in range(NM):
                D[p, q, i] = w @ _overlap_weight(p, q, h, x)
    xg, wg = np.polynomial.legendre.leggauss(8)
    s = h * (xg + 1) / 2
    wp = np.stack([h * wg / 2 * s**p for p in range(NM)])
    dfar = delta[~near][:, None, None] * h + (s[None, None, :] - s[None, :, None])
    D[:, :, ~near] = np.einsum("pm,fmn,qn->pqf", wp, _ek_correction(dfar, a_ek), wp,
                               optimize=True)
    return J + _toeplitz(D * INV_4PI, N)


# ---------------------------------------------------------------------------
# Swept remainder, NumPy reference: per wavenumber the remainder on the whole
# table, then one einsum contraction with the weights on both sides.


def remainder_numpy(R, wu, ks, a_ek=None):
    n_d, N, n_qp = wu.shape
    inv = 1.0 / (4.0 * np.pi * R)
    if a_ek is not None:
        t1 = a_ek**4 / (4 * R**4)
        t2 = a_ek**2 / (2 * R**2)
        fac_static = 1 + 3 * t1 - t2
    out = np.empty((len(ks), n_d, n_d, N, N), complex)
    for kk, k in enumerate(ks):
        kR = k * R
        e = np.cos(kR) - 1j * np.sin(kR)
        if a_ek is None:
            G = (e - 1) * inv
        else:
            fac = fac_static - t1 * kR**2 + 1j * (3 * t1 * kR - t2 * kR)
            G = (e * fac - fac_static) * inv
        out[kk] = np.einsum("piq,iqjr,Pjr->pPij", wu, G.reshape(N, n_qp, N, n_qp), wu,
                            optimize=True)
    return out


def _edge_tables(N, h, a, n_qp):
    x, w = np.polynomial.legendre.leggauss(n_qp)
    t, w = (x + 1) / 2, w / 2
    pts = (np.arange(N)[:, None] + t[None, :]).ravel() * h
    R = np.sqrt((pts[:, None] - pts[None, :]) ** 2 + a * a)
    wu = np.ascontiguousarray(np.stack([np.broadcast_to(h * w * (h * t) ** p, (N, n_qp))
                                        for p in range(3)]))
    return R, wu


def cases():
    N_s, h, a = 2000, 0.01, 0.001
    static_case = Case(
        kernel="seg_seg_static_moments_bspline_uniform",
        size="N=2000 D=2",
        setup=lambda: (h, a, N_s, 2),
        numpy_ref=lambda x: static_numpy(*x),
        module=lambda x: acc.seg_seg_static_moments_bspline_uniform(*x),
        n_inner=9 * N_s * N_s,
        inner="entry",
        targets={"speedup_1": 10},
    )
    static_ek_case = Case(
        kernel="seg_seg_static_moments_bspline_uniform_ek",
        size="N=2000 D=2 a_ek=a",
        setup=lambda: (h, a, N_s, 2, a),
        numpy_ref=lambda x: static_ek_numpy(*x),
        module=lambda x: acc.seg_seg_static_moments_bspline_uniform_ek(*x),
        n_inner=9 * N_s * N_s,
        inner="entry",
        targets={"speedup_1": 10},
    )
    N, n_qp, n_k = 200, 4, 8
    ks = np.linspace(0.5, 20.0, n_k)

    def reg_setup():
        R, wu = _edge_tables(N, 0.01, 0.001, n_qp)
        return R, wu, ks

    reg = Case(
        kernel="seg_seg_reg_moments_bspline_swept",
        size="N=200 n_qp=4 n_k=8 D=2",
        setup=reg_setup,
        numpy_ref=lambda x: remainder_numpy(*x),
        module=lambda x: acc.seg_seg_reg_moments_bspline_swept(*x),
        n_inner=N * N * n_qp * n_qp * n_k,
        inner="subpair-k",
        targets={"speedup_1": 10, "eff": 0.8},
    )
    reg_ek = Case(
        kernel="seg_seg_reg_moments_bspline_swept_ek",
        size="N=200 n_qp=4 n_k=8 D=2",
        setup=reg_setup,
        numpy_ref=lambda x: remainder_numpy(*x, a_ek=0.001),
        module=lambda x: acc.seg_seg_reg_moments_bspline_swept_ek(*x, 0.001),
        n_inner=N * N * n_qp * n_qp * n_k,
        inner="subpair-k",
        targets={"speedup_1": 10, "eff": 0.8},
    )
    return [static_case, static_ek_case, reg, reg_ek]
