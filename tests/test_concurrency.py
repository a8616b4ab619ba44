"""Many Python threads calling the kernels at once.

The kernels release the interpreter lock while they compute, so calls from
several Python threads run side by side, each with its own OpenMP team
(somm_six_integrals_batch keeps the lock: its calls run one at a time).  On
shared read-only inputs they must give exactly the serial results and leave
the inputs unchanged; a long call cancelled from another thread must return
promptly, and cancelling one call must not disturb a concurrent one.
"""
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import brelkon._accelerators as acc
from conftest import CancelCell, module_functions, omp_threads

OMEGA = 2 * np.pi * 1e8
EPS = 8.854187817e-12
MU = 4e-7 * np.pi
K = OMEGA * np.sqrt(EPS * MU)
A2 = 1e-6


def frozen(*arrays):
    for a in arrays:
        a.flags.writeable = False
    return arrays


def rule01(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return frozen(0.5 * (x + 1.0), 0.5 * w)


def helix_segments(n, seed):
    """n consecutive segments along a perturbed helix: end points and tangents."""
    rng = np.random.default_rng(seed)
    t = np.linspace(0.0, 4.0 * np.pi, n + 1)
    p = np.stack([np.cos(t), np.sin(t), 0.1 * t], axis=1) + 0.01 * rng.normal(size=(n + 1, 3))
    seg_l, seg_r = p[:-1].copy(), p[1:].copy()
    d = seg_r - seg_l
    tan = d / np.linalg.norm(d, axis=1, keepdims=True)
    return frozen(seg_l, seg_r, tan)


def hat_basis(n_seg, D, seed):
    """Bases on consecutive runs of D+1 segments with random coefficients."""
    rng = np.random.default_rng(seed)
    n_basis = n_seg - D
    support = np.arange(n_basis)[:, None] + np.arange(D + 1)[None, :]
    polys = rng.normal(size=(n_basis, D + 1, D + 1))
    return frozen(support.astype(np.int64), polys)


def shared_calls():
    """Closures over one set of shared read-only inputs, one per kernel, each
    returning its result as a list of arrays."""
    N, D = 24, 2
    NM = D + 1
    seg_l, seg_r, tan = helix_segments(N, 1)
    gl_t, gl_w = rule01(4)
    groups = frozen(np.arange(N) % 3 - 1)[0]
    k_array = frozen(np.array([0.5 * K, K, 2 * K]))[0]
    J = frozen(acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, A2, K, D, gl_t,
                                                gl_w))[0]
    J_swept = frozen(acc.seg_seg_full_moments_bspline_swept(seg_l, seg_r, seg_l, seg_r, A2,
                                                            k_array, D, gl_t, gl_w))[0]
    support, polys = hat_basis(N, D, 2)
    n_basis = len(support)
    td = frozen(tan @ tan.T)[0]
    rng = np.random.default_rng(3)
    wA = frozen(td * (1 + 0.1j) + 0.01 * rng.normal(size=(N, N)))[0]
    wPhi = frozen(np.full((N, N), 0.9 - 0.2j))[0]
    n_qp = 3
    R = frozen(rng.uniform(0.05, 2.0, (N * n_qp, N * n_qp)))[0]
    wu_pow = frozen(rng.normal(size=(NM, N, n_qp)))[0]
    i0, i1, j0, j1 = 4, 15, 2, 20
    idx_m = frozen(np.flatnonzero(((support >= i0) & (support < i1)).any(axis=1)))[0]
    idx_n = frozen(np.flatnonzero(((support >= j0) & (support < j1)).any(axis=1)))[0]
    J_chunk = frozen(np.ascontiguousarray(J[:, :, i0:i1, j0:j1]))[0]
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    enr = dict(spec_seg=np.array([0, 11, 23]), spec_origin=np.array([0, 1, 1]), seg_l=seg_l,
               seg_r=seg_r, h_per_seg=h, tangents=tan, supp_seg_poly=support,
               polys_poly=polys, a_squared=A2, k=K, omega=OMEGA, eps=EPS, mu=MU, gl_t01=gl_t,
               gl_w01=gl_w, proj_coeffs=np.array([0.1, -0.2, 0.3]))
    frozen(enr["spec_seg"], enr["spec_origin"], h, enr["proj_coeffs"])

    def windowed():
        Z = np.zeros((n_basis, n_basis), complex)
        acc.assemble_Z_bspline_windowed(J_chunk, support, polys, tan, idx_m, idx_n, i0, i1, j0,
                                        j1, OMEGA, EPS, MU, Z)
        return [Z]

    def weighted_windowed():
        Z = np.zeros((n_basis, n_basis), complex)
        acc.assemble_Z_bspline_weighted_windowed(
            J_chunk, support, polys, np.ascontiguousarray(wA[i0:i1, j0:j1]),
            np.ascontiguousarray(wPhi[i0:i1, j0:j1]), idx_m, idx_n, i0, i1, j0, j1, OMEGA, EPS,
            MU, -1.0 + 0.5j, Z)
        return [Z]

    calls = {
        "reg": lambda: [acc.seg_seg_reg_moments_bspline_swept(R, wu_pow, k_array)],
        "reg_ek": lambda: [acc.seg_seg_reg_moments_bspline_swept_ek(R, wu_pow, k_array, 0.01)],
        "full": lambda: [acc.seg_seg_full_moments_bspline(seg_l, seg_r, seg_l, seg_r, A2, K, D,
                                                          gl_t, gl_w)],
        "full_swept": lambda: [acc.seg_seg_full_moments_bspline_swept(
            seg_l, seg_r, seg_l, seg_r, A2, k_array, D, gl_t, gl_w)],
        "full_ek": lambda: [acc.seg_seg_full_moments_bspline_ek(
            seg_l, seg_r, seg_l, seg_r, A2, K, D, gl_t, gl_w, groups, groups, 0.01)],
        "full_swept_ek": lambda: [acc.seg_seg_full_moments_bspline_swept_ek(
            seg_l, seg_r, seg_l, seg_r, A2, k_array, D, gl_t, gl_w, groups, groups, 0.01)],
        "static": lambda: [acc.seg_seg_static_moments_bspline_uniform(0.1, 0.001, 30, 2)],
        "static_ek": lambda: [acc.seg_seg_static_moments_bspline_uniform_ek(0.1, 0.001, 30, 2,
                                                                            0.001)],
        "dense": lambda: [acc.assemble_Z_bspline(J, support, polys, td, OMEGA, EPS, MU, D)],
        "weighted": lambda: [acc.assemble_Z_bspline_weighted(J, support, polys, wA, wPhi,
                                                             OMEGA, EPS, MU, D)],
        "swept": lambda: [acc.assemble_Z_bspline_swept(J_swept, support, polys, tan, tan,
                                                       OMEGA * np.array([0.5, 1.0, 2.0]), EPS,
                                                       MU, D)],
        "windowed": windowed,
        "weighted_windowed": weighted_windowed,
        "enrich": lambda: list(acc.assemble_Z_enrich(**enr)),
    }
    rows, cols = slice(0, 10), slice(12, 24)
    side_I = (support[rows], polys[rows], seg_l, seg_r, tan)
    side_J = (support[cols], polys[cols], seg_l, seg_r, tan)
    head = side_I + side_J + (A2, K, OMEGA, EPS, MU, D, gl_t, gl_w)
    calls["offedge"] = lambda: [acc.bspline_assemble_offedge_block(*head)]
    calls["offedge_refl"] = lambda: [acc.bspline_assemble_offedge_block_refl(
        *head, 10.0 - 2.0j, 1.0 + 0j, -0.5 + 0.1j)]
    calls["offedge_ek"] = lambda: [acc.bspline_assemble_offedge_block_ek(
        *head, groups, groups, 0.01)]
    calls["offedge_refl_ek"] = lambda: [acc.bspline_assemble_offedge_block_refl_ek(
        *head, groups, groups, 0.01, 10.0 - 2.0j, 1.0 + 0j, -0.5 + 0.1j)]
    rho6, h6 = frozen(rng.uniform(0.05, 2.0, 12), rng.uniform(0.05, 1.0, 12))
    calls["somm_six"] = lambda: [acc.somm_six_integrals_batch(10 - 5j, 2 * np.pi, rho6, h6)]
    inputs = [seg_l, seg_r, tan, gl_t, gl_w, groups, k_array, J, J_swept, support, polys, td,
              wA, wPhi, R, wu_pow, J_chunk]
    gx, gw = frozen(*np.polynomial.legendre.leggauss(16))
    x_b = frozen(np.exp(rng.uniform(-3, 5, 2000)) * np.exp(1j * rng.uniform(-3, 3, 2000)))[0]
    run = (1e-10, 20, 0.5, gx, gw, 200)

    def health(res):
        return [np.atleast_1d(res[0]), np.array(res[1:])]

    calls["bessel"] = lambda: list(acc.bessel_j0_j1x_complex(x_b))
    calls["contour_identity"] = lambda: health(acc.contour_engine_sommerfeld_identity(
        0.5, 0.3, 1.0, 1.5 - 0.1j, True, *run))
    calls["contour_synth6"] = lambda: health(acc.contour_engine_synth6(
        0.5, 0.3, 2 * np.pi, 2 * np.pi * np.sqrt(10 - 5j), *run))
    inputs += [gx, gw, x_b]
    rng6 = np.random.default_rng(18)
    gx, gw = frozen(*np.polynomial.legendre.leggauss(16))
    gxc, gwc = frozen(*np.polynomial.legendre.leggauss(8))
    rho6, h6, z6, zp6 = frozen(rng6.uniform(0.0, 2.0, 12), rng6.uniform(0.05, 1.0, 12),
                               rng6.uniform(0.0, 0.8, 12), rng6.uniform(-0.8, 0.8, 12))
    lam6 = frozen(np.concatenate([rng6.uniform(0.0, 40.0, 300),
                                  rng6.uniform(0.0, 4.0, 300) + 0.5j]))[0]
    six_run = (1e-10, 20, 0.5, gx, gw, True, 1e-6, 12, 0.4, gxc, gwc, 200)
    calls["below_six"] = lambda: list(acc.below_six_integrals_batch(
        1.0, 3 - 0.5j, rho6, h6, *six_run))
    calls["transmitted_six"] = lambda: list(acc.transmitted_six_integrals_batch(
        1.0, 1.5 - 0.01j, rho6, z6, zp6, False, *six_run))
    calls["transmitted_integrand"] = lambda: [acc.transmitted_integrand_six(
        lam6, 0.7, 0.3, -0.2, 1.0, 3 - 0.5j, True)]
    inputs += [gx, gw, gxc, gwc, rho6, h6, z6, zp6, lam6]
    # observers off the helix, 40 of them (five tiles), against its segments
    obs = frozen(np.concatenate([seg_l, seg_r[-16:]]) + 0.05)[0]
    x, w = frozen(*np.polynomial.legendre.leggauss(6))
    radii = frozen(np.full(N, 0.01))[0]
    obs_groups = frozen(np.arange(len(obs)) % 3 - 1)[0]
    calls["razor"] = lambda: list(acc.razor_seg_moments(
        obs, seg_l, tan, h, radii, x, w, K, True, obs_groups, groups, radii))
    inputs += [obs, x, w, radii, obs_groups]
    # the helix's segments as observers and as sources (and mirrored images)
    mid = frozen(0.5 * (seg_l + seg_r))[0]
    img_c, img_t = frozen(mid * [1, 1, -1] + [0, 0, -1], tan * [-1, -1, 1])
    x, w = np.polynomial.legendre.leggauss(8)
    sin_t, sin_w = frozen(x, w)
    rng_s = np.random.default_rng(5)
    refl = frozen(*[rng_s.uniform(0.1, 1.0, (N, N)) for _ in range(5)])
    sin_head = (mid, tan, mid, tan, h, 1e-3, K, 376.73, sin_t, sin_w)
    calls["sin_tensor"] = lambda: list(acc.sinusoidal_field_tensor(*sin_head))
    calls["sin_tensor_refl"] = lambda: list(acc.sinusoidal_field_tensor_refl(
        mid, tan, img_c, img_t, *sin_head[4:], *refl, 12.0 - 3.0j))
    inputs += [mid, img_c, img_t, sin_t, sin_w, *refl]
    # conductor radii above the observer radius (self pairs swapped), both end forms
    src_a, ind1, ind2 = frozen(np.full(N, 2e-3), (np.arange(N) % 3).astype(np.int8),
                               (np.arange(N) % 2 * 2).astype(np.int8))
    ek_tail = (src_a, ind1, ind2)
    calls["sin_tensor_ek"] = lambda: list(
        acc.sinusoidal_field_tensor_ek(*sin_head, *ek_tail))
    calls["sin_tensor_ek_refl"] = lambda: list(acc.sinusoidal_field_tensor_ek_refl(
        mid, tan, img_c, img_t, *sin_head[4:], *ek_tail, *refl, 12.0 - 3.0j))
    inputs += [src_a, ind1, ind2]
    grid, proj_args, block_args = remainder_grid_case(60, 5)
    calls["remainder_proj"] = lambda: [acc.remainder_field_proj_batch(**proj_args, **grid)]
    calls["remainder_block"] = lambda: [acc.sommerfeld_remainder_bspline_Q(
        **block_args, **grid, max_jf_bytes=3000)]
    inputs += [v for d in (grid, proj_args, block_args) for v in d.values()
               if isinstance(v, np.ndarray)] + list(grid["reg_vals"])
    # each helix segment tested at 3 points against every segment, with
    # 0 to 2 support entries per segment; the EK twin on labelled pairs
    centres = frozen(0.5 * (seg_l + seg_r))[0]
    pts = (centres[:, None, :] + 0.3 * (seg_r - seg_l)[:, None, :]
           * np.array([-1, 0, 1])[:, None]).reshape(-1, 3)
    far = frozen(pts, np.repeat(tan, 3, axis=0), np.full(3 * N, 1e-3), 0.5 * h)
    starts = frozen(np.concatenate([[0], np.cumsum(np.arange(N) % 3)]))[0]
    nnz = int(starts[-1])
    rng_f = np.random.default_rng(6)
    w_entry = frozen(rng_f.normal(size=(nnz, 3)) + 1j * rng_f.normal(size=(nnz, 3)))[0]
    ek_x, ek_w = frozen(*np.polynomial.legendre.leggauss(12))
    x, w = np.polynomial.legendre.leggauss(8)
    far_t, far_w = frozen(x, w)
    far_head = (far[0], far[1], far[2], centres, tan, far[3], K, 376.73, far_t, far_w, w_entry,
                starts)
    far_src_a = frozen(np.full(N, 1e-3))[0]
    far_ek_tail = (far_src_a, groups, groups, ek_x, ek_w)

    def far_fold():
        out = [np.full((nnz, N), 1.0 + 0.5j) for _ in range(3)]
        return list(acc.sinusoidal_galerkin_far_fill(*far_head, out=out, scale=0.5 - 2j))

    calls["sin_far_fill"] = lambda: list(acc.sinusoidal_galerkin_far_fill(*far_head))
    calls["sin_far_fill_fold"] = far_fold
    calls["sin_far_fill_ek"] = lambda: list(acc.sinusoidal_galerkin_far_fill_ek(
        *far_head, *far_ek_tail))
    inputs += [*far, centres, starts, w_entry, far_t, far_w, far_src_a, ek_x, ek_w]
    # the helices' nodes mirrored below the plane, and both sides of it
    grid, p, _ = remainder_grid_case(60, 7)
    obs_b, src_b = frozen(p["obs"] * [1, 1, -1], p["src"] * [1, 1, -1])
    waves = dict(k_p=1.3, k_m=3.1 - 0.4j)
    rng_t = np.random.default_rng(8)
    tvals = frozen(rng_t.normal(size=(12, 5, 16, 12)) + 1j * rng_t.normal(size=(12, 5, 16, 12)))
    tgrid = dict(lnr0=np.log(0.05), dlnr=0.3, th0=0.0, dth=0.14, lnz0=np.log(0.02),
                 dlnz=0.3, r_max=6.0, grid_vals=tvals[0])

    def with_extremes(res):
        return [res[0], np.array(res[1:])]

    calls["below_proj"] = lambda: with_extremes(acc.remainder_field_proj_batch_below(
        obs_b, p["t_obs"], src_b, p["t_src"], 0.0, **waves, th_min=0.05, **grid))
    for transposed in (False, True):
        calls[f"transmitted_proj_{transposed}"] = (
            lambda tr=transposed: with_extremes(acc.transmitted_field_proj_batch(
                p["obs"], p["t_obs"], src_b, p["t_src"], 0.0, **waves, transposed=tr,
                **tgrid)))
    inputs += [obs_b, src_b, tvals[0]]
    return calls, inputs


