"""Sinusoidal three-term basis field tensors: free space and image
(`sinusoidal_field_tensor`) and the reflection-coefficient ground
(`sinusoidal_field_tensor_refl`)."""

import numpy as np
import pytest

from conftest import (THREAD_COUNTS, misaligned, omp_threads, run_with_cell_set_during,
                      same_for_thread_counts)
from reference.sinusoidal import CURRENTS, fresnel, gauss, projected, tensor_fields

ETA = 376.730313668
A = 1e-4
TENSOR_DOC = ("Tangential field tensor for the NEC2 three-term basis. Returns (Phi_const, "
              "Phi_sin, Phi_cos), each (M, N) complex. obs_*/src_* can be the same arrays "
              "(free-space build) or src_* mirrored (PEC image build).")
REFL_DOC = ("Reflection-coefficient finite-ground variant of sinusoidal_field_tensor: src_* are "
            "the MIRRORED image sources, and the tangential projection applies NEC's Fresnel "
            "field dyad t_m\u00b7D\u00b7E = rho_v\u00b7(t_m\u00b7E) \u2212 "
            "(rho_v+rho_h)\u00b7(t_m\u00b7p\u0302)(E\u00b7p\u0302) with rho_v/rho_h computed "
            "in-kernel at each pair's specular angle from eps_t and the k-independent tables "
            "(cos_th, px, py, tm_p, tn_p \u2014 see SinusoidalSolver._image_refl_band). Returns "
            "(Phi_const, Phi_sin, Phi_cos), each (M, N) complex.")
RESULT_SIG = "-> tuple[" + ", ".join(["numpy.typing.NDArray[numpy.complex128]"] * 3) + "]"


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def cluster(M=10, seed=0):
    """Three source segments of unlike length and direction near the origin
    and M observers within a few half lengths of all of them, with tangents
    along a source, radial to a source, or at random."""
    rng = np.random.default_rng(seed)
    src_c = np.array([[0.0, 0.0, 0.0], [0.05, 0.02, -0.03], [-0.04, 0.06, 0.02]])
    src_t = unit([[0.0, 0.0, 1.0], [1.0, 0.3, 0.2], [-0.3, 1.0, 0.6]])
    seg_h = np.array([0.1, 0.14, 0.08])
    obs_c = rng.uniform(-0.15, 0.15, (M, 3))
    obs_t = unit(rng.normal(size=(M, 3)))
    obs_t[0] = src_t[0]
    obs_t[1] = unit(obs_c[1] - obs_c[1] @ src_t[0] * src_t[0])  # radial to source 0
    obs_t[2] = src_t[1]
    return obs_c, obs_t, src_c, src_t, seg_h


def call(acc, obs_c, obs_t, src_c, src_t, seg_h, a, k, t, w, **kw):
    return acc.sinusoidal_field_tensor(obs_c, obs_t, src_c, src_t, seg_h, a, k, ETA, t, w, **kw)


def assert_matches(res, ref, tol, mask=None, floor=1e-15):
    """Each current's entry within tol of |Ez td| + |Erho rpf| of the
    reference, plus `floor` of the constant current's scale (for entries that
    vanish by symmetry)."""
    const_scale = projected(ref, "const")[1]
    for X, got in zip(CURRENTS, res):
        want, scale = projected(ref, X)
        err = np.abs(got - want)
        bound = tol * scale + floor * const_scale
        if mask is not None:
            err, bound = err[mask], bound[mask]
        assert np.all(err <= bound), (X, np.max(err / bound))


# ---------------------------------------------------------------------------
# Fields against quadrature of their defining integrals


@pytest.mark.parametrize("kH, Q", [(0.5, 8), (1e-3, 8), (2.0, 4), (0.5, 0), (0.05, 1)])
def test_tensor_matches_quadrature(acc, kH, Q):
    obs_c, obs_t, src_c, src_t, seg_h = cluster(seed=int(100 * kH) + Q)
    k = kH / (0.5 * seg_h[0])
    t, w = gauss(Q)
    res = call(acc, obs_c, obs_t, src_c, src_t, seg_h, A, k, t, w)
    ref = tensor_fields(obs_c, obs_t, src_c, src_t, seg_h, A, k, ETA, t, w)
    # double-precision quadrature of the axial field loses (H/rho)^2 digits
    # near the axis; those pairs are checked against mpmath below
    far_from_axis = ref["rho"] >= 0.05 * 0.5 * seg_h[None, :]
    assert far_from_axis.sum() > 25
    assert_matches(res, ref, 1e-12, far_from_axis)


