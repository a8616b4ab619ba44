"""The below/below and transmitted six Sommerfeld integrals on the contour
engine (below_six_integrals_batch, transmitted_six_integrals_batch) and the
transmitted integrands pointwise (transmitted_integrand_six).

References: mpmath quadrature of the integrands written from their
definitions, along the real axis and along a detour (fixture
contour_six.json, made by reference/make_contour_six_fixtures.py); the
integrands in mpmath at chosen lam; the classic six integrals with the media
exchanged; a NumPy fixed rule along the engine's detour for the head alone.
"""
import json
import os

import mpmath as mp
import numpy as np
import pytest

import brelkon._accelerators as acc
from conftest import same_for_thread_counts
from reference import contour_six as ref
from test_contour import head_reference, identity, synth6

GX, GW = np.polynomial.legendre.leggauss(16)
GXC, GWC = np.polynomial.legendre.leggauss(8)
FINE = dict(rtol_fine=1e-10, depth=20, detour=0.5, gx=GX, gw=GW)
COARSE = dict(rtol_coarse=1e-6, depth_coarse=12, detour_coarse=0.4, gxc=GXC, gwc=GWC)
SAME = dict(rtol_coarse=1e-10, depth_coarse=20, detour_coarse=0.5, gxc=GX, gwc=GW)
FIXTURES = os.path.join(os.path.dirname(__file__), "reference", "contour_six.json")
K_P = 1.0
LOSSY = 3 - 0.5j


def below(rho, h, k_m=LOSSY, k_p=K_P, selfconv=False, max_panels=400, **kw):
    args = {**FINE, "selfconv": selfconv, **COARSE, "max_panels": max_panels, **kw}
    return acc.below_six_integrals_batch(k_p, k_m, np.atleast_1d(rho).astype(float),
                                         np.atleast_1d(h).astype(float), **args)


def trans(rho, z, zp, k_m=LOSSY, swap=False, k_p=K_P, selfconv=False, max_panels=400, **kw):
    args = {**FINE, "selfconv": selfconv, **COARSE, "max_panels": max_panels, **kw}
    return acc.transmitted_six_integrals_batch(
        k_p, k_m, np.atleast_1d(rho).astype(float), np.atleast_1d(z).astype(float),
        np.atleast_1d(zp).astype(float), swap, **args)


def assert_same(a, b):
    """Two batch results equal bit for bit, array by array."""
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert x.dtype == y.dtype and x.shape == y.shape
        assert x.tobytes() == y.tobytes()


# ---------------------------------------------------------------------------
# Integrals against mpmath


def fixture_nodes():
    with open(FIXTURES) as f:
        rows = json.load(f)["nodes"]
    params = []
    for r in rows:
        geo = (f"h={r['h']:g}" if r["kind"] == "below"
               else f"z={r['z']:g},zp={r['zp']:g},swap={r['swap']}")
        params.append(pytest.param(r, id=f"{r['kind']},rho={r['rho']:g},{geo},"
                                         f"km={complex(*r['k_m']):.3g}"))
    return params


@pytest.mark.parametrize("row", fixture_nodes())
def test_integrals_match_mpmath(row):
    k_m = complex(*row["k_m"])
    expected = np.array([complex(*v) for v in row["values"]])
    if row["kind"] == "below":
        res = below(row["rho"], row["h"], k_m, row["k_p"])
    else:
        res = trans(row["rho"], row["z"], row["zp"], k_m, row["swap"], row["k_p"])
    vals, tail, head, conv, accel, sconv = res
    assert conv[0] and not accel[0] and sconv[0] == -1.0
    assert np.abs(vals[0] - expected).max() <= 1e-9 * np.abs(expected).max()


