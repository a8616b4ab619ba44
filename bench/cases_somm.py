"""Benchmark of the classic six Sommerfeld integrals against the brute-force
NumPy quadrature of the tests (composite Gauss-Legendre with SciPy's J0, J1
along 0 -> j delta -> X + j delta -> X -> infinity).

The inner evaluation is one evaluation of the six integrands at one lam.  The
module does not report how many it made, so each case counts them with a
model of its integration paths: the same adaptive segments and tails, in
Python, on integrands evaluated with SciPy's Bessel and Hankel functions.
Where the model's accept/stop decisions differ from the module's (values
differ in the last digits) the count differs by a few segments of 24
evaluations; the model's integrals are printed against the module's as a
check that it follows the same paths.

The segment test measures a piece against its own magnitude only (no
reference scale), so over lossy grounds with nodes close to the interface it
keeps refining pieces that are small against the node's largest integral: the
second and third cases show that cost (tens of thousands of evaluations a
node, tens of milliseconds).
"""
from __future__ import annotations

import os
import sys

import numpy as np
from scipy import special

import brelkon._accelerators as acc
from harness import Case

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from reference import somm as ref  # noqa: E402

K2 = 2 * np.pi
GX, GW = np.polynomial.legendre.leggauss(24)


# ---------------------------------------------------------------------------
# Evaluation-count model of the module's paths.

def _gamma(lam, k):
    """sqrt(lam^2 - k^2) with vertical cuts down from +k and up from -k."""
    return np.sqrt(1j * (lam + k)) * np.sqrt(-1j * (lam - k))


class _PathModel:
    def __init__(self, eps_t, k2, rho, h, bessel):
        k1 = k2 * np.sqrt(complex(eps_t))
        self.k1 = k1.conjugate() if k1.imag > 0 else k1
        self.k2, self.rho, self.h, self.bessel = complex(k2), rho, h, bessel
        self.evals = 0

    def integrand(self, lam):
        k1s, k2s = self.k1 ** 2, self.k2 ** 2
        g1, g2 = _gamma(lam, self.k1), _gamma(lam, self.k2)
        d1 = 2 / (g1 + g2) - 2 * k2s / ((k1s + k2s) * g2)
        d2 = 2 / (k1s * g2 + k2s * g1) - 2 / ((k1s + k2s) * g2)
        e = np.exp(-g2 * self.h)
        x = lam * self.rho
        with np.errstate(all="ignore"):
            if self.bessel:
                b0, b1 = special.jv(0, x), special.jv(1, x)
            else:
                b0, b1 = special.hankel2(0, x) / 2, special.hankel2(1, x) / 2
            b1x = np.where(x == 0, 0.5, b1 / np.where(x == 0, 1, x))
        c = e * d2
        return np.array([lam ** 3 * c * (b1x - b0), lam * g2 ** 2 * c * b0,
                         lam ** 2 * c * g2 * x * b1x, -lam ** 3 * c * b1x, lam * c * b0,
                         lam * e * d1 * b0])

    def segments(self, ends):
        """24-point rule on each segment (z0, z1) of `ends`, shape (m, 6)."""
        ends = np.asarray(ends, complex).reshape(-1, 2)
        mid, half = ends.mean(axis=1), 0.5 * (ends[:, 1] - ends[:, 0])
        lam = mid[:, None] + half[:, None] * GX[None, :]
        self.evals += lam.size
        f = self.integrand(lam.ravel()).reshape(6, len(ends), 24)
        return np.einsum("imq,q,m->mi", f, GW, half)

    @staticmethod
    def absmax(v):
        a = np.abs(v)
        return float(np.max(np.where(np.isnan(a), 0.0, a), initial=0.0))

    def adaptive(self, z0, z1, rtol, depth=14, whole=None):
        if whole is None:
            whole = self.segments([(z0, z1)])[0]
        mid = 0.5 * (z0 + z1)
        left, right = self.segments([(z0, mid), (mid, z1)])
        better = left + right
        if depth == 0:
            return better
        if self.absmax(better - whole) <= rtol * max(1e-300, self.absmax(better)):
            return better
        return (self.adaptive(z0, mid, rtol, depth - 1, left)
                + self.adaptive(mid, z1, rtol, depth - 1, right))

    def tail(self, z0, direction, panel, rtol, ref_scale, panel0):
        total = np.zeros(6, complex)
        quiet, z = 0, z0
        step = min(panel, panel0) if panel0 > 0 else panel
        for _ in range(800):
            contrib = self.segments([(z, z + step * direction)])[0]
            total += contrib
            z += step * direction
            step = min(panel, 2 * step)
            cmax = self.absmax(contrib)
            quiet = quiet + 1 if cmax == 0 or cmax < rtol * max(ref_scale, self.absmax(total)) \
                else 0
            if quiet == 2:
                break
        return total


