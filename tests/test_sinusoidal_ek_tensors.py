"""Extended thin-wire kernel field tensors of the sinusoidal three-term basis:
free space and image (`sinusoidal_field_tensor_ek`) and the
reflection-coefficient ground (`sinusoidal_field_tensor_ek_refl`)."""

import json
import os

import numpy as np
import pytest

from reference.sinusoidal import CURRENTS, fresnel, gauss, reflected, rule_error
from reference.sinusoidal_ek import ek_tensor_fields, radii
from test_sinusoidal_tensors import (LAYOUTS, OBS_N, RANK, RESULT_SIG, RULE, SHAPE, TABLES,
                                     assert_matches, check_cancel_during_a_long_call,
                                     check_layout_gives_the_contiguous_result,
                                     check_preset_cancel_cell_aborts,
                                     check_thread_count_independence, refl_tables, unit)

ETA = 376.730313668
A = 1e-3
FIXTURE = os.path.join(os.path.dirname(__file__), "reference", "sinusoidal_ek_axis.json")
TABLE_NAMES = ("cos_th", "px", "py", "tm_p", "tn_p")


def codes(*c):
    return np.array(c, np.int8)


def cluster(M=12, seed=0):
    """Three source segments of unlike length, direction and conductor radius
    and M observers within a few half lengths of them; the first observers lie
    near the axes, inside the conductor radius of sources 0 and 2 (swapped
    pairs), the others outside (plain pairs)."""
    rng = np.random.default_rng(seed)
    src_c = np.array([[0.0, 0.0, 0.0], [0.05, 0.02, -0.03], [-0.04, 0.06, 0.02]])
    src_t = unit([[0.0, 0.0, 1.0], [1.0, 0.3, 0.2], [-0.3, 1.0, 0.6]])
    seg_h = np.array([0.1, 0.14, 0.08])
    src_a = np.array([0.012, 0.003, 0.006])
    obs_c = rng.uniform(-0.12, 0.12, (M, 3))
    obs_c[0] = [0.004, 0.003, 0.02]
    obs_c[1] = [0.0, 0.008, -0.047]
    obs_c[2] = [0.001, 0.0, 0.06]
    obs_c[3] = src_c[2] + 0.012 * src_t[2] + [0.002, 0.0, 0.0]
    obs_t = unit(rng.normal(size=(M, 3)))
    obs_t[4] = src_t[0]
    obs_t[5] = unit(obs_c[5] - obs_c[5] @ src_t[0] * src_t[0])  # radial to source 0
    return obs_c, obs_t, src_c, src_t, seg_h, src_a


def call(acc, geom, k, t, w, ind1, ind2, a=A, **kw):
    obs_c, obs_t, src_c, src_t, seg_h, src_a = geom
    return acc.sinusoidal_field_tensor_ek(obs_c, obs_t, src_c, src_t, seg_h, a, k, ETA, t, w,
                                          src_a, ind1, ind2, **kw)


def call_plain(acc, geom, k, t, w, a=A):
    return acc.sinusoidal_field_tensor(*geom[:5], a, k, ETA, t, w)


def assert_close(got, want, tol):
    """Entry by entry within tol of the larger magnitude of the row's three
    currents' entries (the sine entries vanish by symmetry in places)."""
    scale = np.max([np.abs(w) for w in want], axis=0)
    for X, g, w in zip(CURRENTS, got, want):
        assert np.all(np.abs(g - w) <= tol * scale), (X, np.max(np.abs(g - w) / scale))


# ---------------------------------------------------------------------------
# The extended kernel's field against quadrature of its defining integrals


@pytest.mark.parametrize("kH, Q", [(0.5, 8), (2.0, 4), (1e-3, 8), (1.0, 0)])
def test_extended_ends_give_the_field_of_the_extended_kernel(acc, kH, Q):
    geom = cluster(seed=int(10 * kH) + Q)
    k = kH / (0.5 * geom[4][0])
    t, w = gauss(Q)
    res = call(acc, geom, k, t, w, codes(0, 1, 0), codes(1, 0, 0))
    ref = ek_tensor_fields(*geom[:5], A, k, ETA, t, w, geom[5])
    # both kinds of pair, in one column too
    assert ref["swapped"][:, 0].any() and not ref["swapped"][:, 0].all()
    assert ref["swapped"].sum() >= 4
    # double-precision quadrature loses (H/rho)^2 digits near the axis
    far_enough = ref["rh"] >= 0.05 * 0.5 * geom[4][None, :]
    assert far_enough.sum() > 30
    assert_matches(res, ref, 1e-12, far_enough)