@pytest.mark.parametrize("kH", [0.5, 1e-3])
def test_pairs_near_the_axis_match_precise_quadrature(acc, kH):
    # beside the middle, in the plane of an end, just beyond an end
    H = 0.05
    k = kH / H
    src_c, src_t, seg_h = np.zeros((1, 3)), np.array([[0.0, 0.0, 1.0]]), np.array([2 * H])
    obs_c = np.array([[0.01 * H, 0.0, 0.3 * H], [0.0, 0.004 * H, H], [0.0, 0.002 * H, 1.1 * H]])
    obs_t = unit([[0.3, 0.4, 1.0], [1.0, 0.1, 0.2], [0.5, 0.5, 0.5]])
    t, w = gauss(8)
    res = call(acc, obs_c, obs_t, src_c, src_t, seg_h, A, k, t, w)
    ref = tensor_fields(obs_c, obs_t, src_c, src_t, seg_h, A, k, ETA, t, w, precise=True)
    assert_matches(res, ref, 1e-12)


def test_same_arrays_as_observers_and_sources(acc):
    # a bent wire of three segments: on the diagonal rho_vec = 0, z = 0 and
    # rho = a, so the entry is the axial field on the segment's own axis
    pts = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.1], [0.05, 0.0, 0.18], [0.12, 0.02, 0.2]])
    c = 0.5 * (pts[1:] + pts[:-1])
    d = pts[1:] - pts[:-1]
    seg_h = np.linalg.norm(d, axis=1)
    tan = d / seg_h[:, None]
    k, a = 2 * np.pi, 1e-3
    t, w = gauss(8)
    res = call(acc, c, tan, c, tan, seg_h, a, k, t, w)
    diag = np.arange(3)
    ref = tensor_fields(c[:2], tan[:2], c[:2], tan[:2], seg_h[:2], a, k, ETA, t, w,
                        precise=True)
    assert np.all(ref["z"][diag[:2], diag[:2]] == 0)
    for X, got in zip(CURRENTS, res):
        want = projected(ref, X)[0]
        scale = projected(ref, "const")[1]
        np.testing.assert_array_less(np.abs(got[:2, :2] - want), 1e-12 * scale)
    assert np.all(np.isfinite(np.stack(res)))
    # the sine current's axial field vanishes at the centre of its own axis
    assert np.all(np.abs(res[1][diag, diag]) <= 1e-14 * np.abs(res[0][diag, diag]))


@pytest.mark.parametrize("kH", [1e-3, 0.5])
def test_far_pairs_lose_at_most_the_cube_of_the_distance(acc, kH):
    # the end-value forms subtract nearly equal end terms far away; the loss
    # grows like (r/H)^3 relative to the pair's constant-current field
    H = 0.05
    k = kH / H
    src_c, src_t, seg_h = np.zeros((1, 3)), np.array([[0.0, 0.0, 1.0]]), np.array([2 * H])
    rng = np.random.default_rng(5)
    dist = np.repeat([10.0, 100.0, 1000.0], 3)
    ang = np.tile([0.02, 0.5, 1.5], 3)
    obs_c = H * dist[:, None] * np.stack([np.sin(ang), 0 * ang, np.cos(ang)], axis=1)
    obs_t = unit(rng.normal(size=(len(dist), 3)))
    t, w = gauss(8)
    res = call(acc, obs_c, obs_t, src_c, src_t, seg_h, A, k, t, w)
    ref = tensor_fields(obs_c, obs_t, src_c, src_t, seg_h, A, k, ETA, t, w)
    const_scale = projected(ref, "const")[1][:, 0]
    for X, got in zip(CURRENTS, res):
        err = np.abs(got[:, 0] - projected(ref, X)[0][:, 0])
        assert np.all(err <= 1e-15 * dist**3 * const_scale), X


