"""Plain references for the extended thin-wire kernel field tensors.

A source of conductor radius src_a and an observer at reduced radial
distance rhx (the plain tensors' rho) give the pair two radii: the larger
rh and the smaller b.  With f(w) = exp(-jk sqrt(w))/sqrt(w) the extended
kernel is

    G_ek = f(w) + b^2 (f'(w) + rho^2 f''(w)),   w = u^2 + rho^2,  u = z - s,

with rho = rhx, b = src_a when rhx >= src_a (the radial variable of the field
is rho, the explicit rho^2 included), and rho = src_a, b = rhx when the
observer lies inside the conductor radius (the radial variable is then b).
The fields are the plain tensors' with G_ek in place of G:

    Ez   = -j eta/(4 pi k) int I(s) (k^2 + d^2/dz^2) G_ek ds,
    Erho = -j eta/(4 pi k) int I(s) d^2 G_ek/(d radial dz) ds,

written out with A = f' + b^2 f'' + b^2 rho^2 f''' and
A' = f'' + b^2 f''' + b^2 rho^2 f'''':

    dG_ek/du = 2u A,   d2G_ek/du2 = 2A + 4u^2 A',
    d2G_ek/drho du = 4 u rho (A' + b^2 f'''),   d2G_ek/db du = 4 u b (f'' + rho^2 f''').

The w-derivatives of f come from writing each as exp(-jkr) sum_m c_m r^-m
(r = sqrt(w)) and applying d/dw = (1/(2r)) d/dr term by term.  The integrals
are taken by the plain references' graded composite rule (or mpmath), the
peak at s = z with the kernel's radius rho.

The kernel integrates the smooth part of the constant current's int G ds at
radius rh with the caller's Gauss rule; through the kernel's form
G_ek = G - (b^2/4)(d^2/dz^2 + k^2) G that rule's error enters with the
factor 1 - (kb)^2/4.
"""
from __future__ import annotations

import mpmath as mp
import numpy as np

from reference.sinusoidal import CURRENTS, _breaks, _current, _nodes, pair_geometry
from reference.sinusoidal import fields, rule_error, rule_error_mp


def f_derivs(r, k, n=4, exp=np.exp, j=1j):
    """[f, f', ..., f^(n)] at w = r^2, f(w) = exp(-jk sqrt(w))/sqrt(w)."""
    e = exp(-j * k * r)
    coeffs = {1: 1}  # f = exp(-jkr) r^-1
    out = []
    for _ in range(n + 1):
        out.append(e * sum(c * r ** (-m) for m, c in coeffs.items()))
        nxt = {}
        for m, c in coeffs.items():
            nxt[m + 1] = nxt.get(m + 1, 0) - j * k / 2 * c
            nxt[m + 2] = nxt.get(m + 2, 0) - m / 2 * c
        coeffs = nxt
    return out


def radii(rhx, src_a):
    """(rho, b, swapped) of a pair: the kernel's radius, the correction's
    radius and whether the observer lies inside the conductor radius."""
    if rhx < src_a:
        return src_a, rhx, True
    return rhx, src_a, False


def _integrands(u, rho, b, swapped, k, exp=np.exp, j=1j):
    """G_ek, d2G_ek/du2 and the radial-axial derivative at offsets u."""
    r = (u * u + rho * rho) ** 0.5 if exp is np.exp else mp.sqrt(u * u + rho * rho)
    f0, f1, f2, f3, f4 = f_derivs(r, k, 4, exp, j)
    A = f1 + b * b * f2 + b * b * rho * rho * f3
    A1 = f2 + b * b * f3 + b * b * rho * rho * f4
    G = f0 + b * b * (f1 + rho * rho * f2)
    dzz = 2 * A + 4 * u * u * A1
    drz = 4 * u * b * (f2 + rho * rho * f3) if swapped else 4 * u * rho * (A1 + b * b * f3)
    return G, dzz, drz


