"""Galerkin combine and impedance assembly: dense, weighted, swept, windowed,
weighted windowed; the complex product and quotient that the weighted forms use."""
import inspect
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from conftest import (THREAD_COUNTS, build_native_driver, omp_threads,
                      run_with_cell_set_during, same_for_thread_counts)
from reference.assembly import bent_wire, bspline_basis, galerkin_Z, moments, rel_err

OMEGA = 2 * np.pi * 3e8
EPS = 8.854187817e-12
MU = 4e-7 * np.pi
K = OMEGA * np.sqrt(EPS * MU)


@pytest.fixture(scope="module", params=[1, 2], ids=["D1", "D2"])
def wire(request):
    """A bent wire of 10 segments, its degree-D basis and its moments."""
    D = request.param
    seg_l, seg_r, tangents = bent_wire(10, seed=D)
    support, polys = bspline_basis(seg_l, seg_r, D)
    J = moments(seg_l, seg_r, K, 1e-6)[:D + 1, :D + 1].copy()
    return dict(D=D, seg_l=seg_l, seg_r=seg_r, tangents=tangents, support=support, polys=polys,
                J=J, td=tangents @ tangents.T, N=len(seg_l), n_basis=len(support))


def dense(acc, w, **kw):
    args = dict(J=w["J"], support_seg=w["support"], polys=w["polys"], td_all=w["td"],
                omega=OMEGA, eps=EPS, mu=MU, max_d=w["D"])
    args.update(kw)
    return acc.assemble_Z_bspline(**args)


def rows_cols_in(support, lo, hi):
    """Bases with at least one wing on a segment in [lo, hi)."""
    return np.flatnonzero(((support >= lo) & (support < hi)).any(axis=1)).astype(np.int64)


def windowed(acc, w, Z, i0, i1, j0, j1, m_idx=None, n_idx=None, **kw):
    D, S = w["D"], w["support"]
    args = dict(J_chunk=w["J"][:, :, i0:i1, j0:j1], support_seg=S, polys=w["polys"],
                tangents=w["tangents"],
                m_idx=rows_cols_in(S, i0, i1) if m_idx is None else m_idx,
                n_idx=rows_cols_in(S, j0, j1) if n_idx is None else n_idx,
                i0=i0, i1=i1, j0=j0, j1=j1, omega=OMEGA, eps_=EPS, mu_=MU, Z=Z)
    args.update(kw)
    return acc.assemble_Z_bspline_windowed(**args)


def weighted_windowed(acc, w, Z, i0, i1, j0, j1, wA, wPhi, scale, **kw):
    S = w["support"]
    args = dict(J_chunk=w["J"][:, :, i0:i1, j0:j1], support_seg=S, polys=w["polys"],
                wA_win=wA[i0:i1, j0:j1], wPhi_win=wPhi[i0:i1, j0:j1],
                m_idx=rows_cols_in(S, i0, i1), n_idx=rows_cols_in(S, j0, j1),
                i0=i0, i1=i1, j0=j0, j1=j1, omega=OMEGA, eps_=EPS, mu_=MU, scale=scale, Z=Z)
    args.update(kw)
    return acc.assemble_Z_bspline_weighted_windowed(**args)


def random_weights(N, seed):
    rng = np.random.default_rng(seed)
    wA = rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N))
    wPhi = rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N))
    return wA, wPhi


# ---------------------------------------------------------------------------
# The combine against its definition


def test_dense_matches_definition(acc, wire):
    ref = galerkin_Z(wire["J"], wire["support"], wire["polys"], wire["td"],
                     np.ones_like(wire["td"]), OMEGA, EPS, MU)
    Z = dense(acc, wire)
    assert Z.shape == (wire["n_basis"],) * 2 and Z.dtype == np.complex128
    assert Z.flags.c_contiguous
    assert rel_err(Z, ref) < 1e-13
    # Galerkin symmetry of a free-space matrix on a common basis
    assert rel_err(Z, Z.T) < 1e-12


def test_weighted_matches_definition(acc, wire):
    wA, wPhi = random_weights(wire["N"], 3)
    ref = galerkin_Z(wire["J"], wire["support"], wire["polys"], wA, wPhi, OMEGA, EPS, MU)
    Z = acc.assemble_Z_bspline_weighted(wire["J"], wire["support"], wire["polys"], wA, wPhi,
                                        OMEGA, EPS, MU, wire["D"])
    assert rel_err(Z, ref) < 1e-13


def test_weighted_with_tangent_dots_and_unit_charge_equals_plain(acc, wire):
    Zw = acc.assemble_Z_bspline_weighted(wire["J"], wire["support"], wire["polys"],
                                         wire["td"].astype(complex),
                                         np.ones_like(wire["td"], complex), OMEGA, EPS, MU,
                                         wire["D"])
    assert rel_err(Zw, dense(acc, wire)) < 1e-15


@pytest.mark.parametrize("D,plane", [(1, (0, 0)), (2, (0, 0)), (2, (0, 1)), (2, (1, 0)),
                                     (2, (1, 1))])
def test_charge_term_factors(acc, D, plane):
    """With mu = 0 only the charge term is left: Z = zPhi/(j omega eps).  With
    one moment plane (p0, q0) non-zero, a wing pair's charge moment is
    (p0+1)(q0+1) c[p0+1] c'[q0+1] J[p0, q0]: for D = 1 exactly
    polys[m,a,1] polys[n,b,1] J[0,0]; for D = 2 the factors 1, 2, 2, 4."""
    rng = np.random.default_rng(11)
    N, n_basis = 4, 3
    support = rng.integers(0, N, (n_basis, D + 1)).astype(np.int64)
    polys = rng.standard_normal((n_basis, D + 1, D + 1))
    J = np.zeros((D + 1, D + 1, N, N), complex)
    J[plane] = rng.standard_normal((N, N)) + 1j * rng.standard_normal((N, N))
    omega, eps = 2.0, 0.25  # 1/(j omega eps) = -2j
    Z = acc.assemble_Z_bspline(J, support, polys, np.ones((N, N)), omega, eps, 0.0, D)
    p0, q0 = plane
    zphi = np.zeros((n_basis, n_basis), complex)
    for m in range(n_basis):
        for n in range(n_basis):
            for a in range(D + 1):
                for b in range(D + 1):
                    zphi[m, n] += ((p0 + 1) * (q0 + 1) * polys[m, a, p0 + 1] * polys[n, b, q0 + 1]
                                   * J[p0, q0, support[m, a], support[n, b]])
    np.testing.assert_allclose(Z, -2j * zphi, rtol=1e-14, atol=1e-14 * np.abs(zphi).max())


def test_zero_wing_does_not_hide_a_nan_moment(acc):
    # basis 0 has an all-zero wing 1 on segment 1, whose moments hold a NaN
    J = np.ones((2, 2, 2, 2), complex)
    J[1, 1, 1, 1] = np.nan
    support = np.array([[0, 1], [0, 0]], np.int64)
    polys = np.ones((2, 2, 2))
    polys[0, 1] = 0.0
    Z = acc.assemble_Z_bspline(J, support, polys, np.ones((2, 2)), 1.0, 1.0, 1.0, 1)
    assert np.isnan(Z[0, 0]) and np.isfinite(Z[1, 1])


def test_moment_axes_longer_than_the_segments_used(acc, wire):
    D, N = wire["D"], wire["N"]
    Jbig = np.full((D + 1, D + 1, N + 3, N + 5), np.nan, complex)
    Jbig[:, :, :N, :N] = wire["J"]
    tdbig = np.full((N + 2, N + 1), np.nan)
    tdbig[:N, :N] = wire["td"]
    assert np.array_equal(dense(acc, wire, J=Jbig, td_all=tdbig), dense(acc, wire))


def test_zero_omega_eps_gives_non_finite_entries(acc, wire):
    Z = dense(acc, wire, eps=0.0)
    assert not np.isfinite(Z).any()


# ---------------------------------------------------------------------------
# Swept


def swept_inputs(w, n_k, seed=5):
    rng = np.random.default_rng(seed)
    D, N = w["D"], w["N"]
    J = rng.standard_normal((n_k, D + 1, D + 1, N, N + 1)) + 1j * rng.standard_normal(
        (n_k, D + 1, D + 1, N, N + 1))
    t_row = w["tangents"]
    t_col = np.vstack([w["tangents"] * np.array([1.0, 1.0, -1.0]), [[0.0, 0.6, 0.8]] * 3])
    omegas = OMEGA * (1.0 + np.arange(n_k))
    return J, t_row, t_col, omegas


