"""Independent references of the below/below and transmitted six Sommerfeld
lambda-integrands and of their integrals, written from the defining formulas
in mpmath (and in NumPy/SciPy for vectorised use).

Vertical wavenumbers: gamma(lam, k) = sqrt(lam^2 - k^2) with the principal
root.  On the positive real axis and in the open first quadrant, for a real
k_p > 0 and a lossy k_m (Im k_m < 0, Re k_m > 0), that root has no cut and
tends to +lam far out: it is the root of the Sommerfeld integrands there, so
the references hold on those paths only (the paths used here).

Below/below, source and observer in the lower medium (g_p, g_m the two roots,
x = lam rho, D = (k_p^2 + k_m^2) g_m):
    d1 = 2/(g_p + g_m) - 2 k_m^2/D,   d2 = 2/(k_m^2 g_p + k_p^2 g_m) - 2/D,
    c = exp(-g_m h) d2,
    [lam^3 c (J1(x)/x - J0), lam g_m^2 c J0, -lam^2 g_m c J1(x),
     -lam^3 c J1(x)/x, lam c J0, lam exp(-g_m h) d1 J0].
Transmitted, one point above (z) and one below (zp):
    product form: q = -z g_p - |zp| g_m, (d_z, d_zp) = (-g_p, g_m);
    twin (swap):  q = -|z| g_m - |zp| g_p, (d_z, d_zp) = (g_m, -g_p);
    TM = 2 lam e^q/(k_p^2 g_m + k_m^2 g_p),  TE = 2 lam e^q/(g_p + g_m),
    [-d_z lam J1 TM, lam^2 J0 TM, lam^2 (J1/x - J0) TM, -lam^2 (J1/x) TM,
     -d_zp lam J1 TM, J0 TE].
"""
import mpmath as mp
import numpy as np
import scipy.special as sp


# ---------------------------------------------------------------------------
# The integrands, once for both arithmetics: `m` is the mpmath module (one lam
# at a time, at the working precision) or the NumPy one (arrays of lam); each
# returns the six values as a list.


def _bessel(m, x):
    """(J0(x), J1(x), J1(x)/x) with J1(x)/x = 1/2 at x = 0."""
    if m is mp:
        j0, j1 = mp.besselj(0, x), mp.besselj(1, x)
        return j0, j1, (j1 / x if x != 0 else mp.mpf(0.5))
    j0, j1 = sp.jv(0, x), sp.jv(1, x)
    with np.errstate(invalid="ignore", divide="ignore"):
        return j0, j1, np.where(x == 0, 0.5, j1 / np.where(x == 0, 1, x))


def _below(m, lam, rho, h, k_p, k_m):
    g_p = m.sqrt(lam**2 - k_p**2)
    g_m = m.sqrt(lam**2 - k_m**2)
    D = (k_p**2 + k_m**2) * g_m
    d1 = 2 / (g_p + g_m) - 2 * k_m**2 / D
    d2 = 2 / (k_m**2 * g_p + k_p**2 * g_m) - 2 / D
    e = m.exp(-g_m * h)
    c = e * d2
    j0, j1, j1x = _bessel(m, lam * rho)
    return [lam**3 * c * (j1x - j0), lam * g_m**2 * c * j0, -lam**2 * g_m * c * j1,
            -lam**3 * c * j1x, lam * c * j0, lam * e * d1 * j0]


def _transmitted(m, lam, rho, z, zp, k_p, k_m, swap):
    g_p = m.sqrt(lam**2 - k_p**2)
    g_m = m.sqrt(lam**2 - k_m**2)
    if swap:
        q, d_z, d_zp = -abs(z) * g_m - abs(zp) * g_p, g_m, -g_p
    else:
        q, d_z, d_zp = -z * g_p - abs(zp) * g_m, -g_p, g_m
    tm = 2 * lam * m.exp(q) / (k_p**2 * g_m + k_m**2 * g_p)
    te = 2 * lam * m.exp(q) / (g_p + g_m)
    j0, j1, j1x = _bessel(m, lam * rho)
    return [-d_z * lam * j1 * tm, lam**2 * j0 * tm, lam**2 * (j1x - j0) * tm,
            -lam**2 * j1x * tm, -d_zp * lam * j1 * tm, j0 * te]


def below_mp(lam, rho, h, k_p, k_m):
    return _below(mp, mp.mpc(lam), rho, h, mp.mpf(k_p), mp.mpc(k_m))


def transmitted_mp(lam, rho, z, zp, k_p, k_m, swap):
    return _transmitted(mp, mp.mpc(lam), rho, z, zp, mp.mpf(k_p), mp.mpc(k_m), swap)


def below_numpy(lam, rho, h, k_p, k_m):
    """The six below/below integrands at an array of lam, shape (n, 6)."""
    return np.stack(_below(np, np.asarray(lam, complex), rho, h, k_p, k_m), axis=-1)


def transmitted_numpy(lam, rho, z, zp, k_p, k_m, swap=False):
    """The six transmitted integrands at an array of lam, shape (n, 6)."""
    return np.stack(_transmitted(np, np.asarray(lam, complex), rho, z, zp, k_p, k_m, swap),
                    axis=-1)


