"""Benchmark of the above-ground remainder grids against vectorised NumPy:
the pair projection (gathered 4 x 4 stencils of every pair's region, einsum
with the Lagrange weights, the field in the pair's frame), and the fused
B-spline block (the same projection of every quadrature-node pair, moments by
einsum, then the basis contraction wing pair by wing pair)."""
import numpy as np

import brelkon._accelerators as acc
from harness import Case

K = 2.3
GZ = 0.0
HALF_PI = np.pi / 2


def _grid(seed=0, n_r=100, n_th=50):
    """Six region tables over R1 in [0, 12] and theta in [0, pi/2]."""
    rng = np.random.default_rng(seed)
    zones = [(0.0, 1.5), (0.0, 1.5), (1.4, 4.0), (1.4, 4.0), (3.9, 12.2), (3.9, 12.2)]
    r0 = np.array([z[0] for z in zones])
    dr = np.array([(z[1] - z[0]) / (n_r - 1) for z in zones])
    th0 = np.array([0.0, 0.55, 0.0, 0.55, 0.0, 0.55])
    dth = np.array([0.65, HALF_PI - 0.5, 0.65, HALF_PI - 0.5, 0.65, HALF_PI - 0.5]) / (n_th - 1)
    vals = [rng.standard_normal((4, n_r, n_th)) + 1j * rng.standard_normal((4, n_r, n_th))
            for _ in range(6)]
    return dict(r1_max=12.0, r_break=1.5, th_split=0.6, r_near=4.0, reg_r0=r0, reg_dr=dr,
                reg_th0=th0, reg_dth=dth, reg_vals=vals)


def _lagrange(u):
    return np.stack([-(u - 1) * (u - 2) * (u - 3) / 6, u * (u - 2) * (u - 3) / 2,
                     -u * (u - 1) * (u - 3) / 2, u * (u - 1) * (u - 2) / 6], axis=-1)


def _split(t):
    th = np.hypot(t[:, 0], t[:, 1])
    ok = th > 1e-12
    s = np.where(ok, th, 1.0)
    return np.where(ok, t[:, 0] / s, 1.0), np.where(ok, t[:, 1] / s, 0.0), th, t[:, 2]


def _above_lookup(a, obs, src, rho):
    """Clipped R1, lookup angle, region and divided-out factor of every pair
    of the above-ground grid (observer rows obs, all sources)."""
    gz = a["ground_z"]
    hh = (obs[:, None, 2] - gz) + (src[None, :, 2] - gz)
    r1 = np.sqrt(hh * hh + rho * rho)
    theta = np.clip(np.arctan2(hh, rho), 0.0, HALF_PI)
    r1c = np.minimum(r1, a["r1_max"])
    reg = (np.where(r1c <= a["r_break"], 0, np.where(r1c <= a["r_near"], 2, 4))
           + (theta > a["th_split"]))
    return r1c, theta, reg, np.exp(-1j * a["k"] * r1) / r1


def numpy_projection(a, chunk=50, rows=None, lookup=_above_lookup):
    """The (rows, S) table of the first `rows` observers (all by default);
    `lookup` gives each pair's clipped R1, angle, region and factor."""
    obs, t_obs, src, t_src = a["obs"][:rows], a["t_obs"][:rows], a["src"], a["t_src"]
    vals = [v.reshape(4, -1) for v in a["reg_vals"]]
    n_th = [v.shape[2] for v in a["reg_vals"]]
    n_r = [v.shape[1] for v in a["reg_vals"]]
    r0, dr, th0, dth = a["reg_r0"], a["reg_dr"], a["reg_th0"], a["reg_dth"]
    ux, uy, th_s, tz_s = _split(t_src)
    M, S = len(obs), len(src)
    out = np.empty((M, S), complex)
    four = np.arange(4)
    for m0 in range(0, M, chunk):
        m1 = min(M, m0 + chunk)
        dx = obs[m0:m1, None, 0] - src[None, :, 0]
        dy = obs[m0:m1, None, 1] - src[None, :, 1]
        rho = np.hypot(dx, dy)
        r1c, theta, reg, g_ = lookup(a, obs[m0:m1], src, rho)
        reg = reg.ravel()
        surf = np.empty((4, reg.size), complex)
        r1f, thf = r1c.ravel(), theta.ravel()
        for g in range(len(vals)):
            sel = np.flatnonzero(reg == g)
            if sel.size == 0:
                continue
            fr = (r1f[sel] - r0[g]) / dr[g]
            ft = (thf[sel] - th0[g]) / dth[g]
            i0 = np.clip(np.floor(fr) - 1, 0, n_r[g] - 4).astype(np.int64)
            j0 = np.clip(np.floor(ft) - 1, 0, n_th[g] - 4).astype(np.int64)
            w = _lagrange(fr - i0)[:, :, None] * _lagrange(ft - j0)[:, None, :]
            idx = (i0[:, None, None] + four[:, None]) * n_th[g] + j0[:, None, None] + four
            surf[:, sel] = np.einsum("spk,pk->sp", vals[g][:, idx.reshape(-1, 16)],
                                     w.reshape(-1, 16))
        IrhoV, IzV, IrhoH, IphiH = (s.reshape(rho.shape) for s in surf)
        own = rho > a["r1_max"] * 1e-12
        safe = np.where(own, rho, 1.0)
        dhx = np.where(own, dx / safe, ux)
        dhy = np.where(own, dy / safe, uy)
        hc = th_s * (dhx * ux + dhy * uy)
        hs = th_s * (ux * dhy - uy * dhx)
        e_rho = g_ * (IrhoV * tz_s + IrhoH * hc)
        e_phi = g_ * (IphiH * hs)
        e_z = g_ * (IzV * tz_s - IrhoV * hc)
        to = t_obs[m0:m1, None, :]
        out[m0:m1] = (to[..., 0] * (e_rho * dhx - e_phi * dhy)
                      + to[..., 1] * (e_rho * dhy + e_phi * dhx) + to[..., 2] * e_z)
    return out


