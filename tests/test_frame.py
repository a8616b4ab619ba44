"""Module start-up: import, surface, exception type, re-import, version refusal; the
shared array conversion's errors."""
import glob
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import brelkon._accelerators as acc

SO_PATH = acc.__file__

# The functions and capability attributes each kernel family binds, in the
# family's binding order.
FAMILY_FUNCTIONS = {
    "bspline": [
        "seg_seg_reg_moments_bspline_swept",
        "seg_seg_reg_moments_bspline_swept_ek",
        "seg_seg_full_moments_bspline",
        "seg_seg_full_moments_bspline_swept",
        "seg_seg_full_moments_bspline_ek",
        "seg_seg_full_moments_bspline_swept_ek",
        "seg_seg_static_moments_bspline_uniform",
        "seg_seg_static_moments_bspline_uniform_ek",
        "assemble_Z_bspline_weighted_windowed",
        "assemble_Z_bspline_windowed",
        "assemble_Z_bspline",
        "assemble_Z_bspline_weighted",
        "assemble_Z_bspline_swept",
        "bspline_assemble_offedge_block",
        "bspline_assemble_offedge_block_refl",
        "bspline_assemble_offedge_block_ek",
        "bspline_assemble_offedge_block_refl_ek",
        "assemble_Z_enrich",
    ],
    "sinusoidal": [
        "sinusoidal_field_tensor",
        "sinusoidal_field_tensor_refl",
        "sinusoidal_field_tensor_ek",
        "sinusoidal_field_tensor_ek_refl",
        "sinusoidal_galerkin_far_fill",
        "sinusoidal_galerkin_far_fill_ek",
    ],
    "somm": [
        "somm_six_integrals_batch",
        "remainder_field_proj_batch",
        "sommerfeld_remainder_bspline_Q",
    ],
    "qv568": [
        "bessel_j0_j1x_complex",
        "contour_engine_sommerfeld_identity",
        "contour_engine_synth6",
        "below_six_integrals_batch",
        "remainder_field_proj_batch_below",
        "transmitted_integrand_six",
        "transmitted_six_integrals_batch",
        "transmitted_field_proj_batch",
    ],
    "razor": ["razor_seg_moments"],
}
FAMILY_ATTRIBUTES = {
    "bspline": [],
    "sinusoidal": ["ek_ira_per_pair"],
    "somm": [],
    "qv568": ["contour_engine_568", "below_fills_568", "transmitted_fills_568"],
    "razor": ["razor_fill_742"],
}
# Keyword names of every function in order; a trailing "name=value" carries the
# default as the generated signature shows it.
OFFEDGE = ("supp_I polys_I segl_I segr_I tan_I supp_J polys_J segl_J segr_J tan_J a_squared k "
           "omega eps mu max_d gl_t gl_w")
SIN_HEAD = "obs_centers obs_tangents src_centers src_tangents seg_h a k eta gl_t gl_w"
REFL_TABLES = "cos_th px py tm_p tn_p eps_t"
FAR_HEAD = ("obs_centers obs_tangents obs_radius src_centers src_tangents src_hh k eta gl_t gl_w "
            "w_entry starts")
