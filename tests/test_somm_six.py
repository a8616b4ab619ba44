"""Classic six Sommerfeld integrals: the branch-cut root, the Bessel and
Hankel routines, the six integrands and the 24-point segment rule (through a
small driver that includes the module's header alone), and the node batch
somm_six_integrals_batch against an independent quadrature, its exact
identities, errors, cancellation and threading."""
import json
import os
import subprocess
import sys
import time

import mpmath as mp
import numpy as np
import pytest
from scipy import special

from conftest import CancelCell, build_native_driver, same_for_thread_counts
from reference import somm as ref

K2 = 2 * np.pi


# ---------------------------------------------------------------------------
# The pointwise core through the native driver


@pytest.fixture(scope="module")
def core(tmp_path_factory):
    exe = build_native_driver(tmp_path_factory, "somm_pointwise_test")

    def pairs(r):
        return [complex(a, b) for a, b in zip(r[::2], r[1::2])]

    def node(r):
        return pairs(r[:12]), int(r[12])

    def run(requests):
        """requests: (op, numbers...) tuples; returns per request the list of
        complex results (op 'r': the 48 real numbers; op 'n': the six values
        and the evaluation count)."""
        text = "".join(f"{op} {' '.join(float(v).hex() for v in vals)}\n"
                       for op, *vals in requests)
        out = subprocess.run([exe], input=text, capture_output=True, text=True, check=True)
        rows = [[float.fromhex(v) for v in line.split()] for line in out.stdout.splitlines()]
        assert len(rows) == len(requests)
        return [r if op == "r" else node(r) if op == "n" else pairs(r)
                for (op, *_), r in zip(requests, rows)]

    return run


def parts(z):
    z = complex(z)
    return z.real, z.imag


def mp_values(fn, *args):
    """An mpmath function at 20 digits, as a Python complex."""
    with mp.workdps(20):
        return complex(fn(*args))


def root_cut_down(w):
    """sqrt(w) with its cut along the negative imaginary axis, arg w in
    (-pi/2, 3pi/2]."""
    a = mp.atan2(w.imag, w.real)
    if a <= -mp.pi / 2:
        a += 2 * mp.pi
    return mp.sqrt(abs(w)) * mp.expj(a / 2)


def root_cut_up(w):
    """sqrt(w) with its cut along the positive imaginary axis, arg w in
    (-3pi/2, pi/2]."""
    a = mp.atan2(w.imag, w.real)
    if a > mp.pi / 2:
        a -= 2 * mp.pi
    return mp.sqrt(abs(w)) * mp.expj(a / 2)


def gamma_reference(lam, k):
    """sqrt(lam^2 - k^2) with vertical cuts: down from +k and up from -k,
    positive on the real axis right of +k.  A point on a cut takes the value
    of the side that the half-open arg ranges give it: left of the cut below
    +k, right of the cut above -k."""
    with mp.workdps(30):
        lam, k = mp.mpc(lam), mp.mpc(k)
        return complex(root_cut_down(lam - k) * root_cut_up(lam + k))


K_REAL = 2.0
K_LOSSY = 3.0 - 1.0j
GAMMA_CASES = [
    # (lam, k): real axis beyond +k, between the branch points, left of -k
    (3.0, K_REAL), (2.5, K_REAL), (1.0, K_REAL), (-1.0, K_REAL), (0.0, K_REAL), (-3.0, K_REAL),
    (1e-300, K_REAL), (-1e-300, K_REAL),
    # on the cut below +k (exactly, then on either side) and above -k
    (2.0 - 0.5j, K_REAL), (2.0 - 1e-3 - 0.5j, K_REAL), (2.0 + 1e-3 - 0.5j, K_REAL),
    (-2.0 + 0.5j, K_REAL), (-2.0 - 1e-3 + 0.5j, K_REAL), (-2.0 + 1e-3 + 0.5j, K_REAL),
    (3.0 - 2.0j, K_LOSSY), (3.0 - 1e-9 - 2.0j, K_LOSSY), (3.0 + 1e-9 - 2.0j, K_LOSSY),
    (-3.0 + 2.0j, K_LOSSY), (-3.0 + 1e-9 + 2.0j, K_LOSSY),
    # just above and below the cut's end points, and the four quadrants
    (2.0 + 1e-12j, K_REAL), (2.0 - 1e-12j, K_REAL), (3.0 - 1.0j + 1e-12, K_LOSSY),
    (5.0 + 4.0j, K_LOSSY), (-5.0 + 4.0j, K_LOSSY), (-5.0 - 4.0j, K_LOSSY), (5.0 - 4.0j, K_LOSSY),
    (0.5 - 3.0j, K_LOSSY), (6.0 - 3.0j, K_LOSSY), (1e3 + 1.0j, K_LOSSY), (-1e3 - 1.0j, K_LOSSY),
    (0.0, K_LOSSY), (1e-3j, K_REAL),
]