@pytest.mark.parametrize("k_p, k_m", [(1.0, 2.0), (1.0, 3.5), (2.0, 1.2)])
def test_below_with_a_real_k_m_equals_the_classic_integrals(k_p, k_m):
    # the classic integrands with the observer's medium k2 = k_m and the other
    # one k1 = k_p (eps_t = (k_p/k_m)^2) are the below/below ones, but for
    # the sign of index 2
    rho = np.array([0.5, 1.0, 0.0, 2.0, 0.1])
    h = np.array([0.3, 1.0, 0.5, 0.2, 0.8])
    vals = below(rho, h, k_m + 0j, k_p)[0]
    classic = acc.somm_six_integrals_batch((k_p / k_m) ** 2 + 0j, k_m, rho, h, 1e-11, 1)
    classic[:, 2] *= -1
    err = np.abs(vals - classic).max(axis=1) / np.abs(classic).max(axis=1)
    assert err.max() <= 1e-9, err


def test_head_alone_matches_a_fixed_rule_along_the_detour():
    # max_panels = 0: the head integral alone along the engine's detour
    for rho, detour, k_m in [(0.5, 0.5, LOSSY), (0.0, 0.3, 1.5 - 0.2j), (1.5, 0.6, 2 - 0.4j)]:
        a = 1.1 * max(K_P, abs(k_m))
        for res, f in [
            (below(rho, 0.4, k_m, max_panels=0, detour=detour),
             lambda lam: ref.below_numpy(lam, rho, 0.4, K_P, k_m)),
            (trans(rho, 0.3, 0.2, k_m, max_panels=0, detour=detour),
             lambda lam: ref.transmitted_numpy(lam, rho, 0.3, 0.2, K_P, k_m)),
            (trans(rho, 0.3, -0.2, k_m, True, max_panels=0, detour=detour),
             lambda lam: ref.transmitted_numpy(lam, rho, 0.3, -0.2, K_P, k_m, True)),
        ]:
            vals, tail, head, conv, accel, _ = res
            assert (tail[0], conv[0], accel[0]) == (0, False, False)
            expected = head_reference(f, a, rho, detour)
            assert np.abs(vals[0] - expected).max() <= 1e-9 * np.abs(expected).max()


# ---------------------------------------------------------------------------
# The transmitted integrands pointwise


def head_point(t, k_m, rho, detour=0.5):
    """A point of the engine's detour: lam = t + jH sin(pi t/a)."""
    a = 1.1 * max(K_P, abs(k_m))
    H = max(1e-6 * a, min(0.35 * a, detour / max(rho, 1e-12)))
    return t + 1j * H * np.sin(np.pi * t / a)


POINT_GEOMETRIES = [  # rho, z, zp, k_m, swap
    (0.5, 0.3, 0.2, LOSSY, False),
    (0.5, 0.3, 0.2, LOSSY, True),
    (1.3, -0.4, 0.7, LOSSY, False),    # z < 0 in the product form: exp(+0.4 g_p)
    (1.3, -0.4, 0.7, LOSSY, True),     # the twin takes |z|
    (0.0, 0.2, -0.6, 1.5 - 0.01j, False),
    (7.0, 0.05, -0.1, 1.5 - 0.01j, True),
]


@pytest.mark.parametrize("rho, z, zp, k_m, swap", POINT_GEOMETRIES)
def test_integrands_match_mpmath_pointwise(rho, z, zp, k_m, swap):
    a = 1.1 * max(K_P, abs(k_m))
    lam = np.array([0.0, 1e-4, K_P, 0.5 * K_P, abs(k_m.real), 1.2 * a, 3.0, 20.0, 90.0] +
                   [head_point(t, k_m, rho) for t in (0.01 * a, 0.3 * a, K_P, 0.9 * a)])
    got = acc.transmitted_integrand_six(lam, rho, z, zp, K_P, k_m, swap)
    assert got.shape == (len(lam), 6) and got.dtype == np.complex128
    with mp.workdps(30):
        expected = np.array([[complex(v) for v in ref.transmitted_mp(complex(l), rho, z, zp,
                                                                     K_P, k_m, swap)]
                             for l in lam])
    err = np.abs(got - expected).max(axis=1)
    assert (err <= 1e-12 * np.abs(expected).max(axis=1)).all(), (lam, err)
    # index 1 alone near lam = 0, where lam^2 written as gamma^2 + k^2 is 1e-8 off
    assert abs(got[1, 1] - expected[1, 1]) <= 1e-12 * abs(expected[1, 1])