FOLD = "cancel_flag=0 out=None scale=(1+0j)"
GRID = "ground_z k r1_max r_break th_split r_near reg_r0 reg_dr reg_th0 reg_dth reg_vals"
ENGINE = "rtol depth detour gx gw max_panels"
COARSE = "selfconv rtol_coarse depth_coarse detour_coarse gxc gwc max_panels"
SIGNATURES = {
    "seg_seg_reg_moments_bspline_swept": "R wu_pow k_array",
    "seg_seg_reg_moments_bspline_swept_ek": "R wu_pow k_array a_ek",
    "seg_seg_full_moments_bspline": "seg_l_i seg_r_i seg_l_j seg_r_j a_squared k max_d gl_t gl_w",
    "seg_seg_full_moments_bspline_swept":
        "seg_l_i seg_r_i seg_l_j seg_r_j a_squared k_array max_d gl_t gl_w",
    "seg_seg_full_moments_bspline_ek":
        "seg_l_i seg_r_i seg_l_j seg_r_j a_squared k max_d gl_t gl_w group_i group_j a_ek",
    "seg_seg_full_moments_bspline_swept_ek":
        "seg_l_i seg_r_i seg_l_j seg_r_j a_squared k_array max_d gl_t gl_w group_i group_j a_ek",
    "seg_seg_static_moments_bspline_uniform": "h a N max_d",
    "seg_seg_static_moments_bspline_uniform_ek": "h a N max_d a_ek",
    "assemble_Z_bspline_weighted_windowed": "J_chunk support_seg polys wA_win wPhi_win m_idx "
        "n_idx i0 i1 j0 j1 omega eps_ mu_ scale Z cancel_flag=0",
    "assemble_Z_bspline_windowed": "J_chunk support_seg polys tangents m_idx n_idx i0 i1 j0 j1 "
        "omega eps_ mu_ Z cancel_flag=0",
    "assemble_Z_bspline": "J support_seg polys td_all omega eps mu max_d cancel_flag=0",
    "assemble_Z_bspline_weighted":
        "J support_seg polys wA_all wPhi_all omega eps mu max_d cancel_flag=0",
    "assemble_Z_bspline_swept":
        "J support_seg polys tangents_row tangents_col omega_array eps mu max_d",
    "bspline_assemble_offedge_block": OFFEDGE + " cancel_flag=0",
    "bspline_assemble_offedge_block_refl": OFFEDGE + " eps_t phi_c0 phi_c1 cancel_flag=0",
    "bspline_assemble_offedge_block_ek": OFFEDGE + " group_I group_J a_ek cancel_flag=0",
    "bspline_assemble_offedge_block_refl_ek":
        OFFEDGE + " group_I group_J a_ek eps_t phi_c0 phi_c1 cancel_flag=0",
    "assemble_Z_enrich": "spec_seg spec_origin seg_l seg_r h_per_seg tangents supp_seg_poly "
        "polys_poly a_squared k omega eps mu gl_t01 gl_w01 proj_coeffs",
    "sinusoidal_field_tensor": SIN_HEAD + " cancel_flag=0",
    "sinusoidal_field_tensor_refl": SIN_HEAD + " " + REFL_TABLES + " cancel_flag=0",
    "sinusoidal_field_tensor_ek": SIN_HEAD + " src_a ind1 ind2 cancel_flag=0",
    "sinusoidal_field_tensor_ek_refl":
        SIN_HEAD + " src_a ind1 ind2 " + REFL_TABLES + " cancel_flag=0",
    "sinusoidal_galerkin_far_fill": FAR_HEAD + " " + FOLD,
    "sinusoidal_galerkin_far_fill_ek":
        FAR_HEAD + " src_a group_obs group_src ek_gx ek_gw " + FOLD,
    "somm_six_integrals_batch": "eps_t k2 rho h rtol=1e-09 form=0 cancel_flag=0",
    "remainder_field_proj_batch": "obs t_obs src t_src " + GRID + " cancel_flag=0",
    "sommerfeld_remainder_bspline_Q": "obs_nodes obs_tang W_obs src_nodes src_tang W_src loc_I "
        "pI loc_J pJ " + GRID + " cancel_flag=0 max_jf_bytes=0",
    "bessel_j0_j1x_complex": "x",
    "contour_engine_sommerfeld_identity": "rho h k_p k_m use_k_m " + ENGINE,
    "contour_engine_synth6": "rho h k_p k_m " + ENGINE,
    "below_six_integrals_batch": "k_p k_m rho h rtol_fine depth detour gx gw " + COARSE,
    "remainder_field_proj_batch_below": "obs t_obs src t_src ground_z k_p k_m th_min r1_max "
        "r_break th_split r_near reg_r0 reg_dr reg_th0 reg_dth reg_vals",
    "transmitted_integrand_six": "lam rho z zp k_p k_m swap=False",
    "transmitted_six_integrals_batch":
        "k_p k_m rho z zp swap rtol_fine depth detour gx gw " + COARSE,
    "transmitted_field_proj_batch": "above t_above below t_below ground_z k_p k_m transposed "
        "lnr0 dlnr th0 dth lnz0 dlnz r_max grid_vals",
    "razor_seg_moments":
        "obs seg_p0 seg_t seg_h a xg wg k need_m1 group_i group_j a_ek cancel_flag=0",
}


