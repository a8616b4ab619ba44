"""Benchmark of assemble_Z_enrich on a junction-rich wire lattice."""
import numpy as np

from harness import Case

import brelkon._accelerators as acc

C0 = 299792458.0
MU0 = 4e-7 * np.pi
EPS0 = 1.0 / (MU0 * C0 * C0)


def lattice(n_nodes=8, spacing=0.5, segs_per_edge=20, degree=2, n_qp=8, n_enrich=200,
            n_poly=2000, seed=0, zero_wings=0.0):
    """A square lattice of wires (n_nodes x n_nodes junctions of three or four
    wires, every edge split into segments); one enrichment function on every
    segment that touches a junction of three or more wires, and degree-2
    polynomial basis functions of three wings along the edges.  The first
    `zero_wings` fraction of the basis functions keeps only its middle wing
    (the others all zero, which the kernel skips)."""
    rng = np.random.default_rng(seed)
    pts = {(i, j): np.array([i * spacing, j * spacing, 0.0])
           for i in range(n_nodes) for j in range(n_nodes)}
    edges = [((i, j), (i + 1, j)) for i in range(n_nodes - 1) for j in range(n_nodes)]
    edges += [((i, j), (i, j + 1)) for i in range(n_nodes) for j in range(n_nodes - 1)]
    valence = {p: 0 for p in pts}
    for a, b in edges:
        valence[a] += 1
        valence[b] += 1
    seg_l, seg_r, spec_seg, spec_origin, supp = [], [], [], [], []
    nw = degree + 1
    for a, b in edges:
        s0 = len(seg_l)
        cuts = np.linspace(0.0, 1.0, segs_per_edge + 1)
        cuts[1:-1] += rng.uniform(-0.2, 0.2, segs_per_edge - 1) / segs_per_edge
        # a bow out of the plane, so segment pairs are not all coplanar
        bow = lambda c: 0.05 * np.sin(np.pi * c)  # noqa: E731
        for c0, c1 in zip(cuts[:-1], cuts[1:]):
            seg_l.append(pts[a] + c0 * (pts[b] - pts[a]) + [0, 0, bow(c0)])
            seg_r.append(pts[a] + c1 * (pts[b] - pts[a]) + [0, 0, bow(c1)])
        if valence[a] >= 3:
            spec_seg.append(s0)
            spec_origin.append(0)
        if valence[b] >= 3:
            spec_seg.append(s0 + segs_per_edge - 1)
            spec_origin.append(1)
        for i in range(segs_per_edge - nw + 1):
            supp.append([s0 + i + j for j in range(nw)])
    seg_l = np.array(seg_l)
    seg_r = np.array(seg_r)
    d = seg_r - seg_l
    h = np.linalg.norm(d, axis=1)
    supp = np.array(supp[:n_poly], dtype=np.int64)
    polys = rng.uniform(-1.0, 1.0, size=(len(supp), nw, nw)) / np.mean(h) ** np.arange(nw)
    n_zero = int(zero_wings * len(supp))
    polys[:n_zero, [0, 2]] = 0.0
    i = np.arange(degree + 1)
    proj = np.linalg.solve(1.0 / (i[:, None] + i[None, :] + 1.0), -1.0 / (i + 2.0) ** 2)
    x, w = np.polynomial.legendre.leggauss(n_qp)
    lam = 2.0
    return dict(
        spec_seg=np.array(spec_seg[:n_enrich], np.int64),
        spec_origin=np.array(spec_origin[:n_enrich], np.int64),
        seg_l=seg_l, seg_r=seg_r, h_per_seg=h, tangents=d / h[:, None],
        supp_seg_poly=supp, polys_poly=polys, a_squared=1e-3 ** 2, k=2 * np.pi / lam,
        omega=2 * np.pi * C0 / lam, eps=EPS0, mu=MU0, gl_t01=(x + 1) / 2, gl_w01=w / 2,
        proj_coeffs=proj)


