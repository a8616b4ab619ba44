"""Plain references for the sinusoidal three-term basis field tensors.

On a source segment of centre c_n, unit tangent t_n and half length H the
basis currents are I(s) = 1, sin(ks), cos(ks) for |s| <= H.  With an observer
at axial coordinate z (from the centre, along t_n) and reduced radial
distance rho = sqrt(|rho_vec|^2 + a^2),

    Ez   = -j eta/(4 pi k) int I(s) (k^2 + d^2/dz^2) G ds,
    Erho = -j eta/(4 pi k) int I(s) d^2 G/(drho dz) ds,

G = exp(-jkR)/R, R = sqrt((z - s)^2 + rho^2), and the tensor entry is
Ez td + Erho rpf with td = t_n . t_m and rpf = (rho_vec . t_m)/rho.  The
integrals are taken by a composite Gauss-Legendre rule in double precision,
its panels graded towards the kernel's peak at s = z (`fields`), or by
mpmath's adaptive quadrature at 30 digits (`fields_mp`), the derivatives of G
written out by hand:

    f1 = dG/dR   = -exp(-jkR)(1 + jkR)/R^2,
    f2 = d2G/dR2 = exp(-jkR)(2(1 + jkR)/R^3 - k^2/R),
    d2G/dz2      = f2 u^2/R^2 + f1 rho^2/R^3,
    d2G/drho dz  = u rho (f2/R^2 - f1/R^3),        u = z - s.

The kernel integrates the smooth part (exp(-jkR) - 1)/R of the constant
current's int G ds with the caller's Gauss rule; `rule_error` is what that
rule adds to the exact axial field.
"""
from __future__ import annotations

import mpmath as mp
import numpy as np

CURRENTS = ("const", "sin", "cos")


def pair_geometry(cm, tm, cn, tn, a):
    """z, rho, td, rpf and rho_vec of an observer (cm, tm) against the axis of
    a source (cn, tn), radius a of the reduced kernel."""
    rv = np.asarray(cm, float) - np.asarray(cn, float)
    tn = np.asarray(tn, float)
    z = float(tn @ rv)
    rho_vec = rv - z * tn
    rho = float(np.sqrt(rho_vec @ rho_vec + a * a))
    td = float(tn @ np.asarray(tm, float))
    rpf = float(rho_vec @ np.asarray(tm, float)) / rho
    return z, rho, td, rpf, rho_vec


def _current(name, k):
    return {"const": lambda s: mp.mpf(1),
            "sin": lambda s: mp.sin(k * s),
            "cos": lambda s: mp.cos(k * s)}[name]


def _breaks(z, rho, H):
    """Interval ends for the quadrature: the peak of the kernel at s = z and
    its shoulders at z +- rho, z +- 4 rho, where they fall inside [-H, H]."""
    pts = {-H, H}
    for d in (0, -rho, rho, -4 * rho, 4 * rho):
        if -H < z + d < H:
            pts.add(z + d)
    return sorted(pts)


def _panels(z, rho, H):
    """Panel ends for the composite rule: [-H, H] cut at s = z and at
    z +- rho 2^i (i >= -2), where they fall inside, so that each panel is
    no longer than its distance from the peak allows."""
    pts = {-H, H}
    d = 0.25 * rho
    while d < 4 * H + abs(z):
        for p in (z - d, z + d):
            if -H < p < H:
                pts.add(p)
        d *= 2.0
    if -H < z < H:
        pts.add(z)
    return np.array(sorted(pts))


def _nodes(z, rho, H, n=24):
    ends = _panels(z, rho, H)
    x, w = np.polynomial.legendre.leggauss(n)
    a, b = ends[:-1, None], ends[1:, None]
    return (0.5 * (b - a) * x + 0.5 * (a + b)).ravel(), (0.5 * (b - a) * w).ravel()


def kernel_terms(u, rho, k, exp=np.exp):
    """G, d2G/dz2 and d2G/(drho dz) at axial offset u = z - s (NumPy arrays,
    or mpmath numbers with exp=mp.exp)."""
    R = (u * u + rho * rho) ** 0.5
    e = exp(-1j * k * R)
    f1 = -e * (1 + 1j * k * R) / R**2
    f2 = e * (2 * (1 + 1j * k * R) / R**3 - k * k / R)
    return e / R, f2 * u * u / R**2 + f1 * rho * rho / R**3, u * rho * (f2 / R**2 - f1 / R**3)


def fields(z, rho, H, k, eta):
    """{current: (Ez, Erho)} by the graded composite Gauss-Legendre rule."""
    s, w = _nodes(z, rho, H)
    G, dzz, drz = kernel_terms(z - s, rho, k)
    pre = -1j * eta / (4 * np.pi * k)
    cur = {"const": np.ones_like(s), "sin": np.sin(k * s), "cos": np.cos(k * s)}
    return {X: (pre * np.sum(w * I * (k * k * G + dzz)), pre * np.sum(w * I * drz))
            for X, I in cur.items()}


def fields_mp(z, rho, H, k, eta, dps=30):
    """{current: (Ez, Erho)} by quadrature of the defining integrals."""
    with mp.workdps(dps):
        z, rho, H, k = mp.mpf(z), mp.mpf(rho), mp.mpf(H), mp.mpf(k)
        pre = -1j * mp.mpf(eta) / (4 * mp.pi * k)

        def derivs(s):
            return kernel_terms(z - s, rho, k, mp.exp)

        pts = [mp.mpf(p) for p in _breaks(float(z), float(rho), float(H))]
        out = {}
        for name in CURRENTS:
            cur = _current(name, k)

            def fz(s):
                G, dzz, _ = derivs(s)
                return cur(s) * (k * k * G + dzz)

            def fr(s):
                return cur(s) * derivs(s)[2]

            out[name] = (complex(pre * mp.quad(fz, pts)), complex(pre * mp.quad(fr, pts)))
        return out


