"""Contour-engine kernels: complex J0 and J1/x, and the adaptive contour
engine on the Sommerfeld identity and on the synthetic integrand Synth6.

References: SciPy's jv and mpmath for the Bessel pair; the closed form
e^{-jkR}/R for the identity; mpmath quadrature of Synth6 along a polygonal
path (fixture contour_synth6.json, made by reference/make_contour_fixtures.py);
NumPy/SciPy quadrature of the head and of the first tail panels.
"""
import json
import os
import subprocess

import mpmath as mp
import numpy as np
import pytest
from scipy.integrate import quad

import brelkon._accelerators as acc
from conftest import build_native_driver
from reference import contour as ref

GX, GW = np.polynomial.legendre.leggauss(16)
RUN = dict(rtol=1e-10, depth=20, detour=0.5, gx=GX, gw=GW)
FIXTURES = os.path.join(os.path.dirname(__file__), "reference", "contour_synth6.json")


def identity(rho, h, k_p, k_m, use_k_m=False, max_panels=200, **kw):
    return acc.contour_engine_sommerfeld_identity(rho, h, k_p, k_m, use_k_m,
                                                  max_panels=max_panels, **{**RUN, **kw})


def synth6(rho, h, k_p, k_m, max_panels=200, **kw):
    return acc.contour_engine_synth6(rho, h, k_p, k_m, max_panels=max_panels, **{**RUN, **kw})


# ---------------------------------------------------------------------------
# Bessel pair


def bessel_errors(x, j0, j1x, r0, r1):
    """J0's error against max(|J0|, |J1|); J1/x's against that over |x|."""
    scale = np.maximum(np.abs(r0), np.abs(r1))
    e0 = np.abs(j0 - r0) / scale
    with np.errstate(invalid="ignore", divide="ignore"):
        e1 = np.where(x == 0, np.abs(j1x - 0.5), np.abs(j1x - r1 / np.where(x == 0, 1, x))
                      * np.abs(x) / scale)
    return e0, e1


def plane_points():
    rng = np.random.default_rng(7)
    r = np.exp(rng.uniform(np.log(1e-4), np.log(300.0), 20000))
    x = [r * np.exp(1j * rng.uniform(-np.pi, np.pi, r.size))]
    axis = rng.uniform(-300.0, 300.0, 500)
    x += [axis + 0j, 1j * axis]
    # both sides of every regime limit, at several phases
    phases = np.exp(1j * np.linspace(-np.pi, np.pi, 13))
    for limit in (1e-6, 8.0, 25.0):
        for f in (1 - 1e-9, 1.0, 1 + 1e-9):
            x.append(limit * f * phases)
    return np.concatenate(x)


def test_bessel_matches_scipy_over_the_plane():
    x = plane_points()
    j0, j1x = acc.bessel_j0_j1x_complex(x)
    r0, r1x = ref.bessel_pair(x)
    e0, e1 = bessel_errors(x, j0, j1x, r0, r1x * x)
    assert e0.max() < 2e-13, x[e0.argmax()]
    assert e1.max() < 2e-13, x[e1.argmax()]


def test_bessel_matches_mpmath_where_the_even_order_sum_cancels():
    # |Im x| large below |x| = 25: the normalisation J0 + 2 sum J_2k = 1 lost
    # up to 3e-7 here; also points of the engine's head at large detours
    rng = np.random.default_rng(3)
    named = [24.9j, -24.9j, 20j, 24.9j + 0.5, 3 + 20j, -3 - 20j, 8j, 12 - 15j, 24.99j]
    im = rng.uniform(12.0, 24.9, 30)
    re = rng.uniform(0.0, 1.0, 30) * np.sqrt(24.95**2 - im**2)
    x = np.concatenate([named, re + 1j * im * rng.choice([-1, 1], 30)])
    j0, j1x = acc.bessel_j0_j1x_complex(x)
    r = np.array([ref.bessel_pair_mp(v, dps=30) for v in x])
    e0, e1 = bessel_errors(x, j0, j1x, r[:, 0], r[:, 1])
    assert e0.max() < 2e-13, x[e0.argmax()]
    assert e1.max() < 2e-13, x[e1.argmax()]


