"""Below-ground and transmitted grid projections: remainder_field_proj_batch_below
and transmitted_field_proj_batch, with the extremes of their query geometry."""
import re

import numpy as np
import pytest

from conftest import same_for_thread_counts
from reference.qv568_proj import (HALF_PI, TGrid, below_extremes, below_geometry,
                                  below_projection, regions_below, transmitted_geometry,
                                  transmitted_projection)
from test_somm_grids import (GRID_CASES, GZ, LATTICES, LATTICES_4, MATCH, PROJ_CASES, R1_MAX,
                             R_NEAR, _rank, _set, bicubic, bicubic_coefficients, constant_grid,
                             izv_grid, make_grid, random_grid, random_pairs, rel, tangents)

K_P = 2.1          # free-space wavenumber
K_M = 4.7 - 0.9j   # in-medium wavenumber
TH_MIN = 0.08      # lower clamp of the below-ground lookup angle


def tuple_of(res, n_floats):
    """The result tuple's table and its extremes, checked for layout."""
    assert isinstance(res, tuple) and len(res) == 1 + n_floats
    out, *ext = res
    assert isinstance(out, np.ndarray) and out.dtype == np.complex128 and out.flags.c_contiguous
    assert all(type(x) is float for x in ext)
    return out, ext


# ---------------------------------------------------------------------------
# Below ground: fixtures


def mirrored(points):
    """Points mirrored in the ground plane."""
    return points * [1.0, 1.0, -1.0] + [0.0, 0.0, 2 * GZ]


def below_pairs(seed, M=40, S=30):
    """The above-ground tests' pairs mirrored in the plane: M observers and S
    sources at depths up to 1.5 (a few up to 0.2 above the plane), a few
    close to each other just below it (small R1), a few vertical tangents."""
    obs, t_obs, src, t_src = random_pairs(seed, M, S)
    return mirrored(obs), t_obs, mirrored(src), t_src


def below(acc, grid, obs, t_obs, src, t_src, ground_z=GZ, k_p=K_P, k_m=K_M, th_min=TH_MIN):
    return tuple_of(acc.remainder_field_proj_batch_below(obs, t_obs, src, t_src, ground_z, k_p,
                                                         k_m, th_min, **grid.kwargs()), 3)


def lookup_geometry(obs, src, th_min=TH_MIN):
    """Unclipped R1, raw angle and the lookup angle of every pair."""
    _, _, _, r1, th = below_geometry(GZ, obs[:, None, :], src[None, :, :])
    return r1, th, np.where(th < th_min, th_min, np.minimum(th, HALF_PI))


# ---------------------------------------------------------------------------
# Below ground against the references


@pytest.mark.parametrize("n_tables", [4, 6])
def test_below_matches_reference(acc, n_tables):
    grid = random_grid(n_tables, seed=20 + n_tables)
    obs, t_obs, src, t_src = below_pairs(21)
    r1, th, theta = lookup_geometry(obs, src)
    # every region, clipped distances, raw angles below th_min and below 0
    assert set(np.unique(regions_below(grid, np.minimum(r1, R1_MAX), theta))) == set(
        range(n_tables))
    assert (r1 > R1_MAX).any() and (th < 0).any() and ((th > 0) & (th < TH_MIN)).any()
    out, ext = below(acc, grid, obs, t_obs, src, t_src)
    expected, *ext_ref = below_projection(grid, GZ, K_P, K_M, TH_MIN, obs, t_obs, src, t_src)
    assert out.shape == (40, 30)
    assert rel(out, expected) < 1e-12
    assert ext == ext_ref


@pytest.mark.parametrize("n_tables,r_near,th_min", [
    (6, R_NEAR, TH_MIN), (4, R_NEAR, TH_MIN), (4, 0.0, 0.0), (6, R_NEAR, -0.3),
])
def test_below_bicubic_tables_give_the_closed_form_everywhere(acc, n_tables, r_near, th_min):
    """Each region and surface holds its own bicubic in (R1, theta): the
    stencil reproduces it exactly, also where it clamps at a lattice end and
    extrapolates beyond it, and at clipped distances and clamped angles."""
    c = bicubic_coefficients(30 + n_tables, n_tables)
    # lattices shorter than their zones, so that lookups extrapolate on both sides
    lat = [((a + 2 * da, da, n - 4), (b + db, db, m - 2))
           for (a, da, n), (b, db, m) in (LATTICES if n_tables == 6 else LATTICES_4)]
    grid = make_grid(lambda g, R, T: bicubic(c[g][:, None, None], R, T), n_tables,
                     r_near=r_near, lattices=lat)

    def closed_form(grid_, r1c, theta):
        reg = regions_below(grid_, r1c, theta)
        return np.moveaxis(bicubic(np.moveaxis(c[reg], -3, 0), r1c, theta), 0, -1)

    obs, t_obs, src, t_src = below_pairs(31, 50, 40)
    r1, th, theta = lookup_geometry(obs, src, th_min)
    assert (r1 > R1_MAX).any() and (r1 < lat[0][0][0]).any()
    assert (theta < lat[0][1][0]).any() and (theta > lat[1][1][0] + lat[1][1][1] * 8).any()
    out, ext = below(acc, grid, obs, t_obs, src, t_src, th_min=th_min)
    expected, *ext_ref = below_projection(grid, GZ, K_P, K_M, th_min, obs, t_obs, src, t_src,
                                          surf=closed_form)
    assert rel(out, expected) < 1e-12
    assert ext == ext_ref


