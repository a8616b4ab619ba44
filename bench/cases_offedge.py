"""Benchmark of the fused off-edge block against a vectorised NumPy evaluation
of the same block: per wing pair, the Green's function at every quadrature
sub-pair of a chunk of row bases against all column bases, contracted with
the weighted wing values and derivatives at the nodes."""
import os
import sys

import numpy as np

import brelkon._accelerators as acc
from harness import Case

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from reference.moments import coaxial_factor  # noqa: E402
from reference.offedge import fresnel_weights  # noqa: E402

OMEGA = 2 * np.pi * 3e8
EPS = 8.854187817e-12
MU = 4e-7 * np.pi
K = OMEGA * np.sqrt(EPS * MU)


def _wire(n_seg, origin, phase):
    """A gently winding wire of n_seg segments of about 2 mm."""
    s = np.linspace(0.0, 1.0, n_seg + 1)
    pts = np.stack([s, 0.05 * np.sin(6 * s + phase), 0.03 * np.cos(4 * s + phase)], axis=1)
    pts += origin
    segl, segr = pts[:-1].copy(), pts[1:].copy()
    tan = (segr - segl) / np.linalg.norm(segr - segl, axis=1)[:, None]
    return segl, segr, tan


def _side(n_basis, D, origin, phase, seed):
    rng = np.random.default_rng(seed)
    segl, segr, tan = _wire(n_basis + D, origin, phase)
    supp = (np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]).astype(np.int64)
    h = np.linalg.norm(segr - segl, axis=1).mean()
    polys = rng.standard_normal((n_basis, D + 1, D + 1)) / h ** np.arange(D + 1)
    return supp, polys, segl, segr, tan


def _wing_nodes(supp, polys, segl, segr, t, w):
    L = np.linalg.norm(segr - segl, axis=1)[supp]
    u = L[..., None] * t
    f = np.zeros_like(u)
    df = np.zeros_like(u)
    for p in range(polys.shape[2] - 1, -1, -1):   # Horner, value and derivative
        df = df * u + f
        f = f * u + polys[:, :, p, None]
    wq = L[..., None] * w
    x = segl[supp][:, :, None, :] * (1 - t)[:, None] + segr[supp][:, :, None, :] * t[:, None]
    return x, wq * f, wq * df