@pytest.mark.parametrize("lam", [0.3 + 0.2j, 0.0, 1.7, 25.0 + 0j])
def test_integrand_exact_cases(lam):
    lam = np.array([lam])
    # rho = 0: J0 = 1, J1/x = 1/2, so indices 0 and 4 vanish, 2 and 3 are
    # both -lam^2 TM/2 and index 1 is lam^2 TM
    v = acc.transmitted_integrand_six(lam, 0.0, 0.3, 0.4, K_P, LOSSY)[0]
    assert v[0] == 0 and v[4] == 0
    assert v[2] == v[3] and v[1] == -2 * v[3]
    # indices 0 and 4 differ by their derivative factors alone: -g_p against g_m
    w = acc.transmitted_integrand_six(lam, 0.8, 0.3, 0.4, K_P, LOSSY)[0]
    if lam[0] != 0:
        g_p, g_m = np.sqrt(lam[0] ** 2 - K_P**2), np.sqrt(lam[0] ** 2 - LOSSY**2)
        assert abs(w[4] / w[0] - g_m / -g_p) <= 1e-13 * abs(g_m / g_p)
    else:
        assert (w == 0).all()


def test_integrand_at_lam_zero_and_at_k_p():
    v = acc.transmitted_integrand_six(np.array([0j, K_P + 0j]), 0.7, 0.3, 0.4, K_P, LOSSY)
    assert (v[0] == 0).all()
    assert np.isfinite(v[1]).all() and (v[1] != 0).any()


@pytest.mark.parametrize("a, b", [(0.3, 0.2), (0.3, -0.5), (0.0, 0.4), (1.1, 0.0)])
def test_swap_twin_exchanges_indices_0_and_4(a, b):
    # (swap, z = b, zp = a) is (product form, z = a, zp = b) with indices 0 and
    # 4 exchanged, for a >= 0, pointwise and integrated, bit for bit
    lam = np.concatenate([[0.0, 1e-4, 1.0, 4.0, 30.0],
                          [head_point(t, LOSSY, 0.6) for t in (0.2, 1.0, 2.5)]])
    plain = acc.transmitted_integrand_six(lam, 0.6, a, b, K_P, LOSSY, False)
    twin = acc.transmitted_integrand_six(lam, 0.6, b, a, K_P, LOSSY, True)
    np.testing.assert_array_equal(twin, plain[:, [4, 1, 2, 3, 0, 5]])
    p = trans([0.6, 0.0], [a, a], [b, b])
    t = trans([0.6, 0.0], [b, b], [a, a], swap=True)
    np.testing.assert_array_equal(t[0], p[0][:, [4, 1, 2, 3, 0, 5]])
    assert_same(t[1:], p[1:])


def test_product_form_keeps_the_sign_of_z():
    lam = np.array([0.5, 2.0, 10.0, head_point(1.0, LOSSY, 0.6)])
    up = acc.transmitted_integrand_six(lam, 0.6, 0.4, 0.2, K_P, LOSSY)
    down = acc.transmitted_integrand_six(lam, 0.6, -0.4, 0.2, K_P, LOSSY)
    assert np.abs(down - up).max() > 1e-3 * np.abs(up).max()
    # |zp| always, and the twin takes |z|: the sign of zp never matters, that
    # of z only in the product form
    for swap, z in ((False, 0.4), (True, 0.4), (True, -0.4)):
        a = acc.transmitted_integrand_six(lam, 0.6, z, 0.2, K_P, LOSSY, swap)
        b = acc.transmitted_integrand_six(lam, 0.6, z, -0.2, K_P, LOSSY, swap)
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(
        acc.transmitted_integrand_six(lam, 0.6, -0.4, 0.2, K_P, LOSSY, True),
        acc.transmitted_integrand_six(lam, 0.6, 0.4, 0.2, K_P, LOSSY, True))