def test_pairs_near_the_axis_match_precise_quadrature(acc):
    # mpmath values (made by reference/make_sinusoidal_ek_fixtures.py) of a
    # source on the z axis: own centre with equal and with larger conductor
    # radius, the next segment's centre, an end's plane, inside, beside and
    # beyond the segment
    with open(FIXTURE) as f:
        fix = json.load(f)
    H = fix["H"]
    t, w = gauss(8)
    rng = np.random.default_rng(11)
    for p in fix["pairs"]:
        obs_c = np.array([[p["d"], 0.0, p["z"]]])
        obs_t = unit(rng.normal(size=(1, 3)) + [0, 0, 1])
        geom = (obs_c, obs_t, np.zeros((1, 3)), np.array([[0.0, 0.0, 1.0]]), np.array([2 * H]),
                np.array([p["src_a"]]))
        k = p["k"]
        res = call(acc, geom, k, t, w, codes(0), codes(0), a=p["a"])
        rhx = np.hypot(p["d"], p["a"])
        rh, b, _ = radii(rhx, p["src_a"])
        err = (1 - (k * b) ** 2 / 4) * rule_error(p["z"], rh, H, k, ETA, t, w)
        f = {X: [complex(*v) for v in p["fields"][X]] for X in CURRENTS}
        f["const"][0] += err
        td, rpf = obs_t[0, 2], obs_t[0, 0] * (p["d"] / rhx)
        scale = abs(f["const"][0] * td) + abs(f["const"][1] * rpf)
        for X, got in zip(CURRENTS, res):
            ez, er = f[X]
            assert abs(got[0, 0] - (ez * td + er * rpf)) <= 1e-12 * scale, (p, X)


@pytest.mark.parametrize("kH", [0.5, 2.0])
def test_thin_ends_give_the_plain_field_but_for_the_constant_currents_integral(acc, kH):
    geom = cluster(seed=3)
    k = kH / (0.5 * geom[4][0])
    t, w = gauss(8)
    thin = call(acc, geom, k, t, w, codes(2, 2, 2), codes(2, 2, 2))
    plain = call_plain(acc, geom, k, t, w)
    for X in (1, 2):  # the sine and cosine currents: the plain tensor's
        np.testing.assert_allclose(thin[X], plain[X], rtol=1e-13, atol=0)
    # the constant current: k^2 int G ds at radius rh, times 1 - (kb)^2/4
    ref = ek_tensor_fields(*geom[:5], A, k, ETA, t, w, geom[5], thin=True)
    assert_matches(thin, ref, 1e-12, ref["rh"] >= 0.05 * 0.5 * geom[4][None, :])
    assert not np.allclose(thin[0], plain[0], rtol=1e-6)


def test_mixed_ends_combine_the_two_forms_end_by_end(acc):
    # every field is a sum of an end-1 term and an end-2 term (and the
    # code-free int G ds), so F(ext, thin) + F(thin, ext) = F(ext, ext) + F(thin, thin)
    geom = cluster(seed=5)
    t, w = gauss(8)
    x, n = codes(0, 0, 0), codes(2, 2, 2)
    xt, tx, xx, tt = (call(acc, geom, 9.0, t, w, i1, i2) for i1, i2 in
                      ((x, n), (n, x), (x, x), (n, n)))
    assert_close([p + q for p, q in zip(xt, tx)], [p + q for p, q in zip(xx, tt)], 1e-13)
    assert not np.allclose(xt[0], xx[0], rtol=1e-6) and not np.allclose(tx[0], xx[0], rtol=1e-6)


def test_a_source_without_radius_gives_the_plain_tensor(acc):
    geom = cluster(seed=6)
    geom = geom[:5] + (np.zeros(3),)
    t, w = gauss(8)
    plain = call_plain(acc, geom, 7.0, t, w)
    for i1, i2 in ((codes(0, 1, 2), codes(2, 0, 1)), (codes(2, 2, 2), codes(1, 1, 1))):
        assert_close(call(acc, geom, 7.0, t, w, i1, i2), plain, 1e-13)


