"""Plain NumPy reference of the singular enrichment blocks.

Each enrichment function e lives on segment s = spec_seg[e] of length h and
is, with t the node parameter on [0, 1] and u = t (origin 0) or 1 - t (any
other origin, i.e. the junction at the seg_r end),

    phi(u)  = u*log(u) - P(u),            P(x) = sum_p proj_coeffs[p]*x^p,
    phi'    = d phi / d(arc length from seg_l) = +-(log(u) + 1 - P'(u))/h,

with log(u) taken of max(u, 1e-300).  A polynomial wing is the polynomial
sum_p c_p*v^p of the arc length v = h*t from its segment's seg_l end.

Every block entry is a Galerkin double integral over the two functions'
segments, by the given rule on [0, 1] scaled to each segment:

    IA   = sum_i sum_j W_i f_i  G(x_i, y_j) V_j g_j
    IPhi = sum_i sum_j W_i f'_i G(x_i, y_j) V_j g'_j
    Z    = 1j*omega*mu*(t_test . t_src)*IA + IPhi/(1j*omega*eps)
         = 1j*(omega*mu*(t_test . t_src)*IA - IPhi/(omega*eps))

G = exp(-1j*k*R)/(4*pi*R), R = sqrt(|x - y|^2 + a^2).  Z_pe and Z_ep sum
this over the non-zero wings of the polynomial basis function.
"""
import numpy as np
from numpy.polynomial import polynomial as npoly


def nodes(seg_l, seg_r, s, t):
    """Positions (n, 3) of the rule's nodes on segment s."""
    return seg_l[s][None, :] * (1.0 - t)[:, None] + seg_r[s][None, :] * t[:, None]


def enrichment_on_nodes(t, origin, h, proj):
    """phi and d phi / du at the nodes of one enrichment function."""
    u = t if int(np.int64(origin).astype(np.int32)) == 0 else 1.0 - t
    sign = 1.0 if int(np.int64(origin).astype(np.int32)) == 0 else -1.0
    log_u = np.log(np.where(u > 1e-300, u, 1e-300))
    phi = u * log_u - npoly.polyval(u, proj)
    dphi = sign * (log_u + 1.0 - npoly.polyval(u, npoly.polyder(proj))) / h
    return phi, dphi


def wing_on_nodes(t, h, coeffs):
    v = h * t
    return npoly.polyval(v, coeffs), npoly.polyval(v, npoly.polyder(coeffs))


def green(x, y, a2, k):
    d = x[:, None, :] - y[None, :, :]
    R = np.sqrt(np.sum(d * d, axis=-1) + a2)
    return np.exp(-1j * k * R) / (4.0 * np.pi * R)


def galerkin_entry(X, W, f, df, Y, V, g, dg, td, a2, k, omega, eps, mu):
    G = green(X, Y, a2, k)
    IA = np.einsum("i,ij,j->", W * f, G, V * g)
    IPhi = np.einsum("i,ij,j->", W * df, G, V * dg)
    # j*omega*mu*td*IA + IPhi/(j*omega*eps), with the real 1/(omega*eps) formed
    # first so that eps = inf leaves the A term alone
    return 1j * (omega * mu * td * IA - IPhi * (1.0 / (omega * eps)))


def enrich_blocks(spec_seg, spec_origin, seg_l, seg_r, h_per_seg, tangents, supp_seg_poly,
                  polys_poly, a_squared, k, omega, eps, mu, gl_t01, gl_w01, proj_coeffs):
    """(Z_pe, Z_ep, Z_ee) from the defining integrals."""
    spec_seg = np.asarray(spec_seg, dtype=np.int64)
    seg_l = np.asarray(seg_l, float)
    seg_r = np.asarray(seg_r, float)
    h = np.asarray(h_per_seg, float)
    tan = np.asarray(tangents, float)
    supp = np.asarray(supp_seg_poly, dtype=np.int64)
    polys = np.asarray(polys_poly, float)
    t = np.asarray(gl_t01, float)
    w = np.asarray(gl_w01, float)
    n_e = len(spec_seg)
    n_p, n_w = supp.shape
    args = (a_squared, k, omega, eps, mu)

    enr = []
    for e in range(n_e):
        s = spec_seg[e]
        phi, dphi = enrichment_on_nodes(t, spec_origin[e], h[s], np.asarray(proj_coeffs, float))
        enr.append((s, nodes(seg_l, seg_r, s, t), h[s] * w, phi, dphi))

    Z_pe = np.zeros((n_p, n_e), complex)
    Z_ep = np.zeros((n_e, n_p), complex)
    for m in range(n_p):
        for wi in range(n_w):
            c = polys[m, wi]
            if not np.any(c != 0.0):
                continue
            s = supp[m, wi]
            X = nodes(seg_l, seg_r, s, t)
            W = h[s] * w
            f, df = wing_on_nodes(t, h[s], c)
            for e, (se, Y, V, phi, dphi) in enumerate(enr):
                td = float(tan[s] @ tan[se])
                Z_pe[m, e] += galerkin_entry(X, W, f, df, Y, V, phi, dphi, td, *args)
                Z_ep[e, m] += galerkin_entry(Y, V, phi, dphi, X, W, f, df, td, *args)

    Z_ee = np.zeros((n_e, n_e), complex)
    for e, (se, X, W, phi, dphi) in enumerate(enr):
        for f_, (sf, Y, V, psi, dpsi) in enumerate(enr):
            td = float(tan[se] @ tan[sf])
            Z_ee[e, f_] = galerkin_entry(X, W, phi, dphi, Y, V, psi, dpsi, td, *args)
    return Z_pe, Z_ep, Z_ee


def stable_proj_coeffs(degree):
    """Coefficients of the L2 projection of t*log(t) onto polynomials of the
    given degree on [0, 1]: Gram matrix 1/(i+j+1), right-hand side
    int_0^1 t^(i+1) log t dt = -1/(i+2)^2."""
    i = np.arange(degree + 1)
    gram = 1.0 / (i[:, None] + i[None, :] + 1.0)
    rhs = -1.0 / (i + 2.0) ** 2
    return np.linalg.solve(gram, rhs)


def graded_rule(n_levels=40, n_gauss=10, toward=0):
    """A composite Gauss-Legendre rule on [0, 1] on the intervals
    [0, 2^-n_levels], ..., [1/4, 1/2], [1/2, 1], graded toward t = 0 (or,
    mirrored, toward t = 1): it integrates t*log(t) times a polynomial, and
    log(t), to near machine precision."""
    x, wx = np.polynomial.legendre.leggauss(n_gauss)
    edges = np.concatenate([[0.0], 2.0 ** -np.arange(n_levels, -1, -1)])
    ts, ws = [], []
    for a, b in zip(edges[:-1], edges[1:]):
        ts.append(a + (b - a) * (x + 1.0) / 2.0)
        ws.append((b - a) * wx / 2.0)
    t = np.concatenate(ts)
    w = np.concatenate(ws)
    if toward == 1:
        t = 1.0 - t[::-1]
        w = w[::-1]
    return t, w
