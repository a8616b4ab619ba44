"""Plain NumPy references for the below-ground and transmitted projections.

Below ground.  Both points of a pair lie below the plane z = ground_z; the
remainder tables sit on the region grid of the above-ground projection and
are looked up at R1 = sqrt(rho^2 + hh^2), hh = the two depths added, and at
the elevation atan2(hh, rho) clamped to [th_min, pi/2] (R1 clipped to
r1_max).  The pair's value is

    t_o . G . t_s,   G = g * [ IrhoV (rho zT - z rhoT) + IrhoH rho rhoT
                               - IphiH phi phiT + IzV z zT ],

g = exp(-j (k_p rho + k_m hh))/R1 with the true R1, (rho, phi, z) the unit
vectors of the horizontal offset from the source to the observer (the source
tangent's own horizontal direction when the offset is at most
r1_max * 1e-12).  The regions: (theta > th_split) + 2 beyond r_break, + 4
beyond r_near with 6 tables.

Transmitted.  One point above the plane (height z), one below it (depth
d); five surfaces TrhoV, TzV, TrhoH, TphiH, TzH on one lattice in
(ln R, theta) per rung of a ladder in ln |z'|, R = sqrt(rho^2 + z^2) and
theta = atan2(z, rho) of the above point about the below point's horizontal
position, the rung coordinate ln max(d, 1e-300).  The pair's value is

    t_o . G . t_s,   G = g * [ TrhoV rho zT + TrhoH rho rhoT - TphiH phi phiT
                               + TzV z zT + TzH z rhoT ],

g = exp(-j (k_p rr + k_m d))/rr over the straight distance rr, rho the
horizontal direction from the below point to the above point ((1, 0) when it
is at most r_max * 1e-12); the above point is the observer.  With the below
point as observer, TrhoV and TzH exchange places and the tangents their
roles.

The dyads are built as 3 x 3 arrays and contracted with the tangents,
independently of the native per-pair arithmetic.
"""
from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from reference.somm_grids import lagrange_weights, horizontal_direction, surfaces

HALF_PI = np.pi / 2


def atan2(y, x):
    """The C library's atan2 elementwise (math.atan2 is it; NumPy's own
    vectorised arctan2 may differ in the last bit), so that the reported
    angle extremes can be compared exactly."""
    y, x = np.broadcast_arrays(np.asarray(y, float), np.asarray(x, float))
    return np.frompyfunc(math.atan2, 2, 1)(y, x).astype(float)


def outer(a, b):
    return a[..., :, None] * b[..., None, :]


def frame(d, tiny, fallback):
    """Unit vectors rho, phi, z of horizontal offsets d (..., 3), with the
    fallback horizontal direction (..., 2) where the offset is at most tiny."""
    rho = np.hypot(d[..., 0], d[..., 1])
    own = rho > tiny
    safe = np.where(own, rho, 1.0)[..., None]
    h = np.where(own[..., None], d[..., :2] / safe, fallback)
    zero = np.zeros(h.shape[:-1])
    r_hat = np.stack([h[..., 0], h[..., 1], zero], axis=-1)
    p_hat = np.stack([-h[..., 1], h[..., 0], zero], axis=-1)
    z_hat = np.stack([zero, zero, np.ones_like(zero)], axis=-1)
    return rho, r_hat, p_hat, z_hat


def contract(t_o, D, t_s):
    return np.einsum("...i,...ij,...j->...", t_o, D, t_s)


# ---------------------------------------------------------------------------
# Below ground


def regions_below(grid, r1c, theta):
    six = len(grid.vals) == 6
    r_near = grid.r_near if six else grid.r1_max
    zone = np.where(r1c > grid.r_break, np.where(r1c <= r_near, 2, 4 if six else 2), 0)
    return zone + (theta > grid.th_split)


def surfaces_below(grid, r1c, theta):
    return surfaces(grid, r1c, theta, region_rule=regions_below)


def below_geometry(ground_z, xo, xs):
    """Offsets, rho, hh, R1 and the raw angle of broadcasting point arrays.
    R1 takes rho^2 + hh^2 with one rounding (math.fma), as the native code
    does, so that the reported extremes can be compared exactly."""
    d = xo - xs
    rho = np.hypot(d[..., 0], d[..., 1])
    hh = (ground_z - xo[..., 2]) + (ground_z - xs[..., 2])
    r1 = np.sqrt(np.frompyfunc(math.fma, 3, 1)(rho, rho, hh * hh).astype(float))
    return d, rho, hh, r1, atan2(hh, rho)


def below_projection(grid, ground_z, k_p, k_m, th_min, obs, t_obs, src, t_src,
                     surf=surfaces_below):
    """(table, max R1, min theta, max theta) of every observer against every
    source.  `surf(grid, r1c, theta)` gives the four surfaces (..., 4)."""
    xo, to = obs[:, None, :], t_obs[:, None, :]
    xs, ts = src[None, :, :], t_src[None, :, :]
    d, rho, hh, r1, th_raw = below_geometry(ground_z, xo, xs)
    theta = np.where(th_raw < th_min, th_min, np.minimum(th_raw, HALF_PI))
    I = surf(grid, np.minimum(r1, grid.r1_max), theta)
    g = np.exp(-1j * (k_p * rho + k_m * hh)) / r1
    _, r_hat, p_hat, z_hat = frame(d, grid.r1_max * 1e-12,
                                   np.broadcast_to(horizontal_direction(ts), d.shape[:-1] + (2,)))
    D = (I[..., 0, None, None] * (outer(r_hat, z_hat) - outer(z_hat, r_hat))
         + I[..., 2, None, None] * outer(r_hat, r_hat)
         - I[..., 3, None, None] * outer(p_hat, p_hat)
         + I[..., 1, None, None] * outer(z_hat, z_hat))
    out = g * contract(np.broadcast_to(to, d.shape), D, np.broadcast_to(ts, d.shape))
    return (out,) + below_extremes(ground_z, obs, src)