def test_integrand_arguments():
    lam = np.array([0.5, 2.0, 3.0 + 0.4j])
    a = acc.transmitted_integrand_six(lam, 0.6, 0.3, 0.2, K_P, LOSSY)
    np.testing.assert_array_equal(
        a, acc.transmitted_integrand_six(lam=lam, zp=0.2, k_m=LOSSY, z=0.3, k_p=K_P, rho=0.6,
                                         swap=False))
    # float64 lam and lists are cast
    np.testing.assert_array_equal(acc.transmitted_integrand_six(lam.real, 0.6, 0.3, 0.2, K_P,
                                                                LOSSY)[:2], a[:2])
    np.testing.assert_array_equal(acc.transmitted_integrand_six([0.5, 2.0], 0.6, 0.3, 0.2, K_P,
                                                                LOSSY), a[:2])
    empty = acc.transmitted_integrand_six(np.zeros(0, complex), 0.6, 0.3, 0.2, K_P, LOSSY)
    assert empty.shape == (0, 6) and empty.dtype == np.complex128
    for bad in (np.ones((2, 3), complex), np.array(1.0 + 0j), np.ones((1, 1, 1))):
        with pytest.raises(RuntimeError, match=r"^lam must be 1-D$"):
            acc.transmitted_integrand_six(bad, 0.6, 0.3, 0.2, K_P, LOSSY)
    with pytest.raises(TypeError):
        acc.transmitted_integrand_six(lam, 0.6, 0.3, 0.2, K_P)


# ---------------------------------------------------------------------------
# Exact identities of the batches


@pytest.mark.parametrize("h, max_panels, accelerated", [(0.5, 400, False), (0.01, 10, True),
                                                        (0.3, 8, True), (0.2, 3, False)])
def test_below_at_rho_zero(h, max_panels, accelerated):
    # J1(x) = 0 and J1(x)/x = 1/2: index 2 is exactly 0 and index 0 equals
    # index 3, also through Wynn's extrapolation of a cut tail
    for k_m in (LOSSY, 1.5 - 0.01j):
        vals, tail, head, conv, accel, _ = below(0.0, h, k_m, max_panels=max_panels)
        assert accel[0] == accelerated and tail[0] <= max_panels
        assert vals[0, 2] == 0 and vals[0, 0] == vals[0, 3]
        assert np.isfinite(vals).all()
        if accelerated:
            full = below(0.0, h, k_m, max_panels=2000)[0][0]
            assert np.abs(vals[0] - full).max() <= 0.1 * np.abs(full).max()


def test_selfconv_spread():
    rho, h = np.array([0.5, 0.0, 2.0, np.nan]), np.array([0.3, 0.5, 0.2, 0.4])
    z, zp = np.array([0.3, 0.4, -0.1, 0.2]), np.array([0.2, 0.3, 0.6, np.nan])
    for run in (lambda **kw: below(rho, h, **kw), lambda **kw: trans(rho, z, zp, **kw)):
        off = run(selfconv=False)
        assert (off[5] == -1.0).all()
        # equal settings: the two runs agree bit for bit at finite nodes; a
        # node whose values are NaN cannot be compared and reports NaN
        same = run(selfconv=True, **SAME)
        assert_same(same[:5], off[:5])
        finite = np.isfinite(off[0]).all(axis=1)
        assert finite.tolist() == [True, True, True, False]
        assert (same[5][finite] == 0.0).all() and np.isnan(same[5][~finite]).all()
        # coarser settings: the largest componentwise relative difference
        coarse = run(selfconv=True)
        assert_same(coarse[:5], off[:5])
        alone = run(rtol_fine=1e-6, depth=12, detour=0.4, gx=GXC, gw=GWC)[0]  # COARSE as fine
        with np.errstate(invalid="ignore"):
            rel = np.abs(off[0] - alone) / np.maximum(np.abs(off[0]), 1e-300)
        np.testing.assert_allclose(coarse[5][finite], rel[finite].max(axis=1), rtol=1e-14)
        assert (coarse[5][finite] > 0).all() and (coarse[5][finite] < 1e-4).all()