def remainder_grid_case(n_seg, seed, q=3):
    """Read-only inputs of the remainder projection (the quadrature nodes of
    two helices as points) and of the fused block (degree 2 on the helices):
    the grid keywords, the projection's and the block's other keywords."""
    rng = np.random.default_rng(seed)
    vals = [frozen(rng.normal(size=(4, 12, 9)) + 1j * rng.normal(size=(4, 12, 9)))[0]
            for _ in range(6)]
    grid = dict(r1_max=9.0, r_break=1.0, th_split=0.7, r_near=3.0,
                reg_r0=frozen(np.array([0.0, 0.0, 0.8, 0.8, 2.5, 2.5]))[0],
                reg_dr=frozen(np.array([0.1, 0.1, 0.25, 0.25, 0.7, 0.7]))[0],
                reg_th0=frozen(np.array([0.0, 0.6, 0.0, 0.6, 0.0, 0.6]))[0],
                reg_dth=frozen(np.full(6, 0.12))[0], reg_vals=vals)
    sides = []
    for s in (seed, seed + 1):
        seg_l, seg_r, tan = helix_segments(n_seg, s)
        x, w = np.polynomial.legendre.leggauss(q)
        t = 0.5 * (x + 1.0)
        nodes = seg_l[:, None, :] + t[None, :, None] * (seg_r - seg_l)[:, None, :]
        nodes[..., 2] += 0.5 + 0.3 * (s - seed)
        W = np.stack([w * t ** p for p in range(3)])[:, None, :].repeat(n_seg, axis=1)
        support, polys = hat_basis(n_seg, 2, s)
        sides.append(frozen(np.ascontiguousarray(nodes), tan, np.ascontiguousarray(W)) +
                     (support, polys))
    (nI, tI, WI, sI, pI), (nJ, tJ, WJ, sJ, pJ) = sides
    proj_args = dict(obs=frozen(nI.reshape(-1, 3))[0], t_obs=frozen(np.repeat(tI, q, axis=0))[0],
                     src=frozen(nJ.reshape(-1, 3))[0], t_src=frozen(np.repeat(tJ, q, axis=0))[0],
                     ground_z=0.0, k=1.3)
    block_args = dict(obs_nodes=nI, obs_tang=tI, W_obs=WI, src_nodes=nJ, src_tang=tJ, W_src=WJ,
                      loc_I=sI, pI=pI, loc_J=sJ, pJ=pJ, ground_z=0.0, k=1.3)
    return grid, proj_args, block_args