# ---------------------------------------------------------------------------
# Vectorised NumPy reference: node tables of both kinds of function, then the
# Green's function between node sets in chunks and the node-pair sums as
# contractions.

def _node_tables(kw):
    t, w = kw["gl_t01"], kw["gl_w01"]
    h, sl, sr = kw["h_per_seg"], kw["seg_l"], kw["seg_r"]
    P = np.polynomial.polynomial
    se = kw["spec_seg"]
    o0 = (kw["spec_origin"].astype(np.int32) == 0)[:, None]
    u = np.where(o0, t[None, :], 1.0 - t[None, :])
    log_u = np.log(np.maximum(u, 1e-300))
    proj = kw["proj_coeffs"]
    phi = u * log_u - P.polyval(u, proj)
    dphi = np.where(o0, 1.0, -1.0) * (log_u + 1.0 - P.polyval(u, P.polyder(proj))) / h[se][:, None]
    we = h[se][:, None] * w[None, :]
    xe = sl[se][:, None, :] * (1 - t)[None, :, None] + sr[se][:, None, :] * t[None, :, None]

    supp, polys = kw["supp_seg_poly"], kw["polys_poly"]
    hm = h[supp]                                           # (n_poly, n_w)
    v = hm[..., None] * t                                  # (n_poly, n_w, Q)
    pw = np.zeros_like(v)
    dpw = np.zeros_like(v)
    for p in range(polys.shape[2] - 1, -1, -1):            # Horner over the powers
        dpw = dpw * v + pw
        pw = pw * v + polys[:, :, p, None]
    wm = hm[..., None] * w
    xm = (sl[supp][:, :, None, :] * (1 - t)[:, None] + sr[supp][:, :, None, :] * t[:, None])
    return (xe, we * phi, we * dphi), (xm, wm * pw, wm * dpw)


def _green_parts(x, y, a2, k):
    d2 = ((x[:, None, 0] - y[None, :, 0]) ** 2 + (x[:, None, 1] - y[None, :, 1]) ** 2
          + (x[:, None, 2] - y[None, :, 2]) ** 2 + a2)
    R = np.sqrt(d2)
    g = (1.0 / (4.0 * np.pi)) / R
    kR = k * R
    return np.cos(kR) * g, -np.sin(kR) * g


def _mix(kw, td, IA, IP):
    return 1j * (kw["omega"] * kw["mu"] * td * IA - IP / (kw["omega"] * kw["eps"]))