def test_every_code_but_two_is_the_extended_end(acc):
    geom = cluster(seed=7)
    t, w = gauss(5)
    want = call(acc, geom, 6.0, t, w, codes(0, 0, 0), codes(0, 0, 0))
    for i1, i2 in ((codes(1, 1, 1), codes(1, 1, 1)), (codes(-1, 3, 1), codes(3, 0, -1)),
                   (codes(127, -128, 0), codes(1, 5, 3))):
        for p, q in zip(want, call(acc, geom, 6.0, t, w, i1, i2)):
            np.testing.assert_array_equal(p, q)


# ---------------------------------------------------------------------------
# Exact identities and edge cases


def test_reversed_source_tangents_with_exchanged_codes_flip_the_even_currents(acc):
    # reversing a source exchanges its ends: with the end codes exchanged too,
    # the constant and cosine currents' fields change sign, the sine's stays
    geom = cluster(seed=8)
    t, w = gauss(8)  # symmetric rule
    i1, i2 = codes(0, 2, 2), codes(2, 0, 1)
    fwd = call(acc, geom, 8.0, t, w, i1, i2)
    rev = call(acc, geom[:3] + (-geom[3],) + geom[4:], 8.0, t, w, i2, i1)
    for X, f, r, sign in zip(CURRENTS, fwd, rev, (-1, 1, -1)):
        np.testing.assert_allclose(r, sign * f, rtol=1e-13, atol=0, err_msg=X)


def test_equal_radii_are_not_swapped(acc):
    # an observer at exactly rhx = src_a (binary-exact 3-4-5 distances) takes
    # the plain pair's form; one ulp more of conductor radius swaps the pair
    u = 2.0**-10
    H = 0.05
    geom = (np.array([[3 * u, 0.0, 0.3 * H]]), unit([[0.6, 0.2, 0.8]]), np.zeros((1, 3)),
            np.array([[0.0, 0.0, 1.0]]), np.array([2 * H]), np.array([5 * u]))
    t, w = gauss(8)
    k = 1.0 / H
    res = call(acc, geom, k, t, w, codes(0), codes(0), a=4 * u)
    ref = ek_tensor_fields(*geom[:5], 4 * u, k, ETA, t, w, geom[5])
    assert ref["rho"][0, 0] == 5 * u and not ref["swapped"][0, 0]
    assert_matches(res, ref, 1e-12)
    thicker = geom[:5] + (np.array([np.nextafter(5 * u, 1.0)]),)
    swapped = call(acc, thicker, k, t, w, codes(0), codes(0), a=4 * u)
    ref = ek_tensor_fields(*geom[:5], 4 * u, k, ETA, t, w, thicker[5])
    assert ref["swapped"][0, 0]
    assert_matches(swapped, ref, 1e-12)
    assert abs(swapped[0][0, 0] - res[0][0, 0]) > 1e-3 * abs(res[0][0, 0])


def test_only_the_constant_current_depends_on_the_rule(acc):
    geom = cluster(seed=9)
    i1, i2 = codes(0, 2, 1), codes(1, 1, 2)
    runs = [call(acc, geom, 8.0, *gauss(Q), i1, i2) for Q in (0, 1, 5, 8)]
    for r in runs[1:]:
        np.testing.assert_array_equal(r[1], runs[0][1])
        np.testing.assert_array_equal(r[2], runs[0][2])
        assert not np.array_equal(r[0], runs[0][0])


def good_args(refl, M=3, N=2, Q=4, seed=1):
    rng = np.random.default_rng(seed)
    a = dict(obs_centers=rng.normal(size=(M, 3)), obs_tangents=unit(rng.normal(size=(M, 3))),
             src_centers=rng.normal(size=(N, 3)), src_tangents=unit(rng.normal(size=(N, 3))),
             seg_h=rng.uniform(0.05, 0.3, N), a=A, k=3.0, eta=ETA, gl_t=gauss(Q)[0],
             gl_w=gauss(Q)[1], src_a=rng.uniform(0.0, 0.02, N),
             ind1=rng.choice([0, 1, 2], N).astype(np.int8),
             ind2=rng.choice([0, 1, 2], N).astype(np.int8))
    if refl:
        a.update(refl_tables(M, N, seed + 1), eps_t=4 - 1j)
    return a