class CallRecorder:
    """Stands for the module while the serial results are computed, to list
    the functions the calls reach."""

    def __init__(self, module):
        self.module = module
        self.names = set()

    def __getattr__(self, name):
        self.names.add(name)
        return getattr(self.module, name)


def test_concurrent_calls_on_shared_inputs_equal_serial_calls(monkeypatch):
    calls, inputs = shared_calls()
    before = [a.copy() for a in inputs]
    recorder = CallRecorder(acc)
    with monkeypatch.context() as m:
        m.setattr(sys.modules[__name__], "acc", recorder)
        serial = {name: f() for name, f in calls.items()}
    # every function of the module, the one that keeps the lock included
    assert module_functions(acc) - recorder.names == set()
    for name, res in serial.items():
        assert all(np.isfinite(a).all() for a in res), name
    # every kernel four times, interleaved, from eight Python threads at once
    jobs = [name for _ in range(4) for name in calls]
    start = threading.Barrier(8)

    def run(name):
        try:
            start.wait(timeout=0.5)
        except threading.BrokenBarrierError:
            pass  # only the first eight jobs meet at the barrier
        return name, calls[name]()

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(run, jobs))
    assert len(results) == len(jobs)
    for name, res in results:
        assert len(res) == len(serial[name])
        for a, b in zip(res, serial[name]):
            np.testing.assert_array_equal(a, b, err_msg=name)
    for a, b in zip(inputs, before):
        np.testing.assert_array_equal(a, b)


