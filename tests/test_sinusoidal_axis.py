"""Sinusoidal field tensors and far fill on and near the axis of a thin
source, against the mpmath fixture of
tests/reference/make_sinusoidal_axis_fixtures.py.

The source's tangent is oblique and the observers' tangents run along it
(td = 1, rpf about 0), so that the projection carries Erho, which grows like
1/rho near the axis, times a radial factor that is exactly 0 on the axis:
the frame has to be formed without cancellation.  Observers lie at both
ends, just beyond one and inside the segment, on the axis and 1e-7 L to
1e-4 L off it.  Errors are normwise, over |Ez td| + |Erho rpf|."""
import json
import os

import numpy as np
import pytest

FIXTURE = os.path.join(os.path.dirname(__file__), "reference", "sinusoidal_axis.json")
with open(FIXTURE) as f:
    FIX = json.load(f)
CURRENTS = ("const", "sin", "cos")
OBS = np.array(FIX["observers"])
M = len(OBS)
TANS = np.tile(FIX["tangent"], (M, 1))
SRC = (np.array([FIX["center"]]), np.array([FIX["tangent"]]))
RULE = np.polynomial.legendre.leggauss(FIX["n_qp"])


def case_id(c):
    extra = "" if c["src_a"] is None else "-src%g" % (c["src_a"] / c["a"])
    return "%s-a%.0e%s" % (c["kernel"], c["a"] / FIX["seg_h"], extra)


def reference(case):
    """{current: (Ez td + Erho rpf, |Ez td| + |Erho rpf|)}, and the fields."""
    td = np.array([p["td"] for p in case["pairs"]])
    rpf = np.array([p["rpf"] for p in case["pairs"]])
    fields = {X: [np.array([complex(*p["fields"][X][i]) for p in case["pairs"]])
                  for i in (0, 1)] for X in CURRENTS}
    return td, rpf, fields


def projected(td, rpf, ez, er):
    return ez * td + er * rpf, np.abs(ez * td) + np.abs(er * rpf)


def normwise(got, want, scale):
    return (np.abs(got - want) / scale).max()


@pytest.mark.parametrize("case", FIX["cases"], ids=case_id)
def test_near_axis_tensor_matches_mpmath(acc, case):
    """sinusoidal_field_tensor (reduced) and sinusoidal_field_tensor_ek (both
    ends extended): every current within 1e-13 normwise, a/L 1e-2 to 1e-6."""
    a, seg_h = case["a"], np.array([FIX["seg_h"]])
    args = (OBS, TANS, *SRC, seg_h, a, FIX["k"], FIX["eta"], *RULE)
    if case["kernel"] == "reduced":
        Phi = acc.sinusoidal_field_tensor(*args)
    else:
        ends = np.zeros(1, np.int8)
        Phi = acc.sinusoidal_field_tensor_ek(*args, np.array([case["src_a"]]), ends, ends)
    td, rpf, f = reference(case)
    for X, P in zip(CURRENTS, Phi):
        want, scale = projected(td, rpf, *f[X])
        assert normwise(P[:, 0], want, scale) < 1e-13, X


@pytest.mark.parametrize("case", [c for c in FIX["cases"] if c["kernel"] == "reduced"],
                         ids=case_id)
def test_near_axis_far_fill_matches_mpmath(acc, case):
    """sinusoidal_galerkin_far_fill with one test point of weight 1 per test
    segment: the constant and sine fields and the field of cos(ks) - 1, each
    within 1e-13 normwise."""
    a = case["a"]
    out = acc.sinusoidal_galerkin_far_fill(
        OBS, TANS, np.full(M, a), *SRC, np.array([0.5 * FIX["seg_h"]]), FIX["k"], FIX["eta"],
        *RULE, np.ones((M, 1), complex), np.arange(M + 1, dtype=np.int64))
    td, rpf, f = reference(case)
    comps = [f["const"], f["sin"], [f["cos"][i] - f["const"][i] for i in (0, 1)]]
    for name, got, (ez, er) in zip(("const", "sin", "cos - 1"), out, comps):
        want, scale = projected(td, rpf, ez, er)
        assert normwise(got[:, 0], want, scale) < 1e-13, name
