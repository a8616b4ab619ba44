"""Galerkin far fills of the sinusoidal basis: `sinusoidal_galerkin_far_fill`
and its extended-kernel twin `sinusoidal_galerkin_far_fill_ek`, fresh and
folded into caller arrays."""
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import (memory_error_in_capped_child, misaligned, omp_threads,
                      run_with_cell_set_during, same_for_thread_counts,
                      skip_memory_cap_if_sanitized)
from reference import far_fill as ff
from reference.sinusoidal import gauss, pair_geometry
from test_sinusoidal_tensors import LAYOUTS

ETA = 376.730313668
A = 1e-4
DASH = "\u2014"
FAR_DOC = ("Fused far fill for SinusoidalGalerkinSolver: the plainly-projected Eqs 76-79 tensor at "
           "each test segment's nq Gauss points, reduced on the fly against the test weights.")
EK_DOC = ("Extended-kernel twin of sinusoidal_galerkin_far_fill (brelkon#246): the same fused "
          "far fill, plus the folded EK delta on the pairs the group labels select.")
RESULT_SIG = "-> tuple[" + ", ".join(["numpy.typing.NDArray[numpy.complex128]"] * 3) + "]"


def unit(v):
    v = np.asarray(v, float)
    return v / np.linalg.norm(v, axis=-1, keepdims=True)


def gauss_points(centres, tangents, halves, nq):
    """The nq Gauss points of each test segment and its tangent at them."""
    x = gauss(nq)[0]
    pts = centres[:, None, :] + halves[:, None, None] * x[None, :, None] * tangents[:, None, :]
    return pts.reshape(-1, 3), np.repeat(tangents, nq, axis=0)


def cluster(seed, M=4, nq=3):
    """Three source segments of unlike length and direction near the origin
    and M test segments within a few half lengths of all of them."""
    rng = np.random.default_rng(seed)
    src_c = np.array([[0.0, 0.0, 0.0], [0.05, 0.02, -0.03], [-0.04, 0.06, 0.02]])
    src_t = unit([[0.0, 0.0, 1.0], [1.0, 0.3, 0.2], [-0.3, 1.0, 0.6]])
    src_hh = np.array([0.05, 0.07, 0.04])
    obs_c, obs_t = gauss_points(rng.uniform(-0.15, 0.15, (M, 3)), unit(rng.normal(size=(M, 3))),
                               rng.uniform(0.02, 0.06, M), nq)
    return obs_c, obs_t, src_c, src_t, src_hh


def ring(nq=3):
    """Test segments around one source, at distances where the single-asinh
    argument X of the pair lies just below 1, just above it and further out;
    the middle test point of the last one in the source's mid-plane (phi = 0)."""
    H = 0.05
    dist = np.array([2.0, 2.2, 2.35, 2.5, 3.5])
    ang = np.array([0.3, 1.1, 1.5, 2.2, 0.5 * np.pi])
    c = H * dist[:, None] * np.stack([np.sin(ang), 0 * ang, np.cos(ang)], axis=1)
    t = unit([[1.0, 0.2, 0.3], [0.1, 1.0, 0.2], [0.3, 0.3, 1.0], [1.0, -1.0, 0.5], [0.3, 1.0, 0.2]])
    obs_c, obs_t = gauss_points(c, t, np.full(len(dist), 0.1 * H), nq)
    return obs_c, obs_t, np.zeros((1, 3)), np.array([[0.0, 0.0, 1.0]]), np.array([H])


def csr(M, sizes, nq, seed):
    rng = np.random.default_rng(seed)
    starts = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    assert len(starts) == M + 1
    nnz = int(starts[-1])
    return rng.normal(size=(nnz, nq)) + 1j * rng.normal(size=(nnz, nq)), starts


def far_args(geom, k, Q=8, sizes=None, nq=3, seed=0, radius=A):
    obs_c, obs_t, src_c, src_t, src_hh = geom
    M = len(obs_c) // nq
    w_entry, starts = csr(M, sizes if sizes is not None else [2] * M, nq, seed)
    t, w = gauss(Q)
    return dict(obs_centers=obs_c, obs_tangents=obs_t,
                obs_radius=np.full(len(obs_c), radius) if np.isscalar(radius) else radius,
                src_centers=src_c, src_tangents=src_t, src_hh=src_hh, k=k, eta=ETA, gl_t=t,
                gl_w=w, w_entry=w_entry, starts=starts)


def ek_args(a, g_obs, g_src, src_a=None, panels=8, order=16):
    x, w = gauss(order)
    N = len(a["src_centers"])
    return dict(src_a=np.full(N, 1e-3) if src_a is None else src_a,
                group_obs=np.asarray(g_obs, np.int64), group_src=np.asarray(g_src, np.int64),
                ek_gx=np.concatenate([(x + 2 * i + 1 - panels) / panels for i in range(panels)]),
                ek_gw=np.tile(w / panels, panels))


def reference(a, precise=False):
    return ff.far_fill(a["obs_centers"], a["obs_tangents"], a["obs_radius"], a["src_centers"],
                       a["src_tangents"], a["src_hh"], a["k"], a["eta"], a["gl_t"], a["gl_w"],
                       a["w_entry"], a["starts"], precise)


def assert_close(res, ref, tol):
    want, scale = ref
    for X, got, v, s in zip(ff.CURRENTS, res, want, scale):
        err = np.abs(got - v)
        assert np.all(err <= tol * s), (X, np.max(err / s))


