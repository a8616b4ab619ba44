"""Full-kernel segment-pair moments: seg_seg_full_moments_bspline and its
swept and extended-thin-wire-kernel twins."""
import numpy as np
import pytest
from scipy import integrate

from conftest import THREAD_COUNTS, same_for_thread_counts
from reference.moments import coaxial_factor, eligible_pairs, full_moments, gauss_01

FUNCS = ("seg_seg_full_moments_bspline", "seg_seg_full_moments_bspline_swept",
         "seg_seg_full_moments_bspline_ek", "seg_seg_full_moments_bspline_swept_ek")


def bent_wire(rng, n, origin, step=0.3):
    """End points of n segments of a randomly bent polyline (lengths vary)."""
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    d *= step * rng.uniform(0.5, 1.5, size=(n, 1))
    pts = np.asarray(origin, float) + np.concatenate([np.zeros((1, 3)), np.cumsum(d, axis=0)])
    return pts[:-1].copy(), pts[1:].copy()


@pytest.fixture(scope="module")
def geom():
    rng = np.random.default_rng(7)
    l_i, r_i = bent_wire(rng, 5, [0.0, 0.0, 0.0])
    l_j, r_j = bent_wire(rng, 4, [0.4, -0.2, 0.3])
    return l_i, r_i, l_j, r_j


def call(acc, name, seg, a_squared, k, max_d, t, w, group_i=None, group_j=None, a_ek=0.0):
    """Keyword call of one of the four functions (k is a scalar or, for the
    swept ones, a sequence)."""
    kw = dict(seg_l_i=seg[0], seg_r_i=seg[1], seg_l_j=seg[2], seg_r_j=seg[3],
              a_squared=a_squared, max_d=max_d, gl_t=t, gl_w=w)
    kw["k_array" if "swept" in name else "k"] = k
    if name.endswith("_ek"):
        kw.update(group_i=group_i, group_j=group_j, a_ek=a_ek)
    return getattr(acc, name)(**kw)


def close(a, b, rtol=1e-12):
    scale = np.abs(b).max(initial=0.0)
    np.testing.assert_allclose(a, b, rtol=0, atol=rtol * max(scale, 1e-300))


# --------------------------------------------------------------------------
# values against the defining double sum

@pytest.mark.parametrize("max_d", [1, 2])
@pytest.mark.parametrize("n_qp", [1, 2, 3, 4, 5, 8])
def test_matches_defining_sum(acc, geom, max_d, n_qp):
    t, w = gauss_01(n_qp)
    k, a2 = 2.3, 1e-4
    J = call(acc, FUNCS[0], geom, a2, k, max_d, t, w)
    assert J.shape == (max_d + 1, max_d + 1, 5, 4) and J.dtype == np.complex128
    assert J.flags.c_contiguous
    close(J, full_moments(*geom, a2, k, max_d, t, w))
    ks = [0.0, 1.1, -3.0]
    S = call(acc, FUNCS[1], geom, a2, ks, max_d, t, w)
    assert S.shape == (3, max_d + 1, max_d + 1, 5, 4)
    for kk, kv in enumerate(ks):
        close(S[kk], full_moments(*geom, a2, kv, max_d, t, w))


def test_same_wire_on_both_sides(acc):
    """Row and column sets are one bent wire: identical and touching segments
    stay finite with a^2 > 0 and match the sum; with a^2 = 0 the identical
    pairs (coincident nodes) are non-finite and no error is raised."""
    rng = np.random.default_rng(3)
    l, r = bent_wire(rng, 4, [0, 0, 0])
    seg = (l, r, l, r)
    t, w = gauss_01(3)
    J = call(acc, FUNCS[0], seg, 1e-3, 1.7, 2, t, w)
    close(J, full_moments(*seg, 1e-3, 1.7, 2, t, w))
    with np.errstate(all="ignore"):
        J0 = call(acc, FUNCS[0], seg, 0.0, 1.7, 2, t, w)
    diag = np.arange(4)
    assert not np.isfinite(J0[:, :, diag, diag]).any()
    off = ~np.eye(4, dtype=bool)
    assert np.isfinite(J0[:, :, off]).all()


