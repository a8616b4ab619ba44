"""assemble_Z_enrich: singular enrichment blocks at junctions of three or more wires."""
import re

import numpy as np
import pytest
from scipy import integrate

from conftest import (THREAD_COUNTS, memory_error_in_capped_child, same_for_thread_counts,
                      skip_memory_cap_if_sanitized)
from reference import enrich as ref

C0 = 299792458.0
MU0 = 4e-7 * np.pi
EPS0 = 1.0 / (MU0 * C0 * C0)

# Two three-wire junctions: J1 = wires A, B, C; J2 = wires A, D, E.  Each wire
# is (start, end, relative segment lengths); a segment runs seg_l -> seg_r in
# the wire's direction.
J1 = np.array([0.0, 0.0, 0.0])
J2 = np.array([0.3, 0.0, 0.0])
WIRES = {
    "A": (J1, J2, [1.0, 1.3, 0.8]),
    "B": (J1, np.array([-0.15, 0.2, 0.05]), [1.0, 1.2]),
    "C": (np.array([-0.1, -0.2, 0.1]), J1, [1.1, 1.0]),
    "D": (J2, np.array([0.4, 0.2, -0.05]), [0.9, 1.0]),
    "E": (np.array([0.45, -0.15, 0.1]), J2, [1.0, 1.0]),
}


def junction_geometry():
    seg_l, seg_r, first = [], [], {}
    for name, (a, b, rel) in WIRES.items():
        first[name] = len(seg_l)
        cuts = np.concatenate([[0.0], np.cumsum(rel)]) / np.sum(rel)
        for c0, c1 in zip(cuts[:-1], cuts[1:]):
            seg_l.append(a + c0 * (b - a))
            seg_r.append(a + c1 * (b - a))
    seg_l = np.array(seg_l)
    seg_r = np.array(seg_r)
    d = seg_r - seg_l
    h = np.linalg.norm(d, axis=1)
    return seg_l, seg_r, h, d / h[:, None], first


def junction_case(degree, n_qp=5, seed=1):
    """Keyword arguments of a call on the two-junction structure: one
    enrichment function on every segment touching a junction (origin 0 where
    the junction is the seg_l end, 1 where it is the seg_r end), polynomial
    basis functions of degree+1 wings along each wire, one spanning junction
    J1, one with a zero wing and one entirely zero (placeholder indices)."""
    rng = np.random.default_rng(seed)
    seg_l, seg_r, h, tan, first = junction_geometry()
    A, B, C, D, E = (first[n] for n in "ABCDE")
    spec_seg = np.array([A, B, C + 1, A + 2, D, E + 1], dtype=np.int64)
    spec_origin = np.array([0, 0, 1, 1, 0, 1], dtype=np.int64)
    nw = degree + 1
    supp = []
    for name, (_, _, rel) in WIRES.items():
        s0 = first[name]
        for i in range(len(rel)):
            wings = [s0 + i + j if i + j < len(rel) else -1 for j in range(nw)]
            supp.append(wings)
    supp.append(([A, B, C + 1] * nw)[:nw])          # across junction J1
    supp.append([-1] * nw)                          # all-zero basis function
    supp = np.array(supp, dtype=np.int64)
    polys = rng.uniform(-1.0, 1.0, size=(len(supp), nw, nw))
    polys /= np.mean(h) ** np.arange(nw)            # every power matters on a segment
    polys[supp < 0] = 0.0
    x, w = np.polynomial.legendre.leggauss(n_qp)
    return dict(
        spec_seg=spec_seg, spec_origin=spec_origin, seg_l=seg_l, seg_r=seg_r, h_per_seg=h,
        tangents=tan, supp_seg_poly=supp, polys_poly=polys, a_squared=1e-3 ** 2,
        k=2 * np.pi / 0.8, omega=2 * np.pi * C0 / 0.8, eps=EPS0, mu=MU0,
        gl_t01=(x + 1) / 2, gl_w01=w / 2, proj_coeffs=ref.stable_proj_coeffs(degree))


def call(acc, kw):
    return acc.assemble_Z_enrich(**kw)


