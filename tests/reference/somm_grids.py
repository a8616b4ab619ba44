"""Plain NumPy references for the above-ground remainder grids.

The caller tabulates four remainder surfaces (IrhoV, IzV, IrhoH, IphiH) on
region lattices in (R1, theta): R1 is the distance from the observer to the
source's image below the ground plane z = ground_z, theta the elevation of
that image ray.  For an (observer, source) pair with tangents t_o, t_s the
projected remainder is

    t_o . G . t_s,   G = g * [ IrhoV (rho zT - z rhoT) + IrhoH rho rhoT
                               - IphiH phi phiT + IzV z zT ],

g = exp(-jk R1)/R1 with the true R1, the surfaces interpolated by the
tensor-product cubic Lagrange stencil of four lattice points per axis (the
stencil clamped to the table, R1 clipped to r1_max, theta clamped to
[0, pi/2]), and (rho, phi, z) the unit vectors of the pair's horizontal
offset (the source tangent's own horizontal direction when the offset is
below r1_max * 1e-12).  The fused B-spline block folds these values at
quadrature-node pairs into polynomial moments per segment pair and contracts
them with the basis coefficients.

Written as vector algebra over whole arrays of pairs, independently of the
native per-pair arithmetic.
"""
from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

HALF_PI = np.pi / 2


@dataclass
class Grid:
    """Region tables, lattices and zone limits of a remainder grid."""
    r1_max: float
    r_break: float
    th_split: float
    r_near: float
    r0: np.ndarray
    dr: np.ndarray
    th0: np.ndarray
    dth: np.ndarray
    vals: list = field(default_factory=list)

    def kwargs(self):
        """The grid arguments of the module functions."""
        return dict(r1_max=self.r1_max, r_break=self.r_break, th_split=self.th_split,
                    r_near=self.r_near, reg_r0=self.r0, reg_dr=self.dr, reg_th0=self.th0,
                    reg_dth=self.dth, reg_vals=self.vals)


def lagrange_weights(u):
    """Weights of the cubic through the nodes 0, 1, 2, 3, at u (new last axis)."""
    u = np.asarray(u, float)
    w = np.ones(u.shape + (4,))
    for i in range(4):
        for m in range(4):
            if m != i:
                w[..., i] *= (u - m) / (i - m)
    return w


def regions(grid, r1c, theta):
    """Region index of each lookup: near, middle and (6 tables) far zone,
    the odd region above th_split."""
    six = len(grid.vals) == 6
    r_near = grid.r_near if six else grid.r1_max
    zone = np.where(r1c <= grid.r_break, 0, np.where((r1c <= r_near) | (not six), 2, 4))
    return zone + (theta > grid.th_split)


def surfaces(grid, r1c, theta, region_rule=regions):
    """The four surfaces of each lookup's region at (r1c, theta): (..., 4).
    `region_rule(grid, r1c, theta)` gives the region of each lookup."""
    r1c, theta = np.broadcast_arrays(np.asarray(r1c, float), np.asarray(theta, float))
    reg = region_rule(grid, r1c, theta)
    out = np.zeros(r1c.shape + (4,), complex)
    four = np.arange(4)
    for g, V in enumerate(grid.vals):
        sel = reg == g
        if not sel.any():
            continue
        fr = (r1c[sel] - grid.r0[g]) / grid.dr[g]
        ft = (theta[sel] - grid.th0[g]) / grid.dth[g]
        i0 = np.clip(np.floor(fr) - 1, 0, V.shape[1] - 4).astype(int)
        j0 = np.clip(np.floor(ft) - 1, 0, V.shape[2] - 4).astype(int)
        wr = lagrange_weights(fr - i0)
        wt = lagrange_weights(ft - j0)
        ii = (i0[:, None] + four)[:, :, None]
        jj = (j0[:, None] + four)[:, None, :]
        out[sel] = np.einsum("spij,pi,pj->ps", V[:, ii, jj], wr, wt)
    return out