def assert_identical(p, q):
    for a, b in zip(p, q):
        assert a.dtype == b.dtype and a.shape == b.shape
        assert a.tobytes() == b.tobytes()


# ---------------------------------------------------------------------------
# Fields against quadrature of their defining integrals


GEOMETRIES = {"cluster": lambda: cluster(seed=1), "ring": ring}


@pytest.mark.parametrize("geometry", list(GEOMETRIES))
@pytest.mark.parametrize("kH, Q", [(0.5, 8), (5e-4, 8), (0.5, 0), (5e-4, 3)])
def test_entries_match_quadrature_of_the_three_currents(acc, geometry, kH, Q):
    geom = GEOMETRIES[geometry]()
    M = len(geom[0]) // 3
    sizes = [1 + m % 3 for m in range(M)]
    sizes[1] = 0  # a test segment without entries
    rng = np.random.default_rng(2)
    radius = rng.uniform(0.5, 2.0, len(geom[0])) * A
    a = far_args(geom, kH / geom[4][0], Q=Q, sizes=sizes, seed=3, radius=radius)
    assert_close(acc.sinusoidal_galerkin_far_fill(**a), reference(a), 2e-11)


@pytest.mark.parametrize("kH", [0.5, 5e-4])
def test_pairs_near_the_axis_and_in_an_end_plane_match_precise_quadrature(acc, kH):
    # beside the middle, in the plane of an end, just beyond an end
    H = 0.05
    obs_c = np.array([[0.01 * H, 0.0, 0.3 * H], [0.0, 0.004 * H, H], [0.0, 0.002 * H, 1.1 * H]])
    obs_t = unit([[0.3, 0.4, 1.0], [1.0, 0.1, 0.2], [0.5, 0.5, 0.5]])
    geom = (obs_c, obs_t, np.zeros((1, 3)), np.array([[0.0, 0.0, 1.0]]), np.array([H]))
    a = far_args(geom, kH / H, sizes=[2, 1, 1], nq=1, seed=4)
    assert_close(acc.sinusoidal_galerkin_far_fill(**a), reference(a, precise=True), 2e-11)


@pytest.mark.parametrize("kH", [0.5, 5e-4])
def test_const_and_sin_are_the_reduced_field_tensor(acc, kH):
    geom = cluster(seed=5, M=5, nq=4)
    a = far_args(geom, kH / 0.05, nq=4, sizes=[3, 1, 2, 0, 2], seed=6)
    res = acc.sinusoidal_galerkin_far_fill(**a)
    phi = acc.sinusoidal_field_tensor(a["obs_centers"], a["obs_tangents"], a["src_centers"],
                                      a["src_tangents"], 2 * a["src_hh"], A, a["k"], ETA,
                                      a["gl_t"], a["gl_w"])
    _, scale = reference(a)
    for X in (0, 1):
        err = np.abs(res[X] - ff.reduce(phi[X], a["w_entry"], a["starts"]))
        assert np.all(err <= 1e-13 * scale[X]), X
    # the difference of the tensor's cosine and constant fields loses what
    # the direct form keeps, about (kH)^-2 of the cosine field's size
    err = np.abs(res[2] - ff.reduce(phi[2] - phi[0], a["w_entry"], a["starts"]))
    assert np.all(err <= 1e-13 * scale[0])


# Test points on the axis of an oblique source (centre 0, half length 0.3),
# strictly between its ends, and 1e-9 off it, at small radii: (offset, radius).
AXIS_POINTS = [(0.0, 1e-9), (0.0, 1e-12), (0.0, 1e-15), (0.0, 0.0),
               (1e-9, 1e-9), (1e-9, 1e-12), (1e-9, 1e-15), (1e-9, 0.0)]


def axis_case():
    """The test points of AXIS_POINTS at 0.2 along the source's axis, their
    tangent across it (the radial field, about 1/rho there, carries the
    entry); besides the source, two of zero length: one at its centre and one
    in whose plane the test points on the axis lie."""
    t = np.array([0.6, 0.48, 0.64])
    n = unit(np.cross(t, [1.0, 0.0, 0.0]))
    off = np.array([p[0] for p in AXIS_POINTS])
    obs_c = 0.2 * t + off[:, None] * n
    obs_t = np.tile(unit(n + 0.5 * t), (len(off), 1))
    src_c = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0], [0.0, 0.0, 0.2 * t[2]]])
    src_t = np.array([t, t, [0.0, 0.0, 1.0]])
    geom = (obs_c, obs_t, src_c, src_t, np.array([0.3, 0.0, 0.0]))
    return far_args(geom, 2.0, sizes=[1] * len(off), nq=1, seed=26,
                    radius=np.array([p[1] for p in AXIS_POINTS]))


def tensor_fields_at_points(acc, a):
    """The tensor's values for the far fill's test points, each at its own
    radius: per current (1, sin(ks), and cos(ks) - 1 as Phi_cos - Phi_const)
    the (M, N) tables of the projected field and of |Ez td| + |Erho rpf|, Ez
    read with the source's own tangent as the projection."""
    src = (a["src_centers"], a["src_tangents"])
    N = len(src[0])
    val = np.zeros((3, len(a["obs_centers"]), N), complex)
    mag = np.zeros(val.shape)
    for o, (c, tm, radius) in enumerate(zip(a["obs_centers"], a["obs_tangents"],
                                            a["obs_radius"])):
        phi = acc.sinusoidal_field_tensor(np.tile(c, (N + 1, 1)), np.vstack([tm, src[1]]), *src,
                                          2 * a["src_hh"], radius, a["k"], a["eta"], a["gl_t"],
                                          a["gl_w"])
        td = src[1] @ tm
        for X, p in enumerate((phi[0], phi[1], phi[2] - phi[0])):
            ez_td = p[1:].diagonal() * td
            val[X, o] = p[0]
            mag[X, o] = np.abs(ez_td) + np.abs(p[0] - ez_td)
    return val, mag


