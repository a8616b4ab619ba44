"""Fused off-edge blocks: free space and perfect image, reflection-coefficient
ground, extended thin-wire kernel, and the composition of the last two."""
import re

import numpy as np
import pytest

from conftest import THREAD_COUNTS, omp_threads, run_with_cell_set_during, same_for_thread_counts
from reference.assembly import bspline_basis
from reference.moments import eligible_pairs, gauss_01
from reference.offedge import block, fresnel, fresnel_weights, mirrored, polyline, rel_err

OMEGA = 2 * np.pi * 3e8
EPS = 8.854187817e-12
MU = 4e-7 * np.pi
K = OMEGA * np.sqrt(EPS * MU)
A2 = 1e-3 ** 2

FUNCS = ("bspline_assemble_offedge_block", "bspline_assemble_offedge_block_refl",
         "bspline_assemble_offedge_block_ek", "bspline_assemble_offedge_block_refl_ek")


def side(n_seg, D, origin, dirs, seed):
    """(supp, polys, segl, segr, tan) of a bent wire of n_seg segments and its
    degree-D B-spline bases."""
    segl, segr, tan = polyline(n_seg, origin, dirs, seed)
    supp, polys = bspline_basis(segl, segr, D)
    return supp, polys, segl, segr, tan


def sides(D):
    I = side(6, D, [0.0, 0.0, 0.3], [(1, 0, 0), (1, 1, 0.2), (0.2, 0.3, 1)], 1)
    J = side(7, D, [0.1, 0.15, 0.45], [(0, 1, 0), (1, 0.5, -0.3), (1, 0, 0)], 2)
    return I, J


def image(s):
    supp, polys, segl, segr, tan = s
    return (supp, polys) + mirrored(segl, segr, tan)


def args(I, J, D, n_qp=4, a_squared=A2, k=K, omega=OMEGA, eps=EPS, mu=MU):
    t, w = gauss_01(n_qp)
    keys = ("supp", "polys", "segl", "segr", "tan")
    a = {f"{k_}_I": v for k_, v in zip(keys, I)}
    a.update({f"{k_}_J": v for k_, v in zip(keys, J)})
    a.update(a_squared=a_squared, k=k, omega=omega, eps=eps, mu=mu, max_d=D, gl_t=t, gl_w=w)
    # keyword order of the binding
    order = ["supp_I", "polys_I", "segl_I", "segr_I", "tan_I", "supp_J", "polys_J", "segl_J",
             "segr_J", "tan_J", "a_squared", "k", "omega", "eps", "mu", "max_d", "gl_t", "gl_w"]
    return {k_: a[k_] for k_ in order}


def run(acc, name, a, group_I=None, group_J=None, a_ek=1e-3, eps_t=10 - 2j, phi_c0=0.4,
        phi_c1=0.6, **kw):
    extra = {}
    if name.endswith("_ek"):
        nI, nJ = len(a["segl_I"]), len(a["segl_J"])
        extra.update(group_I=np.zeros(nI, np.int64) if group_I is None else group_I,
                     group_J=np.zeros(nJ, np.int64) if group_J is None else group_J, a_ek=a_ek)
    if "refl" in name:
        extra.update(eps_t=eps_t, phi_c0=phi_c0, phi_c1=phi_c1)
    return getattr(acc, name)(**a, **extra, **kw)


def ref_args(a):
    t, w = a["gl_t"], a["gl_w"]
    I = tuple(a[f"{k}_I"] for k in ("supp", "polys", "segl", "segr", "tan"))
    J = tuple(a[f"{k}_J"] for k in ("supp", "polys", "segl", "segr", "tan"))
    return I, J, a["a_squared"], a["k"], a["omega"], a["eps"], a["mu"], t, w


