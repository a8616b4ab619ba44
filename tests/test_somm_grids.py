"""Above-ground remainder grids: the pair projection remainder_field_proj_batch
and the fused B-spline remainder block sommerfeld_remainder_bspline_Q."""
import re

import numpy as np
import pytest

from conftest import omp_threads, run_with_cell_set_during, same_for_thread_counts
from reference.assembly import bspline_basis
from reference.moments import gauss_01
from reference.offedge import polyline
from reference.somm_grids import Grid, block, projection, regions

K = 2.1      # wavenumber of the divided-out factor
GZ = 0.3     # ground plane
R1_MAX, R_BREAK, R_NEAR, TH_SPLIT = 4.0, 1.2, 2.6, 0.6
HALF_PI = np.pi / 2

# R1 and theta lattices per region: (r0, dr, n_r), (th0, dth, n_th).  Each
# covers its zone with a margin; the far zone (4, 5) exists with 6 tables.
LATTICES = [
    ((0.0, 0.1, 14), (0.0, 0.1, 8)),
    ((0.0, 0.12, 12), (0.5, 0.11, 11)),
    ((1.0, 0.15, 12), (-0.05, 0.1, 8)),
    ((1.0, 0.2, 10), (0.45, 0.12, 11)),
    ((2.4, 0.2, 10), (0.0, 0.1, 9)),
    ((2.4, 0.25, 8), (0.5, 0.15, 8)),
]
# With 4 tables the middle zone reaches r1_max.
LATTICES_4 = LATTICES[:2] + [((1.0, 0.25, 14), (-0.05, 0.1, 8)),
                             ((1.0, 0.3, 12), (0.45, 0.12, 11))]


def make_grid(values, n_tables, r_near=R_NEAR, r1_max=R1_MAX, lattices=None):
    """A grid of n_tables regions whose table g holds values(g, R1, theta)
    (a (4, n_r, n_th) array) on its lattice."""
    lat = lattices or (LATTICES if n_tables == 6 else LATTICES_4)
    vals, r0, dr, th0, dth = [], [], [], [], []
    for g in range(n_tables):
        (a, da, na), (b, db, nb) = lat[g]
        R, T = np.meshgrid(a + da * np.arange(na), b + db * np.arange(nb), indexing="ij")
        vals.append(np.ascontiguousarray(values(g, R, T), complex))
        r0.append(a), dr.append(da), th0.append(b), dth.append(db)
    return Grid(r1_max, R_BREAK, TH_SPLIT, r_near, np.array(r0), np.array(dr), np.array(th0),
                np.array(dth), vals)


def random_grid(n_tables, seed=0, **kw):
    rng = np.random.default_rng(seed)
    return make_grid(lambda g, R, T: rng.normal(size=(4,) + R.shape)
                     + 1j * rng.normal(size=(4,) + R.shape), n_tables, **kw)


def points(rng, n, z_lo=GZ - 0.2, z_hi=GZ + 1.5, span=1.5):
    p = rng.uniform(-span, span, (n, 3))
    p[:, 2] = rng.uniform(z_lo, z_hi, n)
    return p


def tangents(rng, n, vertical=0):
    t = rng.normal(size=(n, 3))
    t[:vertical] = [0.0, 0.0, 1.0]
    return t


def random_pairs(seed, M=40, S=30):
    """M observers and S sources with tangents, a few tangents vertical and a
    few points close to each other just above the plane (small R1)."""
    rng = np.random.default_rng(seed)
    obs, src = points(rng, M), points(rng, S)
    obs[-3:] = points(rng, 3, GZ, GZ + 0.05, 0.05)
    src[-3:] = points(rng, 3, GZ, GZ + 0.05, 0.05)
    return obs, tangents(rng, M, vertical=3), src, tangents(rng, S, vertical=3)


def proj(acc, grid, obs, t_obs, src, t_src, ground_z=GZ, k=K, **kw):
    return acc.remainder_field_proj_batch(obs, t_obs, src, t_src, ground_z, k, **grid.kwargs(),
                                          **kw)


def rel(a, b):
    return np.abs(a - b).max() / np.abs(b).max()


def image_geometry(obs, src, ground_z=GZ):
    """R1 and theta (clamped) of every pair, for checking the fixtures' coverage."""
    d = obs[:, None, :] - src[None, :, :]
    rho = np.hypot(d[..., 0], d[..., 1])
    hh = (obs[:, None, 2] - ground_z) + (src[None, :, 2] - ground_z)
    return np.hypot(rho, hh), np.clip(np.arctan2(hh, rho), 0, HALF_PI)


# ---------------------------------------------------------------------------
# Projection against the references


@pytest.mark.parametrize("n_tables", [4, 6])
def test_projection_matches_reference(acc, n_tables):
    grid = random_grid(n_tables, seed=n_tables)
    obs, t_obs, src, t_src = random_pairs(1)
    r1, theta = image_geometry(obs, src)
    # the fixture visits every region, clipped distances and points below the plane
    used = regions(grid, np.minimum(r1, R1_MAX), theta)
    assert set(np.unique(used)) == set(range(n_tables))
    assert (r1 > R1_MAX).any() and (theta == 0).any()
    out = proj(acc, grid, obs, t_obs, src, t_src)
    assert out.shape == (40, 30) and out.dtype == np.complex128 and out.flags.c_contiguous
    assert rel(out, projection(grid, GZ, K, obs, t_obs, src, t_src)) < 1e-13


def bicubic_coefficients(seed, n_tables):
    """Coefficients c[g, s, a, b] of R1^a theta^b, scaled so that no term dwarfs
    the others over the grid."""
    rng = np.random.default_rng(seed)
    c = rng.normal(size=(n_tables, 4, 4, 4)) + 1j * rng.normal(size=(n_tables, 4, 4, 4))
    return c / (2.0 ** np.arange(4))[:, None] / (1.0 + np.arange(4))[None, :]