# ---------------------------------------------------------------------------
# Exact identities


def test_reversed_source_tangents_flip_the_even_currents(acc):
    obs_c, obs_t, src_c, src_t, seg_h = cluster(seed=3)
    t, w = gauss(8)  # symmetric rule
    fwd = call(acc, obs_c, obs_t, src_c, src_t, seg_h, A, 8.0, t, w)
    rev = call(acc, obs_c, obs_t, src_c, -src_t, seg_h, A, 8.0, t, w)
    for X, f, r, sign in zip(CURRENTS, fwd, rev, (-1, 1, -1)):
        np.testing.assert_allclose(r, sign * f, rtol=1e-13, atol=0, err_msg=X)


def test_only_the_constant_current_depends_on_the_rule(acc):
    obs_c, obs_t, src_c, src_t, seg_h = cluster(seed=4)
    runs = [call(acc, obs_c, obs_t, src_c, src_t, seg_h, A, 8.0, *gauss(Q)) for Q in (0, 1, 5, 8)]
    for r in runs[1:]:
        np.testing.assert_array_equal(r[1], runs[0][1])
        np.testing.assert_array_equal(r[2], runs[0][2])
        assert not np.array_equal(r[0], runs[0][0])


@pytest.mark.parametrize("refl", [False, True])
def test_blocks_of_a_call_equal_the_whole_call(acc, refl):
    # every phase goes through the same vector cosine and sine, whatever its
    # place in the row, so a caller may split its sources and observers
    a = good_args(refl, M=9, N=11, Q=5)
    fn = fn_of(acc, refl)
    whole = fn(**a)
    rows, cols = slice(2, 7), slice(3, 10)
    b = dict(a, obs_centers=a["obs_centers"][rows], obs_tangents=a["obs_tangents"][rows],
             src_centers=a["src_centers"][cols], src_tangents=a["src_tangents"][cols],
             seg_h=a["seg_h"][cols])
    if refl:
        b.update({n: a[n][rows, cols] for n in ("cos_th", "px", "py", "tm_p", "tn_p")})
    for p, q in zip(whole, fn(**b)):
        np.testing.assert_array_equal(p[rows, cols], q)


@pytest.mark.parametrize("refl", [False, True])
@pytest.mark.parametrize("M, N", [(0, 3), (4, 0), (0, 0)])
def test_empty_calls_return_empty_tensors(acc, cancel_cell, refl, M, N):
    rng = np.random.default_rng(0)
    a = dict(obs_centers=rng.normal(size=(M, 3)), obs_tangents=unit(rng.normal(size=(M, 3))),
             src_centers=rng.normal(size=(N, 3)), src_tangents=unit(rng.normal(size=(N, 3))),
             seg_h=np.full(N, 0.1), a=A, k=1.0, eta=ETA, gl_t=gauss(4)[0], gl_w=gauss(4)[1])
    fn = acc.sinusoidal_field_tensor
    if refl:
        fn = acc.sinusoidal_field_tensor_refl
        a.update({n: np.full((M, N), 0.5) for n in ("cos_th", "px", "py", "tm_p", "tn_p")},
                 eps_t=4 - 1j)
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
    obs_c, obs_t, src_c, src_t, seg_h = cluster(M=4, seed=6)
    t, w = gauss(3)
    pos = acc.sinusoidal_field_tensor(obs_c, obs_t, src_c, src_t, seg_h, A, 3.0, ETA, t, w)
    kw = acc.sinusoidal_field_tensor(gl_w=w, gl_t=t, eta=ETA, k=3, a=A, seg_h=seg_h,
                                     src_tangents=src_t, src_centers=src_c,
                                     obs_tangents=obs_t, obs_centers=obs_c, cancel_flag=0)
    for p, q in zip(pos, kw):
        np.testing.assert_array_equal(p, q)
    tables = {n: np.full((4, 3), 0.3) for n in ("cos_th", "px", "py", "tm_p", "tn_p")}
    pos = acc.sinusoidal_field_tensor_refl(obs_c, obs_t, src_c, src_t, seg_h, A, 3.0, ETA, t, w,
                                           *tables.values(), 9.0)
    kw = acc.sinusoidal_field_tensor_refl(obs_centers=obs_c, obs_tangents=obs_t,
                                          src_centers=src_c, src_tangents=src_t, seg_h=seg_h,
                                          a=A, k=3.0, eta=ETA, gl_t=t, gl_w=w, eps_t=9,
                                          **tables)
    for p, q in zip(pos, kw):
        np.testing.assert_array_equal(p, q)
    for fn, doc in ((acc.sinusoidal_field_tensor, TENSOR_DOC),
                    (acc.sinusoidal_field_tensor_refl, REFL_DOC)):
        assert fn.__doc__.endswith("\n\n" + doc + "\n") or fn.__doc__.endswith("\n\n" + doc)
        first = fn.__doc__.splitlines()[0]
        assert first.startswith(fn.__name__ + "(obs_centers: ") and first.endswith(RESULT_SIG)
        assert "cancel_flag: typing.SupportsInt | typing.SupportsIndex = 0" in first