def test_bessel_exact_cases():
    j0, j1x = acc.bessel_j0_j1x_complex(np.array([0j]))
    assert j0[0] == 1 and j1x[0] == 0.5
    # a real negative x, with either sign of a zero imaginary part: the values
    # at |x|, imaginary parts +0.0
    r = np.array([0.5, 3.0, 7.9, 8.0, 12.0, 25.0, 40.0])
    for xs in (-r + 0j, np.array([complex(-v, -0.0) for v in r])):
        a0, a1 = acc.bessel_j0_j1x_complex(xs)
        b0, b1 = acc.bessel_j0_j1x_complex(r + 0j)
        np.testing.assert_array_equal(a0, b0)
        np.testing.assert_array_equal(a1, b1)
        for v in (a0, a1):
            assert not np.signbit(v.imag).any() and (v.imag == 0).all()
    # x and -x give the same values (Re x != 0), bit for bit
    rng = np.random.default_rng(5)
    x = np.exp(rng.uniform(-3, 5.5, 400)) * np.exp(1j * rng.uniform(-np.pi, np.pi, 400))
    for a, b in zip(acc.bessel_j0_j1x_complex(x), acc.bessel_j0_j1x_complex(-x)):
        np.testing.assert_array_equal(a, b)
    # a purely imaginary x is not reflected: Re x = +0.0 and -0.0 agree
    y = np.array([0.3, 5.0, 10.0, 30.0])
    for a, b in zip(acc.bessel_j0_j1x_complex(1j * y),
                    acc.bessel_j0_j1x_complex(np.array([complex(-0.0, v) for v in y]))):
        np.testing.assert_array_equal(a, b)
    # a real array is cast
    for a, b in zip(acc.bessel_j0_j1x_complex(r), acc.bessel_j0_j1x_complex(r + 0j)):
        np.testing.assert_array_equal(a, b)


def test_bessel_non_finite_and_empty():
    x = np.array([complex(1.0, np.nan), complex(np.nan, 0.0), complex(np.inf, 0.0),
                  complex(-np.inf, 0.0), complex(np.inf, 1.0), complex(1.0, np.inf),
                  complex(np.nan, np.nan), complex(np.inf, np.inf)])
    j0, j1x = acc.bessel_j0_j1x_complex(x)
    assert not np.isfinite(j0).any() and not np.isfinite(j1x).any()
    j0, j1x = acc.bessel_j0_j1x_complex(np.zeros(0, complex))
    for v in (j0, j1x):
        assert v.shape == (0,) and v.dtype == np.complex128


DBL_MAX = np.finfo(float).max
# Around the overflow of cosh(Im x) (|Im x| = 710.5) and of the values
# themselves (J0 near |Im x| = 714, J1/x near 720.6 on the imaginary axis):
# on both halves of the axis, in all four quadrants, at the 709 boundary, past
# every overflow, and with real parts up to the largest doubles.
OVERFLOW_POINTS = [
    709j, -709j, 709.0000000000001j, 0.1 + 709j, -0.1 - 709j, 710.3j, -710.6j, 712j, -712j,
    713.9j, 714.5j, -718j, 720.5j, -720.7j, 800j, -1e4j, 1e300j,
    100 + 712j, -100 + 712j, -100 - 712j, 100 - 712j, 3.3 + 716j, -7.7 - 719j, 0.5 + 730j,
    -0.5 - 730j, 2e3 + 709.2j, -1e5 - 721j, 1e6 + 725j, 1e-300 + 712j,
    1e200 + 712j, -1e300 + 1000j, 1e308 - 1500j, 5e307 + 709.5j, -1e250 - 720j, 3 + 5000j,
]


def overflow_band():
    rng = np.random.default_rng(17)
    n = 150
    re = np.where(rng.random(n) < 0.15, 0.0, np.exp(rng.uniform(np.log(1e-3), np.log(1e6), n)))
    im = rng.uniform(709.0, 725.0, n)
    sign = rng.choice([-1.0, 1.0], (2, n))
    return np.concatenate([OVERFLOW_POINTS, sign[0] * re + 1j * sign[1] * im])