def bicubic(c, R, T):
    return sum(c[..., a, b] * R ** a * T ** b for a in range(4) for b in range(4))


@pytest.mark.parametrize("n_tables", [4, 6])
def test_bicubic_tables_give_the_closed_form_everywhere(acc, n_tables):
    """The 4 x 4 stencil reproduces bicubics exactly, also where it clamps at
    a lattice end and extrapolates beyond it, and at clipped distances."""
    c = bicubic_coefficients(7, n_tables)
    # lattices shorter than their zones, so that lookups extrapolate on both sides
    lat = [((a + 2 * da, da, n - 4), (b + db, db, m - 2))
           for (a, da, n), (b, db, m) in (LATTICES if n_tables == 6 else LATTICES_4)]
    grid = make_grid(lambda g, R, T: bicubic(c[g][:, None, None], R, T), n_tables,
                     lattices=lat)

    def closed_form(grid_, r1c, theta):
        reg = regions(grid_, r1c, theta)
        return np.moveaxis(bicubic(np.moveaxis(c[reg], -3, 0), r1c, theta), 0, -1)

    obs, t_obs, src, t_src = random_pairs(2, 50, 40)
    r1, theta = image_geometry(obs, src)
    assert (r1 > R1_MAX).any() and (theta == 0).any() and (r1 < lat[0][0][0]).any()
    out = proj(acc, grid, obs, t_obs, src, t_src)
    assert rel(out, projection(grid, GZ, K, obs, t_obs, src, t_src, surf=closed_form)) < 1e-13


def test_swapping_observers_and_sources_transposes(acc):
    grid = random_grid(6, seed=3)
    A, tA, B, tB = random_pairs(4, 25, 35)
    AB = proj(acc, grid, A, tA, B, tB)
    BA = proj(acc, grid, B, tB, A, tA)
    assert rel(BA.T, AB) < 1e-14


def test_rotation_about_z_and_a_common_shift_change_nothing(acc):
    grid = random_grid(6, seed=5)
    obs, t_obs, src, t_src = random_pairs(6)
    base = proj(acc, grid, obs, t_obs, src, t_src)
    c, s = np.cos(0.7), np.sin(0.7)
    Rz = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    rot = proj(acc, grid, obs @ Rz.T, t_obs @ Rz.T, src @ Rz.T, t_src @ Rz.T)
    shift = np.array([0.4, -0.25, 0.5])
    moved = proj(acc, grid, obs + shift, t_obs, src + shift, t_src, ground_z=GZ + 0.5)
    assert rel(rot, base) < 1e-13
    assert rel(moved, base) < 1e-13


# ---------------------------------------------------------------------------
# Regions, clipping and frames, read off tables whose IzV surface is known:
# with vertical tangents on both sides the entry is IzV * exp(-jk R1)/R1.


def vertical_pair(r1, theta, h_src=0.1):
    """One observer and one source, vertical tangents, at image distance r1
    and elevation theta."""
    hh = r1 * np.sin(theta)
    obs = np.array([[r1 * np.cos(theta), 0.0, GZ + hh - h_src]])
    src = np.array([[0.0, 0.0, GZ + h_src]])
    up = np.array([[0.0, 0.0, 1.0]])
    return obs, up, src, up


def izv_grid(n_tables, izv, **kw):
    def values(g, R, T):
        v = np.full((4,) + R.shape, 0.0, complex)
        v[0], v[2], v[3] = 5.0, -7.0, 11.0   # never seen with vertical tangents
        v[1] = izv(g, R, T)
        return v

    return make_grid(values, n_tables, **kw)


def izv_read(acc, grid, r1, theta, **kw):
    """IzV as the projection looked it up for one vertical pair."""
    obs, up, src, _ = vertical_pair(r1, theta)
    r1_true = np.hypot(obs[0, 0], obs[0, 2] + src[0, 2] - 2 * GZ)
    out = proj(acc, grid, obs, up, src, up, **kw)
    return out[0, 0] * r1_true * np.exp(1j * K * r1_true)


REGION_CASES = [
    # n_tables, r_near, r1, theta, region
    (6, R_NEAR, 0.5, 0.3, 0), (6, R_NEAR, 0.5, 1.0, 1), (6, R_NEAR, 2.0, 0.3, 2),
    (6, R_NEAR, 2.0, 1.0, 3), (6, R_NEAR, 3.0, 0.3, 4), (6, R_NEAR, 3.0, 1.0, 5),
    (6, R_NEAR, 5.0, 0.3, 4),
    (4, R_NEAR, 3.0, 0.3, 2), (4, 0.0, 2.0, 0.3, 2), (4, 0.0, 3.0, 1.0, 3),
    (4, np.nan, 3.5, 0.2, 2), (4, 0.0, 0.5, 1.0, 1), (4, 0.0, 5.0, 1.2, 3),
]


@pytest.mark.parametrize("n_tables,r_near,r1,theta,region", REGION_CASES)
def test_regions(acc, n_tables, r_near, r1, theta, region):
    grid = izv_grid(n_tables, lambda g, R, T: np.full(R.shape, 1.0 + g), r_near=r_near)
    assert abs(izv_read(acc, grid, r1, theta) - (1.0 + region)) < 1e-12