# ---------------------------------------------------------------------------
# Reflection-coefficient ground


def refl_tables(M, N, seed):
    rng = np.random.default_rng(seed)
    ang = rng.uniform(0, 2 * np.pi, (M, N))
    return dict(cos_th=rng.uniform(0.05, 1.0, (M, N)), px=np.cos(ang), py=np.sin(ang),
                tm_p=rng.uniform(-1, 1, (M, N)), tn_p=rng.uniform(-1, 1, (M, N)))


def call_refl(acc, geom, k, t, w, tables, eps_t, **kw):
    return acc.sinusoidal_field_tensor_refl(*geom, A, k, ETA, t, w, **tables, eps_t=eps_t, **kw)


def mirrored_cluster(seed):
    obs_c, obs_t, src_c, src_t, seg_h = cluster(seed=seed)
    obs_c = obs_c + [0.0, 0.0, 0.3]
    src_c = (src_c + [0.0, 0.0, 0.3]) * [1, 1, -1]
    src_t = src_t * [-1, -1, 1]  # image currents of a perfect conductor
    return obs_c, obs_t, src_c, src_t, seg_h


# grounds with Re(eps_t) - sin^2 of either sign, a real one, and one so large
# that the square root's argument leaves the range of the 4-lane form
@pytest.mark.parametrize("eps_t", [15 - 4j, 3.0 + 0j, 80 - 300j, 0.3 - 0.2j, 1e200 - 3e199j])
def test_refl_is_the_fresnel_dyad_on_the_quadrature_fields(acc, eps_t):
    geom = mirrored_cluster(seed=7)
    M, N = len(geom[0]), len(geom[2])
    tables = refl_tables(M, N, 8)
    t, w = gauss(8)
    k = 12.0
    res = call_refl(acc, geom, k, t, w, tables, eps_t)
    ref = tensor_fields(*geom, A, k, ETA, t, w)
    rv, rh = fresnel(tables["cos_th"], eps_t)
    rp = (ref["rho_vec"][..., 0] * tables["px"] + ref["rho_vec"][..., 1] * tables["py"]) / ref["rho"]
    for X, got in zip(CURRENTS, res):
        ez, er = ref[X]
        tm_E = ez * ref["td"] + er * ref["rpf"]
        E_p = ez * tables["tn_p"] + er * rp
        want = rv * tm_E - (rv + rh) * tables["tm_p"] * E_p
        scale = (np.abs(rv) * (np.abs(ez * ref["td"]) + np.abs(er * ref["rpf"]))
                 + np.abs((rv + rh) * tables["tm_p"]) * (np.abs(ez * tables["tn_p"])
                                                         + np.abs(er * rp)))
        assert np.all(np.abs(got - want) <= 1e-12 * scale), X