def test_swept_slices_equal_dense(acc, wire):
    J, t_row, t_col, omegas = swept_inputs(wire, 3)
    Zs = acc.assemble_Z_bspline_swept(J, wire["support"], wire["polys"], t_row, t_col, omegas,
                                      EPS, MU, wire["D"])
    assert Zs.shape == (3, wire["n_basis"], wire["n_basis"]) and Zs.flags.c_contiguous
    td = t_row @ t_col[:J.shape[4]].T
    for kk in range(3):
        Zd = acc.assemble_Z_bspline(J[kk], wire["support"], wire["polys"], td, omegas[kk], EPS,
                                    MU, wire["D"])
        assert rel_err(Zs[kk], Zd) < 1e-15
        ref = galerkin_Z(J[kk], wire["support"], wire["polys"], td, np.ones_like(td),
                         omegas[kk], EPS, MU)
        assert rel_err(Zs[kk], ref) < 1e-13


def test_swept_zero_omega_slab_alone_is_non_finite(acc, wire):
    J, t_row, t_col, omegas = swept_inputs(wire, 3)
    omegas[1] = 0.0
    Zs = acc.assemble_Z_bspline_swept(J, wire["support"], wire["polys"], t_row, t_col, omegas,
                                      EPS, MU, wire["D"])
    assert not np.isfinite(Zs[1]).any()
    assert np.isfinite(Zs[0]).all() and np.isfinite(Zs[2]).all()


# ---------------------------------------------------------------------------
# Windowed


@pytest.mark.parametrize("cuts", [[0, 10], [0, 3, 7, 10], [0, 1, 2, 5, 9, 10]],
                         ids=["one", "three", "five"])
def test_windows_partitioning_the_pairs_sum_to_dense(acc, wire, cuts):
    N, nb = wire["N"], wire["n_basis"]
    Z = np.zeros((nb, nb), complex)
    # rows cut one way, columns another
    cols = [0, 4, 6, 10]
    for i0, i1 in zip(cuts[:-1], cuts[1:]):
        for j0, j1 in zip(cols[:-1], cols[1:]):
            assert windowed(acc, wire, Z, i0, i1, j0, j1) is None
    assert rel_err(Z, dense(acc, wire)) < 1e-14


def test_weighted_windowed_with_tangent_dots_equals_windowed(acc, wire):
    nb = wire["n_basis"]
    Zp = np.zeros((nb, nb), complex)
    Zw = np.zeros((nb, nb), complex)
    td = wire["td"].astype(complex)
    ones = np.ones_like(td)
    for i0, i1 in [(0, 4), (4, 10)]:
        windowed(acc, wire, Zp, i0, i1, 0, 10)
        weighted_windowed(acc, wire, Zw, i0, i1, 0, 10, td, ones, 1.0)
    assert rel_err(Zw, Zp) < 1e-15
    assert rel_err(Zw, dense(acc, wire)) < 1e-14


def test_weighted_windowed_matches_definition_with_scale(acc, wire):
    nb, N = wire["n_basis"], wire["N"]
    wA, wPhi = random_weights(N, 8)
    scale = 0.5 - 2.0j
    Z0 = np.random.default_rng(9).standard_normal((nb, nb)) + 0j
    Z = Z0.copy()
    i0, i1, j0, j1 = 2, 7, 1, 6
    weighted_windowed(acc, wire, Z, i0, i1, j0, j1, wA, wPhi, scale)
    S = wire["support"]
    rows, cols = rows_cols_in(S, i0, i1), rows_cols_in(S, j0, j1)
    ref = galerkin_Z(wire["J"], S, wire["polys"], wA, wPhi, OMEGA, EPS, MU, rows=rows,
                     cols=cols, window=(i0, i1, j0, j1))
    expect = Z0.copy()
    expect[np.ix_(rows, cols)] += scale * ref
    assert rel_err(Z - Z0, expect - Z0) < 1e-13


def test_scale_minus_one_subtracts_what_plus_one_adds(acc, wire):
    nb, N = wire["n_basis"], wire["N"]
    wA, wPhi = random_weights(N, 4)
    add, sub = np.zeros((nb, nb), complex), np.zeros((nb, nb), complex)
    weighted_windowed(acc, wire, add, 0, 6, 3, 10, wA, wPhi, 1.0)
    weighted_windowed(acc, wire, sub, 0, 6, 3, 10, wA, wPhi, -1.0)
    assert add.any() and np.array_equal(sub, -add)
    # adding and then subtracting the image term leaves Z as it was
    Z0 = np.random.default_rng(2).standard_normal((nb, nb)) * (1 + 1j)
    Z = Z0.copy()
    weighted_windowed(acc, wire, Z, 0, 6, 3, 10, wA, wPhi, 1.0)
    assert not np.array_equal(Z, Z0)
    weighted_windowed(acc, wire, Z, 0, 6, 3, 10, wA, wPhi, -1.0)
    np.testing.assert_allclose(Z, Z0, rtol=0, atol=1e-13 * np.abs(add).max())
    weighted_windowed(acc, wire, add, 0, 6, 3, 10, wA, wPhi, -1.0)
    assert not add.any()


@pytest.mark.parametrize("layout", ["transposed", "strided", "fortran", "subclass"])
def test_non_contiguous_Z_is_updated_in_place(acc, wire, layout):
    nb = wire["n_basis"]
    expect = dense(acc, wire)
    if layout == "transposed":
        base = np.zeros((nb, nb), complex)
        Z = base.T
    elif layout == "strided":
        base = np.zeros((2 * nb, 3 * nb), complex)
        Z = base[1::2, ::3]
    elif layout == "fortran":
        base = np.zeros((nb, nb), complex, order="F")
        Z = base
    else:
        class Sub(np.ndarray):
            pass
        base = np.zeros((nb, nb), complex).view(Sub)
        Z = base
    windowed(acc, wire, Z, 0, 10, 0, 10)
    assert rel_err(Z, expect) < 1e-14
    if layout == "transposed":
        assert rel_err(base, expect.T) < 1e-14
    if layout == "strided":
        assert rel_err(base[1::2, ::3], expect) < 1e-14
        assert not base[0::2].any() and not base[:, 1::3].any()


# ---------------------------------------------------------------------------
# Memory shared with Z: inputs in Z's memory are read as copies, a Z whose
# elements overlap is refused, a misaligned Z is updated in place.

WINDOWED_NAMES = {False: "assemble_Z_bspline_windowed",
                  True: "assemble_Z_bspline_weighted_windowed"}


def window_kwargs(w, weighted, descending=False):
    """Keyword arguments, all but Z, of a call over the whole pair range with
    every basis selected, in ascending order (Z[0, 0] is updated first) or
    descending (Z's last row first)."""
    S, N = w["support"], w["N"]
    idx = np.arange(w["n_basis"], dtype=np.int64)
    idx = idx[::-1].copy() if descending else idx
    kw = dict(J_chunk=w["J"], support_seg=S, polys=w["polys"], m_idx=idx, n_idx=idx.copy(),
              i0=0, i1=N, j0=0, j1=N, omega=OMEGA, eps_=EPS, mu_=MU)
    if weighted:
        wA, wPhi = random_weights(N, 5)
        kw.update(wA_win=wA, wPhi_win=wPhi, scale=0.5 - 2j)
    else:
        kw["tangents"] = w["tangents"]
    return kw


