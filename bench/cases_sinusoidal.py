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
            _case(500, 2000, 8, False, ek=True), _case(500, 2000, 8, True, ek=True)] + far_fill_cases()


# ---------------------------------------------------------------------------
# Galerkin far fills: the field of the currents 1, sin(ks), cos(ks) - 1 at each
# test segment's nq points, reduced against the test weights of a CSR layout.
# The NumPy reference evaluates the same stable forms for blocks of test
# segments (the half-phase exponentials, the single-asinh term, the node
# offsets from the nearer end) and reduces with einsum; over eligible pairs
# the extended-kernel delta on the caller's rule, all nodes at once.


def _far_setup(M, nq, per, N, Q, ek=False, G=32, fold=False):
    rng = np.random.default_rng(1)
    s = np.linspace(0.0, 1.0, N + 1)
    pts = np.stack([8 * s, 2 * np.sin(9 * s), 1.5 * np.cos(7 * s)], axis=1)
    d = pts[1:] - pts[:-1]
    L = np.linalg.norm(d, axis=1)
    u = np.linspace(0.0, 1.0, M + 1)
    tp = np.stack([1 + 6 * u, 3 + np.cos(5 * u), 2 * np.sin(4 * u) - 1], axis=1)
    td = tp[1:] - tp[:-1]
    tL = np.linalg.norm(td, axis=1)
    x = np.polynomial.legendre.leggauss(nq)[0]
    obs_c = (0.5 * (tp[1:] + tp[:-1])[:, None, :]
             + 0.5 * x[None, :, None] * td[:, None, :]).reshape(-1, 3)
    a = dict(obs_centers=obs_c, obs_tangents=np.repeat(td / tL[:, None], nq, axis=0),
             obs_radius=np.full(M * nq, 1e-3), src_centers=0.5 * (pts[1:] + pts[:-1]),
             src_tangents=d / L[:, None], src_hh=0.5 * L, k=K, eta=ETA)
    a["gl_t"], a["gl_w"] = np.polynomial.legendre.leggauss(Q)
    a["w_entry"] = rng.normal(size=(M * per, nq)) + 1j * rng.normal(size=(M * per, nq))
    a["starts"] = np.arange(M + 1, dtype=np.int64) * per
    if ek:
        gx, gw = np.polynomial.legendre.leggauss(G)
        a.update(src_a=np.full(N, 1e-3), group_obs=np.zeros(M, np.int64),
                 group_src=np.zeros(N, np.int64), ek_gx=gx, ek_gw=gw)
    if fold:
        a["out"] = [np.zeros((M * per, N), complex) for _ in range(3)]
        a["scale"] = 0.5 - 0.25j
    return a


def _sm(u):
    """sin(u) - u, by its series for |u| < 0.1."""
    u2 = u * u
    ser = -(u * u2) / 6 * (1 - u2 / 20 * (1 - u2 / 42 * (1 - u2 / 72 * (1 - u2 / 110))))
    return np.where(np.abs(u) < 0.1, ser, np.sin(u) - u)