def test_refl_limits(acc):
    geom = mirrored_cluster(seed=9)
    M, N = len(geom[0]), len(geom[2])
    t, w = gauss(8)
    k = 5.0
    plain = call(acc, *geom, A, k, t, w)
    tables = refl_tables(M, N, 10)
    # a ground like free space reflects nothing: cos_th = 0.5 makes the root
    # exactly 0.5, both coefficients exactly zero
    zero = call_refl(acc, geom, k, t, w, {**tables, "cos_th": np.full((M, N), 0.5)}, 1.0)
    for r in zero:
        assert np.all(r == 0)
    # grazing incidence on that ground: the root and both denominators are zero,
    # the pair's entries are not finite and the others are unaffected
    graze = {**tables, "cos_th": np.where(np.arange(N) == 1, 0.0, 0.5) + 0 * tables["px"]}
    for r in call_refl(acc, geom, k, t, w, graze, 1.0):
        assert not np.isfinite(r[:, 1]).any() and np.all(r[:, [0, 2]] == 0)
    # a perfect conductor: rho_v -> 1, rho_h -> -1, the plain image tensor
    steep = {**tables, "cos_th": np.linspace(0.1, 1.0, M * N).reshape(M, N)}
    pec = call_refl(acc, geom, k, t, w, steep, 1e30)
    for p, r in zip(plain, pec):
        np.testing.assert_allclose(r, p, rtol=1e-12, atol=0)
    # no observer tangent along p: rho_v times the plain projection
    rv, _ = fresnel(tables["cos_th"], 15 - 4j)
    flat = call_refl(acc, geom, k, t, w, {**tables, "tm_p": np.zeros((M, N))}, 15 - 4j)
    for p, r in zip(plain, flat):
        np.testing.assert_allclose(r, rv * p, rtol=1e-15, atol=0)


# ---------------------------------------------------------------------------
# Checks and messages

SHAPE = "center/tangent arrays must have shape (N, 3)"
OBS_N = "obs_centers and obs_tangents must have matching N"
SRC_N = "src arrays must all have matching N"
RULE = "gl_t and gl_w must have matching length"
TABLES = "refl tables must all have shape (M_obs, N_src)"


def good_args(refl, M=3, N=2, Q=4):
    rng = np.random.default_rng(1)
    a = dict(obs_centers=rng.normal(size=(M, 3)), obs_tangents=unit(rng.normal(size=(M, 3))),
             src_centers=rng.normal(size=(N, 3)), src_tangents=unit(rng.normal(size=(N, 3))),
             seg_h=np.full(N, 0.1), a=A, k=1.0, eta=ETA, gl_t=gauss(Q)[0], gl_w=gauss(Q)[1])
    if refl:
        a.update(refl_tables(M, N, 2), eps_t=4 - 1j)
    return a


RANK = "array has incorrect number of dimensions: "
BAD = [  # (changes, exception, message), the first failing check wins
    ({"obs_centers": np.zeros(3)}, ValueError, RANK + "1; expected 2"),
    ({"src_tangents": np.zeros((2, 3, 1)), "gl_t": np.zeros(5)}, ValueError,
     RANK + "3; expected 2"),
    ({"seg_h": np.zeros((2, 1)), "obs_centers": np.zeros((3, 2))}, ValueError,
     RANK + "2; expected 1"),
    ({"gl_w": np.zeros(()), "obs_centers": np.zeros((3, 2))}, ValueError, RANK + "0; expected 1"),
    ({"obs_centers": np.zeros((3, 2))}, RuntimeError, SHAPE),
    ({"obs_tangents": np.zeros((3, 4))}, RuntimeError, SHAPE),
    ({"src_centers": np.zeros((2, 2)), "obs_tangents": np.zeros((4, 3))}, RuntimeError, SHAPE),
    ({"src_tangents": np.zeros((2, 0)), "seg_h": np.zeros(1)}, RuntimeError, SHAPE),
    ({"obs_tangents": np.zeros((4, 3)), "seg_h": np.zeros(1)}, RuntimeError, OBS_N),
    ({"src_tangents": np.zeros((3, 3)), "gl_w": np.zeros(1)}, RuntimeError, SRC_N),
    ({"seg_h": np.zeros(3)}, RuntimeError, SRC_N),
    ({"gl_w": np.zeros(3)}, RuntimeError, RULE),
]
BAD_REFL = [
    ({"cos_th": np.zeros((2, 3))}, TABLES),
    ({"px": np.zeros(6)}, TABLES),
    ({"py": np.zeros((3, 2, 1))}, TABLES),
    ({"tm_p": np.zeros((3, 3))}, TABLES),
    ({"tn_p": np.zeros((0, 2))}, TABLES),
    ({"tn_p": np.zeros(()), "gl_w": np.zeros(1)}, RULE),
]


