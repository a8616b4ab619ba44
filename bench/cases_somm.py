"""Benchmark of the classic six Sommerfeld integrals against the brute-force
NumPy quadrature of the tests (composite Gauss-Legendre with SciPy's J0, J1
along 0 -> j delta -> X + j delta -> X -> infinity).

The inner evaluation is one evaluation of the six integrands at one lam.  The
module does not report how many it makes, so each case counts them with a
replay of its integration paths: the same adaptive segments and tails,
driven from Python, whose 24-point segment sums come from the module's own
header through the native test driver (tests/native/somm_pointwise_test.cpp),
so that every accept and stop decision is the module's.  The replay's
integrals are printed against the module's (0 when it followed the same
paths; a few last digits where a decision fell the other way in one of the
replay's path points).

The segment test measures a piece against its own magnitude only (no
reference scale), so over very lossy grounds with nodes close to the
interface it keeps refining pieces that are small against the node's largest
integral: the second and third cases show that cost (tens of thousands of
evaluations a node, tens of milliseconds).
"""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import brelkon._accelerators as acc
from harness import Case

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from reference import somm as ref  # noqa: E402

K2 = 2 * np.pi
NATIVE_DIR = os.path.join(HERE, "..", "src", "brelkon", "_native")
DRIVER = os.path.join(HERE, "..", "tests", "native", "somm_pointwise_test.cpp")


# ---------------------------------------------------------------------------
# Replay of the module's paths, counting integrand evaluations.

class _SegmentRule:
    """The module's 24-point segment rule, one request at a time."""

    def __init__(self):
        gxx = shutil.which("g++")
        if gxx is None:
            raise RuntimeError("g++ is needed to count integrand evaluations")
        self.dir = tempfile.mkdtemp(prefix="somm_bench_")
        exe = os.path.join(self.dir, "somm_pointwise_test")
        subprocess.run([gxx, "-std=gnu++17", "-O3", "-mavx2", "-mfma", "-fno-math-errno",
                        "-I", NATIVE_DIR, DRIVER, "-o", exe], check=True, capture_output=True)
        self.proc = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)

    def segments(self, ctx, ends):
        for z0, z1 in ends:
            nums = (z0.real, z0.imag, z1.real, z1.imag) + ctx
            self.proc.stdin.write("q " + " ".join(float(v).hex() for v in nums) + "\n")
        self.proc.stdin.flush()
        out = []
        for _ in ends:
            v = [float.fromhex(t) for t in self.proc.stdout.readline().split()]
            out.append(np.array(v[0::2]) + 1j * np.array(v[1::2]))
        return out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class _PathModel:
    def __init__(self, rule, eps_t, k2, rho, h, bessel):
        k1 = k2 * np.sqrt(complex(eps_t))
        self.k1 = k1.conjugate() if k1.imag > 0 else k1
        self.rule, self.evals = rule, 0
        self.ctx = (self.k1.real, self.k1.imag, k2, 0.0, rho, h, 1.0 if bessel else 0.0)
        self.bessel = bessel

    def segments(self, ends):
        self.evals += 24 * len(ends)
        return self.rule.segments(self.ctx, ends)

    @staticmethod
    def absmax(v):
        a = np.abs(v)
        return float(np.max(np.where(np.isnan(a), 0.0, a), initial=0.0))

    def adaptive(self, z0, z1, rtol, depth=14, whole=None):
        if whole is None:
            whole = self.segments([(z0, z1)])[0]
        mid = (z0 + z1) * 0.5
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
            z_next = z + complex(step * direction.real, step * direction.imag)
            contrib = self.segments([(z, z_next)])[0]
            total += contrib
            z = z_next
            step = min(panel, 2 * step)
            cmax = self.absmax(contrib)
            quiet = quiet + 1 if cmax == 0 or cmax < rtol * max(ref_scale, self.absmax(total)) \
                else 0
            if quiet == 2:
                break
        return total


def model_node(rule, eps_t, k2, rho, h, rtol):
    """(six integrals, evaluation count) of one node, automatic form."""
    m = _PathModel(rule, eps_t, k2, rho, h, 2 * h > rho)
    scale = max(h, rho)
    panel = 0.6283185307179586 / scale
    kmax = max(k2, abs(m.k1))
    kcap = 1.2 * k2 + 50 / scale
    qtol = min(1e-11, rtol)
    if m.bessel:
        p = min(1 / h if h > 0 else np.inf, 1 / rho if rho > 0 else 1e300)
        brk = complex(p, p)
        end = complex(1.3 * min(kcap, kmax) + 3 * p, p)
        total = m.adaptive(0j, brk, qtol)
        total = total + m.adaptive(brk, end, qtol)
        total = total + m.tail(end, 1 + 0j, panel, rtol, m.absmax(total), -1)
    else:
        k1 = m.k1
        r1 = np.hypot(rho, h)
        dr, dl = complex(h / r1, -rho / r1), complex(-h / r1, -rho / r1)
        a, b, c = complex(0, -0.4 * k2), complex(0.6 * k2, 0.2 * k2), complex(1.02 * k2, 0.2 * k2)
        dead = h * k1.real - rho * k1.imag >= 50 or abs(k1) > 200 * k2
        cap = kcap if dead else max(1.01 * k1.real, kcap)
        d = (complex(1.01 * k1.real, 0.99 * max(-cap, k1.imag)) if cap >= 1.01 * k1.real
             else complex(cap, 0))
        d = complex(max(1.1 * k2, d.real), d.imag)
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
        rule = _SegmentRule()
        try:
            model = [model_node(rule, eps_t, K2, r, z, 1e-9) for r, z in zip(rho, h)]
        finally:
            rule.close()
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
