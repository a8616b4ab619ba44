"""Independent references of the contour-engine kernels, written from their
defining formulas: the Bessel pair from SciPy and mpmath, the two reference
integrands in mpmath and in NumPy/SciPy, and their contour integrals by
mpmath quadrature along a polygonal path.

Synth6 at lambda, with gm = sqrt(lam^2 - k_m^2) (principal root),
e = exp(-gm h), x = lam rho, w = 1/(lam + gm + k_p):
    [lam e w J0, lam^2 e w (J1/x - J0), -lam gm e w J1, -lam^2 e w J1/x,
     e w J0, lam gm e w (J0 + 2 J1/x)]
The Sommerfeld identity: int_0^inf J0(lam rho) e^{-gamma h} lam/gamma dlam =
e^{-jkR}/R, gamma = sqrt(lam^2 - k^2), R = sqrt(rho^2 + h^2).
"""
import mpmath as mp
import numpy as np
import scipy.special as sp


def bessel_pair(x):
    """(J0(x), J1(x)/x) from scipy.special.jv; J1(x)/x = 1/2 at x = 0."""
    x = np.asarray(x, complex)
    j0 = sp.jv(0, x)
    with np.errstate(invalid="ignore", divide="ignore"):
        j1x = np.where(x == 0, 0.5, sp.jv(1, x) / np.where(x == 0, 1, x))
    return j0, j1x


def bessel_pair_mp(x, dps=40):
    """(J0(x), J1(x)) from mpmath at `dps` digits, as Python complex."""
    with mp.workdps(dps):
        return complex(mp.besselj(0, x)), complex(mp.besselj(1, x))


def synth6_numpy(lam, rho, h, k_p, k_m):
    """The six Synth6 values at an array of complex lam, shape (n, 6)."""
    lam = np.asarray(lam, complex)
    gm = np.sqrt(lam * lam - k_m * k_m)
    e = np.exp(-gm * h)
    x = lam * rho
    j0, j1x = bessel_pair(x)
    ew = e / (lam + gm + k_p)
    return np.stack([lam * ew * j0, lam**2 * ew * (j1x - j0), -lam * gm * ew * x * j1x,
                     -lam**2 * ew * j1x, ew * j0, lam * gm * ew * (j0 + 2 * j1x)], axis=-1)


def synth6_mp(lam, rho, h, k_p, k_m):
    """The six Synth6 values at one lam, in mpmath (at the working precision)."""
    lam = mp.mpc(lam)
    gm = mp.sqrt(lam * lam - mp.mpc(k_m) ** 2)
    e = mp.exp(-gm * h)
    x = lam * rho
    j0 = mp.besselj(0, x)
    j1 = mp.besselj(1, x)
    j1x = j1 / x if x != 0 else mp.mpf(0.5)
    ew = e / (lam + gm + k_p)
    return [lam * ew * j0, lam**2 * ew * (j1x - j0), -lam * gm * ew * j1,
            -lam**2 * ew * j1x, ew * j0, lam * gm * ew * (j0 + 2 * j1x)]


def synth6_polygon_integral(rho, h, k_p, k_m, dps=20, X=None):
    """The six contour integrals of Synth6 along 0 -> j delta -> X + j delta ->
    X -> infinity, delta = min(|k_m|/2, 1/rho), X = 2|k_m| + 1 unless given, by mpmath
    quadrature.  In the closed first quadrant the principal root has no cut
    and lam + gm + k_p no zero (k_p > 0), so every such path gives the same
    integrals.  The tail is cut at the J0 zero spacing pi/rho and ends where
    exp(-lam h) has fallen below 1e-25 of its value at X (h > 0 required)."""
    assert h > 0 and k_p > 0
    with mp.workdps(dps):
        km = abs(k_m)
        delta = km / 2 if rho == 0 else min(km / 2, 1 / rho)
        X = 2 * km + 1 if X is None else X
        cache = {}

        def f(lam):  # the six values, once per node (every component's quad uses the same nodes)
            if lam not in cache:
                cache[lam] = synth6_mp(lam, rho, h, k_p, k_m)
            return cache[lam]

        def leg(z0, z1, n_sub):
            pts = [z0 + (z1 - z0) * mp.mpf(i) / n_sub for i in range(n_sub + 1)]
            return [mp.quad(lambda t, c=c: f(t)[c], pts) for c in range(6)]

        total = [mp.mpc(0)] * 6
        for z0, z1, n_sub in ((0, 1j * delta, 2), (1j * delta, X + 1j * delta, 8),
                              (X + 1j * delta, X, 2)):
            total = [a + b for a, b in zip(total, leg(mp.mpc(z0), mp.mpc(z1), n_sub))]
        end = X + 58.0 / h
        step = min(np.pi / rho if rho > 0 else np.inf, 1.0 / h, 4.0)
        n_tail = int(np.ceil((end - X) / step))
        total = [a + b for a, b in zip(total, leg(mp.mpf(X), mp.mpf(end), n_tail))]
        return np.array([complex(v) for v in total])


def identity_value(rho, h, k):
    """e^{-jkR}/R, R = sqrt(rho^2 + h^2)."""
    R = np.hypot(rho, h)
    return np.exp(-1j * k * R) / R
