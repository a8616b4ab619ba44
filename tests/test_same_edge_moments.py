"""Same-edge moments: the swept smooth remainder and the static moments of a
uniform edge, each with its extended thin-wire kernel twin."""
import math

import numpy as np
import pytest

from conftest import THREAD_COUNTS, same_for_thread_counts
from reference import same_edge as ref

INV_4PI = 1.0 / (4.0 * math.pi)


def static(acc, h, a, N, max_d, a_ek=None):
    if a_ek is None:
        return acc.seg_seg_static_moments_bspline_uniform(h, a, N, max_d)
    return acc.seg_seg_static_moments_bspline_uniform_ek(h, a, N, max_d, a_ek)


def remainder(acc, R, wu, ks, a_ek=None):
    if a_ek is None:
        return acc.seg_seg_reg_moments_bspline_swept(R, wu, ks)
    return acc.seg_seg_reg_moments_bspline_swept_ek(R, wu, ks, a_ek)


def static_reference(delta, h, a, a_ek=None):
    """(3, 3) reference moments at offset delta with 1/(4 pi): J, or J + D."""
    J, D = ref.static_moments_all(delta, h, a, a_ek)
    return (J if a_ek is None else J + D) * INV_4PI


def entry(out, delta):
    """The (p, q) block of the pair at offset delta = j - i."""
    return out[:, :, 0, delta] if delta >= 0 else out[:, :, -delta, 0]


def assert_moments_close(got, want, diag, what):
    """Each moment within 1e-12 relative of the reference, or 1e-14 of the
    same moment's diagonal entry, whichever is larger."""
    tol = np.maximum(1e-12 * np.abs(want), 1e-14 * np.abs(diag))
    bad = np.abs(got - want) > tol
    assert not bad.any(), (what, np.argwhere(bad), got[bad], want[bad])


# ---------------------------------------------------------------------------
# Static moments

# Values quoted for h = 1, a = 0.3: (a_ek, (p, q, i, j), value), N = 4, max_d = 2.
QUOTED = [
    (None, (0, 0, 1, 1), 0.186985702914889),
    (None, (0, 0, 1, 2), 0.0890936714049661),
    (None, (0, 0, 1, 0), 0.0890936714049661),
    (None, (0, 1, 1, 2), 0.036703379780691),
    (None, (1, 0, 1, 2), 0.0523902916242751),
    (None, (2, 2, 1, 1), 0.0239931663275939),
    (0.3, (0, 0, 1, 1), 0.195492360918664),
    (0.3, (0, 0, 1, 2), 0.0856699819042239),
    (0.3, (0, 0, 1, 0), 0.0856699819042239),
]


@pytest.mark.parametrize("a_ek, idx, value", QUOTED)
def test_static_quoted_values(acc, a_ek, idx, value):
    out = static(acc, 1.0, 0.3, 4, 2, a_ek)
    assert out[idx] == pytest.approx(value, rel=2e-14, abs=0)
    # the same value by SciPy's double quadrature of the defining integrals
    p, q, i, j = idx
    want = ref.static_moment_2d(p, q, j - i, 1.0, 0.3, "J")
    if a_ek is not None:
        want += ref.static_moment_2d(p, q, j - i, 1.0, a_ek, "D")
    assert out[idx] == pytest.approx(want * INV_4PI, rel=1e-11)


@pytest.mark.parametrize("ratio", [0.3, 0.03, 0.001])
@pytest.mark.parametrize("a_ek_ratio", [None, "same"])
def test_static_every_offset_of_a_short_edge(acc, ratio, a_ek_ratio):
    # all offsets -7..7 of an 8-segment edge, near (closed forms) and far
    # (the quadrature rule), degrees 0 to 2
    h = 0.7
    a = ratio * h
    a_ek = None if a_ek_ratio is None else a
    out = static(acc, h, a, 8, 2, a_ek)
    diag = static_reference(0, h, a, a_ek)
    for delta in range(-7, 8):
        assert_moments_close(entry(out, delta), static_reference(delta, h, a, a_ek), diag,
                             ("offset", delta))


LONG_EDGE_OFFSETS = [0, 1, -2, 2, -3, 3, 4, -10, 100, -317, 1000, -1000, 1999, -1999]


@pytest.mark.parametrize("ratio", [0.3, 0.01, 0.001])
@pytest.mark.parametrize("ek", [False, True])
def test_static_long_edge_keeps_its_digits_at_distant_offsets(acc, ratio, ek):
    # N = 2000: the far moments must hold 1e-12 (the plain closed forms lose
    # all digits of J22 there)
    h, N = 1.0, 2000
    a = ratio * h
    a_ek = a if ek else None
    out = static(acc, h, a, N, 2, a_ek)
    diag = static_reference(0, h, a, a_ek)
    for delta in LONG_EDGE_OFFSETS:
        assert_moments_close(entry(out, delta), static_reference(delta, h, a, a_ek), diag,
                             ("offset", delta))