# ---------------------------------------------------------------------------
# Cancellation from another thread

# Generous bounds, far above what a cancelled call needs: the test is about
# returning at all soon after the cell is set, not about speed.
RETURN_LIMIT = 20.0


def long_dense_case(n_basis=2000, seed=0):
    """A dense degree-2 assembly with many bases on three segments: some
    tenths of a second on one thread, with small inputs."""
    rng = np.random.default_rng(seed)
    S = rng.integers(0, 3, (n_basis, 3)).astype(np.int64)
    P = rng.standard_normal((n_basis, 3, 3))
    J = rng.standard_normal((3, 3, 3, 3)) + 1j * rng.standard_normal((3, 3, 3, 3))
    return frozen(S, P, J) + (frozen(np.ones((3, 3)))[0],)


def test_long_calls_cancelled_from_another_thread_return_promptly():
    """Four long calls in four Python threads, each with its own cell, and a
    fifth concurrent call with a cell that stays clear.  Setting the four
    cells aborts exactly those four calls, soon; the fifth completes with the
    serial result."""
    S, P, J, td = long_dense_case()
    with omp_threads(2):
        reference = acc.assemble_Z_bspline(J, S, P, td, 1.0, 1.0, 1.0, 2)
    cells = [CancelCell() for _ in range(5)]
    started = [threading.Event() for _ in cells]
    outcome = [None] * len(cells)
    t_call = [None] * len(cells)

    def worker(i):
        # one OpenMP thread per call: a long call on any machine
        with omp_threads(1 if i < 4 else 2):
            started[i].set()
            t_call[i] = time.perf_counter()
            try:
                outcome[i] = acc.assemble_Z_bspline(J, S, P, td, 1.0, 1.0, 1.0, 2,
                                                    cancel_flag=cells[i].address)
            except Exception as e:  # noqa: BLE001 - inspected below
                outcome[i] = e
            outcome[i] = (outcome[i], time.perf_counter())

    threads = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(5)]
    for t in threads:
        t.start()
    for e in started:
        assert e.wait(RETURN_LIMIT)
    time.sleep(0.05)
    t_set = time.perf_counter()
    for c in cells[:4]:
        c.set(1)
    for t in threads[:4]:
        t.join(RETURN_LIMIT)
        assert not t.is_alive(), "a cancelled call did not return"
    assert time.perf_counter() - t_set < RETURN_LIMIT
    threads[4].join(10 * RETURN_LIMIT)
    assert not threads[4].is_alive()
    for (res, t_return), t0 in zip(outcome[:4], t_call):
        assert isinstance(res, acc.AcceleratorAborted), res
        assert str(res) == "accelerator solve aborted"
        # the cell was set while the call ran
        assert t0 < t_set < t_return, (t0, t_set, t_return)
    np.testing.assert_array_equal(outcome[4][0], reference)