def test_gamma_cut_follows_vertical_cuts(core):
    res = core([("g", *parts(lam), *parts(k)) for lam, k in GAMMA_CASES])
    for (lam, k), (g,) in zip(GAMMA_CASES, res):
        want = gamma_reference(lam, k)
        scale = abs(lam) + abs(k)
        assert abs(g - want) <= 2e-15 * scale, (lam, k, g, want)
        # it squares to lam^2 - k^2
        assert abs(g * g - (lam * lam - k * k)) <= 1e-15 * scale ** 2, (lam, k)


def test_gamma_cut_special_values(core):
    ks = [K_REAL, 0.5, K_LOSSY, 7.0 - 0.01j]
    lams = [5.0, 2.0000001, 30.0]
    res = core([("g", 0.0, 0.0, *parts(k)) for k in ks]
               + [("g", lam, 0.0, K_REAL, 0.0) for lam in lams]
               + [("g", lam, 0.0, K_REAL, 0.0) for lam in (0.5, -1.5, 1.9999)])
    for k, (g,) in zip(ks, res[:4]):
        assert abs(g - 1j * k) <= 2e-16 * abs(k), k          # gamma(0, k) = J k
    for lam, (g,) in zip(lams, res[4:7]):
        assert abs(g.imag) <= 1e-15 * g.real and g.real > 0.0      # the positive root
        assert abs(g.real - np.sqrt((lam - K_REAL) * (lam + K_REAL))) <= 1e-15 * g.real
    for lam, (g,) in zip((0.5, -1.5, 1.9999), res[7:]):
        root = np.sqrt((K_REAL - lam) * (K_REAL + lam))
        assert abs(g - 1j * root) <= 1e-15 * root, lam


def test_gamma_cut_point_on_the_lower_cut_is_not_a_swap_of_parts(core):
    """lam = k - jt exactly on the cut below +k: the product -J (lam - k) of
    (-0 - 1j) and (+0 - jt) is -t + 0j, whose root is +j sqrt(t); swapping
    parts would give -t - 0j and the other side of the cut."""
    (g,), = core([("g", 2.0, -0.5, 2.0, 0.0)])
    left, = core([("g", np.nextafter(2.0, 0.0), -0.5, 2.0, 0.0)])[0]
    right, = core([("g", np.nextafter(2.0, 3.0), -0.5, 2.0, 0.0)])[0]
    assert abs(g - left) < 1e-7 and abs(g + right) < 1e-7
    assert abs(g - gamma_reference(2.0 - 0.5j, 2.0)) < 1e-15


# --- Bessel and Hankel pairs ----------------------------------------------

def ring(rng, r_lo, r_hi, th_lo, th_hi, n):
    r = rng.uniform(r_lo, r_hi, n)
    th = rng.uniform(th_lo, th_hi, n)
    return list(r * np.exp(1j * th))


SERIES = "series"   # tolerance kind: absolute, SERIES_ERR * I0(|x|)
# The ascending series sum terms of up to about I0(|x|) in magnitude (I0(12)
# is about 1.9e4), so their rounding error is absolute, a small multiple of
# the unit roundoff times I0(|x|).
SERIES_ERR = 2e-15