@pytest.mark.parametrize("delta", [-5, -1, 0, 1, 2, 3])
def test_static_ek_correction_against_its_integrand(acc, delta):
    # a_ek differs from a: the twin's difference from the plain function is
    # D_pq with the radius a_ek alone
    h, a, a_ek = 1.0, 0.3, 0.12
    plain = entry(static(acc, h, a, 6, 2), delta)
    twin = entry(static(acc, h, a, 6, 2, a_ek), delta)
    J, _ = ref.static_moments_all(delta, h, a)
    _, D = ref.static_moments_all(delta, h, a_ek)
    got = (twin - plain) / INV_4PI
    tol = 1e-14 * np.abs(J) + 1e-11 * np.abs(D)
    assert np.all(np.abs(got - D) <= tol), (got, D)


@pytest.mark.parametrize("delta", [0, 1, -2])
def test_static_ek_correction_by_adaptive_quadrature(delta):
    # the graded reference rule against mpmath's adaptive quadrature of the
    # correction's integrand, so that the tests above rest on two methods
    _, D = ref.static_moments_all(delta, 1.0, 0.05)
    for p, q in [(0, 0), (1, 2), (2, 0), (2, 2)]:
        assert D[p, q] == pytest.approx(ref.static_moment(p, q, delta, 1.0, 0.05, "D"),
                                        rel=1e-14, abs=1e-300)


@pytest.mark.parametrize("a_ek", [None, 0.2])
def test_static_structure(acc, a_ek):
    h, N = 0.5, 6
    out = static(acc, h, 0.1, N, 2, a_ek)
    assert out.shape == (3, 3, N, N) and out.dtype == np.float64
    assert out.flags.c_contiguous
    i, j = np.indices((N, N))
    for p in range(3):
        for q in range(3):
            # Toeplitz: an entry depends only on j - i
            for d in range(-N + 1, N):
                vals = out[p, q][j - i == d]
                assert np.all(vals == vals[0])
            # J_pq(delta) = J_qp(-delta)
            np.testing.assert_allclose(out[p, q], out[q, p].T, rtol=1e-13)
    # on the diagonal the first moments are h/2 times the zeroth
    np.testing.assert_allclose(np.diag(out[0, 1]), h / 2 * np.diag(out[0, 0]), rtol=1e-13)
    np.testing.assert_allclose(np.diag(out[1, 0]), h / 2 * np.diag(out[0, 0]), rtol=1e-13)


@pytest.mark.parametrize("a_ek", [None, 0.3])
def test_static_degrees_and_sizes(acc, a_ek):
    full = static(acc, 1.0, 0.3, 5, 2, a_ek)
    for max_d in (0, 1):
        out = static(acc, 1.0, 0.3, 5, max_d, a_ek)
        assert out.shape == (max_d + 1, max_d + 1, 5, 5)
        np.testing.assert_array_equal(out, full[: max_d + 1, : max_d + 1])
    for max_d in (0, 1, 2):
        empty = static(acc, 1.0, 0.3, 0, max_d, a_ek)
        assert empty.shape == (max_d + 1, max_d + 1, 0, 0) and empty.dtype == np.float64
    one = static(acc, 1.0, 0.3, 1, 2, a_ek)
    np.testing.assert_array_equal(one[:, :, 0, 0], full[:, :, 2, 2])


@pytest.mark.parametrize("a_ek", [None, 0.3])
@pytest.mark.parametrize(
    "N, max_d, exc, msg",
    [
        (4, 3, RuntimeError, "max_d out of range [0, 2]"),
        (4, -1, RuntimeError, "max_d out of range [0, 2]"),
        (0, 7, RuntimeError, "max_d out of range [0, 2]"),
        (-1, 1, TypeError, None),
        (4, 2**31, TypeError, None),
        (4, 1.0, TypeError, None),
        # results too large to allocate are refused, not wrapped around
        (2**40, 2, ValueError, None),
        (2**63, 2, ValueError, None),
    ],
)
def test_static_validation(acc, a_ek, N, max_d, exc, msg):
    with pytest.raises(exc) as info:
        static(acc, 1.0, 0.3, N, max_d, a_ek)
    if msg is not None:
        assert str(info.value) == msg