@pytest.mark.parametrize("n_tables", [4, 6])
def test_below_is_the_mirrored_above_ground_projection_times_the_two_leg_factor(acc, n_tables):
    """Mirrored points with the tangents left as they are, k = 0 above and
    th_min = 0 below: the same lookups, the same frame, and the factors
    1/R1 and exp(-j (k_p rho + k_m hh))/R1."""
    grid = random_grid(n_tables, seed=40 + n_tables)
    obs, t_obs, src, t_src = random_pairs(41, 35, 25)
    above = acc.remainder_field_proj_batch(obs, t_obs, src, t_src, GZ, 0.0, **grid.kwargs())
    out, _ = below(acc, grid, mirrored(obs), t_obs, mirrored(src), t_src, th_min=0.0)
    d = obs[:, None, :] - src[None, :, :]
    rho = np.hypot(d[..., 0], d[..., 1])
    hh = (obs[:, None, 2] - GZ) + (src[None, :, 2] - GZ)
    assert rel(out, above * np.exp(-1j * (K_P * rho + K_M * hh))) < 1e-12


# ---------------------------------------------------------------------------
# Below ground: regions, clipping and frames, read off tables whose IzV
# surface is known: with vertical tangents on both sides the entry is
# IzV * exp(-j (k_p rho + k_m hh))/R1.


def izv_read(acc, grid, r1, theta, h_src=0.1, th_min=TH_MIN):
    """IzV as the projection looked it up for one vertical pair at image
    distance r1 and elevation theta (the source h_src below the plane), and
    the call's extremes."""
    hh = r1 * np.sin(theta)
    obs = np.array([[r1 * np.cos(theta), 0.0, GZ - (hh - h_src)]])
    src = np.array([[0.0, 0.0, GZ - h_src]])
    up = np.array([[0.0, 0.0, 1.0]])
    out, ext = below(acc, grid, obs, up, src, up, th_min=th_min)
    rho = obs[0, 0]
    hh_true = (GZ - obs[0, 2]) + (GZ - src[0, 2])
    r1_true = np.hypot(rho, hh_true)
    return out[0, 0] * r1_true * np.exp(1j * (K_P * rho + K_M * hh_true)), ext


REGION_CASES = [
    # n_tables, grid limits changed, r1, theta, region
    (6, {}, 0.5, 0.3, 0), (6, {}, 0.5, 1.0, 1), (6, {}, 2.0, 0.3, 2), (6, {}, 2.0, 1.0, 3),
    (6, {}, 3.0, 0.3, 4), (6, {}, 3.0, 1.0, 5), (6, {}, 5.0, 0.3, 4),
    (4, {}, 3.0, 0.3, 2), (4, dict(r_near=0.0), 2.0, 0.3, 2), (4, dict(r_near=0.0), 3.0, 1.0, 3),
    (4, dict(r_near=0.0), 0.5, 1.0, 1), (4, dict(r_near=0.0), 5.0, 1.2, 3),
    (4, dict(r_near=np.nan), 3.5, 0.2, 2), (4, dict(r_near=-1.0), 3.5, 1.0, 3),
    # a NaN limit decides every comparison with it as false
    (6, dict(r_break=np.nan), 3.0, 0.3, 0), (4, dict(r_break=np.nan), 2.0, 1.0, 1),
    (6, dict(r_near=np.nan), 2.0, 0.3, 4), (6, dict(r_near=np.nan), 1.0, 1.0, 1),
    (6, dict(th_split=np.nan), 2.0, 1.2, 2),
    # the lookup angle is clamped below at th_min before the region is chosen
    (6, dict(th_split=0.1), 2.0, 0.01, 2), (6, dict(th_split=0.05), 2.0, 0.01, 3),
    # zone limits belong to the inner zone (both points on the plane: R1 = rho)
    (6, {}, 1.2, 0.0, 0), (6, {}, np.nextafter(1.2, 9), 0.0, 2), (6, {}, R_NEAR, 0.0, 2),
    (6, {}, np.nextafter(R_NEAR, 9), 0.0, 4), (4, {}, np.nextafter(R_NEAR, 9), 0.0, 2),
]


@pytest.mark.parametrize("n_tables,limits,r1,theta,region", REGION_CASES)
def test_below_regions(acc, n_tables, limits, r1, theta, region):
    grid = izv_grid(n_tables, lambda g, R, T: np.full(R.shape, 1.0 + g))
    for key, v in limits.items():
        setattr(grid, key, v)
    read, _ = izv_read(acc, grid, r1, theta, h_src=0.1 if theta else 0.0)
    assert abs(read - (1.0 + region)) < 1e-12


