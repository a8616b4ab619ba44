"""Benchmark harness: one case = one kernel at one size, timed against a
vectorised NumPy reference of the same mathematics, on one OpenMP thread and
on all cores, in this process."""
from __future__ import annotations

import gc
import os
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np
from threadpoolctl import threadpool_limits


@dataclass
class Case:
    kernel: str                      # the module function timed
    size: str                        # a short description of the size
    setup: Callable[[], Any]         # builds the inputs once
    numpy_ref: Callable[[Any], Any]  # vectorised NumPy reference
    module: Callable[[Any], Any]     # the module call
    n_inner: int                     # inner evaluations per call
    inner: str = "eval"              # what one inner evaluation is
    # the NumPy reference time is for `numpy_calls` module calls' worth of
    # work (e.g. 8 dense NumPy calls against one swept call)
    numpy_calls: float = 1.0
    compare: Callable[[Any, Any], float] | None = None  # max relative difference
    targets: dict = field(default_factory=dict)  # e.g. {"speedup_1": 15, "eff": 0.8}


def best_time(fn, min_total=0.25, min_reps=3, max_reps=50):
    times = []
    t_start = time.perf_counter()
    while len(times) < min_reps or (time.perf_counter() - t_start < min_total and len(times) < max_reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def _vm(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return 0


def peak_extra_bytes(fn):
    """Peak resident memory above the level before the call (Linux)."""
    gc.collect()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # reset the peak RSS to the current RSS
    except OSError:
        return float("nan")
    before = _vm("VmRSS:")
    res = fn()
    peak = _vm("VmHWM:")
    del res
    return max(peak - before, 0)


def nbytes_of(res):
    if isinstance(res, np.ndarray):
        return res.nbytes
    if isinstance(res, (tuple, list)):
        return sum(nbytes_of(r) for r in res)
    return 0


def max_rel_diff(a, b):
    if isinstance(a, (tuple, list)):
        return max(max_rel_diff(x, y) for x, y in zip(a, b))
    a = np.asarray(a)
    b = np.asarray(b)
    scale = max(np.abs(b).max(initial=0.0), 1e-300)
    return float(np.abs(a - b).max(initial=0.0) / scale)


def all_core_time(case: Case, inputs, ncores: int):
    """Best all-core time of the module call (after one warm-up call) and
    the warm-up call's result."""
    with threadpool_limits(limits=ncores, user_api="openmp"):
        res = case.module(inputs)
        return best_time(lambda: case.module(inputs)), res


def run_case(case: Case, ncores: int):
    inputs = case.setup()
    # The module is timed first: after a NumPy call OpenBLAS's threads keep
    # spinning for a while and would take cores from the module's team.
    with threadpool_limits(limits=1, user_api="openmp"):
        case.module(inputs)
        t1 = best_time(lambda: case.module(inputs))
    tn, res = all_core_time(case, inputs, ncores)
    with threadpool_limits(limits=ncores, user_api="openmp"):
        peak = peak_extra_bytes(lambda: case.module(inputs))
    ref = case.numpy_ref(inputs)
    diff = (case.compare or max_rel_diff)(res, ref)
    del ref
    t_np = best_time(lambda: case.numpy_ref(inputs)) / case.numpy_calls
    time.sleep(0.2)  # let the BLAS threads go idle before the next case
    out_bytes = nbytes_of(res)
    return {
        "kernel": case.kernel,
        "size": case.size,
        "numpy_s": t_np,
        "t1_s": t1,
        "speedup_1": t_np / t1,
        "ns_eval_1": t1 / case.n_inner * 1e9,
        "inner": case.inner,
        "mem_ratio": peak / out_bytes if out_bytes else float("nan"),
        "peak_mb": peak / 2**20,
        "maxrel": diff,
        "targets": case.targets,
    } | all_core_figures(case, t_np, t1, tn, ncores)


def all_core_figures(case: Case, t_np, t1, tn, ncores: int):
    """The figures that follow from the all-core time tn."""
    return {
        "tn_s": tn,
        "speedup_n": t_np / tn,
        "eff": t1 / (ncores * tn),
        "ns_eval_core_n": tn * ncores / case.n_inner * 1e9,
    }