NAN, INF = np.nan, np.inf
GX_NAN, GW_NAN, GX_INF = np.r_[GX[:-1], NAN], np.r_[GW[:-1], NAN], np.r_[GX[:-1], INF]
# Settings whose values are not finite at a node.  The tail still ends on two
# panels counted as negligible (the NaN components are left out), so each of
# these was once reported as converged.
NON_FINITE_ENGINE = [  # changes to rho = 0.5, h = 0.3 (z = 0.3, zp = 0.2), k_p, k_m, the rule
    dict(rho=NAN), dict(rho=INF), dict(rho=1e308), dict(h=NAN), dict(h=-INF), dict(h=1e308),
    dict(k_p=NAN), dict(k_p=INF), dict(k_m=complex(NAN, 0)), dict(k_m=complex(3, NAN)),
    dict(k_m=complex(INF, 0)), dict(k_m=complex(3, -INF)),
    dict(gx=GX_NAN), dict(gw=GW_NAN), dict(gx=GX_INF),
]
NON_FINITE_TRANS = [  # the transmitted geometry, with swap
    (dict(z=NAN), False), (dict(zp=NAN), True), (dict(rho=INF), True),
    (dict(zp=1e308), False), (dict(zp=-1e308), False), (dict(z=1e308), True),
]


def engine_runs(c):
    """(values, converged, accel) of the four engine functions at the settings c."""
    p = {"rho": 0.5, "h": 0.3, "k_p": K_P, "k_m": LOSSY, "gx": GX, "gw": GW, **c}
    rule = dict(gx=p["gx"], gw=p["gw"])
    one = identity(p["rho"], p["h"], p["k_p"], p["k_m"], True, 400, **rule)
    six = synth6(p["rho"], p["h"], p["k_p"], p["k_m"], 400, **rule)
    node = below(p["rho"], p["h"], p["k_m"], p["k_p"], **rule)
    cross = trans(p["rho"], p["h"], 0.2, p["k_m"], k_p=p["k_p"], **rule)
    return {"identity": (np.atleast_1d(one[0]), one[3], one[4]),
            "synth6": (six[0], six[3], six[4]),
            "below": (node[0][0], node[3][0], node[4][0]),
            "trans": (cross[0][0], cross[3][0], cross[4][0])}


@pytest.mark.parametrize("c", NON_FINITE_ENGINE, ids=lambda c: ",".join(
    f"{k}={'rule' if isinstance(v, np.ndarray) else v}" for k, v in c.items()))
def test_values_that_are_not_finite_never_count_as_converged(c):
    # converged exactly where every value is finite (the transmitted node with
    # z = 1e308 in the upper medium has finite values, all zero)
    runs = engine_runs(c)
    assert not np.isfinite(runs["identity"][0]).all()
    for name, (vals, converged, accel) in runs.items():
        assert bool(converged) == np.isfinite(vals).all(), name
        assert not accel, name  # the tail was summed, not extrapolated


@pytest.mark.parametrize("c, swap", NON_FINITE_TRANS)
def test_transmitted_values_that_are_not_finite_never_count_as_converged(c, swap):
    p = {"rho": 0.5, "z": 0.3, "zp": 0.2, **c}
    vals, tail, head, conv, accel, _ = trans(p["rho"], p["z"], p["zp"], swap=swap)
    assert not np.isfinite(vals).all() and not conv[0] and not accel[0]