def test_below_lookups_clip_while_the_extremes_report_the_true_geometry(acc):
    grid = izv_grid(6, lambda g, R, T: R + 0.5 * T)
    # beyond r1_max: looked up at r1_max, divided out with the true R1
    for r1 in (4.5, 7.0, 30.0):
        read, (mx_r1, mn_th, mx_th) = izv_read(acc, grid, r1, 0.2)
        assert abs(read - (R1_MAX + 0.1)) < 1e-12
        assert mx_r1 == pytest.approx(r1, rel=1e-15) and mn_th == mx_th
    # below th_min: looked up at th_min, reported raw
    read, (_, mn_th, mx_th) = izv_read(acc, grid, 2.0, 0.01)
    assert abs(read - (2.0 + 0.5 * TH_MIN)) < 1e-12
    assert mn_th == mx_th == pytest.approx(0.01, rel=1e-12)
    # an observer above the plane: a negative raw angle
    read, (_, mn_th, _) = izv_read(acc, grid, 2.0, -0.3)
    assert abs(read - (2.0 + 0.5 * TH_MIN)) < 1e-12
    assert mn_th == pytest.approx(-0.3, rel=1e-12)
    # straight below: theta = pi/2 exactly, at the upper clamp
    read, (mx_r1, mn_th, mx_th) = izv_read(acc, grid, 1.0, HALF_PI)
    assert mn_th == mx_th == HALF_PI


def test_four_tables_ignore_r_near(acc):
    obs, t_obs, src, t_src = below_pairs(50)
    outs = [below(acc, random_grid(4, seed=51, r_near=r), obs, t_obs, src, t_src)
            for r in (R_NEAR, 0.0, -1.0, np.nan, 1e300)]
    for out, ext in outs[1:]:
        assert np.array_equal(out, outs[0][0]) and ext == outs[0][1]


@pytest.mark.parametrize("t_src,u_hat", [
    ((0.6, -0.3, 0.74), None),        # tilted: the source's own horizontal direction
    ((0.0, 0.0, 1.0), (1.0, 0.0)),    # vertical: (1, 0)
    ((0.0, 1e-13, 1.0), (1.0, 0.0)),  # horizontal length <= 1e-12 counts as vertical
    ((-2.0, 0.5, 0.0), None),         # horizontal
])
@pytest.mark.parametrize("offset", [0.0, 1e-13])
def test_below_frame_of_a_source_straight_above_or_below_the_observer(acc, t_src, u_hat,
                                                                       offset):
    """rho <= r1_max * 1e-12: rho-hat is the source tangent's horizontal
    direction, so cos(phi) = 1 and sin(phi) = 0."""
    c = np.array([0.3 + 0.2j, -1.1 + 0.4j, 0.7 - 0.9j, 2.0 + 0.5j])
    grid = constant_grid(c)
    ts = np.array([t_src])
    th = np.hypot(ts[0, 0], ts[0, 1])
    u = np.array(u_hat) if u_hat is not None else ts[0, :2] / th
    to = np.array([[0.2, -0.5, 0.8]])
    src = np.array([[0.1, 0.2, GZ - 0.25]])
    for obs in (src + [offset, 0.0, -0.6], src + [0.0, offset, 0.2]):
        hh = (GZ - obs[0, 2]) + (GZ - src[0, 2])
        g = np.exp(-1j * (K_P * offset + K_M * hh)) / np.hypot(offset, hh)
        tz = ts[0, 2]
        expected = g * ((c[0] * tz + c[2] * th) * (to[0, :2] @ u)
                        + (c[1] * tz - c[0] * th) * to[0, 2])
        out, _ = below(acc, grid, obs, to, src, ts)
        assert abs(out[0, 0] - expected) < 1e-14 * abs(expected) + 1e-15


# ---------------------------------------------------------------------------
# Below ground: hostile inputs give no crash and no read outside a table;
# non-finite lookups give non-finite entries and leave the other entries and
# the extremes alone.


def test_below_nan_points_spoil_only_their_own_entries(acc):
    grid = random_grid(6, seed=60)
    obs, t_obs, src, t_src = below_pairs(61, 12, 10)
    base, _ = below(acc, grid, obs, t_obs, src, t_src)
    obs2, src2 = obs.copy(), src.copy()
    obs2[3, 1] = np.nan
    obs2[7, 2] = np.nan
    src2[5, 2] = np.nan
    out, ext = below(acc, grid, obs2, t_obs, src2, t_src)
    bad = np.zeros(base.shape, bool)
    bad[[3, 7], :] = bad[:, 5] = True
    assert np.isnan(out[bad]).all()
    assert np.array_equal(out[~bad], base[~bad])
    # the extremes are those of the other pairs
    keep_o, keep_s = np.setdiff1d(np.arange(12), [3, 7]), np.setdiff1d(np.arange(10), [5])
    _, ext_rest = below(acc, grid, obs[keep_o], t_obs[keep_o], src[keep_s], t_src[keep_s])
    assert ext == ext_rest
    assert ext == list(below_extremes(GZ, obs2, src2))


def test_below_infinite_distances_enter_the_extremes(acc):
    grid = random_grid(4, seed=62)
    obs, t_obs, src, t_src = below_pairs(63, 5, 4)
    obs[2, 0] = np.inf
    out, (mx_r1, mn_th, mx_th) = below(acc, grid, obs, t_obs, src, t_src)
    assert mx_r1 == np.inf and mn_th <= 0.0  # atan2(hh, inf) = 0 (or -0)
    assert not np.isfinite(out[2]).any() and np.isfinite(np.delete(out, 2, axis=0)).all()