@pytest.mark.parametrize("n_tables,x,region", [
    (6, R_BREAK, 0), (6, np.nextafter(R_BREAK, 9), 2), (6, R_NEAR, 2),
    (6, np.nextafter(R_NEAR, 9), 4), (4, np.nextafter(R_NEAR, 9), 2),
])
def test_zone_limits_belong_to_the_inner_zone(acc, n_tables, x, region):
    # both points on the plane: R1 = rho = x exactly, theta = 0
    grid = izv_grid(n_tables, lambda g, R, T: np.full(R.shape, 1.0 + g))
    obs, src, up = np.array([[x, 0.0, GZ]]), np.array([[0.0, 0.0, GZ]]), np.array([[0, 0, 1.0]])
    out = proj(acc, grid, obs, up, src, up)[0, 0]
    assert abs(out * x * np.exp(1j * K * x) - (1.0 + region)) < 1e-12


def test_four_tables_ignore_r_near(acc):
    obs, t_obs, src, t_src = random_pairs(8)
    outs = [proj(acc, random_grid(4, seed=9, r_near=r), obs, t_obs, src, t_src)
            for r in (R_NEAR, 0.0, -1.0, np.nan, 1e300)]
    for o in outs[1:]:
        assert np.array_equal(o, outs[0])


def test_distance_beyond_r1_max_is_looked_up_at_r1_max_and_divided_by_r1(acc):
    for n_tables in (4, 6):
        grid = izv_grid(n_tables, lambda g, R, T: R + 0.5 * T)
        for r1 in (4.5, 7.0, 30.0):
            assert abs(izv_read(acc, grid, r1, 0.2) - (R1_MAX + 0.1)) < 1e-12
        assert abs(izv_read(acc, grid, 3.9, 0.2) - (3.9 + 0.1)) < 1e-12


def test_points_below_the_plane_are_looked_up_at_theta_zero(acc):
    grid = izv_grid(6, lambda g, R, T: 2.0 + T + 0.1 * R)
    src = np.array([[0.0, 0.0, GZ - 0.4]])
    obs = np.array([[1.5, 0.5, GZ - 0.3]])
    up = np.array([[0.0, 0.0, 1.0]])
    r1 = np.hypot(np.hypot(1.5, 0.5), 0.7)
    out = proj(acc, grid, obs, up, src, up)[0, 0]
    assert abs(out * r1 * np.exp(1j * K * r1) - (2.0 + 0.1 * r1)) < 1e-12


def constant_grid(c):
    return make_grid(lambda g, R, T: np.broadcast_to(np.asarray(c)[:, None, None],
                                                     (4,) + R.shape), 6)


@pytest.mark.parametrize("t_src,u_hat", [
    ((0.6, -0.3, 0.74), None),        # tilted: the source's own horizontal direction
    ((0.0, 0.0, 1.0), (1.0, 0.0)),    # vertical: (1, 0)
    ((0.0, 1e-13, 1.0), (1.0, 0.0)),  # horizontal length <= 1e-12 counts as vertical
    ((-2.0, 0.5, 0.0), None),         # horizontal
])
@pytest.mark.parametrize("offset", [0.0, 1e-13])
def test_frame_of_a_source_directly_below_the_observer(acc, t_src, u_hat, offset):
    """rho <= r1_max * 1e-12: rho-hat is the source tangent's horizontal
    direction, so cos(phi) = 1 and sin(phi) = 0."""
    c = np.array([0.3 + 0.2j, -1.1 + 0.4j, 0.7 - 0.9j, 2.0 + 0.5j])
    grid = constant_grid(c)
    ts = np.array([t_src])
    th = np.hypot(ts[0, 0], ts[0, 1])
    u = np.array(u_hat) if u_hat is not None else ts[0, :2] / th
    to = np.array([[0.2, -0.5, 0.8]])
    src = np.array([[0.1, 0.2, GZ + 0.25]])
    obs = src + [offset, 0.0, 0.6]
    r1 = 0.6 + 2 * 0.25
    g = np.exp(-1j * K * r1) / r1
    tz = ts[0, 2]
    expected = g * ((c[0] * tz + c[2] * th) * (to[0, :2] @ u) + (c[1] * tz - c[0] * th) * to[0, 2])
    out = proj(acc, grid, obs, to, src, ts)[0, 0]
    assert abs(out - expected) < 1e-14 * abs(expected) + 1e-15


# ---------------------------------------------------------------------------
# Hostile inputs: no crash, no read outside a table; non-finite lookups give
# non-finite entries and leave the other entries alone.


def test_nan_points_spoil_only_their_own_entries(acc):
    grid = random_grid(6, seed=10)
    obs, t_obs, src, t_src = random_pairs(11, 12, 10)
    base = proj(acc, grid, obs, t_obs, src, t_src)
    obs2, src2 = obs.copy(), src.copy()
    obs2[3, 1] = np.nan
    src2[5, 2] = np.nan
    out = proj(acc, grid, obs2, t_obs, src2, t_src)
    bad = np.zeros(base.shape, bool)
    bad[3, :] = bad[:, 5] = True
    assert np.isnan(out[bad]).all()
    assert np.array_equal(out[~bad], base[~bad])


@pytest.mark.parametrize("change", [
    dict(dr=0.0), dict(dth=0.0), dict(dr=1e-300), dict(dth=-1e-300), dict(r0=np.inf),
    dict(th0=np.nan), dict(r1_max=np.nan), dict(r_break=np.nan), dict(th_split=np.nan),
    dict(r_near=np.nan), dict(r1_max=np.inf), dict(r1_max=-1.0), dict(points=1e300),
    dict(points=np.inf),
])
@pytest.mark.parametrize("n_tables", [4, 6])
def test_hostile_grids_and_points_do_not_crash(acc, change, n_tables):
    grid = random_grid(n_tables, seed=12)
    obs, t_obs, src, t_src = random_pairs(13, 15, 12)
    for key, v in change.items():
        if key == "points":
            obs[::2] *= v
        elif key in ("dr", "dth", "r0", "th0"):
            getattr(grid, key)[:] = v
        else:
            setattr(grid, key, v)
    out = proj(acc, grid, obs, t_obs, src, t_src)
    assert out.shape == (15, 12)


