"""Benchmark cases of the contour-engine kernels: the complex Bessel pair and
the engine on Synth6 and on the Sommerfeld identity.  Both compute serially on the calling thread, so the
all-core column equals the one-thread one."""
from __future__ import annotations

import numpy as np
import scipy.special as sp
from harness import Case, max_rel_diff

import brelkon._accelerators as acc

N_BESSEL = 10**6

# The engine cases: 37 pieces (15 head pieces, 22 tail panels), each accepted
# at its first split, so 37 x 3 x 16 = 1,776 integrand evaluations.  The
# identity integrand is built on k_m, which gives the same run.
RHO, H = 0.5, 0.3
K_P = 2 * np.pi
K_M = 2 * np.pi * np.sqrt(10 - 5j)
RTOL, DEPTH, DETOUR, MAX_PANELS = 1e-10, 20, 0.5, 200
GX, GW = np.polynomial.legendre.leggauss(16)


def _bessel_setup():
    rng = np.random.default_rng(11)
    r = np.exp(rng.uniform(np.log(0.1), np.log(100.0), N_BESSEL))  # |x| log-uniform
    return r * np.exp(1j * rng.uniform(-np.pi, np.pi, N_BESSEL))


def _bessel_numpy(x):
    return sp.jv(0, x), sp.jv(1, x) / x


def _bessel_module(x):
    return acc.bessel_j0_j1x_complex(x)


def _synth6_values(lam):
    """Synth6 at an array of lam, shape (n, 6)."""
    gm = np.sqrt(lam * lam - K_M * K_M)
    x = lam * RHO
    j0 = sp.jv(0, x)
    j1x = sp.jv(1, x) / x
    ew = np.exp(-gm * H) / (lam + gm + K_P)
    return np.stack([lam * ew * j0, lam**2 * ew * (j1x - j0), -lam * gm * ew * x * j1x,
                     -lam**2 * ew * j1x, ew * j0, lam * gm * ew * (j0 + 2 * j1x)], axis=-1)


def _identity_values(lam):
    """J0(lam rho) e^{-gamma h} lam/gamma on k_m, shape (n, 1)."""
    gm = np.sqrt(lam * lam - K_M * K_M)
    return (sp.jv(0, lam * RHO) * np.exp(-gm * H) * lam / gm)[:, None]


def _engine_setup(n_tail, values):
    """The segments of the engine's run: its head pieces along the detour and
    its tail panels along the real axis (the panel count taken from one module
    run); every piece is accepted at its first split, so the run is three
    16-point Gauss segments per piece (the piece, to judge the split, and its
    two halves)."""
    a = 1.1 * max(K_P, abs(K_M))
    marks = [m * v for m in (K_P, abs(K_M.real)) for v in (1.0, 0.85, 1.15, 0.6, 1.4)]
    head = np.unique([0.0, a] + [a * i / 7 for i in range(1, 7)] +
                     [x for x in marks if 0 < x < a])
    ends, z = [a], a
    for _ in range(n_tail):
        m = np.floor((z + np.pi / 4 / RHO) / (np.pi / RHO) + 1e-9) + 1
        z = min((m - 0.25) * np.pi / RHO, z + 1.5 / H)
        ends.append(z)
    Hd = max(1e-6 * a, min(0.35 * a, DETOUR / RHO))
    pieces = [(lo, hi, True) for lo, hi in zip(head[:-1], head[1:])]
    pieces += [(lo, hi, False) for lo, hi in zip(ends[:-1], ends[1:])]
    return dict(pieces=pieces, a=a, Hd=Hd, n_pieces=len(pieces), values=values)


def _gauss_segment(values, lo, hi, on_head, a, Hd):
    t = 0.5 * (lo + hi) + 0.5 * (hi - lo) * GX
    w = 0.5 * (hi - lo) * GW
    if on_head:
        lam = t + 1j * Hd * np.sin(np.pi * t / a)
        w = w * (1 + 1j * Hd * (np.pi / a) * np.cos(np.pi * t / a))
    else:
        lam = t + 0j
    return w @ values(lam)


def _engine_numpy(d):
    """The same run in NumPy, one vectorised evaluation per Gauss segment."""
    total = 0
    seg = lambda lo, hi, on_head: _gauss_segment(d["values"], lo, hi, on_head, d["a"], d["Hd"])  # noqa: E731
    for lo, hi, on_head in d["pieces"]:
        mid = 0.5 * (lo + hi)
        seg(lo, hi, on_head)  # the whole piece, to judge
        total = total + seg(lo, mid, on_head) + seg(mid, hi, on_head)
    return total


def _synth6_module(d):
    return acc.contour_engine_synth6(RHO, H, K_P, K_M, RTOL, DEPTH, DETOUR, GX, GW, MAX_PANELS)


def _identity_module(d):
    return acc.contour_engine_sommerfeld_identity(RHO, H, K_P, K_M, True, RTOL, DEPTH, DETOUR,
                                                  GX, GW, MAX_PANELS)


def cases():
    synth = _engine_setup(_synth6_module(None)[2], _synth6_values)
    ident = _engine_setup(_identity_module(None)[2], _identity_values)
    return [
        Case("bessel_j0_j1x_complex", "1e6 x, |x| 0.1-100", _bessel_setup, _bessel_numpy,
             _bessel_module, N_BESSEL, inner="value", targets={"speedup_1": 4}),
        Case("contour_engine_synth6", f"{synth['n_pieces']} pieces, ng 16", lambda: synth,
             _engine_numpy, _synth6_module, 3 * len(GX) * synth["n_pieces"], inner="eval",
             compare=lambda res, ref: max_rel_diff(res[0], ref), targets={"speedup_1": 8}),
        Case("contour_engine_sommerfeld_identity", f"{ident['n_pieces']} pieces, ng 16",
             lambda: ident, _engine_numpy, _identity_module, 3 * len(GX) * ident["n_pieces"],
             inner="eval", compare=lambda res, ref: max_rel_diff(res[0], ref[0])),
    ]