def assert_bessel_parts_match_mpmath(x):
    # each part: within 2e-15 of the value's modulus where it is a double (a
    # small part of a large value carries the rounding of the whole; a value
    # below the smallest subnormal may round to zero), an infinity of the true
    # sign where it is too large for one, exactly +0.0 where it is zero (both
    # values are real on the imaginary axis); never NaN
    j0, j1x = acc.bessel_j0_j1x_complex(x)
    for v, g0, g1 in zip(x, j0, j1x):
        with mp.workdps(40):
            X = mp.mpc(v.real, v.imag)
            t0, t1 = mp.besselj(0, X), mp.besselj(1, X) / X
            if v.real == 0:
                t0, t1 = mp.mpc(t0.real, 0), mp.mpc(t1.real, 0)
            for g, t in ((g0, t0), (g1, t1)):
                for gp, tp in ((g.real, t.real), (g.imag, t.imag)):
                    if tp == 0:
                        assert gp == 0 and not np.signbit(gp), (v, g)
                    elif abs(tp) > DBL_MAX:
                        assert np.isinf(gp) and (gp > 0) == (tp > 0), (v, g, t)
                    else:
                        tol = max(2e-15 * abs(t), mp.mpf(2.0**-1074))
                        assert abs(mp.mpf(gp) - tp) <= tol, (v, g, t)


def test_bessel_up_to_overflow_against_mpmath():
    assert_bessel_parts_match_mpmath(overflow_band())


# Real parts past DBL_MAX/pi, where pi x itself overflows: on the real axis,
# in all four quadrants, up to the largest doubles, with imaginary parts up
# to the large-|Im x| band.
HUGE_POINTS = [
    5.73e307, 1e308, 1.7e308, DBL_MAX, -DBL_MAX, 1e308 + 1j, 6e307 + 700j, -6e307 - 700j,
    -1e308 + 3j, 1.5e308 - 0.25j, DBL_MAX - 708.9j, 8e307 + 1e-300j, 1.2e308 - 350j,
]


def test_bessel_at_the_largest_real_parts_against_mpmath():
    assert_bessel_parts_match_mpmath(np.array(HUGE_POINTS, complex))


# Values below |Im x| = 709 as the build before the overflow band gave them:
# x, then J0 and J1/x (real and imaginary parts), bit for bit
BELOW_709 = [
    (708.9999999999999j, "0x1.c0f7ddedea7d1p+1016", "0x0.0p+0", "0x1.43fdad58c2748p+1007",
     "0x0.0p+0"),
    (complex(-0.0, -708.5), "0x1.1068bae2f2a86p+1016", "0x0.0p+0", "0x1.896fd401e12d0p+1006",
     "0x0.0p+0"),
    (100 + 708.9j, "0x1.4d6b858c4be94p+1016", "0x1.c93f40a21268ap+1015",
     "0x1.aa4abfd0e3a0cp+1006", "0x1.861a8353bd30bp+1006"),
    (-3.5 - 708.99j, "-0x1.a0a3d652781e9p+1016", "0x1.35ca6a70e7706p+1015",
     "-0x1.2d35c7ff11cbbp+1007", "0x1.b92c86aa11879p+1005"),
    (20000 - 707j, "0x1.69fc3cb61eeacp+1011", "-0x1.ab838b7a5e5e4p+1008",
     "-0x1.09f7564a63960p+994", "-0x1.29b6e4c5b5064p+997"),
    (0.25 + 708.75j, "0x1.52dca1a4ebaa3p+1016", "-0x1.59d90a52db61cp+1014",
     "0x1.e948f9eb4cb81p+1006", "-0x1.f2a33003e1e3ap+1004"),
]


def test_bessel_below_709_is_unchanged():
    x = np.array([r[0] for r in BELOW_709])
    j0, j1x = acc.bessel_j0_j1x_complex(x)
    for r, g0, g1 in zip(BELOW_709, j0, j1x):
        got = [g0.real, g0.imag, g1.real, g1.imag]
        assert [float.fromhex(h) for h in r[1:]] == got, r[0]


@pytest.mark.parametrize("x", [np.array(1.0 + 1j), np.ones((2, 3), complex),
                               np.ones((1, 1, 1), complex)])
def test_bessel_refuses_other_ranks(x):
    with pytest.raises(RuntimeError, match=r"^x must be 1-D$"):
        acc.bessel_j0_j1x_complex(x)