# ---------------------------------------------------------------------------
# Edge sizes, threads, cancellation


def test_empty_projections(acc):
    grid = random_grid(4)
    obs, t_obs, src, t_src = random_pairs(14, 5, 4)
    assert proj(acc, grid, obs[:0], t_obs[:0], src, t_src).shape == (0, 4)
    assert proj(acc, grid, obs, t_obs, src[:0], t_src[:0]).shape == (5, 0)


def test_projection_does_not_depend_on_thread_count(acc):
    grid = random_grid(6, seed=15)
    obs, t_obs, src, t_src = random_pairs(16, 97, 31)
    one, three, every = same_for_thread_counts(lambda: proj(acc, grid, obs, t_obs, src, t_src),
                                               counts=(1, 3, None))
    assert np.array_equal(one, three) and np.array_equal(one, every)


def test_projection_cell_set_before_the_call_aborts(acc, cancel_cell):
    grid = random_grid(4)
    obs, t_obs, src, t_src = random_pairs(17, 5, 4)
    cancel_cell.set(1)
    with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
        proj(acc, grid, obs, t_obs, src, t_src, cancel_flag=cancel_cell.address)
    # no row, no poll; argument errors come first
    assert proj(acc, grid, obs[:0], t_obs[:0], src, t_src,
                cancel_flag=cancel_cell.address).shape == (0, 4)
    with pytest.raises(RuntimeError, match="matching length"):
        proj(acc, grid, obs, t_obs[1:], src, t_src, cancel_flag=cancel_cell.address)
    cancel_cell.clear()
    assert np.array_equal(proj(acc, grid, obs, t_obs, src, t_src, cancel_flag=cancel_cell.address),
                          proj(acc, grid, obs, t_obs, src, t_src))


def test_projection_cancelled_during_the_call(acc, cancel_cell):
    grid = random_grid(6)
    obs, t_obs, src, t_src = random_pairs(18, 2000, 1000)
    with omp_threads(1):
        run = run_with_cell_set_during(
            lambda: proj(acc, grid, obs, t_obs, src, t_src, cancel_flag=cancel_cell.address),
            cancel_cell, delay=0.02)
    assert isinstance(run.exc, acc.AcceleratorAborted), run
    assert run.set_during_the_call, run


# ---------------------------------------------------------------------------
# Projection: checks and messages, in order


def _rank(r, e):
    return f"^array has incorrect number of dimensions: {r}; expected {e}$"


SHAPE3 = r"^obs/src/tangent arrays must have shape \(\*, 3\)$"
MATCH = "^points and tangents must have matching length$"
N_TABLES = "^expected 4 or 6 region value tables$"
TABLE = r"^region values must have shape \(4, n_r, n_th\)$"
LATTICE = "^region lattice arrays shorter than the table list$"
EXTENT = "^region values need n_r >= 4 and n_th >= 4$"


def _set(**kw):
    def f(a):
        for k_, v in kw.items():
            a[k_] = v(a) if callable(v) else v
    return f


def _table(g, shape):
    """Replace table g of reg_vals by zeros of the given shape."""
    def f(a):
        vals = list(a["reg_vals"])
        vals[g] = np.zeros(shape, complex)
        return vals
    return f


GRID_CASES = [
    ("reg_dth rank before reg_th0", _set(reg_dth=np.ones((6, 1)), reg_th0=np.float64(1.0)),
     ValueError, _rank(2, 1)),
    ("reg_th0 rank before reg_dr", _set(reg_th0=np.float64(1.0), reg_dr=np.ones((1, 6))),
     ValueError, _rank(0, 1)),
    ("reg_dr rank before reg_r0", _set(reg_dr=np.ones((1, 6)), reg_r0=np.ones((1, 1, 6))),
     ValueError, _rank(2, 1)),
    ("reg_r0 rank before the tables", _set(reg_r0=np.ones((1, 1, 6)), reg_vals=[]),
     ValueError, _rank(3, 1)),
    ("five tables, before their shapes", _set(reg_vals=lambda a: a["reg_vals"][:4] + [
        np.zeros((3, 2))]), RuntimeError, N_TABLES),
    ("no table", _set(reg_vals=[]), RuntimeError, N_TABLES),
    ("seven tables", _set(reg_vals=lambda a: a["reg_vals"] + a["reg_vals"][:1]), RuntimeError,
     N_TABLES),
    ("a 2-D table", _set(reg_vals=_table(2, (4, 5))), ValueError, _rank(2, 3)),
    ("a (3, n_r, n_th) table before a later 2-D one",
     _set(reg_vals=lambda a: _table(4, (4, 5))({"reg_vals": _table(1, (3, 5, 5))(a)})),
     RuntimeError, TABLE),
    ("a 2-D table before a later (3, n_r, n_th) one",
     _set(reg_vals=lambda a: _table(4, (3, 5, 5))({"reg_vals": _table(1, (4, 5))(a)})),
     ValueError, _rank(2, 3)),
    ("table shape before the short lattice", _set(reg_vals=_table(5, (5, 4, 4)),
                                                  reg_r0=np.zeros(5)), RuntimeError, TABLE),
    ("reg_r0 short", _set(reg_r0=np.zeros(5)), RuntimeError, LATTICE),
    ("reg_dth short", _set(reg_dth=np.ones(4)), RuntimeError, LATTICE),
    ("short lattice before a small table", _set(reg_th0=np.ones(5),
                                                reg_vals=_table(0, (4, 3, 8))),
     RuntimeError, LATTICE),
    ("n_r = 3", _set(reg_vals=_table(3, (4, 3, 8))), RuntimeError, EXTENT),
    ("n_th = 3", _set(reg_vals=_table(5, (4, 8, 3))), RuntimeError, EXTENT),
    ("an empty table", _set(reg_vals=_table(0, (4, 0, 0))), RuntimeError, EXTENT),
]