def rule_error(z, rho, H, k, eta, gl_t, gl_w):
    """-j eta/(4 pi k) k^2 (H sum_q w_q g(H t_q) - int g ds),
    g(s) = (exp(-jkR) - 1)/R: the rule's share of the constant current's Ez
    (int g ds by the graded composite rule)."""
    def g(s):
        R = np.sqrt((z - s) ** 2 + rho * rho)
        return (np.exp(-1j * k * R) - 1) / R

    s, w = _nodes(z, rho, H)
    rule = H * np.sum(np.asarray(gl_w) * g(H * np.asarray(gl_t)))
    return -1j * eta / (4 * np.pi * k) * k * k * (rule - np.sum(w * g(s)))


def rule_error_mp(z, rho, H, k, eta, gl_t, gl_w, dps=30):
    """rule_error with mpmath's quadrature at dps digits."""
    with mp.workdps(dps):
        z, rho, H, k = mp.mpf(z), mp.mpf(rho), mp.mpf(H), mp.mpf(k)
        j = mp.mpc(0, 1)

        def g(s):
            R = mp.sqrt((z - s) ** 2 + rho * rho)
            return (mp.exp(-j * k * R) - 1) / R

        rule = H * mp.fsum(mp.mpf(w) * g(H * mp.mpf(t)) for t, w in zip(gl_t, gl_w))
        exact = mp.quad(g, [mp.mpf(p) for p in _breaks(float(z), float(rho), float(H))])
        return complex(-1j * mp.mpf(eta) / (4 * mp.pi * k) * k * k * (rule - exact))


def pair_fields(cm, tm, cn, tn, seg_h, a, k, eta, gl_t, gl_w, precise=False):
    """(geometry, {current: (Ez, Erho)}) of one pair as the kernel defines
    them, the rule's error included in the constant current's Ez; `precise`
    takes mpmath's quadrature."""
    z, rho, td, rpf, rho_vec = pair_geometry(cm, tm, cn, tn, a)
    H = 0.5 * seg_h
    f = (fields_mp if precise else fields)(z, rho, H, k, eta)
    ez, er = f["const"]
    err = (rule_error_mp if precise else rule_error)(z, rho, H, k, eta, gl_t, gl_w)
    f["const"] = (ez + err, er)
    return (z, rho, td, rpf, rho_vec), f


def fresnel(cth, eps_t):
    """rho_v, rho_h of the ground eps_t for the cosine cth of the angle from
    the vertical."""
    root = np.sqrt(complex(eps_t) - (1.0 - cth * cth))
    return ((eps_t * cth - root) / (eps_t * cth + root), (cth - root) / (cth + root))


def reflected(ez, erho, td, rpf, rho_vec, rho, cth, px, py, tm_p, tn_p, eps_t):
    """The Fresnel dyad D = rho_v I - (rho_v + rho_h) p p^T between the
    observer tangent and the field: rho_v (t_m . E) - (rho_v + rho_h)(t_m . p)(E . p),
    with E . p = Ez (t_n . p) + Erho (rho_vec . p)/rho."""
    rv, rh = fresnel(cth, eps_t)
    tm_E = ez * td + erho * rpf
    E_p = ez * tn_p + erho * (rho_vec[0] * px + rho_vec[1] * py) / rho
    return rv * tm_E - (rv + rh) * tm_p * E_p


def gauss(n):
    """Gauss-Legendre nodes and weights on [-1, 1] (empty for n = 0)."""
    if n == 0:
        return np.zeros(0), np.zeros(0)
    return np.polynomial.legendre.leggauss(n)


def tensor_fields(obs_c, obs_t, src_c, src_t, seg_h, a, k, eta, gl_t, gl_w, precise=False):
    """Every pair of an (M, N) call: a dict with the (M, N) tables td, rpf,
    rho, z, rho_vec (M, N, 3) and, per current, Ez and Erho."""
    M, N = len(obs_c), len(src_c)
    out = {n: np.zeros((M, N)) for n in ("td", "rpf", "rho", "z")}
    out["rho_vec"] = np.zeros((M, N, 3))
    for X in CURRENTS:
        out[X] = (np.zeros((M, N), complex), np.zeros((M, N), complex))
    for m in range(M):
        for n in range(N):
            (z, rho, td, rpf, rv), f = pair_fields(obs_c[m], obs_t[m], src_c[n], src_t[n],
                                                   seg_h[n], a, k, eta, gl_t, gl_w, precise)
            out["td"][m, n], out["rpf"][m, n], out["rho"][m, n], out["z"][m, n] = td, rpf, rho, z
            out["rho_vec"][m, n] = rv
            for X in CURRENTS:
                out[X][0][m, n], out[X][1][m, n] = f[X]
    return out


def projected(ref, X):
    """Ez td + Erho rpf of current X and the scale |Ez td| + |Erho rpf|."""
    ez, er = ref[X]
    a, b = ez * ref["td"], er * ref["rpf"]
    return a + b, np.abs(a) + np.abs(b)
