"""Print the benchmark table of every kernel case (bench/cases_*.py).

Usage: python bench/run.py [--filter SUBSTRING]
"""
from __future__ import annotations

import argparse
import glob
import importlib.util
import os
import sys

from threadpoolctl import threadpool_info

sys.path.insert(0, os.path.dirname(__file__))
from harness import run_case  # noqa: E402


def load_cases():
    cases = []
    for path in sorted(glob.glob(os.path.join(os.path.dirname(__file__), "cases_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        cases.extend(mod.cases())
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--filter", default="")
    args = ap.parse_args()
    import numpy as np
    import brelkon._accelerators  # noqa: F401  (loads libgomp for threadpoolctl)

    ncores = os.cpu_count() or 1
    blas = [f"{i['internal_api']} {i.get('version', '')} {i.get('architecture', '')} "
            f"threads={i['num_threads']}" for i in threadpool_info() if i["user_api"] == "blas"]
    print(f"numpy {np.__version__}; BLAS: {'; '.join(blas) or 'none'}; cores: {ncores}; "
          f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}")
    cases = [c for c in load_cases() if args.filter in c.kernel or args.filter in c.size]
    if not cases:
        print("no benchmark cases")
        return
    hdr = (f"{'kernel':44s} {'size':26s} {'numpy s':>9s} {'1-thr s':>9s} {'all s':>9s} "
           f"{'x np(1)':>8s} {'x np(all)':>9s} {'eff':>5s} {'ns/eval':>8s} {'ns/ev/core':>10s} "
           f"{'eval':>9s} {'mem/out':>7s} {'maxrel':>8s}")
    print(hdr)
    print("-" * len(hdr))
    for case in cases:
        r = run_case(case, ncores)
        flags = []
        t = r["targets"]
        if "speedup_1" in t and r["speedup_1"] < t["speedup_1"]:
            flags.append(f"below x{t['speedup_1']}")
        if "eff" in t and r["eff"] < t["eff"]:
            flags.append(f"eff<{t['eff']:.0%}")
        print(f"{r['kernel']:44s} {r['size']:26s} {r['numpy_s']:9.4f} {r['t1_s']:9.4f} "
              f"{r['tn_s']:9.4f} {r['speedup_1']:8.1f} {r['speedup_n']:9.1f} {r['eff']:5.0%} "
              f"{r['ns_eval_1']:8.2f} {r['ns_eval_core_n']:10.2f} {r['inner']:>9s} "
              f"{r['mem_ratio']:7.2f} {r['maxrel']:8.1e}" + ("  " + ", ".join(flags) if flags else ""),
              flush=True)


if __name__ == "__main__":
    main()