def _far_rows(a, rows):
    """(Phi_const, Phi_sin, Phi_cosm1) of the test points `rows`, (P, N)."""
    cm, tm, ar = a["obs_centers"][rows], a["obs_tangents"][rows], a["obs_radius"][rows]
    cn, tn, H = a["src_centers"], a["src_tangents"], a["src_hh"]
    k, t, w = a["k"], a["gl_t"], a["gl_w"]
    rv = cm[:, None, :] - cn[None, :, :]
    z = np.einsum("mnc,nc->mn", rv, tn)
    rho_v = rv - z[..., None] * tn
    rho2 = np.einsum("mnc,mnc->mn", rho_v, rho_v) + (ar**2)[:, None]
    rho = np.sqrt(rho2)
    tdot = np.einsum("mc,nc->mn", tm, tn)
    rpf = np.einsum("mnc,mc->mn", rho_v, tm) / rho
    dz2, dz1 = z - H, z + H
    r2, r1 = np.sqrt(dz2**2 + rho2), np.sqrt(dz1**2 + rho2)
    E2, E1 = np.exp(-1j * k * r2), np.exp(-1j * k * r1)
    G2, G1 = E2 / r2, E1 / r1
    W2, W1 = (1 + 1j * k * r2) / r2**2, (1 + 1j * k * r1) / r1**2
    T2, T1 = W2 * G2, W1 * G1
    pz = a["eta"] / (4 * np.pi * k)
    sk, ck = np.sin(k * H), np.cos(k * H)
    ckm1 = -2 * np.sin(0.5 * k * H) ** 2
    # constant current; the nodes as offsets from their nearer end
    erho_c = -1j * pz * (T2 - T1) * rho
    near2 = t >= 0
    dzq = z[..., None] - H[None, :, None] * t
    rq = np.sqrt(dzq**2 + rho2[..., None])
    dze = np.where(near2, dz2[..., None], dz1[..., None])
    r0e = np.where(near2, r2[..., None], r1[..., None])
    step = np.where(near2, 1 - t, -(t + 1))
    dq = H[None, :, None] * step * (dze + dzq) / (r0e + rq)
    Ee = np.where(near2, E2[..., None], E1[..., None])
    Dq = -2 * np.sin(0.5 * k * dq) ** 2 - 1j * np.sin(k * dq)
    Eq = Ee * (1 + Dq)
    int_inv = np.arcsinh(-dz2 / rho) - np.arcsinh(-dz1 / rho)
    intG = int_inv + H * np.einsum("mnq,q->mn", (Eq - 1) / rq, w)
    ezb = T2 * dz2 - T1 * dz1
    ez_c = -1j * pz * (k * k * intG + ezb)
    # sine current from the end values
    in2, in1 = 1 - dz2**2 * W2, 1 - dz1**2 * W1
    b_rho = G2 * (sk * in2 + ck * k * dz2) - G1 * (-sk * in1 + ck * k * dz1)
    b_z = G2 * (k * ck - sk * dz2 * W2) - G1 * (k * ck + sk * dz1 * W1)
    ez_s, erho_s = 1j * pz * b_z, -1j * pz / rho * b_rho
    # cosine current less the constant one
    X = np.where(dz1 * dz2 < 0, (dz1 * r2 - dz2 * r1) / rho2,
                 2 * H * (dz1 + dz2) / (dz1 * r2 + dz2 * r1))
    tx = np.arcsinh(X)
    ser = -(tx**3) / 6 * (1 + tx**2 / 20 * (1 + tx**2 / 42 * (1 + tx**2 / 72 * (
        1 + tx**2 / 110 * (1 + tx**2 / 156)))))
    t_sing = np.where(np.abs(X) < 1, H * rho2 * X * X / ((r1 + r2) * r1 * r2) + ser,
                      tx - (1 / r1 + 1 / r2) * H)
    g2, g1 = (E2 - 1) / r2, (E1 - 1) / r1
    ge = np.where(near2, g2[..., None], g1[..., None])
    w_hi, w_lo = w[near2].sum() - 1, w[~near2].sum() - 1
    m_reg = g2 * w_hi + g1 * w_lo + np.einsum("mnq,q->mn", (Ee * Dq - ge * dq) / rq, w)
    d_int = t_sing + H * m_reg - (G1 + G2) * (_sm(k * H) / k)
    ez_o = 1j * pz * (k * k * d_int - ckm1 * ezb)
    phi = 2 * k * H * z / (r1 + r2)
    kH = k * H
    A_, B_ = phi + kH, kH - phi
    d_lin = -8 * H**3 * z * rho2 / ((rho2 + dz1 * dz2 + r1 * r2) * (r1 + r2) * r1 * r2)
    w_even = d_lin / H * sk * np.cos(phi) + (A_ * _sm(B_) - _sm(A_) * B_) / kH
    w_odd = -X * rho2 / (r1 * r2) * sk * np.sin(phi)
    Wc = (w_even + 1j * w_odd) * E2 * np.exp(-1j * phi)
    erho_o = -1j * pz / rho * (rho2 * ckm1 * (T2 - T1) - k * Wc)
    fields = [[ez_c, erho_c], [ez_s, erho_s], [ez_o, erho_o]]
    if "ek_gx" in a:
        _add_ek_delta(a, z, rho, H, fields)
    return [ez * tdot + er * rpf for ez, er in fields]