def test_zero_length_segment_has_zero_moments(acc, geom):
    l_i, r_i, l_j, r_j = (a.copy() for a in geom)
    r_i[2] = l_i[2]
    t, w = gauss_01(4)
    J = call(acc, FUNCS[0], (l_i, r_i, l_j, r_j), 1e-4, 2.0, 2, t, w)
    assert np.all(J[:, :, 2, :] == 0)
    assert np.all(J[:, :, :2, :] != 0)


def test_matches_independent_quadrature(acc):
    """Well-separated segments, a^2 = 0: the 8-point moments are the double
    integral of u^p v^P exp(-jkR)/(4 pi R) (adaptive quadrature)."""
    seg = (np.array([[0.0, 0.0, 0.0]]), np.array([[0.8, 0.3, -0.1]]),
           np.array([[0.5, 2.5, 0.7]]), np.array([[-0.2, 3.1, 1.4]]))
    k = 1.9
    t, w = gauss_01(8)
    J = call(acc, FUNCS[0], seg, 0.0, k, 2, t, w)[:, :, 0, 0]
    a, b = seg[0][0], seg[1][0]
    c, d = seg[2][0], seg[3][0]
    La, Lc = np.linalg.norm(b - a), np.linalg.norm(d - c)
    ea, ec = (b - a) / La, (d - c) / Lc

    def g(v, u, part):
        R = np.linalg.norm(a + u * ea - (c + v * ec))
        val = np.exp(-1j * k * R) / (4 * np.pi * R)
        return val.real if part == 0 else val.imag

    for p in range(3):
        for P in range(3):
            re = integrate.dblquad(lambda v, u: u**p * v**P * g(v, u, 0), 0, La, 0, Lc,
                                   epsabs=1e-14, epsrel=1e-12)[0]
            im = integrate.dblquad(lambda v, u: u**p * v**P * g(v, u, 1), 0, La, 0, Lc,
                                   epsabs=1e-14, epsrel=1e-12)[0]
            assert abs(J[p, P] - (re + 1j * im)) <= 1e-10 * abs(re + 1j * im)


# --------------------------------------------------------------------------
# exact identities

@pytest.mark.parametrize("max_d", [1, 2])
@pytest.mark.parametrize("n_qp", [3, 4])
def test_swept_slice_equals_single_k_bitwise(acc, geom, max_d, n_qp):
    t, w = gauss_01(n_qp)
    ks = np.array([0.0, 0.7, 2.5, -1.3])
    gi = np.array([0, 1, -1, 1, 2])
    gj = np.array([1, -1, 0, 2])
    S = call(acc, FUNCS[1], geom, 1e-4, ks, max_d, t, w)
    Se = call(acc, FUNCS[3], geom, 1e-4, ks, max_d, t, w, gi, gj, 0.05)
    for kk, k in enumerate(ks):
        np.testing.assert_array_equal(S[kk], call(acc, FUNCS[0], geom, 1e-4, k, max_d, t, w))
        np.testing.assert_array_equal(
            Se[kk], call(acc, FUNCS[2], geom, 1e-4, k, max_d, t, w, gi, gj, 0.05))


@pytest.mark.parametrize("name", FUNCS)
def test_k_zero_gives_zero_imaginary_parts(acc, geom, name):
    t, w = gauss_01(4)
    k = [0.0] if "swept" in name else 0.0
    g = np.zeros(5, np.int64), np.zeros(4, np.int64)  # all pairs eligible
    J = call(acc, name, geom, 1e-4, k, 2, t, w, *g, 0.05)
    assert np.all(J.imag == 0) and np.all(J.real != 0)