def bessel_points():
    """(x, tolerance) for the J pair, which serves Re x >= 0: the ascending
    series up to |x| = 12, the large-argument sums beyond, relative to
    max(|J0|, |J1|), whose smallest term (about exp(-2|x|)) bounds their
    accuracy just past 12."""
    rng = np.random.default_rng(7)
    half = (-np.pi / 2, np.pi / 2)
    pts = [(x, SERIES) for x in ring(rng, 0.01, 11.99, *half, 24)]
    pts += [(x, SERIES) for x in (0.1, 1.0, 5.0, 11.0, 12.0, 12j, 3.0 + 0.5j)]
    pts += [(x, 5e-11) for x in ring(rng, 12.0 + 1e-9, 12.5, *half, 16)]
    pts += [(x, 5e-11) for x in rng.uniform(12.0 + 1e-9, 12.5, 6) + 1j * rng.uniform(-1, 1, 6)]
    pts += [(x, 1e-11) for x in ring(rng, 12.5, 25.0, *half, 12)]
    pts += [(x, 2e-14) for x in ring(rng, 25.0, 200.0, -1.2, 1.2, 12)]
    pts += [(x, 1e-14) for x in (40.0, 100.0 - 1.0j)]
    return pts


def allowed(tol, x, scale):
    return SERIES_ERR * special.i0(abs(x)) if tol == SERIES else tol * scale


def test_bessel_pair_against_mpmath(core):
    pts = bessel_points()
    res = core([("j", *parts(x)) for x, _ in pts])
    for (x, tol), (b0, b1x) in zip(pts, res):
        j0, j1 = mp_values(mp.besselj, 0, x), mp_values(mp.besselj, 1, x)
        limit = allowed(tol, x, max(abs(j0), abs(j1)))
        assert abs(b0 - j0) <= limit, (x, b0, j0)
        assert abs(b1x * x - j1) <= limit, (x, b1x * x, j1)


def hankel_points():
    """(x, tolerance) for the halved Hankel pair, which serves
    arg x in (-pi, pi/2].  Where Im x < 0, H(2) = J - jY decays while J and Y
    grow as I0(|x|), so the series cancels there by design; beyond |x| = 12
    the error is relative to |H|."""
    rng = np.random.default_rng(8)
    pts = [(x, SERIES) for x in ring(rng, 0.01, 11.99, -np.pi + 1e-3, np.pi / 2, 20)]
    # real x: b0 = (J0 - jY0)/2 with the standard Y0
    pts += [(x, SERIES) for x in (0.05, 0.9, 3.0, 7.5, 11.9)]
    pts += [(x, 5e-11) for x in ring(rng, 12.0 + 1e-9, 12.5, -np.pi + 1e-3, np.pi / 2, 8)]
    pts += [(x, 1e-11) for x in ring(rng, 12.5, 25.0, -np.pi + 1e-3, np.pi / 2, 6)]
    # (far down in the lower half plane H(2) is below exp(-40): left out)
    far = [x for x in ring(rng, 25.0, 200.0, -2.5, 1.2, 24) if x.imag > -40.0]
    pts += [(x, 2e-14) for x in far[:6]]
    return pts


def test_hankel_pair_against_mpmath(core):
    pts = hankel_points()
    res = core([("h", *parts(x)) for x, _ in pts])
    for (x, tol), (b0, b1x) in zip(pts, res):
        h0, h1 = mp_values(mp.hankel2, 0, x) / 2, mp_values(mp.hankel2, 1, x) / 2
        assert abs(b0 - h0) <= allowed(tol, x, abs(h0)), (x, b0, h0)
        assert abs(b1x * x - h1) <= allowed(tol, x, abs(h1)), (x, b1x * x, h1)


def test_series_and_switch_point(core):
    just_above = np.nextafter(12.0, 13.0)
    req = [("j", 0.0, 0.0), ("j", 12.0, 0.0), ("s", 12.0, 0.0), ("j", 0.0, 12.0),
           ("s", 0.0, 12.0), ("j", just_above, 0.0), ("s", just_above, 0.0)]
    req += [("s", x, 0.0) for x in (0.3, 4.0, 11.5)] + [("y", x, 0.0) for x in (0.3, 4.0, 11.5)]
    res = core(req)
    assert res[0] == [1.0 + 0.0j, 0.5 + 0.0j]           # exactly, after one step
    assert res[1] == res[2] and res[3] == res[4]        # |x|^2 = 144 takes the series
    assert res[5] != res[6]                             # beyond it the large-argument sums
    for x, (j0, j1x) in zip((0.3, 4.0, 11.5), res[7:10]):
        assert j0.imag == 0.0 and j1x.imag == 0.0       # real on the real axis
        assert abs(j0 - mp_values(mp.besselj, 0, x)) < 1e-12
    for x, (j0, j1x, y0, y1) in zip((0.3, 4.0, 11.5), res[10:]):
        assert abs(y0 - mp_values(mp.bessely, 0, x)) < 1e-12
        assert abs(y1 - mp_values(mp.bessely, 1, x)) < 1e-12
        assert abs(j1x * x - mp_values(mp.besselj, 1, x)) < 1e-12