def generated_signature(fn):
    """The keyword names (with "=default" where there is one) of the call
    signature that the binding layer prints on a function's docstring's first
    line, e.g. "f(a: int, b: float = 0.5) -> None" gives ["a", "b=0.5"]."""
    line = fn.__doc__.splitlines()[0]
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    args, depth, cur = [], 0, ""
    for ch in inner + ",":
        if ch == "," and depth == 0:
            args.append(cur.strip())
            cur = ""
            continue
        depth += ch in "[(" and 1 or (ch in "])" and -1 or 0)
        cur += ch
    out = []
    for arg in filter(None, args):
        name, _, rest = arg.partition(":")
        default = rest.rpartition(" = ")[2] if " = " in rest else None
        out.append(name.strip() + ("" if default is None else "=" + default.strip()))
    return out


def public_names(mod):
    return {n for n in vars(mod) if not n.startswith("__")}


def test_the_tables_name_all_36_functions():
    counts = {fam: len(names) for fam, names in FAMILY_FUNCTIONS.items()}
    assert counts == {"bspline": 18, "sinusoidal": 6, "somm": 3, "qv568": 8, "razor": 1}
    assert set(SIGNATURES) == {n for names in FAMILY_FUNCTIONS.values() for n in names}


def test_module_surface():
    assert acc.__name__ == "brelkon._accelerators"
    assert acc.__doc__ is None
    functions = [f for names in FAMILY_FUNCTIONS.values() for f in names]
    attributes = [a for names in FAMILY_ATTRIBUTES.values() for a in names]
    assert public_names(acc) == set(functions) | set(attributes) | {"AcceleratorAborted"}
    for name in functions:
        fn = getattr(acc, name)
        assert callable(fn) and type(fn).__name__ == "builtin_function_or_method", name
        assert fn.__doc__ and name in fn.__doc__
        assert generated_signature(fn) == SIGNATURES[name].split(), name
    for name in attributes:
        assert getattr(acc, name) is True
    # binding order: functions appear on the module in the order they were bound
    bound = [n for n in vars(acc) if n in set(functions)]
    assert bound == functions
    # a family sets its capability attributes, in its order, before it binds
    # and after the family registered before it has bound its last function:
    # each attribute is set by its own family's register function
    names = list(vars(acc))
    earlier = []
    for fam, attrs in FAMILY_ATTRIBUTES.items():
        pos = [names.index(a) for a in attrs]
        assert pos == sorted(pos), fam
        fns = [names.index(f) for f in FAMILY_FUNCTIONS[fam]]
        if pos:
            assert max(pos) < min(fns), fam
            assert not earlier or min(pos) > max(earlier), fam
        earlier += fns


def test_accelerator_aborted_type():
    exc = acc.AcceleratorAborted
    assert isinstance(exc, type) and issubclass(exc, Exception)
    assert exc.__bases__ == (Exception,)
    assert exc.__module__ == "brelkon._accelerators"
    assert exc.__name__ == "AcceleratorAborted"
    assert exc.__doc__ is None


def test_aborted_error_reaches_python_as_accelerator_aborted(cancel_cell):
    # One degree-1 basis over one segment pair: one work item, skipped by the
    # set cell, so the call ends with the translated AbortedError.
    J = np.ones((2, 2, 1, 1), complex)
    support = np.zeros((1, 2), np.int64)
    polys = np.zeros((1, 2, 2))
    cancel_cell.set(1)
    with pytest.raises(acc.AcceleratorAborted) as info:
        acc.assemble_Z_bspline(J, support, polys, np.ones((1, 1)), 1.0, 1.0, 1.0, 1,
                               cancel_flag=cancel_cell.address)
    assert info.value.args == ("accelerator solve aborted",)
    assert type(info.value) is acc.AcceleratorAborted