# ---------------------------------------------------------------------------
# The Sommerfeld identity

IDENTITY_CASES = [  # rho, h, k_p, k_m, use_k_m, accelerated
    (0.5, 0.3, 1.0, 1.5 - 1.5j, False, False),
    (0.5, 0.3, 1.0, 1.5 - 0.1j, True, False),       # lossy k, |Im k| R = 0.06
    (2.0, 0.7, 2 * np.pi, 2 * np.pi * np.sqrt(10 - 5j), False, False),
    (0.05, 2.0, 3.0, 3.5 - 0.2j, True, False),
    (3.0, 0.1, 1.0, 1.2 - 0.05j, False, False),
    (0.0, 0.5, 1.0, 2.0 - 0.1j, True, False),       # rho = 0
    (0.0, 1.5, 2.0, 1.0 - 0.01j, False, False),
    (1.0, 0.0, 1.0, 2.0 - 0.01j, False, True),      # h = 0: the tail through Wynn
    (4.0, 0.0, 0.5, 1.5 - 0.02j, False, True),
]


@pytest.mark.parametrize("rho, h, k_p, k_m, use_k_m, accelerated", IDENTITY_CASES)
def test_identity_gives_the_closed_form(rho, h, k_p, k_m, use_k_m, accelerated):
    value, head, tail, converged, accel = identity(rho, h, k_p, k_m, use_k_m)
    exact = ref.identity_value(rho, h, k_m if use_k_m else k_p)
    assert abs(value - exact) <= 1e-9 * abs(exact)
    assert accel is accelerated and converged is (not accelerated)
    assert head > 0 and tail > 0


@pytest.mark.parametrize("k_p, k_m", [(1.0, 1.5 - 1.5j), (2.0, 1.0 - 0.01j),
                                      (0.0, -2j), (3.0, 3.5 - 0.2j)])
def test_use_k_m_changes_the_integrand_not_the_head(k_p, k_m):
    a = identity(0.7, 0.4, k_p, k_m, use_k_m=False)
    b = identity(0.7, 0.4, k_p, k_m, use_k_m=True)
    assert a[1] == b[1]
    for res, k in ((a, k_p), (b, k_m)):
        exact = ref.identity_value(0.7, 0.4, k)
        assert abs(res[0] - exact) <= 1e-9 * abs(exact)


def test_result_kinds_and_docstrings():
    value, head, tail, conv, accel = identity(0.5, 0.3, 1.0, 1.5 - 0.5j)
    assert type(value) is complex and type(head) is int and type(tail) is int
    assert type(conv) is bool and type(accel) is bool
    values, head, tail, conv, accel = synth6(0.5, 0.3, 1.0, 1.5 - 0.5j)
    assert values.shape == (6,) and values.dtype == np.complex128 and values.flags.c_contiguous
    assert type(head) is int and type(tail) is int
    assert type(conv) is bool and type(accel) is bool
    doc = acc.bessel_j0_j1x_complex.__doc__
    assert "(J0(x), J1(x)/x) at COMPLEX x" in doc and "_sommerfeld._bessel_j0_j1x" in doc
    assert ("Ascending series below |x| = 8, Miller's normalized\ndownward recurrence to "
            "|x| = 25, Hankel P/Q asymptotics above.").replace("\n", " ") in doc.replace("\n",
                                                                                         " ")
    doc = " ".join(acc.contour_engine_sommerfeld_identity.__doc__.split())
    assert ("J0(lam rho) e^{-gamma h} lam/gamma, whose contour integral is exactly e^{-jkR}/R "
            "with R = sqrt(rho^2 + h^2)") in doc
    assert doc.endswith("Returns (value, head_panels, tail_panels, converged, accel).")
    doc = " ".join(acc.contour_engine_synth6.__doc__.split())
    assert "(values (6,), head_panels, tail_panels, converged, accel)" in doc
    assert "_sommerfeld_below._run_contour" in doc


# ---------------------------------------------------------------------------
# Synth6


def synth6_fixtures():
    with open(FIXTURES) as f:
        rows = json.load(f)["synth6"]
    return [pytest.param(r, id=f"rho={r['rho']:g},h={r['h']:g},kp={r['k_p']:.3g}") for r in rows]