def test_finite_nodes_beside_non_finite_ones_are_unchanged():
    # a batch mixing finite and non-finite nodes: the finite ones are those of
    # a batch of them alone, bit for bit, converged
    rho = np.array([0.5, NAN, 2.0, INF, 0.0])
    h = np.array([0.3, 0.4, NAN, 0.2, 0.5])
    zp = np.array([0.2, 0.1, 0.6, 1e308, -0.3])
    fin = np.array([True, False, False, False, True])
    for run in (lambda sel: below(rho[sel], h[sel], selfconv=True),
                lambda sel: trans(rho[sel], h[sel], zp[sel], selfconv=True),
                lambda sel: trans(rho[sel], h[sel], zp[sel], swap=True, selfconv=True)):
        mixed, alone = run(slice(None)), run(fin)
        for k in range(6):
            np.testing.assert_array_equal(mixed[k][fin], alone[k])
        assert mixed[3][fin].all() and np.isfinite(mixed[0][fin]).all()
        assert not mixed[3][~fin].any() and not np.isfinite(mixed[0][~fin]).all(axis=1).any()


def test_non_positive_panel_budget_gives_the_head_alone():
    for run in (lambda mp_: below([0.5, 0.0], [0.3, 0.4], max_panels=mp_),
                lambda mp_: trans([0.5, 0.0], [0.3, 0.4], [0.2, -0.1], max_panels=mp_)):
        zero, neg, full = run(0), run(-7), run(400)
        assert_same(zero, neg)
        vals, tail, head, conv, accel, _ = zero
        assert (tail == 0).all() and not conv.any() and not accel.any()
        assert (head == full[2]).all() and (full[1] > 0).all()
        assert np.abs(vals - full[0]).max() > 1e-6 * np.abs(full[0]).max()


def test_zero_decay_length_takes_the_fallback_panels():
    # z = zp = 0: decay length 0; the panels fall back to max(10 a, 1) and
    # the tail, which does not decay, is cut by the budget
    vals, tail, head, conv, accel, _ = trans(0.5, 0.0, 0.0, max_panels=12)
    assert tail[0] == 12 and not conv[0] and accel[0]


def test_results_layout_and_empty_batches():
    for res in (below([0.5, 1.0, 0.0], [0.3, 0.2, 0.5]),
                trans([0.5, 1.0, 0.0], [0.3, 0.2, 0.5], [0.2, 0.1, 0.4])):
        assert len(res) == 6
        vals, tail, head, conv, accel, sconv = res
        assert vals.shape == (3, 6) and vals.dtype == np.complex128
        for a, dt in ((tail, np.int32), (head, np.int32), (conv, np.bool_), (accel, np.bool_),
                      (sconv, np.float64)):
            assert a.shape == (3,) and a.dtype == dt and a.flags.c_contiguous
        # tail panels come before head panels: the head has 7 to 17 pieces
        assert (head >= 7).all() and (head <= 17).all() and (tail != head).any()
    for res in (below([], []), trans([], [], [])):
        assert [a.shape for a in res] == [(0, 6)] + [(0,)] * 5
        assert [a.dtype for a in res] == [np.complex128, np.int32, np.int32, np.bool_, np.bool_,
                                          np.float64]


def test_batch_equals_single_calls_at_any_thread_count():
    rng = np.random.default_rng(2)
    n = 24
    rho = np.where(rng.random(n) < 0.2, 0.0, rng.uniform(0.05, 3.0, n))
    h = rng.uniform(0.05, 1.5, n)
    z = rng.uniform(-0.2, 1.0, n)
    zp = rng.uniform(-1.0, 1.0, n)
    runs = {
        "below": lambda sel: below(rho[sel], h[sel], selfconv=True, max_panels=60),
        "trans": lambda sel: trans(rho[sel], z[sel], zp[sel], selfconv=True, max_panels=60),
        "twin": lambda sel: trans(rho[sel], z[sel], zp[sel], swap=True, selfconv=True,
                                  max_panels=60),
    }
    for name, run in runs.items():
        one, every = same_for_thread_counts(lambda: run(slice(None)))
        assert_same(one, every)
        singles = [run(slice(i, i + 1)) for i in range(n)]
        for k in range(6):
            np.testing.assert_array_equal(np.concatenate([s[k] for s in singles]), every[k],
                                          err_msg=name)


# ---------------------------------------------------------------------------
# Arguments


