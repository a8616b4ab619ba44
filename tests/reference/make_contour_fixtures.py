"""Writes contour_synth6.json: the six contour integrals of Synth6 at a few
(rho, h, k_p, k_m), by mpmath quadrature along a polygonal path (see
reference.contour.synth6_polygon_integral).  Each value is computed twice, at
20 and at 28 digits with a different corner X, and kept only when the two
agree to 1e-14 of the largest component.  Takes a few minutes:

    .venv/bin/python tests/reference/make_contour_fixtures.py
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from reference.contour import synth6_polygon_integral  # noqa: E402

CASES = [  # rho, h, k_p, k_m
    (0.5, 0.3, 1.0, 3 - 0.5j),
    (1.0, 1.0, 1.0, 3 - 0.5j),
    (0.0, 0.5, 1.0, 1.5 - 0.01j),
    (2.0, 0.2, 1.0, 1.5 - 0.01j),
    (0.1, 0.05, 1.0, 1.5 - 0.2j),
    (0.5, 0.3, 2 * np.pi, 2 * np.pi * np.sqrt(10 - 5j)),
]


def main():
    rows = []
    for rho, h, k_p, k_m in CASES:
        a = synth6_polygon_integral(rho, h, k_p, k_m, dps=20)
        b = synth6_polygon_integral(rho, h, k_p, k_m, dps=28, X=1.5 * abs(k_m) + 2)
        spread = float(np.abs(a - b).max() / np.abs(a).max())
        assert spread < 1e-14, (rho, h, k_p, k_m, spread)
        rows.append({"rho": rho, "h": h, "k_p": k_p, "k_m": [k_m.real, k_m.imag],
                     "values": [[v.real, v.imag] for v in a]})
        print(rho, h, k_p, k_m, spread, flush=True)
    path = os.path.join(os.path.dirname(__file__), "contour_synth6.json")
    with open(path, "w") as f:
        json.dump({"synth6": rows}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