@pytest.mark.parametrize("row", synth6_fixtures())
def test_synth6_matches_mpmath_along_a_polygon(row):
    k_m = complex(*row["k_m"])
    expected = np.array([complex(*v) for v in row["values"]])
    values, head, tail, converged, accel = synth6(row["rho"], row["h"], row["k_p"], k_m)
    assert converged and not accel
    assert np.abs(values - expected).max() <= 1e-9 * np.abs(expected).max()


@pytest.mark.parametrize("h, k_m, max_panels, accelerated", [
    (0.5, 1.5 - 0.01j, 200, False),
    (0.5, 1.5 - 0.5j, 10, True),    # Wynn once gave out[2] ~ 4e300 here
    (0.0, 1.5 - 0.5j, 50, True),    # and ~ 2e301 here
    (0.3, 2.0 - 0.3j, 8, True),
    (1.0, 3.0 - 0.5j, 5, False),
])
def test_synth6_at_rho_zero(h, k_m, max_panels, accelerated):
    values, head, tail, converged, accel = synth6(0.0, h, 1.0, k_m, max_panels=max_panels)
    assert accel is accelerated
    assert values[2] == 0
    assert values[1] == values[3]
    assert np.isfinite(values).all()


def test_synth6_rho_zero_wynn_values_stay_those_of_the_sums():
    # With the tail cut at 10 panels, the extrapolated values must stay close
    # to the converged ones (a huge component would be a floored difference).
    full = synth6(0.0, 0.5, 1.0, 1.5 - 0.5j, max_panels=200)[0]
    cut = synth6(0.0, 0.5, 1.0, 1.5 - 0.5j, max_panels=10)[0]
    assert np.abs(cut - full).max() <= 1e-3 * np.abs(full).max()


SCALE_CASES = [  # rho, h, k_p, k_m, max_panels
    (0.5, 0.3, 1.0, 3 - 0.5j, 200),
    (0.0, 0.5, 1.0, 1.5 - 0.01j, 200),
    (2.0, 0.2, 1.0, 1.5 - 0.01j, 60),
    (1.0, 0.0, 1.0, 2 - 0.1j, 30),
]


@pytest.mark.parametrize("rho, h, k_p, k_m, max_panels", SCALE_CASES)
def test_scaling_of_wavenumbers_and_lengths(rho, h, k_p, k_m, max_panels):
    # lam -> 4 lam maps the problem at (4k_p, 4k_m, rho/4, h/4) onto the
    # original: the identity scales by 4, Synth6 componentwise by
    # (4, 16, 16, 16, 1, 16), with the same pieces and panels
    a = identity(rho, h, k_p, k_m, True, max_panels)
    b = identity(rho / 4, h / 4, 4 * k_p, 4 * k_m, True, max_panels)
    assert abs(b[0] - 4 * a[0]) <= 1e-13 * abs(4 * a[0])
    assert a[1:] == b[1:]
    factors = np.array([4, 16, 16, 16, 1, 16])
    a = synth6(rho, h, k_p, k_m, max_panels)
    b = synth6(rho / 4, h / 4, 4 * k_p, 4 * k_m, max_panels)
    assert np.abs(b[0] - factors * a[0]).max() <= 1e-13 * np.abs(factors * a[0]).max()
    assert a[1:] == b[1:]


# ---------------------------------------------------------------------------
# Head, tail and health


def head_reference(f, a, rho, detour, n_pieces=64, n_nodes=20):
    """The head integral along lam(t) = t + jH sin(pi t/a), t in [0, a], with
    H = max(1e-6 a, min(0.35 a, detour/max(rho, 1e-12))), by a fixed composite
    Gauss-Legendre rule; f maps an array of lam to (n, NC) values."""
    H = max(1e-6 * a, min(0.35 * a, detour / max(rho, 1e-12)))
    x, w = np.polynomial.legendre.leggauss(n_nodes)
    edges = np.linspace(0.0, a, n_pieces + 1)
    t = (0.5 * (edges[1:] + edges[:-1])[:, None] + 0.5 * np.diff(edges)[:, None] * x).ravel()
    wt = (0.5 * np.diff(edges)[:, None] * w).ravel()
    lam = t + 1j * H * np.sin(np.pi * t / a)
    dlam = 1 + 1j * H * (np.pi / a) * np.cos(np.pi * t / a)
    return (f(lam) * (wt * dlam)[:, None]).sum(axis=0)


