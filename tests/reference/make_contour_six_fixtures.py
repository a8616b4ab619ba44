"""Writes contour_six.json: the six below/below and transmitted integrals at a
few nodes for k_p = 1 and two lossy k_m, by mpmath quadrature of the
integrands written from their definitions (reference.contour_six).  Each value
is computed twice: along the real axis (20 digits) and along a detour through
the first quadrant with another corner (28 digits).  The two agree only when
no pole or cut lies between the paths and both quadratures are accurate; a
node is kept when they agree to 1e-14 of its largest component.  Takes about
a minute on four cores:

    .venv/bin/python tests/reference/make_contour_six_fixtures.py
"""
import json
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from reference.contour_six import integral_detour, integral_real_axis  # noqa: E402

K_P = 1.0
LOSSY = 3 - 0.5j
LOW_LOSS = 1.5 - 0.01j

BELOW = [  # rho, h, k_m
    (0.5, 0.3, LOSSY),
    (1.0, 1.0, LOSSY),
    (0.0, 0.3, LOSSY),
    (0.0, 0.5, LOW_LOSS),
    (2.0, 0.2, LOW_LOSS),
    (0.3, 0.1, LOW_LOSS),
]
TRANSMITTED = [  # rho, z, zp, k_m, swap
    (0.5, 0.3, 0.2, LOSSY, False),
    (0.0, 0.4, 0.3, LOSSY, False),
    (0.5, -0.1, 0.6, LOSSY, False),   # z < 0: exp(+0.1 g_p)
    (0.7, 0.2, 0.5, LOSSY, True),
    (1.0, 0.5, -0.4, LOW_LOSS, False),
    (2.0, 0.1, 0.15, LOW_LOSS, False),
    (0.0, 0.3, -0.3, LOW_LOSS, True),
]


def cases():
    out = [dict(kind="below", rho=r, h=h, k_p=K_P, k_m=k) for r, h, k in BELOW]
    out += [dict(kind="transmitted", rho=r, z=z, zp=zp, k_p=K_P, k_m=k, swap=s)
            for r, z, zp, k, s in TRANSMITTED]
    return out


def one(case):
    a = integral_real_axis(case)
    b = integral_detour(case)
    spread = float(np.abs(a - b).max() / np.abs(a).max())
    assert spread < 1e-14, (case, spread)
    print(case, spread, flush=True)
    return a


def main():
    todo = cases()
    with ProcessPoolExecutor(max_workers=4) as pool:
        values = list(pool.map(one, todo))
    rows = []
    for case, v in zip(todo, values):
        row = {k: ([case[k].real, case[k].imag] if k == "k_m" else case[k]) for k in case}
        row["values"] = [[x.real, x.imag] for x in v]
        rows.append(row)
    path = os.path.join(os.path.dirname(__file__), "contour_six.json")
    with open(path, "w") as f:
        json.dump({"nodes": rows}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