@pytest.mark.parametrize("ek", [False, True])
def test_near_the_axis_at_small_radii_and_for_zero_length_sources(acc, ek):
    a = axis_case()
    val, mag = tensor_fields_at_points(acc, a)
    fn = acc.sinusoidal_galerkin_far_fill
    if ek:
        # every pair selected; without a source radius the delta adds zero
        a.update(ek_args(a, [0] * len(AXIS_POINTS), [0, 0, 0], src_a=np.zeros(3)))
        fn = acc.sinusoidal_galerkin_far_fill_ek
    res = fn(**a)
    for X, got in zip(ff.CURRENTS, res):
        assert np.isfinite(got).all(), X
    for X, name in enumerate(ff.CURRENTS):
        want = ff.reduce(val[X][:, :1], a["w_entry"], a["starts"])
        scale = ff.reduce(mag[X][:, :1], np.abs(a["w_entry"]), a["starts"]).real
        err = (np.abs(res[X][:, :1] - want) / scale).ravel()
        assert np.all(err <= 1e-13), (name, dict(zip(AXIS_POINTS, err)))
    # on a segment of zero length the current cos(ks) - 1 has no field
    assert np.all(res[2][:, 1:] == 0)


# ---------------------------------------------------------------------------
# Exact identities and the CSR layout


def test_equal_weight_rows_give_identical_rows_and_segments_stay_apart(acc):
    a = far_args(cluster(seed=7), 10.0, sizes=[3, 2, 0, 2], seed=8)
    a["w_entry"][2] = a["w_entry"][0]  # two entries of segment 0
    res = acc.sinusoidal_galerkin_far_fill(**a)
    for r in res:
        assert r[2].tobytes() == r[0].tobytes()
    # other weights in segment 1 leave every row of the other segments alone
    b = dict(a, w_entry=a["w_entry"].copy())
    b["w_entry"][3:5] *= 1.5 - 2j
    for p, q in zip(res, acc.sinusoidal_galerkin_far_fill(**b)):
        assert p[[0, 1, 2, 5, 6]].tobytes() == q[[0, 1, 2, 5, 6]].tobytes()
        assert not np.array_equal(p[3:5], q[3:5])


def test_empty_shapes(acc, cancel_cell):
    a = far_args(cluster(seed=9), 5.0)
    N = len(a["src_centers"])
    # no test segment at all: nothing polls the cancel cell
    cancel_cell.set(1)
    none = dict(a, obs_centers=np.zeros((0, 3)), obs_tangents=np.zeros((0, 3)),
                obs_radius=np.zeros(0), w_entry=np.zeros((0, 3), complex),
                starts=np.zeros(1, np.int64))
    for fn, extra in ((acc.sinusoidal_galerkin_far_fill, {}),
                      (acc.sinusoidal_galerkin_far_fill_ek, ek_args(a, [], [0] * N))):
        res = fn(**none, **extra, cancel_flag=cancel_cell.address)
        assert [r.shape for r in res] == [(0, N)] * 3
    cancel_cell.clear()
    # nq = 0: every row is zero
    M = len(a["starts"]) - 1
    zero = dict(a, obs_centers=np.zeros((0, 3)), obs_tangents=np.zeros((0, 3)),
                obs_radius=np.zeros(0), w_entry=np.zeros((len(a["w_entry"]), 0), complex))
    for r in acc.sinusoidal_galerkin_far_fill(**zero):
        assert r.shape == (2 * M, N) and np.all(r == 0)
    # no sources
    nosrc = dict(a, src_centers=np.zeros((0, 3)), src_tangents=np.zeros((0, 3)),
                 src_hh=np.zeros(0))
    assert [r.shape for r in acc.sinusoidal_galerkin_far_fill(**nosrc)] == [(2 * M, 0)] * 3


def test_preset_cancel_cell_aborts_even_when_every_segment_is_empty(acc, cancel_cell):
    a = far_args(cluster(seed=10), 5.0, sizes=[0, 0, 0, 0])
    assert a["w_entry"].shape[0] == 0
    cancel_cell.set(1)
    for fn, extra in ((acc.sinusoidal_galerkin_far_fill, {}),
                      (acc.sinusoidal_galerkin_far_fill_ek, ek_args(a, [0] * 4, [0] * 3))):
        with pytest.raises(acc.AcceleratorAborted) as info:
            fn(**a, **extra, cancel_flag=cancel_cell.address)
        assert str(info.value) == "accelerator solve aborted"
    cancel_cell.clear()
    out = [np.zeros((0, 3), complex) for _ in range(3)]
    assert acc.sinusoidal_galerkin_far_fill(**a, cancel_flag=cancel_cell.address, out=out)[0] is out[0]


# A starts array that the far fill trusted would make it write and read
# outside its rows; run in a child, so that a crash fails the test.
BAD_STARTS = [
    ([1, 2, 3, 5], "starts[-1] must equal w_entry's row count"),
    ([1, 2, 3, 4], "starts[0] must be 0"),
    ([2, 2, 2, 4], "starts[0] must be 0"),
    ([0, 3, 2, 4], "starts must be non-decreasing"),
    ([0, 9, 2, 4], "starts must be non-decreasing"),
    ([0, -5, 2, 4], "starts must be non-decreasing"),
    ([0, 2, 2**62, 4], "starts must be non-decreasing"),
    ([-1, 1, 2, 4], "starts[0] must be 0"),
]