def test_head_alone_matches_a_fixed_rule_along_the_detour():
    # max_panels = 0: the head integral alone, no tail panel, both flags False
    for rho, h, k_p, k_m, detour in [(0.5, 0.3, 1.0, 3 - 0.5j, 0.5), (2.0, 0.2, 1.0, 1.5 - 0.01j,
                                                                   0.5),
                                     (0.0, 0.5, 2.0, 1.5 - 0.2j, 0.3)]:
        a = 1.1 * max(abs(k_p), abs(k_m))
        values, head, tail, converged, accel = synth6(rho, h, k_p, k_m, max_panels=0,
                                                      detour=detour)
        assert (tail, converged, accel) == (0, False, False)
        expected = head_reference(lambda lam: ref.synth6_numpy(lam, rho, h, k_p, k_m), a, rho,
                                  detour)
        assert np.abs(values - expected).max() <= 1e-9 * np.abs(expected).max()


def panel_ends(a, rho, h, count):
    """Ends of the first tail panels: each ends at the next asymptotic zero
    (m - 1/4) pi/rho of J0(lam rho) beyond its start, or 1.5/h after it,
    whichever comes first (10a or 1 when h <= 0)."""
    dl = 1.5 / h if h > 0 else max(10 * a, 1.0)
    zeros = (np.arange(1, 10000) - 0.25) * np.pi / rho if rho > 0 else np.array([np.inf])
    ends, z = [], a
    for _ in range(count):
        nz = zeros[zeros > z * (1 + 1e-12)][0]
        z = min(nz, z + dl)
        ends.append(z)
    return ends


@pytest.mark.parametrize("rho, h, k", [(1.0, 0.0, 2.0 - 0.01j), (0.5, 0.4, 1.5 - 0.3j),
                                       (0.0, 0.6, 1.0 - 0.1j)])
def test_first_tail_panels_integrate_the_real_axis(rho, h, k):
    # the tail after 5 unconverged panels is their plain sum: the integral over
    # the real axis from a to the end of the fifth panel
    k_p = 1.0
    a = 1.1 * max(k_p, abs(k))
    head_only = identity(rho, h, k_p, k, True, max_panels=0)[0]
    value, _, tail, converged, accel = identity(rho, h, k_p, k, True, max_panels=5)
    assert (tail, converged, accel) == (5, False, False)

    def f(lam):
        g = np.sqrt(complex(lam * lam - k * k))
        return complex(ref.bessel_pair(lam * rho)[0]) * np.exp(-g * h) * lam / g

    edges = [a] + panel_ends(a, rho, h, 5)
    expected = 0j
    for z0, z1 in zip(edges[:-1], edges[1:]):
        re = quad(lambda t: f(t).real, z0, z1, epsabs=0, epsrel=1e-13, limit=200)[0]
        im = quad(lambda t: f(t).imag, z0, z1, epsabs=0, epsrel=1e-13, limit=200)[0]
        expected += re + 1j * im
    assert abs((value - head_only) - expected) <= 1e-9 * abs(value)


HEALTH_CASES = [  # rho, h, k_p, k_m, max_panels, (head, tail, converged, accel); None: any
    (0.5, 0.3, 0.0, 0.0, 200, (0, None, True, False)),      # a = 0: no head
    (0.5, 0.3, 1.0, 1.5 - 1.5j, 200, (17, None, True, False)),
    (0.5, 0.3, 0.0, -2j, 200, (7, None, True, False)),
    (0.5, 0.3, 1.0, 1.5 - 1.5j, 0, (17, 0, False, False)),
    (0.5, 0.3, 1.0, 1.5 - 1.5j, -3, (17, 0, False, False)),
    (1.0, 0.0, 1.0, 2.0 - 0.01j, 1, (None, 1, False, False)),
    (1.0, 0.0, 1.0, 2.0 - 0.01j, 5, (None, 5, False, False)),
    (1.0, 0.0, 1.0, 2.0 - 0.01j, 7, (None, 7, False, False)),
    (1.0, 0.0, 1.0, 2.0 - 0.01j, 8, (None, 8, False, True)),
    (1.0, 0.0, 1.0, 2.0 - 0.01j, 45, (None, 45, False, True)),
    (0.5, 30.0, 1.0, 1.5 - 0.5j, 200, (None, 2, True, False)),  # earliest convergence
]


