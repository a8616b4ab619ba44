"""Benchmark cases of the razor-blade segment moments."""
from __future__ import annotations

import numpy as np
from harness import Case

import brelkon._accelerators as acc

N_OBS = N_SEG = 2000
N_QP = 8
H = 0.05
A = 1e-3
K = 2.0 * np.pi / 3.0
ROWS = 250  # observer rows per NumPy chunk, to bound its tables' memory


def _setup():
    """A randomly bent wire of N_SEG segments of length H and radius A; the
    observers are the segment midpoints."""
    rng = np.random.default_rng(3)
    t = rng.normal(size=(N_SEG, 3))
    t /= np.linalg.norm(t, axis=1, keepdims=True)
    pts = np.concatenate([np.zeros((1, 3)), np.cumsum(H * t, axis=0)])
    xg, wg = np.polynomial.legendre.leggauss(N_QP)
    return dict(obs=0.5 * (pts[:-1] + pts[1:]), p0=np.ascontiguousarray(pts[:-1]), t=t,
                h=np.full(N_SEG, H), a=np.full(N_SEG, A), xg=xg, wg=wg,
                labels=np.zeros(N_SEG, np.int64))


def _numpy(d, ek):
    """The NumPy path: closed-form statics and the rule on the smooth
    remainder, with (rows, n_seg, n_qp) node tables."""
    p0, t, h, a = d["p0"], d["t"], d["h"], d["a"]
    tau = (d["xg"] + 1.0)[None, :] * (0.5 * h)[:, None]   # (n_seg, n_qp)
    w = d["wg"][None, :] * (0.5 * h)[:, None]
    M0 = np.empty((N_OBS, N_SEG), complex)
    M1 = np.empty((N_OBS, N_SEG), complex)
    a2 = a * a
    for r0 in range(0, N_OBS, ROWS):
        dv = d["obs"][r0:r0 + ROWS, None, :] - p0[None, :, :]
        u_r = np.einsum("osc,sc->os", dv, t)
        rho2 = np.maximum(np.einsum("osc,osc->os", dv, dv) - u_r**2, 0.0) + a2
        rho = np.sqrt(rho2)
        u0, u1 = -u_r, h - u_r
        r0_, r1_ = np.sqrt(u0**2 + rho2), np.sqrt(u1**2 + rho2)
        if ek:
            a4 = a2 * a2
            c3 = 0.25 * a4 / rho2
            c1 = 0.5 * a2 * (rho2 - a2) / rho2**2
            m0 = (np.arcsinh(u1 / rho) + c3 * u1 / r1_**3 - c1 * u1 / r1_
                  - (np.arcsinh(u0 / rho) + c3 * u0 / r0_**3 - c1 * u0 / r0_))
            m1 = u_r * m0 + (r1_ + 0.5 * a2 / r1_ - 0.25 * a4 / r1_**3
                             - (r0_ + 0.5 * a2 / r0_ - 0.25 * a4 / r0_**3))
        else:
            m0 = np.arcsinh(u1 / rho) - np.arcsinh(u0 / rho)
            m1 = u_r * m0 + (r1_ - r0_)
        R = np.sqrt((tau[None] - u_r[..., None]) ** 2 + rho2[..., None])
        rem = (np.exp(-1j * K * R) - 1.0) / R
        if ek:
            a2n = a2[None, :, None]
            T1 = a2n * a2n / (4.0 * R**4)
            T2 = a2n / (2.0 * R**2)
            kR = K * R
            fac = 1.0 + T1 * ((3.0 - kR**2) + 3j * kR) - T2 * (1.0 + 1j * kR)
            rem = rem * fac + (fac - (1.0 + 3.0 * T1 - T2)) / R
        M0[r0:r0 + ROWS] = (m0 + np.einsum("osq,sq->os", rem, w)) / (4.0 * np.pi)
        M1[r0:r0 + ROWS] = (m1 + np.einsum("osq,sq->os", rem, tau * w)) / (4.0 * np.pi)
    return M0, M1


def _module(d, ek):
    none = np.zeros(0, np.int64)
    gi = d["labels"] if ek else none
    return acc.razor_seg_moments(d["obs"], d["p0"], d["t"], d["h"], d["a"], d["xg"], d["wg"],
                                 K, True, gi, gi, d["a"] if ek else np.zeros(0))


def cases():
    size = f"{N_OBS} obs x {N_SEG} seg, n_qp={N_QP}"
    common = dict(setup=_setup, n_inner=N_OBS * N_SEG * N_QP, inner="node",
                  targets={"speedup_1": 4, "eff": 0.8})
    return [
        Case(kernel="razor_seg_moments", size=size, numpy_ref=lambda d: _numpy(d, False),
             module=lambda d: _module(d, False), **common),
        Case(kernel="razor_seg_moments (EK)", size=size, numpy_ref=lambda d: _numpy(d, True),
             module=lambda d: _module(d, True), **common),
    ]