def horizontal_direction(t):
    """Unit horizontal direction of tangents t (..., 3); (1, 0) for a
    horizontal length at or below 1e-12."""
    t = np.asarray(t, float)
    th = np.hypot(t[..., 0], t[..., 1])
    ok = th > 1e-12
    safe = np.where(ok, th, 1.0)
    return np.stack([np.where(ok, t[..., 0] / safe, 1.0), np.where(ok, t[..., 1] / safe, 0.0)],
                    axis=-1)


def pair_values(grid, ground_z, k, xo, to, xs, ts, surf=surfaces):
    """Projected remainder t_o . G . t_s of broadcasting arrays of observer
    points xo, tangents to, source points xs, tangents ts (each (..., 3)).
    `surf(grid, r1c, theta)` gives the four surfaces at the lookups."""
    xo, to, xs, ts = (np.asarray(a, float) for a in (xo, to, xs, ts))
    d = xo - xs
    rho = np.hypot(d[..., 0], d[..., 1])
    hh = (xo[..., 2] - ground_z) + (xs[..., 2] - ground_z)
    r1 = np.sqrt(rho ** 2 + hh ** 2)
    theta = np.clip(np.arctan2(hh, rho), 0.0, HALF_PI)
    I = surf(grid, np.minimum(r1, grid.r1_max), theta)
    g = np.exp(-1j * k * r1) / r1

    tiny = grid.r1_max * 1e-12
    own = rho > tiny
    safe = np.where(own, rho, 1.0)[..., None]
    rhat = np.where(own[..., None], d[..., :2] / safe, horizontal_direction(ts))
    phat = np.stack([-rhat[..., 1], rhat[..., 0]], axis=-1)
    o_r = (to[..., :2] * rhat).sum(-1)
    o_p = (to[..., :2] * phat).sum(-1)
    s_r = (ts[..., :2] * rhat).sum(-1)
    s_p = (ts[..., :2] * phat).sum(-1)
    o_z, s_z = to[..., 2], ts[..., 2]
    return g * (I[..., 0] * (o_r * s_z - o_z * s_r) + I[..., 2] * o_r * s_r
                - I[..., 3] * o_p * s_p + I[..., 1] * o_z * s_z)


def projection(grid, ground_z, k, obs, t_obs, src, t_src, surf=surfaces):
    """The (M, S) table of every observer against every source."""
    return pair_values(grid, ground_z, k, obs[:, None, :], t_obs[:, None, :], src[None, :, :],
                       t_src[None, :, :], surf)


def block(grid, ground_z, k, obs_nodes, obs_tang, W_obs, src_nodes, src_tang, W_src, loc_I, pI,
          loc_J, pJ):
    """The fused B-spline remainder block by brute force: every node pair's
    value, the moments M[p, P, i, j] by einsum, then every wing pair of every
    basis pair; wings on observer segments outside [0, nsI) add nothing."""
    F = pair_values(grid, ground_z, k, obs_nodes[:, :, None, None, :],
                    obs_tang[:, None, None, None, :], src_nodes[None, None, :, :, :],
                    src_tang[None, None, :, None, :])
    Mom = np.einsum("pia,Pjb,iajb->pPij", W_obs, W_src, F)
    nsI = obs_nodes.shape[0]
    nI, nJ = loc_I.shape[0], loc_J.shape[0]
    Q = np.zeros((nI, nJ), complex)
    for a in range(loc_I.shape[1]):
        valid = (loc_I[:, a] >= 0) & (loc_I[:, a] < nsI)
        si = np.where(valid, loc_I[:, a], 0)
        ca = pI[:nI, a, :] * valid[:, None]
        for b in range(loc_J.shape[1]):
            Mab = Mom[:, :, si][:, :, :, loc_J[:, b]]
            Q += np.einsum("mp,pPmn,nP->mn", ca, Mab, pJ[:nJ, b, :])
    return Q