def test_malformed_starts_are_refused(acc):
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(__import__('os').path.dirname(__file__))!r})
        import numpy as np
        import brelkon._accelerators as acc
        from test_sinusoidal_far_fill import cluster, far_args, ek_args, BAD_STARTS
        a = far_args(cluster(seed=11, M=3), 5.0, sizes=[1, 2, 1])
        ek = ek_args(a, [0, 0, 0], [0, 0, 0])
        for starts, _ in BAD_STARTS:
            for fn, extra in ((acc.sinusoidal_galerkin_far_fill, {{}}),
                              (acc.sinusoidal_galerkin_far_fill_ek, ek)):
                for out in (None, [np.zeros((4, 3), complex) for _ in range(3)]):
                    b = dict(a, starts=np.array(starts, np.int64))
                    try:
                        fn(**b, **extra, out=out)
                        print("accepted")
                    except RuntimeError as e:
                        print(e)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    want = [msg for _, msg in BAD_STARTS for _ in range(4)]
    assert run.stdout.splitlines() == want


# ---------------------------------------------------------------------------
# The fold into caller arrays


def fold_case(seed=12):
    a = far_args(cluster(seed=seed, M=5), 9.0, sizes=[2, 1, 0, 3, 1], seed=seed)
    nnz, N = len(a["w_entry"]), len(a["src_centers"])
    rng = np.random.default_rng(seed)
    return a, [rng.normal(size=(nnz, N)) + 1j * rng.normal(size=(nnz, N)) for _ in range(3)]


def fma_fold(d, b, s):
    """d + s b as the fold rounds it: fma(s_re, b, d) per double for a real
    scale, else d_re + fms(vr, s_re, vi s_im), d_im + fma(vi, s_re, vr s_im)."""
    s = complex(s)
    out = np.empty_like(d)
    for i, (x, v) in enumerate(zip(d.ravel(), b.ravel())):
        if s.imag == 0:
            out.flat[i] = complex(math.fma(s.real, v.real, x.real), math.fma(s.real, v.imag, x.imag))
        else:
            out.flat[i] = complex(x.real + math.fma(v.real, s.real, -(v.imag * s.imag)),
                                  x.imag + math.fma(v.imag, s.real, v.real * s.imag))
    return out


def test_zero_filled_out_with_unit_scale_is_the_fresh_result_and_comes_back(acc):
    a, _ = fold_case()
    fresh = acc.sinusoidal_galerkin_far_fill(**a)
    for scale in (1, 1.0, 1 + 0j, complex(1.0, -0.0)):
        out = tuple(np.zeros_like(r) for r in fresh)
        back = acc.sinusoidal_galerkin_far_fill(**a, out=out, scale=scale)
        assert isinstance(back, tuple) and len(back) == 3
        assert all(p is q for p, q in zip(back, out))
        assert_identical(back, fresh)
    # out=None: scale changes nothing
    assert_identical(acc.sinusoidal_galerkin_far_fill(**a, scale=3 - 2j), fresh)


@pytest.mark.parametrize("scale", [1.0, -1.0, 0.0, 0.37, complex(0.6, -0.0), 0.6 - 0.8j, 1j])
def test_fold_adds_scale_times_the_value(acc, scale):
    a, start = fold_case(13)
    fresh = acc.sinusoidal_galerkin_far_fill(**a)
    out = [d.copy() for d in start]
    acc.sinusoidal_galerkin_far_fill(**a, out=out, scale=scale)
    for d, b, got in zip(start, fresh, out):
        assert got.tobytes() == fma_fold(d, b, scale).tobytes()
        if scale == 0:
            np.testing.assert_array_equal(got, d)
        if scale == -1:
            assert got.tobytes() == (d - b).tobytes()


def test_folding_twice_adds_both_results(acc):
    a, start = fold_case(14)
    fresh = acc.sinusoidal_galerkin_far_fill(**a)
    out = [d.copy() for d in start]
    acc.sinusoidal_galerkin_far_fill(**a, out=out)
    acc.sinusoidal_galerkin_far_fill(**a, out=out)
    for d, b, got in zip(start, fresh, out):
        assert got.tobytes() == ((d + b) + b).tobytes()


def test_out_sequences(acc):
    a, start = fold_case(15)
    fresh = acc.sinusoidal_galerkin_far_fill(**a)
    want = [d + b for d, b in zip(start, fresh)]
    # one (3, nnz, N) array: its three planes
    block = np.stack(start)
    back = acc.sinusoidal_galerkin_far_fill(**a, out=block)
    assert all(np.shares_memory(r, block) for r in back)
    assert block.tobytes() == np.stack(want).tobytes()
    # a list, and the same array for two components (folded in turn)
    out = [start[0].copy(), start[1].copy(), None]
    out[2] = out[0]
    back = acc.sinusoidal_galerkin_far_fill(**a, out=out)
    assert back[0] is out[0] and back[2] is out[0] and back[1] is out[1]
    assert out[0].tobytes() == ((start[0] + fresh[0]) + fresh[2]).tobytes()
    assert out[1].tobytes() == want[1].tobytes()