PROJ_CASES = [
    ("obs rank before t_obs", _set(obs=np.ones(3), t_obs=np.ones((1, 1, 1))), ValueError,
     _rank(1, 2)),
    ("t_obs rank before src", _set(t_obs=np.ones((1, 1, 1)), src=np.ones(3)), ValueError,
     _rank(3, 2)),
    ("src rank before t_src", _set(src=np.ones(3), t_src=np.ones((2, 2, 2, 2))), ValueError,
     _rank(1, 2)),
    ("t_src rank before the columns", _set(t_src=np.ones((2, 2, 2, 2)),
                                           obs=lambda a: a["obs"][:, :2]), ValueError,
     _rank(4, 2)),
    ("obs columns before the lengths", _set(obs=lambda a: a["obs"][:, :2],
                                            t_obs=lambda a: a["t_obs"][1:]), RuntimeError, SHAPE3),
    ("t_src columns", _set(t_src=lambda a: np.hstack([a["t_src"], a["t_src"]])), RuntimeError,
     SHAPE3),
    ("t_obs one row short, before the grid", _set(t_obs=lambda a: a["t_obs"][1:],
                                                  reg_dth=np.ones((6, 1))), RuntimeError, MATCH),
    ("src one row long", _set(src=lambda a: np.vstack([a["src"], a["src"][:1]])), RuntimeError,
     MATCH),
] + GRID_CASES


def proj_args():
    obs, t_obs, src, t_src = random_pairs(19, 4, 3)
    return dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=GZ, k=K,
                **random_grid(6).kwargs())


@pytest.mark.parametrize("case", PROJ_CASES, ids=[c[0] for c in PROJ_CASES])
def test_projection_validation(acc, case):
    _, mutate, exc, msg = case
    a = proj_args()
    mutate(a)
    with pytest.raises(exc) as info:
        acc.remainder_field_proj_batch(**a)
    assert re.search(msg, str(info.value)), str(info.value)


# ---------------------------------------------------------------------------
# Fused block: fixtures


def wire_side(n_seg, d1, q, origin, dirs, seed):
    """Segments of a bent wire above the ground, their q Gauss nodes, the
    weight tables W[p, i, qi] = w_qi h_i u_qi^p (u the arc length from the
    segment's first end point), tangents and the degree d1 - 1 B-splines."""
    segl, segr, tan = polyline(n_seg, origin, dirs, seed)
    h = np.linalg.norm(segr - segl, axis=1)
    t, w = gauss_01(q)
    nodes = segl[:, None, :] + t[None, :, None] * (segr - segl)[:, None, :]
    u = t[None, :] * h[:, None]
    W = np.stack([w[None, :] * h[:, None] * u ** p for p in range(d1)])
    supp, polys = bspline_basis(segl, segr, d1 - 1)
    return dict(nodes=nodes, tang=tan, W=W, loc=supp, poly=polys)


def block_args(d1=3, q=4, nsI=7, nsJ=6, n_tables=6, seed=0):
    I = wire_side(nsI, d1, q, [0.0, 0.0, GZ + 0.3], [(1, 0, 0.1), (1, 1, 0.4), (0.2, 0.3, 1)],
                  seed + 1)
    J = wire_side(nsJ, d1, q, [0.5, -0.6, GZ + 0.2], [(0, 1, 0), (1, 0.5, -0.3), (1, 0, 0.2)],
                  seed + 2)
    grid = random_grid(n_tables, seed=seed + 3)
    return dict(obs_nodes=I["nodes"], obs_tang=I["tang"], W_obs=I["W"], src_nodes=J["nodes"],
                src_tang=J["tang"], W_src=J["W"], loc_I=I["loc"], pI=I["poly"], loc_J=J["loc"],
                pJ=J["poly"], ground_z=GZ, k=K, **grid.kwargs()), grid


def ref_block(a, grid):
    return block(grid, a["ground_z"], a["k"], a["obs_nodes"], a["obs_tang"], a["W_obs"],
                 a["src_nodes"], a["src_tang"], a["W_src"], a["loc_I"], a["pI"], a["loc_J"],
                 a["pJ"])


def row_bytes(a):
    return a["W_obs"].shape[0] ** 2 * a["src_nodes"].shape[0] * 16


# ---------------------------------------------------------------------------
# Fused block against brute force


@pytest.mark.parametrize("d1,q,nsI,nsJ,n_tables", [
    (3, 4, 7, 6, 6), (2, 3, 5, 8, 4), (1, 1, 4, 3, 6), (3, 2, 3, 3, 4), (2, 5, 2, 6, 6),
])
def test_block_matches_brute_force(acc, d1, q, nsI, nsJ, n_tables):
    a, grid = block_args(d1, q, nsI, nsJ, n_tables, seed=d1 + q)
    Q = acc.sommerfeld_remainder_bspline_Q(**a)
    assert Q.shape == (nsI - d1 + 1, nsJ - d1 + 1) and Q.dtype == np.complex128
    assert rel(Q, ref_block(a, grid)) < 1e-13


def test_block_is_bitwise_independent_of_the_band_budget(acc):
    a, grid = block_args(3, 3, 9, 7)
    rb = row_bytes(a)
    budgets = [0, 1, rb, 2 * rb, 3 * rb - 1, 4 * rb + 5, 2 ** 40]
    Qs = [acc.sommerfeld_remainder_bspline_Q(**a, max_jf_bytes=b) for b in budgets]
    for Q in Qs[1:]:
        assert np.array_equal(Q, Qs[0])
    assert rel(Qs[0], ref_block(a, grid)) < 1e-13


