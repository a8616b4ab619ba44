"""Print the benchmark table of every kernel case (bench/cases_*.py).

Usage: python bench/run.py [--filter SUBSTRING] [--static STAGE_DIR] [--rounds N]

With --static, the all-core time of each case is also taken from a copy of
the module built with the shared loop on a plain static schedule
(scripts/build_static_schedule.sh prints its STAGE_DIR; `make bench` passes
it).  That copy runs in a worker process of its own, case by case between
the measurements of this process; --rounds N alternates the two all-core
measurements N times and keeps the best of each.
"""
from __future__ import annotations

import argparse
import glob
import importlib.util
import json
import math
import os
import subprocess
import sys
import time

from threadpoolctl import threadpool_info

sys.path.insert(0, os.path.dirname(__file__))
from harness import all_core_figures, all_core_time, run_case  # noqa: E402


def load_cases(flt):
    cases = []
    for path in sorted(glob.glob(os.path.join(os.path.dirname(__file__), "cases_*.py"))):
        name = os.path.splitext(os.path.basename(path))[0]
        spec = importlib.util.spec_from_file_location(name, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        cases.extend(mod.cases())
    return [c for c in cases if flt in c.kernel or flt in c.size]


def fresh_all_core_time(case, ncores):
    inputs = case.setup()
    return all_core_time(case, inputs, ncores)[0]


def worker(flt):
    """Times case i all-core for every index i read from stdin, one JSON line
    per answer on the original stdout; whatever the cases themselves print
    (the parent prints it already) goes to /dev/null."""
    proto = os.fdopen(os.dup(1), "w")
    quiet = os.open(os.devnull, os.O_WRONLY)
    os.dup2(quiet, 1)
    sys.stdout = open(os.devnull, "w")
    import brelkon._accelerators as acc

    ncores = os.cpu_count() or 1
    cases = load_cases(flt)
    print(json.dumps({"module": acc.__file__, "n_cases": len(cases)}), file=proto, flush=True)
    for line in sys.stdin:
        tn = fresh_all_core_time(cases[int(line)], ncores)
        print(json.dumps({"tn_s": tn}), file=proto, flush=True)


class StaticCopy:
    """The worker process that times the static-schedule copy of the module."""

    def __init__(self, stage, flt, n_cases):
        stage = os.path.realpath(stage)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([stage] + [p for p in [env.get("PYTHONPATH")] if p])
        self.proc = subprocess.Popen([sys.executable, __file__, "--worker", "--filter", flt],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        hello = json.loads(self.proc.stdout.readline())
        if not os.path.realpath(hello["module"]).startswith(stage + os.sep):
            sys.exit(f"the static-schedule worker loaded {hello['module']}, not a copy in {stage}")
        if hello["n_cases"] != n_cases:
            sys.exit("the static-schedule worker sees other cases")

    def all_core_time(self, i):
        self.proc.stdin.write(f"{i}\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())["tn_s"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--filter", default="")
    ap.add_argument("--static", metavar="STAGE_DIR", default=None)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.worker:
        worker(args.filter)
        return
    import numpy as np
    import brelkon._accelerators  # noqa: F401  (loads libgomp for threadpoolctl)

    ncores = os.cpu_count() or 1
    blas = [f"{i['internal_api']} {i.get('version', '')} {i.get('architecture', '')} "
            f"threads={i['num_threads']}" for i in threadpool_info() if i["user_api"] == "blas"]
    print(f"numpy {np.__version__}; BLAS: {'; '.join(blas) or 'none'}; cores: {ncores}; "
          f"OPENBLAS_CORETYPE={os.environ.get('OPENBLAS_CORETYPE', '(unset)')}; "
          f"load: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    cases = load_cases(args.filter)
    if not cases:
        print("no benchmark cases")
        return
    static = StaticCopy(args.static, args.filter, len(cases)) if args.static else None
    hdr = (f"{'kernel':44s} {'size':26s} {'numpy s':>9s} {'1-thr s':>9s} {'all s':>9s} "
           f"{'x np(1)':>8s} {'x np(all)':>9s} {'eff':>5s} {'ns/eval':>8s} {'ns/ev/core':>10s} "
           f"{'eval':>9s} {'mem/out':>7s} {'maxrel':>8s}")
    if static:
        hdr += f" {'static s':>9s} {'x static':>8s}"
    print(hdr)
    print("-" * len(hdr))
    for i, case in enumerate(cases):
        r = run_case(case, ncores)
        if static:
            # the two all-core measurements alternate, the best of each is kept
            tn = r["tn_s"]
            ts = static.all_core_time(i)
            for _ in range(args.rounds - 1):
                tn = min(tn, fresh_all_core_time(case, ncores))
                time.sleep(0.05)
                ts = min(ts, static.all_core_time(i))
            r |= all_core_figures(case, r["numpy_s"], r["t1_s"], tn, ncores)
            r["static_s"] = ts
        flags = []
        t = r["targets"]
        if "speedup_1" in t and r["speedup_1"] < t["speedup_1"]:
            flags.append(f"below x{t['speedup_1']}")
        if "eff" in t and r["eff"] < t["eff"]:
            flags.append(f"eff<{t['eff']:.0%}")
        # a result of scalars has no array memory to measure against
        mem = "-" if math.isnan(r["mem_ratio"]) else f"{r['mem_ratio']:.2f}"
        line = (f"{r['kernel']:44s} {r['size']:26s} {r['numpy_s']:9.4f} {r['t1_s']:9.4f} "
                f"{r['tn_s']:9.4f} {r['speedup_1']:8.1f} {r['speedup_n']:9.1f} {r['eff']:5.0%} "
                f"{r['ns_eval_1']:8.2f} {r['ns_eval_core_n']:10.2f} {r['inner']:>9s} "
                f"{mem:>7s} {r['maxrel']:8.1e}")
        if static:
            line += f" {r['static_s']:9.3g} {r['static_s'] / r['tn_s']:8.2f}"
        print(line + ("  " + ", ".join(flags) if flags else ""), flush=True)
    if static:
        static.close()


if __name__ == "__main__":
    main()