def asym_sum(nu, z, sign, terms=60):
    """sum_k a_k(nu) (sign j/z)^k to convergence, a_0 = 1,
    a_k = a_(k-1) (4 nu^2 - (2k-1)^2)/(8k)."""
    with mp.workdps(30):
        z = mp.mpc(z)
        a, s, w = mp.mpf(1), mp.mpc(1), sign * 1j / z
        for k in range(1, terms):
            a *= (4 * nu * nu - (2 * k - 1) ** 2) / mp.mpf(8 * k)
            t = a * w ** k
            s += t
            if abs(t) < mp.mpf(10) ** -22:
                break
        return complex(s)


@pytest.mark.parametrize("z", [30.0, 40.0 - 5.0j, -30.0 - 20.0j, 25.0 + 8.0j, 120.0 - 1.0j])
def test_hankel_asymptotic_sums(core, z):
    (s0m, s1m, s0p, s1p), (t0m, t1m, t0p, t1p) = core([("a", 1.0, *parts(z)),
                                                      ("a", 0.0, *parts(z))])
    assert (t0p, t1p) == (1.0, 1.0)                     # left at 1 without want_plus
    assert (t0m, t1m) == (s0m, s1m)
    for got, nu, sign in ((s0m, 0, -1), (s1m, 1, -1), (s0p, 0, 1), (s1p, 1, 1)):
        want = asym_sum(nu, z, sign)
        assert abs(got - want) <= 2e-16 * 8, (nu, sign, got, want)


# --- integrands and the segment rule --------------------------------------

def test_rule_is_the_24_point_gauss_legendre_rule(core):
    (r,), = [core([("r",)])]
    x, w = np.polynomial.legendre.leggauss(24)
    assert list(r[:24]) == list(x) and list(r[24:]) == list(w)
    assert r[24] == 0.01234122979998869


def ctx(eps_t, rho, h, bessel):
    k1, _ = ref.wavenumbers(eps_t, K2)
    return (*parts(k1), K2, 0.0, rho, h, 1.0 if bessel else 0.0)


@pytest.mark.parametrize("eps_t", [10 - 5j, 15 - 30j, 1.05 - 0.01j])
@pytest.mark.parametrize("bessel", [True, False])
def test_integrands_against_reference(core, eps_t, bessel):
    """First-quadrant lam, where the principal root of the reference is the
    branch-cut root; |x| kept off the band just past 12."""
    rho, h = 0.4, 0.3
    lams = [0.3 + 0.2j, 2.0 + 0.5j, 6.0 + 0.1j, 6.5 + 2.0j, 14.0 + 0.8j, 25.0 + 0.3j,
            80.0 + 1.0j, 0.01 + 3.0j]
    res = core([("f", *parts(lam), *ctx(eps_t, rho, h, bessel)) for lam in lams])
    want = ref.six_integrands(np.array(lams), eps_t, K2, rho, h, bessel)
    for i, f in enumerate(res):
        scale = np.abs(want[:, i]).max()
        assert np.abs(np.array(f) - want[:, i]).max() <= 1e-12 * scale, lams[i]


def test_gauss_segment(core):
    c = ctx(10 - 5j, 0.5, 0.3, True)
    z0, z1 = 1.0 + 0.5j, 1.6 + 0.9j
    fwd, back, zero = core([("q", *parts(z0), *parts(z1), *c), ("q", *parts(z1), *parts(z0), *c),
                            ("q", *parts(z0), *parts(z0), *c)])
    assert zero == [0j] * 6
    fwd, back = np.array(fwd), np.array(back)
    assert np.abs(fwd + back).max() <= 1e-15 * np.abs(fwd).max()
    # against a 60-point rule on the reference integrand
    x, w = np.polynomial.legendre.leggauss(60)
    lam = 0.5 * (z0 + z1) + 0.5 * (z1 - z0) * x
    want = ref.six_integrands(lam, 10 - 5j, K2, 0.5, 0.3) @ (0.5 * (z1 - z0) * w)
    assert np.abs(fwd - want).max() <= 1e-13 * np.abs(want).max()


