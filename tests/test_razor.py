"""Razor-blade segment moments: razor_seg_moments."""
import os
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import (THREAD_COUNTS, memory_error_in_capped_child, omp_threads,
                      run_with_cell_set_during, same_for_thread_counts,
                      skip_memory_cap_if_sanitized)
from reference.razor import (defining_sum, eligible_pairs, gauss, graded_moments,
                             moments_mp, statics_closed_mp)

EPS = np.finfo(float).eps
NO_I = np.zeros(0, np.int64)
NO_F = np.zeros(0)
ARGS = ["obs", "seg_p0", "seg_t", "seg_h", "a", "xg", "wg", "k", "need_m1", "group_i",
        "group_j", "a_ek", "cancel_flag"]


def call(acc, obs, p0, t, h, a, rule, k, need_m1=True, group_i=NO_I, group_j=NO_I, a_ek=NO_F,
         **kw):
    return acc.razor_seg_moments(obs=obs, seg_p0=p0, seg_t=t, seg_h=h, a=a, xg=rule[0],
                                 wg=rule[1], k=k, need_m1=need_m1, group_i=group_i,
                                 group_j=group_j, a_ek=a_ek, **kw)


def rel_err(x, ref):
    return np.abs(np.asarray(x) - ref) / np.abs(ref)


def random_geometry(rng, n_obs, n_seg, box=1.0):
    """Segments of random direction and length and observers in one box."""
    t = rng.normal(size=(n_seg, 3))
    t /= np.linalg.norm(t, axis=1, keepdims=True)
    p0 = rng.uniform(-box, box, (n_seg, 3))
    h = rng.uniform(0.05, 0.3, n_seg)
    obs = rng.uniform(-box, box, (n_obs, 3))
    return obs, p0, t, h


# ---------------------------------------------------------------------------
# One segment along z, observers given in its frame: (x, z) in units of h,
# x across the axis, z along it from the start.

H = 0.37
P0 = np.array([0.2, -0.1, 0.4])
TZ = np.array([0.0, 0.0, 1.0])
R2 = np.sqrt(0.5)
STATIC_POINTS = (
    [(0.0, 0.3), (0.0, 0.0), (0.0, 1.0), (0.3, 1.1), (0.05, -0.2)]           # on and near
    + [(0.0, z) for z in (1.2, 2.9, 3.1, -1.9, -2.1, 10.0, 1e3, 1e5, 1e6)]   # on the axis
    + [(x, 0.5) for x in (0.5, 2.4, 2.6, 10.0, 1e3, 1e5, 1e6)]               # beside
    + [(d * R2, 0.5 + d * R2) for d in (3.0, 1e2, 1e4, 1e6)])                 # oblique


def frame_points(points, surface=None):
    """Observers at the points; with `surface` = a also one on the wire's
    surface over its middle."""
    pts = [P0 + H * np.array([x, 0.0, z]) for x, z in points]
    if surface is not None:
        pts.append(P0 + np.array([surface, 0.0, 0.6 * H]))
    return np.array(pts)


def one_segment(a, a_ek=None):
    ek = a_ek is not None
    g = np.zeros(1, np.int64) if ek else NO_I
    return dict(p0=P0[None], t=TZ[None], h=np.array([H]), a=np.array([a]),
                a_ek=np.array([a_ek]) if ek else NO_F, group_j=g), ek


@pytest.mark.parametrize("ek", [False, True], ids=["reduced", "extended"])
@pytest.mark.parametrize("a_over_h", [1e-4, 1e-2, 0.3])
def test_statics_match_mpmath_from_the_segment_to_far_away(acc, a_over_h, ek):
    """k = 0 and an empty rule: the static moments alone, within 1e-12 of the
    defining integrals everywhere, near pairs by the closed forms and far
    ones (beyond 2.5 h from the centre) by the 8-point rule."""
    a = a_over_h * H
    seg, _ = one_segment(a, a if ek else None)
    obs = frame_points(STATIC_POINTS, surface=a)
    gi = np.zeros(len(obs), np.int64) if ek else NO_I
    M0, M1 = call(acc, obs, seg["p0"], seg["t"], seg["h"], seg["a"], gauss(0), 0.0,
                  group_i=gi, group_j=seg["group_j"], a_ek=seg["a_ek"])
    assert np.all(M0.imag == 0) and np.all(M1.imag == 0)
    for i, x in enumerate(obs):
        m0, m1 = moments_mp(x, P0, TZ, H, a, 0.0, a if ek else None)
        assert rel_err(M0[i, 0], m0.real) < 1e-12, (i, x)
        assert rel_err(M1[i, 0], m1.real) < 1e-12, (i, x)