def test_block_with_wings_in_any_order_and_segment(acc):
    """Wings listed against the segment order, several bases on one segment,
    segments shared by bases in different bands: every band budget gives the
    brute-force block."""
    a, grid = block_args(3, 3, 8, 6, seed=4)
    rng = np.random.default_rng(5)
    nI = 9
    a["loc_I"] = rng.integers(0, 8, (nI, 3))
    a["loc_I"][0] = [6, 1, 3]
    a["pI"] = rng.normal(size=(nI, 3, 3))
    a["loc_J"] = a["loc_J"][:, ::-1].copy()
    expected = ref_block(a, grid)
    for b in (0, 1, 2 * row_bytes(a) + 1):
        assert rel(acc.sommerfeld_remainder_bspline_Q(**a, max_jf_bytes=b), expected) < 1e-13


def test_block_wings_outside_the_observer_segments_add_nothing(acc):
    a, grid = block_args(3, 2, 6, 5, seed=6)
    loc = a["loc_I"].copy()
    loc[0, 1] = -1
    loc[1, 0] = 6
    loc[2, :] = [-1, 2 ** 40, -(2 ** 62)]
    a["loc_I"] = loc
    for b in (0, 1):
        Q = acc.sommerfeld_remainder_bspline_Q(**a, max_jf_bytes=b)
        assert rel(Q, ref_block(a, grid)) < 1e-13
        assert np.array_equal(Q[2], np.zeros(Q.shape[1]))


def test_symmetric_dense_block(acc):
    a, _ = block_args(3, 4, 8, 8)
    a.update(src_nodes=a["obs_nodes"], src_tang=a["obs_tang"], W_src=a["W_obs"],
             loc_J=a["loc_I"], pJ=a["pI"])
    Q = acc.sommerfeld_remainder_bspline_Q(**a)
    assert rel(Q.T, Q) < 1e-13


def test_block_edge_sizes(acc, cancel_cell):
    a, _ = block_args(3, 3, 5, 4)
    nI, nJ = len(a["loc_I"]), len(a["loc_J"])
    # no observer segment: no band runs, nothing is polled, Q is zero
    e = dict(a, obs_nodes=np.zeros((0, 3, 3)), obs_tang=np.zeros((0, 3)),
             W_obs=np.zeros((3, 0, 3)), loc_I=np.full((nI, 3), -1))
    cancel_cell.set(1)
    for flag in (0, cancel_cell.address):
        Q = acc.sommerfeld_remainder_bspline_Q(**e, cancel_flag=flag)
        assert Q.shape == (nI, nJ) and not Q.any()
    cancel_cell.clear()
    # no basis on one side
    assert acc.sommerfeld_remainder_bspline_Q(**dict(
        a, loc_I=np.zeros((0, 3), np.int64), pI=np.zeros((0, 3, 3)))).shape == (0, nJ)
    assert acc.sommerfeld_remainder_bspline_Q(**dict(
        a, loc_J=np.zeros((0, 3), np.int64), pJ=np.zeros((0, 3, 3)))).shape == (nI, 0)
    # no source segment: every moment is zero
    Q = acc.sommerfeld_remainder_bspline_Q(**dict(
        a, src_nodes=np.zeros((0, 3, 3)), src_tang=np.zeros((0, 3)), W_src=np.zeros((3, 0, 3)),
        loc_J=np.zeros((0, 3), np.int64), pJ=np.zeros((0, 3, 3))))
    assert Q.shape == (nI, 0)
    # no node per segment: every moment is zero
    Q = acc.sommerfeld_remainder_bspline_Q(**dict(
        a, obs_nodes=np.zeros((5, 0, 3)), src_nodes=np.zeros((4, 0, 3)),
        W_obs=np.zeros((3, 5, 0)), W_src=np.zeros((3, 4, 0))))
    assert Q.shape == (nI, nJ) and not Q.any()
    # longer coefficient tables than bases are accepted; the extra rows are unused
    longer = dict(a, pI=np.vstack([a["pI"], np.full((2, 3, 3), np.nan)]),
                  pJ=np.vstack([a["pJ"], np.full((1, 3, 3), np.nan)]))
    assert np.array_equal(acc.sommerfeld_remainder_bspline_Q(**longer),
                          acc.sommerfeld_remainder_bspline_Q(**a))


def test_block_does_not_depend_on_thread_count(acc):
    a, _ = block_args(3, 4, 12, 10)
    for b in (0, row_bytes(a) * 3):
        one, three, every = same_for_thread_counts(
            lambda: acc.sommerfeld_remainder_bspline_Q(**a, max_jf_bytes=b), counts=(1, 3, None))
        assert np.array_equal(one, three) and np.array_equal(one, every)


def test_block_cell_set_before_the_call_aborts(acc, cancel_cell):
    a, _ = block_args(2, 2, 4, 4)
    cancel_cell.set(1)
    for b in (0, 1):
        with pytest.raises(acc.AcceleratorAborted, match="^accelerator solve aborted$"):
            acc.sommerfeld_remainder_bspline_Q(**a, cancel_flag=cancel_cell.address,
                                               max_jf_bytes=b)
    with pytest.raises(RuntimeError, match="loc/polys"):
        acc.sommerfeld_remainder_bspline_Q(**dict(a, pJ=np.zeros((3, 2, 3))),
                                           cancel_flag=cancel_cell.address)


@pytest.mark.parametrize("budget", [0, 1])
def test_block_cancelled_during_the_call(acc, cancel_cell, budget):
    a, _ = block_args(3, 4, 300, 300)
    with omp_threads(1):
        run = run_with_cell_set_during(
            lambda: acc.sommerfeld_remainder_bspline_Q(**a, cancel_flag=cancel_cell.address,
                                                       max_jf_bytes=budget),
            cancel_cell, delay=0.02)
    assert isinstance(run.exc, acc.AcceleratorAborted), run
    assert run.set_during_the_call, run


