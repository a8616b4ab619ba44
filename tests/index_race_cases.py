"""Child side of the index race test (tests/test_index_race.py).

Run as `python index_race_cases.py FUNCTION INPUT [INPUT ...]`: builds one
valid call of FUNCTION, large enough that its lock-released part lasts well
over 10 ms on two threads, takes its result, then, for each INPUT in turn,
makes the same call again while a second thread changes that input's array
once the call has released the interpreter lock (the second half of its
entries moved up by 2**40, by 64 for int8 codes).  One JSON line per input
on stdout: whether the change happened during the call, and how the call
ended ("same": returned the first result bit for bit; "other": returned
something else; "raised": raised, with the type and message).

The handshake: with the switch interval raised, a thread that waits for the
interpreter lock gets it only when the running thread lets it go, here when
the call releases it for its computation.  The writer blocks on a gate that
the main thread opens just before the call, so it wakes into a wait for the
lock and changes the array only once the call has released the lock.

The module imports nothing of the test suite but its NumPy-only builders, so
that a child starts fast.
"""
import json
import sys
import threading

import numpy as np

import brelkon._accelerators as acc
from builders import EPS, K, MU, OMEGA, cplx, rule01, unit_rows

SHIFT = 2**40


def segments(rng, n):
    """n segments of a wire along a random walk (lengths 0.1 to 0.3)."""
    step = unit_rows(rng, n) * rng.uniform(0.1, 0.3, (n, 1))
    seg_l = np.cumsum(step, axis=0) - step + rng.uniform(-0.01, 0.01, (n, 3))
    return seg_l, seg_l + step


def support(rng, n_basis, D, n_seg):
    return rng.integers(0, n_seg, (n_basis, D + 1))


def labels(rng, n):
    return rng.integers(-1, 3, n)


# ---------------------------------------------------------------------------
# One valid call per function: its keyword arguments.


def dense(rng, weighted):
    D, n_seg, n_basis = 2, 40, 700
    kw = dict(J=cplx(rng, D + 1, D + 1, n_seg, n_seg), support_seg=support(rng, n_basis, D, n_seg),
              polys=rng.normal(size=(n_basis, D + 1, D + 1)))
    if weighted:
        kw.update(wA_all=cplx(rng, n_seg, n_seg), wPhi_all=cplx(rng, n_seg, n_seg))
    else:
        t = unit_rows(rng, n_seg)
        kw["td_all"] = t @ t.T
    kw.update(omega=OMEGA, eps=EPS, mu=MU, max_d=D, cancel_flag=0)
    return kw


def swept(rng):
    D, n_seg, n_basis, n_k = 2, 40, 300, 4
    return dict(J=cplx(rng, n_k, D + 1, D + 1, n_seg, n_seg),
                support_seg=support(rng, n_basis, D, n_seg),
                polys=rng.normal(size=(n_basis, D + 1, D + 1)),
                tangents_row=unit_rows(rng, n_seg), tangents_col=unit_rows(rng, n_seg),
                omega_array=OMEGA * (1.0 + 0.1 * np.arange(n_k)), eps=EPS, mu=MU, max_d=D)


def windowed(rng, weighted):
    D, n_seg, n_basis = 2, 40, 600
    i0, i1, j0, j1 = 0, n_seg, 0, n_seg
    kw = dict(J_chunk=cplx(rng, D + 1, D + 1, i1 - i0, j1 - j0),
              support_seg=support(rng, n_basis, D, n_seg),
              polys=rng.normal(size=(n_basis, D + 1, D + 1)))
    if weighted:
        kw.update(wA_win=cplx(rng, i1 - i0, j1 - j0), wPhi_win=cplx(rng, i1 - i0, j1 - j0))
    else:
        kw["tangents"] = unit_rows(rng, n_seg)
    kw.update(m_idx=rng.permutation(n_basis), n_idx=rng.permutation(n_basis), i0=i0, i1=i1,
              j0=j0, j1=j1, omega=OMEGA, eps_=EPS, mu_=MU)
    if weighted:
        kw["scale"] = complex(0.5, -1.5)
    kw.update(Z=np.zeros((n_basis, n_basis), complex), cancel_flag=0)
    return kw


