"""Segment-pair polynomial moments of the regularised Green's function.

J[p, P, i, j] = sum_{q, r} (L_i w_q)(L_j w_r) (L_i t_q)^p (L_j t_r)^P G(R_qr),
G = exp(-jkR) / (4 pi R),  R_qr = sqrt(|x_i(t_q) - x_j(t_r)|^2 + a^2),
x(t) = (1 - t) seg_l + t seg_r, for a rule (t, w) on [0, 1].  On pairs that use
the extended thin-wire kernel G is multiplied by the coaxial factor

fac = 1 + T1 C2 - T2 C1,  T1 = a_ek^4 / (4 R^4),  T2 = a_ek^2 / (2 R^2),
C1 = 1 + j kR,  C2 = (3 - (kR)^2) + 3j kR.
"""
import numpy as np


def gauss_01(n):
    """Gauss-Legendre nodes and weights on [0, 1]."""
    if n == 0:
        return np.zeros(0), np.zeros(0)
    x, w = np.polynomial.legendre.leggauss(n)
    return 0.5 * (x + 1.0), 0.5 * w


def coaxial_factor(R, k, a_ek):
    R = np.asarray(R, dtype=float)
    kR = k * R
    T1 = a_ek**4 / (4.0 * R**4)
    T2 = a_ek**2 / (2.0 * R**2)
    C1 = 1.0 + 1j * kR
    C2 = (3.0 - kR**2) + 3j * kR
    return 1.0 + T1 * C2 - T2 * C1


def full_moments(seg_l_i, seg_r_i, seg_l_j, seg_r_j, a_squared, k, max_d, t, w,
                 eligible=None, a_ek=0.0):
    """The tensor (max_d+1, max_d+1, N_i, N_j) by the explicit double sum.

    `eligible` (N_i, N_j) bool marks the pairs whose kernel carries the
    coaxial factor."""
    seg_l_i, seg_r_i, seg_l_j, seg_r_j = (np.asarray(a, dtype=float)
                                          for a in (seg_l_i, seg_r_i, seg_l_j, seg_r_j))
    t = np.asarray(t, dtype=float)
    w = np.asarray(w, dtype=float)
    n_i, n_j, nm = len(seg_l_i), len(seg_l_j), max_d + 1
    J = np.zeros((nm, nm, n_i, n_j), dtype=complex)
    L_i = np.linalg.norm(seg_r_i - seg_l_i, axis=1)
    L_j = np.linalg.norm(seg_r_j - seg_l_j, axis=1)
    for i in range(n_i):
        x = (1.0 - t)[:, None] * seg_l_i[i] + t[:, None] * seg_r_i[i]      # (q, 3)
        u, wu = L_i[i] * t, L_i[i] * w
        for j in range(n_j):
            y = (1.0 - t)[:, None] * seg_l_j[j] + t[:, None] * seg_r_j[j]  # (r, 3)
            v, wv = L_j[j] * t, L_j[j] * w
            R = np.sqrt(((x[:, None, :] - y[None, :, :]) ** 2).sum(-1) + a_squared)
            G = np.exp(-1j * k * R) / (4.0 * np.pi * R)
            if eligible is not None and eligible[i, j]:
                G = G * coaxial_factor(R, k, a_ek)
            for p in range(nm):
                for P in range(nm):
                    J[p, P, i, j] = np.sum(np.outer(wu * u**p, wv * v**P) * G)
    return J


def eligible_pairs(group_i, group_j):
    gi = np.asarray(group_i)[:, None]
    gj = np.asarray(group_j)[None, :]
    return (gi == gj) & (gi >= 0)
