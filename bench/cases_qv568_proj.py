"""Benchmark of the below-ground and transmitted grid projections against
vectorised NumPy: gathered 4 x 4 stencils of every pair's region (below
ground) or 4 x 4 x 4 stencils over the rung ladder (transmitted), einsum with
the Lagrange weights, the two-leg factor and the field in the pair's frame.
The NumPy reference runs on the first N_REF rows only (its time is scaled to
the whole table) and is compared with those rows."""
import numpy as np

import brelkon._accelerators as acc
from cases_somm_grids import _lagrange, numpy_projection
from harness import Case, max_rel_diff

K_P = 2.3
K_M = 2.3 * np.sqrt(12.0 - 4.0j)
GZ = 0.0
TH_MIN = 0.02
HALF_PI = np.pi / 2
N_REF = 200


def _below_grid(seed=0, n_r=100, n_th=50):
    """Four region tables over R1 in [0, 12] and theta in [0, pi/2]."""
    rng = np.random.default_rng(seed)
    zones = [(0.0, 1.5), (0.0, 1.5), (1.4, 12.2), (1.4, 12.2)]
    r0 = np.array([z[0] for z in zones])
    dr = np.array([(z[1] - z[0]) / (n_r - 1) for z in zones])
    th0 = np.array([0.0, 0.55, 0.0, 0.55])
    dth = np.array([0.65, HALF_PI - 0.5, 0.65, HALF_PI - 0.5]) / (n_th - 1)
    vals = [rng.standard_normal((4, n_r, n_th)) + 1j * rng.standard_normal((4, n_r, n_th))
            for _ in range(4)]
    return dict(r1_max=12.0, r_break=1.5, th_split=0.6, r_near=0.0, reg_r0=r0, reg_dr=dr,
                reg_th0=th0, reg_dth=dth, reg_vals=vals)


def _stencil(f, n):
    i0 = np.clip(np.floor(f) - 1, 0, n - 4).astype(np.int64)
    return i0, _lagrange(f - i0)


def _below_lookup(a, obs, src, rho):
    """Clipped R1, lookup angle, region and two-leg factor of every pair of
    the below-ground grid of 4 tables."""
    gz = a["ground_z"]
    hh = (gz - obs[:, None, 2]) + (gz - src[None, :, 2])
    r1 = np.sqrt(hh * hh + rho * rho)
    th_raw = np.arctan2(hh, rho)
    theta = np.where(th_raw < a["th_min"], a["th_min"], np.minimum(th_raw, HALF_PI))
    r1c = np.minimum(r1, a["r1_max"])
    reg = np.where(r1c > a["r_break"], 2, 0) + (theta > a["th_split"])
    return r1c, theta, reg, np.exp(-1j * (a["k_p"] * rho + a["k_m"] * hh)) / r1


def numpy_below(a):
    return numpy_projection(a, rows=N_REF, lookup=_below_lookup)