def long_remainder_calls(cell):
    grid, proj_args, block_args = remainder_grid_case(400, 7, q=4)
    return {
        "remainder_proj": lambda: acc.remainder_field_proj_batch(
            **proj_args, **grid, cancel_flag=cell.address),
        "remainder_block": lambda: acc.sommerfeld_remainder_bspline_Q(
            **block_args, **grid, cancel_flag=cell.address, max_jf_bytes=2**20),
    }


@pytest.mark.parametrize("name", ["windowed", "weighted_windowed", "weighted", "remainder_proj",
                                  "remainder_block"])
def test_each_cancellable_kind_aborts_from_another_thread(name):
    S, P, J, td = long_dense_case(1500, seed=4)
    idx = np.arange(len(S), dtype=np.int64)
    Z = np.zeros((len(S), len(S)), complex)
    cell = CancelCell()
    run = {**long_remainder_calls(cell), 
        "windowed": lambda: acc.assemble_Z_bspline_windowed(
            J, S, P, np.eye(3), idx, idx, 0, 3, 0, 3, 1.0, 1.0, 1.0, Z,
            cancel_flag=cell.address),
        "weighted_windowed": lambda: acc.assemble_Z_bspline_weighted_windowed(
            J, S, P, td, td, idx, idx, 0, 3, 0, 3, 1.0, 1.0, 1.0, 1.0, Z,
            cancel_flag=cell.address),
        "weighted": lambda: acc.assemble_Z_bspline_weighted(J, S, P, td, td, 1.0, 1.0, 1.0, 2,
                                                            cancel_flag=cell.address),
    }[name]
    result = {}
    started = threading.Event()

    def worker():
        with omp_threads(1):
            started.set()
            result["t_call"] = time.perf_counter()
            try:
                run()
                result["exc"] = None
            except Exception as e:  # noqa: BLE001 - inspected below
                result["exc"] = e
            result["t_return"] = time.perf_counter()

    t = threading.Thread(target=worker, daemon=True)
    t.start()
    assert started.wait(RETURN_LIMIT)
    time.sleep(0.02)
    t_set = time.perf_counter()
    cell.set(1)
    t.join(RETURN_LIMIT)
    assert not t.is_alive(), "the cancelled call did not return"
    assert isinstance(result["exc"], acc.AcceleratorAborted)
    # the cell was set while the call ran
    assert result["t_call"] < t_set < result["t_return"], result


# ---------------------------------------------------------------------------
# The one kernel that keeps the interpreter lock for its whole call


def test_somm_six_integrals_batch_holds_the_interpreter_lock():
    """A Python thread that counts makes no progress while a call runs: the
    call is one gap in its time stamps, apart from the switch intervals
    around it.  (The node loop runs on all cores with the lock held.)"""
    rng = np.random.default_rng(5)
    rho, h = rng.uniform(0.15, 0.35, 48), np.exp(rng.uniform(np.log(0.001), np.log(0.05), 48))
    stamps, stop = [], threading.Event()

    def counter():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    t = threading.Thread(target=counter, daemon=True)
    t.start()
    time.sleep(0.05)
    t0 = time.perf_counter()
    acc.somm_six_integrals_batch(80 - 200j, 2 * np.pi, rho, h)
    t1 = time.perf_counter()
    stop.set()
    t.join()
    inside = np.array([s for s in stamps if t0 <= s <= t1])
    gaps = np.diff(np.concatenate([[t0], inside, [t1]]))
    assert t1 - t0 > 0.1
    assert gaps.max() >= 0.8 * (t1 - t0) - 0.02, (gaps.max(), t1 - t0)
