"""Writes somm_six.json: the six classic Sommerfeld integrals over nine grounds
at nodes (rho, h) from 1e-3 to 10 wavelengths, k2 = 2 pi, by mpmath
quadrature of the integrands written from their definitions.

For a ground of relative permittivity eps_t (k1 = k2 sqrt(eps_t), Im k1 <= 0)
under a lossless medium of wavenumber k2, with gamma_i = sqrt(lam^2 - k_i^2),
e = exp(-gamma2 h), x = lam rho,

    d1 = 2/(gamma1 + gamma2) - 2 k2^2/((k1^2 + k2^2) gamma2),
    d2 = 2/(k1^2 gamma2 + k2^2 gamma1) - 2/((k1^2 + k2^2) gamma2),
    I = int_0^inf [lam^3 e d2 (J1(x)/x - J0(x)), lam gamma2^2 e d2 J0(x),
                   lam^2 e d2 gamma2 J1(x), -lam^3 e d2 J1(x)/x,
                   lam e d2 J0(x), lam e d1 J0(x)] dlam.

The path: the real axis from 0 to X (> k2), split at the branch point k2 with
lam = k2 -+ u^2 (which removes the square-root singularity of 1/gamma2),
graded towards k2 (where d2 also has a near pole for a highly conducting
ground) and Re k1, and cut into pieces shorter than half a period of J0; from
X the integrand is split by J = (H(1) + H(2))/2 into a first-kind part along
the ray up into the upper half plane and a second-kind part along the ray
down into the lower one (the steepest-descent rays (h -+ j rho)/r1, along
which both decay like exp(-r1 t)), cut at exp(-100).  The region between the
second-kind path and the real axis must not hold k1 or its cut: when the ray
from X would pass below k1, the path stops at a level above k1, runs right
along it past Re k1 + |Im k1| and goes down from there.  gamma_i is continued
from the real axis, where it is the root with Re >= 0 (+j times a positive
root between the branch points): sqrt(j (lam + k)) sqrt(-j (lam - k)), whose
cuts run vertically down from +k and up from -k, away from the path.  J0 and
J1 are mpmath's; the Hankel functions are J -+ jY with Y0, Y1 by their
ascending series (at extra precision) up to |x| = 32 and the large-argument
expansions beyond, each composite piece a Gauss-Legendre rule.

Each node is computed on two paths: X = 1.5 k2 with the steepest-descent
rays, the level half-way up to k1 and 20-point rules, and X = 2.3 k2 with both
rays turned up to 20 degrees towards the real axis, the level at 0.35 Im k1,
other break points and 24-point rules.  A node is kept when the two agree to
1e-12 of its largest component; the fixture stores the first path's values
and the spread.  Takes about half an hour on six cores (the nodes nearest the most
conducting ground take longest):

    .venv/bin/python tests/reference/make_somm_six_fixture.py [n_workers]
"""
import json
import math
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import mpmath as mp

DPS = 22
K2 = 2 * math.pi

GROUNDS = [1.2 - 0.05j, 1.5 - 0.2j, 2 - 0.1j, 3 - 1j, 4 - 1j, 10 - 5j, 15 - 30j, 80 - 200j,
           1e3 - 1e5j]
GRID = [1e-3, 1e-2, 0.1, 1.0, 10.0]
EXTRA = [(0.2, 1e-3), (10.0, 0.05), (0.5, 0.3), (3.0, 0.5), (0.05, 0.05), (5.0, 0.2),
         (0.7, 0.002), (2.5, 0.01)]
NODES = [(r, h) for h in GRID for r in GRID] + EXTRA


def hankel_series(z, kind):
    """J0 -+ jY0 and J1 -+ jY1 (kind 1, 2), Y0 and Y1 by their ascending series (H_k the harmonic numbers):
    Y0 = (2/pi) [(log(z/2) + gamma) J0 - sum_{k>=1} H_k (-z^2/4)^k/(k!)^2],
    Y1 = (2/pi) (log(z/2) + gamma) J1 - 2/(pi z)
         - (1/pi) sum_{k>=0} (H_k + H_(k+1)) (-z^2/4)^k (z/2)/(k! (k+1)!),
    with J0 and J1 at extra precision: terms reach I0(|z|), and J -+ jY is
    exp(-2|Im z|) smaller than J and Y where it decays."""
    with mp.extradps(int((abs(z) + 2 * abs(z.imag)) / 2.3) + 8):
        z = mp.mpc(z)
        j0, j1 = mp.besselj(0, z), mp.besselj(1, z)
        q = -z * z / 4
        t0, t1 = mp.mpc(1), z / 2
        hk, hk1 = mp.mpf(0), mp.mpf(1)
        s0, s1 = mp.mpc(0), hk1 * t1
        k = 0
        while True:
            k += 1
            t0 *= q / (k * k)
            t1 *= q / (k * (k + 1))
            hk += mp.mpf(1) / k
            hk1 += mp.mpf(1) / (k + 1)
            a, b = hk * t0, (hk + hk1) * t1
            s0 += a
            s1 += b
            if abs(a) + abs(b) < mp.eps * (abs(s0) + abs(s1) + 1) and k > abs(z):
                break
        lg = mp.log(z / 2) + mp.euler
        y0 = 2 / mp.pi * (lg * j0 - s0)
        y1 = 2 / mp.pi * lg * j1 - 2 / (mp.pi * z) - s1 / mp.pi
        sg = 1j if kind == 1 else -1j
        return +(j0 + sg * y0), +(j1 + sg * y1)


