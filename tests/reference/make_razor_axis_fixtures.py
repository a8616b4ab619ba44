"""Writes razor_axis.json: the razor-blade segment moments M0, M1 of a thin
straight segment at observers on and close to its axis, near its ends and
its middle, for radii a/h from 1e-2 down to 1e-6, reduced and extended
kernel, by mpmath at 40 digits.

The segment starts at P0 and runs along a tangent t whose components are
doubles with |t|^2 = 1 to about 1e-21 (found by a search below), so that the
segment's line and its arc length are the same whichever way the tangent is
read.  Each observer x is the double nearest P0 + z h t + r h n, n a unit
normal; the reference takes x, P0, t, h, a and the rule as the exact binary
values they hold.

The static moments int_0^h tau^p fac_static/R dtau (fac_static = 1 on
reduced pairs) are integrated by mpmath quadrature on a mesh graded towards
the observer's foot on the axis, and checked against the closed
antiderivatives (asinh(u/rho) and R for 1/R, and the a_ek terms) to 1e-30.
With a rule (k > 0) the reference is those statics plus the rule's sum of
the smooth remainder g - g_static at the module's nodes
tau_q = (x_q + 1) h/2, weights w_q h/2, evaluated in mpmath; `norm` is the
sum of the absolute values of the contributions (|statics| plus the sum of
the rule's |terms|), the scale of the normwise error.  Takes about a minute:

    .venv/bin/python tests/reference/make_razor_axis_fixtures.py
"""
import json
import os
from fractions import Fraction

import mpmath
import numpy as np

DPS = 40
H = 0.37
P0 = np.array([0.2, -0.1, 0.4])
A_OVER_H = [1e-2, 1e-3, 1e-4, 1e-6]
# axial positions z (units of h) and distances r from the axis (units of h)
Z = [0.0, 1.0, 0.5, -1e-3, 1.0 + 1e-3, 0.999]
R_OFF = [0.0, 1e-7, 1e-6, 1e-5, 1e-4]
K_RULE = [(0.0, 0), (2.0 / H, 8)]


def unit_tangent(direction, span=200):
    """Doubles (tx, ty, tz) near `direction` whose exact |t|^2 is closest to 1
    among tx, ty within `span` ulps and tz = the rounded root."""
    d = np.asarray(direction, float) / np.linalg.norm(direction)
    best = None
    one = Fraction(1)
    for i in range(-span, span + 1):
        tx = float(d[0] + i * np.spacing(d[0]))
        for j in range(-span, span + 1, 7):
            ty = float(d[1] + j * np.spacing(d[1]))
            tz = float(np.sqrt(1.0 - tx * tx - ty * ty)) * np.sign(d[2])
            err = abs(Fraction(tx) ** 2 + Fraction(ty) ** 2 + Fraction(tz) ** 2 - one)
            if best is None or err < best[0]:
                best = (err, (tx, ty, tz))
    return np.array(best[1]), float(best[0])


def normal_to(t):
    n = np.cross(t, [1.0, 0.0, 0.0])
    return n / np.linalg.norm(n)


def mp_frame(x, t):
    """(u_r, rho_perp^2) of observer x, exact in mpmath."""
    d = [mpmath.mpf(float(xi)) - mpmath.mpf(float(pi)) for xi, pi in zip(x, P0)]
    tm = [mpmath.mpf(float(c)) for c in t]
    tn = mpmath.sqrt(sum(c * c for c in tm))
    tm = [c / tn for c in tm]
    u_r = sum(di * ti for di, ti in zip(d, tm))
    e = [di - u_r * ti for di, ti in zip(d, tm)]
    return u_r, sum(c * c for c in e)


def static_kernel(R, a_ek):
    if a_ek is None:
        return 1 / R
    return (1 - a_ek**2 / (2 * R**2) + 3 * a_ek**4 / (4 * R**4)) / R


def full_kernel(R, k, a_ek):
    g = mpmath.exp(-1j * k * R) / R
    if a_ek is not None:
        T1 = a_ek**4 / (4 * R**4)
        T2 = a_ek**2 / (2 * R**2)
        kR = k * R
        g *= 1 + T1 * ((3 - kR**2) + 3j * kR) - T2 * (1 + 1j * kR)
    return g


def graded_points(h, foot, rho):
    pts = {mpmath.mpf(0), h}
    if 0 < foot < h:
        pts.add(foot)
    step = rho
    while step < 2 * h:
        for p in (foot - step, foot + step):
            if 0 < p < h:
                pts.add(p)
        step *= 4
    return sorted(pts)


def statics_quad(u_r, rho2, h, a_ek):
    R = lambda tau: mpmath.sqrt((tau - u_r) ** 2 + rho2)  # noqa: E731
    pts = graded_points(h, u_r, mpmath.sqrt(rho2))
    m0 = mpmath.quad(lambda tau: static_kernel(R(tau), a_ek), pts)
    m1 = mpmath.quad(lambda tau: tau * static_kernel(R(tau), a_ek), pts)
    return m0, m1


