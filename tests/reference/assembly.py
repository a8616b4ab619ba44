"""Plain NumPy references for the B-spline impedance assemblers.

A bent wire cut into straight segments, a B-spline basis of degree D on it
(local polynomial coefficients per wing, from SciPy's B-spline basis elements),
segment-pair moments of the regularised free-space Green's function by
brute-force Gauss-Legendre quadrature, and the Galerkin entries written from
their definition:

    Z[m, n] = j*omega*mu * sum_{a,b} wA(sm, sn) * <f_m, f_n>_(sm, sn)
              + 1/(j*omega*eps) * sum_{a,b} wPhi(sm, sn) * <f'_m, f'_n>_(sm, sn)

with <., .>_(sm, sn) the moment of the two wing polynomials over the segment
pair and f' the derivative along the wire.
"""
from __future__ import annotations

import numpy as np
from scipy.interpolate import BSpline


def bent_wire(n_seg, seed=0):
    """End points (n_seg, 3) of a wire bent at two corners, with uneven
    segment lengths; returns seg_l, seg_r and the unit tangents."""
    rng = np.random.default_rng(seed)
    lengths = 0.05 + 0.05 * rng.random(n_seg)
    dirs = np.zeros((n_seg, 3))
    third = max(n_seg // 3, 1)
    for s in range(n_seg):
        if s < third:
            dirs[s] = (1.0, 0.0, 0.0)
        elif s < 2 * third:
            dirs[s] = (np.cos(1.0), np.sin(1.0), 0.0)
        else:
            v = np.array([0.3, 0.4, 1.0])
            dirs[s] = v / np.linalg.norm(v)
    pts = np.vstack([np.zeros(3), np.cumsum(lengths[:, None] * dirs, axis=0)])
    seg_l, seg_r = pts[:-1], pts[1:]
    tangents = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    return seg_l, seg_r, tangents


def bspline_basis(seg_l, seg_r, D):
    """Interior B-splines of degree D with knots at the segment ends: basis m
    spans segments m..m+D.  Returns support_seg (n_basis, D+1) and polys
    (n_basis, D+1, D+1), polys[m, a, p] the coefficient of u^p on wing a, u
    the distance from the segment's first end point."""
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    knots = np.concatenate([[0.0], np.cumsum(h)])
    n_seg = len(h)
    n_basis = n_seg - D
    support = np.zeros((n_basis, D + 1), np.int64)
    polys = np.zeros((n_basis, D + 1, D + 1))
    for m in range(n_basis):
        b = BSpline.basis_element(knots[m:m + D + 2], extrapolate=False)
        for a in range(D + 1):
            s = m + a
            u = np.linspace(0.0, h[s], D + 3)[1:-1]  # interior points of the piece
            V = np.vander(u, D + 1, increasing=True)
            polys[m, a] = np.linalg.lstsq(V, b(knots[s] + u), rcond=None)[0]
            support[m, a] = s
    return support, polys


def moments(seg_l, seg_r, k, a2, n_gl=6):
    """J[p, q, i, j] = int_i int_j u^p v^q exp(-jkR)/(4 pi R) du dv with
    R = sqrt(|x - x'|^2 + a2), by an n_gl-point Gauss rule on each segment;
    powers p, q up to 2."""
    t, w = np.polynomial.legendre.leggauss(n_gl)
    t = 0.5 * (t + 1.0)
    w = 0.5 * w
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    pts = seg_l[:, None, :] + t[None, :, None] * (seg_r - seg_l)[:, None, :]  # (N, q, 3)
    u = h[:, None] * t[None, :]                                            # (N, q)
    wu = h[:, None] * w[None, :]
    d = pts[:, None, :, None, :] - pts[None, :, None, :, :]               # (Ni, Nj, q, r, 3)
    R = np.sqrt((d ** 2).sum(-1) + a2)
    G = np.exp(-1j * k * R) / (4 * np.pi * R)
    n = len(h)
    J = np.zeros((3, 3, n, n), complex)
    for p in range(3):
        for q in range(3):
            fi = wu * u ** p
            fj = wu * u ** q
            J[p, q] = np.einsum("iq,jr,ijqr->ij", fi, fj, G)
    return J


def galerkin_Z(J, support, polys, wA, wPhi, omega, eps, mu, rows=None, cols=None,
               window=None):
    """Galerkin entries from their definition.  wA, wPhi: (N, N) weight
    tables (any numeric type); J: (D+1, D+1, N, N).  `window` = (i0, i1, j0,
    j1) keeps only the wing pairs whose segments lie in it (J still global)."""
    D = support.shape[1] - 1
    n_basis = support.shape[0]
    rows = range(n_basis) if rows is None else rows
    cols = range(n_basis) if cols is None else cols
    dpolys = polys[:, :, 1:] * np.arange(1, D + 1)  # coefficients of f'
    Z = np.zeros((len(rows), len(cols)), complex)
    for r, m in enumerate(rows):
        for c, n in enumerate(cols):
            zA = 0j
            zPhi = 0j
            for a in range(D + 1):
                sm = support[m, a]
                for b in range(D + 1):
                    sn = support[n, b]
                    if window is not None:
                        i0, i1, j0, j1 = window
                        if not (i0 <= sm < i1 and j0 <= sn < j1):
                            continue
                    M = J[:D + 1, :D + 1, sm, sn]
                    iA = polys[m, a] @ M @ polys[n, b]
                    iPhi = dpolys[m, a] @ M[:D, :D] @ dpolys[n, b]
                    zA += wA[sm, sn] * iA
                    zPhi += wPhi[sm, sn] * iPhi
            Z[r, c] = 1j * omega * mu * zA + zPhi / (1j * omega * eps)
    return Z


def rel_err(a, b):
    a = np.asarray(a)
    b = np.asarray(b)
    return float(np.abs(a - b).max(initial=0.0) / max(np.abs(b).max(initial=0.0), 1e-300))