def dense_path(acc, a, groups=None, a_ek=0.0):
    """The same block through the moment tensor of the union of both sides'
    segments and the dense assembler with the tangent dots."""
    nSegI, nI = len(a["segl_I"]), len(a["supp_I"])
    L = np.vstack([a["segl_I"], a["segl_J"]])
    R = np.vstack([a["segr_I"], a["segr_J"]])
    T = np.vstack([a["tan_I"], a["tan_J"]])
    t, w, D = a["gl_t"], a["gl_w"], a["max_d"]
    if groups is None:
        Jm = acc.seg_seg_full_moments_bspline(L, R, L, R, a["a_squared"], a["k"], D, t, w)
    else:
        g = np.concatenate(groups)
        Jm = acc.seg_seg_full_moments_bspline_ek(L, R, L, R, a["a_squared"], a["k"], D, t, w,
                                                 g, g, a_ek)
    S = np.vstack([a["supp_I"], a["supp_J"] + nSegI])
    P = np.vstack([a["polys_I"], a["polys_J"]])
    Z = acc.assemble_Z_bspline(Jm, S, P, T @ T.T, a["omega"], a["eps"], a["mu"], D)
    return Z[:nI, nI:]


# ---------------------------------------------------------------------------
# Free space and perfect image


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("n_qp", [1, 3, 4, 8])
def test_block_equals_moments_then_assembly(acc, D, n_qp):
    I, J = sides(D)
    a = args(I, J, D, n_qp)
    Z = acc.bspline_assemble_offedge_block(**a)
    assert Z.shape == (len(I[0]), len(J[0])) and Z.dtype == np.complex128
    assert Z.flags.c_contiguous
    assert rel_err(Z, dense_path(acc, a)) < 1e-13
    assert rel_err(Z, block(*ref_args(a))) < 1e-12


def test_identical_sides_give_a_symmetric_block(acc):
    I, _ = sides(2)
    Z = acc.bspline_assemble_offedge_block(**args(I, I, 2))
    assert rel_err(Z, Z.T) < 1e-13


@pytest.mark.parametrize("D", [1, 2])
def test_mirrored_J_side_gives_the_perfect_image(acc, D):
    I, J = sides(D)
    a = args(I, image(J), D)
    Z = acc.bspline_assemble_offedge_block(**a)
    assert rel_err(Z, block(*ref_args(a))) < 1e-12
    assert rel_err(Z, dense_path(acc, a)) < 1e-13
    # the reflection maps distances and tangent dots onto themselves
    assert rel_err(acc.bspline_assemble_offedge_block(**args(image(I), J, D)), Z) < 1e-13


def test_empty_rule_and_empty_sides(acc):
    I, J = sides(1)
    for name in FUNCS:
        Z = run(acc, name, args(I, J, 1, n_qp=0))
        assert Z.shape == (5, 6) and not Z.any()
        a = args(I, J, 1)
        a["supp_I"], a["polys_I"] = np.zeros((0, 2), np.int64), np.zeros((0, 2, 2))
        assert run(acc, name, a).shape == (0, 6)
        a = args(I, J, 1)
        a["supp_J"], a["polys_J"] = np.zeros((0, 2), np.int64), np.zeros((0, 2, 2))
        assert run(acc, name, a).shape == (5, 0)


# ---------------------------------------------------------------------------
# Reflection-coefficient ground


@pytest.mark.parametrize("D", [1, 2])
@pytest.mark.parametrize("eps_t", [10 - 2j, 4.0 + 0j, 1.5 - 30j])
def test_refl_matches_definition(acc, D, eps_t):
    I, J = sides(D)
    a = args(I, image(J), D)
    Z = run(acc, FUNCS[1], a, eps_t=eps_t, phi_c0=0.3 + 0.1j, phi_c1=-0.7 + 0.2j)
    wA, wPhi = fresnel_weights(*a_sides(a), eps_t, 0.3 + 0.1j, -0.7 + 0.2j)
    assert rel_err(Z, block(*ref_args(a), wA=wA, wPhi=wPhi)) < 1e-12


def a_sides(a):
    return (a["segl_I"], a["segr_I"], a["tan_I"], a["segl_J"], a["segr_J"], a["tan_J"])