def _projection_case(M, S):
    def setup():
        rng = np.random.default_rng(1)
        obs = rng.uniform(-3.0, 3.0, (M, 3))
        src = rng.uniform(-3.0, 3.0, (S, 3))
        obs[:, 2] = rng.uniform(0.05, 2.0, M)
        src[:, 2] = rng.uniform(0.05, 2.0, S)
        return dict(obs=obs, t_obs=rng.standard_normal((M, 3)), src=src,
                    t_src=rng.standard_normal((S, 3)), ground_z=GZ, k=K, **_grid())

    return Case(
        kernel="remainder_field_proj_batch",
        size=f"M=S={M} 6 tables",
        setup=setup,
        numpy_ref=numpy_projection,
        module=lambda a: acc.remainder_field_proj_batch(**a),
        n_inner=M * S,
        inner="pair",
        targets={"speedup_1": 6, "eff": 0.8},
    )


def _wire(n_seg, q, d1, origin, phase):
    """A winding wire of n_seg segments above the ground, q Gauss nodes per
    segment, its weight tables and consecutive-segment bases."""
    s = np.linspace(0.0, 1.0, n_seg + 1)
    pts = np.stack([4 * s - 2, 1.5 * np.sin(5 * s + phase), 0.8 + 0.5 * np.cos(3 * s + phase)],
                   axis=1) + origin
    segl, segr = pts[:-1], pts[1:]
    h = np.linalg.norm(segr - segl, axis=1)
    x, w = np.polynomial.legendre.leggauss(q)
    t = 0.5 * (x + 1)
    nodes = segl[:, None, :] + t[None, :, None] * (segr - segl)[:, None, :]
    u = t[None, :] * h[:, None]
    W = np.stack([0.5 * w[None, :] * h[:, None] * u ** p for p in range(d1)])
    n_basis = n_seg - d1 + 1
    loc = (np.arange(n_basis)[:, None] + np.arange(d1)[None, :]).astype(np.int64)
    rng = np.random.default_rng(n_seg + q)
    polys = rng.standard_normal((n_basis, d1, d1)) / h.mean() ** np.arange(d1)
    return nodes, (segr - segl) / h[:, None], W, loc, polys


def numpy_block(a):
    nsI, q = a["obs_nodes"].shape[:2]
    nsJ = a["src_nodes"].shape[0]
    grid = {k: a[k] for k in ("r1_max", "r_break", "th_split", "r_near", "reg_r0", "reg_dr",
                              "reg_th0", "reg_dth", "reg_vals")}
    F = numpy_projection(dict(obs=a["obs_nodes"].reshape(-1, 3),
                              t_obs=np.repeat(a["obs_tang"], q, axis=0),
                              src=a["src_nodes"].reshape(-1, 3),
                              t_src=np.repeat(a["src_tang"], q, axis=0),
                              ground_z=a["ground_z"], k=a["k"], **grid))
    Mom = np.einsum("pia,iajb,Pjb->pPij", a["W_obs"], F.reshape(nsI, q, nsJ, q), a["W_src"],
                    optimize=True)
    loc_I, loc_J, pI, pJ = a["loc_I"], a["loc_J"], a["pI"], a["pJ"]
    Q = np.zeros((len(loc_I), len(loc_J)), complex)
    for ai in range(loc_I.shape[1]):
        for bi in range(loc_J.shape[1]):
            Mab = Mom[:, :, loc_I[:, ai]][:, :, :, loc_J[:, bi]]
            Q += np.einsum("mp,pPmn,nP->mn", pI[:, ai], Mab, pJ[:, bi], optimize=True)
    return Q


def _block_case(n_seg, q, d1, max_jf_bytes):
    def setup():
        nI, tI, WI, lI, pI = _wire(n_seg, q, d1, [0.0, 0.0, 0.0], 0.0)
        nJ, tJ, WJ, lJ, pJ = _wire(n_seg, q, d1, [0.3, 0.4, 0.2], 1.0)
        return dict(obs_nodes=nI, obs_tang=tI, W_obs=WI, src_nodes=nJ, src_tang=tJ, W_src=WJ,
                    loc_I=lI, pI=pI, loc_J=lJ, pJ=pJ, ground_z=GZ, k=K, **_grid(2))

    budget = f"{max_jf_bytes >> 20} MiB" if max_jf_bytes else "default"
    return Case(
        kernel="sommerfeld_remainder_bspline_Q",
        size=f"nsI=nsJ={n_seg} q={q} d1={d1} {budget}",
        setup=setup,
        numpy_ref=numpy_block,
        module=lambda a: acc.sommerfeld_remainder_bspline_Q(**a, max_jf_bytes=max_jf_bytes),
        n_inner=(n_seg * q) ** 2,
        inner="node pair",
        targets={"speedup_1": 5, "eff": 0.8},
    )


def cases():
    return [_projection_case(2000, 2000), _block_case(400, 4, 3, 0),
            _block_case(400, 4, 3, 4 << 20)]