def integrand_mp(case):
    """The six integrands of a case dict (kind 'below' or 'transmitted') as a
    function of one lam."""
    if case["kind"] == "below":
        return lambda lam: below_mp(lam, case["rho"], case["h"], case["k_p"], case["k_m"])
    return lambda lam: transmitted_mp(lam, case["rho"], case["z"], case["zp"], case["k_p"],
                                      case["k_m"], case["swap"])


def decay_rate(case):
    """c in |integrand| ~ exp(-c lam) far out on the real axis."""
    if case["kind"] == "below":
        return case["h"]
    if case["swap"]:
        return abs(case["z"]) + abs(case["zp"])
    return case["z"] + abs(case["zp"])


# ---------------------------------------------------------------------------
# Contour integrals by mpmath quadrature


def _leg(f, pts):
    """The six integrals of f over the polyline pts (tanh-sinh on each piece),
    evaluating f once per node for all six components."""
    cache = {}

    def at(lam):
        if lam not in cache:
            cache[lam] = f(lam)
        return cache[lam]

    return [mp.quad(lambda t, c=c: at(t)[c], pts) for c in range(6)]


def _real_tail(case, X):
    """Break points of the real axis from X out to where the integrands have
    decayed by exp(-60), at most the J0 zero spacing pi/rho apart."""
    c = decay_rate(case)
    assert c > 0
    rho = case["rho"]
    end = X + 60.0 / c
    step = min(np.pi / rho if rho > 0 else np.inf, 1.0 / c, 4.0)
    n = int(np.ceil((end - X) / step))
    return [mp.mpf(X) + (mp.mpf(end) - X) * i / n for i in range(n + 1)]


def integral_real_axis(case, dps=20):
    """The six integrals along the real axis from 0 to infinity, the pieces cut
    at k_p (a branch point on the path), around Re k_m (a branch point just
    below it) and on a grid out to 2|k_m| + 1."""
    with mp.workdps(dps):
        f = integrand_mp(case)
        k_p, k_m = case["k_p"], complex(case["k_m"])
        X = 2 * abs(k_m) + 1
        near = [k_m.real + s * d for d in (0.005, 0.02, 0.1, 0.3) for s in (-1, 1)]
        head = sorted({0.0, 0.5 * k_p, k_p, k_m.real, *near,
                       *np.linspace(0.0, X, 9)[1:]})
        head = [mp.mpf(v) for v in head if 0 <= v <= X]
        total = _leg(f, head)
        total = [a + b for a, b in zip(total, _leg(f, _real_tail(case, X)))]
        return np.array([complex(v) for v in total])


def integral_detour(case, dps=28):
    """The six integrals along 0 -> delta (1 + j) -> X + j delta -> X, then the
    real axis to infinity, X = 1.5 |k_m| + 2, delta = min(|k_m|/2, 1/rho)."""
    with mp.workdps(dps):
        f = integrand_mp(case)
        k_m = complex(case["k_m"])
        rho = case["rho"]
        X = 1.5 * abs(k_m) + 2
        delta = abs(k_m) / 2 if rho == 0 else min(abs(k_m) / 2, 1 / rho)
        corner = mp.mpc(delta, delta)
        top = [corner + (mp.mpc(X, delta) - corner) * i / 8 for i in range(9)]
        pts = [mp.mpc(0)] + top + [mp.mpc(X, delta / 2), mp.mpc(X)]
        total = _leg(f, pts)
        total = [a + b for a, b in zip(total, _leg(f, _real_tail(case, X)))]
        return np.array([complex(v) for v in total])


# ---------------------------------------------------------------------------
# A fixed rule, vectorised over lam


def composite_integral(f, k_m, rho, decay, n_nodes=24):
    """The six integrals of a vectorised f (array of lam -> (n, 6)) along
    0 -> delta (1 + j) -> X + j delta -> X and the real axis beyond, by a fixed
    composite Gauss-Legendre rule: a check of moderate accuracy (some 1e-10)."""
    x, w = np.polynomial.legendre.leggauss(n_nodes)
    X = 1.5 * abs(k_m) + 2
    delta = abs(k_m) / 2 if rho == 0 else min(abs(k_m) / 2, 1 / rho)
    corners = [0, complex(delta, delta), complex(X, delta), X]
    pieces = []
    for z0, z1, n in zip(corners[:-1], corners[1:], (8, 64, 8)):
        e = np.linspace(0, 1, n + 1)
        pieces += [(z0 + (z1 - z0) * a, z0 + (z1 - z0) * b) for a, b in zip(e[:-1], e[1:])]
    step = min(np.pi / rho if rho > 0 else np.inf, 0.5 / decay, 2.0)
    end = X + 60.0 / decay
    e = np.linspace(X, end, int(np.ceil((end - X) / step)) + 1)
    pieces += list(zip(e[:-1], e[1:]))
    z0 = np.array([p[0] for p in pieces], complex)[:, None]
    z1 = np.array([p[1] for p in pieces], complex)[:, None]
    lam = (0.5 * (z0 + z1) + 0.5 * (z1 - z0) * x).ravel()
    wt = (0.5 * (z1 - z0) * w).ravel()
    return (f(lam) * wt[:, None]).sum(axis=0)