# ---------------------------------------------------------------------------
# The node batch against the independent quadrature

RHOS = [0.05, 0.2, 0.8, 3.0]
HS = [0.05, 0.25, 1.0]
NODES = [(r, h) for h in HS for r in RHOS]
GROUNDS = {"ordinary": 10 - 5j, "lossy": 15 - 30j, "low contrast": 1.05 - 0.01j}


@pytest.fixture(scope="module")
def references():
    return {name: np.array([ref.six_integrals(eps, K2, r, h) for r, h in NODES])
            for name, eps in GROUNDS.items()}


def node_errors(res, want):
    """Per node: the largest deviation over the six components, relative to
    the node's largest reference value (the norm is joint)."""
    return np.abs(res - want).max(axis=1) / np.abs(want).max(axis=1)


# (form, which nodes).  The Bessel form serves nodes where 2h >= rho.  The
# Hankel form starts its right tail just beside the ground's branch point,
# whose first panel is bisected adaptively: the closest node (rho = h = 0.05)
# meets 1e-11 too.
FORM_CASES = [
    (0, lambda r, h: True),
    (1, lambda r, h: 2 * h >= r),
    (2, lambda r, h: True),
]


@pytest.mark.parametrize("ground", list(GROUNDS))
@pytest.mark.parametrize("form,where", FORM_CASES, ids=["auto", "bessel", "hankel"])
def test_against_independent_quadrature(acc, references, ground, form, where):
    eps = GROUNDS[ground]
    sel = np.array([where(r, h) for r, h in NODES])
    rho = np.array([r for r, _ in NODES])[sel]
    h = np.array([z for _, z in NODES])[sel]
    want = references[ground][sel]
    for rtol, tol in ((1e-9, 3e-9), (1e-11, 5e-11)):
        res = acc.somm_six_integrals_batch(eps, K2, rho, h, rtol, form)
        err = node_errors(res, want)
        assert err.max() <= tol, (rtol, err.max())


def test_reference_converged():
    """The reference quadrature itself, against a finer one at a few nodes."""
    for eps, r, h in ((10 - 5j, 3.0, 0.05), (15 - 30j, 0.05, 1.0), (1.05 - 0.01j, 0.8, 0.25)):
        a = ref.six_integrals(eps, K2, r, h)
        b = ref.six_integrals(eps, K2, r, h, order=24, refine=2.0)
        assert np.abs(a - b).max() <= 1e-13 * np.abs(b).max()


def test_node_driver_runs_the_module_code_and_counts_evaluations(acc, core):
    """The driver's node op is the module's node code with the evaluation
    counter on (the benchmark counts with it): the same values, bit for bit
    when both are built with the same flags (the sanitized module is not, and
    agrees to rounding).  Over an ordinary ground (the benchmark's first
    case's range of nodes) a node takes about 1.5e3 evaluations, 24 a
    segment."""
    rng = np.random.default_rng(15)
    rho = np.exp(rng.uniform(np.log(0.05), np.log(3.0), 48))
    h = np.exp(rng.uniform(np.log(0.05), np.log(1.5), 48))
    res = core([("n", 10.0, -5.0, K2, r, z, 1e-9, 0) for r, z in zip(rho, h)])
    vals = np.array([v for v, _ in res])
    counts = np.array([n for _, n in res])
    mod = acc.somm_six_integrals_batch(10 - 5j, K2, rho, h)
    if os.environ.get("BRELKON_SANITIZED") == "1":
        assert node_errors(vals, mod).max() <= 1e-10
    else:
        np.testing.assert_array_equal(vals, mod)
    assert (counts % 24 == 0).all() and counts.min() > 0
    assert counts.mean() <= 1800, counts.mean()


# ---------------------------------------------------------------------------
# The automatic form against the mpmath fixture (reference/somm_six.json, made
# by reference/make_somm_six_fixture.py): nine grounds from low contrast to
# near a perfect conductor, nodes from 1e-3 to 10 wavelengths, each value the
# agreement of two mpmath paths off the module's own.

def load_fixture():
    path = os.path.join(os.path.dirname(__file__), "reference", "somm_six.json")
    with open(path) as f:
        data = json.load(f)
    table = {}
    for row in data["rows"]:
        eps = complex(*row["eps_t"])
        want = np.array([complex(a, b) for a, b in row["values"]])
        table.setdefault(eps, []).append((row["rho"], row["h"], want))
    return data["k2"], table