def bad_outs(nnz, N):
    z = lambda: np.zeros((nnz, N), complex)  # noqa: E731
    ro = z()
    ro.flags.writeable = False
    buf = np.zeros(nnz * N + 1, complex)
    return [  # (out, exception, message)
        ({"const": z()}, TypeError, "Object of type 'dict' is not an instance of 'sequence'"),
        (3.0, TypeError, "Object of type 'float' is not an instance of 'sequence'"),
        ([z(), z()], RuntimeError, f"out must be (const, sin, cos) {DASH} three (nnz, N) complex arrays"),
        ([z()] * 4, RuntimeError, f"out must be (const, sin, cos) {DASH} three (nnz, N) complex arrays"),
        ([z().astype(np.complex64), z(), z()], RuntimeError, "out[const] must be a complex128 array"),
        ([z(), z().real.copy(), z()], RuntimeError, "out[sin] must be a complex128 array"),
        ([z(), z(), z().tolist()], RuntimeError, "out[cos] must be a complex128 array"),
        ([z().astype(">c16"), z(), z()], RuntimeError, "out[const] must be a complex128 array"),
        ([np.zeros((N, nnz), complex), z(), z()], RuntimeError, "out[const] must have shape (nnz, N)"),
        ([z(), z()[None], z()], RuntimeError, "out[sin] must have shape (nnz, N)"),
        ([z(), z(), np.zeros(nnz * N, complex)], RuntimeError, "out[cos] must have shape (nnz, N)"),
        ([np.asfortranarray(z()), z(), z()], RuntimeError,
         "out[const] must be C-contiguous and writeable"),
        ([z(), ro, z()], RuntimeError, "out[sin] must be C-contiguous and writeable"),
        ([z(), z(), misaligned(z(), 4)], RuntimeError, "out[cos] must be aligned"),
        ([buf[:-1].reshape(nnz, N), buf[1:].reshape(nnz, N), z()], RuntimeError,
         "out arrays must not overlap each other"),
        ([z(), buf[:-1].reshape(nnz, N), buf[1:].reshape(nnz, N)], RuntimeError,
         "out arrays must not overlap each other"),
        # the first failing item wins; the overlap test follows the item checks
        ([buf[:-1].reshape(nnz, N), buf[1:].reshape(nnz, N), ro], RuntimeError,
         "out[cos] must be C-contiguous and writeable"),
    ]


@pytest.mark.parametrize("case", range(len(bad_outs(2, 3))))
def test_fold_destination_refusals(acc, case):
    a, _ = fold_case(16)
    nnz, N = len(a["w_entry"]), len(a["src_centers"])
    out, exc, msg = bad_outs(nnz, N)[case]
    keep = [np.array(o, copy=True) for o in out] if isinstance(out, list) else None
    with pytest.raises(exc) as info:
        acc.sinusoidal_galerkin_far_fill(**a, out=out)
    assert str(info.value) == msg
    if keep is not None:
        for o, k in zip(out, keep):
            np.testing.assert_array_equal(o, k)  # nothing written
    # the fold is parsed before the other arguments are checked
    with pytest.raises(exc) as info:
        acc.sinusoidal_galerkin_far_fill(**dict(a, gl_w=np.zeros(1)), out=out)
    assert str(info.value) == msg


@pytest.mark.parametrize("name", ["w_entry", "starts", "obs_radius", "src_a", "group_src",
                                  "ek_gw"])
