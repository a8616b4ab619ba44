"""Plain references for the Galerkin far fills of the sinusoidal basis.

At each test point (centre c_m, tangent t_m, reduced-kernel radius a) the
field of the currents I = 1, sin(ks) and cos(ks) - 1 on a source segment of
half length H, with u = z - s, R = sqrt(u^2 + rho^2), G = exp(-jkR)/R,

    Ez   = -j eta/(4 pi k) int I(s) (k^2 + d^2/dz^2) G ds,
    Erho = -j eta/(4 pi k) int I(s) d^2 G/(drho dz) ds,

projected as Ez td + Erho rpf, and reduced against the test weights:
entry [e, n] = sum_qt w_entry[e, qt] (Ez td + Erho rpf)(m nq + qt, n), m the
test segment owning entry e.  The integrals are taken by the graded composite
Gauss-Legendre rule of `reference.sinusoidal` (or mpmath's quadrature), the
current cos(ks) - 1 integrated as itself (-2 sin^2(ks/2)).

The kernel integrates the smooth part (exp(-jkR) - 1)/R of int G ds with the
caller's rule in the constant current's axial field, and the same rule in
the field of cos(ks) - 1 with the opposite sign; `rule_error` is that share.

The extended-kernel delta of an eligible pair adds

    -j a^2 eta/(4 pi k) int I(s) {(k^2 + d^2/dzeta^2) h, d^2 h/(drho dzeta)} ds

to (Ez, Erho), h(rho, zeta) = f'(w) + rho^2 f''(w) at w = rho^2 + zeta^2,
f(w) = exp(-jk sqrt(w))/sqrt(w), zeta = z - s; `ek_delta` takes every
derivative numerically with mpmath and integrates on a fine composite rule
in t, s = z - rho sinh(t).
"""
from __future__ import annotations

import mpmath as mp
import numpy as np

from reference.sinusoidal import _breaks, _nodes, kernel_terms, pair_geometry

CURRENTS = ("const", "sin", "cosm1")


def _currents(s, k):
    return {"const": np.ones_like(s), "sin": np.sin(k * s), "cosm1": -2 * np.sin(0.5 * k * s) ** 2}


def fields(z, rho, H, k, eta):
    """{current: (Ez, Erho)} by the graded composite rule."""
    s, w = _nodes(z, rho, H)
    G, dzz, drz = kernel_terms(z - s, rho, k)
    pre = -1j * eta / (4 * np.pi * k)
    return {X: (pre * np.sum(w * I * (k * k * G + dzz)), pre * np.sum(w * I * drz))
            for X, I in _currents(s, k).items()}


def fields_mp(z, rho, H, k, eta, dps=20):
    """{current: (Ez, Erho)} by mpmath's quadrature."""
    with mp.workdps(dps):
        z, rho, H, k = mp.mpf(z), mp.mpf(rho), mp.mpf(H), mp.mpf(k)
        pre = -1j * mp.mpf(eta) / (4 * mp.pi * k)
        cur = {"const": lambda s: mp.mpf(1), "sin": lambda s: mp.sin(k * s),
               "cosm1": lambda s: -2 * mp.sin(k * s / 2) ** 2}

        def derivs(s):
            return kernel_terms(z - s, rho, k, mp.exp)

        pts = [mp.mpf(p) for p in _breaks(float(z), float(rho), float(H))]
        out = {}
        def axial(s):
            G, dzz, _ = derivs(s)
            return k * k * G + dzz

        for X, I in cur.items():
            ez = mp.quad(lambda s: I(s) * axial(s), pts)
            er = mp.quad(lambda s: I(s) * derivs(s)[2], pts)
            out[X] = (complex(pre * ez), complex(pre * er))
        return out


def _g(s, z, rho, k):
    """(exp(-jkR) - 1)/R without cancellation."""
    R = np.sqrt((z - s) ** 2 + rho * rho)
    return (-2 * np.sin(0.5 * k * R) ** 2 - 1j * np.sin(k * R)) / R


def rule_error(z, rho, H, k, eta, gl_t, gl_w):
    """-j eta/(4 pi k) k^2 (H sum_q w_q g(H t_q) - int g ds), g = (exp(-jkR) - 1)/R."""
    s, w = _nodes(z, rho, H)
    rule = H * np.sum(np.asarray(gl_w) * _g(H * np.asarray(gl_t), z, rho, k))
    return -1j * eta / (4 * np.pi * k) * k * k * (rule - np.sum(w * _g(s, z, rho, k)))


def point_fields(cm, tm, cn, tn, H, a, k, eta, gl_t, gl_w, precise=False):
    """(td, rpf, z, rho, {current: (Ez, Erho)}) of one test point and source as
    the far fill defines them: the rule's share added to the constant
    current's Ez and subtracted from that of cos(ks) - 1."""
    z, rho, td, rpf, _ = pair_geometry(cm, tm, cn, tn, a)
    f = (fields_mp if precise else fields)(z, rho, H, k, eta)
    err = rule_error(z, rho, H, k, eta, gl_t, gl_w)
    f["const"] = (f["const"][0] + err, f["const"][1])
    f["cosm1"] = (f["cosm1"][0] - err, f["cosm1"][1])
    return td, rpf, z, rho, f


