"""Zeroth and first moments of the thin-wire Green's function along a segment.

For an observer x and a straight segment starting at p0 with unit tangent t,
length h and radius a,

M_p = int_0^h tau^p g(R(tau)) dtau,  p = 0, 1,
g = exp(-jkR) / (4 pi R),  R(tau) = sqrt(|x - p0 - tau t|^2 + a^2),

and on extended pairs g carries the coaxial factor fac(R, k, a_ek) (with R as
above, formed from a, not from a_ek).  The static moments are the same
integrals at k = 0, whose kernel is 1/R (times fac_static = fac at k = 0).
"""
import mpmath
import numpy as np

from reference.moments import coaxial_factor


def gauss(n):
    """Gauss-Legendre nodes and weights on [-1, 1]."""
    if n == 0:
        return np.zeros(0), np.zeros(0)
    return np.polynomial.legendre.leggauss(n)


def eligible_pairs(group_i, group_j):
    """The extended-kernel pairs: equal, non-negative labels."""
    gi = np.asarray(group_i)[:, None]
    gj = np.asarray(group_j)[None, :]
    return (gi == gj) & (gi >= 0)


def kernel(R, k, a_ek=None):
    """exp(-jkR)/(4 pi R), times the coaxial factor when a_ek is given."""
    g = np.exp(-1j * k * R) / (4.0 * np.pi * R)
    return g if a_ek is None else g * coaxial_factor(R, k, a_ek)


def distances(x, p0, t, a, tau):
    """R at arc lengths tau (..., n) of one segment from observer x."""
    pts = p0 + tau[..., None] * t
    return np.sqrt(((x - pts) ** 2).sum(-1) + a * a)


# ---------------------------------------------------------------------------
# Brute force: a composite Gauss-Legendre rule graded geometrically towards
# the point of the segment nearest the observer's foot on the axis, where the
# kernel is nearly singular for thin wires.  Every piece of the mesh lies at
# least its own length from the singularities, so 16 nodes per piece give
# full precision.

_LEVELS = 52
_X16, _W16 = gauss(16)


def _graded_rule(lo, hi, c):
    """Nodes and weights on [lo, hi] graded towards c in [lo, hi]."""
    edges = []
    for side in (lo, hi):
        length = side - c
        e = c + length * 0.5 ** np.arange(_LEVELS + 1)
        edges.append(np.append(e, c))
    nodes, weights = [], []
    for e in edges:
        a, b = e[:-1], e[1:]
        mid, half = 0.5 * (a + b), 0.5 * (b - a)
        nodes.append((mid[:, None] + half[:, None] * _X16).ravel())
        weights.append((np.abs(half)[:, None] * _W16).ravel())
    return np.concatenate(nodes), np.concatenate(weights)


def graded_moments(obs, p0, t, h, a, k, eligible=None, a_ek=None):
    """(M0, M1), each (n_obs, n_seg), by the graded brute-force rule on the
    defining integrals; eligible (n_obs, n_seg) marks the extended pairs and
    a_ek (n_seg,) their radii."""
    obs, p0, t, h, a = (np.asarray(v, dtype=float) for v in (obs, p0, t, h, a))
    n_obs, n_seg = len(obs), len(h)
    M0 = np.zeros((n_obs, n_seg), complex)
    M1 = np.zeros((n_obs, n_seg), complex)
    for s in range(n_seg):
        for i in range(n_obs):
            foot = np.clip(np.dot(obs[i] - p0[s], t[s]), 0.0, h[s])
            tau, w = _graded_rule(0.0, h[s], foot)
            R = distances(obs[i], p0[s], t[s], a[s], tau)
            ek = eligible is not None and eligible[i, s]
            g = kernel(R, k, a_ek[s] if ek else None)
            M0[i, s] = np.sum(w * g)
            M1[i, s] = np.sum(w * tau * g)
    return M0, M1


def defining_sum(obs, p0, t, h, a, xg, wg, k, eligible=None, a_ek=None):
    """(M0, M1) as the module defines them for a rule (xg, wg) on [-1, 1]:
    the exact static moments (graded rule at k = 0) plus the rule applied to
    the smooth remainder g - g_static at tau_q = (xg_q + 1) h/2 with weights
    wg_q h/2."""
    S0, S1 = graded_moments(obs, p0, t, h, a, 0.0, eligible, a_ek)
    obs, p0, t, h, a = (np.asarray(v, dtype=float) for v in (obs, p0, t, h, a))
    xg, wg = np.asarray(xg, float), np.asarray(wg, float)
    M0, M1 = S0.astype(complex), S1.astype(complex)
    for s in range(len(h)):
        tau = (xg + 1.0) * 0.5 * h[s]
        w = wg * 0.5 * h[s]
        for i in range(len(obs)):
            R = distances(obs[i], p0[s], t[s], a[s], tau)
            ek = eligible is not None and eligible[i, s]
            ae = a_ek[s] if ek else None
            rem = kernel(R, k, ae) - kernel(R, 0.0, ae)
            M0[i, s] += np.sum(w * rem)
            M1[i, s] += np.sum(w * tau * rem)
    return M0, M1