def assert_close_blocks(got, want, rtol):
    for g, r in zip(got, want):
        assert g.shape == r.shape and g.dtype == np.complex128
        assert g.flags.c_contiguous
        scale = max(np.abs(r).max(initial=0.0), 1e-300)
        np.testing.assert_allclose(g, r, rtol=0, atol=rtol * scale)


# ---------------------------------------------------------------------------
# The three blocks against the defining integrals.

PARTS = {
    "full": {},
    "A": dict(omega=1.0, mu=1.0, eps=np.inf),     # inv_omega_eps = 0: A term only
    "Phi": dict(omega=1.0, mu=0.0, eps=1.0),      # omega_mu = 0: charge term only
}


@pytest.mark.parametrize("part", PARTS)
@pytest.mark.parametrize("degree", [0, 1, 2])
def test_blocks_match_reference(acc, degree, part):
    kw = junction_case(degree, n_qp=4 + degree)
    kw.update(PARTS[part])
    assert_close_blocks(call(acc, kw), ref.enrich_blocks(**kw), rtol=1e-12)


@pytest.mark.parametrize("n_poly, n_enrich", [(3, 1), (5, 4), (9, 5), (2, 9)])
def test_lane_blocks_of_any_size(acc, n_poly, n_enrich):
    # enrichment counts around the vector width; rows of a shuffled basis
    kw = junction_case(2)
    rng = np.random.default_rng(n_enrich)
    e = rng.integers(0, 6, size=n_enrich)
    m = rng.permutation(len(kw["supp_seg_poly"]))[:n_poly]
    kw.update(spec_seg=kw["spec_seg"][e], spec_origin=kw["spec_origin"][e],
              supp_seg_poly=kw["supp_seg_poly"][m], polys_poly=kw["polys_poly"][m])
    assert_close_blocks(call(acc, kw), ref.enrich_blocks(**kw), rtol=1e-12)


def test_scipy_quadrature_spot_check(acc):
    # One Z_pe entry (a degree-2 wing on wire D, an enrichment at junction J1
    # with its junction at seg_r) against adaptive quadrature of the integrals;
    # the kernel gets a rule graded toward the singular end.
    kw = junction_case(2)
    seg_l, seg_r, h, tan = kw["seg_l"], kw["seg_r"], kw["h_per_seg"], kw["tangents"]
    se, sm = kw["spec_seg"][2], kw["spec_seg"][4] + 1          # C+1 (origin 1), D+1
    c = np.array([0.7, -4.0, 9.0])
    proj = kw["proj_coeffs"]
    t, w = ref.graded_rule(toward=1)
    kw.update(spec_seg=[se], spec_origin=[1], supp_seg_poly=[[sm, -1, -1]],
              polys_poly=[[c, [0, 0, 0], [0, 0, 0]]], gl_t01=t, gl_w01=w)
    Z_pe, Z_ep, _ = call(acc, kw)

    P = np.polynomial.polynomial
    a2, k = kw["a_squared"], kw["k"]

    def G(tm, te):
        x = seg_l[sm] * (1 - tm) + seg_r[sm] * tm
        y = seg_l[se] * (1 - te) + seg_r[se] * te
        R = np.sqrt(np.sum((x - y) ** 2) + a2)
        return np.exp(-1j * k * R) / (4 * np.pi * R)

    def fA(te, tm):
        u = 1 - te
        return P.polyval(h[sm] * tm, c) * (u * np.log(u) - P.polyval(u, proj)) * G(tm, te)

    def fPhi(te, tm):
        u = 1 - te
        dphi = -(np.log(u) + 1 - P.polyval(u, P.polyder(proj))) / h[se]
        return P.polyval(h[sm] * tm, P.polyder(c)) * dphi * G(tm, te)

    def dbl(f):
        re = integrate.dblquad(lambda te, tm: f(te, tm).real, 0, 1, 0, 1,
                               epsabs=0, epsrel=1e-10)[0]
        im = integrate.dblquad(lambda te, tm: f(te, tm).imag, 0, 1, 0, 1,
                               epsabs=0, epsrel=1e-10)[0]
        return (re + 1j * im) * h[sm] * h[se]

    IA, IPhi = dbl(fA), dbl(fPhi)
    td = tan[sm] @ tan[se]
    want = 1j * kw["omega"] * kw["mu"] * td * IA + IPhi / (1j * kw["omega"] * kw["eps"])
    assert abs(Z_pe[0, 0] - want) <= 1e-10 * abs(want)
    assert abs(Z_ep[0, 0] - want) <= 1e-10 * abs(want)