def one_segment_pair(tan_dir, mid_I, mid_J, L=0.1):
    """One I and one J segment along tan_dir with the given midpoints; one
    degree-1 basis on each, both wings on the segment (coefficients 1, u)."""
    t = np.asarray(tan_dir, float)
    t /= np.linalg.norm(t)

    def s(mid):
        mid = np.asarray(mid, float)
        return (np.zeros((1, 2), np.int64), np.array([[[1.0, 0.0], [0.0, 1.0]]]),
                (mid - 0.5 * L * t)[None], (mid + 0.5 * L * t)[None], t[None])

    return s(mid_I), s(mid_J)


EPS_T_CASES = [10 - 2j, 4 + 0j, 80 - 600j, complex(0.3, 0.0), complex(0.3, -0.0)]


@pytest.mark.parametrize("eps_t", EPS_T_CASES, ids=[repr(e) for e in EPS_T_CASES])
@pytest.mark.parametrize("geometry", ["oblique", "vertical"])
def test_fresnel_coefficients(acc, eps_t, geometry):
    """One segment pair.  Oblique: incidence in the x-z plane, so p = y;
    vertical (midpoints one above the other): p falls back to x and cth = 1.
    The A term alone (eps = inf) over the plain block is wA, which is rho_v
    for tangents across p (P = 0) and -rho_h for tangents along p
    (P = td = 1); the charge term alone (mu = 0) with phi = (0, 1) gives
    rho_v for both."""
    mid_I = [0.3, 0.0, 0.2] if geometry == "oblique" else [0.0, 0.0, 0.2]
    mid_J = [0.0, 0.0, -0.2]
    d = np.subtract(mid_I, mid_J)
    cth = d[2] / np.linalg.norm(d)
    rv, rh = fresnel(cth, eps_t)
    across, along = ((1, 0, 0), (0, 1, 0)) if geometry == "oblique" else ((0, 1, 0), (1, 0, 0))
    got = {}
    for tdir, key in ((across, "across"), (along, "along")):
        I, J = one_segment_pair(tdir, mid_I, mid_J)
        a_A = args(I, J, 1, eps=np.inf)
        a_Phi = args(I, J, 1, mu=0.0)
        got[key] = (run(acc, FUNCS[1], a_A, eps_t=eps_t)[0, 0]
                    / acc.bspline_assemble_offedge_block(**a_A)[0, 0],
                    run(acc, FUNCS[1], a_Phi, eps_t=eps_t, phi_c0=0.0, phi_c1=1.0)[0, 0]
                    / acc.bspline_assemble_offedge_block(**a_Phi)[0, 0])
    assert abs(got["across"][0] - rv) < 1e-13 * abs(rv)
    assert abs(got["along"][0] + rh) < 1e-13 * abs(rh)
    assert abs(got["across"][1] - rv) < 1e-13 * abs(rv)
    assert abs(got["along"][1] - rv) < 1e-13 * abs(rv)


def test_fresnel_root_follows_the_sign_of_a_zero_imaginary_part(acc):
    # Re(eps_t) - (1 - cth^2) < 0: root = +js or -js, so rho_v differs
    mid_I, mid_J = [0.3, 0.0, 0.2], [0.0, 0.0, -0.2]
    I, J = one_segment_pair((1, 0, 0), mid_I, mid_J)
    a = args(I, J, 1, mu=0.0)
    zp = run(acc, FUNCS[1], a, eps_t=complex(0.3, 0.0), phi_c0=0.0, phi_c1=1.0)
    zm = run(acc, FUNCS[1], a, eps_t=complex(0.3, -0.0), phi_c0=0.0, phi_c1=1.0)
    plain = acc.bspline_assemble_offedge_block(**a)
    rv_p, rv_m = zp[0, 0] / plain[0, 0], zm[0, 0] / plain[0, 0]
    assert abs(rv_p - np.conj(rv_m)) < 1e-13 and abs(rv_p.imag) > 0.1


