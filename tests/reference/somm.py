"""Plain NumPy references for the classic six Sommerfeld integrals.

For a ground of relative permittivity eps_t under a lossless medium of
wavenumber k2 (time convention exp(+jwt), so k1 = k2 sqrt(eps_t) with
Im k1 <= 0), the six integrals at horizontal distance rho and vertical
distance h are

    I_n = int_0^inf f_n(lam) dlam,

with gamma_i = sqrt(lam^2 - k_i^2) (Re gamma_i >= 0 on the path used here),
e = exp(-gamma2 h), x = lam rho and

    d1 = 2/(gamma1 + gamma2) - 2 k2^2/((k1^2 + k2^2) gamma2),
    d2 = 2/(k1^2 gamma2 + k2^2 gamma1) - 2/((k1^2 + k2^2) gamma2),
    f = [lam^3 e d2 (J1(x)/x - J0(x)), lam gamma2^2 e d2 J0(x),
         lam^2 e d2 gamma2 J1(x), -lam^3 e d2 J1(x)/x, lam e d2 J0(x),
         lam e d1 J0(x)].

d1 and d2 are evaluated in their cancellation-free closed forms (with
gamma2 - gamma1 = (k1^2 - k2^2)/(gamma1 + gamma2)):

    d1 = 2 (k1^2 - k2^2) (gamma2 + k2^2/(gamma1 + gamma2))
         / ((gamma1 + gamma2) (k1^2 + k2^2) gamma2),
    d2 = 2 k2^2 (k1^2 - k2^2)
         / ((gamma1 + gamma2) (k1^2 gamma2 + k2^2 gamma1) (k1^2 + k2^2) gamma2),

so that low-contrast grounds keep their digits.  The path is
0 -> j delta -> X + j delta -> X -> infinity along the real axis, with
delta = min(k2/2, 1/rho) (J0 stays bounded along it) and
X = 1.5 max(k2, |k1|): it passes above both branch points and crosses no
cut of the principal square root, and each piece is integrated by a
composite Gauss-Legendre rule with SciPy's J0 and J1.
"""
from __future__ import annotations

import numpy as np
from scipy import special


def ground_permittivity(eps_t):
    """eps_t with a non-positive imaginary part: either sign describes the same
    lossy ground (k1 = k2 sqrt(eps) is taken in the lower half plane)."""
    eps = complex(eps_t)
    return eps.conjugate() if eps.imag > 0 else eps


def wavenumbers(eps_t, k2):
    return k2 * np.sqrt(ground_permittivity(eps_t)), complex(k2)


def six_integrands(lam, eps_t, k2, rho, h, bessel=True):
    """The six integrands, shape (6, len(lam)), on the proper sheet
    Re gamma >= 0 (principal square roots: valid on the reference path and in
    the first quadrant).  bessel=False puts H0(2)(x)/2 and H1(2)(x)/2 in place
    of J0(x) and J1(x)."""
    lam = np.asarray(lam, complex)
    k1, k2c = wavenumbers(eps_t, k2)
    k1s, k2s = k1 * k1, k2c * k2c
    dks = k2s * (ground_permittivity(eps_t) - 1.0)  # k1^2 - k2^2 without cancellation
    g1 = np.sqrt(lam * lam - k1s)
    g2 = np.sqrt(lam * lam - k2s)
    gs = g1 + g2
    d1 = 2.0 * dks * (g2 + k2s / gs) / (gs * (k1s + k2s) * g2)
    d2 = 2.0 * k2s * dks / (gs * (k1s * g2 + k2s * g1) * (k1s + k2s) * g2)
    e = np.exp(-g2 * h)
    x = lam * rho
    if bessel:
        j0, j1 = special.jv(0, x), special.jv(1, x)
    else:
        j0, j1 = special.hankel2(0, x) / 2, special.hankel2(1, x) / 2
    j1x = np.where(x == 0, 0.5, j1 / np.where(x == 0, 1.0, x))
    c = e * d2
    return np.array([lam ** 3 * c * (j1x - j0), lam * g2 ** 2 * c * j0, lam ** 2 * c * g2 * j1,
                     -lam ** 3 * c * j1x, lam * c * j0, lam * e * d1 * j0])


def _panels(z0, z1, n_panels, x, w):
    """Nodes and weights of a composite rule on the straight segment z0 -> z1."""
    t = np.linspace(0.0, 1.0, n_panels + 1)
    a, b = t[:-1, None], t[1:, None]
    s = 0.5 * (a + b) + 0.5 * (b - a) * x[None, :]
    ws = 0.5 * (b - a) * w[None, :]
    return (z0 + (z1 - z0) * s).ravel(), ((z1 - z0) * ws).ravel()


def reference_path(eps_t, k2, rho, h, order=20, refine=1.0):
    """Nodes and weights of the reference path for one node; `refine` scales
    the number of panels (for convergence checks)."""
    k1, _ = wavenumbers(eps_t, k2)
    delta = min(k2 / 2.0, 1.0 / rho) if rho > 0 else k2 / 2.0
    X = 1.5 * max(k2, abs(k1))
    L = 40.0 / h
    x, w = np.polynomial.legendre.leggauss(order)
    # panel lengths well below every scale on which the integrand varies:
    # the distance of the branch points from the path, the period of the
    # Bessel functions and the decay length of exp(-gamma2 h)
    scale = min(delta, np.pi / max(rho, 1e-300), 1.0 / h)
    pieces = [
        (0.0, 1j * delta, 4),
        (1j * delta, X + 1j * delta, int(np.ceil(2.0 * X / scale))),
        (X + 1j * delta, X, 4),
        (X, X + L, int(np.ceil(2.0 * L / min(np.pi / max(rho, 1e-300), 1.0 / h)))),
    ]
    nodes, weights = [], []
    for z0, z1, n in pieces:
        lam, wt = _panels(z0, z1, max(1, int(np.ceil(n * refine))), x, w)
        nodes.append(lam)
        weights.append(wt)
    return np.concatenate(nodes), np.concatenate(weights)


def six_integrals(eps_t, k2, rho, h, order=20, refine=1.0):
    """The six integrals at one node (rho, h), complex array (6,)."""
    if complex(eps_t) == 1.0:
        return np.zeros(6, complex)
    lam, wt = reference_path(eps_t, k2, rho, h, order, refine)
    return six_integrands(lam, eps_t, k2, rho, h) @ wt


def six_integrals_batch(eps_t, k2, rho, h, **kw):
    return np.array([six_integrals(eps_t, k2, r, z, **kw) for r, z in zip(rho, h)])