@pytest.mark.parametrize("ek", [False, True], ids=["reduced", "extended"])
@pytest.mark.parametrize("a_over_h", [1e-3, 0.05])
def test_statics_integrated_along_an_edge_match_the_bspline_static_moments(acc, a_over_h, ek):
    """Observers at the 16 Gauss points of each segment of a straight edge:
    the moments summed with weights (s - s_i)^p over the observer segment are
    the edge's static polynomial moments J_pq for segments two or more
    apart (the extended kernel's with a_ek = a)."""
    N, a = 10, a_over_h * H
    x16, w16 = gauss(16)
    s_loc = 0.5 * H * (x16 + 1.0)
    obs = np.array([[0.0, 0.0, i * H + s] for i in range(N) for s in s_loc])
    p0 = np.array([[0.0, 0.0, j * H] for j in range(N)])
    t = np.tile(TZ, (N, 1))
    labels = (np.zeros(len(obs), np.int64), np.zeros(N, np.int64)) if ek else (NO_I, NO_I)
    M0, M1 = call(acc, obs, p0, t, np.full(N, H), np.full(N, a), gauss(0), 0.0,
                  group_i=labels[0], group_j=labels[1], a_ek=np.full(N, a) if ek else NO_F)
    M = np.stack([M0.real, M1.real]).reshape(2, N, 16, N)      # (q, i, m, j)
    wp = np.stack([0.5 * H * w16 * s_loc**p for p in range(3)])  # (p, m)
    J = np.einsum("pm,qimj->pqij", wp, M)
    if ek:
        ref = acc.seg_seg_static_moments_bspline_uniform_ek(H, a, N, 2, a)[:, :2]
    else:
        ref = acc.seg_seg_static_moments_bspline_uniform(H, a, N, 2)[:, :2]
    apart = np.abs(np.subtract.outer(np.arange(N), np.arange(N))) >= 2
    err = np.abs(J - ref)[..., apart] / np.abs(ref)[..., apart]
    assert err.max() < 3e-13


# Radii whose square (or, in the extended kernel's statics, fourth power and
# rho2^2) leaves the normal range, down to the least subnormal; observers on
# the axis of a segment at the origin along z and 1e-200 off it (absolute),
# before, at, inside and past its ends (z in units of h).
TINY_RADII = [1e-78, 1e-100, 1e-150, 1e-160, 1e-170, 1e-200, 1e-300, 5e-324, 0.0]
TINY_POINTS = [(x, z) for z in (-1e-3, 0.0, 0.3, 1.0, 1.2) for x in (0.0, 1e-200)]


@pytest.mark.parametrize("a_ek_over_a", [None, 1.0, 3.0], ids=["reduced", "ek_a", "ek_3a"])
def test_statics_for_radii_whose_square_underflows(acc, a_ek_over_a):
    """The static moments within 1e-14 of the closed forms for every radius of
    the table.  With a = 0, an observer on the axis outside the segment has
    finite moments (against quadrature); at or between the ends they diverge
    and come out non-finite."""
    h = 0.5
    p0 = np.zeros((1, 3))
    obs = np.array([[x, 0.0, z * h] for x, z in TINY_POINTS])
    for a in TINY_RADII:
        a_ek = None if a_ek_over_a is None else a_ek_over_a * a
        labels = {} if a_ek is None else dict(group_i=np.zeros(len(obs), np.int64),
                                              group_j=np.zeros(1, np.int64),
                                              a_ek=np.array([a_ek]))
        M0, M1 = call(acc, obs, p0, TZ[None], np.array([h]), np.array([a]), gauss(0), 0.0,
                      **labels)
        for i, x in enumerate(obs):
            ref = statics_closed_mp(x, p0[0], TZ, h, a, a_ek)
            if ref is None and 0.0 <= x[2] <= h:
                assert not np.isfinite(M0[i, 0]), (a, x)
                continue
            if ref is None:
                ref = [m.real for m in moments_mp(x, p0[0], TZ, h, 0.0, 0.0, a_ek)]
            assert rel_err(M0[i, 0], ref[0]) < 1e-14, (a, x, M0[i, 0], ref[0])
            assert rel_err(M1[i, 0], ref[1]) < 1e-14, (a, x, M1[i, 0], ref[1])