def test_coincident_midpoints(acc):
    # cth = 0, p = x: rho_v = rho_h = -1, so wA = 2P - td and wPhi = phi_c0 - phi_c1;
    # with eps_t = 1 both quotients are 0/0 and the entry is NaN
    I, _ = one_segment_pair((1, 0, 0), [0, 0, 0.1], [0, 0, 0.1])
    a = args(I, I, 1)
    plain = acc.bspline_assemble_offedge_block(**a)
    Z = run(acc, FUNCS[1], a, eps_t=4.0 + 0j, phi_c0=0.25, phi_c1=0.75)
    # tangent along p: P = td = 1, wA = 1; wPhi = -0.5
    a_A = args(I, I, 1, eps=np.inf)
    assert rel_err(run(acc, FUNCS[1], a_A, eps_t=4.0 + 0j),
                   acc.bspline_assemble_offedge_block(**a_A)) < 1e-14
    a_P = args(I, I, 1, mu=0.0)
    assert rel_err(run(acc, FUNCS[1], a_P, eps_t=4.0 + 0j, phi_c0=0.25, phi_c1=0.75),
                   -0.5 * acc.bspline_assemble_offedge_block(**a_P)) < 1e-14
    assert np.isfinite(Z).all() and np.isfinite(plain).all()
    assert np.isnan(run(acc, FUNCS[1], a, eps_t=1.0 + 0j)).all()


@pytest.mark.parametrize("D", [1, 2])
def test_very_large_eps_t_tends_to_the_perfect_image(acc, D):
    I, J = sides(D)
    a = args(I, image(J), D)
    perfect = acc.bspline_assemble_offedge_block(**a)
    errs = [rel_err(run(acc, FUNCS[1], a, eps_t=e, phi_c0=0.3, phi_c1=0.7), perfect)
            for e in (1e4, 1e8, 1e12)]
    assert errs[0] > errs[1] > errs[2] and errs[2] < 1e-5


def test_charge_weight(acc):
    """mu = 0 leaves the charge term: linear in (phi_c0, phi_c1), phi = (1, 0)
    is the plain image block and phi = (0, 1) weights each pair by rho_v."""
    I, J = sides(2)
    a = args(I, image(J), 2, mu=0.0)
    eps_t = 6 - 1j

    def Z(c0, c1):
        return run(acc, FUNCS[1], a, eps_t=eps_t, phi_c0=c0, phi_c1=c1)

    Z10, Z01 = Z(1.0, 0.0), Z(0.0, 1.0)
    assert rel_err(Z10, acc.bspline_assemble_offedge_block(**a)) < 1e-15
    c0, c1 = 0.2 - 0.3j, 1.1 + 0.4j
    assert rel_err(Z(c0, c1), c0 * Z10 + c1 * Z01) < 1e-14
    _, wPhi = fresnel_weights(*a_sides(a), eps_t, 0.0, 1.0)
    assert rel_err(Z01, block(*ref_args(a), wPhi=wPhi)) < 1e-12


# ---------------------------------------------------------------------------
# Extended thin-wire kernel


def labels(D):
    """Labels of the two unions: some shared groups, some negative."""
    return (np.array([0, 0, 3, -1, 3, 7], np.int64),
            np.array([3, 0, -1, 5, 0, 3, -1], np.int64))


@pytest.mark.parametrize("D", [1, 2])
def test_ek_uses_fac_on_eligible_wing_pairs(acc, D):
    I, J = sides(D)
    a = args(I, J, D)
    gI, gJ = labels(D)
    a_ek = 2e-3
    Z = run(acc, FUNCS[2], a, gI, gJ, a_ek)
    assert rel_err(Z, dense_path(acc, a, (gI, gJ), a_ek)) < 1e-13
    ref = block(*ref_args(a), eligible=eligible_pairs(gI, gJ), a_ek=a_ek)
    assert rel_err(Z, ref) < 1e-12
    # the factor is visible: a_ek is large enough to change the block
    assert rel_err(Z, acc.bspline_assemble_offedge_block(**a)) > 1e-9