def call_with_input_in_Z(acc, name, kw, arg, n_basis):
    """Call `name` with kw[arg] placed in Z's own memory, from Z[0, 0] on, and
    the same call on separate copies; returns both Z."""
    value = np.ascontiguousarray(kw[arg])
    n_z = n_basis * n_basis
    buf = np.zeros(max(n_z, -(-value.nbytes // 16)), complex)
    Z = buf[:n_z].reshape(n_basis, n_basis)
    shared = buf.view(np.uint8)[:value.nbytes].view(value.dtype).reshape(value.shape)
    shared[...] = value
    assert np.may_share_memory(shared, Z)
    expect = Z.copy()
    fn = getattr(acc, name)
    fn(**{**kw, arg: value.copy(), "Z": expect})
    fn(**{**kw, arg: shared, "Z": Z})
    # the call overwrote the input's memory: read in place, it would have
    # changed under the loop
    assert not np.array_equal(shared, value)
    return Z, expect


@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("weighted, arg", [(False, "J_chunk"), (False, "polys"),
                                           (False, "tangents"), (True, "J_chunk"),
                                           (True, "wA_win"), (True, "wPhi_win")])
def test_tables_in_Z_memory_are_read_as_copies(acc, wire, weighted, arg, threads):
    # Z's last rows are updated first, over table entries that later items
    # read: the fault shows with one thread too
    with omp_threads(threads):
        Z, expect = call_with_input_in_Z(acc, WINDOWED_NAMES[weighted],
                                         window_kwargs(wire, weighted, descending=True), arg,
                                         wire["n_basis"])
    assert Z.tobytes() == expect.tobytes()


# Run in a child process: read in place, an index list in Z's memory sends
# the loop's writes outside Z, which may end the process.
INDEX_CHILD = """
import pickle, sys
import numpy as np
import brelkon._accelerators as acc
""" + inspect.getsource(call_with_input_in_Z) + """
with open(sys.argv[1], "rb") as f:
    case = pickle.load(f)
out = call_with_input_in_Z(acc, *case)
with open(sys.argv[1], "wb") as f:
    pickle.dump(out, f)
"""


@pytest.mark.parametrize("arg", ["m_idx", "n_idx", "support_seg"])
@pytest.mark.parametrize("weighted", [False, True], ids=["windowed", "weighted"])
def test_index_tables_in_Z_memory_are_read_as_copies(wire, tmp_path, weighted, arg):
    path = tmp_path / "case.pkl"
    path.write_bytes(pickle.dumps((WINDOWED_NAMES[weighted], window_kwargs(wire, weighted), arg,
                                   wire["n_basis"])))
    run = subprocess.run([sys.executable, "-c", INDEX_CHILD, str(path)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    Z, expect = pickle.loads(path.read_bytes())
    assert Z.tobytes() == expect.tobytes()


# Z layouts over a raw buffer: byte strides in units of the element size
# (16) or of n_basis elements (nb), a byte offset from a 16-byte boundary, and
# whether two elements share memory.
Z_LAYOUTS = [
    ("rows on one row", lambda nb: (0, 16), 0, True),
    ("columns on one column", lambda nb: (16 * nb, 0), 0, True),
    ("half-element column steps", lambda nb: (16 * nb, 8), 0, True),
    ("lattice coincidence", lambda nb: (32, 48), 0, True),  # 3*32 == 2*48
    ("interleaved lattice", lambda nb: (16 * nb, 16 * (nb + 1)), 0, False),
    ("misaligned", lambda nb: (16 * nb, 16), 1, False),
    ("misaligned transposed", lambda nb: (16, 16 * nb), 3, False),
    ("misaligned interleaved", lambda nb: (16 * nb, 16 * (nb + 1)), 7, False),
    ("misaligned padded rows", lambda nb: (16 * nb + 9, 16), 8, False),
]


def z_over_buffer(buf, nb, strides, offset):
    start = (-buf.ctypes.data) % 16 + offset
    return np.ndarray((nb, nb), complex, buffer=buf, offset=start, strides=strides)


@pytest.mark.parametrize("weighted", [False, True], ids=["windowed", "weighted"])
@pytest.mark.parametrize("layout", Z_LAYOUTS, ids=[c[0] for c in Z_LAYOUTS])
def test_Z_layouts(acc, wire, weighted, layout):
    name, strides, offset, overlaps = layout
    nb = wire["n_basis"]
    strides = strides(nb)
    fn = getattr(acc, WINDOWED_NAMES[weighted])
    kw = window_kwargs(wire, weighted)
    buf = np.zeros(16 * (2 * nb + 1) * nb + 64, np.uint8)
    Z = z_over_buffer(buf, nb, strides, offset)
    before = buf.copy()
    if overlaps:
        with pytest.raises(RuntimeError, match="^Z must not overlap itself$"):
            fn(**kw, Z=Z)
        assert np.array_equal(buf, before)
        return
    assert Z.flags.aligned == (offset == 0)
    plain = np.zeros((nb, nb), complex)
    fn(**kw, Z=plain)
    fn(**kw, Z=Z)
    # Z holds the plain call's result bit for bit, and no other byte changed
    expect = before.copy()
    z_over_buffer(expect, nb, strides, offset)[...] = plain
    assert np.array_equal(buf, expect)


def test_Z_overlap_is_decided_exactly(acc):
    # every pair of byte strides from a small set, against a brute-force
    # search for two elements less than 16 bytes apart
    steps = [-40, -16, -8, 0, 1, 8, 15, 16, 17, 24, 32, 48, 64]
    for nb in range(1, 5):
        args = windowed_args(1, nb, (0, 2, 0, 2))
        i, j = np.meshgrid(np.arange(nb), np.arange(nb), indexing="ij")
        for s0 in steps:
            for s1 in steps:
                addr = (i * s0 + j * s1).ravel()
                gaps = np.abs(addr[:, None] - addr[None, :]) + 16 * np.eye(nb * nb, dtype=int)
                overlaps = bool((gaps < 16).any())
                lo = min(0, (nb - 1) * s0) + min(0, (nb - 1) * s1)
                hi = max(0, (nb - 1) * s0) + max(0, (nb - 1) * s1) + 16
                buf = np.zeros(hi - lo, np.uint8)
                Z = np.ndarray((nb, nb), complex, buffer=buf, offset=-lo, strides=(s0, s1))
                try:
                    acc.assemble_Z_bspline_windowed(**{**args, "Z": Z})
                except RuntimeError as e:
                    assert str(e) == "Z must not overlap itself"
                    assert overlaps, (nb, s0, s1)
                    assert not buf.any()
                else:
                    assert not overlaps, (nb, s0, s1)


def test_window_edges(acc, wire):
    nb, D = wire["n_basis"], wire["D"]
    Z = np.ones((nb, nb), complex)
    # empty index lists: nothing changes
    windowed(acc, wire, Z, 0, 10, 0, 10, m_idx=np.zeros(0, np.int64))
    windowed(acc, wire, Z, 0, 10, 0, 10, n_idx=np.zeros(0, np.int64))
    # an empty window: every selected entry receives zero
    idx = np.arange(nb, dtype=np.int64)
    windowed(acc, wire, Z, 3, 3, 0, 10, m_idx=idx, n_idx=idx)
    assert np.array_equal(Z, np.ones((nb, nb), complex))
    # bases without wings in the window receive zero, also with omega*eps_ = 0 NaN
    windowed(acc, wire, Z, 0, 2, 0, 2, m_idx=idx, n_idx=idx, eps_=0.0)
    assert not np.isfinite(Z).any()


def test_tangents_exactly_covering_the_window(acc, wire):
    nb = wire["n_basis"]
    Z = np.zeros((nb, nb), complex)
    windowed(acc, wire, Z, 0, 6, 2, 8, tangents=wire["tangents"][:8])
    with pytest.raises(RuntimeError, match="^tangents.shape\\(0\\) must cover the window's "
                                           "segment range$"):
        windowed(acc, wire, Z, 0, 6, 2, 8, tangents=wire["tangents"][:7])


def test_weighted_windowed_recovers_infinities(acc):
    """An infinite weight with a NaN part times a finite moment is infinite
    (the plain formula gives NaN, and the plain weighted assembler keeps it);
    the scale product recovers the infinite contribution the same way."""
    J = np.zeros((2, 2, 1, 1), complex)
    J[0, 0, 0, 0] = 2.0 + 3.0j
    # wing 1 lies outside the window [0, 1) x [0, 1): one wing pair, with
    # iA = J00 (only the p = q = 0 coefficients are 1) and iPhi = 0
    support = np.array([[0, 1]], np.int64)
    polys = np.zeros((1, 2, 2))
    polys[0, 0, 0] = 1.0
    wA = np.array([[complex(np.inf, np.nan)]])
    one = np.ones((1, 1), complex)
    idx = np.zeros(1, np.int64)
    Z = np.zeros((1, 1), complex)
    acc.assemble_Z_bspline_weighted_windowed(J, support, polys, wA, one, idx, idx, 0, 1, 0, 1,
                                             1.0, 1.0, 1.0, 1.0, Z)
    # zA = (inf, inf) * sign(iA); Z = j*zA - j*zPhi = (-inf, +inf)
    assert Z[0, 0].real == -np.inf and Z[0, 0].imag == np.inf
    J2 = np.zeros((2, 2, 2, 2), complex)
    J2[:, :, :1, :1] = J
    wA2 = np.ones((2, 2), complex)
    wA2[0, 0] = wA[0, 0]
    Zp = acc.assemble_Z_bspline_weighted(J2, support, polys, wA2, np.ones((2, 2)), 1.0, 1.0, 1.0,
                                         1)
    assert np.isnan(Zp[0, 0].real) and np.isnan(Zp[0, 0].imag)
    # finite entry (j*2 - 3 = -3 + 2j) times scale (inf, inf): plain gives
    # (-inf - inf, -3inf + 2inf) = (-inf, nan); not both NaN, so it stands
    Z2 = np.zeros((1, 1), complex)
    acc.assemble_Z_bspline_weighted_windowed(J, support, polys, one, one, idx, idx, 0, 1, 0, 1,
                                             1.0, 1.0, 1.0, complex(np.inf, np.inf), Z2)
    assert Z2[0, 0].real == -np.inf and np.isnan(Z2[0, 0].imag)
    # an infinite scale with a NaN part times a finite entry: recovered
    Z3 = np.zeros((1, 1), complex)
    acc.assemble_Z_bspline_weighted_windowed(J, support, polys, one, one, idx, idx, 0, 1, 0, 1,
                                             1.0, 1.0, 1.0, complex(np.nan, np.inf), Z3)
    # (0 + j inf) * (-3 + 2j) = (-2 inf, -3 inf)
    assert Z3[0, 0].real == -np.inf and Z3[0, 0].imag == -np.inf


# ---------------------------------------------------------------------------
# Empty sizes


def test_empty_basis_and_sweep(acc):
    for D in (1, 2):
        S = np.zeros((0, D + 1), np.int64)
        P = np.zeros((0, D + 1, D + 1))
        J = np.zeros((D + 1, D + 1, 2, 2), complex)
        Z = acc.assemble_Z_bspline(J, S, P, np.ones((2, 2)), 1.0, 1.0, 1.0, D)
        assert Z.shape == (0, 0)
        Z = acc.assemble_Z_bspline_weighted(J, S, P, np.ones((2, 2)), np.ones((2, 2)), 1.0, 1.0,
                                            1.0, D)
        assert Z.shape == (0, 0)
        t = np.ones((2, 3))
        Zs = acc.assemble_Z_bspline_swept(J[None].repeat(3, 0), S, P, t, t, np.ones(3), 1.0,
                                          1.0, D)
        assert Zs.shape == (3, 0, 0)
        S1 = np.zeros((2, D + 1), np.int64)
        P1 = np.ones((2, D + 1, D + 1))
        Zs = acc.assemble_Z_bspline_swept(np.zeros((0, D + 1, D + 1, 2, 2), complex), S1, P1, t,
                                          t, np.zeros(0), 1.0, 1.0, D)
        assert Zs.shape == (0, 2, 2)


# ---------------------------------------------------------------------------
# Thread-count independence


def test_results_do_not_depend_on_thread_count(acc, wire):
    nb, N = wire["n_basis"], wire["N"]
    wA, wPhi = random_weights(N, 6)
    J, t_row, t_col, omegas = swept_inputs(wire, 2)

    def run():
        Zw = np.zeros((nb, nb), complex)
        windowed(acc, wire, Zw, 0, 5, 0, 10)
        Zww = np.zeros((nb, nb), complex)
        weighted_windowed(acc, wire, Zww, 3, 9, 0, 10, wA, wPhi, 2 - 1j)
        return [dense(acc, wire),
                acc.assemble_Z_bspline_weighted(wire["J"], wire["support"], wire["polys"], wA,
                                                wPhi, OMEGA, EPS, MU, wire["D"]),
                acc.assemble_Z_bspline_swept(J, wire["support"], wire["polys"], t_row, t_col,
                                             omegas, EPS, MU, wire["D"]),
                Zw, Zww]

    one, *others = same_for_thread_counts(run, counts=THREAD_COUNTS)
    for other in others:
        for a, b in zip(one, other):
            assert np.array_equal(a, b)


@pytest.mark.parametrize("n_m,n_n", [(1, 1), (1, 2), (3, 1), (5, 7), (16, 1), (17, 1),
                                     (64, 3), (700, 1), (700, 9)])
def test_each_item_runs_once_whatever_the_count_and_team(acc, n_m, n_n):
    """The windowed assembler adds each item into its own entry of Z: an item
    run twice doubles it, one left out leaves it zero.  Item counts around
    the sizes at which the work is split, on teams of 1, 2, 3 and all
    threads; with unit tangents the dense assembler computes the same entries
    by the same arithmetic."""
    S, P, J, _ = big_window_case(700)
    nb = len(S)
    full = acc.assemble_Z_bspline(J, S, P, np.eye(3), 1.0, 1.0, 1.0, 2)
    m_idx = np.arange(n_m, dtype=np.int64)
    n_idx = np.arange(nb - n_n, nb, dtype=np.int64)

    def run():
        Z = np.zeros((nb, nb), complex)
        acc.assemble_Z_bspline_windowed(J, S, P, np.eye(3), m_idx, n_idx, 0, 3, 0, 3, 1.0, 1.0,
                                        1.0, Z)
        return Z

    expected = np.zeros((nb, nb), complex)
    expected[np.ix_(m_idx, n_idx)] = full[np.ix_(m_idx, n_idx)]
    assert (expected[np.ix_(m_idx, n_idx)] != 0).all()
    for Z in same_for_thread_counts(run, counts=THREAD_COUNTS):
        assert np.array_equal(Z, expected)


# ---------------------------------------------------------------------------
# Cancellation


def big_window_case(n_basis=1500, seed=0):
    """Many degree-2 bases on a 3 x 3 window: a call long enough to be
    cancelled part-way, with small tables."""
    rng = np.random.default_rng(seed)
    S = rng.integers(0, 3, (n_basis, 3)).astype(np.int64)
    P = rng.standard_normal((n_basis, 3, 3))
    J = rng.standard_normal((3, 3, 3, 3)) + 1j * rng.standard_normal((3, 3, 3, 3))
    idx = np.arange(n_basis, dtype=np.int64)
    return S, P, J, idx


def cancellable_calls(acc, Z=None):
    S, P, J, idx = big_window_case(4)
    nb = len(S)
    Z = np.zeros((nb, nb), complex) if Z is None else Z
    td = np.ones((3, 3))
    return {
        "dense": lambda c: acc.assemble_Z_bspline(J, S, P, td, 1.0, 1.0, 1.0, 2, cancel_flag=c),
        "weighted": lambda c: acc.assemble_Z_bspline_weighted(J, S, P, td, td, 1.0, 1.0, 1.0, 2,
                                                              cancel_flag=c),
        "windowed": lambda c: acc.assemble_Z_bspline_windowed(
            J, S, P, np.eye(3), idx, idx, 0, 3, 0, 3, 1.0, 1.0, 1.0, Z, cancel_flag=c),
        "weighted_windowed": lambda c: acc.assemble_Z_bspline_weighted_windowed(
            J, S, P, td, td, idx, idx, 0, 3, 0, 3, 1.0, 1.0, 1.0, 1.0, Z, cancel_flag=c),
    }, Z


@pytest.mark.parametrize("name", ["dense", "weighted", "windowed", "weighted_windowed"])
def test_cell_set_before_the_call_aborts(acc, cancel_cell, name):
    calls, Z = cancellable_calls(acc)
    cancel_cell.set(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        calls[name](cancel_cell.address)
    assert not Z.any()  # no windowed entry was updated
    cancel_cell.clear()
    calls[name](cancel_cell.address)  # a fresh call with a clear cell completes
    calls[name](0)


def test_empty_basis_with_set_cell_returns(acc, cancel_cell):
    cancel_cell.set(1)
    for D in (1, 2):
        S = np.zeros((0, D + 1), np.int64)
        P = np.zeros((0, D + 1, D + 1))
        J = np.zeros((D + 1, D + 1, 1, 1), complex)
        one = np.ones((1, 1))
        assert acc.assemble_Z_bspline(J, S, P, one, 1.0, 1.0, 1.0, D,
                                      cancel_flag=cancel_cell.address).shape == (0, 0)
        assert acc.assemble_Z_bspline_weighted(J, S, P, one, one, 1.0, 1.0, 1.0, D,
                                               cancel_flag=cancel_cell.address).shape == (0, 0)
        e = np.zeros(0, np.int64)
        Z = np.zeros((0, 0), complex)
        assert acc.assemble_Z_bspline_windowed(J, S, P, np.eye(3), e, e, 0, 1, 0, 1, 1.0, 1.0,
                                               1.0, Z, cancel_flag=cancel_cell.address) is None
        assert acc.assemble_Z_bspline_weighted_windowed(
            J, S, P, one, one, e, e, 0, 1, 0, 1, 1.0, 1.0, 1.0, 1.0, Z,
            cancel_flag=cancel_cell.address) is None


def test_invalid_arguments_win_over_a_set_cell(acc, cancel_cell):
    cancel_cell.set(1)
    J = np.ones((2, 2, 1, 1), complex)
    with pytest.raises(RuntimeError, match="^support_seg.shape\\(1\\) must equal D\\+1$"):
        acc.assemble_Z_bspline(J, np.zeros((1, 3), np.int64), np.zeros((1, 2, 2)),
                               np.ones((1, 1)), 1.0, 1.0, 1.0, 1,
                               cancel_flag=cancel_cell.address)


def test_windowed_cancelled_mid_call_keeps_a_partial_sum(acc, cancel_cell):
    S, P, J, idx = big_window_case()
    nb = len(S)
    full = np.zeros((nb, nb), complex)
    acc.assemble_Z_bspline_windowed(J, S, P, np.eye(3), idx, idx, 0, 3, 0, 3, 1.0, 1.0, 1.0,
                                    full)
    assert (full != 0).all()
    Z = np.zeros((nb, nb), complex)
    with omp_threads(1):
        run = run_with_cell_set_during(
            lambda: acc.assemble_Z_bspline_windowed(J, S, P, np.eye(3), idx, idx, 0, 3, 0, 3,
                                                    1.0, 1.0, 1.0, Z,
                                                    cancel_flag=cancel_cell.address),
            cancel_cell, delay=0.02)
    assert isinstance(run.exc, acc.AcceleratorAborted), run
    assert run.set_during_the_call, run
    done = Z != 0
    assert done.any() and not done.all()
    assert np.array_equal(Z[done], full[done])
    # one thread walks the items in order: the finished ones are a prefix
    flat = done.ravel()
    n_done = int(flat.sum())
    assert flat[:n_done].all()


def test_dense_cancelled_mid_call(acc, cancel_cell):
    S, P, J, idx = big_window_case()
    with omp_threads(1):
        run = run_with_cell_set_during(
            lambda: acc.assemble_Z_bspline(J, S, P, np.ones((3, 3)), 1.0, 1.0, 1.0, 2,
                                           cancel_flag=cancel_cell.address),
            cancel_cell, delay=0.02)
    assert isinstance(run.exc, acc.AcceleratorAborted), run
    assert run.set_during_the_call, run


def test_swept_takes_no_cancel_flag(acc):
    t = np.ones((1, 3))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        acc.assemble_Z_bspline_swept(np.ones((1, 2, 2, 1, 1), complex), np.zeros((1, 2), np.int64),
                                     np.ones((1, 2, 2)), t, t, np.ones(1), 1.0, 1.0, 1,
                                     cancel_flag=0)


# ---------------------------------------------------------------------------
# Validation: each case breaks one argument of a valid call, in the order the
# checks run; the message (or exception kind) is the one of the first check
# that fails.

def _rank(r, e):
    return f"^array has incorrect number of dimensions: {r}; expected {e}$"


def dense_args(D=1, nb=2, N=3):
    return dict(J=np.ones((D + 1, D + 1, N, N), complex),
                support_seg=np.zeros((nb, D + 1), np.int64),
                polys=np.ones((nb, D + 1, D + 1)), td_all=np.ones((N, N)),
                omega=1.0, eps=1.0, mu=1.0, max_d=D)


def weighted_args(D=1, nb=2, N=3):
    a = dense_args(D, nb, N)
    td = a.pop("td_all")
    a["wA_all"] = td.astype(complex)
    a["wPhi_all"] = td.astype(complex)
    a = {k: a[k] for k in ["J", "support_seg", "polys", "wA_all", "wPhi_all", "omega", "eps",
                           "mu", "max_d"]}
    return a


def swept_args(D=1, nb=2, N=3, n_k=2):
    return dict(J=np.ones((n_k, D + 1, D + 1, N, N), complex),
                support_seg=np.zeros((nb, D + 1), np.int64), polys=np.ones((nb, D + 1, D + 1)),
                tangents_row=np.ones((N, 3)), tangents_col=np.ones((N, 3)),
                omega_array=np.ones(n_k), eps=1.0, mu=1.0, max_d=D)


def windowed_args(D=1, nb=3, win=(1, 3, 0, 2)):
    i0, i1, j0, j1 = win
    return dict(J_chunk=np.ones((D + 1, D + 1, i1 - i0, j1 - j0), complex),
                support_seg=np.ones((nb, D + 1), np.int64), polys=np.ones((nb, D + 1, D + 1)),
                tangents=np.ones((4, 3)), m_idx=np.arange(nb, dtype=np.int64),
                n_idx=np.arange(nb, dtype=np.int64), i0=i0, i1=i1, j0=j0, j1=j1,
                omega=1.0, eps_=1.0, mu_=1.0, Z=np.zeros((nb, nb), complex))


def weighted_windowed_args(D=1, nb=3, win=(1, 3, 0, 2)):
    a = windowed_args(D, nb, win)
    i0, i1, j0, j1 = win
    a.pop("tangents")
    w = np.ones((i1 - i0, j1 - j0), complex)
    order = ["J_chunk", "support_seg", "polys", "wA_win", "wPhi_win", "m_idx", "n_idx", "i0",
             "i1", "j0", "j1", "omega", "eps_", "mu_", "scale", "Z"]
    a.update(wA_win=w, wPhi_win=w.copy(), scale=1.0)
    return {k: a[k] for k in order}


def _set(**kw):
    return lambda a: a.update(kw)


SUPPORT_RANGE = r"^support_seg entries must lie in \[0, J.shape\(2\)\) and \[0, J.shape\(3\)\)$"

DENSE_CASES = [
    ("max_d 0, all malformed", lambda a: a.update(max_d=0, J=1.0, support_seg=1, polys=1,
                                                 td_all=1), RuntimeError, "max_d must be 1 or 2"),
    ("max_d 3", _set(max_d=3), RuntimeError, "max_d must be 1 or 2"),
    ("J rank", _set(J=np.ones((2, 2, 3), complex), support_seg=np.zeros(2)), ValueError,
     _rank(3, 4)),
    ("support rank", _set(support_seg=np.zeros(2, np.int64), polys=np.ones(3)), ValueError,
     _rank(1, 2)),
    ("polys rank", _set(polys=np.ones((2, 2)), td_all=np.ones(3)), ValueError, _rank(2, 3)),
    ("td rank", _set(td_all=np.ones(3)), ValueError, _rank(1, 2)),
    ("support cols", _set(support_seg=np.zeros((2, 3), np.int64), polys=np.ones((5, 2, 2))),
     RuntimeError, r"^support_seg.shape\(1\) must equal D\+1$"),
    ("polys rows", _set(polys=np.ones((3, 2, 2)), J=np.ones((3, 2, 3, 3), complex)),
     RuntimeError, r"^polys.shape must be \(n_basis, D\+1, D\+1\)$"),
    ("polys wings", _set(polys=np.ones((2, 3, 2))), RuntimeError, r"^polys.shape must be"),
    ("polys powers", _set(polys=np.ones((2, 2, 3))), RuntimeError, r"^polys.shape must be"),
    ("J powers 0", _set(J=np.ones((3, 2, 3, 3), complex)), RuntimeError,
     r"^J.shape\(0:2\) must be \(D\+1, D\+1\)$"),
    ("J powers 1", _set(J=np.ones((2, 1, 3, 3), complex)), RuntimeError, r"^J.shape\(0:2\)"),
    ("support negative", _set(support_seg=np.array([[0, -1], [0, 0]])), RuntimeError,
     SUPPORT_RANGE),
    ("support past J rows", _set(J=np.ones((2, 2, 2, 3), complex),
                                 support_seg=np.array([[0, 2], [0, 0]])), RuntimeError,
     SUPPORT_RANGE),
    ("support past J cols", _set(J=np.ones((2, 2, 3, 2), complex),
                                 support_seg=np.array([[0, 2], [0, 0]])), RuntimeError,
     SUPPORT_RANGE),
    ("support past td rows", _set(td_all=np.ones((2, 3)), support_seg=np.array([[0, 2], [0, 0]])),
     RuntimeError, r"^td_all must cover support_seg's segment range$"),
    ("support past td cols", _set(td_all=np.ones((3, 2)), support_seg=np.array([[0, 2], [0, 0]])),
     RuntimeError, r"^td_all must cover support_seg's segment range$"),
]

WEIGHTED_CASES = [
    ("max_d 3", _set(max_d=3, J=1.0), RuntimeError,
     "^assemble_Z_bspline_weighted: max_d must be 1 or 2$"),
    ("wA rank", _set(wA_all=np.ones(3), wPhi_all=np.ones(3)), ValueError, _rank(1, 2)),
    ("wPhi rank", _set(wPhi_all=np.ones((3, 3, 1))), ValueError, _rank(3, 2)),
    ("J powers before weights", _set(J=np.ones((3, 2, 3, 3), complex), wPhi_all=np.ones((2, 2))),
     RuntimeError, r"^J.shape\(0:2\)"),
    ("weights rows", _set(wPhi_all=np.ones((4, 3))), RuntimeError,
     "^wA_all / wPhi_all shape mismatch$"),
    ("weights cols", _set(wA_all=np.ones((3, 4))), RuntimeError,
     "^wA_all / wPhi_all shape mismatch$"),
    ("support past J", _set(support_seg=np.array([[3, 0], [0, 0]])), RuntimeError,
     SUPPORT_RANGE),
    ("support past weights", _set(wA_all=np.ones((3, 2)), wPhi_all=np.ones((3, 2)),
                                  support_seg=np.array([[0, 2], [0, 0]])), RuntimeError,
     "^wA_all / wPhi_all must cover support_seg's segment range$"),
]

SWEPT_CASES = [
    ("max_d 0", _set(max_d=0, J=1.0), RuntimeError,
     "^assemble_Z_bspline_swept: max_d must be 1 or 2$"),
    ("J rank", _set(J=np.ones((2, 2, 3, 3), complex)), ValueError, _rank(4, 5)),
    ("support rank", _set(support_seg=np.zeros(2)), ValueError, _rank(1, 2)),
    ("polys rank", _set(polys=np.ones(2)), ValueError, _rank(1, 3)),
    ("t_row rank", _set(tangents_row=np.ones(3)), ValueError, _rank(1, 2)),
    ("t_col rank", _set(tangents_col=np.ones(3)), ValueError, _rank(1, 2)),
    ("omega rank", _set(omega_array=np.ones((2, 1))), ValueError, _rank(2, 1)),
    ("support cols", _set(support_seg=np.zeros((2, 3), np.int64)), RuntimeError,
     r"^support_seg.shape\(1\) must equal D\+1$"),
    ("J powers", _set(J=np.ones((2, 2, 3, 3, 3), complex)), RuntimeError,
     r"^J.shape\(1:3\) must be \(D\+1, D\+1\)$"),
    ("omega length", _set(omega_array=np.ones(3)), RuntimeError,
     r"^omega_array length must match J.shape\(0\)$"),
    ("t_row cols", _set(tangents_row=np.ones((3, 2))), RuntimeError,
     r"^tangents_row / tangents_col shape must be \(n_segs, 3\)$"),
    ("t_col cols", _set(tangents_col=np.ones((3, 4))), RuntimeError,
     r"^tangents_row / tangents_col shape must be"),
    ("t_row short", _set(tangents_row=np.ones((2, 3))), RuntimeError,
     "^tangents_row / tangents_col must cover J's segment range$"),
    ("t_col short", _set(J=np.ones((2, 2, 2, 2, 4), complex), tangents_col=np.ones((3, 3))),
     RuntimeError, "^tangents_row / tangents_col must cover J's segment range$"),
    ("polys extents", _set(polys=np.ones((1, 2, 2))), RuntimeError,
     r"^polys.shape must be \(n_basis, D\+1, D\+1\)$"),
    ("support past J rows", _set(J=np.ones((2, 2, 2, 2, 3), complex),
                                 support_seg=np.array([[0, 2], [0, 0]])), RuntimeError,
     r"^support_seg entries must lie in \[0, J.shape\(3\)\) and \[0, J.shape\(4\)\)$"),
    ("support past J cols", _set(J=np.ones((2, 2, 2, 3, 2), complex),
                                 support_seg=np.array([[0, 2], [0, 0]])), RuntimeError,
     r"^support_seg entries must lie in \[0, J.shape\(3\)\)"),
    ("support negative", _set(support_seg=np.array([[0, 0], [-1, 0]])), RuntimeError,
     r"^support_seg entries must lie in"),
]

INT64_MAX = 2**63 - 1
INT64_MIN = -2**63

WINDOWED_COMMON = [
    ("support 1-D", _set(support_seg=np.zeros(3, np.int64), J_chunk=1.0), IndexError,
     r"^invalid axis: 1 \(ndim = 1\)$"),
    ("D 0", _set(support_seg=np.zeros((3, 1), np.int64), J_chunk=1.0), RuntimeError,
     "max_d must be 1 or 2$"),
    ("D 3", _set(support_seg=np.zeros((3, 4), np.int64)), RuntimeError, "max_d must be 1 or 2$"),
    ("J rank", _set(J_chunk=np.ones((2, 2, 2), complex), polys=np.ones(2)), ValueError,
     _rank(3, 4)),
    ("support rank", _set(support_seg=np.zeros((3, 2, 1), np.int64)), ValueError, _rank(3, 2)),
    ("polys rank", _set(polys=np.ones((3, 2))), ValueError, _rank(2, 3)),
    ("m_idx rank", _set(m_idx=np.zeros((1, 1), np.int64), n_idx=np.zeros((1, 1))), ValueError,
     _rank(2, 1)),
    ("n_idx rank", _set(n_idx=np.zeros((1, 1), np.int64)), ValueError, _rank(2, 1)),
    ("polys rows", _set(polys=np.ones((2, 2, 2)), J_chunk=np.ones((2, 3, 2, 2))), RuntimeError,
     r"^polys.shape must be \(n_basis, D\+1, D\+1\)$"),
    ("J powers", _set(J_chunk=np.ones((2, 3, 2, 2), complex)), RuntimeError,
     r"^J_chunk.shape must be \(D\+1, D\+1, i1-i0, j1-j0\)$"),
    ("J rows", _set(J_chunk=np.ones((2, 2, 3, 2), complex)), RuntimeError,
     r"^J_chunk.shape must be"),
    ("J cols", _set(J_chunk=np.ones((2, 2, 2, 1), complex)), RuntimeError,
     r"^J_chunk.shape must be"),
    ("i1 < i0", _set(i0=3, i1=1), RuntimeError, r"^J_chunk.shape must be"),
    ("j1 < j0", _set(j0=2, j1=0), RuntimeError, r"^J_chunk.shape must be"),
    ("i1 - i0 overflows", _set(i0=INT64_MIN, i1=INT64_MAX), RuntimeError,
     r"^J_chunk.shape must be"),
    ("j1 - j0 overflows", _set(j0=-2, j1=INT64_MAX), RuntimeError, r"^J_chunk.shape must be"),
]

WINDOWED_Z = [
    ("Z complex64", _set(Z=np.zeros((3, 3), np.complex64)), TypeError,
     "^Z must be a writeable complex128 ndarray$"),
    ("Z float64", _set(Z=np.zeros((3, 3))), TypeError, "^Z must be a writeable complex128"),
    ("Z list", _set(Z=[[0j] * 3] * 3), TypeError, "^Z must be a writeable complex128"),
    ("Z byte-swapped", _set(Z=np.zeros((3, 3), ">c16")), TypeError,
     "^Z must be a writeable complex128"),
    ("Z rows", _set(Z=np.zeros((2, 3), complex)), RuntimeError,
     r"^Z.shape must be \(n_basis, n_basis\)$"),
    ("Z cols", _set(Z=np.zeros((3, 4), complex)), RuntimeError, r"^Z.shape must be"),
    ("Z 1-D other length", _set(Z=np.zeros(4, complex)), RuntimeError, r"^Z.shape must be"),
    ("Z 1-D of n_basis", _set(Z=np.zeros(3, complex)), IndexError,
     r"^invalid axis: 1 \(ndim = 1\)$"),
    ("Z 0-D", _set(Z=np.zeros((), complex)), IndexError, r"^invalid axis: 0 \(ndim = 0\)$"),
    ("negative i0", _set(i0=-1, i1=1, J_chunk=np.ones((2, 2, 2, 2), complex)), RuntimeError,
     "^i0 and j0 must be non-negative$"),
    ("negative j0", _set(j0=-2, j1=0), RuntimeError, "^i0 and j0 must be non-negative$"),
    ("m_idx past n_basis", _set(m_idx=np.array([0, 3])), RuntimeError,
     r"^m_idx entries must lie in \[0, n_basis\)$"),
    ("m_idx negative", _set(m_idx=np.array([-1])), RuntimeError, r"^m_idx entries must lie in"),
    ("n_idx past n_basis", _set(n_idx=np.array([1, 7])), RuntimeError,
     r"^n_idx entries must lie in \[0, n_basis\)$"),
    ("m_idx repeated", _set(m_idx=np.array([2, 0, 2])), RuntimeError,
     "^m_idx entries must be distinct$"),
    ("n_idx repeated", _set(n_idx=np.array([1, 1])), RuntimeError,
     "^n_idx entries must be distinct$"),
    ("Z 3-D", _set(Z=np.zeros((3, 3, 1), complex)), ValueError, _rank(3, 2)),
    ("Z read-only, other checks passed", lambda a: a.update(Z=_readonly((3, 3))), ValueError,
     "^array is not writeable$"),
    ("Z read-only and overlapping itself",
     lambda a: a.update(Z=np.broadcast_to(np.zeros(3, complex), (3, 3))), ValueError,
     "^array is not writeable$"),
    ("Z overlapping itself",
     lambda a: a.update(Z=as_strided(np.zeros(3, complex), (3, 3), (0, 16), writeable=True)),
     RuntimeError, "^Z must not overlap itself$"),
]


def _readonly(shape):
    z = np.zeros(shape, complex)
    z.flags.writeable = False
    return z


WINDOWED_CASES = WINDOWED_COMMON + [
    ("tangents rank", _set(tangents=np.ones(3)), ValueError, _rank(1, 2)),
    ("tangents cols", _set(tangents=np.ones((4, 2))), RuntimeError,
     r"^tangents.shape must be \(n_segs, 3\)$"),
    ("tangents short", _set(tangents=np.ones((2, 3))), RuntimeError,
     r"^tangents.shape\(0\) must cover the window's segment range$"),
] + WINDOWED_Z

WEIGHTED_WINDOWED_CASES = WINDOWED_COMMON + [
    ("wA rank", _set(wA_win=np.ones(2), wPhi_win=np.ones(2)), ValueError, _rank(1, 2)),
    ("wPhi rank", _set(wPhi_win=np.ones((2, 2, 2))), ValueError, _rank(3, 2)),
    ("wA rows", _set(wA_win=np.ones((3, 2))), RuntimeError,
     r"^wA_win.shape must be \(i1-i0, j1-j0\)$"),
    ("wA cols", _set(wA_win=np.ones((2, 1))), RuntimeError, r"^wA_win.shape must be"),
    ("wPhi rows", _set(wPhi_win=np.ones((1, 2))), RuntimeError,
     r"^wPhi_win.shape must be \(i1-i0, j1-j0\)$"),
    ("wPhi cols", _set(wPhi_win=np.ones((2, 3))), RuntimeError, r"^wPhi_win.shape must be"),
] + WINDOWED_Z


def _check(fn, args, mutate, exc, msg):
    mutate(args)
    Z = args.get("Z")
    before = np.array(Z, copy=True) if isinstance(Z, np.ndarray) else None
    with pytest.raises(exc) as info:
        fn(**args)
    assert re.search(msg, str(info.value)), str(info.value)
    if before is not None:
        assert np.array_equal(Z, before)


@pytest.mark.parametrize("case", DENSE_CASES, ids=[c[0] for c in DENSE_CASES])
def test_dense_validation(acc, case):
    name, mutate, exc, msg = case
    if "max_d must" in msg:
        msg = "^assemble_Z_bspline: max_d must be 1 or 2$"
    _check(acc.assemble_Z_bspline, dense_args(), mutate, exc, msg)


@pytest.mark.parametrize("D", [1, 2])
def test_degree_2_shape_checks(acc, D):
    # the shape tests use D+1 of the selected degree
    a = dense_args(D)
    a["support_seg"] = np.zeros((2, 3 - D + 1), np.int64) if D == 1 else np.zeros((2, 2), np.int64)
    with pytest.raises(RuntimeError, match=r"^support_seg.shape\(1\) must equal D\+1$"):
        acc.assemble_Z_bspline(**a)
    a = swept_args(D)
    a["J"] = np.ones((1, 3 - D + 1, 3 - D + 1, 3, 3), complex)
    a["omega_array"] = np.ones(1)
    with pytest.raises(RuntimeError, match=r"^J.shape\(1:3\) must be \(D\+1, D\+1\)$"):
        acc.assemble_Z_bspline_swept(**a)
    a = windowed_args(D)
    a["polys"] = np.ones((3, 3 - D + 1, 3 - D + 1))
    with pytest.raises(RuntimeError, match=r"^polys.shape must be \(n_basis, D\+1, D\+1\)$"):
        acc.assemble_Z_bspline_windowed(**a)


@pytest.mark.parametrize("case", WEIGHTED_CASES, ids=[c[0] for c in WEIGHTED_CASES])
def test_weighted_validation(acc, case):
    _check(acc.assemble_Z_bspline_weighted, weighted_args(), *case[1:])


@pytest.mark.parametrize("case", SWEPT_CASES, ids=[c[0] for c in SWEPT_CASES])
def test_swept_validation(acc, case):
    _check(acc.assemble_Z_bspline_swept, swept_args(), *case[1:])


@pytest.mark.parametrize("case", WINDOWED_CASES, ids=[c[0] for c in WINDOWED_CASES])
def test_windowed_validation(acc, case):
    name, mutate, exc, msg = case
    if msg == "max_d must be 1 or 2$":
        msg = "^assemble_Z_bspline_windowed: max_d must be 1 or 2$"
    _check(acc.assemble_Z_bspline_windowed, windowed_args(), mutate, exc, msg)


@pytest.mark.parametrize("case", WEIGHTED_WINDOWED_CASES,
                         ids=[c[0] for c in WEIGHTED_WINDOWED_CASES])
def test_weighted_windowed_validation(acc, case):
    name, mutate, exc, msg = case
    if msg == "max_d must be 1 or 2$":
        msg = "^assemble_Z_bspline_weighted_windowed: max_d must be 1 or 2$"
    _check(acc.assemble_Z_bspline_weighted_windowed, weighted_windowed_args(), mutate, exc, msg)


@pytest.mark.parametrize("make", [windowed_args, weighted_windowed_args])
def test_valid_window_argument_sets_pass(acc, make):
    fn = (acc.assemble_Z_bspline_windowed if make is windowed_args
          else acc.assemble_Z_bspline_weighted_windowed)
    for D in (1, 2):
        args = make(D)
        args["mu_"] = 2.0
        assert fn(**args) is None
        assert args["Z"].any()
    # negative support entries are simply outside every window
    args = make(1)
    args["support_seg"] = np.full((3, 2), -5, np.int64)
    fn(**args)
    assert not args["Z"].any()


# ---------------------------------------------------------------------------
# Binding


def test_keywords_and_positional_calls(acc):
    a = dense_args()
    assert np.array_equal(acc.assemble_Z_bspline(*a.values()), acc.assemble_Z_bspline(**a))
    assert np.array_equal(acc.assemble_Z_bspline(*a.values(), 0), acc.assemble_Z_bspline(**a))
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline(**{("eps_" if k == "eps" else k): v for k, v in a.items()})
    w = windowed_args()
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline_windowed(**{({"eps_": "eps", "mu_": "mu"}.get(k, k)): v
                                           for k, v in w.items()})
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline(**a, cancel_flag=-1)
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline(**{**a, "max_d": 2**40})
    with pytest.raises(TypeError):
        acc.assemble_Z_bspline_weighted_windowed(**{**weighted_windowed_args(), "i0": 2**64})


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_argument_conversions(acc, wire):
    # float support tables are cast by truncation; column-major and float64 J
    # are converted; a complex td_all keeps its real part
    Z = dense(acc, wire)
    S = wire["support"] + 0.3
    Zc = dense(acc, wire, support_seg=S, J=np.asfortranarray(wire["J"]),
               td_all=wire["td"] + 0.0j)
    assert np.array_equal(Z, Zc)
    Jr = wire["J"].real
    assert np.array_equal(dense(acc, wire, J=Jr), dense(acc, wire, J=Jr.astype(complex)))


def test_docstrings(acc):
    for name in ["assemble_Z_bspline_weighted_windowed", "assemble_Z_bspline_windowed",
                 "assemble_Z_bspline", "assemble_Z_bspline_weighted", "assemble_Z_bspline_swept"]:
        doc = getattr(acc, name).__doc__
        assert doc.startswith(name + "(")
    assert "cancel_flag" not in acc.assemble_Z_bspline_swept.__doc__
    assert "cancel_flag: typing.SupportsInt | typing.SupportsIndex = 0" in \
        acc.assemble_Z_bspline.__doc__
    assert "-> None" in acc.assemble_Z_bspline_windowed.__doc__


# ---------------------------------------------------------------------------
# The complex product and quotient on their own, through a small driver that
# includes the module's header alone.

@pytest.fixture(scope="module")
def complex_driver(tmp_path_factory):
    exe = build_native_driver(tmp_path_factory, "complex_rules_test")

    def run(rows):
        text = "".join(f"{op} {' '.join(float(v).hex() for v in vals)}\n" for op, *vals in rows)
        out = subprocess.run([exe], input=text, capture_output=True, text=True, check=True)
        res = [tuple(float.fromhex(v) for v in line.split()) for line in out.stdout.splitlines()]
        assert len(res) == len(rows)
        return res

    return run


INF = float("inf")
NAN = float("nan")
TINY = 2.0 ** -1074
HUGE = 1.7976931348623157e308

# (a, b, c, d, expected x, expected y) with expectations from the rules:
# None = NaN; Annex G: an infinite operand times a non-zero operand is infinite.
PRODUCT_CASES = [
    (1.0, 2.0, 3.0, 4.0, -5.0, 10.0),
    (INF, 0.0, 1.0, 0.0, INF, None),          # plain formula, not both NaN: stands
    (INF, INF, 1.0, 0.0, INF, INF),           # both NaN: recovered
    (INF, NAN, 1.0, 1.0, INF, INF),           # NaN beside an infinity becomes 0
    (NAN, INF, 0.0, 1.0, -INF, 0.0 * INF),    # (0 + j) * j = -1 (times inf); Im inf*0
    (1.0, 0.0, NAN, INF, None, INF),          # infinite second factor
    (-2.0, 1.0, INF, -INF, None, INF),        # -inf - (-inf) = NaN beside inf: stands
    (0.0, 0.0, INF, 0.0, None, None),         # zero times infinity stays NaN
    (NAN, NAN, INF, 0.0, None, None),         # NaN factor: no infinity to recover
    (NAN, 0.0, 1.0, 0.0, None, None),         # NaN, no infinity, no overflow
    (1e300, NAN, 1e300, 0.0, INF, None),      # overflowed product: NaN parts become 0
]


def _same(x, e):
    if e is None:
        return np.isnan(x)
    if np.isnan(e):
        return np.isnan(x)
    if np.isinf(e) or e == 0:
        return x == e
    return abs(x - e) <= 4e-16 * abs(e)


def _same_class(x, y):
    if np.isnan(x) or np.isnan(y):
        return np.isnan(x) and np.isnan(y)
    if np.isinf(x) or np.isinf(y) or x == 0 or y == 0:
        return x == y
    return abs(x - y) <= 2e-15 * abs(y)


@pytest.mark.parametrize("case", PRODUCT_CASES, ids=[str(c[:4]) for c in PRODUCT_CASES])
def test_complex_product_rules(complex_driver, case):
    a, b, c, d, ex, ey = case
    x, y, rx, ry = complex_driver([("m", a, b, c, d)])[0]
    assert _same(x, ex) and _same(y, ey), (x, y)
    # the C++ runtime's Annex G product is an independent reference
    assert _same_class(x, rx) and _same_class(y, ry), (x, y, rx, ry)


QUOTIENT_SPECIAL = [
    # zero denominator: (inf signed like c)*a + j (inf signed like c)*b
    (1.0, 0.0, 0.0, 0.0, INF, None),
    (1.0, -1.0, 0.0, 0.0, INF, -INF),
    (1.0, 1.0, -0.0, 0.0, -INF, -INF),
    (NAN, 1.0, 0.0, 0.0, None, INF),
    (0.0, 0.0, 0.0, 0.0, None, None),
    (NAN, NAN, 0.0, 0.0, None, None),
    # infinite numerator over a finite denominator
    (INF, INF, 1.0, 0.0, INF, INF),
    (INF, 1.0, 1.0, 1.0, INF, -INF),
    (-INF, NAN, 2.0, -3.0, -INF, -INF),
    # finite numerator over an infinite denominator: zero
    (1.0, 1.0, INF, INF, 0.0, 0.0),
    (1.0, 2.0, INF, 0.0, 0.0, 0.0),
    (-1.0, 2.0, NAN, INF, 0.0, 0.0),          # an infinite part makes an infinity
    # NaN stays NaN
    (NAN, 0.0, 1.0, 0.0, None, None),
    (1.0, 0.0, NAN, NAN, None, None),
]


@pytest.mark.parametrize("case", QUOTIENT_SPECIAL, ids=[str(c[:4]) for c in QUOTIENT_SPECIAL])
def test_complex_quotient_special_values(complex_driver, case):
    a, b, c, d, ex, ey = case
    x, y, rx, ry = complex_driver([("d", a, b, c, d)])[0]
    assert _same(x, ex) and _same(y, ey), (x, y)
    assert _same_class(x, rx) and _same_class(y, ry), (x, y, rx, ry)


def test_complex_quotient_signed_zero_result(complex_driver):
    x, y, _, _ = complex_driver([("d", 1.0, 1.0, INF, INF)])[0]
    # 0*(a c + b d) = +0 and 0*(b c - a d) = 0*0 = +0
    assert np.copysign(1.0, x) == 1.0 and np.copysign(1.0, y) == 1.0
    x, y, _, _ = complex_driver([("d", -1.0, 1.0, -INF, 0.0)])[0]
    assert x == 0.0 and y == 0.0


QUOTIENT_FULL_RANGE = [
    (1e308, 1e308, 1.0, 1.0),             # the textbook formula overflows
    (HUGE, HUGE, HUGE, HUGE),
    (1e-308, 1e-308, 1e-308, 1e-308),     # the textbook denominator underflows
    (1e-310, 3e-310, 2e-310, -1e-310),    # subnormal operands
    (1e300, -1e300, 1e-7, 2e-7),          # result near the top of the range
    (1e-300, 1e-300, 1e300, 1e-300),      # result near the bottom
    (1.0, 1.0, 1e-200, 1e200),
    (3.0, 4.0, 1e154, 1e154),             # c^2 + d^2 overflows
    (1e-154, 2e-154, 3e-154, 4e-154),     # c^2 + d^2 underflows
    (2.5, -1.5, 0.5, 0.25),
    (0.0, 1.0, 1.0, 0.0),
    (TINY, TINY, 1.0, 1.0),
]


def test_complex_quotient_full_range(complex_driver):
    import mpmath
    mpmath.mp.prec = 200
    res = complex_driver([("d", *c) for c in QUOTIENT_FULL_RANGE])
    for (a, b, c, d), (x, y, _, _) in zip(QUOTIENT_FULL_RANGE, res):
        q = mpmath.mpc(a, b) / mpmath.mpc(c, d)
        ex, ey = float(q.real), float(q.imag)
        norm = float(abs(q))
        # normwise relative error of a few ulps, over the whole exponent range
        err = float(abs(mpmath.mpc(x, y) - q))
        tol = 4 * 2.0 ** -53 * norm + 2 * TINY
        assert np.isfinite(x) and np.isfinite(y), (a, b, c, d, x, y)
        assert err <= tol, (a, b, c, d, x, y, ex, ey)


def test_complex_quotient_fast_path_is_bit_identical_to_general_path(complex_driver):
    # Operands over the whole exponent range (subnormal, near-overflow, zero,
    # infinite and NaN parts included): the common-case quotient must give
    # exactly the bits of the general scaling path.
    rng = np.random.default_rng(7)
    n = 4000
    mant = rng.uniform(-2.0, 2.0, size=(n, 4))
    expo = rng.integers(-1074, 1024, size=(n, 4))
    vals = np.ldexp(mant, expo)
    # half of the rows with nearby exponents, where the fast path applies
    near = rng.integers(-60, 60, size=(n // 2, 4))
    vals[: n // 2] = np.ldexp(mant[: n // 2], near)
    special = np.array([0.0, -0.0, INF, -INF, NAN, TINY, HUGE])
    pick = rng.random(size=(n, 4)) < 0.05
    vals[pick] = rng.choice(special, size=pick.sum())
    rows = [tuple(r) for r in vals]
    fast = complex_driver([("d", *r) for r in rows])
    general = complex_driver([("g", *r) for r in rows])
    for r, f, g in zip(rows, fast, general):
        for u, v in zip(f[:2], g[:2]):
            assert (np.isnan(u) and np.isnan(v)) or (u == v and np.signbit(u) == np.signbit(v)), (r, f, g)


def test_complex_product_matches_exact_on_finite_values(complex_driver):
    rng = np.random.default_rng(0)
    vals = rng.standard_normal((200, 4)) * 10.0 ** rng.integers(-150, 150, (200, 4))
    res = complex_driver([("m", *v) for v in vals])
    for (a, b, c, d), (x, y, _, _) in zip(vals, res):
        ex = complex(a, b) * complex(c, d)
        nrm = abs(complex(a, b)) * abs(complex(c, d))
        assert abs(complex(x, y) - ex) <= 4 * 2.0 ** -53 * nrm