def offedge(rng, refl, ek):
    D, n_seg, n_basis = 1, 60, 240
    kw = {}
    for side in "IJ":
        segl, segr = segments(rng, n_seg)
        segl = segl + (5.0 if side == "J" else 0.0)
        segr = segr + (5.0 if side == "J" else 0.0)
        kw.update({f"supp_{side}": support(rng, n_basis, D, n_seg),
                   f"polys_{side}": rng.normal(size=(n_basis, D + 1, D + 1)),
                   f"segl_{side}": segl, f"segr_{side}": segr,
                   f"tan_{side}": (segr - segl) / np.linalg.norm(segr - segl, axis=1)[:, None]})
    gl_t, gl_w = rule01(4)
    kw.update(a_squared=1e-6, k=K, omega=OMEGA, eps=EPS, mu=MU, max_d=D, gl_t=gl_t, gl_w=gl_w)
    if ek:
        kw.update(group_I=labels(rng, n_seg), group_J=labels(rng, n_seg), a_ek=0.01)
    if refl:
        kw.update(eps_t=complex(10.0, -2.0), phi_c0=complex(0.3, 0.1), phi_c1=complex(-0.2, 0.4))
    kw["cancel_flag"] = 0
    return kw


def full_ek(rng, swept_k):
    n, n_qp = 160, 8
    seg_l_i, seg_r_i = segments(rng, n)
    seg_l_j, seg_r_j = segments(rng, n)
    gl_t, gl_w = rule01(n_qp)
    kw = dict(seg_l_i=seg_l_i, seg_r_i=seg_r_i, seg_l_j=seg_l_j + 2.0, seg_r_j=seg_r_j + 2.0,
              a_squared=1e-6)
    if swept_k:
        kw["k_array"] = K * np.array([0.5, 1.0, 1.5])
    else:
        kw["k"] = K
    kw.update(max_d=2, gl_t=gl_t, gl_w=gl_w, group_i=labels(rng, n), group_j=labels(rng, n),
              a_ek=0.01)
    return kw


def enrich(rng):
    n_seg, n_enrich, n_poly, n_wings, dp1 = 60, 160, 160, 3, 3
    seg_l, seg_r = segments(rng, n_seg)
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    gl_t, gl_w = rule01(8)
    polys = rng.normal(size=(n_poly, n_wings, dp1))
    supp = rng.integers(0, n_seg, (n_poly, n_wings))
    # every third polynomial has an all-zero wing with a placeholder index
    # far outside the segment tables
    polys[::3, 1] = 0.0
    supp[::3, 1] = -SHIFT
    return dict(spec_seg=rng.integers(0, n_seg, n_enrich),
                spec_origin=rng.integers(0, 2, n_enrich), seg_l=seg_l, seg_r=seg_r,
                h_per_seg=h, tangents=(seg_r - seg_l) / h[:, None], supp_seg_poly=supp,
                polys_poly=polys, a_squared=1e-6, k=K, omega=OMEGA, eps=EPS, mu=MU,
                gl_t01=gl_t, gl_w01=gl_w, proj_coeffs=rng.normal(size=dp1))


def remainder_grid(rng):
    vals = [cplx(rng, 4, 12, 10) for _ in range(4)]
    return dict(r1_max=6.0, r_break=1.0, th_split=0.8, r_near=3.0,
                reg_r0=np.array([0.0, 0.0, 1.0, 1.0]), reg_dr=np.array([0.1, 0.1, 0.5, 0.5]),
                reg_th0=np.array([0.0, 0.8, 0.0, 0.8]), reg_dth=np.array([0.1, 0.1, 0.1, 0.1]),
                reg_vals=vals)


def points_above(rng, *shape):
    p = rng.uniform(-1.0, 1.0, shape + (3,))
    p[..., 2] = rng.uniform(0.1, 1.0, shape)
    return p