# ---------------------------------------------------------------------------
# mpmath: the defining integrals at high precision, split at the observer's
# axial foot.

def moments_mp(x, p0, t, h, a, k, a_ek=None, dps=20):
    """(M0, M1) of one pair as complex numbers by mpmath quadrature (the
    inputs are taken as the exact binary values they hold)."""
    with mpmath.workdps(dps):
        x, p0, t = ([mpmath.mpf(float(c)) for c in v] for v in (x, p0, t))
        h, a, k = mpmath.mpf(float(h)), mpmath.mpf(float(a)), mpmath.mpf(float(k))
        d = [xi - pi for xi, pi in zip(x, p0)]

        def R(tau):
            return mpmath.sqrt(sum((di - tau * ti) ** 2 for di, ti in zip(d, t)) + a * a)

        def g(tau):
            r = R(tau)
            val = mpmath.exp(-1j * k * r) / (4 * mpmath.pi * r)
            if a_ek is not None:
                ae = mpmath.mpf(float(a_ek))
                T1 = ae**4 / (4 * r**4)
                T2 = ae**2 / (2 * r**2)
                kr = k * r
                val *= 1 + T1 * ((3 - kr**2) + 3j * kr) - T2 * (1 + 1j * kr)
            return val

        foot = sum(di * ti for di, ti in zip(d, t))
        pts = [0, foot, h] if 0 < foot < h else [0, h]
        m0 = mpmath.quad(g, pts)
        m1 = mpmath.quad(lambda tau: tau * g(tau), pts)
        return complex(m0), complex(m1)


# ---------------------------------------------------------------------------
# mpmath: the static moments from the closed antiderivatives, for radii too
# small for quadrature to resolve.

def statics_closed_mp(x, p0, t, h, a, a_ek=None, dps=50):
    """(M0, M1) of one pair at k = 0, as floats: the integrals over tau in
    [0, h] of tau^p fac_static/(4 pi R) (fac_static = 1 without a_ek), from
    the antiderivatives in u = tau - u_r of 1/R, 1/R^3 and 1/R^5 (asinh(u/rho),
    u/(rho^2 R), u/(3 rho^2 R^3) + 2u/(3 rho^4 R)) and of u times them (R,
    -1/R, -1/(3 R^3)), rho^2 = |d - u_r t|^2 + a^2.  The inputs are taken as
    the exact binary values they hold and t as a unit vector.  None when
    rho = 0, where the antiderivatives do not apply."""
    with mpmath.workdps(dps):
        x, p0, t = ([mpmath.mpf(float(c)) for c in v] for v in (x, p0, t))
        h, a = mpmath.mpf(float(h)), mpmath.mpf(float(a))
        d = [xi - pi for xi, pi in zip(x, p0)]
        u_r = sum(di * ti for di, ti in zip(d, t))
        rho2 = sum((di - u_r * ti) ** 2 for di, ti in zip(d, t)) + a * a
        if rho2 == 0:
            return None
        rho = mpmath.sqrt(rho2)
        b2 = 0 if a_ek is None else mpmath.mpf(float(a_ek)) ** 2 / 2
        b4 = 0 if a_ek is None else 3 * mpmath.mpf(float(a_ek)) ** 4 / 4

        def F0(u):
            R = mpmath.sqrt(u * u + rho2)
            return (mpmath.asinh(u / rho) - b2 * u / (rho2 * R)
                    + b4 * (u / (3 * rho2 * R**3) + 2 * u / (3 * rho2**2 * R)))

        def F1(u):
            R = mpmath.sqrt(u * u + rho2)
            return R + b2 / R - b4 / (3 * R**3)

        u0, u1 = -u_r, h - u_r
        m0 = F0(u1) - F0(u0)
        m1 = u_r * m0 + (F1(u1) - F1(u0))
        return float(m0 / (4 * mpmath.pi)), float(m1 / (4 * mpmath.pi))