def model_node(eps_t, k2, rho, h, rtol):
    """(six integrals, evaluation count) of one node, automatic form."""
    m = _PathModel(eps_t, k2, rho, h, 2 * h > rho)
    scale = max(h, rho)
    panel = 0.6283185307179586 / scale
    kmax = max(k2, abs(m.k1))
    kcap = 1.2 * k2 + 50 / scale
    qtol = min(1e-11, rtol)
    if m.bessel:
        p = min(1 / h if h > 0 else np.inf, 1 / rho if rho > 0 else 1e300)
        brk = p + 1j * p
        end = 1.3 * min(kcap, kmax) + 3 * p + 1j * p
        total = m.adaptive(0j, brk, qtol) + m.adaptive(brk, end, qtol)
        total = total + m.tail(end, 1 + 0j, panel, rtol, m.absmax(total), -1)
    else:
        k1 = m.k1
        r1 = np.hypot(rho, h)
        dr, dl = (h - 1j * rho) / r1, (-h - 1j * rho) / r1
        a, b, c = -0.4j * k2, 0.6 * k2 + 0.2j * k2, 1.02 * k2 + 0.2j * k2
        dead = h * k1.real - rho * k1.imag >= 50 or abs(k1) > 200 * k2
        cap = kcap if dead else max(1.01 * k1.real, kcap)
        d = (1.01 * k1.real + 0.99j * max(-cap, k1.imag)) if cap >= 1.01 * k1.real else cap + 0j
        d = max(1.1 * k2, d.real) + 1j * d.imag
        total = m.adaptive(a, b, qtol) + m.adaptive(b, c, qtol) + m.adaptive(c, d, qtol)
        refv = m.absmax(total)
        total = total + m.tail(d, dr, panel, rtol, refv, 0.5 * kmax) \
            - m.tail(a, dl, panel, rtol, refv, 0.5 * kmax)
    return total, m.evals


# ---------------------------------------------------------------------------

def _case(label, eps_t, n, rho_range, h_range, rho_log, n_ref, targets):
    state = {}

    def setup():
        rng = np.random.default_rng(15)
        lo, hi = rho_range
        rho = (np.exp(rng.uniform(np.log(lo), np.log(hi), n)) if rho_log
               else rng.uniform(lo, hi, n))
        h = np.exp(rng.uniform(np.log(h_range[0]), np.log(h_range[1]), n))
        model = [model_node(eps_t, K2, r, z, 1e-9) for r, z in zip(rho, h)]
        state["model"] = np.array([m[0] for m in model])
        case.n_inner = sum(m[1] for m in model)
        res = acc.somm_six_integrals_batch(eps_t, K2, rho, h)
        dev = np.abs(res - state["model"]).max(axis=1) / np.abs(res).max(axis=1)
        print(f"  [{label}] evaluations a node: {case.n_inner / n:.0f} "
              f"(min {min(m[1] for m in model)}, max {max(m[1] for m in model)}); "
              f"count model against the module: {dev.max():.1e}", flush=True)
        return dict(rho=rho, h=h, sub=slice(0, n, n // n_ref))

    def numpy_ref(a):
        sub = a["sub"]
        return ref.six_integrals_batch(eps_t, K2, a["rho"][sub], a["h"][sub])

    def compare(res, refv):
        sub = res[: len(res) : len(res) // n_ref]
        return float((np.abs(sub - refv).max(axis=1) / np.abs(refv).max(axis=1)).max())

    case = Case(
        kernel="somm_six_integrals_batch",
        size=f"{label} n={n}",
        setup=setup,
        numpy_ref=numpy_ref,
        module=lambda a: acc.somm_six_integrals_batch(eps_t, K2, a["rho"], a["h"]),
        n_inner=1,
        inner="integrand",
        numpy_calls=n_ref / n,
        compare=compare,
        targets=targets,
    )
    return case


def cases():
    return [
        _case("eps 10-5j", 10 - 5j, 512, (0.05, 3.0), (0.05, 1.5), True, 64,
              {"speedup_1": 10, "eff": 0.8}),
        _case("eps 80-200j near", 80 - 200j, 32, (0.15, 0.35), (0.001, 0.05), False, 8, {}),
        _case("eps 15-30j rho .5", 15 - 30j, 32, (0.5, 0.5), (0.001, 0.05), False, 8, {}),
    ]