def fn_of(acc, refl):
    return acc.sinusoidal_field_tensor_ek_refl if refl else acc.sinusoidal_field_tensor_ek


@pytest.mark.parametrize("refl", [False, True])
def test_blocks_of_a_call_equal_the_whole_call(acc, refl):
    a = good_args(refl, M=9, N=11, Q=5)
    # observers near the sources, some inside their conductor radius
    a["obs_centers"][:4] = a["src_centers"][:4] + 0.004 * unit(np.ones((4, 3)))
    a["src_a"][:4] = 0.01
    fn = fn_of(acc, refl)
    whole = fn(**a)
    rows, cols = slice(1, 7), slice(2, 10)
    b = dict(a, obs_centers=a["obs_centers"][rows], obs_tangents=a["obs_tangents"][rows],
             **{n: a[n][cols] for n in ("src_centers", "src_tangents", "seg_h", "src_a",
                                        "ind1", "ind2")})
    if refl:
        b.update({n: a[n][rows, cols] for n in TABLE_NAMES})
    for p, q in zip(whole, fn(**b)):
        np.testing.assert_array_equal(p[rows, cols], q)


@pytest.mark.parametrize("refl", [False, True])
@pytest.mark.parametrize("M, N", [(0, 3), (4, 0), (0, 0)])
def test_empty_calls_return_empty_tensors(acc, cancel_cell, refl, M, N):
    a = good_args(refl, M=M, N=N)
    fn = fn_of(acc, refl)
    for flag in (0, cancel_cell.address):
        cancel_cell.set(1)
        if M > 0 and flag:
            with pytest.raises(acc.AcceleratorAborted):
                fn(**a, cancel_flag=flag)
            continue
        res = fn(**a, cancel_flag=flag)
        assert isinstance(res, tuple) and len(res) == 3
        for r in res:
            assert r.dtype == np.complex128 and r.shape == (M, N) and r.flags.c_contiguous


def test_keywords_positions_and_docstrings(acc):
    for refl in (False, True):
        a = good_args(refl, M=4, N=3)
        fn = fn_of(acc, refl)
        pos = fn(*a.values())
        kw = fn(**dict(reversed(list(a.items()))), cancel_flag=0)
        for p, q in zip(pos, kw):
            np.testing.assert_array_equal(p, q)
        first, doc = fn.__doc__.split("\n", 1)
        assert first.startswith(fn.__name__ + "(obs_centers: ") and first.endswith(RESULT_SIG)
        assert "cancel_flag: typing.SupportsInt | typing.SupportsIndex = 0" in first
        assert "ind1: typing.Annotated[numpy.typing.ArrayLike, numpy.int8]" in first
        body = " ".join(doc.split())
        if refl:
            assert body.startswith("Extended-thin-wire-kernel (EKSCX) variant of "
                                   "sinusoidal_field_tensor_refl")
            for phrase in ("MIRRORED", "IRA", "(Phi_const, Phi_sin, Phi_cos), each (M, N) "
                           "complex", "cos_th, px, py, tm_p, tn_p"):
                assert phrase in body
        else:
            assert body.startswith("NEC extended-thin-wire-kernel variant of "
                                   "sinusoidal_field_tensor, after NEC-2's routine EKSCX")
            for phrase in ("src_a", "ind1/ind2", "IRA", "rhx < src_a", "brelkon#258",
                           "MIRRORED", "want_swapped"):
                assert phrase in body


# ---------------------------------------------------------------------------
# Reflection-coefficient ground


def mirrored_cluster(seed):
    # a ground close below the cluster, so that the images stay near pairs (the
    # end-value forms lose (r/H)^3 digits far away, as the plain tensors do)
    obs_c, obs_t, src_c, src_t, seg_h, src_a = cluster(seed=seed)
    obs_c = obs_c + [0.0, 0.0, 0.1]
    src_c = (src_c + [0.0, 0.0, 0.1]) * [1, 1, -1]
    src_t = src_t * [-1, -1, 1]  # image currents of a perfect conductor
    # observers next to the image sources, inside and outside their radius
    obs_c[:3] = src_c[[0, 0, 2]] + [[0.004, 0.003, 0.02], [0.0, 0.02, -0.03],
                                    [0.002, 0.001, 0.0]]
    return obs_c, obs_t, src_c, src_t, seg_h, src_a