@pytest.mark.parametrize("change", [
    dict(dr=0.0), dict(dth=0.0), dict(dr=1e-300), dict(dth=-1e-300), dict(dr=5e-324),
    dict(r0=np.inf), dict(r0=-1e300), dict(th0=np.nan), dict(r1_max=np.nan),
    dict(r_break=np.nan), dict(th_split=np.nan), dict(r_near=np.nan), dict(r1_max=np.inf),
    dict(r1_max=-1.0), dict(r1_max=0.0), dict(th_min=np.nan), dict(th_min=np.inf),
    dict(th_min=-np.inf), dict(points=1e300), dict(points=np.inf), dict(points=np.nan),
    dict(k_m=complex(np.nan, np.inf)), dict(k_p=np.inf),
])
@pytest.mark.parametrize("n_tables", [4, 6])
def test_below_hostile_grids_and_points_do_not_crash(acc, change, n_tables):
    grid = random_grid(n_tables, seed=64)
    obs, t_obs, src, t_src = below_pairs(65, 15, 12)
    kw = dict(th_min=TH_MIN, k_p=K_P, k_m=K_M)
    for key, v in change.items():
        if key == "points":
            obs[::2] *= v
        elif key in ("dr", "dth", "r0", "th0"):
            getattr(grid, key)[:] = v
        elif key in kw:
            kw[key] = v
        else:
            setattr(grid, key, v)
    out, ext = below(acc, grid, obs, t_obs, src, t_src, **kw)
    assert out.shape == (15, 12) and len(ext) == 3


# ---------------------------------------------------------------------------
# Below ground: edge sizes, threads


def test_below_empty_tables_report_the_start_extremes(acc):
    grid = random_grid(4)
    obs, t_obs, src, t_src = below_pairs(70, 5, 4)
    for args, shape in (((obs[:0], t_obs[:0], src, t_src), (0, 4)),
                        ((obs, t_obs, src[:0], t_src[:0]), (5, 0))):
        out, ext = below(acc, grid, *args)
        assert out.shape == shape and ext == [0.0, HALF_PI, 0.0]


def test_below_does_not_depend_on_thread_count(acc):
    grid = random_grid(6, seed=71)
    obs, t_obs, src, t_src = below_pairs(72, 97, 31)
    runs = same_for_thread_counts(lambda: below(acc, grid, obs, t_obs, src, t_src),
                                  counts=(1, 3, None))
    for out, ext in runs[1:]:
        assert np.array_equal(out, runs[0][0]) and ext == runs[0][1]


# ---------------------------------------------------------------------------
# Below ground: checks and messages, in order

BELOW_CASES = [c for c in PROJ_CASES if c not in GRID_CASES] + [
    ("t_obs one row short, before the lattices", _set(t_obs=lambda a: a["t_obs"][1:],
                                                      reg_r0=np.ones((6, 1))), RuntimeError,
     MATCH),
    # the lattice arrays are viewed in argument order
    ("reg_r0 rank before reg_dr", _set(reg_r0=np.ones((6, 1)), reg_dr=np.float64(1.0)),
     ValueError, _rank(2, 1)),
    ("reg_dr rank before reg_th0", _set(reg_dr=np.float64(1.0), reg_th0=np.ones((1, 6))),
     ValueError, _rank(0, 1)),
    ("reg_th0 rank before reg_dth", _set(reg_th0=np.ones((1, 6)), reg_dth=np.ones((1, 1, 6))),
     ValueError, _rank(2, 1)),
    ("reg_dth rank before the tables", _set(reg_dth=np.ones((1, 1, 6)), reg_vals=[]),
     ValueError, _rank(3, 1)),
] + [c for c in GRID_CASES if "rank before" not in c[0]]


def below_args():
    obs, t_obs, src, t_src = below_pairs(73, 4, 3)
    return dict(obs=obs, t_obs=t_obs, src=src, t_src=t_src, ground_z=GZ, k_p=K_P, k_m=K_M,
                th_min=TH_MIN, **random_grid(6).kwargs())


# ---------------------------------------------------------------------------
# Transmitted: fixtures

LNR0, DLNR, N_R = np.log(0.05), 0.25, 18      # R from 0.05 to about 3.5
TH0, DTH, N_TH = 0.0, 0.12, 14                # theta from 0 to 1.56
LNZ0, DLNZ = np.log(0.02), 0.35               # rungs at depths from 0.02 (12 rungs: 0.94)
R_MAX = 3.5


def tgrid(values, n_zp, lattice=None):
    """A transmitted grid whose entry (k, s, i, j) is values(lnR, theta, lnz)[s]."""
    (a, da, na), (b, db, nb), (c, dc) = lattice or ((LNR0, DLNR, N_R), (TH0, DTH, N_TH),
                                                    (LNZ0, DLNZ))
    lz, lr, th = np.meshgrid(c + dc * np.arange(n_zp), a + da * np.arange(na),
                             b + db * np.arange(nb), indexing="ij")
    vals = np.moveaxis(np.asarray(values(lr, th, lz), complex), 0, 1)
    return TGrid(a, da, b, db, c, dc, R_MAX, np.ascontiguousarray(vals))


def random_tgrid(n_zp, seed=0):
    rng = np.random.default_rng(seed)
    return tgrid(lambda lr, th, lz: rng.normal(size=(5,) + lr.shape)
                 + 1j * rng.normal(size=(5,) + lr.shape), n_zp)