def remainder_block(rng):
    d1, q, nsI, nsJ, nI, nJ = 3, 4, 120, 120, 120, 120
    return dict(obs_nodes=points_above(rng, nsI, q), obs_tang=unit_rows(rng, nsI),
                W_obs=rng.normal(size=(d1, nsI, q)), src_nodes=points_above(rng, nsJ, q),
                src_tang=unit_rows(rng, nsJ), W_src=rng.normal(size=(d1, nsJ, q)),
                loc_I=rng.integers(0, nsI, (nI, d1)), pI=rng.normal(size=(nI, d1, d1)),
                loc_J=rng.integers(0, nsJ, (nJ, d1)), pJ=rng.normal(size=(nJ, d1, d1)),
                ground_z=0.0, k=K, **remainder_grid(rng), cancel_flag=0, max_jf_bytes=0)


def razor(rng):
    n_obs, n_seg = 1600, 200
    xg, wg = np.polynomial.legendre.leggauss(8)
    return dict(obs=rng.uniform(-1.0, 1.0, (n_obs, 3)), seg_p0=rng.uniform(-1.0, 1.0, (n_seg, 3)),
                seg_t=unit_rows(rng, n_seg), seg_h=rng.uniform(0.1, 0.5, n_seg),
                a=rng.uniform(1e-3, 0.05, n_seg), xg=xg, wg=wg, k=K, need_m1=True,
                group_i=labels(rng, n_obs), group_j=labels(rng, n_seg),
                a_ek=rng.uniform(1e-3, 0.05, n_seg), cancel_flag=0)


def tensor_ek(rng, refl):
    M, N, Q = 500, 400, 8
    gl_t, gl_w = np.polynomial.legendre.leggauss(Q)
    kw = dict(obs_centers=rng.uniform(-1.0, 1.0, (M, 3)), obs_tangents=unit_rows(rng, M),
              src_centers=rng.uniform(-1.0, 1.0, (N, 3)), src_tangents=unit_rows(rng, N),
              seg_h=rng.uniform(0.05, 0.5, N), a=5e-3, k=K, eta=376.73, gl_t=gl_t, gl_w=gl_w,
              src_a=rng.uniform(1e-3, 0.02, N),
              ind1=rng.choice([0, 1, 2], N).astype(np.int8),
              ind2=rng.choice([0, 1, 2], N).astype(np.int8))
    if refl:
        ang = rng.uniform(0.0, 2 * np.pi, (M, N))
        kw.update(cos_th=rng.uniform(0.1, 1.0, (M, N)), px=np.cos(ang), py=np.sin(ang),
                  tm_p=rng.uniform(-1.0, 1.0, (M, N)), tn_p=rng.uniform(-1.0, 1.0, (M, N)),
                  eps_t=complex(10.0, -2.0))
    kw["cancel_flag"] = 0
    return kw


def far_fill(rng, ek):
    M, nq, N, Q = 200, 3, 300, 8
    sizes = rng.integers(1, 4, M)
    starts = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    gl_t, gl_w = np.polynomial.legendre.leggauss(Q)
    kw = dict(obs_centers=rng.uniform(-1.0, 1.0, (M * nq, 3)),
              obs_tangents=unit_rows(rng, M * nq), obs_radius=rng.uniform(1e-3, 1e-2, M * nq),
              src_centers=rng.uniform(-1.0, 1.0, (N, 3)), src_tangents=unit_rows(rng, N),
              src_hh=rng.uniform(0.05, 0.5, N), k=K, eta=376.73, gl_t=gl_t, gl_w=gl_w,
              w_entry=cplx(rng, int(starts[-1]), nq), starts=starts)
    if ek:
        gx, gw = np.polynomial.legendre.leggauss(8)
        kw.update(src_a=rng.uniform(1e-3, 0.02, N), group_obs=labels(rng, M),
                  group_src=labels(rng, N), ek_gx=gx, ek_gw=gw)
    kw.update(cancel_flag=0, out=None, scale=complex(1.0, 0.0))
    return kw


