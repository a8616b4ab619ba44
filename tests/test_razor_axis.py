"""Razor-blade segment moments on and near the axis of thin wires, against
the mpmath fixture of tests/reference/make_razor_axis_fixtures.py.

Observers lie on the axis and 1e-7 h to 1e-4 h off it, at both ends of the
segment, just beyond them and at its middle; the segment's tangent is
oblique (its components all non-zero) or along z.  The error is taken
normwise: over the sum of the absolute values of the contributions (the
statics and the rule's terms of the remainder)."""
import json
import os

import numpy as np
import pytest

FIXTURE = os.path.join(os.path.dirname(__file__), "reference", "razor_axis.json")
with open(FIXTURE) as f:
    FIX = json.load(f)
NO_I = np.zeros(0, np.int64)


def case_id(c):
    return "%s-a%.0e-%s-%s" % (c["tangent"], c["a"] / FIX["h"], "ext" if c["ek"] else "red",
                               "rule%d" % c["n_qp"] if c["n_qp"] else "statics")


@pytest.mark.parametrize("case", FIX["cases"], ids=case_id)
def test_near_axis_moments_match_mpmath(acc, case):
    """Both moments within 1e-13 normwise for a/h from 1e-2 to 1e-6, the
    reduced and the extended kernel (a_ek = a), the statics alone (k = 0,
    no rule) and with an 8-point rule at kh = 2."""
    t = np.array(FIX["tangents"][case["tangent"]])
    obs = np.array(FIX["observers"][case["tangent"]])
    n_obs, a = len(obs), case["a"]
    rule = (np.polynomial.legendre.leggauss(case["n_qp"]) if case["n_qp"]
            else (np.zeros(0), np.zeros(0)))
    labels = ((np.zeros(n_obs, np.int64), np.zeros(1, np.int64), np.array([a])) if case["ek"]
              else (NO_I, NO_I, np.zeros(0)))
    M0, M1 = acc.razor_seg_moments(obs, np.array([FIX["p0"]]), t[None], np.array([FIX["h"]]),
                                   np.array([a]), *rule, case["k"], True, *labels)
    v = np.array(case["values"])
    err0 = np.abs(M0[:, 0] - (v[:, 0] + 1j * v[:, 1])) / v[:, 4]
    err1 = np.abs(M1[:, 0] - (v[:, 2] + 1j * v[:, 3])) / v[:, 5]
    assert err0.max() < 1e-13, (err0.max(), obs[err0.argmax()])
    assert err1.max() < 1e-13, (err1.max(), obs[err1.argmax()])
    if not case["n_qp"]:
        assert np.all(M0.imag == 0) and np.all(M1.imag == 0)