def below_extremes(ground_z, obs, src):
    """(max R1, min theta, max theta) over every pair, NaN values left out,
    from the start values 0, pi/2, 0."""
    _, _, _, r1, th_raw = below_geometry(ground_z, obs[:, None, :], src[None, :, :])
    return (np.fmax.reduce(r1.ravel(), initial=0.0),
            np.fmin.reduce(th_raw.ravel(), initial=HALF_PI),
            np.fmax.reduce(th_raw.ravel(), initial=0.0))


# ---------------------------------------------------------------------------
# Transmitted


@dataclass
class TGrid:
    """The transmitted lattice: rung ladder, ln R and theta axes, values
    (n_zp, 5, n_r, n_th)."""
    lnr0: float
    dlnr: float
    th0: float
    dth: float
    lnz0: float
    dlnz: float
    r_max: float
    vals: np.ndarray

    def kwargs(self):
        return dict(lnr0=self.lnr0, dlnr=self.dlnr, th0=self.th0, dth=self.dth, lnz0=self.lnz0,
                    dlnz=self.dlnz, r_max=self.r_max, grid_vals=self.vals)


def stencil(f, n):
    """First index and cubic weights of the 4-point stencil at the lattice
    coordinate f on an axis of n points (clamped to the axis; a NaN f takes
    the first, with NaN weights)."""
    i0 = np.clip(np.nan_to_num(np.floor(f) - 1, nan=0.0), 0, n - 4).astype(int)
    return i0, lagrange_weights(f - i0)


def tgrid_surfaces(tg, R, theta, depth):
    """The five surfaces (..., 5) at the lookups, by the tensor-product
    Lagrange stencil (four rungs with more than one rung)."""
    R, theta, depth = np.broadcast_arrays(*(np.asarray(a, float) for a in (R, theta, depth)))
    n_zp, _, n_r, n_th = tg.vals.shape
    i0, wr = stencil((np.log(np.maximum(R, 1e-300)) - tg.lnr0) / tg.dlnr, n_r)
    j0, wt = stencil((np.clip(theta, 0.0, HALF_PI) - tg.th0) / tg.dth, n_th)
    if n_zp == 1:
        k0, wz = np.zeros(R.shape, int), np.ones(R.shape + (1,))
    else:
        k0, wz = stencil((np.log(np.maximum(depth, 1e-300)) - tg.lnz0) / tg.dlnz, n_zp)
    n_k = wz.shape[-1]
    kk = (k0[..., None] + np.arange(n_k))[..., :, None, None]
    ii = (i0[..., None] + np.arange(4))[..., None, :, None]
    jj = (j0[..., None] + np.arange(4))[..., None, None, :]
    V = tg.vals[kk, :, ii, jj]  # (..., k, i, j, 5)
    return np.einsum("...kijs,...k,...i,...j->...s", V, wz, wr, wt)


def transmitted_geometry(ground_z, xa, xb):
    z = xa[..., 2] - ground_z
    depth = ground_z - xb[..., 2]
    d = xa - xb
    rho = np.hypot(d[..., 0], d[..., 1])
    return d, z, depth, np.hypot(rho, z), atan2(z, rho)


def transmitted_projection(tg, ground_z, k_p, k_m, transposed, above, t_above, below, t_below,
                           surf=tgrid_surfaces):
    """(table, min R, max R, min theta, max theta, min |z'|, max |z'|) of
    every above point (rows) against every below point (columns).
    `surf(tg, R, theta, depth)` gives the five surfaces (..., 5)."""
    xa, xb = above[:, None, :], below[None, :, :]
    d, z, depth, R, theta = transmitted_geometry(ground_z, xa, xb)
    T = surf(tg, R, theta, depth)
    rr = np.sqrt(d[..., 0] ** 2 + d[..., 1] ** 2 + (z + depth) ** 2)
    g = np.exp(-1j * (k_p * rr + k_m * depth)) / rr
    _, r_hat, p_hat, z_hat = frame(d, tg.r_max * 1e-12, np.array([1.0, 0.0]))
    t_rv, t_zh = (T[..., 4], T[..., 0]) if transposed else (T[..., 0], T[..., 4])
    D = (t_rv[..., None, None] * outer(r_hat, z_hat)
         + T[..., 2, None, None] * outer(r_hat, r_hat)
         - T[..., 3, None, None] * outer(p_hat, p_hat)
         + T[..., 1, None, None] * outer(z_hat, z_hat)
         + t_zh[..., None, None] * outer(z_hat, r_hat))
    ta = np.broadcast_to(t_above[:, None, :], d.shape)
    tb = np.broadcast_to(t_below[None, :, :], d.shape)
    out = g * (contract(tb, D, ta) if transposed else contract(ta, D, tb))

    def lo(x, start):
        m = np.fmin.reduce(x.ravel(), initial=start)
        return m if np.isfinite(m) else 0.0

    return (out, lo(R, np.inf), np.fmax.reduce(R.ravel(), initial=0.0),
            np.fmin.reduce(theta.ravel(), initial=HALF_PI),
            np.fmax.reduce(theta.ravel(), initial=0.0), lo(depth, np.inf),
            np.fmax.reduce(depth.ravel(), initial=0.0))