BUILDERS = {
    "seg_seg_full_moments_bspline_ek": lambda r: full_ek(r, False),
    "seg_seg_full_moments_bspline_swept_ek": lambda r: full_ek(r, True),
    "assemble_Z_bspline_weighted_windowed": lambda r: windowed(r, True),
    "assemble_Z_bspline_windowed": lambda r: windowed(r, False),
    "assemble_Z_bspline": lambda r: dense(r, False),
    "assemble_Z_bspline_weighted": lambda r: dense(r, True),
    "assemble_Z_bspline_swept": swept,
    "bspline_assemble_offedge_block": lambda r: offedge(r, False, False),
    "bspline_assemble_offedge_block_refl": lambda r: offedge(r, True, False),
    "bspline_assemble_offedge_block_ek": lambda r: offedge(r, False, True),
    "bspline_assemble_offedge_block_refl_ek": lambda r: offedge(r, True, True),
    "assemble_Z_enrich": enrich,
    "sommerfeld_remainder_bspline_Q": remainder_block,
    "razor_seg_moments": razor,
    "sinusoidal_field_tensor_ek": lambda r: tensor_ek(r, False),
    "sinusoidal_field_tensor_ek_refl": lambda r: tensor_ek(r, True),
    "sinusoidal_galerkin_far_fill": lambda r: far_fill(r, False),
    "sinusoidal_galerkin_far_fill_ek": lambda r: far_fill(r, True),
}


# ---------------------------------------------------------------------------
# The calls


def fresh(kw):
    """The same arguments with every array copied (a zeroed Z)."""
    out = {}
    for k, v in kw.items():
        if isinstance(v, np.ndarray):
            v = np.zeros_like(v) if k == "Z" else v.copy()
        elif isinstance(v, list):
            v = [a.copy() for a in v]
        out[k] = v
    return out


def result_bytes(kw, res):
    """The call's result as bytes: its arrays (Z for an in-place call) and
    numbers, in order."""
    if res is None:
        res = kw["Z"]
    parts = res if isinstance(res, tuple) else (res,)
    return b"".join(np.ascontiguousarray(p).tobytes() for p in parts)


def shifted(a):
    """What the writer adds: 2**40, or 64 for an int8 array (2**40 also to
    the entries of a float array)."""
    return np.int8(64) if a.dtype == np.int8 else a.dtype.type(SHIFT)


def race(fn, kw, name):
    """Calls fn(**kw) while a writer thread moves the second half of
    kw[name]'s entries once the call has released the interpreter lock.
    Returns (the writer wrote during the call, the result or the exception)."""
    flat = kw[name].reshape(-1)  # a view: the array the call reads
    step = shifted(flat)
    gate = threading.Lock()
    gate.acquire()
    wrote = []

    def writer():
        with gate:
            flat[flat.size // 2:] += step
            wrote.append(True)

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    t = threading.Thread(target=writer)
    t.start()
    try:
        gate.release()
        try:
            res = fn(**kw)
        except Exception as e:  # noqa: BLE001 - reported to the parent
            res = e
        during = bool(wrote)
    finally:
        t.join()
        sys.setswitchinterval(old)
    return during, res


def main(name, inputs):
    fn = getattr(acc, name)
    kw = BUILDERS[name](np.random.default_rng(20261216))
    ref_kw = fresh(kw)
    ref = result_bytes(ref_kw, fn(**ref_kw))
    for inp in inputs:
        print(json.dumps({"input": inp, "start": True}), flush=True)
        # on a loaded machine the writer may wake only after the call: then
        # the call is made again, with fresh arguments
        for attempt in range(5):
            case_kw = fresh(kw)
            assert case_kw[inp].flags.c_contiguous and case_kw[inp].flags.aligned
            during, res = race(fn, case_kw, inp)
            if during:
                break
        if isinstance(res, Exception):
            outcome = {"ended": "raised", "error": f"{type(res).__name__}: {res}"}
        else:
            outcome = {"ended": "same" if result_bytes(case_kw, res) == ref else "other"}
        print(json.dumps({"input": inp, "during": during, **outcome}), flush=True)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