# ---------------------------------------------------------------------------
# Fused block: checks and messages, in order

NODES = r"^obs/src nodes must be \(n_seg, q, 3\), same q$"
WEIGHTS = "^W_obs/W_src inconsistent with nodes/degree$"
DEGREE = "^loc/polys inconsistent with degree$"
TANGS = r"^obs/src tangents must be \(n_seg, 3\)$"
ROWS = "^pI/pJ need one row per basis$"
LOC_J = r"^loc_J entries must lie in \[0, nsJ\)$"
TOO_BIG = r"^array is too big; `arr.size \* arr.dtype.itemsize` is larger than the maximum"


def _huge_degree(d1, nsJ):
    """Empty weight tables and bases with a huge first axis: every check
    passes, and one observer segment's moments would take d1^2 * nsJ * 16
    bytes."""
    def f(a):
        a.update(obs_nodes=np.zeros((1, 0, 3)), obs_tang=np.zeros((1, 3)),
                 W_obs=np.zeros((d1, 1, 0)), src_nodes=np.zeros((nsJ, 0, 3)),
                 src_tang=np.zeros((nsJ, 3)), W_src=np.zeros((d1, nsJ, 0)),
                 loc_I=np.zeros((0, d1), np.int64), pI=np.zeros((0, d1, d1)),
                 loc_J=np.zeros((0, d1), np.int64), pJ=np.zeros((0, d1, d1)))
    return f


BLOCK_CASES = [
    ("obs_nodes rank before obs_tang", _set(obs_nodes=np.ones((4, 3)), obs_tang=np.ones(3)),
     ValueError, _rank(2, 3)),
    ("obs_tang rank before W_obs", _set(obs_tang=np.ones(3), W_obs=np.ones((2, 2))), ValueError,
     _rank(1, 2)),
    ("W_obs rank before src_nodes", _set(W_obs=np.ones((2, 2)), src_nodes=np.ones(2)),
     ValueError, _rank(2, 3)),
    ("src_nodes rank before src_tang", _set(src_nodes=np.ones(2), src_tang=np.ones((1, 1, 1))),
     ValueError, _rank(1, 3)),
    ("src_tang rank before W_src", _set(src_tang=np.ones((1, 1, 1)), W_src=np.ones(1)),
     ValueError, _rank(3, 2)),
    ("W_src rank before loc_I", _set(W_src=np.ones(1), loc_I=np.ones(1, np.int64)), ValueError,
     _rank(1, 3)),
    ("loc_I rank before loc_J", _set(loc_I=np.ones(1, np.int64),
                                     loc_J=np.ones((1, 1, 1), np.int64)), ValueError,
     _rank(1, 2)),
    ("loc_J rank before pI", _set(loc_J=np.ones((1, 1, 1), np.int64), pI=np.ones((2, 2))),
     ValueError, _rank(3, 2)),
    ("pI rank before pJ", _set(pI=np.ones((2, 2)), pJ=np.ones(2)), ValueError, _rank(2, 3)),
    ("pJ rank before the nodes", _set(pJ=np.ones(2), obs_nodes=np.ones((5, 4, 2))),
     ValueError, _rank(1, 3)),
    ("obs nodes not 3-D points", _set(obs_nodes=lambda a: a["obs_nodes"][:, :, :2],
                                      W_obs=np.ones((1, 1, 1))), RuntimeError, NODES),
    ("src nodes with another q", _set(src_nodes=lambda a: a["src_nodes"][:, :3]),
     RuntimeError, NODES),
    ("src nodes not 3-D points", _set(src_nodes=np.ones((6, 4, 4))), RuntimeError, NODES),
    ("W_obs segments, before the degree", _set(W_obs=lambda a: a["W_obs"][:, 1:],
                                               loc_I=np.ones((1, 1), np.int64)),
     RuntimeError, WEIGHTS),
    ("W_obs nodes", _set(W_obs=lambda a: a["W_obs"][:, :, 1:]), RuntimeError, WEIGHTS),
    ("W_src segments", _set(W_src=lambda a: a["W_src"][:, 1:]), RuntimeError, WEIGHTS),
    ("W_src nodes", _set(W_src=lambda a: a["W_src"][:, :, :2]), RuntimeError, WEIGHTS),
    ("W_src degree", _set(W_src=lambda a: a["W_src"][:2]), RuntimeError, WEIGHTS),
    ("W_obs of degree 1 with loc_I of degree 2",
     _set(W_obs=lambda a: a["W_obs"][:2], W_src=lambda a: a["W_src"][:2]), RuntimeError,
     DEGREE),
    ("loc_J wings", _set(loc_J=lambda a: a["loc_J"][:, :2]), RuntimeError, DEGREE),
    ("pI wings", _set(pI=lambda a: a["pI"][:, :2]), RuntimeError, DEGREE),
    ("pJ powers, before the grid", _set(pJ=lambda a: a["pJ"][:, :, :2],
                                        reg_vals=[]), RuntimeError, DEGREE),
    ("degree before the lattice ranks", _set(pI=lambda a: a["pI"][:, :2],
                                             reg_dth=np.ones((6, 1))), RuntimeError, DEGREE),
] + GRID_CASES + [
    ("grid before the tangents", _set(obs_tang=lambda a: a["obs_tang"][1:], reg_vals=[]),
     RuntimeError, N_TABLES),
    ("obs_tang one row short", _set(obs_tang=lambda a: a["obs_tang"][1:]), RuntimeError, TANGS),
    ("obs_tang columns", _set(obs_tang=lambda a: a["obs_tang"][:, :2]), RuntimeError, TANGS),
    ("src_tang one row long", _set(src_tang=lambda a: np.vstack([a["src_tang"]] * 2)),
     RuntimeError, TANGS),
    ("src_tang columns, before the rows", _set(src_tang=np.ones((6, 4)),
                                               pI=lambda a: a["pI"][:1]), RuntimeError, TANGS),
    ("pI one row short", _set(pI=lambda a: a["pI"][1:]), RuntimeError, ROWS),
    ("pJ without rows, before loc_J", _set(pJ=np.zeros((0, 3, 3)), loc_J=lambda a: a["loc_J"] + 9),
     RuntimeError, ROWS),
    ("loc_J past the source segments", _set(loc_J=lambda a: np.where(a["loc_J"] == 5, 6,
                                                                     a["loc_J"])),
     RuntimeError, LOC_J),
    ("loc_J negative", _set(loc_J=lambda a: a["loc_J"] - 1), RuntimeError, LOC_J),
    ("loc_J huge", _set(loc_J=lambda a: a["loc_J"] + 2 ** 62), RuntimeError, LOC_J),
    ("a moment slab beyond any size", _huge_degree(2 ** 28, 2 ** 10), ValueError, TOO_BIG),
    ("a moment slab beyond memory", _huge_degree(2 ** 28, 1), MemoryError, ""),
]