def run_python(code, exe=sys.executable):
    res = subprocess.run([exe, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    return res.stdout


def test_reimport_returns_identical_module():
    out = run_python("""
        import sys, importlib
        import brelkon._accelerators as a
        exc, fn = a.AcceleratorAborted, getattr(a, "assemble_Z_bspline", None)
        del sys.modules["brelkon._accelerators"]
        b = importlib.import_module("brelkon._accelerators")
        print(b is a, b.AcceleratorAborted is exc, getattr(b, "assemble_Z_bspline", None) is fn)
    """)
    assert out.split() == ["True", "True", "True"]


def test_retried_import_after_failure_keeps_accelerator_aborted():
    # The first exec fails at its very end (the spec's name cannot be read a
    # second time), after the exception type was created; a retry makes a new
    # module object, which must carry the same type.
    out = run_python(f"""
        import importlib.util, sys
        path = {SO_PATH!r}
        spec = importlib.util.spec_from_file_location("brelkon._accelerators", path)
        mod = importlib.util.module_from_spec(spec)

        class FlakySpec:
            def __init__(self, name):
                self._name, self.reads = name, 0
            @property
            def name(self):
                self.reads += 1
                if self.reads > 1:
                    raise RuntimeError("spec unreadable")
                return self._name

        mod.__spec__ = FlakySpec(spec.name)
        try:
            spec.loader.exec_module(mod)
        except ImportError as e:
            print("failed", type(e.__cause__).__name__, e)
        first = mod.AcceleratorAborted

        import brelkon._accelerators as good
        print("retry", good is not mod, good.AcceleratorAborted is first)
    """)
    lines = out.splitlines()
    assert lines[0] == "failed RuntimeError initialization failed"
    assert lines[1] == "retry True True"


def test_isolated_subinterpreter_refuses_the_module():
    _interpreters = pytest.importorskip("_interpreters")
    out = run_python("""
        import _interpreters
        iid = _interpreters.create()
        res = _interpreters.run_string(iid, "import brelkon._accelerators")
        print(type(res).__name__, getattr(res, "type", None) and res.type.__name__)
        print(getattr(res, "msg", ""))
        _interpreters.destroy(iid)
    """)
    first, msg = out.splitlines()[:2]
    assert "ImportError" in first
    assert "does not support loading in subinterpreters" in msg


def other_cpythons():
    roots = [os.path.expanduser("~/.pyenv/versions"), os.environ.get("PYENV_ROOT", "") + "/versions"]
    found = []
    for root in roots:
        for exe in sorted(glob.glob(os.path.join(root, "3.*", "bin", "python3"))):
            if "/3.13" not in exe and exe not in found:
                found.append(exe)
    for name in ("python3.12", "python3.11", "python3.14"):
        exe = shutil.which(name)
        if exe and exe not in found and "shims" not in exe:
            found.append(exe)
    usable = []
    for exe in found:
        try:
            r = subprocess.run([exe, "-c", "import sys; print(sys.version_info[:2] >= (3, 5))"],
                               capture_output=True, text=True, timeout=30)
        except OSError:
            continue
        if r.returncode == 0 and r.stdout.strip() == "True":
            usable.append(exe)
    return usable[:2]


@pytest.mark.parametrize("exe", other_cpythons() or [pytest.param(None, marks=pytest.mark.skip(
    reason="no other CPython on this machine"))])
def test_version_refusal_under_another_interpreter(exe):
    out = run_python(f"""
        import importlib.util, os, sys
        # Resolve functions lazily: the extension names 3.13-only C functions,
        # which an older interpreter lacks; the entry must still run its check.
        sys.setdlopenflags(os.RTLD_LAZY)
        spec = importlib.util.spec_from_file_location("_accelerators", {SO_PATH!r})
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as e:
            print(str(e) == ("Python version mismatch: module was compiled for Python 3.13, "
                             "but the interpreter version is incompatible: " + sys.version + "."))
            print(e)
        else:
            print("imported")
    """, exe=exe)
    assert out.splitlines()[0] == "True", out


@pytest.mark.skipif(os.environ.get("BRELKON_SANITIZED") == "1",
                    reason="the sanitizer's checks keep the phase loops scalar; the vector "
                           "call is a property of the optimised build that make test checks")
def test_vector_cos_sin_are_called():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not available")
    syms = subprocess.run([nm, "-D", "--undefined-only", SO_PATH], capture_output=True,
                          text=True, check=True).stdout.split()
    syms = [s.split("@")[0] for s in syms]  # drop symbol versions (name@GLIBC_2.22)
    assert "_ZGVdN4v_cos" in syms and "_ZGVdN4v_sin" in syms
    # no ISA other than AVX2 is asked for, and no vectorised epilogue of 2 lanes
    assert not any(s.startswith(("_ZGVbN2v_", "_ZGVcN4v_", "_ZGVeN8v_")) for s in syms)


# ---------------------------------------------------------------------------
# The shared array conversion: NumPy's own MemoryError passes through, every
# other failure to convert an argument is the binding layer's TypeError.


def huge(value, shape):
    """A broadcast view of one value that would need terabytes as a
    contiguous array."""
    return np.broadcast_to(np.asarray(value), shape)


_P = np.array([[0.1, 0.2, 0.5]])
_T = np.array([[1.0, 0.0, 0.0]])
_RULE = dict(gl_t=np.array([0.5]), gl_w=np.array([1.0]))
_SIN = dict(obs_centers=_P, obs_tangents=_T, src_centers=_P + 1.0, src_tangents=_T,
            seg_h=np.array([0.1]), a=1e-3, k=1.0, eta=376.73, **_RULE)
_GRID = dict(ground_z=0.0, k=1.0, r1_max=3.0, r_break=1.0, th_split=0.8, r_near=2.0,
             reg_r0=np.zeros(4), reg_dr=np.full(4, 0.5), reg_th0=np.zeros(4),
             reg_dth=np.full(4, 0.5), reg_vals=[np.zeros((4, 4, 4), complex)] * 4)

# (function, its arguments, the argument replaced, a huge value of the
# argument's kind): one per array kind (complex, float, int64, int8) and a
# list of arrays.
CONVERSION_CASES = [
    ("bessel_j0_j1x_complex", dict(x=np.ones(1, complex)), "x",
     huge(np.complex128(1.0), (2**40,))),
    ("transmitted_field_proj_batch",
     dict(above=_P, t_above=_T, below=-_P, t_below=_T, ground_z=0.0, k_p=1.0, k_m=2.0 - 0.5j,
          transposed=False, lnr0=-3.0, dlnr=0.5, th0=0.0, dth=0.3, lnz0=-3.0, dlnz=0.5,
          r_max=3.0, grid_vals=np.zeros((1, 5, 4, 4), complex)),
     "above", huge(0.5, (2**36, 3))),
    ("assemble_Z_bspline",
     dict(J=np.ones((2, 2, 1, 1), complex), support_seg=np.zeros((1, 2), np.int64),
          polys=np.zeros((1, 2, 2)), td_all=np.ones((1, 1)), omega=1.0, eps=1.0, mu=1.0,
          max_d=1),
     "support_seg", huge(np.int64(0), (2**40, 2))),
    ("sinusoidal_field_tensor_ek",
     dict(**_SIN, src_a=np.array([1e-3]), ind1=np.zeros(1, np.int8), ind2=np.zeros(1, np.int8)),
     "ind1", huge(np.int8(0), (2**44,))),
    ("remainder_field_proj_batch", dict(obs=_P, t_obs=_T, src=_P, t_src=_T, **_GRID),
     "reg_vals", [huge(np.complex128(0.0), (4, 2**19, 2**19))] * 4),
]


@pytest.mark.parametrize("name, kw, arg, big", CONVERSION_CASES,
                         ids=[c[0] + "-" + c[2] for c in CONVERSION_CASES])
def test_conversion_memory_error_passes_through(name, kw, arg, big):
    fn = getattr(acc, name)
    fn(**kw)  # the arguments match as they are
    with pytest.raises(MemoryError):
        fn(**dict(kw, **{arg: big}))
    # a value NumPy cannot convert at all keeps the signature TypeError
    bad = ["not a number"] * 4 if isinstance(kw[arg], list) else "not a number"
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fn(**dict(kw, **{arg: bad}))


class _RaisingArray:
    """An object whose conversion to an array raises `exc`."""

    def __init__(self, exc):
        self.exc = exc

    def __array__(self, dtype=None, copy=None):
        raise self.exc


# an argument of each array kind: complex, float, int64, int8
INTERRUPT_CASES = [CONVERSION_CASES[i][:3] for i in range(4)]


@pytest.mark.parametrize("name, kw, arg", INTERRUPT_CASES,
                         ids=[c[0] + "-" + c[2] for c in INTERRUPT_CASES])
def test_conversion_interrupts_pass_through(name, kw, arg):
    # exceptions that are not an Exception (Ctrl-C, sys.exit) reach the caller
    # as they were raised; an ordinary failure is still the signature TypeError
    fn = getattr(acc, name)
    for exc in (KeyboardInterrupt("stop"), SystemExit(3)):
        with pytest.raises(type(exc)) as info:
            fn(**dict(kw, **{arg: _RaisingArray(exc)}))
        assert info.value is exc
    with pytest.raises(TypeError, match="incompatible function arguments") as info:
        fn(**dict(kw, **{arg: _RaisingArray(ValueError("no"))}))
    assert info.value.__cause__ is None