FIX_K2, FIXTURE = load_fixture()


@pytest.mark.parametrize("eps_t", list(FIXTURE), ids=str)
def test_automatic_form_meets_rtol(acc, eps_t):
    """Every node within 2 rtol, normwise (largest component error over the
    largest component), at the loosest and the default tolerance."""
    rows = FIXTURE[eps_t]
    rho = np.array([r for r, _, _ in rows])
    h = np.array([z for _, z, _ in rows])
    want = np.array([w for _, _, w in rows])
    assert FIX_K2 == K2 and len(rows) >= 30
    for rtol in (1e-6, 1e-9):
        err = node_errors(acc.somm_six_integrals_batch(eps_t, K2, rho, h, rtol), want)
        worst = int(np.argmax(err))
        assert err[worst] <= 2 * rtol, (rtol, rho[worst], h[worst], err[worst])


# ---------------------------------------------------------------------------
# Exact identities

SCALING_NODES = (np.array([0.05, 0.3, 1.0, 2.5, 0.0, 0.7]), np.array([0.4, 0.05, 0.3, 1.0, 0.6, 0.0]))


@pytest.mark.parametrize("form", [0, 1, 2])
@pytest.mark.parametrize("eps_t", [10 - 5j, 80 - 200j, 1.05 - 0.01j])
def test_power_of_two_scaling(acc, form, eps_t):
    """lam scales with the wavenumber and the distances inversely: with k2 four
    times larger and rho, h four times smaller every path point is four
    times larger, and the integrals scale by 4^(1, 1, 1, 1, -1, 1)."""
    rho, h = SCALING_NODES
    if form == 2:
        rho, h = rho[rho > 0], h[rho > 0]
    a = acc.somm_six_integrals_batch(eps_t, K2, rho, h, 1e-9, form)
    b = acc.somm_six_integrals_batch(eps_t, 4 * K2, rho / 4, h / 4, 1e-9, form)
    powers = 4.0 ** np.array([1, 1, 1, 1, -1, 1])
    assert (np.abs(b - powers * a).max(axis=1) <= 1e-14 * np.abs(powers * a).max(axis=1)).all()


def test_conjugate_permittivity_and_automatic_form(acc):
    rho = np.array([0.05, 0.5, 0.5, 0.4, 2.0, 0.0, 0.3])
    h = np.array([0.5, 0.3, 0.25, 0.2, 0.1, 0.5, 0.0])
    a = acc.somm_six_integrals_batch(10 - 5j, K2, rho, h)
    np.testing.assert_array_equal(acc.somm_six_integrals_batch(10 + 5j, K2, rho, h), a)
    bessel = 2 * h > rho                  # 0.5 vs 0.5: equal distances take the Hankel form
    assert list(bessel) == [True, True, False, False, False, True, False]
    j = acc.somm_six_integrals_batch(10 - 5j, K2, rho[bessel], h[bessel], form=1)
    hk = acc.somm_six_integrals_batch(10 - 5j, K2, rho[~bessel], h[~bessel], form=2)
    np.testing.assert_array_equal(a[bessel], j)
    np.testing.assert_array_equal(a[~bessel], hk)


def test_no_contrast_and_small_contrast(acc):
    rho, h = np.array([0.05, 0.5, 2.0]), np.array([0.3, 0.3, 0.2])
    assert (acc.somm_six_integrals_batch(1.0 + 0j, K2, rho, h) == 0).all()
    assert (acc.somm_six_integrals_batch(1, K2, rho, h, form=2) == 0).all()
    # Small contrasts cost full refinement (the segment test meets the
    # cancellation noise of d1 and d2): one node each.
    one_rho, one_h = rho[:1], h[:1]
    tiny = acc.somm_six_integrals_batch(1.0 + 1e-300j, K2, one_rho, one_h)
    assert (tiny != 0).any()                                  # no shortcut
    d = 1e-6j
    a = acc.somm_six_integrals_batch(1 + d, K2, one_rho, one_h)
    b = acc.somm_six_integrals_batch(1 + 2 * d, K2, one_rho, one_h)
    assert np.abs(b / a - 2).max() < 20 * abs(d)              # linear in the contrast
    want = ref.six_integrals(1 + d, K2, one_rho[0], one_h[0])
    assert node_errors(a, want[None, :]).max() < 1e-8


