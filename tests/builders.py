"""Small input builders shared by the fuzz test and the index race test's
child process.  It imports NumPy alone, so that a child starts fast."""
import numpy as np

OMEGA = 2 * np.pi * 1e8
EPS = 8.854187817e-12
MU = 4e-7 * np.pi
K = OMEGA * np.sqrt(EPS * MU)


def rule01(n):
    """Gauss-Legendre nodes and weights on [0, 1]."""
    if n == 0:
        return np.zeros(0), np.zeros(0)
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


def unit_rows(rng, n):
    t = rng.normal(size=(n, 3)) + 0.1
    return t / np.linalg.norm(t, axis=1, keepdims=True)


def cplx(rng, *shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)