@pytest.mark.parametrize("case", BLOCK_CASES, ids=[c[0] for c in BLOCK_CASES])
def test_block_validation(acc, case):
    _, mutate, exc, msg = case
    a, _ = block_args(3, 4, 7, 6)
    mutate(a)
    with pytest.raises(exc) as info:
        acc.sommerfeld_remainder_bspline_Q(**a)
    assert re.search(msg, str(info.value)), str(info.value)


def test_block_valid_edge_arguments_pass(acc):
    a, grid = block_args(3, 4, 7, 6)
    # the last source segment may be used; loc_I entries are never checked
    a["loc_J"] = np.full_like(a["loc_J"], 5)
    a["loc_I"] = np.full_like(a["loc_I"], -7)
    Q = acc.sommerfeld_remainder_bspline_Q(**a)
    assert not Q.any()


# ---------------------------------------------------------------------------
# Bindings

PROJ_KEYWORDS = ["obs", "t_obs", "src", "t_src", "ground_z", "k", "r1_max", "r_break",
                 "th_split", "r_near", "reg_r0", "reg_dr", "reg_th0", "reg_dth", "reg_vals",
                 "cancel_flag"]
BLOCK_KEYWORDS = ["obs_nodes", "obs_tang", "W_obs", "src_nodes", "src_tang", "W_src", "loc_I",
                  "pI", "loc_J", "pJ", "ground_z", "k", "r1_max", "r_break", "th_split",
                  "r_near", "reg_r0", "reg_dr", "reg_th0", "reg_dth", "reg_vals", "cancel_flag",
                  "max_jf_bytes"]


@pytest.mark.parametrize("name,keywords,phrases", [
    ("remainder_field_proj_batch", PROJ_KEYWORDS, ["4 x 4 Lagrange", "(M, S) complex"]),
    ("sommerfeld_remainder_bspline_Q", BLOCK_KEYWORDS, ["max_jf_bytes", "64 MiB", "exact"]),
])
def test_signatures(acc, name, keywords, phrases):
    doc = getattr(acc, name).__doc__
    sig = doc.split("\n")[0]
    assert sig.startswith(name + "(")
    assert re.findall(r"(\w+): ", sig) == keywords
    assert "cancel_flag: typing.SupportsInt | typing.SupportsIndex = 0" in sig
    assert "-> numpy.typing.NDArray[numpy.complex128]" in sig
    assert all(p in doc for p in phrases)


def test_block_binding(acc, cancel_cell):
    a, _ = block_args(2, 2, 4, 4)
    f = acc.sommerfeld_remainder_bspline_Q
    Q = f(**a)
    # max_jf_bytes by keyword without cancel_flag, by position only after it
    assert np.array_equal(f(**a, max_jf_bytes=1), Q)
    assert np.array_equal(f(*a.values(), 0, 1), Q)
    assert np.array_equal(f(*a.values(), cancel_flag=0), Q)
    for bad in (dict(max_jf_bytes=2.5), dict(max_jf_bytes=-1), dict(cancel_flag=-1),
                dict(cancel_flag=1.0), dict(max_jf_bytes=2 ** 64)):
        with pytest.raises(TypeError):
            f(**a, **bad)
    # a float array for loc_I is converted; so is an integer array of points
    assert np.array_equal(f(**dict(a, loc_I=a["loc_I"].astype(float))), Q)
    b = dict(a, obs_nodes=np.round(a["obs_nodes"] * 8), src_nodes=np.round(a["src_nodes"] * 8))
    assert np.array_equal(f(**dict(b, obs_nodes=b["obs_nodes"].astype(int))), f(**b))


def test_projection_binding(acc):
    a = proj_args()
    f = acc.remainder_field_proj_batch
    out = f(**a)
    assert np.array_equal(f(*a.values()), out)
    assert np.array_equal(f(*a.values(), 0), out)
    with pytest.raises(TypeError):
        f(**a, cancel_flag=-1)
    # any sequence of tables, converted to complex128 C-contiguous arrays
    tables = tuple(np.asfortranarray(v) for v in a["reg_vals"])
    assert np.array_equal(f(**dict(a, reg_vals=tables)), out)
    real = [v.real.copy() for v in a["reg_vals"]]
    assert np.array_equal(f(**dict(a, reg_vals=real)),
                          f(**dict(a, reg_vals=[v + 0j for v in real])))
    for bad in (5.0, "tables", None):
        with pytest.raises(TypeError):
            f(**dict(a, reg_vals=bad))
    ints = dict(a, obs=np.round(a["obs"] * 4))
    assert np.array_equal(f(**dict(ints, obs=ints["obs"].astype(np.int64))), f(**ints))