# ---------------------------------------------------------------------------
# Identities.

def test_Z_ee_exactly_symmetric_and_Z_ep_transpose(acc):
    Z_pe, Z_ep, Z_ee = call(acc, junction_case(2, n_qp=6))
    assert np.array_equal(Z_ee, Z_ee.T)
    assert np.abs(Z_ep - Z_pe.T).max() <= 1e-13 * np.abs(Z_pe).max()


@pytest.mark.parametrize("degree", [0, 1, 2])
@pytest.mark.parametrize("origin", [0, 1])
def test_stable_enrichment_is_L2_orthogonal_to_local_polynomials(acc, degree, origin):
    # With a² so large that every distance rounds to sqrt(a²), G is one constant
    # (k = 0), and a constant wing (no charge term) against an enrichment
    # function gives Z_pe = j*td*G0*(sum of wing weights)*(sum_r w_r*phi(u_r)).
    # Weights w_q*u_q^i turn the last factor into int u^i*phi(u) du: it
    # vanishes for i <= degree with the projection coefficients, not without.
    proj = ref.stable_proj_coeffs(degree)
    t, w = ref.graded_rule(toward=origin)
    u = t if origin == 0 else 1 - t
    kw = dict(junction_case(degree), spec_seg=[0], spec_origin=[origin], a_squared=1e20,
              k=0.0, omega=1.0, mu=1.0, eps=1.0, gl_t01=t, proj_coeffs=proj,
              supp_seg_poly=[[0] * (degree + 1)],
              polys_poly=np.zeros((1, degree + 1, degree + 1)))
    kw["polys_poly"][0, 0, 0] = 1.0                     # f = 1 on one wing
    for i in range(degree + 2):
        kw["gl_w01"] = w * u ** i
        Z_pe, Z_ep, _ = call(acc, kw)
        plain = call(acc, dict(kw, proj_coeffs=np.zeros(degree + 1)))[0][0, 0]
        ratio = abs(Z_pe[0, 0]) / abs(plain)
        if i <= degree:
            assert ratio < 1e-11, (i, ratio)
            assert abs(Z_ep[0, 0]) / abs(plain) < 1e-11
        else:
            assert ratio > 1e-3, (i, ratio)   # the next power is not projected out


def test_results_independent_of_thread_count(acc):
    kw = junction_case(2, n_qp=6)
    one, *others = same_for_thread_counts(lambda: call(acc, kw), counts=THREAD_COUNTS)
    for other in others:
        for x, y in zip(one, other):
            assert np.array_equal(x, y)


# ---------------------------------------------------------------------------
# Edge cases.

def test_no_enrichment_functions_gives_empty_blocks(acc):
    kw = junction_case(1)
    kw.update(spec_seg=np.zeros(0, np.int64), spec_origin=np.zeros(0, np.int64))
    Z_pe, Z_ep, Z_ee = call(acc, kw)
    n_poly = len(kw["supp_seg_poly"])
    assert (Z_pe.shape, Z_ep.shape, Z_ee.shape) == ((n_poly, 0), (0, n_poly), (0, 0))
    assert all(z.dtype == np.complex128 for z in (Z_pe, Z_ep, Z_ee))
    # the checks still apply
    with pytest.raises(RuntimeError, match="gl_t01 and gl_w01 must have matching length"):
        call(acc, dict(kw, gl_w01=kw["gl_w01"][:-1]))
    # a third extent of 0 is harmless without enrichment functions
    Z = call(acc, dict(kw, polys_poly=np.zeros((n_poly, 2, 0)), proj_coeffs=np.zeros(0)))
    assert Z[0].shape == (n_poly, 0)


