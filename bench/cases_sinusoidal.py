"""Benchmark of the sinusoidal three-term basis field tensors against a
vectorised NumPy evaluation of the same closed forms: per (observer, source)
pair the axial geometry, the end factors, the constant current's int G ds
(asinh part plus the rule on the smooth remainder) and the end-value forms
of the sine and cosine currents, projected on the observer tangent (or
through the Fresnel dyad over a reflection-coefficient ground); for the
extended-kernel tensors the same with the extended or thin end terms of each
end and the radii ordered per pair.  The reference makes no BLAS call, so its
time does not depend on BLAS threads."""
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


def _setup_ek(M, N, Q, refl):
    a = _setup(M, N, Q, refl)
    rng = np.random.default_rng(1)
    # conductor radii about the observer radius; the wire's free ends thin,
    # a few junction-like ends marked 1
    a["src_a"] = rng.uniform(5e-4, 2e-3, N)
    a["ind1"] = rng.choice([0, 0, 0, 1], N).astype(np.int8)
    a["ind2"] = rng.choice([0, 0, 0, 1], N).astype(np.int8)
    a["ind1"][0] = a["ind2"][-1] = 2
    return a


def _axial(a, rows):
    """z, rho_vec, rho, td, rpf of the rows' pairs."""
    cm, tm = a["obs_centers"][rows], a["obs_tangents"][rows]
    cn, tn = a["src_centers"], a["src_tangents"]
    rv = cm[:, None, :] - cn[None, :, :]
    z = np.einsum("mnc,nc->mn", rv, tn)
    rho_v = rv - z[..., None] * tn
    rho = np.sqrt(np.einsum("mnc,mnc->mn", rho_v, rho_v) + a["a"] ** 2)
    td = np.einsum("mc,nc->mn", tm, tn)
    return z, rho_v, rho, td, np.einsum("mnc,mc->mn", rho_v, tm) / rho


def _numpy_rows(a, rows, refl):
    k, eta, t, w = a["k"], a["eta"], a["gl_t"], a["gl_w"]
    H = 0.5 * a["seg_h"]
    z, rho_v, rho, td, rpf = _axial(a, rows)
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
    return _project(a, rows, fields, td, rpf, rho_v, rho, refl)


def _ek_end(zz, r2, ext, rh, b, rhx, sw, k):
    """The six end values of one end, extended (ext) or thin."""
    r = np.sqrt(r2)
    kr = k * r
    gz = np.exp(-1j * kr) / r
    c1, c2 = 1 + 1j * kr, 3 - kr**2 + 3j * kr
    c3 = 15 - 6 * kr**2 + 1j * (15 * kr - kr**3)
    t1, t2 = b**2 * rh**2 / (4 * r2**2), b**2 / (2 * r2)
    g2l = (1 + t1 * c2) * gz
    gzr = gz / r2
    g2pl = -(c1 + t1 * c3) * gzr
    gzp_t = t2 * c2 * gzr
    g3l = g2pl + gzp_t
    g2p_s = c2 * (0.5 * b) * gzr / r2
    xx = (g2l - t2 * c1 * gz, g3l * zz,
          np.where(sw, -0.5 * b * c1 * gzr, g2l / rh),
          np.where(sw, g2p_s * zz, g2pl * zz / rh),
          np.where(sw, rh**2 * g2p_s - b * c1 * gzr, (g3l + gzp_t) * rh),
          -zz * c1 * gzr)
    gp = c1 * gz / r2
    thin = (gz, -gp * zz, gz / rhx, -gp * zz / rhx, -gp * rhx, 0 * gz)
    return [np.where(ext, x, t) for x, t in zip(xx, thin)]


def _numpy_rows_ek(a, rows, refl):
    k, eta, t, w = a["k"], a["eta"], a["gl_t"], a["gl_w"]
    H = 0.5 * a["seg_h"]
    z, rho_v, rhx, td, rpf = _axial(a, rows)
    sw = rhx < a["src_a"]
    rh, b = np.where(sw, a["src_a"], rhx), np.where(sw, rhx, a["src_a"])
    z2, z1 = H - z, -(z + H)
    ext1, ext2 = a["ind1"] != 2, a["ind2"] != 2
    e1 = _ek_end(z1, z1**2 + np.where(ext1, rh, rhx) ** 2, ext1, rh, b, rhx, sw, k)
    e2 = _ek_end(z2, z2**2 + np.where(ext2, rh, rhx) ** 2, ext2, rh, b, rhx, sw, k)
    (g1_1, g1p_1, g2_1, g2p_1, g3_1, gzp_1), (g1_2, g1p_2, g2_2, g2p_2, g3_2, gzp_2) = e1, e2
    con = eta / (4 * np.pi * k)
    ss, cs = np.sin(k * H), np.cos(k * H)
    ez_s = 1j * con * (k * cs * (g1_2 - g1_1) - ss * (g1p_1 + g1p_2))
    ez_o = -1j * con * (cs * (g1p_2 - g1p_1) + k * ss * (g1_1 + g1_2))
    er_s = -1j * con * (ss * (g2_1 + g2_2 + z1 * g2p_1 + z2 * g2p_2)
                        - k * cs * (z2 * g2_2 - z1 * g2_1))
    er_o = -1j * con * (k * ss * (z1 * g2_1 + z2 * g2_2)
                        + cs * (g2_2 - g2_1 + z2 * g2p_2 - z1 * g2p_1))
    er_c = 1j * con * (g3_2 - g3_1)
    dzq = z[..., None] - H[None, :, None] * t
    rq = np.sqrt(dzq**2 + rh[..., None] ** 2)
    reg = np.einsum("mnq,q->mn", (np.exp(-1j * k * rq) - 1) / rq, w)
    intG = np.arcsinh(z2 / rh) - np.arcsinh(z1 / rh) + H * reg
    bk2 = (k * b) ** 2 / 4
    ez_c = -1j * con * ((g1p_2 - g1p_1) + (1 - bk2) * k * k * intG - bk2 * (gzp_2 - gzp_1))
    fields = ((ez_c, er_c), (ez_s, er_s), (ez_o, er_o))
    return _project(a, rows, fields, td, rpf, rho_v, rhx, refl)


def _project(a, rows, fields, td, rpf, rho_v, rho, refl):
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


def numpy_tensor(a, refl, chunk=25, rows_fn=_numpy_rows):
    M, N = len(a["obs_centers"]), len(a["src_centers"])
    out = [np.empty((M, N), complex) for _ in range(3)]
    for m0 in range(0, M, chunk):
        rows = slice(m0, min(M, m0 + chunk))
        for o, r in zip(out, rows_fn(a, rows, refl)):
            o[rows] = r
    return out


def _case(M, N, Q, refl, ek=False):
    name = "sinusoidal_field_tensor" + ("_ek" if ek else "") + ("_refl" if refl else "")
    fn = getattr(acc, name)
    return Case(
        kernel=fn.__name__,
        size=f"M={M} N={N} Q={Q}",
        setup=lambda: (_setup_ek if ek else _setup)(M, N, Q, refl),
        numpy_ref=lambda a: numpy_tensor(a, refl, rows_fn=_numpy_rows_ek if ek else _numpy_rows),
        module=lambda a: fn(**a),
        n_inner=M * N,
        inner="pair",
        targets={"speedup_1": 5, "eff": 0.8},
    )


def cases():
    return [_case(500, 2000, 8, False), _case(500, 2000, 8, True),
            _case(500, 2000, 8, False, ek=True), _case(500, 2000, 8, True, ek=True)]