@pytest.mark.parametrize("pair", ["refl", "plain"])
def test_ek_without_eligible_pairs_is_the_twin(acc, pair):
    I, J = sides(2)
    a = args(I, image(J), 2)
    name, twin = (FUNCS[3], FUNCS[1]) if pair == "refl" else (FUNCS[2], FUNCS[0])
    Zt = run(acc, twin, a)
    nI, nJ = len(a["segl_I"]), len(a["segl_J"])
    neg_I, neg_J = -np.ones(nI, np.int64), -np.ones(nJ, np.int64)
    disjoint_I, disjoint_J = np.arange(nI, dtype=np.int64), 100 + np.arange(nJ, dtype=np.int64)
    for gI, gJ, a_ek in ((neg_I, neg_J, 5e-3), (disjoint_I, disjoint_J, 5e-3),
                         (np.zeros(nI, np.int64), np.zeros(nJ, np.int64), 0.0)):
        assert np.array_equal(run(acc, name, a, gI, gJ, a_ek), Zt)
    z = np.zeros(nI, np.int64), np.zeros(nJ, np.int64)
    assert np.array_equal(run(acc, name, a, *z, 3e-3), run(acc, name, a, *z, -3e-3))


def test_ek_eligibility_is_per_wing_pair(acc):
    """D = 1: row basis wings on segments labelled 5 and -1, column basis wings
    both labelled 5.  With the wing on the -1 segment alone the block is the
    plain block exactly; with the wing on the 5 segment alone it carries the
    factor."""
    I, J = sides(1)
    supp_I = np.array([[0, 1]], np.int64)
    gI = np.array([5, -1, 0, 0, 0, 0], np.int64)
    gJ = np.array([5, 5, 1, 1, 1, 1, 1], np.int64)
    supp_J = np.array([[0, 1]], np.int64)
    pJ = np.array([[[1.0, 2.0], [0.5, -1.0]]])
    for wing, same in ((0, False), (1, True)):
        pI = np.zeros((1, 2, 2))
        pI[0, wing] = [0.7, 3.0]
        a = args((supp_I, pI) + I[2:], (supp_J, pJ) + J[2:], 1)
        Ze = run(acc, FUNCS[2], a, gI, gJ, 5e-3)
        Zp = acc.bspline_assemble_offedge_block(**a)
        assert np.array_equal(Ze, Zp) == same
        ref = block(*ref_args(a), eligible=eligible_pairs(gI, gJ), a_ek=5e-3)
        assert rel_err(Ze, ref) < 1e-12


@pytest.mark.parametrize("D", [1, 2])
def test_refl_ek_combines_both(acc, D):
    I, J = sides(D)
    a = args(I, image(J), D)
    gI, gJ = labels(D)
    eps_t, c0, c1 = 12 - 3j, 0.5 - 0.1j, 0.5 + 0.2j
    Z = run(acc, FUNCS[3], a, gI, gJ, 2e-3, eps_t, c0, c1)
    wA, wPhi = fresnel_weights(*a_sides(a), eps_t, c0, c1)
    ref = block(*ref_args(a), wA=wA, wPhi=wPhi, eligible=eligible_pairs(gI, gJ), a_ek=2e-3)
    assert rel_err(Z, ref) < 1e-12
    # phi = 0: only the A term, still with the factor on eligible pairs
    Z0 = run(acc, FUNCS[3], a, gI, gJ, 2e-3, eps_t, 0.0, 0.0)
    ref0 = block(*ref_args(a), wA=wA, wPhi=0 * wPhi, eligible=eligible_pairs(gI, gJ),
                 a_ek=2e-3)
    assert rel_err(Z0, ref0) < 1e-12


# ---------------------------------------------------------------------------
# Threads and cancellation


def test_results_do_not_depend_on_thread_count(acc):
    I, J = sides(2)
    a = args(I, image(J), 2)
    gI, gJ = labels(2)
    for name in FUNCS:
        one, *others = same_for_thread_counts(lambda: run(acc, name, a, gI, gJ),
                                              counts=THREAD_COUNTS)
        for other in others:
            assert np.array_equal(one, other), name