def ek_fields(z, rhx, src_a, H, k, eta):
    """{current: (Ez, Erho)} of the extended kernel by the graded composite
    Gauss-Legendre rule."""
    rho, b, swapped = radii(rhx, src_a)
    s, w = _nodes(z, rho, H)
    G, dzz, drz = _integrands(z - s, rho, b, swapped, k)
    pre = -1j * eta / (4 * np.pi * k)
    cur = {"const": np.ones_like(s), "sin": np.sin(k * s), "cos": np.cos(k * s)}
    return {X: (pre * np.sum(w * I * (k * k * G + dzz)), pre * np.sum(w * I * drz))
            for X, I in cur.items()}


def ek_fields_mp(z, rhx, src_a, H, k, eta, dps=30):
    """{current: (Ez, Erho)} of the extended kernel by mpmath's quadrature."""
    rho, b, swapped = radii(rhx, src_a)
    with mp.workdps(dps):
        z, rho, b, H, k = (mp.mpf(v) for v in (z, rho, b, H, k))
        pre = -1j * mp.mpf(eta) / (4 * mp.pi * k)
        j = mp.mpc(0, 1)
        pts = [mp.mpf(p) for p in _breaks(float(z), float(rho), float(H))]
        out = {}
        for name in CURRENTS:
            cur = _current(name, k)

            def fz(s):
                G, dzz, _ = _integrands(z - s, rho, b, swapped, k, mp.exp, j)
                return cur(s) * (k * k * G + dzz)

            def fr(s):
                return cur(s) * _integrands(z - s, rho, b, swapped, k, mp.exp, j)[2]

            out[name] = (complex(pre * mp.quad(fz, pts)), complex(pre * mp.quad(fr, pts)))
        return out


def int_G(z, rho, H):
    """int exp(-jkR)/R ds over the segment at radius rho, per unit k: a
    function of k (graded composite rule)."""
    s, w = _nodes(z, rho, H)
    R = np.sqrt((z - s) ** 2 + rho * rho)
    return lambda k: np.sum(w * np.exp(-1j * k * R) / R)


def _tables(M, N):
    out = {n: np.zeros((M, N)) for n in ("td", "rpf", "rho", "z", "rh", "b")}
    out["swapped"] = np.zeros((M, N), bool)
    out["rho_vec"] = np.zeros((M, N, 3))
    for X in CURRENTS:
        out[X] = (np.zeros((M, N), complex), np.zeros((M, N), complex))
    return out


def ek_tensor_fields(obs_c, obs_t, src_c, src_t, seg_h, a, k, eta, gl_t, gl_w, src_a,
                     thin=False, precise=False):
    """Every pair of an (M, N) call, as reference.sinusoidal.tensor_fields
    gives them, for the extended kernel (both ends extended), or with `thin`
    for both ends thin: the plain kernel's field at radius rhx, except that
    the constant current's k^2 int G ds is taken at radius rh and weighted by
    1 - (kb)^2/4.  Extra tables: rh, b and swapped.  The rule's error enters
    the constant current's Ez in both cases."""
    M, N = len(obs_c), len(src_c)
    out = _tables(M, N)
    pre = -1j * eta / (4 * np.pi * k)
    for m in range(M):
        for n in range(N):
            z, rhx, td, rpf, rv = pair_geometry(obs_c[m], obs_t[m], src_c[n], src_t[n], a)
            H = 0.5 * seg_h[n]
            rh, b, sw = radii(rhx, src_a[n])
            damp = 1 - (k * b) ** 2 / 4
            err = (rule_error_mp if precise else rule_error)(z, rh, H, k, eta, gl_t, gl_w)
            if thin:
                f = fields(z, rhx, H, k, eta)
                ez, er = f["const"]
                ez += pre * k * k * (damp * int_G(z, rh, H)(k) - int_G(z, rhx, H)(k))
                f["const"] = (ez, er)
            else:
                f = (ek_fields_mp if precise else ek_fields)(z, rhx, src_a[n], H, k, eta)
            ez, er = f["const"]
            f["const"] = (ez + damp * err, er)
            for name, v in (("td", td), ("rpf", rpf), ("rho", rhx), ("z", z), ("rh", rh),
                            ("b", b), ("swapped", sw)):
                out[name][m, n] = v
            out["rho_vec"][m, n] = rv
            for X in CURRENTS:
                out[X][0][m, n], out[X][1][m, n] = f[X]
    return out