def transmitted_pairs(seed, A=40, B=30):
    """A above points and B below points with tangents: heights from just
    above the plane to beyond the lattice (and two above points under it),
    depths inside and beyond the rung ladder, a few vertical tangents."""
    rng = np.random.default_rng(seed)
    above = rng.uniform(-2.0, 2.0, (A, 3))
    above[:, 2] = GZ + np.exp(rng.uniform(np.log(0.01), np.log(2.5), A))
    above[:2, 2] = GZ - np.array([0.05, 0.3])
    above[2:4, :2] = rng.uniform(-0.02, 0.02, (2, 2))
    below = rng.uniform(-2.0, 2.0, (B, 3))
    below[:, 2] = GZ - np.exp(rng.uniform(np.log(0.008), np.log(2.2), B))
    below[:2, :2] = rng.uniform(-0.02, 0.02, (2, 2))
    return above, tangents(rng, A, vertical=2), below, tangents(rng, B, vertical=2)


def transmitted(acc, tg, above, t_above, below, t_below, transposed=False, ground_z=GZ,
                k_p=K_P, k_m=K_M):
    return tuple_of(acc.transmitted_field_proj_batch(above, t_above, below, t_below, ground_z,
                                                     k_p, k_m, transposed, **tg.kwargs()), 6)


def coverage(above, below):
    """The lookup coordinates of every pair: ln R, theta, ln depth."""
    _, _, depth, R, theta = transmitted_geometry(GZ, above[:, None, :], below[None, :, :])
    return np.log(R), theta, np.log(np.maximum(depth, 1e-300))


# ---------------------------------------------------------------------------
# Transmitted against the references


@pytest.mark.parametrize("transposed", [False, True])
@pytest.mark.parametrize("n_zp", [1, 12])
def test_transmitted_matches_reference(acc, n_zp, transposed):
    tg = random_tgrid(n_zp, seed=n_zp)
    above, t_above, below_, t_below = transmitted_pairs(80)
    lr, th, lz = coverage(above, below_)
    # lookups beyond the lattice in R and depth on both sides, negative angles
    assert (lr < LNR0).any() and (lr > LNR0 + DLNR * (N_R - 1)).any() and (th < 0).any()
    assert (lz < LNZ0).any() and (lz > LNZ0 + DLNZ * 11).any()
    out, ext = transmitted(acc, tg, above, t_above, below_, t_below, transposed)
    expected, *ext_ref = transmitted_projection(tg, GZ, K_P, K_M, transposed, above, t_above,
                                                below_, t_below)
    assert out.shape == (40, 30)
    assert rel(out, expected) < 1e-12
    assert ext == ext_ref


def tricubic_coefficients(seed, n_zp):
    """Coefficients c[s, a, b, c] of lnR^a theta^b lnz^c, scaled so that no
    term dwarfs the others over the lookups; no lnz terms with one rung."""
    rng = np.random.default_rng(seed)
    c = rng.normal(size=(5, 4, 4, 4)) + 1j * rng.normal(size=(5, 4, 4, 4))
    c /= (3.0 ** np.arange(4))[:, None, None] * (1.0 + np.arange(4))[None, :, None]
    c /= (3.0 ** np.arange(4))[None, None, :]
    if n_zp == 1:
        c[..., 1:] = 0.0
    return c


def tricubic(c, lr, th, lz):
    return sum(c[:, a, b, d, None] * (lr ** a * th ** b * lz ** d).ravel()
               for a in range(4) for b in range(4) for d in range(4)).reshape((5,) + lr.shape)


@pytest.mark.parametrize("transposed", [False, True])
@pytest.mark.parametrize("n_zp", [1, 12])
def test_transmitted_tricubic_grid_gives_the_closed_form_everywhere(acc, n_zp, transposed):
    """Each surface is a tricubic in (ln R, theta, ln |z'|) (a bicubic with
    one rung): the stencils reproduce it exactly inside the lattice and when
    they extrapolate beyond it in R and |z'|; theta is clamped to [0, pi/2]."""
    c = tricubic_coefficients(90 + n_zp, n_zp)
    # a lattice short of the lookups on both ends of every axis
    tg = tgrid(lambda lr, th, lz: tricubic(c, lr, th, lz), n_zp,
               ((LNR0 + 2 * DLNR, DLNR, N_R - 5), (TH0 + 0.2, DTH, N_TH - 4),
                (LNZ0 + DLNZ, DLNZ)))

    def closed_form(tg_, R, theta, depth):
        lz = np.log(np.maximum(depth, 1e-300))
        return np.moveaxis(tricubic(c, np.log(R), np.clip(theta, 0.0, HALF_PI), lz), 0, -1)

    above, t_above, below_, t_below = transmitted_pairs(91, 45, 35)
    lr, th, lz = coverage(above, below_)
    assert (lr < LNR0 + 2 * DLNR).any() and (lr > LNR0 + 2 * DLNR + DLNR * (N_R - 6)).any()
    assert (lz < LNZ0 + DLNZ).any() and (lz > LNZ0 + DLNZ * 12).any()
    assert (th < 0).any() and (th > TH0 + 0.2 + DTH * (N_TH - 5)).any()
    out, ext = transmitted(acc, tg, above, t_above, below_, t_below, transposed)
    expected, *ext_ref = transmitted_projection(tg, GZ, K_P, K_M, transposed, above, t_above,
                                                below_, t_below, surf=closed_form)
    assert rel(out, expected) < 1e-12
    assert ext == ext_ref


