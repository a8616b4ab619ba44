"""Benchmark of the sinusoidal three-term basis field tensors against a
vectorised NumPy evaluation of the same closed forms: per (observer, source)
pair the axial geometry, the end factors, the constant current's int G ds
(asinh part plus the rule on the smooth remainder) and the end-value forms
of the sine and cosine currents, projected on the observer tangent (or
through the Fresnel dyad over a reflection-coefficient ground).  The
reference makes no BLAS call, so its time does not depend on BLAS threads."""
import numpy as np

import brelkon._accelerators as acc
from harness import Case

ETA = 376.730313668
K = 2 * np.pi


def _setup(M, N, Q, refl):
    rng = np.random.default_rng(0)
    # a wire of N segments winding through a box of about ten wavelengths,
    # observers at points of another
    s = np.linspace(0.0, 1.0, N + 1)
    pts = np.stack([8 * s, 2 * np.sin(9 * s), 1.5 * np.cos(7 * s)], axis=1)
    d = pts[1:] - pts[:-1]
    seg_h = np.linalg.norm(d, axis=1)
    a = dict(obs_centers=rng.uniform(-1, 9, (M, 3)),
             obs_tangents=rng.normal(size=(M, 3)),
             src_centers=0.5 * (pts[1:] + pts[:-1]), src_tangents=d / seg_h[:, None],
             seg_h=seg_h, a=1e-3, k=K, eta=ETA)
    a["obs_tangents"] /= np.linalg.norm(a["obs_tangents"], axis=1)[:, None]
    a["gl_t"], a["gl_w"] = np.polynomial.legendre.leggauss(Q)
    if refl:
        a["src_centers"] = a["src_centers"] * [1, 1, -1] - [0, 0, 2]
        a["src_tangents"] = a["src_tangents"] * [-1, -1, 1]
        ang = rng.uniform(0, 2 * np.pi, (M, N))
        a.update(cos_th=rng.uniform(0.1, 1, (M, N)), px=np.cos(ang), py=np.sin(ang),
                 tm_p=rng.uniform(-1, 1, (M, N)), tn_p=rng.uniform(-1, 1, (M, N)),
                 eps_t=15 - 4j)
    return a


def _numpy_rows(a, rows, refl):
    cm, tm = a["obs_centers"][rows], a["obs_tangents"][rows]
    cn, tn = a["src_centers"], a["src_tangents"]
    k, eta, t, w = a["k"], a["eta"], a["gl_t"], a["gl_w"]
    H = 0.5 * a["seg_h"]
    rv = cm[:, None, :] - cn[None, :, :]
    z = np.einsum("mnc,nc->mn", rv, tn)
    rho_v = rv - z[..., None] * tn
    rho = np.sqrt(np.einsum("mnc,mnc->mn", rho_v, rho_v) + a["a"] ** 2)
    td = np.einsum("mc,nc->mn", tm, tn)
    rpf = np.einsum("mnc,mc->mn", rho_v, tm) / rho
    dz2, dz1 = z - H, z + H
    r2, r1 = np.sqrt(dz2**2 + rho**2), np.sqrt(dz1**2 + rho**2)
    G2, G1 = np.exp(-1j * k * r2) / r2, np.exp(-1j * k * r1) / r1
    W2, W1 = (1 + 1j * k * r2) / r2**2, (1 + 1j * k * r1) / r1**2
    T2, T1 = W2 * G2, W1 * G1
    in2, in1 = 1 - dz2**2 * W2, 1 - dz1**2 * W1
    pz = eta / (4 * np.pi * k)
    # constant current
    erho_c = -1j * pz * (T2 - T1) * rho
    dzq = z[..., None] - H[None, :, None] * t
    rq = np.sqrt(dzq**2 + rho[..., None] ** 2)
    reg = np.einsum("mnq,q->mn", (np.exp(-1j * k * rq) - 1) / rq, w)
    intG = np.arcsinh(-dz2 / rho) - np.arcsinh(-dz1 / rho) + H * reg
    ez_c = -1j * pz * (T2 * dz2 - T1 * dz1 + k * k * intG)
    # sine and cosine currents from the end values
    sk, ck = np.sin(k * H), np.cos(k * H)

    def ends(u2, v2, u1, v1):
        b_rho = G2 * (u2 * in2 + v2 * k * dz2) - G1 * (u1 * in1 + v1 * k * dz1)
        b_z = G2 * (k * v2 - u2 * dz2 * W2) - G1 * (k * v1 - u1 * dz1 * W1)
        return 1j * pz * b_z, -1j * pz / rho * b_rho

    ez_s, erho_s = ends(sk, ck, -sk, ck)
    ez_o, erho_o = ends(ck, -sk, ck, sk)
    fields = ((ez_c, erho_c), (ez_s, erho_s), (ez_o, erho_o))
    if not refl:
        return [ez * td + er * rpf for ez, er in fields]
    ct = a["cos_th"][rows]
    root = np.sqrt(a["eps_t"] - (1 - ct**2))
    rv_ = (a["eps_t"] * ct - root) / (a["eps_t"] * ct + root)
    rh_ = (ct - root) / (ct + root)
    rp = (rho_v[..., 0] * a["px"][rows] + rho_v[..., 1] * a["py"][rows]) / rho
    return [rv_ * (ez * td + er * rpf) - (rv_ + rh_) * a["tm_p"][rows] * (ez * a["tn_p"][rows]
                                                                        + er * rp)
            for ez, er in fields]


def numpy_tensor(a, refl, chunk=25):
    M, N = len(a["obs_centers"]), len(a["src_centers"])
    out = [np.empty((M, N), complex) for _ in range(3)]
    for m0 in range(0, M, chunk):
        rows = slice(m0, min(M, m0 + chunk))
        for o, r in zip(out, _numpy_rows(a, rows, refl)):
            o[rows] = r
    return out


def _case(M, N, Q, refl):
    fn = acc.sinusoidal_field_tensor_refl if refl else acc.sinusoidal_field_tensor
    return Case(
        kernel=fn.__name__,
        size=f"M={M} N={N} Q={Q}",
        setup=lambda: _setup(M, N, Q, refl),
        numpy_ref=lambda a: numpy_tensor(a, refl),
        module=lambda a: fn(**a),
        n_inner=M * N,
        inner="pair",
        targets={"speedup_1": 5, "eff": 0.8},
    )


def cases():
    return [_case(500, 2000, 8, False), _case(500, 2000, 8, True)]