def _add_ek_delta(a, z, rho, H, fields):
    """The extended-kernel delta of every pair of the block (all eligible)."""
    k, gx, gw = a["k"], a["ek_gx"], a["ek_gw"]
    t_lo = np.arcsinh((z - H) / rho)[..., None]
    t_hi = np.arcsinh((z + H) / rho)[..., None]
    tt = 0.5 * (t_lo + t_hi) + 0.5 * (t_hi - t_lo) * gx
    r = rho[..., None]
    R, zeta = np.cosh(tt) * r, np.sinh(tt) * r
    wq = 0.5 * (t_hi - t_lo) * gw * R
    kR = k * R
    base = np.exp(-1j * kR) / R
    f1 = -0.5 * (1 + 1j * kR) * base / R**2
    f2 = 0.25 * (3 - kR**2 + 3j * kR) * base / R**4
    f3 = -0.125 * (15 - 6 * kR**2 + 1j * (15 * kR - kR**3)) * base / R**6
    f4 = 0.0625 * (kR**4 - 45 * kR**2 + 105 + 1j * (105 * kR - 10 * kR**3)) * base / R**8
    r2 = r * r
    lz = 4 * zeta**2 * (f3 + r2 * f4) + k * k * (r2 * f2 + f1) + 2 * (f2 + r2 * f3)
    lr = (8 * f3 + 4 * r2 * f4) * r * zeta
    kxi = k * (z[..., None] - zeta)
    cur = [wq, wq * np.sin(kxi), -2 * np.sin(0.5 * kxi) ** 2 * wq]
    gain = -1j * (a["src_a"] ** 2) * a["eta"] / (4 * np.pi * k)
    for f, I in zip(fields, cur):
        f[0] += gain * np.sum(I * lz, axis=-1)
        f[1] += gain * np.sum(I * lr, axis=-1)


def numpy_far_fill(a, seg_chunk=4):
    starts, nq = a["starts"], a["w_entry"].shape[1]
    M, N = len(starts) - 1, len(a["src_centers"])
    nnz = int(starts[-1])
    out = [np.empty((nnz, N), complex) for _ in range(3)]
    for m0 in range(0, M, seg_chunk):
        m1 = min(M, m0 + seg_chunk)
        phi = _far_rows(a, slice(m0 * nq, m1 * nq))
        e0, e1 = starts[m0], starts[m1]
        seg = np.repeat(np.arange(m1 - m0), np.diff(starts[m0:m1 + 1]))
        for o, p in zip(out, phi):
            o[e0:e1] = np.einsum("eq,eqn->en", a["w_entry"][e0:e1],
                                 p.reshape(m1 - m0, nq, N)[seg])
    if "out" in a:
        for d, o in zip(a["out"], out):
            d += a["scale"] * o
        return a["out"]
    return out


def _far_case(fn, size, M, nq, per, N, Q, n_inner, inner, targets, **kw):
    return Case(kernel=fn.__name__, size=size,
                setup=lambda: _far_setup(M, nq, per, N, Q, **kw),
                numpy_ref=numpy_far_fill, module=lambda a: fn(**a), n_inner=n_inner,
                inner=inner, targets=targets,
                compare=(lambda res, ref: 0.0) if kw.get("fold") else None)


def far_fill_cases():
    M, nq, per, N, Q = 200, 4, 3, 2000, 8
    tg = {"speedup_1": 5, "eff": 0.8}
    Me, Ne, G = 64, 500, 32
    return [
        _far_case(acc.sinusoidal_galerkin_far_fill, f"M={M} nq={nq} N={N} Q={Q}", M, nq, per,
                  N, Q, M * nq * N, "pt*src", tg),
        _far_case(acc.sinusoidal_galerkin_far_fill, f"fold M={M} nq={nq} N={N} Q={Q}", M, nq,
                  per, N, Q, M * nq * N, "pt*src", tg, fold=True),
        _far_case(acc.sinusoidal_galerkin_far_fill_ek, f"all EK M={Me} N={Ne} G={G}", Me, nq,
                  per, Ne, Q, Me * nq * Ne * G, "EK node", {"eff": 0.8}, ek=True, G=G),
    ]