@pytest.mark.parametrize("n_zp", [1, 12])
def test_transposed_table_is_the_same_table(acc, n_zp):
    """The below point as observer with T_rho^V and T_z^H exchanged is the
    transposed dyad projected with the tangents' roles swapped: the same
    number, up to rounding (reciprocity)."""
    tg = random_tgrid(n_zp, seed=100 + n_zp)
    above, t_above, below_, t_below = transmitted_pairs(101, 30, 25)
    out, ext = transmitted(acc, tg, above, t_above, below_, t_below)
    out_t, ext_t = transmitted(acc, tg, above, t_above, below_, t_below, transposed=True)
    assert rel(out_t, out) < 1e-14 and ext_t == ext
    # and the tables are not symmetric in the surfaces: swapping T_rho^V and
    # T_z^H without swapping the tangents changes them
    swapped = TGrid(**{**tg.__dict__, "vals": np.ascontiguousarray(tg.vals[:, [4, 1, 2, 3, 0]])})
    assert rel(transmitted(acc, swapped, above, t_above, below_, t_below)[0], out) > 1e-2


def test_transmitted_frame_of_an_above_point_straight_over_the_below_point(acc):
    """rho <= r_max * 1e-12: the horizontal direction is (1, 0)."""
    c = np.array([0.3 + 0.2j, -1.1 + 0.4j, 0.7 - 0.9j, 2.0 + 0.5j, -0.6 + 1.3j])
    tg = tgrid(lambda lr, th, lz: np.broadcast_to(c.reshape(5, 1, 1, 1), (5,) + lr.shape), 12)
    ta, tb = np.array([[0.2, -0.5, 0.8]]), np.array([[-0.7, 0.4, 0.3]])
    below_ = np.array([[0.1, 0.2, GZ - 0.25]])
    depth = GZ - below_[0, 2]
    for offset in ((0.0, 0.0), (1e-12, 0.0), (0.0, -3e-12)):
        above = below_ + [offset[0], offset[1], 0.85]
        rr = np.linalg.norm(above - below_)
        g = np.exp(-1j * (K_P * rr + K_M * depth)) / rr
        for transposed, to, ts in ((False, ta[0], tb[0]), (True, tb[0], ta[0])):
            trv, tzh = (c[4], c[0]) if transposed else (c[0], c[4])
            expected = g * (trv * to[0] * ts[2] + c[2] * to[0] * ts[0] - c[3] * to[1] * ts[1]
                            + c[1] * to[2] * ts[2] + tzh * to[2] * ts[0])
            out, (mn_r, mx_r, mn_th, mx_th, mn_z, mx_z) = transmitted(acc, tg, above, ta, below_,
                                                                      tb, transposed)
            assert abs(out[0, 0] - expected) < 1e-14 * abs(expected)
            assert mn_th == mx_th == pytest.approx(HALF_PI, rel=1e-11)
            assert mn_z == mx_z == depth and mn_r == mx_r == pytest.approx(0.85 - depth)


def test_transmitted_below_point_above_the_plane(acc):
    """A negative depth: looked up at ln 1e-300 on the rung ladder and
    reported signed; with one rung the depth does not enter the lookup."""
    above, t_above, below_, t_below = transmitted_pairs(110, 6, 5)
    below_[3, 2] = GZ + 0.2
    for n_zp in (1, 12):
        tg = random_tgrid(n_zp, seed=111)
        out, ext = transmitted(acc, tg, above, t_above, below_, t_below)
        assert np.isfinite(out).all()
        assert ext[4] == GZ - below_[3, 2] < 0
        if n_zp == 1:
            ref, *ext_ref = transmitted_projection(tg, GZ, K_P, K_M, False, above, t_above,
                                                   below_, t_below)
            assert rel(out, ref) < 1e-12 and ext == ext_ref


# ---------------------------------------------------------------------------
# Transmitted: hostile inputs


def test_transmitted_nan_points_spoil_only_their_own_entries(acc):
    tg = random_tgrid(12, seed=120)
    above, t_above, below_, t_below = transmitted_pairs(121, 12, 10)
    base, _ = transmitted(acc, tg, above, t_above, below_, t_below)
    a2, b2 = above.copy(), below_.copy()
    a2[3, 0] = np.nan
    a2[8, 2] = np.nan
    b2[5, 2] = np.nan   # a NaN depth: R and theta of its pairs stay finite
    b2[6, 1] = np.nan   # a NaN offset: the depth stays finite
    out, ext = transmitted(acc, tg, a2, t_above, b2, t_below)
    with np.errstate(invalid="ignore"):
        ext_ref = transmitted_projection(tg, GZ, K_P, K_M, False, a2, t_above, b2, t_below)[1:]
    bad = np.zeros(base.shape, bool)
    bad[[3, 8], :] = bad[:, [5, 6]] = True
    assert np.isnan(out[bad]).all()
    assert np.array_equal(out[~bad], base[~bad])
    assert ext == list(ext_ref)
    assert all(np.isfinite(ext))