def numpy_block(a, chunk=16):
    """The block for the arguments `a` of any of the four functions: Fresnel
    weights when `eps_t` is given, the coaxial factor on the segment pairs
    whose labels are equal and non-negative when `group_I` is."""
    t, w = a["gl_t"], a["gl_w"]
    refl = "eps_t" in a
    if refl:
        wA, wPhi = fresnel_weights(a["segl_I"], a["segr_I"], a["tan_I"], a["segl_J"],
                                   a["segr_J"], a["tan_J"], a["eps_t"], a["phi_c0"], a["phi_c1"])
    if "group_I" in a:
        gI, gJ = a["group_I"], a["group_J"]
        eligible = (gI[:, None] == gJ[None, :]) & (gI[:, None] >= 0)
    xI, fI, dI = _wing_nodes(a["supp_I"], a["polys_I"], a["segl_I"], a["segr_I"], t, w)
    xJ, fJ, dJ = _wing_nodes(a["supp_J"], a["polys_J"], a["segl_J"], a["segr_J"], t, w)
    tI = a["tan_I"][a["supp_I"]]
    tJ = a["tan_J"][a["supp_J"]]
    nI, NM, Q = fI.shape
    nJ = fJ.shape[0]
    k, a2 = a["k"], a["a_squared"]
    c4 = 1.0 / (4 * np.pi)
    Z = np.empty((nI, nJ), complex)

    def contract(f1, G, f2):
        return np.einsum("mq,mnqr,nr->mn", f1, G, f2)

    for m0 in range(0, nI, chunk):
        m1 = min(nI, m0 + chunk)
        zA = np.zeros((m1 - m0, nJ), complex)
        zP = np.zeros_like(zA)
        for ai in range(NM):
            xi = xI[m0:m1, ai]
            for bi in range(NM):
                xj = xJ[:, bi]
                d2 = np.full((m1 - m0, nJ, Q, Q), a2)
                for c in range(3):
                    dc = xi[:, None, :, None, c] - xj[None, :, None, :, c]
                    dc *= dc
                    d2 += dc
                R = np.sqrt(d2, out=d2)
                R_ek = R.copy() if "group_I" in a else None
                g = c4 / R
                kR = np.multiply(R, k, out=R)
                Gr = np.cos(kR)
                Gr *= g
                Gi = np.sin(kR, out=kR)
                Gi *= g
                sm = a["supp_I"][m0:m1, ai][:, None]
                sn = a["supp_J"][:, bi][None, :]
                if "group_I" in a:
                    # G = Gr - j Gi times the coaxial factor on eligible pairs
                    el = eligible[sm, sn][..., None, None]
                    fac = np.where(el, coaxial_factor(R_ek, k, a["a_ek"]), 1.0)
                    Gr, Gi = Gr * fac.real + Gi * fac.imag, Gi * fac.real - Gr * fac.imag
                fa, fb, da, db = fI[m0:m1, ai], fJ[:, bi], dI[m0:m1, ai], dJ[:, bi]
                iA = contract(fa, Gr, fb) - 1j * contract(fa, Gi, fb)
                iP = contract(da, Gr, db) - 1j * contract(da, Gi, db)
                if refl:
                    zA += wA[sm, sn] * iA
                    zP += wPhi[sm, sn] * iP
                else:
                    zA += (tI[m0:m1, ai] @ tJ[:, bi].T) * iA
                    zP += iP
        Z[m0:m1] = 1j * (a["omega"] * a["mu"] * zA - zP / (a["omega"] * a["eps"]))
    return Z


def _block_case(n_basis, D, n_qp, refl=False, ek=False):
    def setup():
        I = _side(n_basis, D, [0.0, 0.0, 0.2], 0.0, 1)
        J = _side(n_basis, D, [0.1, 0.3, 0.25], 1.0, 2)
        x, w = np.polynomial.legendre.leggauss(n_qp)
        keys = ("supp", "polys", "segl", "segr", "tan")
        a = {f"{k}_I": v for k, v in zip(keys, I)}
        a.update({f"{k}_J": v for k, v in zip(keys, J)})
        a.update(a_squared=1e-3 ** 2, k=K, omega=OMEGA, eps=EPS, mu=MU, max_d=D,
                 gl_t=(x + 1) / 2, gl_w=w / 2)
        if ek:
            # the first third of the I segments shares a label with every J
            # segment: the rows of their bases cost more than the others
            n_seg = n_basis + D
            a.update(group_I=np.where(np.arange(n_seg) < n_seg // 3, 0, -1).astype(np.int64),
                     group_J=np.zeros(n_seg, np.int64), a_ek=2e-3)
        if refl:
            m = np.array([1.0, 1.0, -1.0])   # the J side mirrored in the ground plane
            a.update(segl_J=a["segl_J"] * m, segr_J=a["segr_J"] * m, tan_J=a["tan_J"] * m,
                     eps_t=10.0 - 2.0j, phi_c0=1.0, phi_c1=-1.0)
        return a

    name = "bspline_assemble_offedge_block" + ("_refl" if refl else "") + ("_ek" if ek else "")
    return Case(
        kernel=name,
        size=f"nI=nJ={n_basis} D={D} n_qp={n_qp}" + (" 1/3 elig." if ek else ""),
        setup=setup,
        numpy_ref=numpy_block,
        module=lambda a: getattr(acc, name)(**a),
        n_inner=n_basis * n_basis * (D + 1) ** 2 * n_qp ** 2,
        inner="sub-pair",
        targets={"speedup_1": 15, "eff": 0.8},
    )


def cases():
    return [_block_case(500, 2, 4), _block_case(500, 2, 4, refl=True),
            _block_case(500, 2, 4, ek=True), _block_case(500, 2, 4, refl=True, ek=True)]