def segment_of_entries(starts):
    starts = np.asarray(starts)
    return np.repeat(np.arange(len(starts) - 1), np.diff(starts))


def reduce(values, w_entry, starts):
    """sum_qt w_entry[e, qt] values[m nq + qt, n] for an (M nq, N) table."""
    nnz, nq = np.shape(w_entry)
    seg = segment_of_entries(starts)
    v = np.asarray(values).reshape(len(starts) - 1, nq, -1)
    return np.einsum("eq,eqn->en", w_entry, v[seg]) if nnz else np.zeros((0, v.shape[2]), complex)


def point_tables(obs_c, obs_t, obs_r, src_c, src_t, src_hh, k, eta, gl_t, gl_w, precise=False):
    """Per current the (M nq, N) tables of Ez td + Erho rpf and of
    |Ez td| + |Erho rpf|, and the tables z and rho."""
    P, N = len(obs_c), len(src_c)
    val = {X: np.zeros((P, N), complex) for X in CURRENTS}
    mag = {X: np.zeros((P, N)) for X in CURRENTS}
    z_t, rho_t = np.zeros((P, N)), np.zeros((P, N))
    for o in range(P):
        for n in range(N):
            td, rpf, z, rho, f = point_fields(obs_c[o], obs_t[o], src_c[n], src_t[n], src_hh[n],
                                              obs_r[o], k, eta, gl_t, gl_w, precise)
            z_t[o, n], rho_t[o, n] = z, rho
            for X in CURRENTS:
                ez, er = f[X]
                val[X][o, n] = ez * td + er * rpf
                mag[X][o, n] = abs(ez * td) + abs(er * rpf)
    return val, mag, z_t, rho_t


def far_fill(obs_c, obs_t, obs_r, src_c, src_t, src_hh, k, eta, gl_t, gl_w, w_entry, starts,
             precise=False):
    """([contrib_const, contrib_sin, contrib_cos], [their scales]): the
    reduced tables and sum_qt |w| (|Ez td| + |Erho rpf|) per current."""
    val, mag, _, _ = point_tables(obs_c, obs_t, obs_r, src_c, src_t, src_hh, k, eta, gl_t, gl_w,
                                  precise)
    return ([reduce(val[X], w_entry, starts) for X in CURRENTS],
            [reduce(mag[X], np.abs(w_entry), starts).real for X in CURRENTS])


# ---------------------------------------------------------------------------
# Extended-kernel delta


def _ek_operators(rho, zeta, k):
    """((k^2 + d^2/dzeta^2) h, d^2 h/(drho dzeta)) at (rho, zeta), every
    derivative by mpmath's numerical differentiation."""
    def f(w):
        r = mp.sqrt(w)
        return mp.exp(-1j * k * r) / r

    def h(r, zt):
        w = r * r + zt * zt
        return mp.diff(f, w, 1) + r * r * mp.diff(f, w, 2)

    lz = k * k * h(rho, zeta) + mp.diff(h, (rho, zeta), (0, 2))
    lr = mp.diff(h, (rho, zeta), (1, 1))
    return lz, lr


def ek_delta(z, rho, H, k, eta, a_src, panels=6, order=16, dps=20):
    """{current: (dEz, dErho)} of the extended-kernel delta of one pair, on a
    composite Gauss-Legendre rule in t over [asinh((z - H)/rho),
    asinh((z + H)/rho)], s = z - rho sinh(t), ds = R dt."""
    t_lo, t_hi = np.arcsinh((z - H) / rho), np.arcsinh((z + H) / rho)
    x, w = np.polynomial.legendre.leggauss(order)
    ends = np.linspace(t_lo, t_hi, panels + 1)
    sums = {X: [0j, 0j] for X in CURRENTS}
    with mp.workdps(dps):
        kk, rr = mp.mpf(k), mp.mpf(rho)
        for a, b in zip(ends[:-1], ends[1:]):
            for xi, wi in zip(x, w):
                t = 0.5 * (b - a) * xi + 0.5 * (a + b)
                zeta = rho * np.sinh(t)
                s = z - zeta
                wt = 0.5 * (b - a) * wi * rho * np.cosh(t)
                lz, lr = (complex(v) for v in _ek_operators(rr, mp.mpf(zeta), kk))
                cur = {"const": 1.0, "sin": np.sin(k * s), "cosm1": -2 * np.sin(0.5 * k * s) ** 2}
                for X in CURRENTS:
                    sums[X][0] += wt * cur[X] * lz
                    sums[X][1] += wt * cur[X] * lr
    pre = -1j * a_src**2 * eta / (4 * np.pi * k)
    return {X: (pre * sums[X][0], pre * sums[X][1]) for X in CURRENTS}