def hankel01(z, kind):
    """H0 and H1 of the first (kind 1) or second (kind 2) kind: the
    large-argument expansions beyond |z| = 32 (terms to the smallest one, which
    is below exp(-2|z|)), J -+ jY with the series above otherwise."""
    if abs(z) >= 32:
        sg = 1 if kind == 1 else -1
        amp = mp.sqrt(2 / (mp.pi * z))
        out = []
        for nu in (0, 1):
            a, s, k = mp.mpf(1), mp.mpc(1), 0
            w = sg * 1j / z
            while True:
                k += 1
                a *= (4 * nu * nu - (2 * k - 1) ** 2) / mp.mpf(8 * k)
                t = a * w ** k
                s += t
                if abs(t) < mp.eps or k > 2 * abs(z):
                    break
            out.append(amp * mp.expj(sg * (z - nu * mp.pi / 2 - mp.pi / 4)) * s)
        return out
    return hankel_series(z, kind)


def gamma(lam, k):
    return mp.sqrt(1j * (lam + k)) * mp.sqrt(-1j * (lam - k))


class Node:
    def __init__(self, eps_t, rho, h):
        self.rho, self.h = mp.mpf(rho), mp.mpf(h)
        k1 = K2 * mp.sqrt(mp.mpc(eps_t))
        self.k1 = mp.conj(k1) if k1.imag > 0 else k1
        self.k2 = mp.mpf(K2)
        self.r1 = mp.sqrt(self.rho ** 2 + self.h ** 2)

    def f(self, lam, kind, g2=None):
        k1, k2, rho, h = self.k1, self.k2, self.rho, self.h
        g1 = gamma(lam, k1)
        if g2 is None:
            g2 = gamma(lam, k2)
        k1s, k2s = k1 * k1, k2 * k2
        d1 = 2 / (g1 + g2) - 2 * k2s / ((k1s + k2s) * g2)
        d2 = 2 / (k1s * g2 + k2s * g1) - 2 / ((k1s + k2s) * g2)
        e = mp.exp(-g2 * h)
        x = lam * rho
        if kind == "J":
            b0, b1 = mp.besselj(0, x), mp.besselj(1, x)
        else:
            b0, b1 = hankel01(x, 1 if kind == "H1" else 2)
            b0, b1 = b0 / 2, b1 / 2
        b1x = b1 / x if x != 0 else mp.mpf(1) / 2
        c = e * d2
        return [lam ** 3 * c * (b1x - b0), lam * g2 ** 2 * c * b0, lam ** 2 * c * g2 * b1,
                -lam ** 3 * c * b1x, lam * c * b0, lam * e * d1 * b0]


_RULES = {}


def rule(order):
    if order not in _RULES:
        with mp.workdps(DPS + 5):
            x, w = mp.gauss_quadrature(order, "legendre")
            _RULES[order] = ([mp.mpf(v) for v in x], [mp.mpf(v) for v in w])
    return _RULES[order]


def integrate(fun, pts, order):
    """The six integrals of fun(t) (a list of six) over the real t pieces
    between pts, each by the Gauss-Legendre rule of the given order."""
    xs, ws = rule(order)
    total = [mp.mpc(0)] * 6
    for a, b in zip(pts[:-1], pts[1:]):
        if b <= a:
            continue
        mid, half = (a + b) / 2, (b - a) / 2
        for x, w in zip(xs, ws):
            v = fun(mid + half * x)
            for i in range(6):
                total[i] += w * half * v[i]
    return total