@pytest.mark.parametrize("name", FUNCS)
def test_thread_count_independent(acc, name):
    rng = np.random.default_rng(11)
    l_i, r_i = bent_wire(rng, 23, [0, 0, 0])
    l_j, r_j = bent_wire(rng, 19, [0.5, 0.1, 0])
    seg = (l_i, r_i, l_j, r_j)
    t, w = gauss_01(5)
    k = [0.9, 2.1] if "swept" in name else 2.1
    gi = rng.integers(-1, 3, size=23)
    gj = rng.integers(-1, 3, size=19)
    one, *others = same_for_thread_counts(lambda: call(acc, name, seg, 1e-4, k, 2, t, w, gi, gj,
                                                       0.05), counts=THREAD_COUNTS)
    for other in others:
        np.testing.assert_array_equal(one, other)


# --------------------------------------------------------------------------
# extended thin-wire kernel

@pytest.mark.parametrize("swept", [False, True])
@pytest.mark.parametrize("max_d", [1, 2])
def test_ek_factor_on_eligible_pairs_only(acc, geom, swept, max_d):
    t, w = gauss_01(4)
    gi = np.array([0, 3, -1, 3, -2])
    gj = np.array([3, -1, 0, -2])   # -1 == -1 and -2 == -2: not eligible; 0 == 0: eligible
    elig = eligible_pairs(gi, gj)
    assert elig[0, 2] and elig[1, 0] and elig[3, 0]
    assert not elig[2, 1] and not elig[4, 3]
    a_ek, a2 = 0.12, 1e-4
    ks = [1.4, 0.3]
    plain_name, ek_name = (FUNCS[1], FUNCS[3]) if swept else (FUNCS[0], FUNCS[2])
    k = ks if swept else ks[0]
    J = call(acc, ek_name, geom, a2, k, max_d, t, w, gi, gj, a_ek)
    P = call(acc, plain_name, geom, a2, k, max_d, t, w)
    # not eligible: the plain result exactly
    np.testing.assert_array_equal(J[..., ~elig], P[..., ~elig])
    # eligible: the reference with the factor, visibly different from plain
    for kk, kv in enumerate(ks if swept else ks[:1]):
        Jk = J[kk] if swept else J
        ref = full_moments(*geom, a2, kv, max_d, t, w, eligible=elig, a_ek=a_ek)
        close(Jk, ref)
        Pk = P[kk] if swept else P
        assert np.all(np.abs(Jk[..., elig] - Pk[..., elig]) > 1e-6 * np.abs(Pk[..., elig]))


@pytest.mark.parametrize("swept", [False, True])
def test_ek_factor_is_neutral_when_it_should_be(acc, geom, swept):
    """a_ek = 0, or no shared non-negative label: the plain result exactly;
    -a_ek acts as a_ek."""
    t, w = gauss_01(3)
    plain_name, ek_name = (FUNCS[1], FUNCS[3]) if swept else (FUNCS[0], FUNCS[2])
    k = [0.8, 2.0] if swept else 2.0
    P = call(acc, plain_name, geom, 1e-4, k, 2, t, w)
    zeros_i, zeros_j = np.zeros(5, np.int64), np.zeros(4, np.int64)
    np.testing.assert_array_equal(call(acc, ek_name, geom, 1e-4, k, 2, t, w, zeros_i, zeros_j,
                                       0.0), P)
    for gi, gj in [(-np.ones(5, np.int64), -np.ones(4, np.int64)),
                   (np.arange(5), np.arange(10, 14))]:
        np.testing.assert_array_equal(call(acc, ek_name, geom, 1e-4, k, 2, t, w, gi, gj, 0.3), P)
    np.testing.assert_array_equal(
        call(acc, ek_name, geom, 1e-4, k, 2, t, w, zeros_i, zeros_j, -0.07),
        call(acc, ek_name, geom, 1e-4, k, 2, t, w, zeros_i, zeros_j, 0.07))