def numpy_transmitted(a, rows=N_REF, chunk=10):
    above, t_above = a["above"][:rows], a["t_above"][:rows]
    below, t_below = a["below"], a["t_below"]
    gz, V = a["ground_z"], a["grid_vals"]
    n_zp, _, n_r, n_th = V.shape
    flat = V.reshape(n_zp, 5, -1).transpose(1, 0, 2).reshape(5, -1)  # [s, k * plane + i * n_th + j]
    k0, wz = _stencil((np.log(np.maximum(gz - below[:, 2], 1e-300)) - a["lnz0"]) / a["dlnz"], n_zp)
    four = np.arange(4)
    A, B = len(above), len(below)
    out = np.empty((A, B), complex)
    for a0 in range(0, A, chunk):
        a1 = min(A, a0 + chunk)
        dx = above[a0:a1, None, 0] - below[None, :, 0]
        dy = above[a0:a1, None, 1] - below[None, :, 1]
        z = above[a0:a1, None, 2] - gz
        depth = np.broadcast_to(gz - below[None, :, 2], dx.shape)
        rho = np.hypot(dx, dy)
        i0, wr = _stencil((np.log(np.maximum(np.hypot(rho, z), 1e-300)) - a["lnr0"]) / a["dlnr"],
                          n_r)
        j0, wt = _stencil((np.clip(np.arctan2(z, rho), 0.0, HALF_PI) - a["th0"]) / a["dth"], n_th)
        kk = np.broadcast_to(k0[None, :], dx.shape)
        idx = (((kk[..., None, None, None] + four[:, None, None]) * n_r
                + i0[..., None, None, None] + four[:, None]) * n_th
               + j0[..., None, None, None] + four)
        w = (np.broadcast_to(wz[None], dx.shape + (4,))[..., :, None, None]
             * wr[..., None, :, None] * wt[..., None, None, :])
        T = np.einsum("spk,pk->sp", flat[:, idx.reshape(-1, 64)], w.reshape(-1, 64))
        TrhoV, TzV, TrhoH, TphiH, TzH = (t.reshape(dx.shape) for t in T)
        if a["transposed"]:
            TrhoV, TzH = TzH, TrhoV
        rr = np.sqrt(rho * rho + (z + depth) ** 2)
        g_ = np.exp(-1j * (a["k_p"] * rr + a["k_m"] * depth)) / rr
        own = rho > a["r_max"] * 1e-12
        safe = np.where(own, rho, 1.0)
        dhx, dhy = np.where(own, dx / safe, 1.0), np.where(own, dy / safe, 0.0)
        ta, tb = t_above[a0:a1, None, :], t_below[None, :, :]
        to, ts = (tb, ta) if a["transposed"] else (ta, tb)
        cph = ts[..., 0] * dhx + ts[..., 1] * dhy
        sph = ts[..., 0] * dhy - ts[..., 1] * dhx
        e_rho = g_ * (TrhoV * ts[..., 2] + TrhoH * cph)
        e_z = g_ * (TzV * ts[..., 2] + TzH * cph)
        e_phi = g_ * (TphiH * sph)
        out[a0:a1] = (to[..., 0] * (e_rho * dhx - e_phi * dhy)
                      + to[..., 1] * (e_rho * dhy + e_phi * dhx) + to[..., 2] * e_z)
    return out


def _below_case(M, S):
    def setup():
        rng = np.random.default_rng(1)
        obs = rng.uniform(-3.0, 3.0, (M, 3))
        src = rng.uniform(-3.0, 3.0, (S, 3))
        obs[:, 2] = -rng.uniform(0.05, 2.0, M)
        src[:, 2] = -rng.uniform(0.05, 2.0, S)
        return dict(obs=obs, t_obs=rng.standard_normal((M, 3)), src=src,
                    t_src=rng.standard_normal((S, 3)), ground_z=GZ, k_p=K_P, k_m=K_M,
                    th_min=TH_MIN, **_below_grid())

    return Case(
        kernel="remainder_field_proj_batch_below",
        size=f"M=S={M} 4 tables",
        setup=setup,
        numpy_ref=numpy_below,
        module=lambda a: acc.remainder_field_proj_batch_below(**a),
        n_inner=M * S,
        inner="pair",
        numpy_calls=N_REF / M,
        compare=lambda res, ref: max_rel_diff(res[0][:N_REF], ref),
        targets={"speedup_1": 10, "eff": 0.8},
    )


def _transmitted_case(A, B, n_zp, transposed):
    def setup():
        rng = np.random.default_rng(2)
        above = rng.uniform(-3.0, 3.0, (A, 3))
        below = rng.uniform(-3.0, 3.0, (B, 3))
        above[:, 2] = rng.uniform(0.05, 2.0, A)
        below[:, 2] = -rng.uniform(0.05, 2.0, B)
        n_r, n_th = 60, 40
        vals = (rng.standard_normal((n_zp, 5, n_r, n_th))
                + 1j * rng.standard_normal((n_zp, 5, n_r, n_th)))
        return dict(above=above, t_above=rng.standard_normal((A, 3)), below=below,
                    t_below=rng.standard_normal((B, 3)), ground_z=GZ, k_p=K_P, k_m=K_M,
                    transposed=transposed, lnr0=np.log(0.04), dlnr=np.log(250.0) / (n_r - 1),
                    th0=0.0, dth=HALF_PI / (n_th - 1), lnz0=np.log(0.04),
                    dlnz=np.log(60.0) / (n_zp - 1), r_max=10.0, grid_vals=vals)

    return Case(
        kernel="transmitted_field_proj_batch",
        size=f"A=B={A} {n_zp} rungs{' T' if transposed else ''}",
        setup=setup,
        numpy_ref=numpy_transmitted,
        module=lambda a: acc.transmitted_field_proj_batch(**a),
        n_inner=A * B,
        inner="pair",
        numpy_calls=N_REF / A,
        compare=lambda res, ref: max_rel_diff(res[0][:N_REF], ref),
        targets={"speedup_1": 20, "eff": 0.8},
    )


def cases():
    return [_below_case(2000, 2000), _transmitted_case(2000, 2000, 12, False)]