@pytest.mark.parametrize("name", FUNCS)
def test_cell_set_before_the_call_aborts(acc, cancel_cell, name):
    I, J = sides(1)
    a = args(I, J, 1)
    cancel_cell.set(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        run(acc, name, a, cancel_flag=cancel_cell.address)
    # an empty block has no item, so the cell is never read
    e = dict(a, supp_I=np.zeros((0, 2), np.int64), polys_I=np.zeros((0, 2, 2)))
    assert run(acc, name, e, cancel_flag=cancel_cell.address).shape == (0, 6)
    # argument errors come first
    with pytest.raises(RuntimeError, match="must be 1 or 2$"):
        run(acc, name, dict(a, max_d=3), cancel_flag=cancel_cell.address)
    cancel_cell.clear()
    assert np.array_equal(run(acc, name, a, cancel_flag=cancel_cell.address), run(acc, name, a))


def big_case(D=2, n=480):
    """Some tenths of a second on one thread: long past the setter's delay
    even when a loaded machine wakes the setter late."""
    I = side(n + D, D, [0, 0, 0.3], [(1, 0, 0), (1, 1, 0), (0, 0, 1)], 3)
    J = side(n + D, D, [0.2, 0, 0.6], [(0, 1, 0), (1, 0, 0), (1, 1, 1)], 4)
    return args(I, J, D)


@pytest.mark.parametrize("name", [FUNCS[0], FUNCS[3]])
def test_cancelled_during_the_call(acc, cancel_cell, name):
    a = big_case()
    with omp_threads(1):
        done = run_with_cell_set_during(
            lambda: run(acc, name, a, cancel_flag=cancel_cell.address), cancel_cell, delay=0.02)
    assert isinstance(done.exc, acc.AcceleratorAborted), done
    assert done.set_during_the_call, done


# ---------------------------------------------------------------------------
# Validation: each case breaks a valid call; the first failing check names it.


def _rank(r, e):
    return f"^array has incorrect number of dimensions: {r}; expected {e}$"


def _set(**kw):
    def f(a):
        for k_, v in kw.items():
            a[k_] = v(a) if callable(v) else v
    return f


SUPPORT = r"^support arrays must have shape \(n, D\+1\)$"
NQP = r"^n_qp > 8 not supported \(scratch buffer size\)$"
LABELS = ("^bspline_assemble_offedge_block_kernel_ek: group_I/group_J must match the segment "
          "unions$")
ENDPOINTS = r"^segment endpoint arrays must have shape \(N, 3\)$"
ROWS = "^segl_I/segr_I and segl_J/segr_J must have matching N$"
TANS = r"^tan_I/tan_J must have shape \(nSegI, 3\)/\(nSegJ, 3\)$"
POLYS = r"^polys_I/polys_J must have shape \(nI, D\+1, D\+1\)/\(nJ, D\+1, D\+1\)$"
RULE = "^gl_t and gl_w must have matching length$"
SUPP_I = r"^supp_I entries must lie in \[0, nSegI\)$"
SUPP_J = r"^supp_J entries must lie in \[0, nSegJ\)$"

t9 = gauss_01(9)

COMMON_CASES = [
    ("max_d 3 with bad arrays", _set(max_d=3, supp_I=np.zeros(2), gl_t=np.ones((2, 2))),
     RuntimeError, "MAXD"),
    ("max_d 0", _set(max_d=0), RuntimeError, "MAXD"),
    ("supp_I rank, before polys_I", _set(supp_I=np.zeros(3, np.int64), polys_I=np.ones(2)),
     ValueError, _rank(1, 2)),
    ("polys_I rank", _set(polys_I=np.ones((5, 2)), segl_I=np.ones(3)), ValueError, _rank(2, 3)),
    ("segl_I rank", _set(segl_I=np.ones(3), segr_I=np.ones((1, 1, 1))), ValueError,
     _rank(1, 2)),
    ("segr_I rank", _set(segr_I=np.ones((1, 1, 1))), ValueError, _rank(3, 2)),
    ("tan_I rank", _set(tan_I=np.ones((1, 1, 1, 1))), ValueError, _rank(4, 2)),
    ("supp_J rank", _set(supp_J=np.ones((1, 2, 1)), polys_J=np.ones(1)), ValueError,
     _rank(3, 2)),
    ("polys_J rank", _set(polys_J=np.ones((1, 1, 1, 1, 1))), ValueError, _rank(5, 3)),
    ("segl_J rank", _set(segl_J=np.ones(6)), ValueError, _rank(1, 2)),
    ("segr_J rank", _set(segr_J=np.ones(6)), ValueError, _rank(1, 2)),
    ("tan_J rank", _set(tan_J=np.ones(6), gl_t=np.ones((1, 1))), ValueError, _rank(1, 2)),
    ("gl_t rank", _set(gl_t=np.ones((1, 1)), gl_w=np.ones((1, 1, 1))), ValueError,
     _rank(2, 1)),
    ("gl_w rank", _set(gl_w=np.ones((1, 1, 1))), ValueError, _rank(3, 1)),
    ("supp_I cols", _set(supp_I=lambda a: np.zeros((5, 3), np.int64), gl_t=t9[0]),
     RuntimeError, SUPPORT),
    ("supp_J cols", _set(supp_J=lambda a: np.zeros((6, 1), np.int64)), RuntimeError, SUPPORT),
    ("n_qp 9, before the added checks", _set(gl_t=t9[0], gl_w=t9[1],
                                             segl_I=lambda a: a["segl_I"][:, :2]),
     RuntimeError, NQP),
    ("segl_I cols", _set(segl_I=lambda a: a["segl_I"][:, :2]), RuntimeError, ENDPOINTS),
    ("segr_J cols", _set(segr_J=lambda a: np.hstack([a["segr_J"], a["segr_J"][:, :1]])),
     RuntimeError, ENDPOINTS),
    ("segr_I rows", _set(segr_I=lambda a: a["segr_I"][:-1]), RuntimeError, ROWS),
    ("segr_J rows", _set(segr_J=lambda a: np.vstack([a["segr_J"], a["segr_J"][:1]])),
     RuntimeError, ROWS),
    ("tan_I rows", _set(tan_I=lambda a: a["tan_I"][:-1]), RuntimeError, TANS),
    ("tan_J cols", _set(tan_J=lambda a: a["tan_J"][:, :2]), RuntimeError, TANS),
    ("polys_I rows", _set(polys_I=lambda a: a["polys_I"][:-1]), RuntimeError, POLYS),
    ("polys_J wings", _set(polys_J=lambda a: np.ones((6, 3, 2))), RuntimeError, POLYS),
    ("polys_J coefficients", _set(polys_J=lambda a: np.ones((6, 2, 3))), RuntimeError, POLYS),
    ("gl_w short", _set(gl_w=lambda a: a["gl_w"][:-1]), RuntimeError, RULE),
    ("gl_w long", _set(gl_w=np.ones(5)), RuntimeError, RULE),
    ("supp_I past the union", _set(supp_I=lambda a: np.where(a["supp_I"] == 5, 6, a["supp_I"])),
     RuntimeError, SUPP_I),
    ("supp_I negative", _set(supp_I=lambda a: a["supp_I"] - 1), RuntimeError, SUPP_I),
    ("supp_J past the union", _set(supp_J=lambda a: a["supp_J"] + 1), RuntimeError, SUPP_J),
]

EK_CASES = [
    ("group_I rank after gl_w", _set(group_I=np.zeros((6, 1), np.int64)), ValueError,
     _rank(2, 1)),
    ("gl_w rank before group_I", _set(gl_w=np.ones((1, 1)), group_I=np.zeros((6, 1))),
     ValueError, _rank(2, 1)),
    ("group_J rank", _set(group_J=np.zeros((7, 1, 1), np.int64)), ValueError, _rank(3, 1)),
    ("group_J short", _set(group_J=np.zeros(6, np.int64)), RuntimeError, LABELS),
    ("group_I long", _set(group_I=np.zeros(7, np.int64)), RuntimeError, LABELS),
    ("n_qp before labels", _set(group_J=np.zeros(6, np.int64), gl_t=t9[0], gl_w=t9[1]),
     RuntimeError, NQP),
    ("labels before the added checks", _set(group_J=np.zeros(6, np.int64),
                                           tan_I=lambda a: a["tan_I"][:-1]),
     RuntimeError, LABELS),
]


def _valid(name):
    I, J = sides(1)
    a = args(I, J, 1)
    if name.endswith("_ek"):
        a.update(group_I=np.zeros(6, np.int64), group_J=np.zeros(7, np.int64), a_ek=1e-3)
    if "refl" in name:
        a.update(eps_t=4 + 0j, phi_c0=1.0, phi_c1=0.0)
    return a


CASES = [(f, c) for f in FUNCS for c in COMMON_CASES] + \
        [(f, c) for f in FUNCS[2:] for c in EK_CASES]


@pytest.mark.parametrize("name,case", CASES, ids=[f"{f[30:] or 'block'}-{c[0]}"
                                                  for f, c in CASES])
def test_validation(acc, name, case):
    _, mutate, exc, msg = case
    if msg == "MAXD":
        msg = f"^{name}: max_d must be 1 or 2$"
    a = _valid(name)
    mutate(a)
    with pytest.raises(exc) as info:
        getattr(acc, name)(**a)
    assert re.search(msg, str(info.value)), str(info.value)


@pytest.mark.parametrize("name", FUNCS)
def test_valid_edge_arguments_pass(acc, name):
    a = _valid(name)
    t8 = gauss_01(8)
    a.update(gl_t=t8[0], gl_w=t8[1])
    assert np.isfinite(getattr(acc, name)(**a)).all()
    # the last segment of each union may be used
    a["supp_I"] = np.full((5, 2), 5, np.int64)
    a["supp_J"] = np.full((6, 2), 6, np.int64)
    getattr(acc, name)(**a)


def test_degree_2_shapes(acc):
    I, J = sides(2)
    a = args(I, J, 2)
    a["polys_I"] = a["polys_I"][:, :2, :2].copy()
    with pytest.raises(RuntimeError, match=POLYS):
        acc.bspline_assemble_offedge_block(**a)
    a = args(I, J, 2)
    a["supp_J"] = a["supp_J"][:, :2].copy()
    with pytest.raises(RuntimeError, match=SUPPORT):
        acc.bspline_assemble_offedge_block(**a)


# ---------------------------------------------------------------------------
# Binding

KEYWORDS = ["supp_I", "polys_I", "segl_I", "segr_I", "tan_I", "supp_J", "polys_J", "segl_J",
            "segr_J", "tan_J", "a_squared", "k", "omega", "eps", "mu", "max_d", "gl_t", "gl_w"]
EXTRA = {FUNCS[0]: [], FUNCS[1]: ["eps_t", "phi_c0", "phi_c1"],
         FUNCS[2]: ["group_I", "group_J", "a_ek"],
         FUNCS[3]: ["group_I", "group_J", "a_ek", "eps_t", "phi_c0", "phi_c1"]}


@pytest.mark.parametrize("name", FUNCS)
def test_binding(acc, name):
    fn = getattr(acc, name)
    doc = fn.__doc__
    assert doc.startswith(name + "(")
    sig = doc.split("\n")[0]
    names = re.findall(r"(\w+): ", sig)
    assert names == KEYWORDS + EXTRA[name] + ["cancel_flag"]
    assert "cancel_flag: typing.SupportsInt | typing.SupportsIndex = 0" in sig
    assert "single-k" in doc and "max_d in {1, 2}" in doc
    a = _valid(name)
    Z = fn(**a)
    assert np.array_equal(fn(*a.values()), Z)
    assert np.array_equal(fn(*a.values(), 0), Z)
    with pytest.raises(TypeError):
        fn(**a, cancel_flag=-1)
    with pytest.raises(TypeError):
        fn(**{**a, "max_d": 2**40})


@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")
def test_argument_conversions(acc):
    a = _valid(FUNCS[3])
    Z = acc.bspline_assemble_offedge_block_refl_ek(**a)
    b = dict(a, supp_I=a["supp_I"] + 0.4, segl_J=np.asfortranarray(a["segl_J"]),
             tan_I=a["tan_I"] + 0j, group_J=a["group_J"].astype(float), eps_t=4)
    assert np.array_equal(acc.bspline_assemble_offedge_block_refl_ek(**b), Z)