@pytest.mark.parametrize("refl", [False, True])
@pytest.mark.parametrize("changes, exc, msg", BAD)
def test_checks_in_order(acc, refl, changes, exc, msg):
    fn = fn_of(acc, refl)
    with pytest.raises(exc) as info:
        fn(**{**good_args(refl), **changes})
    assert str(info.value) == msg


@pytest.mark.parametrize("changes, msg", BAD_REFL)
def test_refl_table_checks(acc, changes, msg):
    with pytest.raises(RuntimeError) as info:
        acc.sinusoidal_field_tensor_refl(**{**good_args(True), **changes})
    assert str(info.value) == msg


def test_values_are_not_validated(acc):
    # zero and negative lengths, unnormalised tangents, a zero radius away
    # from the axes: accepted and finite
    a = good_args(False)
    a.update(seg_h=np.array([0.0, -0.2]), obs_tangents=3 * a["obs_tangents"], a=0.0)
    assert all(np.isfinite(r).all() for r in acc.sinusoidal_field_tensor(**a))


# ---------------------------------------------------------------------------
# Cancellation, threads, memory layout


# The checks below serve every field-tensor function; the extended-kernel
# tests call them with their own functions and arguments.


def check_preset_cancel_cell_aborts(acc, fn, args, cell):
    cell.set(1)
    with pytest.raises(acc.AcceleratorAborted) as info:
        fn(**args, cancel_flag=cell.address)
    assert str(info.value) == "accelerator solve aborted"
    cell.clear()
    assert len(fn(**args, cancel_flag=cell.address)) == 3


def check_cancel_during_a_long_call(acc, fn, args, cell):
    with omp_threads(1):
        run = run_with_cell_set_during(
            lambda: fn(**args, cancel_flag=cell.address), cell, delay=0.05)
    assert isinstance(run.exc, acc.AcceleratorAborted), run
    assert run.set_during_the_call, run
    assert run.after_set < 2.0, run


def check_thread_count_independence(fn, args):
    one, *others = same_for_thread_counts(lambda: fn(**args), counts=THREAD_COUNTS)
    for many in others:
        for p, q in zip(one, many):
            np.testing.assert_array_equal(p, q)


LAYOUTS = {
    "misaligned": lambda v: misaligned(v, 3),
    "strided": lambda v: np.repeat(v, 2, axis=-1)[..., ::2],
    "fortran": np.asfortranarray,
    "list": lambda v: v.tolist(),
}


def check_layout_gives_the_contiguous_result(fn, args, layout):
    want = fn(**args)
    b = {n: LAYOUTS[layout](v) if isinstance(v, np.ndarray) else v for n, v in args.items()}
    for p, q in zip(want, fn(**b)):
        np.testing.assert_array_equal(p, q)


def fn_of(acc, refl):
    return acc.sinusoidal_field_tensor_refl if refl else acc.sinusoidal_field_tensor


@pytest.mark.parametrize("refl", [False, True])
def test_preset_cancel_cell_aborts(acc, cancel_cell, refl):
    check_preset_cancel_cell_aborts(acc, fn_of(acc, refl), good_args(refl), cancel_cell)


def test_cancel_from_another_thread_during_a_long_call(acc, cancel_cell):
    # a long rule makes each pair slow: a whole call takes seconds on one
    # thread, one row about a millisecond
    check_cancel_during_a_long_call(acc, acc.sinusoidal_field_tensor,
                                    good_args(False, M=1000, N=1000, Q=200), cancel_cell)


@pytest.mark.parametrize("refl", [False, True])
def test_results_do_not_depend_on_the_thread_count(acc, refl):
    check_thread_count_independence(fn_of(acc, refl), good_args(refl, M=61, N=45, Q=7))


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("refl", [False, True])
def test_input_layouts_give_the_contiguous_result(acc, refl, layout):
    check_layout_gives_the_contiguous_result(fn_of(acc, refl), good_args(refl, M=5, N=7, Q=5),
                                             layout)