FULL_POINTS = ([(x, 0.5) for x in (0.5, 2.0, 10.0, 1e3)]
               + [(0.0, z) for z in (1.5, -0.8, 5.0, 1e4)]
               + [(0.3, 1.2), (3.0, 3.0), (1e2, 50.0)])


@pytest.mark.parametrize("a_ek_over_a", [None, 1.0, 3.0], ids=["reduced", "ek_a", "ek_3a"])
@pytest.mark.parametrize("kh", [0.5, 3.0])
def test_full_kernel_matches_mpmath_off_the_segment(acc, kh, a_ek_over_a):
    """A 32-point rule: within 1e-12 + eps k D of the defining integral of
    exp(-jkR)/(4 pi R) (times fac on extended pairs), D the observer's
    distance; a far pair's phase carries the rounding of kR."""
    a, k = 0.01 * H, kh / H
    a_ek = None if a_ek_over_a is None else a_ek_over_a * a
    seg, ek = one_segment(a, a_ek)
    obs = frame_points(FULL_POINTS)
    gi = np.zeros(len(obs), np.int64) if ek else NO_I
    M0, M1 = call(acc, obs, seg["p0"], seg["t"], seg["h"], seg["a"], gauss(32), k,
                  group_i=gi, group_j=seg["group_j"], a_ek=seg["a_ek"])
    for i, x in enumerate(obs):
        D = np.linalg.norm(x - (P0 + 0.5 * H * TZ))
        tol = 1e-12 + EPS * k * D
        m0, m1 = moments_mp(x, P0, TZ, H, a, k, a_ek)
        assert rel_err(M0[i, 0], m0) < tol, (i, x)
        assert rel_err(M1[i, 0], m1) < tol, (i, x)


@pytest.mark.parametrize("ek", [False, True], ids=["reduced", "extended"])
@pytest.mark.parametrize("n_qp, a_over_h", [(8, 1e-3), (32, 1e-3), (8, 0.05)])
def test_on_the_segment_matches_the_defining_sum(acc, n_qp, a_over_h, ek):
    """On the axis of a thin wire (a = 1e-3 h), and on the surface of a
    thicker one, the rule limits the accuracy of the remainder; the result is
    the exact statics plus the rule's sum of the remainder."""
    a = a_over_h * H
    seg, _ = one_segment(a, a if ek else None)
    obs = frame_points([(0.0, z) for z in (0.0, 0.02, 0.3, 0.5, 0.97, 1.0)], surface=a)
    gi = np.zeros(len(obs), np.int64) if ek else NO_I
    rule, k = gauss(n_qp), 2.0 / H
    M0, M1 = call(acc, obs, seg["p0"], seg["t"], seg["h"], seg["a"], rule, k, group_i=gi,
                  group_j=seg["group_j"], a_ek=seg["a_ek"])
    elig = np.ones((len(obs), 1), bool) if ek else None
    R0, R1 = defining_sum(obs, seg["p0"], seg["t"], seg["h"], seg["a"], *rule, k, elig,
                          seg["a_ek"])
    assert rel_err(M0, R0).max() < 1e-12
    assert rel_err(M1, R1).max() < 1e-12


@pytest.mark.parametrize("ek", [False, True], ids=["reduced", "extended"])
def test_reversed_segments(acc, ek):
    """p0 -> p0 + h t, t -> -t: M0 unchanged, M1 -> h M0 - M1."""
    rng = np.random.default_rng(4)
    obs, p0, t, h = random_geometry(rng, 20, 15)
    a = np.full(15, 0.02)
    labels = dict(group_i=np.zeros(20, np.int64), group_j=np.zeros(15, np.int64),
                  a_ek=np.full(15, 0.03)) if ek else {}
    rule, k = gauss(8), 2.7
    M0, M1 = call(acc, obs, p0, t, h, a, rule, k, **labels)
    N0, N1 = call(acc, obs, p0 + h[:, None] * t, -t, h, a, rule, k, **labels)
    scale = np.abs(h * M0)
    assert (np.abs(N0 - M0) / np.abs(M0)).max() < 1e-13
    assert (np.abs(N1 - (h * M0 - M1)) / scale).max() < 1e-13


