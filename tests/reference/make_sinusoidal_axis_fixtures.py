"""Writes sinusoidal_axis.json: the fields of the three sinusoidal basis
currents of a thin source segment at observers on and close to its axis,
at its ends, just beyond one and inside it, for radii a/L from 1e-2 down to
1e-6 (L the segment's length), with the reduced kernel (reference.sinusoidal)
and the extended thin-wire kernel (reference.sinusoidal_ek, both ends
extended, source radius a, or 2a so that the observers lie inside it), by
mpmath at 30 digits.

The source's tangent t is a triple of doubles with |t|^2 = 1 to 6e-31 (the
one of make_razor_axis_fixtures.py), so that its axis and the arc length
along it are the same whichever way the tangent is read.  Each observer x is
the double nearest C + z H t + r L n (n a unit normal, H = L/2) with the
tangent t; the reference takes x, C, t and the radii as the exact binary
values they hold and forms the frame exactly: z = t . (x - C), the rejection
rho_vec = (x - C) - z t, rho = sqrt(|rho_vec|^2 + a^2), td = t . t and
rpf = (rho_vec . t)/rho.  The constant current's Ez includes the error of
the caller's 8-point rule on its smooth remainder (times 1 - (k b)^2/4 with
the extended kernel), as the kernels define it.  Takes a few minutes:

    .venv/bin/python tests/reference/make_sinusoidal_axis_fixtures.py
"""
import json
import os
import sys
from multiprocessing import Pool

import mpmath as mp
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from reference import sinusoidal as sref  # noqa: E402
from reference import sinusoidal_ek as eref  # noqa: E402

DPS = 30
T = np.array([0.35999999999999943, 0.48000000000000054, 0.7999999999999999])
C = np.array([0.2, -0.1, 0.4])
L = 0.37
H = 0.5 * L
K = 2.0 / L
ETA = 376.730313668
N_QP = 8
Z = [1.0, -1.0, 1.001, 0.3]        # axial position, units of H
R_OFF = [0.0, 1e-7, 1e-6, 1e-4]    # distance from the axis, units of L
CONFIGS = ([("reduced", a_l, None) for a_l in (1e-2, 1e-3, 1e-4, 1e-6)]
           + [("extended", a_l, 1.0) for a_l in (1e-2, 1e-3, 1e-4, 1e-6)]
           + [("extended", 1e-6, 2.0)])


def observers():
    n = np.cross(T, [1.0, 0.0, 0.0])
    n /= np.linalg.norm(n)
    return np.array([C + z * H * T + r * L * n for z in Z for r in R_OFF])


def one_config(cfg):
    kernel, a_l, src_f = cfg
    a = a_l * L
    gx, gw = np.polynomial.legendre.leggauss(N_QP)
    rows = []
    with mp.workdps(DPS):
        tm = [mp.mpf(float(c)) for c in T]
        for x in observers():
            rv = [mp.mpf(float(xi)) - mp.mpf(float(ci)) for xi, ci in zip(x, C)]
            z = sum(r * t for r, t in zip(rv, tm))
            pv = [r - z * t for r, t in zip(rv, tm)]
            rho = mp.sqrt(sum(p * p for p in pv) + mp.mpf(a) ** 2)
            td = sum(t * t for t in tm)
            rpf = sum(p * t for p, t in zip(pv, tm)) / rho
            Hm = mp.mpf(H)
            if kernel == "reduced":
                f = sref.fields_mp(z, rho, Hm, K, ETA, dps=DPS)
                err = sref.rule_error_mp(z, rho, Hm, K, ETA, gx, gw, dps=DPS)
            else:
                src_a = mp.mpf(src_f * a)
                rh, b, _ = eref.radii(rho, src_a)
                f = eref.ek_fields_mp(z, rho, src_a, Hm, K, ETA, dps=DPS)
                err = (1 - (K * float(b)) ** 2 / 4) * sref.rule_error_mp(z, rh, Hm, K, ETA, gx,
                                                                         gw, dps=DPS)
            ez, er = f["const"]
            f["const"] = (ez + err, er)
            rows.append({"td": float(td), "rpf": float(rpf),
                         "fields": {X: [[v.real, v.imag] for v in f[X]] for X in sref.CURRENTS}})
    print(kernel, a_l, src_f, flush=True)
    return {"kernel": kernel, "a": a, "src_a": None if src_f is None else src_f * a,
            "pairs": rows}


def main():
    with Pool(4) as pool:
        cases = pool.map(one_config, CONFIGS)
    out = {"dps": DPS, "center": C.tolist(), "tangent": T.tolist(), "seg_h": L, "k": K,
           "eta": ETA, "n_qp": N_QP, "observers": observers().tolist(), "cases": cases}
    path = os.path.join(os.path.dirname(__file__), "sinusoidal_axis.json")
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