@pytest.mark.parametrize("rho, h, k_p, k_m, max_panels, health", HEALTH_CASES)
def test_health(rho, h, k_p, k_m, max_panels, health):
    got = identity(rho, h, k_p, k_m, False, max_panels)[1:]
    for g, e in zip(got, health):
        if e is not None:
            assert g == e, (got, health)
    if k_p == 0 and k_m == 0:  # k = 0: the identity's value is 1/R
        assert abs(identity(rho, h, k_p, k_m)[0] - 1 / np.hypot(rho, h)) <= 1e-9


def test_wynn_extrapolates_a_slowly_converging_tail():
    # h = 0: the tail oscillates and decays like lam^-1/2; 41 panels
    # extrapolated come far closer to the closed form than the plain sums do
    exact = ref.identity_value(1.0, 0.0, 1.0)
    value, _, tail, converged, accel = identity(1.0, 0.0, 1.0, 2.0 - 0.01j, max_panels=41)
    assert (tail, converged, accel) == (41, False, True)
    assert abs(value - exact) <= 1e-9
    plain = identity(1.0, 0.0, 1.0, 2.0 - 0.01j, max_panels=7)[0]
    assert abs(plain - exact) > 1e-3


def test_non_positive_depth_accepts_every_head_piece_after_one_split():
    a = synth6(0.5, 0.3, 1.0, 3 - 0.5j, depth=0)
    b = synth6(0.5, 0.3, 1.0, 3 - 0.5j, depth=-4)
    np.testing.assert_array_equal(a[0], b[0])
    assert a[1:] == b[1:]


def test_non_finite_settings_give_non_finite_values_and_return():
    for kw in (dict(k_p=np.nan), dict(k_m=complex(np.inf, 0)), dict(rho=np.nan),
               dict(h=np.nan), dict(k_m=complex(1.5, np.nan))):
        args = {**dict(rho=0.5, h=0.3, k_p=1.0, k_m=1.5 - 0.5j), **kw}
        res = identity(args["rho"], args["h"], args["k_p"], args["k_m"], True, max_panels=20)
        assert not np.isfinite(res[0]), kw


# ---------------------------------------------------------------------------
# Argument checks

RULE_ERRORS = [  # gx, gw, rtol, message
    (np.zeros(0), np.zeros(0), 1e-10, "empty Gauss rule"),
    (GX, GW[:-1], 1e-10, "gx and gw must have the same length"),
    (GX[None, :], GW, 1e-10, "gx / gw must be 1-D"),
    (GX, GW[None, :], 1e-10, "gx / gw must be 1-D"),
    (np.zeros((0, 3)), GW[:3], 1e-10, "gx / gw must be 1-D"),   # rank before length
    (GX, GW[:3], np.nan, "gx and gw must have the same length"),  # rule before rtol
    (np.zeros(0), np.zeros(0), -1.0, "empty Gauss rule"),
    (GX, GW, 0.0, "rtol must be > 0"),
    (GX, GW, -1e-10, "rtol must be > 0"),
    (GX, GW, np.nan, "rtol must be > 0"),
    (GX, GW, -np.inf, "rtol must be > 0"),
]


@pytest.mark.parametrize("gx, gw, rtol, message", RULE_ERRORS)
def test_rule_and_settings_errors(gx, gw, rtol, message):
    kw = dict(rtol=rtol, depth=20, detour=0.5, gx=gx, gw=gw, max_panels=10)
    with pytest.raises(RuntimeError) as info:
        acc.contour_engine_sommerfeld_identity(0.5, 0.3, 1.0, 1.5 - 0.5j, True, **kw)
    assert str(info.value) == message
    with pytest.raises(RuntimeError) as info:
        acc.contour_engine_synth6(0.5, 0.3, 1.0, 1.5 - 0.5j, **kw)
    assert str(info.value) == message