# ---------------------------------------------------------------------------
# group labels and the extended kernel

def label_case(rng):
    obs, p0, t, h = random_geometry(rng, 6, 7, box=0.3)
    return obs, p0, t, h, np.full(7, 0.02), np.full(7, 0.05)


@pytest.mark.parametrize("gi, gj", [
    ([-1] * 6, [-1] * 7),
    ([-2] * 6, [-2] * 7),
    ([3] * 6, [3] * 7),
    ([0, 1, -1, 2, 1, -3], [1, 0, -1, 2, 5, -3, 1]),
    ([], [4, 4]),                     # one side empty: the other is not looked at
    ([0] * 6, []),
], ids=["minus_one", "equal_negative", "equal_non_negative", "mixed", "no_obs_labels",
        "no_seg_labels"])
def test_labels_select_the_extended_kernel_per_pair(acc, gi, gj):
    obs, p0, t, h, a, a_ek = label_case(np.random.default_rng(8))
    rule, k = gauss(6), 1.9
    gi, gj = np.array(gi, np.int64), np.array(gj, np.int64)
    ek_on = gi.size > 0 and gj.size > 0
    M = call(acc, obs, p0, t, h, a, rule, k, group_i=gi, group_j=gj,
             a_ek=a_ek if ek_on else np.zeros(3))
    red = call(acc, obs, p0, t, h, a, rule, k)
    ext = call(acc, obs, p0, t, h, a, rule, k, group_i=np.zeros(6, np.int64),
               group_j=np.zeros(7, np.int64), a_ek=a_ek)
    elig = eligible_pairs(gi, gj) if ek_on else np.zeros((6, 7), bool)
    for m, r, e in zip(M, red, ext):
        assert np.all(np.abs(e - r) > 1e-6 * np.abs(r))  # the factor is visible
        np.testing.assert_allclose(m, np.where(elig, e, r), rtol=4 * EPS, atol=0)


def test_zero_a_ek_gives_the_reduced_kernel(acc):
    obs, p0, t, h, a, _ = label_case(np.random.default_rng(9))
    rule, k = gauss(5), 3.1
    red = call(acc, obs, p0, t, h, a, rule, k)
    ext = call(acc, obs, p0, t, h, a, rule, k, group_i=np.zeros(6, np.int64),
               group_j=np.zeros(7, np.int64), a_ek=np.zeros(7))
    for e, r in zip(ext, red):
        np.testing.assert_allclose(e, r, rtol=4 * EPS, atol=0)


# ---------------------------------------------------------------------------
# tiles, blocks and extents

@pytest.mark.parametrize("n_obs, n_seg, n_qp", [(13, 131, 5), (8, 128, 3), (1, 1, 1)])
def test_every_pair_of_partial_tiles_and_blocks(acc, n_obs, n_seg, n_qp):
    """Observer counts off multiples of 8, segment counts off multiples of
    128: every pair against the defining sum, mixed labels."""
    rng = np.random.default_rng(n_obs + n_seg)
    obs, p0, t, h = random_geometry(rng, n_obs, n_seg)
    a, a_ek = np.full(n_seg, 0.01), rng.uniform(0.005, 0.02, n_seg)
    gi, gj = rng.integers(-1, 2, n_obs), rng.integers(-1, 2, n_seg)
    rule, k = gauss(n_qp), 2.3
    M0, M1 = call(acc, obs, p0, t, h, a, rule, k, group_i=gi, group_j=gj, a_ek=a_ek)
    assert M0.shape == M1.shape == (n_obs, n_seg)
    assert M0.dtype == M1.dtype == np.complex128 and M0.flags.c_contiguous
    R0, R1 = defining_sum(obs, p0, t, h, a, *rule, k, eligible_pairs(gi, gj), a_ek)
    assert rel_err(M0, R0).max() < 1e-12
    assert rel_err(M1, R1).max() < 1e-12


