"""Writes sinusoidal_ek_axis.json: the extended-kernel fields (Ez, Erho of the
three currents, the rule's error not included) of a source on the z axis
(centre 0, half length H) at observers close to its axis, where double
precision quadrature of the axial field loses digits, by mpmath quadrature
(see reference.sinusoidal_ek.ek_fields_mp).  Each value is computed at 24 and
at 32 digits and kept only when the two agree to 1e-14 of the pair's
largest component.  Takes about a minute:

    .venv/bin/python tests/reference/make_sinusoidal_ek_fixtures.py
"""
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from reference.sinusoidal_ek import ek_fields_mp  # noqa: E402

H = 0.05
CASES = [  # z, distance from the axis, observer radius a, src_a, k
    (0.0, 0.0, 1e-3, 1e-3, 2 * np.pi),  # own centre, equal radii: not swapped
    (0.0, 0.0, 1e-3, 2e-3, 2 * np.pi),  # own centre inside a thicker conductor
    (2 * H, 0.0, 1e-3, 1e-3, 2 * np.pi),  # the next segment's centre on a straight wire
    (H, 2e-3, 1e-3, 3e-3, 10.0),  # in an end's plane, swapped
    (0.3 * H, 1e-3, 5e-4, 4e-3, 2.0 / H),  # inside the segment, swapped, kH = 2
    (-0.5 * H, 4e-3, 1e-3, 3e-3, 1.0 / H),  # beside the segment, not swapped
    (1.1 * H, 6e-4, 8e-4, 1e-3, 0.5 / H),  # just beyond an end, swapped
]


def main():
    rows = []
    for z, d, a, src_a, k in CASES:
        rhx = float(np.sqrt(d * d + a * a))
        lo = ek_fields_mp(z, rhx, src_a, H, k, 376.730313668, dps=24)
        hi = ek_fields_mp(z, rhx, src_a, H, k, 376.730313668, dps=32)
        big = max(abs(v) for f in hi.values() for v in f)
        spread = max(abs(p - q) for X in hi for p, q in zip(lo[X], hi[X])) / big
        assert spread < 1e-14, (z, d, a, src_a, k, spread)
        rows.append({"z": z, "d": d, "a": a, "src_a": src_a, "k": k,
                     "fields": {X: [[v.real, v.imag] for v in hi[X]] for X in hi}})
        print(z, d, a, src_a, k, spread, flush=True)
    path = os.path.join(os.path.dirname(__file__), "sinusoidal_ek_axis.json")
    with open(path, "w") as f:
        json.dump({"H": H, "eta": 376.730313668, "pairs": rows}, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