def test_keywords_in_any_order_and_no_defaults():
    kw = dict(max_panels=50, gw=GW, gx=GX, detour=0.5, depth=20, rtol=1e-10, k_m=1.5 - 0.5j,
              k_p=1.0, h=0.3, rho=0.5)
    a = acc.contour_engine_synth6(**kw)
    b = acc.contour_engine_synth6(0.5, 0.3, 1.0, 1.5 - 0.5j, 1e-10, 20, 0.5, GX, GW, 50)
    np.testing.assert_array_equal(a[0], b[0])
    assert acc.contour_engine_sommerfeld_identity(use_k_m=True, **kw) == \
        acc.contour_engine_sommerfeld_identity(0.5, 0.3, 1.0, 1.5 - 0.5j, True, 1e-10, 20, 0.5,
                                               GX, GW, 50)
    del kw["max_panels"]
    with pytest.raises(TypeError):
        acc.contour_engine_synth6(**kw)
    with pytest.raises(TypeError):
        acc.contour_engine_sommerfeld_identity(**kw, max_panels=5)  # use_k_m missing
    # a list and an integer array are converted like float64 arrays
    c = acc.contour_engine_synth6(0.5, 0.3, 1.0, 1.5 - 0.5j, 1e-10, 20, 0.5, list(GX),
                                  GW.astype(np.float32).astype(np.float64), 50)
    assert np.abs(c[0] - b[0]).max() < 1e-6 * np.abs(b[0]).max()


# ---------------------------------------------------------------------------
# Engine pieces through a small driver that includes the engine header alone

@pytest.fixture(scope="module")
def engine_driver(tmp_path_factory):
    exe = build_native_driver(tmp_path_factory, "contour_engine_test", opt="-O2")

    def run(lines):
        out = subprocess.run([exe], input="".join(f"{line}\n" for line in lines),
                             capture_output=True, text=True, check=True, timeout=60)
        rows = [[float.fromhex(v) if "0x" in v or "inf" in v or "nan" in v else int(v)
                 for v in line.split()] for line in out.stdout.splitlines()]
        assert len(rows) == len(lines)
        return rows

    return run


def test_bisection_never_goes_deeper_than_64_levels(engine_driver):
    # 1/sqrt(t) on [0, 1]: the piece next to 0 is never accepted.  Any depth
    # above 64 bisects exactly as 64 does (unbounded, it would go on until the
    # piece's width underflows, some 1074 levels, or overflow a thread's stack)
    rows = engine_driver([f"sing {d} 4" for d in (64, 100, 10**6, 2**31 - 1)] + ["sing 20 4"])
    assert rows[0] == rows[1] == rows[2] == rows[3]
    count, value = rows[0]
    assert abs(value - 2.0) < 1e-8  # the last piece [0, 2^-64] holds 2^-31
    assert rows[4][0] < count and abs(rows[4][1] - 2.0) > 1e-4


def test_nan_components_are_left_out_of_the_convergence_tests(engine_driver):
    # (NaN, exp(-lam)): the finite component converges as if alone, with no
    # bisection forced by the NaN one, and the tail ends on two quiet panels
    # (before the budget of 50); a result with a NaN component is still not
    # reported as converged
    count, head, tail, converged, re, im = engine_driver(["nan 16"])[0]
    assert converged == 0 and tail < 50
    assert abs(complex(re, im) - 1.0) < 1e-9
    assert count < 16 * 3 * (head + tail) * 8


def test_wynn_on_known_series(engine_driver):
    # constant partial sums stay exactly at their value, the zero series at 0,
    # and 1 - 1/2 + 1/3 - ... extrapolates to log 2
    rows = engine_driver(["wynn 41", "wynn 12", "wynn 1", "wynn 2"])
    for n, (c_re, c_im, a_re, a_im, z_re, z_im) in zip((41, 12, 1, 2), rows):
        assert (c_re, c_im, z_re, z_im) == (1.0, 0.0, 0.0, 0.0)
        assert a_im == 0.0
    assert abs(rows[0][2] - np.log(2)) < 1e-15
    assert abs(rows[1][2] - np.log(2)) < 1e-8  # the plain sum is 0.04 off
    assert rows[2][2] == 1.0 and rows[3][2] == 0.5  # no even column: the last sum