def test_static_keywords(acc):
    a = acc.seg_seg_static_moments_bspline_uniform(h=0.5, a=0.01, N=3, max_d=1)
    np.testing.assert_array_equal(a, acc.seg_seg_static_moments_bspline_uniform(0.5, 0.01, 3, 1))
    b = acc.seg_seg_static_moments_bspline_uniform_ek(h=0.5, a=0.01, N=3, max_d=1, a_ek=0.01)
    np.testing.assert_array_equal(b, acc.seg_seg_static_moments_bspline_uniform_ek(0.5, 0.01, 3, 1, 0.01))


# ---------------------------------------------------------------------------
# Smooth remainder moments


def random_tables(rng, N, n_qp, n_d):
    """An arbitrary (non-symmetric) table of positive distances and signed
    weights: the kernel knows nothing of geometry."""
    R = rng.uniform(0.05, 3.0, (N * n_qp, N * n_qp))
    wu = rng.normal(size=(n_d, N, n_qp))
    return R, wu


@pytest.mark.parametrize("a_ek", [None, 0.04])
@pytest.mark.parametrize(
    "tables, N, n_qp, n_d",
    [("random", 3, 1, 2), ("random", 3, 3, 1), ("random", 4, 3, 3), ("random", 2, 4, 5),
     ("random", 2, 8, 2), ("edge", 5, 4, 3)],
)
def test_remainder_against_defining_sum(acc, a_ek, tables, N, n_qp, n_d):
    rng = np.random.default_rng(N * 100 + n_qp * 10 + n_d)
    if tables == "random":
        R, wu = random_tables(rng, N, n_qp, n_d)
    else:
        R, wu = ref.edge_tables(N, 0.2, 0.01**2, n_qp)
    ks = np.array([0.3, 2.5, -1.1, 7.0])
    got = remainder(acc, R, wu, ks, a_ek)
    want, scale = ref.remainder_moments(R, wu, ks, a_ek)
    assert got.shape == (len(ks), n_d, n_d, N, N) and got.dtype == np.complex128
    assert np.all(np.abs(got - want) <= 1e-13 * scale), np.abs(got - want).max()


@pytest.mark.parametrize("a_ek", [None, 0.04])
def test_remainder_zero_wavenumber_gives_zero(acc, a_ek):
    R, wu = random_tables(np.random.default_rng(1), 3, 3, 3)
    got = remainder(acc, R, wu, np.array([0.0, 0.0]), a_ek)
    assert np.all(got == 0)


def test_remainder_ek_radius_zero_equals_plain(acc):
    R, wu = random_tables(np.random.default_rng(2), 4, 3, 2)
    ks = np.array([0.5, 3.0])
    np.testing.assert_allclose(remainder(acc, R, wu, ks, 0.0), remainder(acc, R, wu, ks),
                               rtol=1e-14, atol=1e-16)


@pytest.mark.parametrize("a_ek", [None, 0.04])
def test_remainder_reads_pair_rows_and_columns(acc, a_ek):
    # pair (i, j) reads rows of segment i and columns of segment j: changing
    # the block of pair (0, 1) changes its moments only
    R, wu = random_tables(np.random.default_rng(3), 3, 2, 2)
    ks = np.array([1.3])
    base = remainder(acc, R, wu, ks, a_ek)
    R2 = R.copy()
    R2[0:2, 2:4] *= 1.5
    moved = remainder(acc, R2, wu, ks, a_ek)
    changed = np.any(moved != base, axis=(0, 1, 2))
    expect = np.zeros((3, 3), bool)
    expect[0, 1] = True
    np.testing.assert_array_equal(changed, expect)


@pytest.mark.parametrize("a_ek", [None, 0.04])
@pytest.mark.parametrize(
    "n_k, n_d, N, n_qp",
    [(0, 3, 2, 2), (2, 2, 0, 3), (2, 3, 3, 0), (2, 0, 3, 2), (1, 8, 2, 2), (1, 2, 2, 8)],
)
def test_remainder_extents(acc, a_ek, n_k, n_d, N, n_qp):
    rng = np.random.default_rng(4)
    R = rng.uniform(0.1, 1.0, (N * n_qp, N * n_qp))
    wu = rng.normal(size=(n_d, N, n_qp))
    ks = np.linspace(0.5, 2.0, n_k)
    got = remainder(acc, R, wu, ks, a_ek)
    assert got.shape == (n_k, n_d, n_d, N, N)
    if n_qp == 0:
        assert np.all(got == 0)
    if got.size:
        want, scale = ref.remainder_moments(R, wu, ks, a_ek)
        assert np.all(np.abs(got - want) <= 1e-13 * scale)


REMAINDER_SHAPE_MSG = "R must be (N*n_qp, N*n_qp) consistent with wu_pow (n_d, N, n_qp)"


