"""Benchmark cases of the impedance assemblers: dense single frequency (tangent
and complex weights), the swept form and the two windowed forms, against
vectorised NumPy gathers and einsum contractions of the same Galerkin
combine."""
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


def numpy_dense(J, support, polys, wA, omega, eps, mu, wPhi=None, rows=None, cols=None,
                off=(0, 0), block=200):
    """The Galerkin combine of the row bases `rows` (default all) against the
    column bases `cols`: per wing pair (a, b) the moment matrices of every
    segment pair of a block of rows are gathered and contracted with the
    coefficient rows by einsum.  J, wA and wPhi (default ones) are indexed by
    segment minus `off`; with an offset or a J smaller than the segment range
    (a window) the wing pairs outside it are left out."""
    n, NM = support.shape
    D = NM - 1
    rows = np.arange(n) if rows is None else rows
    cols = np.arange(n) if cols is None else cols
    dpolys = polys[:, :, 1:] * np.arange(1, NM)
    loc_r = support[rows] - off[0]
    loc_c = support[cols] - off[1]
    windowed = off != (0, 0) or J.shape[2:] != (support.max() + 1,) * 2
    Z = np.empty((len(rows), len(cols)), complex)
    for r0 in range(0, len(rows), block):
        r = slice(r0, min(len(rows), r0 + block))
        br = rows[r]
        zA = 0
        zPhi = 0
        for a in range(NM):
            sm = loc_r[r, a][:, None]
            for b in range(NM):
                sn = loc_c[:, b][None, :]
                if windowed:
                    inside = (sm >= 0) & (sm < J.shape[2]) & (sn >= 0) & (sn < J.shape[3])
                    sm_c = np.clip(sm, 0, J.shape[2] - 1)
                    sn_c = np.clip(sn, 0, J.shape[3] - 1)
                else:
                    inside, sm_c, sn_c = True, sm, sn
                G = J[:, :, sm_c, sn_c]
                wa = wA[sm_c, sn_c] * inside
                wp = inside if wPhi is None else wPhi[sm_c, sn_c] * inside
                zA = zA + wa * np.einsum("ip,jq,pqij->ij", polys[br, a], polys[cols, b], G)
                iPhi = np.einsum("ip,jq,pqij->ij", dpolys[br, a], dpolys[cols, b], G[:D, :D])
                zPhi = zPhi + (iPhi if wp is True else wp * iPhi)
        Z[r] = 1j * (omega * mu * zA - zPhi / (omega * eps))
    return Z


def _dense_case(n_basis, D):
    def setup():
        support, polys, tangents = _basis(n_basis, D)
        J = _moments((D + 1, D + 1, n_basis + D, n_basis + D))
        return dict(J=J, support=support, polys=polys, td=tangents @ tangents.T, D=D)

    return Case(
        kernel="assemble_Z_bspline",
        size=f"n_basis={n_basis} D={D}" + (" (short)" if n_basis < 1000 else ""),
        setup=setup,
        numpy_ref=lambda x: numpy_dense(x["J"], x["support"], x["polys"], x["td"], OMEGA, EPS,
                                        MU),
        module=lambda x: acc.assemble_Z_bspline(x["J"], x["support"], x["polys"], x["td"],
                                                OMEGA, EPS, MU, x["D"]),
        n_inner=n_basis * n_basis * (D + 1) ** 2,
        inner="wing pair",
        targets={"speedup_1": 10, "eff": 0.8} if n_basis >= 1000 else {},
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


def _weighted_case(n_basis, D):
    def setup():
        support, polys, _ = _basis(n_basis, D)
        N = n_basis + D
        return dict(J=_moments((D + 1, D + 1, N, N)), support=support, polys=polys,
                    wA=_moments((N, N), seed=2), wPhi=_moments((N, N), seed=3), D=D)

    return Case(
        kernel="assemble_Z_bspline_weighted",
        size=f"n_basis={n_basis} D={D}",
        setup=setup,
        numpy_ref=lambda x: numpy_dense(x["J"], x["support"], x["polys"], x["wA"], OMEGA, EPS,
                                        MU, wPhi=x["wPhi"]),
        module=lambda x: acc.assemble_Z_bspline_weighted(x["J"], x["support"], x["polys"],
                                                         x["wA"], x["wPhi"], OMEGA, EPS, MU,
                                                         x["D"]),
        n_inner=n_basis * n_basis * (D + 1) ** 2,
        inner="wing pair",
        targets={"speedup_1": 10, "eff": 0.8},
    )


def _window_case(n_basis, D, weighted):
    """One window of rows [0, N/2) against all columns, with every basis in
    both index lists: the rows of the bases past the window have no wing pair
    inside it, so half of the items cost almost nothing.  The module adds into
    the same Z on every call; the comparison divides by the number of calls."""
    N = n_basis + D
    i0, i1, j0, j1 = 0, N // 2, 0, N
    scale = 0.5 - 0.25j

    def setup():
        support, polys, tangents = _basis(n_basis, D)
        x = dict(J=_moments((D + 1, D + 1, i1 - i0, j1 - j0)), support=support, polys=polys,
                 tangents=tangents, idx=np.arange(n_basis, dtype=np.int64),
                 Z=np.zeros((n_basis, n_basis), complex), calls=[0])
        if weighted:
            x.update(wA=_moments((i1 - i0, j1 - j0), seed=2),
                     wPhi=_moments((i1 - i0, j1 - j0), seed=3))
        return x

    def module(x):
        if weighted:
            acc.assemble_Z_bspline_weighted_windowed(
                x["J"], x["support"], x["polys"], x["wA"], x["wPhi"], x["idx"], x["idx"], i0,
                i1, j0, j1, OMEGA, EPS, MU, scale, x["Z"])
        else:
            acc.assemble_Z_bspline_windowed(x["J"], x["support"], x["polys"], x["tangents"],
                                            x["idx"], x["idx"], i0, i1, j0, j1, OMEGA, EPS, MU,
                                            x["Z"])
        x["calls"][0] += 1
        return x["Z"], x["calls"]

    def numpy_ref(x):
        if weighted:
            return scale * numpy_dense(x["J"], x["support"], x["polys"], x["wA"], OMEGA, EPS,
                                       MU, wPhi=x["wPhi"], off=(i0, j0))
        t = x["tangents"]
        return numpy_dense(x["J"], x["support"], x["polys"], t[i0:i1] @ t[j0:j1].T, OMEGA,
                           EPS, MU, off=(i0, j0))

    return Case(
        kernel="assemble_Z_bspline_" + ("weighted_windowed" if weighted else "windowed"),
        size=f"n_basis={n_basis} D={D} rows<N/2",
        setup=setup,
        numpy_ref=numpy_ref,
        module=module,
        n_inner=n_basis * n_basis * (D + 1) ** 2 // 2,
        inner="wing pair",
        compare=lambda res, ref: max_rel_diff(res[0] / res[1][0], ref),
        targets={"speedup_1": 10, "eff": 0.8},
    )


def cases():
    # n_basis=100: a short call (10^4 entries, tens of microseconds on all
    # cores), where the cost of handing out the work would show
    return [_dense_case(2000, 2), _dense_case(100, 2), _weighted_case(2000, 2),
            _swept_case(2000, 2, 8),
            _window_case(2000, 2, False), _window_case(2000, 2, True)]
