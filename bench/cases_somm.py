"""Benchmark of the classic six Sommerfeld integrals against the brute-force
NumPy quadrature of the tests (composite Gauss-Legendre with SciPy's J0, J1
along 0 -> j delta -> X + j delta -> X -> infinity).

The inner evaluation is one evaluation of the six integrands at one lam.  The
module does not report how many it makes: each case counts them with the
native test driver (tests/native/somm_pointwise_test.cpp), which builds the
module's own node code from its header with the per-thread evaluation
counter switched on, and prints its integrals against the module's (0: the
same code).

The second and third cases put the nodes close to very lossy grounds, where
the adaptive segments refine long pieces whose integrand cancels: thousands
to a hundred thousand evaluations a node.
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
# Evaluation counts from the native driver.

class _NodeCounter:
    """The module's node code, one node at a time, with its evaluation count."""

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

    def node(self, eps_t, k2, rho, h, rtol, form=0):
        """(six integrals, evaluation count) of one node."""
        eps_t = complex(eps_t)
        nums = (eps_t.real, eps_t.imag, k2, rho, h, rtol, form)
        self.proc.stdin.write("n " + " ".join(float(v).hex() for v in nums) + "\n")
        self.proc.stdin.flush()
        v = [float.fromhex(t) for t in self.proc.stdout.readline().split()]
        return np.array(v[0:12:2]) + 1j * np.array(v[1:12:2]), int(v[12])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------------------------------------------------------------------------

def _case(label, eps_t, n, rho_range, h_range, rho_log, n_ref, targets):
    state = {}

    def setup():
        rng = np.random.default_rng(15)
        lo, hi = rho_range
        rho = (np.exp(rng.uniform(np.log(lo), np.log(hi), n)) if rho_log
               else rng.uniform(lo, hi, n))
        h = np.exp(rng.uniform(np.log(h_range[0]), np.log(h_range[1]), n))
        counter = _NodeCounter()
        try:
            model = [counter.node(eps_t, K2, r, z, 1e-9) for r, z in zip(rho, h)]
        finally:
            counter.close()
        state["model"] = np.array([m[0] for m in model])
        case.n_inner = sum(m[1] for m in model)
        res = acc.somm_six_integrals_batch(eps_t, K2, rho, h)
        dev = np.abs(res - state["model"]).max(axis=1) / np.abs(res).max(axis=1)
        print(f"  [{label}] evaluations a node: {case.n_inner / n:.0f} "
              f"(min {min(m[1] for m in model)}, max {max(m[1] for m in model)}); "
              f"counting driver against the module: {dev.max():.1e}", flush=True)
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