def node_values(eps_t, rho, h, variant):
    with mp.workdps(DPS):
        nd = Node(eps_t, rho, h)
        k1, k2, r1 = nd.k1, nd.k2, nd.r1
        turn = mp.mpf(0) if variant == 0 else mp.pi / 9
        ang = mp.atan2(nd.rho, nd.h)           # ray angle below/above the real axis
        dn = mp.expj(-(ang - turn * (ang / (mp.pi / 2))))
        up = mp.conj(dn)
        t_max = 100 / (r1 * mp.cos(turn))
        X = (mp.mpf(1.5) if variant == 0 else mp.mpf(2.3)) * k2
        im1 = abs(k1.imag)
        # real axis: lam = k2 - u^2 on [0, k2], lam = k2 + u^2 on [k2, X], graded
        # towards k2 (where 1/gamma2 and the near pole of d2 sit) and Re k1
        ratio = mp.mpf(10) ** (mp.mpf(1) / 3 if variant == 0 else mp.mpf(1) / 4)
        grade = [k2 * mp.mpf(10) ** -9 * ratio ** m for m in range(200)]
        grade = [g for g in grade if g < k2]
        near_k1 = [k1.real + sg * im1 * ratio ** m for m in range(-8, 12) for sg in (-1, 1)]
        # pieces shorter than half a period of J0 (and than 1/h)
        step = min(mp.pi / nd.rho, 1 / nd.h, k2 / 6) * (1 if variant == 0 else mp.mpf(0.8))
        uniform = [mp.mpf(j) * step for j in range(1, int(X / step) + 1)]
        left = [k2 - g for g in grade] + [lam for lam in uniform + near_k1 if lam < k2]
        right = [k2 + g for g in grade] + [lam for lam in uniform + near_k1 if lam > k2]
        u_left = sorted(set([mp.mpf(0), mp.sqrt(k2)] + [mp.sqrt(k2 - lam) for lam in left
                                                        if 0 < lam < k2]))
        u_right = sorted(set([mp.mpf(0), mp.sqrt(X - k2)] + [mp.sqrt(lam - k2) for lam in right
                                                             if k2 < lam < X]))
        order = 20 if variant == 0 else 24
        # gamma2 from u itself: lam^2 - k2^2 = -+u^2 (2 k2 -+ u^2)
        real_left = integrate(lambda u: [2 * u * v for v in nd.f(
            k2 - u * u, "J", 1j * u * mp.sqrt(2 * k2 - u * u))], u_left, order)
        real_right = integrate(lambda u: [2 * u * v for v in nd.f(
            k2 + u * u, "J", u * mp.sqrt(2 * k2 + u * u))], u_right, order)
        # rays: pieces graded in units of 1/r1 and of the branch points' scale
        ts = [t_max * s for s in (1e-4, 1e-3, 0.003, 0.01, 0.03, 0.06, 0.1, 0.2, 0.35, 0.6)]
        ts += [k2 * 2 ** (m / 2) / 8 for m in range(60)]
        ts = sorted(set([mp.mpf(0), t_max] + [t for t in ts if t < t_max]))
        ray_up = integrate(lambda t: [up * v for v in nd.f(X + t * up, "H1")], ts, order)
        # The second-kind part goes down, but the region between its path and
        # the real axis must not hold k1 or its cut (down from k1 to -j inf):
        # when the ray from X would pass below k1, it stops at the level
        # c Im k1 above k1, runs right along that level to beyond the cut,
        # and goes on down from there.
        level = k1.imag * (mp.mpf(0.5) if variant == 0 else mp.mpf(0.35))
        t1 = level / dn.imag if dn.imag < 0 else mp.inf
        ray_dn = [mp.mpc(0)] * 6
        start = X
        if t1 < mp.inf and (X + t1 * dn).real < k1.real + im1:
            p = X + t1 * dn
            q = mp.mpc(k1.real + im1, level)
            ray_dn = integrate(lambda t: [dn * v for v in nd.f(X + t * dn, "H2")],
                               [t for t in ts if t < t1] + [t1], order)
            # |H2| is below exp(-|level| rho) there: left out where that is
            # far below anything else
            if abs(level) * nd.rho < 110:
                xs = sorted(set([p.real, q.real]
                                + [x for x in near_k1 if p.real < x < q.real]
                                + [p.real + j * step for j in
                                   range(1, int((q.real - p.real) / step) + 1)]))
                horiz = integrate(lambda x: nd.f(mp.mpc(x, level), "H2"), xs, order)
                ray_dn = [u + v for u, v in zip(ray_dn, horiz)]
            start = q
        rest = integrate(lambda t: [dn * v for v in nd.f(start + t * dn, "H2")], ts, order)
        ray_dn = [u + v for u, v in zip(ray_dn, rest)]
        return [complex(a + b + c + d) for a, b, c, d in zip(real_left, real_right, ray_dn,
                                                             ray_up)]


def one(case):
    eps_t, rho, h = case
    a = node_values(eps_t, rho, h, 0)
    b = node_values(eps_t, rho, h, 1)
    scale = max(abs(v) for v in a)
    spread = max(abs(x - y) for x, y in zip(a, b)) / scale
    print(f"{eps_t} ({rho}, {h}) spread {spread:.1e}", flush=True)
    return dict(eps_t=[eps_t.real, eps_t.imag], rho=rho, h=h,
                values=[[v.real, v.imag] for v in a], spread=spread)


PARTIAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "somm_six.partial")


def main():
    workers = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    cases = [(complex(e), r, h) for e in GROUNDS for r, h in NODES]
    rows = []
    with ProcessPoolExecutor(workers) as pool, open(PARTIAL, "w") as part:
        for row in pool.map(one, cases, chunksize=1):
            rows.append(row)
            part.write(json.dumps(row) + "\n")
            part.flush()
    os.remove(PARTIAL)
    bad = [r for r in rows if r["spread"] > 1e-12]
    for r in bad:
        print("disagree:", r["eps_t"], r["rho"], r["h"], r["spread"])
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "somm_six.json")
    with open(out, "w") as f:
        json.dump(dict(k2=K2, rows=[r for r in rows if r["spread"] <= 1e-12]), f, indent=0)
    print(f"{len(rows) - len(bad)} of {len(rows)} nodes kept")


if __name__ == "__main__":
    main()