def test_ek_single_row_two_columns(acc):
    """Eligibility is per segment pair: the matching column carries the
    factor in every (p, P), the other column is the plain result."""
    rng = np.random.default_rng(5)
    l_i, r_i = bent_wire(rng, 1, [0, 0, 0])
    l_j, r_j = bent_wire(rng, 2, [0.2, 0.3, 0.0])
    seg = (l_i, r_i, l_j, r_j)
    t, w = gauss_01(4)
    J = call(acc, FUNCS[2], seg, 1e-4, 1.2, 2, t, w, [4], [7, 4], 0.1)
    P = call(acc, FUNCS[0], seg, 1e-4, 1.2, 2, t, w)
    np.testing.assert_array_equal(J[:, :, 0, 0], P[:, :, 0, 0])
    assert np.all(J[:, :, 0, 1] != P[:, :, 0, 1])
    R = np.array([[1.0]])
    assert coaxial_factor(R, 0.0, 0.1)[0, 0].imag == 0  # reference sanity: real at k = 0


# --------------------------------------------------------------------------
# shapes and empty extents

@pytest.mark.parametrize("name", FUNCS)
@pytest.mark.parametrize("n_i, n_j, n_qp, n_k", [(0, 3, 4, 2), (3, 0, 4, 2), (3, 2, 0, 2),
                                                 (3, 2, 4, 0), (0, 0, 0, 0)])
def test_shapes_and_empty_extents(acc, name, n_i, n_j, n_qp, n_k):
    rng = np.random.default_rng(2)
    l_i, r_i = bent_wire(rng, n_i, [0, 0, 0])
    l_j, r_j = bent_wire(rng, n_j, [1, 0, 0])
    seg = (l_i.reshape(n_i, 3), r_i.reshape(n_i, 3), l_j.reshape(n_j, 3), r_j.reshape(n_j, 3))
    t, w = gauss_01(n_qp)
    swept = "swept" in name
    k = np.linspace(0.5, 2.0, n_k) if swept else 1.5
    J = call(acc, name, seg, 1e-4, k, 2, t, w, np.zeros(n_i, np.int64), np.zeros(n_j, np.int64),
             0.1)
    shape = (3, 3, n_i, n_j)
    assert J.shape == ((n_k,) + shape if swept else shape)
    assert J.dtype == np.complex128 and J.flags.c_contiguous
    if n_qp == 0:
        assert np.all(J == 0)


# --------------------------------------------------------------------------
# validation: every check, its message, and which error wins

T4, W4 = gauss_01(4)
OK = dict(seg_l_i=np.zeros((2, 3)), seg_r_i=np.ones((2, 3)), seg_l_j=np.zeros((3, 3)),
          seg_r_j=np.ones((3, 3)), a_squared=1e-4, max_d=2, gl_t=T4, gl_w=W4)
RANK = "array has incorrect number of dimensions: "

