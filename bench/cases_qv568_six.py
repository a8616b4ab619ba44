"""Benchmark cases of the below/below and transmitted six integrals on the
contour engine: the transmitted integrands pointwise against their
vectorised NumPy/SciPy evaluation, and both batches over 256 nodes of uneven
cost (rho from 0 to 3, vertical distances from 0.02 to 1.5, so from a dozen
to some hundred tail panels a node).

For the batches the inner unit is one node, and the ns/eval and ns/ev/core
columns are given in milliseconds per node (inner = "ms/node").  Their NumPy
reference is a fixed composite Gauss-Legendre rule along a detour and the
real axis (tests/reference/contour_six.py), run on every 32nd node and
scaled to the whole batch; it is a check of some 1e-10, not an adaptive
engine, so the speed ratio against it says little.
"""
from __future__ import annotations

import os
import sys

import numpy as np

import brelkon._accelerators as acc
from harness import Case

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from reference import contour_six as ref  # noqa: E402

K_P = 1.0
K_M = 3 - 0.5j
GX, GW = np.polynomial.legendre.leggauss(16)
GXC, GWC = np.polynomial.legendre.leggauss(8)
N_POINTS = 10**5
N_NODES = 256
SUB = 32  # every SUB-th node against the NumPy rule

# The pointwise case: a transmitted geometry, half of the points on the
# engine's head detour and half on its tail.
RHO, Z, ZP = 0.5, 0.3, -0.2


def _points():
    rng = np.random.default_rng(18)
    a = 1.1 * max(K_P, abs(K_M))
    H = min(0.35 * a, 0.5 / RHO)
    t = rng.uniform(0.0, a, N_POINTS // 2)
    head = t + 1j * H * np.sin(np.pi * t / a)
    tail = rng.uniform(a, a + 60.0, N_POINTS - head.size) + 0j
    return np.concatenate([head, tail])


def _nodes(transmitted):
    rng = np.random.default_rng(256)
    rho = np.exp(rng.uniform(np.log(0.01), np.log(3.0), N_NODES))
    rho[rng.random(N_NODES) < 0.1] = 0.0
    vertical = np.exp(rng.uniform(np.log(0.05), np.log(1.5), N_NODES))
    if not transmitted:
        return dict(rho=rho, h=vertical)
    share = rng.uniform(0.1, 0.9, N_NODES)
    return dict(rho=rho, z=share * vertical, zp=-(1 - share) * vertical)


SETTINGS = (1e-10, 20, 0.5, GX, GW, False, 1e-6, 12, 0.5, GXC, GWC, 200)


def _batch_module(transmitted):
    if transmitted:
        return lambda d: acc.transmitted_six_integrals_batch(K_P, K_M, d["rho"], d["z"], d["zp"],
                                                             False, *SETTINGS)
    return lambda d: acc.below_six_integrals_batch(K_P, K_M, d["rho"], d["h"], *SETTINGS)


def _batch_numpy(transmitted):
    def run(d):
        out = []
        for i in range(0, N_NODES, SUB):
            if transmitted:
                z, zp = d["z"][i], d["zp"][i]
                f = lambda lam: ref.transmitted_numpy(lam, d["rho"][i], z, zp, K_P, K_M)  # noqa: E731
                decay = z + abs(zp)
            else:
                f = lambda lam: ref.below_numpy(lam, d["rho"][i], d["h"][i], K_P, K_M)  # noqa: E731
                decay = d["h"][i]
            out.append(ref.composite_integral(f, K_M, d["rho"][i], decay))
        return np.array(out)

    return run


def _batch_compare(res, refv):
    sub = res[0][::SUB]
    return float((np.abs(sub - refv).max(axis=1) / np.abs(refv).max(axis=1)).max())


def _batch_case(transmitted):
    name = "transmitted_six_integrals_batch" if transmitted else "below_six_integrals_batch"
    return Case(name, f"{N_NODES} nodes, uneven", lambda: _nodes(transmitted),
                _batch_numpy(transmitted), _batch_module(transmitted),
                N_NODES * 1e6,  # so that the per-evaluation columns read ms per node
                inner="ms/node", numpy_calls=(N_NODES // SUB) / N_NODES,
                compare=_batch_compare, targets={"eff": 0.8})


def cases():
    return [
        Case("transmitted_integrand_six", "1e5 lam, head and tail", _points,
             lambda lam: ref.transmitted_numpy(lam, RHO, Z, ZP, K_P, K_M),
             lambda lam: acc.transmitted_integrand_six(lam, RHO, Z, ZP, K_P, K_M),
             N_POINTS, inner="lam", targets={"speedup_1": 3}),
        _batch_case(False),
        _batch_case(True),
    ]