def test_no_polynomials_no_wings_no_nodes(acc):
    kw = junction_case(2)
    n_e = len(kw["spec_seg"])
    want_ee = ref.enrich_blocks(**kw)[2]
    Z_pe, Z_ep, Z_ee = call(acc, dict(kw, supp_seg_poly=np.zeros((0, 3), np.int64),
                                      polys_poly=np.zeros((0, 3, 3))))
    assert Z_pe.shape == (0, n_e) and Z_ep.shape == (n_e, 0)
    assert_close_blocks([Z_ee], [want_ee], 1e-12)

    n_p = len(kw["supp_seg_poly"])
    Z_pe, Z_ep, Z_ee = call(acc, dict(kw, supp_seg_poly=np.zeros((n_p, 0), np.int64),
                                      polys_poly=np.zeros((n_p, 0, 3))))
    assert not Z_pe.any() and not Z_ep.any() and Z_pe.shape == (n_p, n_e)
    assert_close_blocks([Z_ee], [want_ee], 1e-12)

    Z = call(acc, dict(kw, gl_t01=np.zeros(0), gl_w01=np.zeros(0)))
    assert all(z.size and not z.any() for z in Z)


def test_zero_wings_and_nan_wings(acc):
    kw = junction_case(1)
    supp, polys = kw["supp_seg_poly"].copy(), kw["polys_poly"].copy()
    zero_m = len(supp) - 1
    assert not polys[zero_m].any()
    supp[zero_m] = [-7, 10 ** 12]           # placeholders are never read
    polys[zero_m, 1, 0] = -0.0
    Z_pe, Z_ep, _ = call(acc, dict(kw, supp_seg_poly=supp, polys_poly=polys))
    assert not Z_pe[zero_m].any() and not Z_ep[:, zero_m].any()
    base = call(acc, kw)
    assert np.array_equal(np.delete(Z_pe, zero_m, 0), np.delete(base[0], zero_m, 0))

    polys[0, 1] = [0.0, np.nan]              # a NaN is a non-zero coefficient
    Z_pe, Z_ep, _ = call(acc, dict(kw, polys_poly=polys))
    assert np.isnan(Z_pe[0]).all() and np.isnan(Z_ep[:, 0]).all()
    assert np.isfinite(Z_pe[1:]).all()


def test_origin_flag_low_32_bits_and_junction_node(acc):
    kw = junction_case(1)
    kw.update(spec_seg=kw["spec_seg"][:2], spec_origin=np.array([0, 1]))
    base = call(acc, kw)
    for flags in ([2 ** 32, -1], [-(2 ** 32), 2], [2 ** 33, 7]):
        same = call(acc, dict(kw, spec_origin=np.array(flags, np.int64)))
        assert all(np.array_equal(x, y) for x, y in zip(base, same))
    # a node on the junction end: log of 1e-300, everything finite
    t = np.array([0.0, 0.3, 0.7, 1.0])
    w = np.full(4, 0.25)
    kw.update(gl_t01=t, gl_w01=w)
    got = call(acc, kw)
    assert all(np.isfinite(z).all() for z in got)
    assert_close_blocks(got, ref.enrich_blocks(**kw), rtol=1e-12)


def test_origin_one_mirrors_origin_zero(acc):
    # Two functions on one segment, junction at either end.  With a symmetric
    # rule the node sets coincide and origin 1 at t is origin 0 at 1 - t (the
    # derivative with the opposite sign), so the two Z_ee diagonal entries agree.
    kw = junction_case(2)
    x, w = np.polynomial.legendre.leggauss(5)
    kw.update(spec_seg=[0, 0], spec_origin=[0, 1], gl_t01=(x + 1) / 2, gl_w01=w / 2)
    Z_pe, Z_ep, Z_ee = call(acc, kw)
    assert abs(Z_ee[0, 0] - Z_ee[1, 1]) <= 1e-12 * abs(Z_ee[0, 0])
    assert_close_blocks((Z_pe, Z_ep, Z_ee), ref.enrich_blocks(**kw), rtol=1e-12)


def test_coinciding_nodes_without_radius_are_not_finite(acc):
    kw = junction_case(1)
    Z_ee = call(acc, dict(kw, a_squared=0.0))[2]
    assert not np.isfinite(np.diag(Z_ee)).any()


# ---------------------------------------------------------------------------
# Checks, messages and their order.

def _set(**over):
    def f(kw):
        kw.update({k: v(kw) if callable(v) else v for k, v in over.items()})
    return f


