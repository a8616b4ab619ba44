"""Plain NumPy references for the fused off-edge blocks Z[I, J].

A block is written from its defining integrals: for row basis m (I side) and
column basis n (J side), with wings a, b on segments sm, sn,

    Z[m, n] = j*omega*mu * sum_{a,b} wA(sm, sn) * int int f_m(u) f_n(v) G du dv
              + 1/(j*omega*eps) * sum_{a,b} wPhi(sm, sn) * int int f'_m f'_n G du dv,

G = exp(-jkR)/(4 pi R), R = sqrt(|x - x'|^2 + a^2), each double integral by
the given rule on both segments, f the wing polynomial in the arc length from
the segment's first end point.  On eligible segment pairs of the extended
thin-wire kernel G carries the coaxial factor.  Free space and the
perfect-ground image take wA = t_m . t_n and wPhi = 1; the
reflection-coefficient ground takes the Fresnel weights below.
"""
from __future__ import annotations

import numpy as np

from reference.moments import coaxial_factor


def polyline(n_seg, origin, dirs, seed=0):
    """End points and unit tangents of n_seg segments of uneven length
    following the direction list `dirs` (one direction per third)."""
    rng = np.random.default_rng(seed)
    lengths = 0.05 + 0.05 * rng.random(n_seg)
    d = np.array([dirs[min(3 * s // n_seg, len(dirs) - 1)] for s in range(n_seg)], float)
    d /= np.linalg.norm(d, axis=1)[:, None]
    pts = np.asarray(origin, float) + np.vstack([np.zeros(3), np.cumsum(lengths[:, None] * d,
                                                                        axis=0)])
    seg_l, seg_r = pts[:-1].copy(), pts[1:].copy()
    tan = (seg_r - seg_l) / np.linalg.norm(seg_r - seg_l, axis=1)[:, None]
    return seg_l, seg_r, tan


def mirrored(seg_l, seg_r, tan):
    """The image in the ground plane z = 0: z of the points and of the tangents
    negated."""
    m = np.array([1.0, 1.0, -1.0])
    return seg_l * m, seg_r * m, tan * m


def fresnel(cth, eps_t):
    """rho_v, rho_h for the cosine cth of the angle from the vertical."""
    cth = np.asarray(cth, float)
    root = _root(cth, eps_t)
    rv = (eps_t * cth - root) / (eps_t * cth + root)
    rh = (cth - root) / (cth + root)
    return rv, rh


def _root(cth, eps_t):
    # principal root of (Re eps_t - (1 - cth^2)) + j Im eps_t, keeping the sign
    # of a zero imaginary part
    z = np.empty(np.shape(cth), complex)
    z.real = eps_t.real - (1.0 - cth * cth)
    z.imag = eps_t.imag
    return np.sqrt(z)


def fresnel_weights(segl_I, segr_I, tan_I, segl_J, segr_J, tan_J, eps_t, phi_c0, phi_c1):
    """(nSegI, nSegJ) tables wA, wPhi of the reflection-coefficient ground:
    incidence along mid_I - mid_J (J mirrored), p the horizontal unit vector
    across the plane of incidence (x when that direction is vertical),
    wA = rho_v (td - P) - rho_h P with P = (t_I . p)(t_J . p), and
    wPhi = phi_c0 + phi_c1 rho_v."""
    mid_I = 0.5 * (segl_I + segr_I)
    mid_J = 0.5 * (segl_J + segr_J)
    d = mid_I[:, None, :] - mid_J[None, :, :]
    hyp = np.hypot(d[..., 0], d[..., 1])
    rmag = np.linalg.norm(d, axis=-1)
    cth = d[..., 2] / np.where(rmag > 1e-30, rmag, 1e-30)
    vert = hyp <= 1e-30
    safe = np.where(vert, 1.0, hyp)
    px = np.where(vert, 1.0, -d[..., 1] / safe)
    py = np.where(vert, 0.0, d[..., 0] / safe)
    tip = tan_I[:, None, 0] * px + tan_I[:, None, 1] * py
    tjp = tan_J[None, :, 0] * px + tan_J[None, :, 1] * py
    P = tip * tjp
    td = tan_I @ tan_J.T
    rv, rh = fresnel(cth, complex(eps_t))
    return rv * (td - P) - rh * P, phi_c0 + phi_c1 * rv


def _wing_nodes(supp, polys, segl, segr, t, w):
    """Per basis wing: quadrature points (n, NM, Q, 3), and the weights times
    the wing polynomial and times its derivative (n, NM, Q)."""
    L = np.linalg.norm(segr - segl, axis=1)[supp]                    # (n, NM)
    u = L[..., None] * t                                            # (n, NM, Q)
    powers = np.arange(polys.shape[2])
    f = np.einsum("nap,naqp->naq", polys, u[..., None] ** powers)
    df = np.einsum("nap,naqp->naq", polys[..., 1:] * powers[1:],
                   u[..., None] ** powers[:-1])
    wq = L[..., None] * w
    x = (segl[supp][:, :, None, :] * (1.0 - t)[:, None]
         + segr[supp][:, :, None, :] * t[:, None])
    return x, wq * f, wq * df


def block(side_I, side_J, a_squared, k, omega, eps, mu, t, w, wA=None, wPhi=None,
          eligible=None, a_ek=0.0):
    """Z (nI, nJ) from the defining integrals.  side = (supp, polys, segl, segr,
    tan); wA, wPhi: (nSegI, nSegJ) weight tables (default: tangent dots and
    ones); eligible: (nSegI, nSegJ) bool, the pairs whose G carries the
    coaxial factor of radius a_ek."""
    supp_I, polys_I, segl_I, segr_I, tan_I = side_I
    supp_J, polys_J, segl_J, segr_J, tan_J = side_J
    t = np.asarray(t, float)
    w = np.asarray(w, float)
    if wA is None:
        wA = tan_I @ tan_J.T
    if wPhi is None:
        wPhi = np.ones((len(segl_I), len(segl_J)))
    xI, fI, dI = _wing_nodes(supp_I, polys_I, segl_I, segr_I, t, w)
    xJ, fJ, dJ = _wing_nodes(supp_J, polys_J, segl_J, segr_J, t, w)
    NM = supp_I.shape[1]
    zA = np.zeros((len(supp_I), len(supp_J)), complex)
    zPhi = np.zeros_like(zA)
    for a in range(NM):
        sm = supp_I[:, a]
        for b in range(NM):
            sn = supp_J[:, b]
            d = xI[:, a, None, :, None, :] - xJ[None, :, b, None, :, :]   # (m, n, q, r, 3)
            R = np.sqrt((d ** 2).sum(-1) + a_squared)
            G = np.exp(-1j * k * R) / (4.0 * np.pi * R)
            if eligible is not None:
                el = eligible[sm[:, None], sn[None, :]]
                G = np.where(el[..., None, None], G * coaxial_factor(R, k, a_ek), G)
            iA = np.einsum("mq,mnqr,nr->mn", fI[:, a], G, fJ[:, b])
            iPhi = np.einsum("mq,mnqr,nr->mn", dI[:, a], G, dJ[:, b])
            zA += wA[sm[:, None], sn[None, :]] * iA
            zPhi += wPhi[sm[:, None], sn[None, :]] * iPhi
    return 1j * omega * mu * zA + zPhi / (1j * omega * eps)


def rel_err(a, b):
    a = np.asarray(a)
    b = np.asarray(b)
    return float(np.abs(a - b).max(initial=0.0) / max(np.abs(b).max(initial=0.0), 1e-300))
