"""Benchmark cases of the full-kernel segment-pair moments (single k and swept)."""
from __future__ import annotations

import numpy as np
from harness import Case

import brelkon._accelerators as acc

N_SEG = 400
N_QP = 4
MAX_D = 2
A_SQ = 1e-6
K = 2.0 * np.pi / 3.0
K_ARRAY = K * np.linspace(0.5, 1.5, 8)


def _rule(n):
    t, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (t + 1.0), 0.5 * w


def _polyline(rng, n, origin):
    steps = rng.normal(size=(n, 3))
    steps *= 0.05 / np.linalg.norm(steps, axis=1, keepdims=True)
    pts = origin + np.concatenate([np.zeros((1, 3)), np.cumsum(steps, axis=0)])
    return np.ascontiguousarray(pts[:-1]), np.ascontiguousarray(pts[1:])


def _setup(n_seg=N_SEG):
    rng = np.random.default_rng(1)
    l_i, r_i = _polyline(rng, n_seg, np.zeros(3))
    l_j, r_j = _polyline(rng, n_seg, np.array([0.3, 0.0, 0.0]))
    t, w = _rule(N_QP)
    return dict(l_i=l_i, r_i=r_i, l_j=l_j, r_j=r_j, t=t, w=w)


def _geometry(d):
    """Distances (N_i, n_qp, N_j, n_qp) and weight-power tables (NM, N, n_qp)."""
    t, w = d["t"], d["w"]
    out = []
    for l, r in ((d["l_i"], d["r_i"]), (d["l_j"], d["r_j"])):
        L = np.linalg.norm(r - l, axis=1)
        pts = l[:, None, :] * (1.0 - t)[None, :, None] + r[:, None, :] * t[None, :, None]
        u = L[:, None] * t[None, :]
        wt = L[:, None] * w[None, :]
        wup = np.stack([wt * u**p for p in range(MAX_D + 1)])
        out.append((pts, wup))
    (pi, wi), (pj, wj) = out
    diff = pi[:, :, None, None, :] - pj[None, None, :, :, :]
    R = np.sqrt(np.einsum("iqjrc,iqjrc->iqjr", diff, diff) + A_SQ)
    return R, wi, wj


def _moments(R, wi, wj, k):
    G = np.exp(-1j * k * R) / (4.0 * np.pi * R)
    n_i, n_q, n_j, _ = R.shape
    nm = wi.shape[0]
    # (p, i, q) x (i, q, j, r) x (P, j, r) as two matrix products
    A = np.einsum("piq,iqjr->pijr", wi.astype(complex), G, optimize=True)
    return np.einsum("pijr,Pjr->pPij", A, wj.astype(complex), optimize=True)


def _np_single(d):
    R, wi, wj = _geometry(d)
    return _moments(R, wi, wj, K)


def _np_swept(d):
    R, wi, wj = _geometry(d)
    return np.stack([_moments(R, wi, wj, k) for k in K_ARRAY])


def _mod_single(d):
    return acc.seg_seg_full_moments_bspline(d["l_i"], d["r_i"], d["l_j"], d["r_j"], A_SQ, K,
                                            MAX_D, d["t"], d["w"])


def _mod_swept(d):
    return acc.seg_seg_full_moments_bspline_swept(d["l_i"], d["r_i"], d["l_j"], d["r_j"], A_SQ,
                                                  K_ARRAY, MAX_D, d["t"], d["w"])


def _ek_groups():
    g = np.zeros(N_SEG, dtype=np.int64)
    return g, g.copy()


def _mod_single_ek(d):
    gi, gj = _ek_groups()
    return acc.seg_seg_full_moments_bspline_ek(d["l_i"], d["r_i"], d["l_j"], d["r_j"], A_SQ, K,
                                               MAX_D, d["t"], d["w"], gi, gj, 1e-3)


def _mod_swept_ek(d):
    gi, gj = _ek_groups()
    return acc.seg_seg_full_moments_bspline_swept_ek(d["l_i"], d["r_i"], d["l_j"], d["r_j"],
                                                     A_SQ, K_ARRAY, MAX_D, d["t"], d["w"], gi,
                                                     gj, 1e-3)


def _ek_fac(R, k, a_ek):
    T1 = a_ek**4 / (4.0 * R**4)
    T2 = a_ek**2 / (2.0 * R**2)
    kR = k * R
    return 1.0 + T1 * ((3.0 - kR**2) + 3j * kR) - T2 * (1.0 + 1j * kR)


def _moments_ek(R, wi, wj, k, a_ek):
    G = np.exp(-1j * k * R) / (4.0 * np.pi * R) * _ek_fac(R, k, a_ek)
    A = np.einsum("piq,iqjr->pijr", wi.astype(complex), G, optimize=True)
    return np.einsum("pijr,Pjr->pPij", A, wj.astype(complex), optimize=True)


def _np_single_ek(d):
    R, wi, wj = _geometry(d)
    return _moments_ek(R, wi, wj, K, 1e-3)


def _np_swept_ek(d):
    R, wi, wj = _geometry(d)
    return np.stack([_moments_ek(R, wi, wj, k, 1e-3) for k in K_ARRAY])


def cases():
    sub = N_SEG * N_SEG * N_QP * N_QP
    size = f"N={N_SEG} n_qp={N_QP} D={MAX_D}"
    tg = {"speedup_1": 15, "eff": 0.8}
    return [
        Case("seg_seg_full_moments_bspline", size, _setup, _np_single, _mod_single,
             n_inner=sub, inner="sub-pair", targets=tg),
        # a short call: 1600 pairs, tens of microseconds on all cores, where
        # the cost of handing out the work would show
        Case("seg_seg_full_moments_bspline", f"N=40 n_qp={N_QP} D={MAX_D} (short)",
             lambda: _setup(40), _np_single, _mod_single, n_inner=40 * 40 * N_QP * N_QP,
             inner="sub-pair"),
        Case("seg_seg_full_moments_bspline_swept", size + f" n_k={len(K_ARRAY)}", _setup,
             _np_swept, _mod_swept, n_inner=sub * len(K_ARRAY), inner="sub-pair*k",
             targets=tg),
        Case("seg_seg_full_moments_bspline_ek", size + " all eligible", _setup, _np_single_ek,
             _mod_single_ek, n_inner=sub, inner="sub-pair", targets=tg),
        Case("seg_seg_full_moments_bspline_swept_ek", size + f" n_k={len(K_ARRAY)} all elig.",
             _setup, _np_swept_ek, _mod_swept_ek, n_inner=sub * len(K_ARRAY),
             inner="sub-pair*k", targets=tg),
    ]
