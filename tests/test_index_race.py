"""Index inputs changed by another thread of the caller during a call.

A function checks its integer inputs with the interpreter lock held and then
computes without it.  Every integer input whose values become an index, an
offset, a count or a loop bound there must reach the kernels as a copy that
the call owns, taken before the checks, so that the values used are the
values checked; an index may instead be range-tested where it is used, and
an input that is only compared needs neither.

The table covers every (function, integer input) pair: the pairs are the
integer arrays among the arguments that the fuzz specs build, so a function
added to the fuzz table joins this one (and needs a large call in
index_race_cases.BUILDERS and the handling of each of its integer inputs
below).  Each function's cases run in a child process (index_race_cases.py),
with two OpenMP threads: a writer thread moves the second half of the
input's entries up by 2**40 once the call has released the interpreter lock
(a handshake, not a free-running writer: see the child's docstring).  The
child must never die.  A copied input must give, bit for bit, the result of
the unchanged call; any other input must let the call return or raise.
Under the sanitizer build a report ends the child, so that fails too.
"""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st

import index_race_cases
from test_fuzz import SPECS

CHILD = os.path.join(os.path.dirname(__file__), "index_race_cases.py")

COPIED = "copied"  # the call's own copy is checked and used
AT_USE = "tested at use"  # range-tested where the kernel reads it
COMPARED = "compared"  # only compared: a change moves numbers, never an address

HANDLING = {
    "seg_seg_full_moments_bspline_ek": {"group_i": COMPARED, "group_j": COMPARED},
    "seg_seg_full_moments_bspline_swept_ek": {"group_i": COMPARED, "group_j": COMPARED},
    "assemble_Z_bspline_weighted_windowed": {"support_seg": COPIED, "m_idx": COPIED,
                                             "n_idx": COPIED},
    "assemble_Z_bspline_windowed": {"support_seg": COPIED, "m_idx": COPIED, "n_idx": COPIED},
    "assemble_Z_bspline": {"support_seg": COPIED},
    "assemble_Z_bspline_weighted": {"support_seg": COPIED},
    "assemble_Z_bspline_swept": {"support_seg": COPIED},
    "bspline_assemble_offedge_block": {"supp_I": COPIED, "supp_J": COPIED},
    "bspline_assemble_offedge_block_refl": {"supp_I": COPIED, "supp_J": COPIED},
    "bspline_assemble_offedge_block_ek": {"supp_I": COPIED, "supp_J": COPIED,
                                          "group_I": COMPARED, "group_J": COMPARED},
    "bspline_assemble_offedge_block_refl_ek": {"supp_I": COPIED, "supp_J": COPIED,
                                               "group_I": COMPARED, "group_J": COMPARED},
    # polys_poly, a float input, decides which wings' supp_seg_poly entries
    # are read: a wing that was all zero when checked may hold any index
    "assemble_Z_enrich": {"spec_seg": COPIED, "spec_origin": COMPARED, "supp_seg_poly": COPIED,
                          "polys_poly": AT_USE},
    "sommerfeld_remainder_bspline_Q": {"loc_I": AT_USE, "loc_J": COPIED},
    "razor_seg_moments": {"group_i": COMPARED, "group_j": COMPARED},
    "sinusoidal_field_tensor_ek": {"ind1": COMPARED, "ind2": COMPARED},
    "sinusoidal_field_tensor_ek_refl": {"ind1": COMPARED, "ind2": COMPARED},
    "sinusoidal_galerkin_far_fill": {"starts": COPIED},
    "sinusoidal_galerkin_far_fill_ek": {"starts": COPIED, "group_obs": COMPARED,
                                        "group_src": COMPARED},
}

# Float inputs raced besides the integer ones: those whose values decide
# whether an index is read.
FLOAT_GATES = {"assemble_Z_enrich": ["polys_poly"]}


def integer_inputs():
    """{function: [its integer array arguments]} from one valid argument set
    of each fuzz spec."""
    def one_call(spec):
        got = []

        @settings(database=None, max_examples=1, derandomize=True, phases=[Phase.generate],
                  suppress_health_check=list(HealthCheck), deadline=None)
        @given(st.data())
        def build(data):
            got.append(spec.build(data.draw))

        build()
        return got[0]

    found = {}
    for spec in SPECS:
        names = [k for k, v in one_call(spec).items()
                 if isinstance(v, np.ndarray) and v.dtype.kind in "iu"]
        if names:
            found[spec.name] = names
    return found


PAIRS = integer_inputs()


def test_every_integer_input_has_a_race_case():
    assert sorted(PAIRS) == sorted(HANDLING)
    for name, inputs in PAIRS.items():
        assert sorted(inputs + FLOAT_GATES.get(name, [])) == sorted(HANDLING[name]), name
        assert name in index_race_cases.BUILDERS, name


def run_child(name, inputs):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    proc = subprocess.run([sys.executable, CHILD, name, *inputs], capture_output=True, text=True,
                          timeout=600, env=env)
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    running = [d["input"] for d in lines if "start" in d]
    assert proc.returncode == 0, (
        f"{name}: the child ended with status {proc.returncode} while racing "
        f"{running[-1] if running else 'nothing'}\n{proc.stderr[-3000:]}")
    return {d["input"]: d for d in lines if "start" not in d}


@pytest.mark.parametrize("name", sorted(HANDLING))
def test_index_input_changed_while_the_call_runs(name):
    handling = HANDLING[name]
    ended = run_child(name, list(handling))
    assert sorted(ended) == sorted(handling)
    for inp, how in handling.items():
        e = ended[inp]
        # the case is large enough for the writer to act during the call
        assert e["during"], f"{name}, {inp}: the call ended before the writer changed the array"
        if how == COPIED:
            assert e["ended"] == "same", f"{name}, {inp}: {e}"
        else:
            assert e["ended"] in ("same", "other", "raised"), f"{name}, {inp}: {e}"
