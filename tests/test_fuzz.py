"""Argument fuzzing of every bound function.

For each function a hypothesis strategy builds small valid arguments (sizes,
degrees and rule lengths drawn by hypothesis, values from a seeded generator).
Valid calls must return a result of the documented shape whose entries are
all finite (the inputs keep every distance positive), so no entry may be left
unwritten: the result's memory is poisoned with NaN beforehand (and under the
sanitizer build every allocation is filled with 0xff bytes, a NaN pattern).
The same valid calls with every array moved to a misaligned address must give
the aligned call's result bit for bit.
Perturbed calls replace one or two arguments by something malformed: a wrong
rank or extent, an empty or one-element array, a wrong element type, a
non-contiguous or misaligned layout, NaN and infinite values, huge and
negative sizes and indices, a set cancel cell.  They
must either return a result of the documented shape or raise one of the
documented exception types with a non-empty message; they must not crash,
hang or touch memory outside the arrays (the sanitizer build checks that).
"""
import faulthandler
from dataclasses import dataclass, field
from typing import Callable

import numpy as np
import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis import given

import brelkon._accelerators as acc
from builders import EPS, K, MU, OMEGA, cplx, rule01, unit_rows
from conftest import CancelCell, misaligned, module_functions

settings.register_profile(
    "brelkon-fuzz",
    derandomize=True,
    max_examples=30,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
FUZZ = settings.get_profile("brelkon-fuzz")

# Casting complex arguments to float is part of the declared conversion.
# So is casting NaN and infinities to int64 (the value is then unspecified).
pytestmark = [pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning"),
              pytest.mark.filterwarnings("ignore:invalid value encountered in cast")]

ALLOWED = (RuntimeError, ValueError, TypeError, IndexError, MemoryError, OverflowError,
           acc.AcceleratorAborted)

# A cell that is set for good: every call handed its address must abort, unless
# its iteration space is empty.
SET_CELL = CancelCell(1)

# Seconds after which a call counts as hung: the traceback is dumped and the
# process ends, failing the run loudly.
HANG_LIMIT = 120



def segments(rng, n):
    seg_l = rng.uniform(-1.0, 1.0, (n, 3))
    seg_r = seg_l + rng.uniform(0.1, 0.5, (n, 3)) * rng.choice([-1.0, 1.0], (n, 3))
    return seg_l, seg_r


def distinct_subset(rng, n):
    k = int(rng.integers(0, n + 1))
    return np.sort(rng.choice(n, size=k, replace=False)).astype(np.int64)


# ---------------------------------------------------------------------------
# Valid argument builders: each takes hypothesis' draw and returns the keyword
# arguments of one call.


def seeded(draw):
    return np.random.default_rng(draw(st.integers(0, 2**32 - 1)))


def build_reg(draw, ek):
    rng = seeded(draw)
    N, n_qp, n_d, n_k = (draw(st.integers(0, 3)) for _ in range(4))
    kw = dict(R=rng.uniform(0.05, 2.0, (N * n_qp, N * n_qp)),
              wu_pow=rng.normal(size=(n_d, N, n_qp)), k_array=rng.uniform(0.0, 5.0, n_k))
    if ek:
        kw["a_ek"] = 0.02
    return kw


def build_full(draw, swept, ek):
    rng = seeded(draw)
    N_i, N_j = draw(st.integers(0, 3)), draw(st.integers(0, 3))
    n_qp = draw(st.integers(0, 4))
    seg_l_i, seg_r_i = segments(rng, N_i)
    seg_l_j, seg_r_j = segments(rng, N_j)
    gl_t, gl_w = rule01(n_qp)
    kw = dict(seg_l_i=seg_l_i, seg_r_i=seg_r_i, seg_l_j=seg_l_j, seg_r_j=seg_r_j,
              a_squared=float(rng.uniform(1e-4, 1e-2)))
    if swept:
        kw["k_array"] = rng.uniform(0.0, 5.0, draw(st.integers(0, 3)))
    else:
        kw["k"] = float(rng.uniform(0.0, 5.0))
    kw.update(max_d=draw(st.sampled_from([1, 2])), gl_t=gl_t, gl_w=gl_w)
    if ek:
        kw.update(group_i=rng.integers(-1, 2, N_i), group_j=rng.integers(-1, 2, N_j),
                  a_ek=float(rng.uniform(0.01, 0.1)))
    return kw


def build_static(draw, ek):
    rng = seeded(draw)
    kw = dict(h=float(rng.uniform(0.1, 1.0)), a=float(rng.uniform(1e-3, 0.05)),
              N=draw(st.integers(0, 5)), max_d=draw(st.integers(0, 2)))
    if ek:
        kw["a_ek"] = kw["a"]
    return kw


def basis(rng, draw, D, n_seg):
    n_basis = draw(st.integers(0, 4)) if n_seg > 0 else 0
    support = rng.integers(0, max(n_seg, 1), (n_basis, D + 1))
    polys = rng.normal(size=(n_basis, D + 1, D + 1))
    return support, polys


def build_dense(draw, weighted):
    rng = seeded(draw)
    D = draw(st.sampled_from([1, 2]))
    n_seg = draw(st.integers(0, 4))
    support, polys = basis(rng, draw, D, n_seg)
    kw = dict(J=cplx(rng, D + 1, D + 1, n_seg, n_seg), support_seg=support, polys=polys)
    if weighted:
        kw.update(wA_all=cplx(rng, n_seg, n_seg), wPhi_all=cplx(rng, n_seg, n_seg))
    else:
        t = unit_rows(rng, n_seg)
        kw["td_all"] = t @ t.T
    kw.update(omega=OMEGA, eps=EPS, mu=MU, max_d=D, cancel_flag=0)
    return kw


def build_swept(draw):
    rng = seeded(draw)
    D = draw(st.sampled_from([1, 2]))
    n_seg, n_k = draw(st.integers(0, 4)), draw(st.integers(0, 3))
    support, polys = basis(rng, draw, D, n_seg)
    return dict(J=cplx(rng, n_k, D + 1, D + 1, n_seg, n_seg), support_seg=support, polys=polys,
                tangents_row=unit_rows(rng, n_seg), tangents_col=unit_rows(rng, n_seg),
                omega_array=rng.uniform(1e7, 1e9, n_k), eps=EPS, mu=MU, max_d=D)


def build_windowed(draw, weighted):
    rng = seeded(draw)
    D = draw(st.sampled_from([1, 2]))
    n_seg = draw(st.integers(1, 5))
    support, polys = basis(rng, draw, D, n_seg)
    n_basis = len(support)
    i0 = draw(st.integers(0, n_seg))
    i1 = draw(st.integers(i0, n_seg))
    j0 = draw(st.integers(0, n_seg))
    j1 = draw(st.integers(j0, n_seg))
    kw = dict(J_chunk=cplx(rng, D + 1, D + 1, i1 - i0, j1 - j0), support_seg=support,
              polys=polys)
    if weighted:
        kw.update(wA_win=cplx(rng, i1 - i0, j1 - j0), wPhi_win=cplx(rng, i1 - i0, j1 - j0))
    else:
        kw["tangents"] = unit_rows(rng, n_seg)
    kw.update(m_idx=distinct_subset(rng, n_basis), n_idx=distinct_subset(rng, n_basis),
              i0=i0, i1=i1, j0=j0, j1=j1, omega=OMEGA, eps_=EPS, mu_=MU)
    if weighted:
        kw["scale"] = complex(rng.normal(), rng.normal())
    kw.update(Z=np.zeros((n_basis, n_basis), complex), cancel_flag=0)
    return kw


def build_enrich(draw):
    rng = seeded(draw)
    n_seg = draw(st.integers(1, 4))
    seg_l, seg_r = segments(rng, n_seg)
    h = np.linalg.norm(seg_r - seg_l, axis=1)
    n_enrich, n_poly = draw(st.integers(0, 3)), draw(st.integers(0, 3))
    n_wings, dp1 = draw(st.integers(0, 3)), draw(st.integers(1, 3))
    gl_t, gl_w = rule01(draw(st.integers(0, 4)))
    return dict(spec_seg=rng.integers(0, n_seg, n_enrich),
                spec_origin=rng.integers(0, 2, n_enrich), seg_l=seg_l, seg_r=seg_r,
                h_per_seg=h, tangents=(seg_r - seg_l) / h[:, None],
                supp_seg_poly=rng.integers(0, n_seg, (n_poly, n_wings)),
                polys_poly=rng.normal(size=(n_poly, n_wings, dp1)),
                a_squared=float(rng.uniform(1e-4, 1e-2)), k=K, omega=OMEGA, eps=EPS, mu=MU,
                gl_t01=gl_t, gl_w01=gl_w, proj_coeffs=rng.normal(size=dp1))


def build_offedge(draw, refl, ek):
    rng = seeded(draw)
    D = draw(st.sampled_from([1, 2]))
    kw = {}
    n_segs = {}
    for side in "IJ":
        n_seg = draw(st.integers(0, 3))
        support, polys = basis(rng, draw, D, n_seg)
        segl, segr = segments(rng, n_seg)
        kw.update({f"supp_{side}": support, f"polys_{side}": polys, f"segl_{side}": segl,
                   f"segr_{side}": segr, f"tan_{side}": unit_rows(rng, n_seg)})
        n_segs[side] = n_seg
    gl_t, gl_w = rule01(draw(st.integers(0, 4)))
    kw.update(a_squared=float(rng.uniform(1e-4, 1e-2)), k=K, omega=OMEGA, eps=EPS, mu=MU,
              max_d=D, gl_t=gl_t, gl_w=gl_w)
    if ek:
        kw.update(group_I=rng.integers(-1, 2, n_segs["I"]),
                  group_J=rng.integers(-1, 2, n_segs["J"]), a_ek=float(rng.uniform(0.01, 0.1)))
    if refl:
        kw.update(eps_t=complex(rng.uniform(2.0, 20.0), -rng.uniform(0.0, 5.0)),
                  phi_c0=complex(rng.normal(), rng.normal()),
                  phi_c1=complex(rng.normal(), rng.normal()))
    kw["cancel_flag"] = 0
    return kw


def remainder_grid(rng, draw):
    """Grid arguments of the remainder projections: 4 or 6 small tables."""
    n_tables = draw(st.sampled_from([4, 6]))
    vals = [cplx(rng, 4, draw(st.integers(4, 6)), draw(st.integers(4, 6)))
            for _ in range(n_tables)]
    return dict(r1_max=float(rng.uniform(2.0, 4.0)), r_break=float(rng.uniform(0.5, 1.5)),
                th_split=float(rng.uniform(0.2, 1.2)), r_near=float(rng.uniform(1.5, 3.0)),
                reg_r0=rng.uniform(0.0, 1.0, n_tables), reg_dr=rng.uniform(0.1, 0.5, n_tables),
                reg_th0=rng.uniform(0.0, 0.5, n_tables), reg_dth=rng.uniform(0.1, 0.4, n_tables),
                reg_vals=vals)


def points_above(rng, *shape):
    p = rng.uniform(-1.0, 1.0, shape + (3,))
    p[..., 2] = rng.uniform(0.1, 1.0, shape)
    return p


def build_proj(draw):
    rng = seeded(draw)
    M, S = draw(st.integers(0, 4)), draw(st.integers(0, 4))
    return dict(obs=points_above(rng, M), t_obs=unit_rows(rng, M), src=points_above(rng, S),
                t_src=unit_rows(rng, S), ground_z=0.0, k=float(rng.uniform(0.0, 5.0)),
                **remainder_grid(rng, draw), cancel_flag=0)


def build_remainder_block(draw):
    rng = seeded(draw)
    d1, q = draw(st.integers(1, 3)), draw(st.integers(0, 3))
    nsI, nsJ = draw(st.integers(0, 3)), draw(st.integers(0, 3))
    nI, nJ = draw(st.integers(0, 3)), draw(st.integers(0, 3)) if nsJ else 0
    return dict(obs_nodes=points_above(rng, nsI, q), obs_tang=unit_rows(rng, nsI),
                W_obs=rng.normal(size=(d1, nsI, q)), src_nodes=points_above(rng, nsJ, q),
                src_tang=unit_rows(rng, nsJ), W_src=rng.normal(size=(d1, nsJ, q)),
                loc_I=rng.integers(-1, nsI + 1, (nI, d1)), pI=rng.normal(size=(nI, d1, d1)),
                loc_J=rng.integers(0, max(nsJ, 1), (nJ, d1)), pJ=rng.normal(size=(nJ, d1, d1)),
                ground_z=0.0, k=float(rng.uniform(0.0, 5.0)), **remainder_grid(rng, draw),
                cancel_flag=0, max_jf_bytes=draw(st.sampled_from([0, 1, 200, 2**20])))


def points_below(rng, *shape):
    p = rng.uniform(-1.0, 1.0, shape + (3,))
    p[..., 2] = -rng.uniform(0.1, 1.0, shape)
    return p


def wavenumbers(rng):
    return dict(k_p=float(rng.uniform(0.0, 5.0)),
                k_m=complex(rng.uniform(0.1, 8.0), -rng.uniform(0.0, 3.0)))


def build_proj_below(draw):
    rng = seeded(draw)
    M, S = draw(st.integers(0, 4)), draw(st.integers(0, 4))
    return dict(obs=points_below(rng, M), t_obs=unit_rows(rng, M), src=points_below(rng, S),
                t_src=unit_rows(rng, S), ground_z=0.0, **wavenumbers(rng),
                th_min=float(rng.uniform(0.0, 0.3)), **remainder_grid(rng, draw))


def build_proj_transmitted(draw):
    rng = seeded(draw)
    A, B = draw(st.integers(0, 4)), draw(st.integers(0, 4))
    n_zp, n_r, n_th = draw(st.sampled_from([1, 4, 5])), draw(st.integers(4, 6)), draw(
        st.integers(4, 6))
    return dict(above=points_above(rng, A), t_above=unit_rows(rng, A), below=points_below(rng, B),
                t_below=unit_rows(rng, B), ground_z=0.0, **wavenumbers(rng),
                transposed=draw(st.booleans()), lnr0=float(rng.uniform(-3.0, -1.0)),
                dlnr=float(rng.uniform(0.2, 0.6)), th0=float(rng.uniform(0.0, 0.3)),
                dth=float(rng.uniform(0.2, 0.4)), lnz0=float(rng.uniform(-3.0, -1.0)),
                dlnz=float(rng.uniform(0.2, 0.6)), r_max=float(rng.uniform(2.0, 4.0)),
                grid_vals=cplx(rng, n_zp, 5, n_r, n_th))


def build_bessel(draw):
    rng = seeded(draw)
    n = draw(st.integers(0, 6))
    r = np.exp(rng.uniform(np.log(1e-3), np.log(300.0), n))
    return dict(x=r * np.exp(1j * rng.uniform(-np.pi, np.pi, n)))


def build_contour(draw, identity):
    # small depths and panel budgets: a perturbed tolerance may make every
    # piece bisect to the full depth and every panel count
    rng = seeded(draw)
    gx, gw = np.polynomial.legendre.leggauss(draw(st.integers(1, 8)))
    kw = dict(rho=float(rng.uniform(0.0, 2.0)) * draw(st.sampled_from([0.0, 1.0])),
              h=float(rng.uniform(0.1, 2.0)), k_p=float(rng.uniform(0.1, 3.0)),
              k_m=complex(rng.uniform(0.1, 4.0), -rng.uniform(0.01, 1.0)))
    if identity:
        kw["use_k_m"] = draw(st.booleans())
    kw.update(rtol=float(10.0 ** rng.uniform(-10, -4)), depth=draw(st.integers(-1, 8)),
              detour=float(rng.uniform(0.1, 1.0)), gx=gx, gw=gw,
              max_panels=draw(st.integers(0, 40)))
    return kw


def build_six_batch(draw, transmitted):
    # small depths and panel budgets, as for the engine's reference functions
    rng = seeded(draw)
    n = draw(st.integers(0, 3))
    gx, gw = np.polynomial.legendre.leggauss(draw(st.integers(1, 8)))
    gxc, gwc = np.polynomial.legendre.leggauss(draw(st.integers(1, 6)))
    kw = dict(k_p=float(rng.uniform(0.1, 3.0)),
              k_m=complex(rng.uniform(0.1, 4.0), -rng.uniform(0.01, 1.0)),
              rho=rng.uniform(0.0, 2.0, n) * draw(st.sampled_from([0.0, 1.0])))
    if transmitted:
        kw.update(z=rng.uniform(0.1, 1.0, n), zp=rng.uniform(-1.0, 1.0, n),
                  swap=draw(st.booleans()))
    else:
        kw["h"] = rng.uniform(0.1, 2.0, n)
    kw.update(rtol_fine=float(10.0 ** rng.uniform(-10, -4)), depth=draw(st.integers(-1, 8)),
              detour=float(rng.uniform(0.1, 1.0)), gx=gx, gw=gw, selfconv=draw(st.booleans()),
              rtol_coarse=float(10.0 ** rng.uniform(-8, -3)),
              depth_coarse=draw(st.integers(-1, 6)), detour_coarse=float(rng.uniform(0.1, 1.0)),
              gxc=gxc, gwc=gwc, max_panels=draw(st.integers(0, 40)))
    return kw


def build_trans_integrand(draw):
    rng = seeded(draw)
    n = draw(st.integers(0, 6))
    return dict(lam=rng.uniform(0.0, 10.0, n) + 1j * rng.uniform(0.0, 1.0, n),
                rho=float(rng.uniform(0.0, 2.0)), z=float(rng.uniform(0.0, 1.0)),
                zp=float(rng.uniform(-1.0, 1.0)), k_p=float(rng.uniform(0.1, 3.0)),
                k_m=complex(rng.uniform(0.1, 4.0), -rng.uniform(0.01, 1.0)),
                swap=draw(st.booleans()))


def build_razor(draw):
    rng = seeded(draw)
    n_obs, n_seg = draw(st.integers(0, 20)), draw(st.integers(0, 10))
    n_qp = draw(st.integers(0, 5))
    xg, wg = np.polynomial.legendre.leggauss(n_qp) if n_qp else (np.zeros(0), np.zeros(0))
    ek = draw(st.booleans())
    none = np.zeros(0, np.int64)
    return dict(obs=rng.uniform(-1.0, 1.0, (n_obs, 3)),
                seg_p0=rng.uniform(-1.0, 1.0, (n_seg, 3)),
                seg_t=unit_rows(rng, n_seg), seg_h=rng.uniform(0.1, 0.5, n_seg),
                a=rng.uniform(1e-3, 0.05, n_seg), xg=xg, wg=wg, k=float(rng.uniform(0.0, 5.0)),
                need_m1=draw(st.booleans()),
                group_i=rng.integers(-1, 2, n_obs) if ek else none,
                group_j=rng.integers(-1, 2, n_seg) if ek else none,
                a_ek=rng.uniform(0.0, 0.05, n_seg) if ek else np.zeros(0), cancel_flag=0)


def build_tensor(draw, refl):
    rng = seeded(draw)
    M, N, Q = draw(st.integers(0, 3)), draw(st.integers(0, 3)), draw(st.integers(0, 4))
    gl_t, gl_w = np.polynomial.legendre.leggauss(Q) if Q else (np.zeros(0), np.zeros(0))
    kw = dict(obs_centers=rng.uniform(-1.0, 1.0, (M, 3)), obs_tangents=unit_rows(rng, M),
              src_centers=rng.uniform(-1.0, 1.0, (N, 3)), src_tangents=unit_rows(rng, N),
              seg_h=rng.uniform(0.05, 0.5, N), a=float(rng.uniform(1e-3, 1e-2)),
              k=float(rng.uniform(0.1, 5.0)), eta=376.73, gl_t=gl_t, gl_w=gl_w)
    if refl:
        ang = rng.uniform(0.0, 2 * np.pi, (M, N))
        kw.update(cos_th=rng.uniform(0.1, 1.0, (M, N)), px=np.cos(ang), py=np.sin(ang),
                  tm_p=rng.uniform(-1.0, 1.0, (M, N)), tn_p=rng.uniform(-1.0, 1.0, (M, N)),
                  eps_t=complex(rng.uniform(2.0, 20.0), -rng.uniform(0.0, 5.0)))
    kw["cancel_flag"] = 0
    return kw


def build_tensor_ek(draw, refl):
    kw = build_tensor(draw, refl)
    rng = seeded(draw)
    N = len(kw["src_centers"])
    # conductor radii up to a few observer radii (some pairs swapped), codes of
    # either form and some beyond the documented ones
    kw.update(src_a=rng.uniform(0.0, 0.05, N),
              ind1=rng.choice([0, 1, 2, 2, -1, 3], N).astype(np.int8),
              ind2=rng.choice([0, 1, 2, 2, -1, 3], N).astype(np.int8))
    return kw


def build_somm_six(draw):
    rng = seeded(draw)
    n = draw(st.integers(0, 3))
    return dict(eps_t=complex(rng.uniform(2.0, 20.0), -rng.uniform(0.0, 10.0)),
                k2=float(rng.uniform(1.0, 10.0)), rho=rng.uniform(0.1, 2.0, n),
                h=rng.uniform(0.1, 1.0, n), rtol=1e-9, form=draw(st.integers(0, 2)),
                cancel_flag=0)


def fold_destination(draw, rng, nnz, N):
    """None, or three zero-filled (nnz, N) destinations: a list, a tuple or the
    planes of one (3, nnz, N) array."""
    kind = draw(st.sampled_from(["none", "list", "tuple", "block"]))
    if kind == "none":
        return None
    if kind == "block":
        return np.zeros((3, nnz, N), complex)
    arrays = [np.zeros((nnz, N), complex) for _ in range(3)]
    return arrays if kind == "list" else tuple(arrays)


def build_far_fill(draw, ek):
    rng = seeded(draw)
    M, nq, N, Q = (draw(st.integers(0, 3)) for _ in range(4))
    sizes = [draw(st.integers(0, 2)) for _ in range(M)]
    starts = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    nnz = int(starts[-1])
    gl_t, gl_w = np.polynomial.legendre.leggauss(Q) if Q else (np.zeros(0), np.zeros(0))
    kw = dict(obs_centers=rng.uniform(-1.0, 1.0, (M * nq, 3)),
              obs_tangents=unit_rows(rng, M * nq),
              obs_radius=rng.uniform(1e-3, 1e-2, M * nq),
              src_centers=rng.uniform(-1.0, 1.0, (N, 3)), src_tangents=unit_rows(rng, N),
              src_hh=rng.uniform(0.05, 0.5, N), k=float(rng.uniform(0.1, 5.0)), eta=376.73,
              gl_t=gl_t, gl_w=gl_w, w_entry=cplx(rng, nnz, nq), starts=starts)
    if ek:
        gx, gw = np.polynomial.legendre.leggauss(draw(st.integers(1, 8)))
        kw.update(src_a=rng.uniform(0.0, 0.05, N), group_obs=rng.integers(-1, 2, M),
                  group_src=rng.integers(-1, 2, N), ek_gx=gx, ek_gw=gw)
    kw.update(cancel_flag=0, out=fold_destination(draw, rng, nnz, N),
              scale=complex(rng.normal(), rng.normal() * draw(st.sampled_from([0.0, 1.0]))))
    return kw


# ---------------------------------------------------------------------------
# Documented result shapes and cancellable iteration spaces, computed from the
# arguments actually passed.


def shp(x):
    return np.shape(np.asarray(x))


def nm(kw):
    return kw["max_d"] + 1


def reg_shape(kw):
    n_d, N = shp(kw["wu_pow"])[:2]
    return (shp(kw["k_array"])[0], n_d, n_d, N, N)


def full_shape(kw):
    s = (nm(kw), nm(kw), shp(kw["seg_l_i"])[0], shp(kw["seg_l_j"])[0])
    return (shp(kw["k_array"])[0],) + s if "k_array" in kw else s


def dense_items(kw):
    return shp(kw["support_seg"])[0] ** 2


def window_items(kw):
    return shp(kw["m_idx"])[0] * shp(kw["n_idx"])[0]


def offedge_items(kw):
    return shp(kw["supp_I"])[0] * shp(kw["supp_J"])[0]


def enrich_shapes(kw):
    n_poly, n_enrich = shp(kw["supp_seg_poly"])[0], shp(kw["spec_seg"])[0]
    return [(n_poly, n_enrich), (n_enrich, n_poly), (n_enrich, n_enrich)]


def razor_shapes(kw):
    n_obs, n_seg = shp(kw["obs"])[0], shp(kw["seg_h"])[0]
    return [(n_obs, n_seg), (n_obs, n_seg) if bool(kw["need_m1"]) else (0, 0)]


def razor_items(kw):
    return -(-shp(kw["obs"])[0] // 8)  # tiles of 8 observers


def tensor_shapes(kw):
    return [(shp(kw["obs_centers"])[0], shp(kw["src_centers"])[0])] * 3


def tensor_items(kw):
    return shp(kw["obs_centers"])[0]


def far_fill_shapes(kw):
    return [(shp(kw["w_entry"])[0], shp(kw["src_centers"])[0])] * 3


def far_fill_items(kw):
    return shp(kw["starts"])[0] - 1  # test segments


@dataclass
class Spec:
    name: str
    build: Callable
    shape: Callable = None  # documented result shape; None: the call returns None
    dtype: type = np.complex128
    items: Callable = None  # cancellable: the number of polled work items
    shapes: Callable = None  # a tuple result: the documented shape of each array
    kinds: dict = field(default_factory=dict)  # integer scalars: int, int64, uint64
    # tuple results: checks the tuple's layout, returns the arrays in it (and
    # its numbers as an array)
    result: Callable = None


def bessel_result(kw, out):
    assert isinstance(out, tuple) and len(out) == 2
    return list(out)


def contour_result(kw, out):
    assert isinstance(out, tuple) and len(out) == 5
    value, head, tail, converged, accel = out
    assert type(head) is int and type(tail) is int and head >= 0 and tail >= 0
    assert type(converged) is bool and type(accel) is bool
    health = np.array([head, tail, converged, accel], np.int64)
    if isinstance(value, complex):
        return [np.array([value]), health]
    assert isinstance(value, np.ndarray)
    return [value, health]


def six_batch_result(kw, out):
    assert isinstance(out, tuple) and len(out) == 6
    n = shp(kw["rho"])[0]
    for a, dt in zip(out[1:], (np.int32, np.int32, np.bool_, np.bool_, np.float64)):
        assert isinstance(a, np.ndarray) and a.dtype == dt and a.shape == (n,)
        assert a.flags.c_contiguous
    return list(out)


def projection_result(n_extremes):
    """The grid projections' tuples: the table, then the query extremes as
    floats (returned as one array)."""
    def check(kw, out):
        assert isinstance(out, tuple) and len(out) == 1 + n_extremes
        assert all(type(x) is float for x in out[1:])
        return [out[0], np.array(out[1:])]
    return check


INT = {"max_d": "int"}
CONTOUR = {"depth": "int", "max_panels": "int"}
SIX_BATCH = {"depth": "int", "depth_coarse": "int", "max_panels": "int"}
WINDOW = {"i0": "int64", "i1": "int64", "j0": "int64", "j1": "int64"}

SPECS = [
    Spec("seg_seg_reg_moments_bspline_swept", lambda d: build_reg(d, False), reg_shape),
    Spec("seg_seg_reg_moments_bspline_swept_ek", lambda d: build_reg(d, True), reg_shape),
    Spec("seg_seg_full_moments_bspline", lambda d: build_full(d, False, False), full_shape,
         kinds=INT),
    Spec("seg_seg_full_moments_bspline_swept", lambda d: build_full(d, True, False), full_shape,
         kinds=INT),
    Spec("seg_seg_full_moments_bspline_ek", lambda d: build_full(d, False, True), full_shape,
         kinds=INT),
    Spec("seg_seg_full_moments_bspline_swept_ek", lambda d: build_full(d, True, True),
         full_shape, kinds=INT),
    Spec("seg_seg_static_moments_bspline_uniform", lambda d: build_static(d, False),
         lambda kw: (nm(kw), nm(kw), kw["N"], kw["N"]), np.float64,
         kinds={"max_d": "int", "N": "uint64"}),
    Spec("seg_seg_static_moments_bspline_uniform_ek", lambda d: build_static(d, True),
         lambda kw: (nm(kw), nm(kw), kw["N"], kw["N"]), np.float64,
         kinds={"max_d": "int", "N": "uint64"}),
    Spec("assemble_Z_bspline_weighted_windowed", lambda d: build_windowed(d, True),
         items=window_items, kinds=WINDOW),
    Spec("assemble_Z_bspline_windowed", lambda d: build_windowed(d, False), items=window_items,
         kinds=WINDOW),
    Spec("assemble_Z_bspline", lambda d: build_dense(d, False),
         lambda kw: (shp(kw["support_seg"])[0],) * 2, items=dense_items, kinds=INT),
    Spec("assemble_Z_bspline_weighted", lambda d: build_dense(d, True),
         lambda kw: (shp(kw["support_seg"])[0],) * 2, items=dense_items, kinds=INT),
    Spec("assemble_Z_bspline_swept", build_swept,
         lambda kw: (shp(kw["J"])[0],) + (shp(kw["support_seg"])[0],) * 2, kinds=INT),
    Spec("bspline_assemble_offedge_block", lambda d: build_offedge(d, False, False),
         lambda kw: (shp(kw["supp_I"])[0], shp(kw["supp_J"])[0]), items=offedge_items,
         kinds=INT),
    Spec("bspline_assemble_offedge_block_refl", lambda d: build_offedge(d, True, False),
         lambda kw: (shp(kw["supp_I"])[0], shp(kw["supp_J"])[0]), items=offedge_items,
         kinds=INT),
    Spec("bspline_assemble_offedge_block_ek", lambda d: build_offedge(d, False, True),
         lambda kw: (shp(kw["supp_I"])[0], shp(kw["supp_J"])[0]), items=offedge_items,
         kinds=INT),
    Spec("bspline_assemble_offedge_block_refl_ek", lambda d: build_offedge(d, True, True),
         lambda kw: (shp(kw["supp_I"])[0], shp(kw["supp_J"])[0]), items=offedge_items,
         kinds=INT),
    Spec("assemble_Z_enrich", build_enrich, shapes=enrich_shapes),
    Spec("remainder_field_proj_batch", build_proj,
         lambda kw: (shp(kw["obs"])[0], shp(kw["src"])[0]), items=lambda kw: shp(kw["obs"])[0]),
    Spec("sommerfeld_remainder_bspline_Q", build_remainder_block,
         lambda kw: (shp(kw["loc_I"])[0], shp(kw["loc_J"])[0]),
         items=lambda kw: shp(kw["obs_nodes"])[0], kinds={"max_jf_bytes": "uint64"}),
    Spec("bessel_j0_j1x_complex", build_bessel, lambda kw: shp(kw["x"]),
         result=bessel_result),
    Spec("contour_engine_sommerfeld_identity", lambda d: build_contour(d, True),
         result=contour_result, kinds=CONTOUR),
    Spec("contour_engine_synth6", lambda d: build_contour(d, False), lambda kw: (6,),
         result=contour_result, kinds=CONTOUR),
    Spec("below_six_integrals_batch", lambda d: build_six_batch(d, False),
         lambda kw: (shp(kw["rho"])[0], 6), result=six_batch_result, kinds=SIX_BATCH),
    Spec("remainder_field_proj_batch_below", build_proj_below,
         lambda kw: (shp(kw["obs"])[0], shp(kw["src"])[0]), result=projection_result(3)),
    Spec("transmitted_integrand_six", build_trans_integrand, lambda kw: (shp(kw["lam"])[0], 6)),
    Spec("transmitted_six_integrals_batch", lambda d: build_six_batch(d, True),
         lambda kw: (shp(kw["rho"])[0], 6), result=six_batch_result, kinds=SIX_BATCH),
    Spec("transmitted_field_proj_batch", build_proj_transmitted,
         lambda kw: (shp(kw["above"])[0], shp(kw["below"])[0]), result=projection_result(6)),
    Spec("somm_six_integrals_batch", build_somm_six, lambda kw: (shp(kw["rho"])[0], 6),
         items=lambda kw: shp(kw["rho"])[0], kinds={"form": "int"}),
    Spec("razor_seg_moments", build_razor, shapes=razor_shapes, items=razor_items),
    Spec("sinusoidal_field_tensor", lambda d: build_tensor(d, False), shapes=tensor_shapes,
         items=tensor_items),
    Spec("sinusoidal_field_tensor_refl", lambda d: build_tensor(d, True), shapes=tensor_shapes,
         items=tensor_items),
    Spec("sinusoidal_field_tensor_ek", lambda d: build_tensor_ek(d, False),
         shapes=tensor_shapes, items=tensor_items),
    Spec("sinusoidal_field_tensor_ek_refl", lambda d: build_tensor_ek(d, True),
         shapes=tensor_shapes, items=tensor_items),
    Spec("sinusoidal_galerkin_far_fill", lambda d: build_far_fill(d, False),
         shapes=far_fill_shapes, items=far_fill_items),
    Spec("sinusoidal_galerkin_far_fill_ek", lambda d: build_far_fill(d, True),
         shapes=far_fill_shapes, items=far_fill_items),
]


ALL_SPECS = [pytest.param(s, id=s.name) for s in SPECS]


def test_every_function_of_the_module_has_a_spec():
    functions = module_functions(acc)
    assert sorted(functions - {s.name for s in SPECS}) == []
    assert len(functions) == 36


# ---------------------------------------------------------------------------
# Calling and checking


def call(spec, kw):
    faulthandler.dump_traceback_later(HANG_LIMIT, exit=True)
    try:
        return getattr(acc, spec.name)(**kw)
    finally:
        faulthandler.cancel_dump_traceback_later()


def poison(shape, dtype):
    """Leave a NaN-filled block of the result's size free just before the call,
    so that an allocator reusing it shows every entry the kernel fails to write."""
    try:
        block = np.full(shape, np.nan, dtype)
    except (ValueError, MemoryError, TypeError, OverflowError):
        return
    del block


def check_result(spec, kw, out):
    if spec.result is not None:
        for a in spec.result(kw, out):
            if a.dtype.kind != "c":
                continue  # counts and flags, checked by spec.result
            assert a.dtype == spec.dtype and a.flags.c_contiguous
            if spec.shape is not None:
                assert a.shape == tuple(spec.shape(kw))
        return
    if spec.shapes is not None:
        arrays, shapes = out, spec.shapes(kw)
        assert isinstance(out, tuple) and len(out) == len(shapes)
    elif spec.shape is None:
        assert out is None
        return
    else:
        arrays, shapes = [out], [spec.shape(kw)]
    for a, s in zip(arrays, shapes):
        assert isinstance(a, np.ndarray)
        assert a.dtype == spec.dtype and a.shape == tuple(s) and a.flags.c_contiguous


def check_exception(e):
    assert isinstance(e, ALLOWED), f"{type(e).__name__}: {e}"
    assert str(e).strip(), f"{type(e).__name__} without a message"


def result_arrays(spec, kw, out):
    """The arrays a call produced: its result, or the updated Z."""
    if spec.result is not None:
        return spec.result(kw, out)
    if out is None:
        return [kw["Z"]]
    return list(out) if isinstance(out, tuple) else [out]


@pytest.mark.parametrize("spec", ALL_SPECS)
@FUZZ
@given(data=st.data())
def test_valid_arguments_give_finite_results_of_the_documented_shape(spec, data):
    kw = spec.build(data.draw)
    if spec.shapes is not None:
        for s in spec.shapes(kw):
            poison(s, spec.dtype)
    elif spec.shape is not None:
        poison(spec.shape(kw), spec.dtype)
    out = call(spec, kw)
    check_result(spec, kw, out)
    for a in result_arrays(spec, kw, out):
        assert np.isfinite(a).all()


@pytest.mark.parametrize("spec", ALL_SPECS)
@FUZZ
@given(data=st.data())
def test_misaligned_arrays_give_the_aligned_result(spec, data):
    kw = spec.build(data.draw)
    offset = data.draw(st.integers(1, 7))
    def move(v):
        if isinstance(v, np.ndarray):
            return misaligned(v, offset)
        return [move(x) for x in v] if isinstance(v, list) else v

    # fold destinations must be aligned: each call gets its own copy of them
    moved = {k: v if k == "out" else move(v) for k, v in kw.items()}
    for k, v in moved.items():
        if k == "out":
            continue
        for a in v if isinstance(v, list) else [v]:
            if isinstance(a, np.ndarray) and a.size and a.dtype.alignment > 1:
                assert not a.flags.aligned, k
    expect = result_arrays(spec, kw, call(spec, with_fresh_out(kw)))
    got = result_arrays(spec, moved, call(spec, with_fresh_out(moved)))
    assert len(got) == len(expect)
    for g, e in zip(got, expect):
        assert g.dtype == e.dtype and g.shape == e.shape
        assert np.ascontiguousarray(g).tobytes() == np.ascontiguousarray(e).tobytes()


def with_fresh_out(kw):
    """kw with copies of its fold destinations (of the same kind), if any."""
    out = kw.get("out")
    if out is None:
        return kw
    if isinstance(out, np.ndarray):
        return {**kw, "out": out.copy()}
    return {**kw, "out": type(out)(np.array(o, copy=True) for o in out)}


# ---------------------------------------------------------------------------
# Perturbations

HUGE_INTS = [-1, -(2**31), 2**31, 2**32, 2**40, 2**62, -(2**62), 2**63 - 1, -(2**63), 2**63,
             2**64 - 1, 2**64]
BAD_FLOATS = [np.nan, np.inf, -np.inf, 0.0, -1.0, 1e308, -1e308, 5e-324]


# Families of perturbations: the array mutations of each, and whether scalar
# arguments and the in-place Z take part.  Each (function, family) pair is a
# test case of its own, so every family is exercised on every function.
FAMILIES = {
    "rank": (["add_axis", "drop_axis", "ravel", "scalar", "none"], False, True),
    "extent": (["shorter", "longer"], False, True),
    "empty_or_one": (["empty", "one"], False, False),
    "huge": (["huge_empty"], True, False),
    "element_type": (["complex", "float32", "bool", "int32", "object", "strings", "list"],
                     True, True),
    "non_finite": (["nan", "inf"], True, False),
    "bad_indices": (["bad_ints"], True, False),
    "layout": (["strided", "transposed", "misaligned"], False, True),
    "mixed": (None, True, True),
}
ALL_ARRAY_KINDS = sorted({k for v in FAMILIES.values() if v[0] for k in v[0]})


def mutate_array(draw, a, kinds):
    a = np.asarray(a)
    kind = draw(st.sampled_from(kinds))
    rng = np.random.default_rng(draw(st.integers(0, 2**16)))
    if kind == "add_axis":
        return a[None, ...] if draw(st.booleans()) else a[..., None]
    if kind == "drop_axis":
        return a[0] if a.ndim and a.shape[0] else np.zeros(a.shape[1:], a.dtype)
    if kind == "ravel":
        return a.ravel()
    if kind in ("shorter", "longer"):
        if a.ndim == 0:
            return a
        ax = draw(st.integers(0, a.ndim - 1))
        if kind == "shorter":
            return np.take(a, range(max(a.shape[ax] - 1, 0)), axis=ax)
        pad = [(0, 0)] * a.ndim
        pad[ax] = (0, draw(st.integers(1, 2)))
        return np.pad(a, pad, mode="wrap" if a.shape[ax] else "constant")
    if kind == "empty":
        if a.ndim == 0:
            return np.zeros(0, a.dtype)
        s = list(a.shape)
        s[draw(st.integers(0, a.ndim - 1))] = 0
        return np.zeros(s, a.dtype)
    if kind == "one":
        return np.ones((1,) * max(a.ndim, 1), a.dtype)
    if kind == "huge_empty":
        # zero elements, but an extent far beyond memory: sizes derived from it
        # must neither overflow nor allocate
        if a.ndim < 2:
            return np.zeros(0, a.dtype)
        s = list(a.shape)
        zero, huge = draw(st.permutations(range(a.ndim)))[:2]
        s[zero] = 0
        s[huge] = draw(st.sampled_from([2**20, 2**31, 2**40, 2**56]))
        return np.zeros(s, a.dtype)
    if kind == "complex":
        return a.astype(complex) * (1 + 1j)
    if kind in ("float32", "bool", "int32"):
        return a.astype(kind)
    if kind == "object":
        return a.astype(object)
    if kind == "strings":
        return np.full(a.shape, "x")
    if kind == "list":
        return a.tolist()
    if kind == "scalar":
        return 1.5
    if kind == "none":
        return None
    if kind in ("nan", "inf"):
        b = a.astype(complex if a.dtype.kind == "c" else float, copy=True)
        if b.size:
            flat = b.reshape(-1)
            idx = rng.integers(0, b.size, draw(st.integers(1, max(1, b.size))))
            flat[idx] = np.nan if kind == "nan" else draw(st.sampled_from([np.inf, -np.inf]))
        return b
    if kind == "bad_ints":
        b = a.astype(np.int64, copy=True)
        if b.size:
            vals = [-1, -(2**31), 2**31, 2**40, 2**62, -(2**62), np.iinfo(np.int64).max,
                    np.iinfo(np.int64).min]
            flat = b.reshape(-1)
            idx = rng.integers(0, b.size, draw(st.integers(1, max(1, b.size))))
            flat[idx] = rng.choice(vals, len(idx))
        return b
    if kind == "strided":
        big = np.repeat(a[..., None], 2, axis=-1) if a.ndim else a
        return big[..., 0] if a.ndim else a
    if kind == "misaligned":
        return misaligned(a, draw(st.integers(1, 7)))
    # transposed: same values in Fortran order, or a different shape when not square
    return np.asfortranarray(a) if draw(st.booleans()) else a.T


def mutate_scalar(draw, name, value, kinds, family):
    """A replacement for a scalar argument in the spirit of the family."""
    if name == "cancel_flag":
        return draw(st.sampled_from([SET_CELL.address, -1, 2**64, 1.0]))
    kind = kinds.get(name)
    wrong_type = ["2", None, [1], 1j]
    if kind == "int":
        vals = {"huge": [2**31, -(2**31) - 1, 2**63], "bad_indices": [-1, 0, 3, 7, -(2**31)],
                "element_type": [1.0] + wrong_type}
        return draw(st.sampled_from(vals.get(family, [-1, 0, 3, 2**31, 1.0, None])))
    if kind in ("int64", "uint64"):
        vals = {"element_type": [1.0] + wrong_type}
        return draw(st.sampled_from(vals.get(family, HUGE_INTS)))
    if isinstance(value, complex):
        vals = {"element_type": ["x", None, [1j]],
                "huge": [complex(1e308, 1e308), complex(-1e308, 5e-324)]}
        return draw(st.sampled_from(vals.get(
            family, [complex(np.nan, 0), complex(0, np.nan), complex(np.inf, -np.inf), 0j])))
    vals = {"element_type": [1j, "x", None, [1.0]], "huge": [1e308, -1e308, 2**80, 5e-324]}
    return draw(st.sampled_from(vals.get(family, BAD_FLOATS)))


def mutate_Z(draw, Z):
    kind = draw(st.sampled_from(["readonly", "complex64", "list", "shorter", "one_d", "three_d",
                                 "zero_d", "transposed", "strided", "float", "none",
                                 "misaligned", "misaligned_transposed", "self_overlap"]))
    if kind == "self_overlap":
        # every row the same memory: elements that overlap each other
        base = np.zeros(max(Z.shape[1], 1) + 1, complex)
        return np.lib.stride_tricks.as_strided(base, Z.shape, (0, 16), writeable=True)
    if kind == "readonly":
        Z = Z.copy()
        Z.flags.writeable = False
        return Z
    if kind == "complex64":
        return Z.astype(np.complex64)
    if kind == "list":
        return Z.tolist()
    if kind == "shorter":
        return Z[:-1] if len(Z) else np.zeros((1, 1), complex)
    if kind == "one_d":
        return Z.reshape(-1)
    if kind == "three_d":
        return Z[..., None]
    if kind == "zero_d":
        return np.zeros((), complex)
    if kind == "transposed":
        return Z.T
    if kind == "strided":
        return np.zeros((2 * len(Z), 2 * len(Z)), complex)[::2, ::2]
    if kind == "float":
        return Z.real.copy()
    if kind.startswith("misaligned"):
        Z = misaligned(Z, draw(st.integers(1, 15)))
        return Z.T if kind.endswith("transposed") else Z
    return None


def mutate_out(draw, out, kw):
    nnz, N = (np.shape(kw[n])[0] if np.ndim(kw[n]) else 1 for n in ("w_entry", "src_centers"))
    z = np.zeros((nnz, N), complex)
    kind = draw(st.sampled_from(["none", "two", "four", "dict", "complex64", "float", "list",
                                 "transposed", "readonly", "misaligned", "shape", "overlap",
                                 "same", "block", "strided_block"]))
    if kind == "none":
        return None
    if kind in ("two", "four"):
        return [z.copy() for _ in range(2 if kind == "two" else 4)]
    if kind == "dict":
        return {"const": z}
    if kind == "overlap":
        buf = np.zeros(nnz * N + 1, complex)
        return [buf[:-1].reshape(nnz, N), buf[1:].reshape(nnz, N), z]
    if kind == "same":
        return [z, z, z]
    if kind == "block":
        return np.zeros((3, nnz, N), complex)
    if kind == "strided_block":
        return np.zeros((3, nnz, 2 * N), complex)[:, :, ::2]
    bad = {"complex64": lambda: z.astype(np.complex64), "float": lambda: z.real.copy(),
           "list": z.tolist, "transposed": lambda: np.zeros((N, nnz), complex).T,
           "readonly": lambda: np.frombuffer(z.tobytes(), complex).reshape(nnz, N),
           "misaligned": lambda: misaligned(z, draw(st.integers(1, 15))),
           "shape": lambda: np.zeros((nnz + 1, N), complex)}[kind]()
    out = [z.copy() for _ in range(3)]
    out[draw(st.integers(0, 2))] = bad
    return out


def alias_into_destination(draw, kw, dest):
    """One input array of the call moved into memory that overlaps the in-place
    destination `dest` ("Z", or one of the three "out" arrays), both keeping
    their values where they do not overlap."""
    inputs = [n for n, v in kw.items()
              if n not in ("Z", "out") and isinstance(v, np.ndarray) and v.size]
    d = kw[dest] if dest == "Z" else kw["out"]
    if not inputs or d is None:
        return kw
    if dest == "out":
        if isinstance(d, np.ndarray) or len(d) != 3:
            return kw
        which = draw(st.integers(0, 2))
        d = d[which]
    d = np.asarray(d)
    if d.dtype != complex or d.ndim != 2 or not d.size:
        return kw
    name = draw(st.sampled_from(inputs))
    v = kw[name]
    # the input starts on a 16-byte boundary inside (or just past) the destination
    start = 16 * draw(st.integers(0, d.nbytes // 16))
    buf = np.zeros((start + v.nbytes + d.nbytes) // 16 + 2, complex).view(np.uint8)
    new_d = np.ndarray(d.shape, d.dtype, buffer=buf, offset=0)
    new_d[...] = d
    new_v = np.ndarray(v.shape, v.dtype, buffer=buf, offset=start)
    new_v[...] = v
    kw = dict(kw, **{name: new_v})
    if dest == "Z":
        kw["Z"] = new_d
    else:
        out = list(kw["out"])
        out[which] = new_d
        kw["out"] = out
    return kw


def mutate_list(draw, v, kinds):
    """A list of arrays: one element mutated like an array, or the list made
    one shorter or one longer."""
    v = list(v)
    if v and draw(st.booleans()):
        i = draw(st.integers(0, len(v) - 1))
        v[i] = mutate_array(draw, v[i], kinds)
        return v
    return v[:-1] if draw(st.booleans()) else v + v[:1]


def mutable(kw, family, spec):
    """The argument names that a family of perturbations applies to."""
    arrays, scalars, with_z = FAMILIES[family]
    names = []
    for name, v in kw.items():
        if name in ("Z", "out"):
            if with_z:
                names.append(name)
        elif isinstance(v, np.ndarray):
            if family != "bad_indices" or v.dtype.kind == "i":
                names.append(name)
        elif isinstance(v, list):
            if family != "bad_indices":
                names.append(name)
        elif scalars and name != "cancel_flag":
            if family == "bad_indices" and name not in spec.kinds:
                continue
            names.append(name)
    return names


@st.composite
def perturbed(draw, spec, family):
    kw = spec.build(draw)
    names = mutable(kw, family, spec)
    if not names:
        return kw
    arrays = FAMILIES[family][0] or ALL_ARRAY_KINDS
    for name in draw(st.lists(st.sampled_from(names), min_size=1, max_size=2, unique=True)):
        v = kw[name]
        if name == "Z":
            kw[name] = mutate_Z(draw, v)
        elif name == "out":
            kw[name] = mutate_out(draw, v, kw)
        elif isinstance(v, np.ndarray):
            kw[name] = mutate_array(draw, v, arrays)
        elif isinstance(v, list):
            kw[name] = mutate_list(draw, v, arrays)
        else:
            kw[name] = mutate_scalar(draw, name, v, spec.kinds, family)
    if family == "layout":
        for dest in ("Z", "out"):
            if dest in kw and draw(st.booleans()):
                kw = alias_into_destination(draw, kw, dest)
    if "cancel_flag" in kw and family == "mixed" and draw(st.booleans()):
        kw["cancel_flag"] = mutate_scalar(draw, "cancel_flag", 0, spec.kinds, family)
    return kw


@pytest.mark.parametrize("family", list(FAMILIES))
@pytest.mark.parametrize("spec", ALL_SPECS)
@FUZZ
@given(data=st.data())
def test_perturbed_arguments_return_or_raise_a_documented_error(spec, family, data):
    kw = data.draw(perturbed(spec, family))
    try:
        out = call(spec, kw)
    except Exception as e:  # noqa: BLE001 - every exception is checked
        check_exception(e)
        return
    check_result(spec, kw, out)
    if spec.items is not None and kw.get("cancel_flag") == SET_CELL.address:
        # a set cell lets a call end normally only when nothing was polled
        assert spec.items(kw) == 0


@pytest.mark.parametrize("spec", [p for p in ALL_SPECS if p.values[0].items is not None])
@FUZZ
@given(data=st.data())
def test_set_cancel_cell_aborts_every_non_empty_call(spec, data):
    kw = spec.build(data.draw)
    kw["cancel_flag"] = SET_CELL.address
    try:
        call(spec, kw)
    except acc.AcceleratorAborted as e:
        assert str(e) == "accelerator solve aborted"
        assert spec.items(kw) > 0
        return
    assert spec.items(kw) == 0