# (override, applies to, exception, message); "all"/"swept"/"ek" select functions
CASES = [
    (dict(max_d=0), "all", RuntimeError, "{name}: max_d must be 1 or 2 (add an explicit "
     "template instantiation in _accelerators)"),
    (dict(max_d=3, seg_l_i=np.zeros(3), gl_t=np.zeros(9)), "all", RuntimeError,
     "{name}: max_d must be 1 or 2 (add an explicit template instantiation in _accelerators)"),
    (dict(seg_l_i=np.zeros(3)), "all", ValueError, RANK + "1; expected 2"),
    (dict(seg_r_j=np.zeros((3, 3, 1)), gl_t=np.zeros((4, 1))), "all", ValueError,
     RANK + "3; expected 2"),
    (dict(k_array=np.zeros((2, 1)), gl_w=np.zeros((4, 1, 1))), "swept", ValueError,
     RANK + "2; expected 1"),
    (dict(gl_w=np.zeros((4, 1, 1)), seg_l_i=np.zeros((2, 2))), "all", ValueError,
     RANK + "3; expected 1"),
    (dict(group_i=np.zeros((2, 1)), seg_r_i=np.zeros((2, 2))), "ek", ValueError,
     RANK + "2; expected 1"),
    (dict(group_j=np.zeros((3, 1)), group_i=np.zeros(5)), "ek", ValueError,
     RANK + "2; expected 1"),
    (dict(seg_l_j=np.zeros((3, 2)), gl_t=np.zeros(3)), "all", RuntimeError,
     "segment endpoint arrays must have shape (N, 3)"),
    (dict(seg_r_i=np.zeros((2, 4)), seg_l_i=np.zeros((1, 3))), "all", RuntimeError,
     "segment endpoint arrays must have shape (N, 3)"),
    (dict(seg_l_i=np.zeros((5, 3)), seg_r_i=np.zeros((4, 3)), gl_t=np.zeros(3)), "all",
     RuntimeError, "seg_l and seg_r must have matching N"),
    (dict(seg_r_j=np.zeros((2, 3))), "all", RuntimeError, "seg_l and seg_r must have matching N"),
    (dict(gl_t=np.zeros(3), gl_w=np.zeros(4)), "all", RuntimeError,
     "gl_t and gl_w must have matching length"),
    (dict(gl_t=np.zeros(9), gl_w=np.zeros(10)), "all", RuntimeError,
     "gl_t and gl_w must have matching length"),
    (dict(gl_t=np.zeros(9), gl_w=np.zeros(9), group_j=np.zeros(2, np.int64)), "all",
     RuntimeError, "n_qp > 8 not supported (scratch buffer size)"),
    (dict(group_j=np.zeros(2, np.int64)), "ek", RuntimeError,
     "group_i/group_j must match N_i/N_j"),
    (dict(group_i=np.zeros(3, np.int64)), "ek", RuntimeError,
     "group_i/group_j must match N_i/N_j"),
]


def _kwargs(name, override):
    kw = dict(OK)
    swept, ek = "swept" in name, name.endswith("_ek")
    kw["k_array" if swept else "k"] = np.array([1.0, 2.0]) if swept else 1.0
    if ek:
        kw.update(group_i=np.zeros(2, np.int64), group_j=np.zeros(3, np.int64), a_ek=0.1)
    for key, val in override.items():
        if key in ("k_array",) and not swept or key.startswith("group") and not ek:
            continue
        kw[key] = val
    return kw


def _applies(name, scope):
    return (scope == "all" or scope == "swept" and "swept" in name
            or scope == "ek" and name.endswith("_ek"))


@pytest.mark.parametrize("name, override, exc, msg", [
    pytest.param(name, o, e, m, id=f"{name[21:] or 'plain'}-{i}")
    for name in FUNCS for i, (o, scope, e, m) in enumerate(CASES) if _applies(name, scope)])
def test_validation(acc, name, override, exc, msg):
    with pytest.raises(exc) as ei:
        getattr(acc, name)(**_kwargs(name, override))
    assert str(ei.value) == msg.format(name=name)


def _positional(name, kw):
    order = ["seg_l_i", "seg_r_i", "seg_l_j", "seg_r_j", "a_squared",
             "k_array" if "swept" in name else "k", "max_d", "gl_t", "gl_w"]
    if name.endswith("_ek"):
        order += ["group_i", "group_j", "a_ek"]
    return [kw[key] for key in order]


@pytest.mark.parametrize("name", FUNCS)
def test_n_qp_8_accepted_and_positional_call(acc, name):
    kw = _kwargs(name, dict(gl_t=gauss_01(8)[0], gl_w=gauss_01(8)[1]))
    J = getattr(acc, name)(**kw)
    np.testing.assert_array_equal(getattr(acc, name)(*_positional(name, kw)), J)
    assert np.isfinite(J).all()