# ---------------------------------------------------------------------------
# Arguments, errors, cancellation, threads

GOOD = dict(eps_t=10 - 5j, k2=K2, rho=np.array([0.5, 1.0]), h=np.array([0.3, 0.2]))
DIMS = "array has incorrect number of dimensions: {}; expected 1"
LEN = "rho and h must have the same length"
FORM = "form must be 0 (auto), 1 (J) or 2 (H)"
NODE = "need rho, h >= 0 and R1 > 0 at every node"

VALIDATION = [
    # (changes, message): checked in this order, the first failing one reported
    (dict(rho=np.ones((2, 1))), DIMS.format(2)),
    (dict(rho=np.ones((2, 1)), h=np.ones(3)), DIMS.format(2)),
    (dict(h=np.float64(1.0)), DIMS.format(0)),
    (dict(rho=np.ones(3), h=np.ones((3, 1))), DIMS.format(2)),
    (dict(h=np.ones(3)), LEN),
    (dict(h=np.ones(3), form=3), LEN),
    (dict(h=np.ones(3), rho=-np.ones(2)), LEN),
    (dict(form=3), FORM),
    (dict(form=-1), FORM),
    (dict(form=2**31 - 1, rho=-np.ones(2)), FORM),
    (dict(rho=np.array([0.5, -1e-300])), NODE),
    (dict(h=np.array([-1.0, 0.2])), NODE),
    (dict(rho=np.array([0.5, 0.0]), h=np.array([0.3, 0.0])), NODE),
    (dict(rho=np.array([np.nan, -1.0]), h=np.array([0.3, 0.2])), NODE),
]


@pytest.mark.parametrize("changes,message", VALIDATION)
def test_validation_in_order(acc, changes, message):
    kw = {**GOOD, **changes}
    cell = CancelCell(1)   # checks come before anything is computed or polled
    with pytest.raises(ValueError) as e:
        acc.somm_six_integrals_batch(**kw, cancel_flag=cell.address)
    assert str(e.value) == message


def test_accepted_edge_nodes(acc):
    out = acc.somm_six_integrals_batch(10 - 5j, K2, np.zeros(0), np.zeros(0))
    assert out.shape == (0, 6) and out.dtype == np.complex128
    rho = np.array([0.0, 0.5, np.nan, 0.7])
    h = np.array([0.4, 0.0, 0.3, np.nan])
    out = acc.somm_six_integrals_batch(10 - 5j, K2, rho, h)
    assert np.isfinite(out[:2]).all() and np.isnan(out[2:]).any(axis=1).all()
    # rho = 0 takes the Bessel form (p = 1/h), h = 0 the Hankel form
    np.testing.assert_array_equal(out[:1], acc.somm_six_integrals_batch(
        10 - 5j, K2, rho[:1], h[:1], form=1))
    np.testing.assert_array_equal(out[1:2], acc.somm_six_integrals_batch(
        10 - 5j, K2, rho[1:2], h[1:2], form=2))
    # the Hankel pair is singular at x = 0
    forced = acc.somm_six_integrals_batch(10 - 5j, K2, np.array([0.0]), np.array([0.4]), form=2)
    assert not np.isfinite(forced).all()