def numpy_enrich(kw, share_green=False, chunk=64):
    (xe, ae, be), (xm, am, bm) = _node_tables(kw)
    n_e, Q = ae.shape
    n_p, n_w = am.shape[:2]
    a2, k = kw["a_squared"], kw["k"]
    tan = kw["tangents"]
    te = tan[kw["spec_seg"]]
    tm = tan[kw["supp_seg_poly"]]                          # (n_poly, n_w, 3)
    td = np.einsum("mwi,ei->mwe", tm, te)
    xe_f = xe.reshape(-1, 3)
    Z_pe = np.zeros((n_p, n_e), complex)
    Z_ep = np.zeros((n_e, n_p), complex)
    for m0 in range(0, n_p, chunk):
        m1 = min(n_p, m0 + chunk)
        nc = (m1 - m0) * n_w
        xm_f = xm[m0:m1].reshape(-1, 3)
        am_c = am[m0:m1].reshape(nc, Q)
        bm_c = bm[m0:m1].reshape(nc, Q)
        # pe: wing node (c, q) against enrichment node (e, r)
        gr, gi = _green_parts(xm_f, xe_f, a2, k)
        gr = gr.reshape(nc, Q, n_e, Q)
        gi = gi.reshape(nc, Q, n_e, Q)
        IA = (np.einsum("cq,cqer,er->ce", am_c, gr, ae, optimize=True)
              + 1j * np.einsum("cq,cqer,er->ce", am_c, gi, ae, optimize=True))
        IP = (np.einsum("cq,cqer,er->ce", bm_c, gr, be, optimize=True)
              + 1j * np.einsum("cq,cqer,er->ce", bm_c, gi, be, optimize=True))
        tdc = td[m0:m1].reshape(nc, n_e)
        Z_pe[m0:m1] = _mix(kw, tdc, IA, IP).reshape(m1 - m0, n_w, n_e).sum(1)
        if share_green:
            # the distances are symmetric: reuse the same Green's function
            gr_ep = gr.transpose(2, 3, 0, 1)
            gi_ep = gi.transpose(2, 3, 0, 1)
        else:
            # ep: enrichment node (e, q) against wing node (c, r), on its own
            gr_ep, gi_ep = _green_parts(xe_f, xm_f, a2, k)
            gr_ep = gr_ep.reshape(n_e, Q, nc, Q)
            gi_ep = gi_ep.reshape(n_e, Q, nc, Q)
        IA = (np.einsum("eq,eqcr,cr->ec", ae, gr_ep, am_c, optimize=True)
              + 1j * np.einsum("eq,eqcr,cr->ec", ae, gi_ep, am_c, optimize=True))
        IP = (np.einsum("eq,eqcr,cr->ec", be, gr_ep, bm_c, optimize=True)
              + 1j * np.einsum("eq,eqcr,cr->ec", be, gi_ep, bm_c, optimize=True))
        Z_ep[:, m0:m1] = _mix(kw, tdc.T, IA, IP).reshape(n_e, m1 - m0, n_w).sum(2)

    gr, gi = _green_parts(xe_f, xe_f, a2, k)
    gr = gr.reshape(n_e, Q, n_e, Q)
    gi = gi.reshape(n_e, Q, n_e, Q)
    IA = (np.einsum("eq,eqfr,fr->ef", ae, gr, ae, optimize=True)
          + 1j * np.einsum("eq,eqfr,fr->ef", ae, gi, ae, optimize=True))
    IP = (np.einsum("eq,eqfr,fr->ef", be, gr, be, optimize=True)
          + 1j * np.einsum("eq,eqfr,fr->ef", be, gi, be, optimize=True))
    Z_ee = _mix(kw, te @ te.T, IA, IP)
    return Z_pe, Z_ep, Z_ee


def cases():
    def n_inner(kw):
        n_e = len(kw["spec_seg"])
        n_live = int(np.any(kw["polys_poly"] != 0, axis=2).sum())   # wings not skipped
        Q = len(kw["gl_t01"])
        return 2 * n_live * n_e * Q * Q + n_e * (n_e + 1) // 2 * Q * Q

    kw0 = lattice()
    n_e = len(kw0["spec_seg"])
    n_p = len(kw0["supp_seg_poly"])
    size = f"{n_e} enr x {n_p} poly, D=2 Q=8"
    module = lambda kw: acc.assemble_Z_enrich(**kw)  # noqa: E731
    return [
        Case(kernel="assemble_Z_enrich", size=size, setup=lattice,
             numpy_ref=lambda kw: numpy_enrich(kw), module=module, n_inner=n_inner(kw0),
             inner="G eval", targets={"speedup_1": 10, "eff": 0.8}),
        # the same, against a NumPy path that derives Z_ep from Z_pe's Green's
        # function values (half the evaluations of the kernel's contract)
        Case(kernel="assemble_Z_enrich", size=size + " (np shares G)", setup=lattice,
             numpy_ref=lambda kw: numpy_enrich(kw, share_green=True), module=module,
             n_inner=n_inner(kw0), inner="G eval"),
        # uneven items: the first half of the basis functions has one live wing
        Case(kernel="assemble_Z_enrich", size=size + " 1/2 one wing",
             setup=lambda: lattice(zero_wings=0.5), numpy_ref=lambda kw: numpy_enrich(kw),
             module=module, n_inner=n_inner(lattice(zero_wings=0.5)), inner="G eval",
             targets={"speedup_1": 10, "eff": 0.8}),
    ]