@pytest.mark.parametrize("n_obs, n_seg, n_qp", [(0, 5, 4), (5, 0, 4), (0, 0, 0), (3, 4, 0)])
@pytest.mark.parametrize("need_m1", [True, False])
def test_extents_and_need_m1(acc, n_obs, n_seg, n_qp, need_m1):
    rng = np.random.default_rng(3)
    obs, p0, t, h = random_geometry(rng, n_obs, n_seg)
    a = np.full(n_seg, 0.02)
    rule = gauss(n_qp)
    M0, M1 = call(acc, obs, p0, t, h, a, rule, 1.5, need_m1=need_m1)
    assert M0.shape == (n_obs, n_seg) and M0.dtype == np.complex128 and M0.flags.c_contiguous
    assert M1.dtype == np.complex128 and M1.flags.c_contiguous
    assert M1.shape == ((n_obs, n_seg) if need_m1 else (0, 0))
    if n_qp == 0 and n_obs * n_seg:  # the statics alone
        S0, S1 = graded_moments(obs, p0, t, h, a, 0.0)
        assert np.all(M0.imag == 0) and rel_err(M0, S0).max() < 1e-12
        if need_m1:
            assert np.all(M1.imag == 0) and rel_err(M1, S1).max() < 1e-12
    if not need_m1:
        full = call(acc, obs, p0, t, h, a, rule, 1.5, need_m1=True)
        np.testing.assert_array_equal(M0, full[0])


def test_observers_on_the_line_of_an_oblique_segment(acc):
    """Observers on the line of a segment whose tangent is not axis-aligned:
    |d|^2 - u_r^2 rounds to either side of zero and is taken as 0 when
    below.  With a hair-thin radius the near observers (on the segment and
    past its ends) stay finite; with a = 0 the far ones (beyond 2.5 h from
    the centre) are finite and right."""
    t = np.array([[0.36, 0.48, 0.8]])
    p0, h = np.array([[0.1, -0.3, 0.2]]), np.array([0.3])
    rule, k = gauss(8), 1.3
    near = np.concatenate([np.linspace(0.01, 0.99, 30), np.linspace(1.1, 2.9, 15),
                           -np.linspace(0.1, 1.9, 15)]) * h[0]
    M = call(acc, p0 + near[:, None] * t, p0, t, h, np.full(1, 1e-12), rule, k)
    assert np.isfinite(M[0]).all() and np.isfinite(M[1]).all()
    far = np.concatenate([np.linspace(3.05, 40.0, 40), -np.linspace(2.1, 30.0, 40)]) * h[0]
    obs = p0 + far[:, None] * t
    M0, M1 = call(acc, obs, p0, t, h, np.zeros(1), rule, k)
    R0, R1 = defining_sum(obs, p0, t, h, np.zeros(1), *rule, k)
    assert rel_err(M0, R0).max() < 1e-12 and rel_err(M1, R1).max() < 1e-12


def test_one_thread_equals_all_threads_bitwise(acc):
    rng = np.random.default_rng(12)
    obs, p0, t, h = random_geometry(rng, 37, 300)
    a, a_ek = np.full(300, 0.01), np.full(300, 0.015)
    gi, gj = rng.integers(-1, 3, 37), rng.integers(-1, 3, 300)
    one, *others = same_for_thread_counts(lambda: call(acc, obs, p0, t, h, a, gauss(7), 2.0,
                                                       group_i=gi, group_j=gj, a_ek=a_ek),
                                          counts=THREAD_COUNTS)
    for many in others:
        for x, y in zip(one, many):
            np.testing.assert_array_equal(x, y)


# ---------------------------------------------------------------------------
# argument checks, in their order

def ok_args():
    x, w = gauss(4)
    return dict(obs=np.zeros((4, 3)) + [1.0, 0.0, 0.0], seg_p0=np.zeros((3, 3)),
                seg_t=np.tile(TZ, (3, 1)), seg_h=np.ones(3), a=np.full(3, 0.01), xg=x, wg=w,
                k=1.0, need_m1=True, group_i=np.zeros(4, np.int64),
                group_j=np.zeros(3, np.int64), a_ek=np.full(3, 0.01))