def test_defaults_and_argument_kinds(acc):
    rho, h = GOOD["rho"], GOOD["h"]
    base = acc.somm_six_integrals_batch(10 - 5j, K2, rho, h)
    np.testing.assert_array_equal(base, acc.somm_six_integrals_batch(
        eps_t=10 - 5j, k2=K2, rho=rho, h=h, rtol=1e-9, form=0, cancel_flag=0))
    np.testing.assert_array_equal(base, acc.somm_six_integrals_batch(10 - 5j, K2, rho, h, 1e-9,
                                                                     0, 0))
    # eps_t may be any number convertible to complex; arrays are converted
    np.testing.assert_array_equal(acc.somm_six_integrals_batch(4, K2, rho, h),
                                  acc.somm_six_integrals_batch(4.0 + 0j, K2, rho, h))
    ints = acc.somm_six_integrals_batch(10 - 5j, K2, np.array([1, 2]), np.array([1, 1]))
    np.testing.assert_array_equal(ints, acc.somm_six_integrals_batch(
        10 - 5j, K2, np.array([1.0, 2.0]), np.array([1.0, 1.0])))
    strided = np.array([0.5, 9.0, 1.0, 9.0])[::2]
    np.testing.assert_array_equal(base, acc.somm_six_integrals_batch(10 - 5j, K2, strided, h))
    for bad in (dict(cancel_flag=-1), dict(cancel_flag=1.5), dict(form=1.0), dict(k2="x")):
        with pytest.raises(TypeError):
            acc.somm_six_integrals_batch(**{**GOOD, **bad})
    doc = acc.somm_six_integrals_batch.__doc__
    assert doc.startswith("somm_six_integrals_batch(eps_t")
    assert "rtol: typing.SupportsFloat | typing.SupportsIndex = 1e-09" in doc
    assert "form: typing.SupportsInt | typing.SupportsIndex = 0" in doc
    assert "parallel across nodes" in doc and "_six_integrals" in doc


def test_results_do_not_depend_on_thread_count(acc):
    rng = np.random.default_rng(3)
    rho = np.exp(rng.uniform(np.log(0.05), np.log(3.0), 40))
    h = np.exp(rng.uniform(np.log(0.05), np.log(1.5), 40))
    one, every = same_for_thread_counts(lambda: acc.somm_six_integrals_batch(15 - 30j, K2, rho, h))
    np.testing.assert_array_equal(one, every)


def test_preset_cancel_cell_aborts(acc, cancel_cell):
    cancel_cell.set(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        acc.somm_six_integrals_batch(**GOOD, cancel_flag=cancel_cell.address)
    # nothing to poll: an empty batch returns
    out = acc.somm_six_integrals_batch(10 - 5j, K2, np.zeros(0), np.zeros(0),
                                       cancel_flag=cancel_cell.address)
    assert out.shape == (0, 6)
    cancel_cell.clear()
    np.testing.assert_array_equal(
        acc.somm_six_integrals_batch(**GOOD, cancel_flag=cancel_cell.address),
        acc.somm_six_integrals_batch(**GOOD))


def long_batch(n):
    """Nodes close to a very lossy ground: tens of milliseconds each."""
    rng = np.random.default_rng(5)
    return rng.uniform(0.15, 0.35, n), np.exp(rng.uniform(np.log(0.001), np.log(0.05), n))


@pytest.mark.skipif(sys.platform != "linux", reason="needs a shared file mapping")
def test_cancel_cell_set_by_another_process_during_the_call(acc, tmp_path):
    """The call holds the interpreter lock throughout, so no Python thread of
    this process can set the cell meanwhile: a child process writes it through
    a shared file mapping.  The child starts up before the call and waits for
    the word to go, given just before the call, so its start-up is outside the
    time measured; it reports when it set the cell (CLOCK_MONOTONIC, the same
    clock in every process)."""
    path = tmp_path / "cell"
    path.write_bytes(bytes(4))
    cell = np.memmap(path, dtype=np.int32, mode="r+", shape=(1,))
    rho, h = long_batch(2000)   # tens of seconds of work on one core
    child = subprocess.Popen([sys.executable, "-c",
                              "import os, sys, time\n"
                              "print('ready', flush=True)\n"
                              "sys.stdin.readline()\n"
                              "time.sleep(float(sys.argv[2]))\n"
                              "t = time.monotonic()\n"
                              "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
                              "os.pwrite(fd, (1).to_bytes(4, 'little'), 0)\n"
                              "print(repr(t), flush=True)\n",
                              str(path), "0.2"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "ready\n"
        child.stdin.write("go\n")
        child.stdin.flush()
        t_call = time.monotonic()
        with pytest.raises(acc.AcceleratorAborted):
            acc.somm_six_integrals_batch(80 - 200j, K2, rho, h, cancel_flag=cell.ctypes.data)
        t_return = time.monotonic()
        t_set = float(child.communicate(timeout=30)[0])
    finally:
        child.kill()
        child.wait(30)
    assert int(cell[0]) == 1
    assert t_call < t_set < t_return, (t_call, t_set, t_return)
    # the whole batch would take seconds even on many cores; after the cell
    # is set only the nodes already running finish
    assert t_return - t_set < 4.5, t_return - t_set