@pytest.mark.parametrize("change", [
    dict(dlnr=0.0), dict(dth=0.0), dict(dlnz=0.0), dict(dlnr=1e-300), dict(dlnz=-1e-300),
    dict(dlnz=5e-324), dict(dth=5e-324), dict(lnr0=np.nan), dict(th0=np.inf),
    dict(lnz0=-np.inf), dict(dlnz=np.nan), dict(r_max=np.nan), dict(r_max=0.0),
    dict(r_max=-np.inf), dict(points=1e300), dict(points=np.inf), dict(points=np.nan),
    dict(zero_r=True), dict(zero_depth=True), dict(k_m=complex(np.inf, np.nan)),
])
@pytest.mark.parametrize("n_zp", [1, 12])
def test_transmitted_hostile_grids_and_points_do_not_crash(acc, change, n_zp):
    """Zero and tiny steps, non-finite origins, R = 0 (the above point on the
    plane straight over the below point) and depths <= 0 over a fine rung
    step: every stencil index stays inside the grid."""
    tg = random_tgrid(n_zp, seed=130)
    above, t_above, below_, t_below = transmitted_pairs(131, 15, 12)
    kw = {}
    for key, v in change.items():
        if key == "points":
            above[::2] *= v
            below_[1::3] *= v
        elif key == "zero_r":
            above[0] = [below_[0, 0], below_[0, 1], GZ]
            above[1] = [5.0, 5.0, GZ]
        elif key == "zero_depth":
            below_[::2, 2] = GZ + np.array([0.0, -0.0, 1e-310, 0.5, 1e300, -np.inf])
            tg.dlnz = 1e-12
        elif key == "k_m":
            kw[key] = v
        else:
            setattr(tg, key, v)
    out, ext = transmitted(acc, tg, above, t_above, below_, t_below, **kw)
    assert out.shape == (15, 12) and len(ext) == 6
    assert np.isfinite([ext[0], ext[4]]).all()  # non-finite minima are reported as 0


# ---------------------------------------------------------------------------
# Transmitted: edge sizes, threads