def call_refl(acc, geom, k, t, w, ind1, ind2, tables, eps_t, **kw):
    return acc.sinusoidal_field_tensor_ek_refl(*geom[:5], A, k, ETA, t, w, geom[5], ind1, ind2,
                                               **tables, eps_t=eps_t, **kw)


@pytest.mark.parametrize("eps_t", [15 - 4j, 80 - 300j, 0.3 - 0.2j, 1e200 - 3e199j])
def test_refl_is_the_fresnel_dyad_on_the_extended_kernels_field(acc, eps_t):
    geom = mirrored_cluster(seed=12)
    M, N = len(geom[0]), len(geom[2])
    tables = refl_tables(M, N, 8)
    t, w = gauss(8)
    k = 12.0
    res = call_refl(acc, geom, k, t, w, codes(0, 0, 1), codes(0, 1, 0), tables, eps_t)
    ref = ek_tensor_fields(*geom[:5], A, k, ETA, t, w, geom[5])
    assert ref["swapped"].any()
    rv, rh = fresnel(tables["cos_th"], eps_t)
    rho_vec = np.moveaxis(ref["rho_vec"], -1, 0)
    rp = (rho_vec[0] * tables["px"] + rho_vec[1] * tables["py"]) / ref["rho"]
    for X, got in zip(CURRENTS, res):
        ez, er = ref[X]
        want = reflected(ez, er, ref["td"], ref["rpf"], rho_vec, ref["rho"], *tables.values(),
                         eps_t)
        scale = (np.abs(rv) * (np.abs(ez * ref["td"]) + np.abs(er * ref["rpf"]))
                 + np.abs((rv + rh) * tables["tm_p"]) * (np.abs(ez * tables["tn_p"])
                                                         + np.abs(er * rp)))
        assert np.all(np.abs(got - want) <= 1e-12 * scale), X


def test_refl_limits(acc):
    geom = mirrored_cluster(seed=13)
    M, N = len(geom[0]), len(geom[2])
    t, w = gauss(8)
    k = 5.0
    i1, i2 = codes(0, 2, 1), codes(1, 0, 2)
    plain = call(acc, geom, k, t, w, i1, i2)
    tables = refl_tables(M, N, 10)
    # a ground like free space reflects nothing: cos_th = 0.5 makes the root
    # exactly 0.5, both coefficients exactly zero
    zero = call_refl(acc, geom, k, t, w, i1, i2, {**tables, "cos_th": np.full((M, N), 0.5)},
                     1.0)
    for r in zero:
        assert np.all(r == 0)
    # grazing incidence on that ground: the pair's entries are not finite, the
    # others unaffected
    graze = {**tables, "cos_th": np.where(np.arange(N) == 1, 0.0, 0.5) + 0 * tables["px"]}
    for r in call_refl(acc, geom, k, t, w, i1, i2, graze, 1.0):
        assert not np.isfinite(r[:, 1]).any() and np.all(r[:, [0, 2]] == 0)
    # a perfect conductor: rho_v -> 1, rho_h -> -1, the plain image tensor
    steep = {**tables, "cos_th": np.linspace(0.1, 1.0, M * N).reshape(M, N)}
    pec = call_refl(acc, geom, k, t, w, i1, i2, steep, 1e30)
    for p, r in zip(plain, pec):
        np.testing.assert_allclose(r, p, rtol=1e-12, atol=0)
    # no observer tangent along p: rho_v times the plain projection
    rv, _ = fresnel(tables["cos_th"], 15 - 4j)
    flat = call_refl(acc, geom, k, t, w, i1, i2, {**tables, "tm_p": np.zeros((M, N))}, 15 - 4j)
    for p, r in zip(plain, flat):
        np.testing.assert_allclose(r, rv * p, rtol=1e-14, atol=0)


# ---------------------------------------------------------------------------
# The far fill's extended-kernel delta