def rank2(a):
    return np.atleast_1d(a)[None, :]


def below_kw(**kw):
    base = dict(k_p=K_P, k_m=LOSSY, rho=np.array([0.5, 1.0]), h=np.array([0.3, 0.2]), **FINE,
                selfconv=True, **COARSE, max_panels=40)
    return {**base, **kw}


def trans_kw(**kw):
    base = dict(k_p=K_P, k_m=LOSSY, rho=np.array([0.5, 1.0]), z=np.array([0.3, 0.2]),
                zp=np.array([0.2, -0.1]), swap=False, **FINE, selfconv=True, **COARSE,
                max_panels=40)
    return {**base, **kw}


RANK = "array has incorrect number of dimensions: 2; expected 1"
RULE_1D, RULE_LEN, RULE_EMPTY = ("gx / gw must be 1-D", "gx and gw must have the same length",
                                 "empty Gauss rule")
RTOL = "rtol must be > 0"
EMPTY = np.zeros(0)

BATCH_ERRORS = [  # changes to the valid arguments, exception type, message
    (dict(rho=rank2([0.5, 1.0])), ValueError, RANK),
    (dict(h=rank2([0.3, 0.2])), ValueError, RANK),
    (dict(rho=rank2([0.5, 1.0]), h=np.ones(5)), ValueError, RANK),      # rank before length
    (dict(h=np.array([0.3])), ValueError, "LEN"),
    (dict(h=np.array([0.3]), gx=EMPTY, gw=EMPTY), ValueError, "LEN"),   # length before rules
    (dict(gx=rank2(GX)), RuntimeError, RULE_1D),
    (dict(gw=rank2(GW)), RuntimeError, RULE_1D),
    (dict(gw=GW[:-1]), RuntimeError, RULE_LEN),
    (dict(gx=np.zeros((0, 3)), gw=GW[:3]), RuntimeError, RULE_1D),      # rank before length
    (dict(gx=EMPTY, gw=EMPTY), RuntimeError, RULE_EMPTY),
    (dict(gxc=rank2(GXC)), RuntimeError, RULE_1D),
    (dict(gwc=GWC[:-1]), RuntimeError, RULE_LEN),
    (dict(gxc=EMPTY, gwc=EMPTY), RuntimeError, RULE_EMPTY),
    (dict(gxc=EMPTY, gwc=EMPTY, selfconv=False), RuntimeError, RULE_EMPTY),
    (dict(gxc=rank2(GXC), selfconv=False), RuntimeError, RULE_1D),
    (dict(gw=GW[:3], gxc=EMPTY, gwc=EMPTY), RuntimeError, RULE_LEN),    # fine rule first
    (dict(gxc=EMPTY, gwc=EMPTY, rtol_fine=np.nan), RuntimeError, RULE_EMPTY),  # rules first
    (dict(rtol_fine=0.0), RuntimeError, RTOL),
    (dict(rtol_fine=-1e-10), RuntimeError, RTOL),
    (dict(rtol_fine=np.nan), RuntimeError, RTOL),
    (dict(rtol_fine=-np.inf), RuntimeError, RTOL),
    (dict(rtol_coarse=np.nan), RuntimeError, RTOL),
    (dict(rtol_coarse=0.0), RuntimeError, RTOL),
    (dict(rtol_fine=np.nan, rtol_coarse=1.0, selfconv=False), RuntimeError, RTOL),
]


@pytest.mark.parametrize("change, exc, message", BATCH_ERRORS)
def test_batch_errors_in_order(change, exc, message):
    # the changes to h apply to z in the transmitted batch
    as_z = {("z" if k == "h" else k): v for k, v in change.items()}
    for args, length, fn in (
        (below_kw(**change), "rho and h must have the same length",
         acc.below_six_integrals_batch),
        (trans_kw(**as_z), "rho, z and zp must have the same length",
         acc.transmitted_six_integrals_batch),
    ):
        with pytest.raises(exc) as info:
            fn(**args)
        assert str(info.value) == (length if message == "LEN" else message)