RANK = "array has incorrect number of dimensions: "
OBS = "obs must have shape (n_obs, 3)"
P0_MSG = "seg_p0 must have shape (n_seg, 3)"
T_MSG = "seg_t must have shape (n_seg, 3)"
A_MSG = "a must have shape (n_seg,)"
RULE = "xg and wg must have the same length"
GROUPS = "group_i / group_j must have shapes (n_obs,) / (n_seg,)"
AEK = "a_ek must have shape (n_seg,) under the EK"
Z0 = np.zeros(())

CHECKS = [
    (dict(obs=Z0, seg_p0=np.zeros(2)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(seg_h=Z0, obs=np.zeros(4)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(xg=Z0, obs=np.zeros(4)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(obs=np.zeros(4), seg_p0=np.zeros((3, 2))), RuntimeError, OBS),
    (dict(obs=np.zeros((4, 2))), RuntimeError, OBS),
    (dict(obs=np.zeros((4, 3, 1))), RuntimeError, OBS),
    (dict(seg_p0=np.zeros((3, 2)), seg_t=np.zeros(3)), RuntimeError, P0_MSG),
    (dict(seg_p0=np.zeros((2, 3))), RuntimeError, P0_MSG),
    (dict(seg_p0=np.zeros(3)), RuntimeError, P0_MSG),
    (dict(seg_t=np.zeros((4, 3)), a=np.zeros(2)), RuntimeError, T_MSG),
    (dict(seg_t=Z0), RuntimeError, T_MSG),
    (dict(a=np.zeros(2), wg=np.zeros(1)), RuntimeError, A_MSG),
    (dict(a=Z0), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(wg=np.zeros(3), group_i=np.zeros(1, np.int64)), RuntimeError, RULE),
    (dict(wg=Z0), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(group_i=np.zeros(5, np.int64), a_ek=np.zeros(1)), RuntimeError, GROUPS),
    (dict(group_j=np.zeros(2, np.int64)), RuntimeError, GROUPS),
    (dict(group_i=np.zeros((4, 2), np.int64)), RuntimeError, GROUPS),
    (dict(group_j=np.zeros((3, 1), np.int64), seg_h=np.ones((3, 1))), RuntimeError, GROUPS),
    (dict(group_i=np.zeros((), np.int64)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(group_j=np.zeros((), np.int64)), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(a_ek=np.zeros(2), xg=np.zeros((4, 1))), RuntimeError, AEK),
    (dict(a_ek=np.zeros((3, 0))), RuntimeError, AEK),
    (dict(a_ek=np.zeros((3, 2))), RuntimeError, AEK),
    (dict(a_ek=Z0), IndexError, "invalid axis: 0 (ndim = 0)"),
    (dict(seg_h=np.ones((3, 1)), a=np.ones((3, 2))), ValueError, RANK + "2; expected 1"),
    (dict(a=np.ones((3, 2)), xg=np.zeros((4, 1))), ValueError, RANK + "2; expected 1"),
    (dict(xg=np.zeros((4, 1, 1)), wg=np.zeros((4, 1))), ValueError, RANK + "3; expected 1"),
    (dict(wg=np.zeros((4, 2))), ValueError, RANK + "2; expected 1"),
]


@pytest.mark.parametrize("override, exc, msg", CHECKS)
def test_argument_checks_and_their_order(acc, override, exc, msg):
    kw = ok_args()
    kw.update(override)
    with pytest.raises(exc) as info:
        acc.razor_seg_moments(**kw)
    assert str(info.value) == msg


def test_labels_and_a_ek_unchecked_without_the_extended_kernel(acc):
    kw = ok_args()
    kw.update(group_i=NO_I, group_j=np.zeros((7, 2), np.int64), a_ek=np.zeros((0, 5)))
    M0, _ = acc.razor_seg_moments(**kw)
    kw.update(group_i=np.zeros((9, 9), np.int64), group_j=NO_I)
    np.testing.assert_array_equal(acc.razor_seg_moments(**kw)[0], M0)


def test_binding_signature_and_docstring(acc):
    doc = acc.razor_seg_moments.__doc__
    assert re.findall(r"(\w+): ", doc.splitlines()[0]) == ARGS
    assert doc.splitlines()[0].endswith("cancel_flag: typing.SupportsInt | "
                                        "typing.SupportsIndex = 0) -> tuple")
    body = "\n".join(doc.splitlines()[2:])
    assert body.startswith("Fused, tiled segment-moment fill for the razor-blade formulation "
                           "(brelkon#742).")
    flat = " ".join(body.split())
    for phrase in ("(0, 0) array when need_m1 is false", "_ek_pair_mask",
                   "group_i[p] == group_j[s] >= 0", "per SOURCE segment",
                   "(n_obs, n_seg, n_qp) distance table", "8-point Gauss-Legendre rule"):
        assert phrase in flat
    kw = ok_args()
    pos = [kw[n] for n in ARGS[:-1]]
    for x, y in zip(acc.razor_seg_moments(*pos), acc.razor_seg_moments(**kw)):
        np.testing.assert_array_equal(x, y)
    with pytest.raises(TypeError):
        acc.razor_seg_moments(*pos[:-1])
    with pytest.raises(TypeError):
        acc.razor_seg_moments(**dict(kw, k=1j))


# ---------------------------------------------------------------------------
# cancellation, memory, vector cos/sin

def test_preset_cancel_cell(acc, cancel_cell):
    kw = ok_args()
    cancel_cell.set(1)
    with pytest.raises(acc.AcceleratorAborted) as info:
        acc.razor_seg_moments(**kw, cancel_flag=cancel_cell.address)
    assert str(info.value) == "accelerator solve aborted"
    # tiles are polled even without segments; without observers there are none
    kw.update(seg_p0=np.zeros((0, 3)), seg_t=np.zeros((0, 3)), seg_h=NO_F, a=NO_F,
              group_j=NO_I)
    with pytest.raises(acc.AcceleratorAborted):
        acc.razor_seg_moments(**kw, cancel_flag=cancel_cell.address)
    kw.update(obs=np.zeros((0, 3)), group_i=NO_I)
    M0, M1 = acc.razor_seg_moments(**kw, cancel_flag=cancel_cell.address)
    assert M0.shape == M1.shape == (0, 0)
    cancel_cell.clear()
    assert acc.razor_seg_moments(**ok_args(), cancel_flag=cancel_cell.address)[0].shape == (4, 3)


def test_cancel_from_another_thread_during_a_long_call(acc, cancel_cell):
    rng = np.random.default_rng(1)
    obs, p0, t, h = random_geometry(rng, 8000, 250)
    a = np.full(250, 0.01)
    rule = gauss(1024)
    # about twenty seconds uncancelled on one thread; the flag is polled per
    # tile of eight observer rows, about 25 ms here and 0.2 s under the
    # sanitizer, and the results are small: a prompt stop is far inside the
    # limit even on a loaded machine or under the sanitizer
    with omp_threads(1):
        run = run_with_cell_set_during(
            lambda: call(acc, obs, p0, t, h, a, rule, 2.0, need_m1=False,
                         cancel_flag=cancel_cell.address), cancel_cell, delay=0.05)
    assert isinstance(run.exc, acc.AcceleratorAborted), run
    assert run.set_during_the_call, run
    assert run.after_set < 2.0, run


@skip_memory_cap_if_sanitized
def test_exhausted_memory_for_staging_is_MemoryError():
    # In a child with a capped address space and two threads: the inputs of a
    # long rule (n_qp = 200000, 3 MB) fit, the staging tables of one thread
    # (3 x 128 x n_qp doubles, 600 MB) do not.
    assert memory_error_in_capped_child("""
        import numpy as np
        import brelkon._accelerators as acc
        e = np.zeros(0, np.int64)
        args = [np.ones((1, 3)), np.zeros((1, 3)), np.array([[0.0, 0.0, 1.0]]), np.ones(1),
                np.full(1, 0.01)]
        acc.razor_seg_moments(*args, np.zeros(2), np.ones(2), 1.0, True, e, e, e)
        n = 200000
        x, w = np.linspace(-0.99, 0.99, n), np.full(n, 2.0 / n)
    """, "acc.razor_seg_moments(*args, x, w, 1.0, True, e, e, e)")


# A preloaded library that counts the calls of the maths library's 4-lane
# cos and sin and of the scalar cos, sin and sincos, forwarding each to the
# real function.
COUNTING_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <immintrin.h>
static long n_vcos, n_vsin, n_cos, n_sin, n_sincos;
long razor_count(int which) {
    long v[5] = {n_vcos, n_vsin, n_cos, n_sin, n_sincos};
    return v[which];
}
void razor_reset(void) { n_vcos = n_vsin = n_cos = n_sin = n_sincos = 0; }
#define REAL(lib, name) static __typeof__(&name) real; \
    if (!real) real = dlsym(dlopen(lib, RTLD_LAZY), #name)
__m256d _ZGVdN4v_cos(__m256d x) {
    REAL("libmvec.so.1", _ZGVdN4v_cos); __atomic_fetch_add(&n_vcos, 1, 0); return real(x);
}
__m256d _ZGVdN4v_sin(__m256d x) {
    REAL("libmvec.so.1", _ZGVdN4v_sin); __atomic_fetch_add(&n_vsin, 1, 0); return real(x);
}
double cos(double x) { REAL("libm.so.6", cos); __atomic_fetch_add(&n_cos, 1, 0); return real(x); }
double sin(double x) { REAL("libm.so.6", sin); __atomic_fetch_add(&n_sin, 1, 0); return real(x); }
void sincos(double x, double *s, double *c) {
    REAL("libm.so.6", sincos); __atomic_fetch_add(&n_sincos, 1, 0); real(x, s, c);
}
"""


@pytest.mark.skipif(os.environ.get("BRELKON_SANITIZED") == "1",
                    reason="the sanitizer's checks keep the phase loops scalar; the vector "
                           "call is a property of the optimised build that make test checks")
def test_node_loop_calls_the_4_lane_cos_and_sin(tmp_path):
    """Every node's cosine and sine come from the 4-lane forms: the calls
    counted by a preloaded shim are a quarter of the nodes each, with no
    scalar cos, sin or sincos."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the counting shim")
    src = tmp_path / "shim.c"
    src.write_text(COUNTING_SHIM)
    lib = tmp_path / "libshim.so"
    subprocess.run([cc, "-O1", "-mavx2", "-shared", "-fPIC", str(src), "-o", str(lib), "-ldl"],
                   check=True, capture_output=True)
    script = textwrap.dedent("""
        import ctypes, numpy as np, brelkon._accelerators as acc
        shim = ctypes.CDLL(%r)
        rng = np.random.default_rng(0)
        n_obs, n_seg = 21, 150
        t = rng.normal(size=(n_seg, 3)); t /= np.linalg.norm(t, axis=1, keepdims=True)
        args = [rng.uniform(-1, 1, (n_obs, 3)), rng.uniform(-1, 1, (n_seg, 3)), t,
                rng.uniform(0.05, 0.3, n_seg), np.full(n_seg, 0.01)]
        for n_qp, ek in ((8, False), (8, True), (7, False), (12, True)):
            x, w = np.polynomial.legendre.leggauss(n_qp)
            g = (rng.integers(0, 2, n_obs), rng.integers(0, 2, n_seg)) if ek else (
                np.zeros(0, np.int64),) * 2
            acc.razor_seg_moments(*args, x, w, 2.0, True, *g, np.full(n_seg, 0.01))
            shim.razor_reset()
            acc.razor_seg_moments(*args, x, w, 2.0, True, *g, np.full(n_seg, 0.01))
            print(n_obs * n_seg * n_qp, *[shim.razor_count(i) for i in range(5)])
    """) % str(lib)
    env = dict(os.environ, LD_PRELOAD=str(lib))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         timeout=120, env=env)
    assert out.returncode == 0, out.stderr
    for line in out.stdout.splitlines():
        nodes, vcos, vsin, cos, sin, sincos = map(int, line.split())
        # most nodes in 4-lane calls (a few short tails may go scalar), no sincos
        assert vcos >= nodes / 8 and vsin >= nodes / 8, line
        assert cos + sin < nodes / 2 and sincos == 0, line