@pytest.mark.parametrize("a_ek", [None, 0.04])
@pytest.mark.parametrize(
    "R_shape, wu_shape, k_shape, exc, msg",
    [
        ((6,), (2, 2, 3), (2,), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
        ((6, 6), (2, 3), (2,), ValueError, "array has incorrect number of dimensions: 2; expected 3"),
        ((6, 6), (2, 2, 3), (2, 1), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
        # rank errors come before every shape test
        ((6,), (9, 2, 3), (2, 1), ValueError, "array has incorrect number of dimensions: 1; expected 2"),
        ((5, 6), (2, 2, 3), (2,), RuntimeError, REMAINDER_SHAPE_MSG),
        ((6, 5), (2, 2, 3), (2,), RuntimeError, REMAINDER_SHAPE_MSG),
        ((0, 0), (2, 2, 3), (2,), RuntimeError, REMAINDER_SHAPE_MSG),
        # the table check before the n_d and n_qp limits
        ((5, 5), (9, 2, 3), (2,), RuntimeError, REMAINDER_SHAPE_MSG),
        ((6, 6), (9, 2, 3), (2,), RuntimeError, "n_d too large (max_d must be <= 7)"),
        ((18, 18), (9, 2, 9), (2,), RuntimeError, "n_d too large (max_d must be <= 7)"),
        ((18, 18), (2, 2, 9), (2,), RuntimeError, "n_qp too large (n_qp^2 must be <= 64)"),
        # an empty edge with a huge n_qp: n_qp^2 must not overflow
        ((0, 0), (2, 0, 2**32), (2,), RuntimeError, "n_qp too large (n_qp^2 must be <= 64)"),
    ],
)
def test_remainder_validation(acc, a_ek, R_shape, wu_shape, k_shape, exc, msg):
    R = np.ones(R_shape)
    wu = np.ones(wu_shape)
    ks = np.ones(k_shape)
    with pytest.raises(exc) as info:
        remainder(acc, R, wu, ks, a_ek)
    assert str(info.value) == msg


def test_remainder_keywords_and_conversion(acc):
    R, wu = random_tables(np.random.default_rng(5), 2, 2, 2)
    ks = np.array([1.0, 2.0])
    base = acc.seg_seg_reg_moments_bspline_swept(R, wu, ks)
    kw = acc.seg_seg_reg_moments_bspline_swept(R=np.asfortranarray(R), wu_pow=wu.tolist(),
                                               k_array=[1, 2])
    np.testing.assert_array_equal(kw, base)
    ek = acc.seg_seg_reg_moments_bspline_swept_ek(R=R, wu_pow=wu, k_array=ks, a_ek=0.1)
    np.testing.assert_array_equal(ek, acc.seg_seg_reg_moments_bspline_swept_ek(R, wu, ks, 0.1))
    with pytest.raises(TypeError):
        acc.seg_seg_reg_moments_bspline_swept(R, wu, ks, 0.1)


@pytest.mark.parametrize("a_ek", [None, 0.04])
def test_remainder_thread_count_independent(acc, a_ek):
    R, wu = random_tables(np.random.default_rng(6), 23, 3, 3)
    ks = np.array([0.7, 1.9, 4.0])
    one, *others = same_for_thread_counts(lambda: remainder(acc, R, wu, ks, a_ek),
                                          counts=THREAD_COUNTS)
    for other in others:
        np.testing.assert_array_equal(one, other)


# ---------------------------------------------------------------------------
# A same-edge block as the caller forms it: static moments plus remainder.

# pairs (i, j) and the relative tolerance the remainder's Gauss rule reaches
# with 8 points: the remainder has a kink where the two points meet
BLOCK_PAIRS = [((0, 0), 2e-4), ((0, 1), 1e-6), ((2, 1), 1e-6), ((1, 3), 1e-11)]


@pytest.mark.parametrize("a_ek", [False, True])
def test_same_edge_block_matches_full_kernel(acc, a_ek):
    N, h, a, k, n_qp = 4, 0.25, 0.005, 2.0, 8
    R, wu = ref.edge_tables(N, h, a * a, n_qp)
    ks = np.array([k])
    if a_ek:
        block = static(acc, h, a, N, 2, a) + remainder(acc, R, wu, ks, a)[0]
    else:
        block = static(acc, h, a, N, 2) + remainder(acc, R, wu, ks)[0]
    for (i, j), rtol in BLOCK_PAIRS:
        want = ref.full_moments_all(j - i, h, a * a, k, a if a_ek else None)
        np.testing.assert_allclose(block[:, :, i, j], want, rtol=rtol, atol=0,
                                   err_msg=f"pair {(i, j)}")