def test_far_fill_delta_is_the_tensors_difference(acc):
    # sources along a wire on the z axis, test segments on a parallel wire
    # 0.6 H away (rho >= H/2) and on a skew one, all of one coaxial group; the
    # observer radius exceeds every src_a, so no pair is swapped
    H, nq, N = 0.05, 4, 5
    rng = np.random.default_rng(21)
    src_c = np.stack([np.zeros(N), np.zeros(N), 2 * H * np.arange(N)], axis=1)
    src_t = np.tile([0.0, 0.0, 1.0], (N, 1))
    src_a = rng.uniform(0.0, 8e-4, N)
    x, _ = gauss(nq)
    seg_c = [[0.6 * H, 0.0, 2 * H * m] for m in range(3)] + [[0.1, 0.08, 0.15]]
    seg_t = unit([[0.0, 0.0, 1.0]] * 3 + [[1.0, 0.5, 0.3]])
    obs_c = np.concatenate([np.asarray(c) + H * np.outer(x, t) for c, t in zip(seg_c, seg_t)])
    obs_t = np.repeat(seg_t, nq, axis=0)
    M = len(seg_c)
    starts = np.array([0, 2, 3, 3, 5], np.int64)
    w_entry = rng.normal(size=(5, nq)) + 1j * rng.normal(size=(5, nq))
    k, t, w = 2 * np.pi, *gauss(8)
    # 24 nodes: beside the middle of a source the delta is a small remainder
    # of large cancelling terms, which 16 nodes resolve only to about 3e-8 of
    # the largest component (24 and 64 nodes agree to the last bit)
    gx, gw = gauss(24)
    common = dict(obs_centers=obs_c, obs_tangents=obs_t, obs_radius=np.full(M * nq, 1e-3),
                  src_centers=src_c, src_tangents=src_t, src_hh=np.full(N, H), k=k, eta=ETA,
                  gl_t=t, gl_w=w, w_entry=w_entry, starts=starts)
    ek = acc.sinusoidal_galerkin_far_fill_ek(**common, src_a=src_a, group_obs=np.zeros(M, np.int64),
                                             group_src=np.zeros(N, np.int64), ek_gx=gx, ek_gw=gw)
    plain = acc.sinusoidal_galerkin_far_fill(**common)
    delta = [e - p for e, p in zip(ek, plain)]

    ind = codes(*[0] * N)
    T_ek = acc.sinusoidal_field_tensor_ek(obs_c, obs_t, src_c, src_t, np.full(N, 2 * H), 1e-3,
                                          k, ETA, t, w, src_a, ind, ind)
    T = acc.sinusoidal_field_tensor(obs_c, obs_t, src_c, src_t, np.full(N, 2 * H), 1e-3, k,
                                    ETA, t, w)
    diff = [T_ek[0] - T[0], T_ek[1] - T[1], (T_ek[2] - T_ek[0]) - (T[2] - T[0])]
    owner = np.repeat(np.arange(M), np.diff(starts))
    for X, d, f in zip(CURRENTS, delta, diff):
        want = np.einsum("eq,eqn->en", w_entry, f.reshape(M, nq, N)[owner])
        assert np.abs(d - want).max() <= 1e-10 * max(np.abs(dd).max() for dd in delta), X


# ---------------------------------------------------------------------------
# Checks and messages

SRC_N = "src arrays (centers, tangents, seg_h, src_a, ind1, ind2) must all have matching N"