def test_transmitted_length_checks_cover_zp():
    with pytest.raises(ValueError, match=r"^rho, z and zp must have the same length$"):
        acc.transmitted_six_integrals_batch(**trans_kw(zp=np.array([0.2, 0.1, 0.0])))
    with pytest.raises(ValueError, match=r"^" + RANK.replace("(", r"\(") + "$"):
        acc.transmitted_six_integrals_batch(**trans_kw(zp=rank2([0.2, 0.1])))


def test_coarse_settings_are_free_without_selfconv():
    # no coarse run: a NaN or zero coarse tolerance and a huge coarse depth are
    # never used
    base = acc.below_six_integrals_batch(**below_kw(selfconv=False))
    for change in (dict(rtol_coarse=np.nan), dict(rtol_coarse=0.0, depth_coarse=2**31 - 1)):
        assert_same(acc.below_six_integrals_batch(**below_kw(selfconv=False, **change)), base)
        res = acc.transmitted_six_integrals_batch(**trans_kw(selfconv=False, **change))
        assert (res[5] == -1.0).all()


def test_keywords_in_any_order_no_defaults_and_conversions():
    kw = below_kw()
    a = acc.below_six_integrals_batch(**dict(reversed(list(kw.items()))))
    b = acc.below_six_integrals_batch(*kw.values())
    assert_same(a, b)
    kw = trans_kw()
    assert_same(acc.transmitted_six_integrals_batch(*kw.values()),
                acc.transmitted_six_integrals_batch(**dict(reversed(list(kw.items())))))
    for name in ("swap", "max_panels", "selfconv", "gwc"):
        with pytest.raises(TypeError):
            acc.transmitted_six_integrals_batch(**{k: v for k, v in kw.items() if k != name})
    with pytest.raises(TypeError):
        acc.below_six_integrals_batch(**{k: v for k, v in below_kw().items() if k != "h"})
    # lists and integer arrays are converted like float64 arrays
    c = acc.transmitted_six_integrals_batch(**trans_kw(rho=[0.5, 1.0], z=np.array([1, 0]),
                                                       zp=np.array([0.2, -0.1])))
    d = acc.transmitted_six_integrals_batch(**trans_kw(rho=np.array([0.5, 1.0]),
                                                       z=np.array([1.0, 0.0])))
    assert_same(c, d)


def test_docstrings():
    doc = " ".join(acc.below_six_integrals_batch.__doc__.split())
    assert "The six below/below lambda-integrals at each (rho[i], h[i])" in doc
    assert "_six_integrals_below" in doc and "_sommerfeld_below" in doc
    assert "on the shared contour engine, OpenMP across nodes with the GIL released" in doc
    for fn in (acc.below_six_integrals_batch, acc.transmitted_six_integrals_batch):
        doc = " ".join(fn.__doc__.split())
        assert "(k_medium)" in doc
        assert "additionally runs the coarse machine and reports the componentwise relative " \
               "spread" in doc
        assert "the last being -1.0 where the coarse machine was not run" in doc
        assert ("(values (n, 6), tail_panels, head_panels, converged, accelerated, selfconv)"
                in doc)
    doc = " ".join(acc.transmitted_six_integrals_batch.__doc__.split())
    assert "The six transmitted lambda-integrals at each (rho[i], z[i], zp[i])" in doc
    assert "_integrand_six_transmitted" in doc and "_six_integrals_transmitted" in doc
    assert "builds the above->below twin (the reciprocity gate, not the product path)" in doc
    assert "The tail's decay length is |zp| + |z|." in doc
    assert ("is contract, not decoration: a truncated transmitted tail was measured 4.5e+3 "
            "relative wrong, so a caller must tally it.") in doc
    doc = " ".join(acc.transmitted_integrand_six.__doc__.split())
    assert "POINTWISE" in doc and "_sommerfeld_transmitted._integrand_six_transmitted" in doc
    assert "(n, 6)" in doc and "no product path" in doc