def test_transmitted_empty_tables_report_the_start_extremes(acc):
    tg = random_tgrid(12)
    above, t_above, below_, t_below = transmitted_pairs(140, 5, 4)
    for args, shape in (((above[:0], t_above[:0], below_, t_below), (0, 4)),
                        ((above, t_above, below_[:0], t_below[:0]), (5, 0))):
        out, ext = transmitted(acc, tg, *args)
        assert out.shape == shape and ext == [0.0, 0.0, HALF_PI, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("transposed", [False, True])
def test_transmitted_does_not_depend_on_thread_count(acc, transposed):
    tg = random_tgrid(12, seed=141)
    above, t_above, below_, t_below = transmitted_pairs(142, 97, 31)
    runs = same_for_thread_counts(
        lambda: transmitted(acc, tg, above, t_above, below_, t_below, transposed),
        counts=(1, 3, None))
    for out, ext in runs[1:]:
        assert np.array_equal(out, runs[0][0]) and ext == runs[0][1]


# ---------------------------------------------------------------------------
# Transmitted: checks and messages, in order

T_SHAPE3 = r"^point/tangent arrays must have shape \(\*, 3\)$"
FIVE = "^the transmitted grid must have five surfaces per rung$"
SMALL = "^the transmitted grid is too small for a cubic$"


def _grid_shape(shape):
    return _set(grid_vals=np.zeros(shape, complex))


TRANSMITTED_CASES = [
    ("above rank before t_above", _set(above=np.ones(3), t_above=np.ones((1, 1, 1))),
     ValueError, _rank(1, 2)),
    ("t_above rank before below", _set(t_above=np.ones((1, 1, 1)), below=np.ones(3)),
     ValueError, _rank(3, 2)),
    ("below rank before t_below", _set(below=np.ones(3), t_below=np.ones((2, 2, 2, 2))),
     ValueError, _rank(1, 2)),
    ("t_below rank before the columns", _set(t_below=np.ones((2, 2, 2, 2)),
                                             above=lambda a: a["above"][:, :2]), ValueError,
     _rank(4, 2)),
    ("above columns before the lengths", _set(above=lambda a: a["above"][:, :2],
                                              t_above=lambda a: a["t_above"][1:]), RuntimeError,
     T_SHAPE3),
    ("t_below columns", _set(t_below=lambda a: np.hstack([a["t_below"]] * 2)), RuntimeError,
     T_SHAPE3),
    ("t_above one row short, before the grid", _set(t_above=lambda a: a["t_above"][1:],
                                                    grid_vals=np.zeros((4, 4, 4), complex)),
     RuntimeError, MATCH),
    ("below one row long", _set(below=lambda a: np.vstack([a["below"]] * 2)), RuntimeError,
     MATCH),
    ("a 3-D grid", _grid_shape((5, 8, 8)), ValueError, _rank(3, 4)),
    ("a 5-D grid", _grid_shape((1, 5, 8, 8, 1)), ValueError, _rank(5, 4)),
    ("four surfaces", _grid_shape((12, 4, 8, 8)), RuntimeError, FIVE),
    ("six surfaces, before the sizes", _grid_shape((2, 6, 3, 3)), RuntimeError, FIVE),
    ("no rung", _grid_shape((0, 5, 8, 8)), RuntimeError, SMALL),
    ("two rungs", _grid_shape((2, 5, 8, 8)), RuntimeError, SMALL),
    ("three rungs", _grid_shape((3, 5, 8, 8)), RuntimeError, SMALL),
    ("n_r = 3", _grid_shape((12, 5, 3, 8)), RuntimeError, SMALL),
    ("n_th = 3", _grid_shape((1, 5, 8, 3)), RuntimeError, SMALL),
    ("an empty lattice", _grid_shape((4, 5, 0, 0)), RuntimeError, SMALL),
]


def transmitted_args():
    above, t_above, below_, t_below = transmitted_pairs(150, 4, 3)
    return dict(above=above, t_above=t_above, below=below_, t_below=t_below, ground_z=GZ,
                k_p=K_P, k_m=K_M, transposed=False, **random_tgrid(12).kwargs())


VALIDATION = ([("remainder_field_proj_batch_below", below_args, c) for c in BELOW_CASES]
              + [("transmitted_field_proj_batch", transmitted_args, c)
                 for c in TRANSMITTED_CASES])


@pytest.mark.parametrize("name,args,case", VALIDATION,
                         ids=[f"{n.split('_')[-1]}: {c[0]}" for n, _, c in VALIDATION])
def test_validation(acc, name, args, case):
    _, mutate, exc, msg = case
    a = args()
    mutate(a)
    with pytest.raises(exc) as info:
        getattr(acc, name)(**a)
    assert re.search(msg, str(info.value)), str(info.value)


@pytest.mark.parametrize("shape", [(1, 5, 4, 4), (4, 5, 4, 4), (5, 5, 4, 9)])
def test_transmitted_smallest_grids_are_accepted(acc, shape):
    a = transmitted_args()
    a["grid_vals"] = np.ones(shape, complex)
    out, ext = tuple_of(acc.transmitted_field_proj_batch(**a), 6)
    assert out.shape == (4, 3) and np.isfinite(out).all()


# ---------------------------------------------------------------------------
# Bindings

BELOW_KEYWORDS = ["obs", "t_obs", "src", "t_src", "ground_z", "k_p", "k_m", "th_min", "r1_max",
                  "r_break", "th_split", "r_near", "reg_r0", "reg_dr", "reg_th0", "reg_dth",
                  "reg_vals"]
TRANSMITTED_KEYWORDS = ["above", "t_above", "below", "t_below", "ground_z", "k_p", "k_m",
                        "transposed", "lnr0", "dlnr", "th0", "dth", "lnz0", "dlnz", "r_max",
                        "grid_vals"]


@pytest.mark.parametrize("name,keywords,phrases", [
    ("remainder_field_proj_batch_below", BELOW_KEYWORDS,
     ["twin of remainder_field_proj_batch", "divide_out_below's two-leg blend",
      "SommerfeldGridBelow.eval raise the refusals in its own words."]),
    ("transmitted_field_proj_batch", TRANSMITTED_KEYWORDS,
     ["Interpolated + projected transmitted pair table", "ONE kernel for both directions",
      "which is the whole content of the reciprocity transpose; the caller transposes the "
      "(A, B) table into its own (n_obs, n_src) when the observer is the below point.",
      "TransmittedGrid.eval raise its four refusals in its own words."]),
])
def test_signatures(acc, name, keywords, phrases):
    doc = getattr(acc, name).__doc__
    sig = doc.split("\n")[0]
    assert sig.startswith(name + "(")
    assert re.findall(r"(\w+): ", sig) == keywords
    assert "cancel_flag" not in sig and "=" not in sig
    assert "k_m: complex" in sig and sig.endswith("-> tuple")
    assert all(p in doc for p in phrases)


def test_bindings_convert_their_arguments(acc):
    a = below_args()
    f = acc.remainder_field_proj_batch_below
    out, ext = tuple_of(f(**a), 3)
    res = f(*a.values())
    assert np.array_equal(res[0], out) and list(res[1:]) == ext
    # any sequence of tables, converted; a real k_m is a complex one
    tables = tuple(np.asfortranarray(v) for v in a["reg_vals"])
    assert np.array_equal(f(**dict(a, reg_vals=tables))[0], out)
    k_real = f(**dict(a, k_m=3.0))[0]
    assert np.array_equal(k_real, f(**dict(a, k_m=3.0 + 0j))[0])
    for bad in (dict(reg_vals=5.0), dict(k_m="x"), dict(th_min=None)):
        with pytest.raises(TypeError):
            f(**dict(a, **bad))
    t = transmitted_args()
    g = acc.transmitted_field_proj_batch
    out, ext = tuple_of(g(**t), 6)
    assert np.array_equal(g(**dict(t, grid_vals=np.asfortranarray(t["grid_vals"])))[0], out)
    ints = dict(t, above=np.round(t["above"] * 4))
    assert np.array_equal(g(**dict(ints, above=ints["above"].astype(np.int64)))[0],
                          g(**ints)[0])
    for bad in (dict(transposed="yes"), dict(transposed=[1]), dict(grid_vals="x")):
        with pytest.raises(TypeError):
            g(**dict(t, **bad))