BAD = [  # (changes, exception, message), the first failing check wins
    ({"obs_centers": np.zeros(3)}, ValueError, RANK + "1; expected 2"),
    ({"src_tangents": np.zeros((2, 3, 1)), "gl_t": np.zeros(5)}, ValueError,
     RANK + "3; expected 2"),
    ({"seg_h": np.zeros((2, 1)), "obs_centers": np.zeros((3, 2))}, ValueError,
     RANK + "2; expected 1"),
    ({"gl_w": np.zeros(()), "src_a": np.zeros((2, 2))}, ValueError, RANK + "0; expected 1"),
    ({"src_a": np.zeros((2, 2)), "obs_centers": np.zeros((3, 2))}, ValueError,
     RANK + "2; expected 1"),
    ({"ind1": np.zeros((), np.int8), "ind2": np.zeros((2, 1), np.int8)}, ValueError,
     RANK + "0; expected 1"),
    ({"ind2": np.zeros((2, 1), np.int8), "seg_h": np.zeros(5)}, ValueError,
     RANK + "2; expected 1"),
    ({"obs_centers": np.zeros((3, 2)), "src_a": np.zeros(5)}, RuntimeError, SHAPE),
    ({"src_tangents": np.zeros((2, 0)), "seg_h": np.zeros(1)}, RuntimeError, SHAPE),
    ({"obs_tangents": np.zeros((4, 3)), "ind1": np.zeros(1, np.int8)}, RuntimeError, OBS_N),
    ({"src_tangents": np.zeros((3, 3)), "gl_w": np.zeros(1)}, RuntimeError, SRC_N),
    ({"seg_h": np.zeros(3)}, RuntimeError, SRC_N),
    ({"src_a": np.zeros(1), "gl_w": np.zeros(1)}, RuntimeError, SRC_N),
    ({"ind1": np.zeros(3, np.int8)}, RuntimeError, SRC_N),
    ({"ind2": np.zeros(0, np.int8)}, RuntimeError, SRC_N),
    ({"gl_w": np.zeros(3)}, RuntimeError, RULE),
]
BAD_REFL = [
    ({"cos_th": np.zeros((2, 3))}, TABLES),
    ({"px": np.zeros(6)}, TABLES),
    ({"py": np.zeros((3, 2, 1))}, TABLES),
    ({"tm_p": np.zeros((3, 3))}, TABLES),
    ({"tn_p": np.zeros((0, 2))}, TABLES),
    ({"cos_th": np.zeros(()), "tn_p": np.zeros((2, 3))}, TABLES),
    ({"tn_p": np.zeros(()), "ind2": np.zeros(1, np.int8)}, SRC_N),
    ({"tn_p": np.zeros(()), "gl_w": np.zeros(1)}, RULE),
]


@pytest.mark.parametrize("refl", [False, True])
@pytest.mark.parametrize("changes, exc, msg", BAD)
def test_checks_in_order(acc, refl, changes, exc, msg):
    with pytest.raises(exc) as info:
        fn_of(acc, refl)(**{**good_args(refl), **changes})
    assert str(info.value) == msg


@pytest.mark.parametrize("changes, msg", BAD_REFL)
def test_refl_table_checks(acc, changes, msg):
    with pytest.raises(RuntimeError) as info:
        acc.sinusoidal_field_tensor_ek_refl(**{**good_args(True), **changes})
    assert str(info.value) == msg


def test_values_are_not_validated(acc):
    # zero and negative lengths and radii, unnormalised tangents, codes as
    # int64 (cast to int8): accepted and finite
    a = good_args(False)
    a.update(seg_h=np.array([0.0, -0.2]), obs_tangents=3 * a["obs_tangents"],
             src_a=np.array([-0.01, 0.0]), ind1=np.array([2, 7]), ind2=np.array([-4, 2]))
    assert all(np.isfinite(r).all() for r in acc.sinusoidal_field_tensor_ek(**a))


# ---------------------------------------------------------------------------
# Cancellation, threads, memory layout


@pytest.mark.parametrize("refl", [False, True])
def test_preset_cancel_cell_aborts(acc, cancel_cell, refl):
    check_preset_cancel_cell_aborts(acc, fn_of(acc, refl), good_args(refl), cancel_cell)


def test_cancel_from_another_thread_during_a_long_call(acc, cancel_cell):
    # a long rule makes each pair slow: a whole call takes seconds on one
    # thread, one row about a millisecond
    check_cancel_during_a_long_call(acc, acc.sinusoidal_field_tensor_ek,
                                    good_args(False, M=1000, N=1000, Q=200), cancel_cell)


@pytest.mark.parametrize("refl", [False, True])
def test_results_do_not_depend_on_the_thread_count(acc, refl):
    a = good_args(refl, M=61, N=45, Q=7)
    # observers near the sources, some inside their conductor radius
    a["obs_centers"][:20] = a["src_centers"][:20] + 0.003 * unit(np.ones((20, 3)))
    a["src_a"][:20] = 0.01
    check_thread_count_independence(fn_of(acc, refl), a)


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("refl", [False, True])
def test_input_layouts_give_the_contiguous_result(acc, refl, layout):
    check_layout_gives_the_contiguous_result(fn_of(acc, refl), good_args(refl, M=5, N=7, Q=5),
                                             layout)
