"""Benchmark cases of the impedance assemblers: dense single frequency and the
swept form, against vectorised NumPy gathers and einsum contractions of the
same Galerkin combine."""
import numpy as np

import brelkon._accelerators as acc
from harness import Case, max_rel_diff

OMEGA = 2 * np.pi * 3e8
EPS = 8.854187817e-12
MU = 4e-7 * np.pi


def _basis(n_basis, D, seed=0):
    """A wire of n_basis + D segments with bases over D+1 consecutive
    segments, unit tangents along a slowly bending line."""
    rng = np.random.default_rng(seed)
    n_seg = n_basis + D
    support = (np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]).astype(np.int64)
    polys = rng.standard_normal((n_basis, D + 1, D + 1))
    ang = np.linspace(0.0, 2.0, n_seg)
    tangents = np.stack([np.cos(ang), np.sin(ang), 0.1 * np.ones(n_seg)], axis=1)
    tangents /= np.linalg.norm(tangents, axis=1)[:, None]
    return support, polys, tangents


def _moments(shape, seed=1):
    rng = np.random.default_rng(seed)
    J = np.empty(shape, complex)
    Jv = J.view(np.float64)
    Jv[...] = rng.random(Jv.shape) - 0.5
    return J


def numpy_dense(J, support, polys, td, omega, eps, mu, block=200):
    """The Galerkin combine for all basis pairs: per wing pair (a, b) the
    moment matrices of every segment pair of a block of rows are gathered and
    contracted with the coefficient rows by einsum."""
    n, NM = support.shape
    D = NM - 1
    dpolys = polys[:, :, 1:] * np.arange(1, NM)
    Z = np.empty((n, n), complex)
    for r0 in range(0, n, block):
        r = slice(r0, min(n, r0 + block))
        zA = 0
        zPhi = 0
        for a in range(NM):
            sm = support[r, a][:, None]
            for b in range(NM):
                sn = support[:, b][None, :]
                G = J[:, :, sm, sn]
                zA = zA + td[sm, sn] * np.einsum("ip,jq,pqij->ij", polys[r, a], polys[:, b], G)
                zPhi = zPhi + np.einsum("ip,jq,pqij->ij", dpolys[r, a], dpolys[:, b],
                                        G[:D, :D])
        Z[r] = 1j * (omega * mu * zA - zPhi / (omega * eps))
    return Z


def _dense_case(n_basis, D):
    def setup():
        support, polys, tangents = _basis(n_basis, D)
        J = _moments((D + 1, D + 1, n_basis + D, n_basis + D))
        return dict(J=J, support=support, polys=polys, td=tangents @ tangents.T, D=D)

    return Case(
        kernel="assemble_Z_bspline",
        size=f"n_basis={n_basis} D={D}",
        setup=setup,
        numpy_ref=lambda x: numpy_dense(x["J"], x["support"], x["polys"], x["td"], OMEGA, EPS,
                                        MU),
        module=lambda x: acc.assemble_Z_bspline(x["J"], x["support"], x["polys"], x["td"],
                                                OMEGA, EPS, MU, x["D"]),
        n_inner=n_basis * n_basis * (D + 1) ** 2,
        inner="wing pair",
        targets={"speedup_1": 10, "eff": 0.8},
    )


def _swept_case(n_basis, D, n_k):
    """The swept call against n_k dense NumPy evaluations: the reference runs
    one frequency, and numpy_calls = 1/n_k scales its time to n_k of them."""
    def setup():
        support, polys, tangents = _basis(n_basis, D)
        N = n_basis + D
        J = _moments((n_k, D + 1, D + 1, N, N))
        t_col = tangents * np.array([1.0, 1.0, -1.0])
        omegas = OMEGA * (1.0 + 0.1 * np.arange(n_k))
        return dict(J=J, support=support, polys=polys, t_row=tangents, t_col=t_col,
                    omegas=omegas, D=D)

    return Case(
        kernel="assemble_Z_bspline_swept",
        size=f"n_basis={n_basis} D={D} n_k={n_k}",
        setup=setup,
        numpy_ref=lambda x: numpy_dense(x["J"][0], x["support"], x["polys"],
                                        x["t_row"] @ x["t_col"].T, x["omegas"][0], EPS, MU),
        module=lambda x: acc.assemble_Z_bspline_swept(x["J"], x["support"], x["polys"],
                                                      x["t_row"], x["t_col"], x["omegas"], EPS,
                                                      MU, x["D"]),
        n_inner=n_k * n_basis * n_basis * (D + 1) ** 2,
        inner="wing pair",
        numpy_calls=1.0 / n_k,
        compare=lambda res, ref: max_rel_diff(res[0], ref),
        targets={"speedup_1": 6},
    )


def cases():
    return [_dense_case(2000, 2), _swept_case(2000, 2, 8)]