def test_inputs_sharing_memory_with_out_are_read_as_copies(acc, name):
    # the input is an aligned C-contiguous view whose last 16 bytes are the
    # first element of out[0], which the first test segment folds into; the
    # later segments must still read the input's own values
    a, start = fold_case(17)
    a.update(ek_args(a, [0, 1, 0, -1, 0], [0, 0, 1], src_a=np.array([1e-3, 2e-3, 5e-4])))
    nnz, N = len(a["w_entry"]), len(a["src_centers"])
    x = a[name]
    room = -(-x.nbytes // 16)
    buf = np.zeros(room + nnz * N, complex)
    dst0 = buf[room:].reshape(nnz, N)
    dst0[...] = start[0]
    view = np.ndarray(x.shape, x.dtype, buffer=buf.view(np.uint8),
                      offset=(room + 1) * 16 - x.nbytes)
    view[...] = x
    assert view.flags.c_contiguous and view.flags.aligned and np.shares_memory(view, dst0)
    before = dst0.copy()
    expect = acc.sinusoidal_galerkin_far_fill_ek(**dict(a, **{name: view.copy()}))
    out = [dst0, start[1].copy(), start[2].copy()]
    with omp_threads(1):
        acc.sinusoidal_galerkin_far_fill_ek(**dict(a, **{name: view}), out=out)
    assert out[0].tobytes() == (before + expect[0]).tobytes()
    assert out[1].tobytes() == (start[1] + expect[1]).tobytes()


def test_cancelled_fold_keeps_the_completed_segments(acc, cancel_cell):
    # many long test segments (a long rule), one thread: the cell is set while
    # the call runs; each segment's rows are either folded or untouched
    M, nq = 1000, 2
    rng = np.random.default_rng(18)
    obs_c, obs_t = gauss_points(rng.uniform(-1, 1, (M, 3)), unit(rng.normal(size=(M, 3))),
                               np.full(M, 0.05), nq)
    N = 200
    geom = (obs_c, obs_t, rng.uniform(-1, 1, (N, 3)), unit(rng.normal(size=(N, 3))),
            np.full(N, 0.05))
    a = far_args(geom, 6.0, Q=100, nq=nq, sizes=[2] * M, seed=19)
    full = acc.sinusoidal_galerkin_far_fill(**a)
    out = [np.ones_like(r) for r in full]
    with omp_threads(1):
        run = run_with_cell_set_during(
            lambda: acc.sinusoidal_galerkin_far_fill(**a, cancel_flag=cancel_cell.address,
                                                     out=out),
            cancel_cell, delay=0.1)
    assert isinstance(run.exc, acc.AcceleratorAborted), run
    assert run.set_during_the_call, run
    done = np.array([np.array_equal(out[0][2 * m:2 * m + 2], 1 + full[0][2 * m:2 * m + 2])
                     for m in range(M)])
    untouched = np.array([np.all(out[0][2 * m:2 * m + 2] == 1) for m in range(M)])
    assert np.all(done | untouched) and done.any() and untouched.any()
    for o, f in zip(out, full):
        for m in np.flatnonzero(done):
            assert o[2 * m:2 * m + 2].tobytes() == (1 + f[2 * m:2 * m + 2]).tobytes()
        assert np.all(o[np.repeat(untouched, 2)] == 1)


@skip_memory_cap_if_sanitized
def test_a_band_beyond_memory_raises_memory_error():
    # one test segment owns every entry: folding it needs a band of the size
    # of the destinations, which the capped address space cannot hold
    setup = """
        import numpy as np
        import brelkon._accelerators as acc
        nnz, N = 16000, 256
        rng = np.random.default_rng(0)
        args = (rng.normal(size=(1, 3)), np.array([[0.0, 0.0, 1.0]]), np.full(1, 1e-3),
                rng.normal(size=(N, 3)), np.tile([[1.0, 0.0, 0.0]], (N, 1)), np.full(N, 0.05),
                5.0, 376.73, *np.polynomial.legendre.leggauss(4),
                np.ones((nnz, 1), complex), np.array([0, nnz]))
        out = [np.zeros((nnz, N), complex) for _ in range(3)]
    """
    assert memory_error_in_capped_child(setup, "acc.sinusoidal_galerkin_far_fill(*args, out=out)")


# ---------------------------------------------------------------------------
# The extended-kernel delta


def test_labels_that_select_nothing_give_the_plain_far_fill(acc):
    a = far_args(cluster(seed=20), 7.0, sizes=[2, 0, 1, 3], seed=21)
    plain = acc.sinusoidal_galerkin_far_fill(**a)
    for g_obs, g_src in (([-1, -1, -1, -1], [-1, -1, -1]), ([-2, 0, -2, -5], [-2, -2, -5]),
                         ([0, 1, 2, 3], [4, 5, 6]), ([2**62, -1, 7, 8], [2**62 + 1, 9, -7])):
        assert_identical(acc.sinusoidal_galerkin_far_fill_ek(**a, **ek_args(a, g_obs, g_src)),
                         plain)


def coaxial_case(kH):
    """A source on the z axis and three test segments: one beyond its end on
    its own axis, one beside it (offset a few radii, tilted), one far off."""
    H = 0.05
    c = np.array([[0.0, 0.0, 2.3 * H], [0.004, 0.0, 0.2 * H], [0.3, 0.1, 0.0]])
    t = unit([[0.0, 0.0, 1.0], [0.6, 0.0, 0.8], [1.0, 1.0, 0.0]])
    obs_c, obs_t = gauss_points(c, t, np.array([H, 0.6 * H, H]), 2)
    src_c = np.array([[0.0, 0.0, 0.0], [0.0, 0.2, 0.0]])
    geom = (obs_c, obs_t, src_c, np.array([[0.0, 0.0, 1.0], [1.0, 0.0, 0.0]]), np.array([H, H]))
    return far_args(geom, kH / H, nq=2, sizes=[1, 2, 1], seed=22, radius=1e-3)


@pytest.mark.parametrize("kH", [0.5, 5e-4])
def test_eligible_pairs_add_the_delta_of_the_extended_kernel(acc, kH):
    a = coaxial_case(kH)
    src_a = np.array([1e-3, 2e-3])
    plain = acc.sinusoidal_galerkin_far_fill(**a)
    res = acc.sinusoidal_galerkin_far_fill_ek(**a, **ek_args(a, [4, 4, -1], [4, 9], src_a))
    # only source 0's columns of segments 0 and 1 change
    for p, r in zip(plain, res):
        assert r[:, 1].tobytes() == p[:, 1].tobytes()
        assert r[3, 0].tobytes() == p[3, 0].tobytes()
    seg = ff.segment_of_entries(a["starts"])
    nq = 2
    for e in np.flatnonzero(seg < 2):
        m = seg[e]
        want = {X: 0j for X in ff.CURRENTS}
        scale = dict.fromkeys(ff.CURRENTS, 0.0)
        for qt in range(nq):
            o = m * nq + qt
            z, rho, td, rpf, _ = pair_geometry(a["obs_centers"][o], a["obs_tangents"][o],
                                               a["src_centers"][0], a["src_tangents"][0],
                                               a["obs_radius"][o])
            d = ff.ek_delta(z, rho, a["src_hh"][0], a["k"], ETA, src_a[0])
            for X in ff.CURRENTS:
                want[X] += a["w_entry"][e, qt] * (d[X][0] * td + d[X][1] * rpf)
                scale[X] += abs(a["w_entry"][e, qt]) * (abs(d[X][0] * td) + abs(d[X][1] * rpf))
        for i, X in enumerate(ff.CURRENTS):
            got = res[i][e, 0] - plain[i][e, 0]
            assert abs(got - want[X]) <= 1e-11 * scale[X], (e, X)
            assert abs(want[X]) > 1e-5 * abs(plain[i][e, 0])


def test_a_source_without_radius_adds_no_delta(acc):
    a = coaxial_case(0.5)
    plain = acc.sinusoidal_galerkin_far_fill(**a)
    res = acc.sinusoidal_galerkin_far_fill_ek(**a, **ek_args(a, [0, 0, 0], [0, 0],
                                                             src_a=np.zeros(2)))
    for p, r in zip(plain, res):
        np.testing.assert_array_equal(r, p)


EK_BAD = [  # (changes, message), the first failing check wins
    ({"src_a": np.zeros(2)}, "src_a must have one radius per source segment"),
    ({"src_a": np.zeros(4), "group_obs": np.zeros(1, np.int64)},
     "src_a must have one radius per source segment"),
    ({"group_obs": np.zeros(4, np.int64)},
     "group_obs must have one label per test segment (len(starts) - 1)"),
    ({"group_obs": np.zeros(0, np.int64), "starts": np.zeros(0, np.int64)},
     "group_obs must have one label per test segment (len(starts) - 1)"),
    ({"group_src": np.zeros(2, np.int64), "ek_gx": np.zeros(3)},
     "group_src must have one label per source segment"),
    ({"ek_gx": np.zeros(3)}, "ek_gx and ek_gw must have matching length"),
    ({"ek_gx": np.zeros(0), "ek_gw": np.zeros(0)}, "ek_gx and ek_gw must have matching length"),
]


@pytest.mark.parametrize("changes, msg", EK_BAD)
def test_extended_kernel_checks_come_first(acc, changes, msg):
    a = far_args(cluster(seed=23, M=3), 5.0)
    ek = ek_args(a, [0, 0, 0], [0, 0, 0])
    for out in (None, {"not": "a sequence"}, [np.zeros((1, 1), complex)] * 3):
        with pytest.raises(RuntimeError) as info:
            acc.sinusoidal_galerkin_far_fill_ek(**{**a, **ek, **changes}, out=out)
        assert str(info.value) == msg


# ---------------------------------------------------------------------------
# Checks and messages

SHAPE = "center/tangent arrays must have shape (N, 3)"
SRC_N = "src arrays must all have matching N"
RULE = "gl_t and gl_w must have matching length"
STARTS = "starts must have length n_test_segments + 1"
ROWS = "obs_centers/obs_tangents/obs_radius must have M*nq rows"
LAST = "starts[-1] must equal w_entry's row count"
RANK = "array has incorrect number of dimensions: "
AXIS = "invalid axis: 0 (ndim = 0)"

BAD = [  # (changes, exception, message), the first failing check wins
    ({"src_centers": np.zeros(()), "obs_centers": np.zeros(3)}, IndexError, AXIS),
    ({"w_entry": np.zeros((), complex), "obs_centers": np.zeros(3)}, IndexError, AXIS),
    ({"obs_centers": np.zeros(3)}, ValueError, RANK + "1; expected 2"),
    ({"obs_radius": np.zeros((6, 1)), "src_tangents": np.zeros(3)}, ValueError,
     RANK + "2; expected 1"),
    ({"src_tangents": np.zeros((3, 3, 1)), "gl_t": np.zeros(5)}, ValueError, RANK + "3; expected 2"),
    ({"src_hh": np.zeros((3, 1)), "obs_centers": np.zeros((6, 2))}, ValueError,
     RANK + "2; expected 1"),
    ({"gl_w": np.zeros(()), "w_entry": np.zeros(4, complex)}, ValueError, RANK + "0; expected 1"),
    ({"w_entry": np.zeros(4, complex), "starts": np.zeros(())}, ValueError,
     RANK + "1; expected 2"),
    ({"starts": np.zeros((2, 2), np.int64), "obs_centers": np.zeros((6, 2))}, ValueError,
     RANK + "2; expected 1"),
    ({"obs_centers": np.zeros((6, 2))}, RuntimeError, SHAPE),
    ({"obs_tangents": np.zeros((6, 4)), "src_hh": np.zeros(1)}, RuntimeError, SHAPE),
    ({"src_centers": np.zeros((3, 2)), "obs_radius": np.zeros(1)}, RuntimeError, SHAPE),
    ({"src_tangents": np.zeros((3, 0))}, RuntimeError, SHAPE),
    ({"src_tangents": np.zeros((4, 3)), "gl_w": np.zeros(1)}, RuntimeError, SRC_N),
    ({"src_hh": np.zeros(2)}, RuntimeError, SRC_N),
    ({"gl_w": np.zeros(3), "starts": np.zeros(0, np.int64)}, RuntimeError, RULE),
    ({"starts": np.zeros(0, np.int64), "obs_radius": np.zeros(1)}, RuntimeError, STARTS),
    ({"obs_radius": np.zeros(5)}, RuntimeError, ROWS),
    ({"obs_tangents": np.zeros((7, 3))}, RuntimeError, ROWS),
    ({"w_entry": np.zeros((4, 2), complex)}, RuntimeError, ROWS),
    ({"w_entry": np.zeros((0, 2**40), complex)}, RuntimeError, ROWS),
    ({"starts": np.array([0, 1, 2, 3], np.int64)}, RuntimeError, ROWS),
    ({"starts": np.array([0, 1, 4], np.int64)}, RuntimeError, LAST),
]


def check_args():
    return far_args(cluster(seed=24, M=2, nq=3), 5.0, sizes=[1, 2])


# The extended-kernel twin reads the length of starts for its label check
# first: the cases with a starts of another rank or none are its own.
BAD_EK = [c for c in BAD if "starts" not in c[0] or
          (c[0]["starts"].ndim == 1 and len(c[0]["starts"]) > 0)]


@pytest.mark.parametrize("ek, changes, exc, msg",
                         [(False, *c) for c in BAD] + [(True, *c) for c in BAD_EK])
def test_checks_in_order(acc, ek, changes, exc, msg):
    a = check_args()
    fn = acc.sinusoidal_galerkin_far_fill
    if ek:
        M = len(changes.get("starts", a["starts"])) - 1
        a.update(ek_args(a, [0] * M, [0] * 3))
        fn = acc.sinusoidal_galerkin_far_fill_ek
    with pytest.raises(exc) as info:
        fn(**{**a, **changes})
    assert str(info.value) == msg


def test_values_are_not_validated(acc):
    # unnormalised tangents and weights of any size: accepted and finite
    a = check_args()
    a.update(obs_tangents=3 * a["obs_tangents"], w_entry=1e200 * a["w_entry"])
    assert all(np.isfinite(r).all() for r in acc.sinusoidal_galerkin_far_fill(**a))


def test_keywords_positions_defaults_and_docstrings(acc):
    a = check_args()
    ek = ek_args(a, [0, 1], [1, 0, 0])
    pos = acc.sinusoidal_galerkin_far_fill(*a.values())
    kw = acc.sinusoidal_galerkin_far_fill(**dict(reversed(list(a.items()))), cancel_flag=0,
                                          out=None, scale=1)
    assert_identical(pos, kw)
    out = [np.zeros_like(r) for r in pos]
    acc.sinusoidal_galerkin_far_fill(*a.values(), 0, out, 1.0)
    assert_identical(out, pos)
    pos = acc.sinusoidal_galerkin_far_fill_ek(*a.values(), *ek.values())
    kw = acc.sinusoidal_galerkin_far_fill_ek(**dict(reversed(list({**a, **ek}.items()))))
    assert_identical(pos, kw)
    for fn, doc in ((acc.sinusoidal_galerkin_far_fill, FAR_DOC),
                    (acc.sinusoidal_galerkin_far_fill_ek, EK_DOC)):
        first, rest = fn.__doc__.split("\n", 1)
        assert rest.strip().startswith(doc)
        assert first.startswith(fn.__name__ + "(obs_centers: ") and first.endswith(RESULT_SIG)
        assert ("cancel_flag: typing.SupportsInt | typing.SupportsIndex = 0, out: object = None, "
                "scale: complex") in first
        assert first.split("scale: ")[1].split(")")[0].endswith("= (1+0j")
    assert "src_a: " in acc.sinusoidal_galerkin_far_fill_ek.__doc__.split("starts: ")[1]


# ---------------------------------------------------------------------------
# Cancellation, threads, memory layout


def big_case(M=60, N=45, seed=25, Q=7):
    rng = np.random.default_rng(seed)
    obs_c, obs_t = gauss_points(rng.uniform(-1, 1, (M, 3)), unit(rng.normal(size=(M, 3))),
                               np.full(M, 0.05), 3)
    geom = (obs_c, obs_t, rng.uniform(-1, 1, (N, 3)), unit(rng.normal(size=(N, 3))),
            rng.uniform(0.02, 0.08, N))
    a = far_args(geom, 6.0, Q=Q, sizes=rng.integers(0, 4, M), seed=seed)
    a.update(ek_args(a, rng.integers(-1, 3, M), rng.integers(-1, 3, N), panels=2, order=8))
    return a


def test_cancel_from_another_thread_during_a_long_call(acc, cancel_cell):
    # a long rule: about nine seconds uncancelled on one thread, one test
    # segment a few milliseconds, so a prompt stop is far inside the limit
    # even on a loaded machine or under the sanitizer
    a = big_case(M=2000, N=500, Q=500)
    with omp_threads(1):
        run = run_with_cell_set_during(
            lambda: acc.sinusoidal_galerkin_far_fill_ek(**a, cancel_flag=cancel_cell.address),
            cancel_cell, delay=0.05)
    assert isinstance(run.exc, acc.AcceleratorAborted), run
    assert run.set_during_the_call, run
    assert run.after_set < 2.0, run


@pytest.mark.parametrize("mode", ["fresh", "fold", "ek", "ek_fold"])
def test_results_do_not_depend_on_the_thread_count(acc, mode):
    a = big_case()
    ek = {n: a.pop(n) for n in ("src_a", "group_obs", "group_src", "ek_gx", "ek_gw")}
    fn = acc.sinusoidal_galerkin_far_fill
    if mode.startswith("ek"):
        fn = acc.sinusoidal_galerkin_far_fill_ek
        a.update(ek)
    nnz, N = len(a["w_entry"]), len(a["src_centers"])

    def run():
        if mode.endswith("fold"):
            out = [np.full((nnz, N), 0.5 - 0.25j) for _ in range(3)]
            return fn(**a, out=out, scale=0.3 - 1.1j)
        return fn(**a)

    one, many = same_for_thread_counts(run)
    assert_identical(one, many)


@pytest.mark.parametrize("layout", list(LAYOUTS))
def test_input_layouts_give_the_contiguous_result(acc, layout):
    a = big_case(M=6, N=9)
    want = acc.sinusoidal_galerkin_far_fill_ek(**a)
    b = {n: LAYOUTS[layout](v) if isinstance(v, np.ndarray) else v for n, v in a.items()}
    assert_identical(acc.sinusoidal_galerkin_far_fill_ek(**b), want)