def statics_closed(u_r, rho2, h, a_ek):
    """The antiderivatives in u = tau - u_r between the ends, as a check."""
    rho = mpmath.sqrt(rho2)
    b2 = 0 if a_ek is None else a_ek**2 / 2
    b4 = 0 if a_ek is None else a_ek**4 / 4

    def F0(u):
        R = mpmath.sqrt(u * u + rho2)
        # int 1/R^3 = u/(rho^2 R); int 1/R^5 = u/(3 rho^2 R^3) + 2u/(3 rho^4 R)
        return (mpmath.asinh(u / rho) - b2 * u / (rho2 * R)
                + 3 * b4 * (u / (3 * rho2 * R**3) + 2 * u / (3 * rho2**2 * R)))

    def F1(u):  # int u kernel du
        R = mpmath.sqrt(u * u + rho2)
        return R + b2 / R - b4 / R**3

    u0, u1 = -u_r, h - u_r
    m0 = F0(u1) - F0(u0)
    return m0, u_r * m0 + (F1(u1) - F1(u0))


def rule_terms(u_r, rho2, h, k, n_qp, a_ek):
    """The rule's terms w_q tau_q^p rem(tau_q), p = 0, 1, at the module's nodes."""
    if n_qp == 0:
        return [], []
    xg, wg = np.polynomial.legendre.leggauss(n_qp)
    half = 0.5 * h
    taus = (xg + 1.0) * half
    ws = wg * half
    t0, t1 = [], []
    for tq, wq in zip(taus, ws):
        tq, wq = mpmath.mpf(float(tq)), mpmath.mpf(float(wq))
        R = mpmath.sqrt((tq - u_r) ** 2 + rho2)
        rem = full_kernel(R, k, a_ek) - static_kernel(R, a_ek)
        t0.append(wq * rem)
        t1.append(wq * tq * rem)
    return t0, t1


def main():
    tangents = {}
    t, resid = unit_tangent([0.36, 0.48, 0.8])
    print("oblique tangent", t.tolist(), "|t|^2 - 1 =", resid, flush=True)
    tangents["oblique"] = t
    tangents["axial"] = np.array([0.0, 0.0, 1.0])
    cases = []
    with mpmath.workdps(DPS):
        inv4pi = 1 / (4 * mpmath.pi)
        hm = mpmath.mpf(H)
        for name, t in tangents.items():
            n = normal_to(t)
            obs = np.array([P0 + z * H * t + r * H * n for z in Z for r in R_OFF])
            for a_h in A_OVER_H:
                a = a_h * H
                for ek in (False, True):
                    a_ek = mpmath.mpf(a) if ek else None
                    for k, n_qp in K_RULE:
                        rows = []
                        for x in obs:
                            u_r, perp = mp_frame(x, t)
                            rho2 = perp + mpmath.mpf(a) ** 2
                            s0, s1 = statics_quad(u_r, rho2, hm, a_ek)
                            c0, c1 = statics_closed(u_r, rho2, hm, a_ek)
                            assert abs(s0 - c0) < 1e-30 * abs(s0), (x, s0, c0)
                            assert abs(s1 - c1) < 1e-30 * abs(s1), (x, s1, c1)
                            q0, q1 = rule_terms(u_r, rho2, hm, mpmath.mpf(k), n_qp, a_ek)
                            m0 = (s0 + mpmath.fsum(q0)) * inv4pi
                            m1 = (s1 + mpmath.fsum(q1)) * inv4pi
                            n0 = (abs(s0) + mpmath.fsum(abs(v) for v in q0)) * inv4pi
                            n1 = (abs(s1) + mpmath.fsum(abs(v) for v in q1)) * inv4pi
                            m0, m1 = complex(m0), complex(m1)
                            rows.append([m0.real, m0.imag, m1.real, m1.imag, float(n0),
                                         float(n1)])
                        cases.append({"tangent": name, "a": a, "ek": ek, "k": k,
                                      "n_qp": n_qp, "values": rows})
                        print(name, a_h, ek, k, n_qp, flush=True)
            tangents[name] = (t, obs)
    out = {"dps": DPS, "h": H, "p0": P0.tolist(),
           "tangents": {k: v[0].tolist() for k, v in tangents.items()},
           "observers": {k: v[1].tolist() for k, v in tangents.items()},
           "columns": ["M0.real", "M0.imag", "M1.real", "M1.imag", "norm0", "norm1"],
           "cases": cases}
    path = os.path.join(os.path.dirname(__file__), "razor_axis.json")
    with open(path, "w") as f:
        json.dump(out, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