def _rank(name, shape_fn):
    return _set(**{name: lambda kw: np.zeros(shape_fn(kw))})


VE = ValueError
N_SEG = len(junction_geometry()[0])
# (argument touched, mutation, exception, message), in the order of the checks
CHECKS = [
    ("spec_seg", _rank("spec_seg", lambda kw: (6, 1)), VE,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("spec_origin", _rank("spec_origin", lambda kw: ()), VE,
     "array has incorrect number of dimensions: 0; expected 1"),
    ("seg_l", _rank("seg_l", lambda kw: (N_SEG,)), VE,
     "array has incorrect number of dimensions: 1; expected 2"),
    ("seg_r", _rank("seg_r", lambda kw: (N_SEG, 3, 1)), VE,
     "array has incorrect number of dimensions: 3; expected 2"),
    ("h_per_seg", _rank("h_per_seg", lambda kw: (N_SEG, 1)), VE,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("tangents", _rank("tangents", lambda kw: (N_SEG,)), IndexError,
     "invalid axis: 1 (ndim = 1)"),
    ("tangents", _rank("tangents", lambda kw: (N_SEG, 4)), RuntimeError,
     "tangents.shape must be (n_segs, 3)"),
    ("tangents", _rank("tangents", lambda kw: (N_SEG, 3, 1)), VE,
     "array has incorrect number of dimensions: 3; expected 2"),
    ("supp_seg_poly", _rank("supp_seg_poly", lambda kw: (3,)), VE,
     "array has incorrect number of dimensions: 1; expected 2"),
    ("polys_poly", _rank("polys_poly", lambda kw: (3, 3)), VE,
     "array has incorrect number of dimensions: 2; expected 3"),
    ("gl_t01", _rank("gl_t01", lambda kw: (5, 1)), VE,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("gl_w01", _rank("gl_w01", lambda kw: ()), VE,
     "array has incorrect number of dimensions: 0; expected 1"),
    ("proj_coeffs", _rank("proj_coeffs", lambda kw: (3, 1)), VE,
     "array has incorrect number of dimensions: 2; expected 1"),
    ("spec_origin", _set(spec_origin=lambda kw: kw["spec_origin"][:-1]), RuntimeError,
     "spec_origin must match spec_seg length"),
    ("polys_poly", _set(polys_poly=lambda kw: kw["polys_poly"][:-1]), RuntimeError,
     "polys_poly first two dims must match supp_seg_poly"),
    ("polys_poly", _set(polys_poly=lambda kw: kw["polys_poly"][:, :-1]), RuntimeError,
     "polys_poly first two dims must match supp_seg_poly"),
    ("gl_w01", _set(gl_w01=lambda kw: np.zeros(len(kw["gl_t01"]) + 1)), RuntimeError,
     "gl_t01 and gl_w01 must have matching length"),
    ("seg_l", _set(seg_l=lambda kw: np.zeros((len(kw["seg_l"]), 4))), RuntimeError,
     "seg_l/seg_r must have shape (N_seg, 3)"),
    ("seg_r", _set(seg_r=lambda kw: kw["seg_r"][:, :2]), RuntimeError,
     "seg_l/seg_r must have shape (N_seg, 3)"),
    ("proj_coeffs", _set(proj_coeffs=lambda kw: np.zeros(2)), RuntimeError,
     "proj_coeffs length must equal d+1 (degree + 1)"),
    ("polys_poly", _set(polys_poly=lambda kw: np.zeros(kw["polys_poly"].shape[:2] + (0,)),
                        proj_coeffs=np.zeros(0)), RuntimeError,
     "polys_poly third dim (d+1) must be at least 1 when spec_seg is not empty"),
    ("seg_r", _set(seg_r=lambda kw: kw["seg_r"][:-1]), RuntimeError,
     "seg_r must have one row per segment (seg_l.shape(0))"),
    ("h_per_seg", _set(h_per_seg=lambda kw: np.append(kw["h_per_seg"], 1.0)), RuntimeError,
     "h_per_seg must have one entry per segment (seg_l.shape(0))"),
    ("tangents", _set(tangents=lambda kw: kw["tangents"][:-1]), RuntimeError,
     "tangents must have one row per segment (seg_l.shape(0))"),
    ("spec_seg", _set(spec_seg=lambda kw: np.append(kw["spec_seg"][:-1], N_SEG)), RuntimeError,
     "spec_seg entries must lie in [0, N_seg)"),
    ("spec_seg", _set(spec_seg=lambda kw: np.append(kw["spec_seg"][:-1], -1)), RuntimeError,
     "spec_seg entries must lie in [0, N_seg)"),
    ("supp_seg_poly", _set(supp_seg_poly=lambda kw: np.where(kw["supp_seg_poly"] == 3, N_SEG,
                                                             kw["supp_seg_poly"])), RuntimeError,
     "supp_seg_poly entries of wings with a non-zero coefficient must lie in [0, N_seg)"),
]


def _fresh():
    return junction_case(2)


@pytest.mark.parametrize("arg, mutate, exc, msg", CHECKS, ids=[c[3][:40] for c in CHECKS])
def test_each_check(acc, arg, mutate, exc, msg):
    kw = _fresh()
    mutate(kw)
    with pytest.raises(exc) as info:
        call(acc, kw)
    assert str(info.value) == msg


def test_checks_run_in_order(acc):
    # every fault together with any later fault on another argument reports
    # the earlier one
    for i, (arg_i, mut_i, exc_i, msg_i) in enumerate(CHECKS):
        for arg_j, mut_j, _, _ in CHECKS[i + 1:]:
            if {arg_i, arg_j} <= {"polys_poly", "proj_coeffs"} or arg_i == arg_j:
                continue
            kw = _fresh()
            mut_j(kw)
            mut_i(kw)
            with pytest.raises(exc_i) as info:
                call(acc, kw)
            assert str(info.value) == msg_i, (msg_i, arg_j)


def test_negative_supp_index_of_nonzero_wing_and_nan_wing_are_refused(acc):
    kw = _fresh()
    kw["supp_seg_poly"][0, 0] = -1
    with pytest.raises(RuntimeError, match="supp_seg_poly entries of wings"):
        call(acc, kw)
    kw = _fresh()
    zero_m = len(kw["supp_seg_poly"]) - 1
    kw["polys_poly"][zero_m, 0, 2] = np.nan     # placeholder index -1 now read
    with pytest.raises(RuntimeError, match="supp_seg_poly entries of wings"):
        call(acc, kw)


def test_binding_keywords_and_no_cancel_flag(acc):
    kw = _fresh()
    names = list(kw)
    positional = acc.assemble_Z_enrich(*[kw[n] for n in names])
    by_name = call(acc, kw)
    assert all(np.array_equal(x, y) for x, y in zip(positional, by_name))
    assert isinstance(by_name, tuple) and len(by_name) == 3
    with pytest.raises(TypeError):
        acc.assemble_Z_enrich(**kw, cancel_flag=0)
    kw.pop("proj_coeffs")
    with pytest.raises(TypeError):
        call(acc, kw)
    doc = acc.assemble_Z_enrich.__doc__
    assert re.findall(r"(\w+): ", doc.splitlines()[0]) == names
    for phrase in ("stable XFEM singular basis enrichment", "K≥3",
                   "Φ_sing_stable(t) = t·log(t) − Σ_p proj_coeffs[p]·t^p",
                   "no .T shortcut", "(#334)", "Single-k."):
        assert phrase in doc


# ---------------------------------------------------------------------------
# Memory exhaustion reaches Python.

@skip_memory_cap_if_sanitized
def test_exhausted_memory_for_scratch_is_MemoryError():
    # In a child process with a capped address space and two threads: the
    # inputs and the per-call node table of a long rule (n_qp = 400000, 64 MB)
    # fit, the per-thread scratch (2 x 118 MB) does not.
    assert memory_error_in_capped_child("""
        import numpy as np
        import brelkon._accelerators as acc
        from test_enrich import junction_case
        kw = junction_case(1)
        acc.assemble_Z_enrich(**kw)           # start the thread team
        n = 400000
        kw.update(spec_seg=kw["spec_seg"][:1], spec_origin=kw["spec_origin"][:1],
                  gl_t01=np.linspace(0.01, 0.99, n), gl_w01=np.full(n, 1.0 / n))
    """, "acc.assemble_Z_enrich(**kw)")
