# SPDX-License-Identifier: MIT
"""Helpers of the array-interface tests: points of each kind, the list interface's result for an
array, comparisons of decompositions, and scripts run in a fresh process."""
import json
import os
import random
import subprocess
import sys
import textwrap

import numpy as np

from inputs import KINDS, distinct
from lumo import build_lumo, point

# --- points --------------------------------------------------------------------------------------


def make_points(kind, n, d, seed):
    rng = random.Random(f"{kind}-{n}-{d}-{seed}")
    return np.array(distinct(KINDS[kind](rng, n, d), d)[:n], dtype=np.float64)


def as_points(x):
    return [point(row) for row in np.asarray(x, dtype=np.float64).tolist()]


def via_build_lumo(x, s):
    x = np.asarray(x, dtype=np.float64)
    return build_lumo(x.shape[0], x.shape[1], s, as_points(x))


def _copies(dec):
    return np.asarray(dec.order).copy(), np.asarray(dec.pairs).copy()


def assert_same(dec, expected):
    """Two decompositions have equal order and pairs."""
    order, pairs = _copies(dec)
    want_order, want_pairs = _copies(expected)
    assert np.array_equal(order, want_order), "orders differ"
    assert pairs.shape == want_pairs.shape, f"{len(pairs)} pairs, expected {len(want_pairs)}"
    assert np.array_equal(pairs, want_pairs), "pairs differ"


def check_views(dec, expected_list):
    """order, pairs, dec[k], iteration and representatives() agree with the list form."""
    order, pairs = _copies(dec)
    assert sorted(order.tolist()) == list(range(dec.n))
    assert len(dec) == len(pairs) == len(expected_list)
    firsts = [order[a:a + b].tolist() for a, b, _, _ in pairs.tolist()]
    seconds = [order[c:c + e].tolist() for _, _, c, e in pairs.tolist()]
    assert list(zip(firsts, seconds)) == expected_list
    assert [(list(a), list(b)) for a, b in dec] == expected_list
    if len(dec):
        assert [list(v) for v in dec[-1]] == list(expected_list[-1])
    reps = np.asarray(dec.representatives())
    assert reps.shape == (len(dec), 2)
    assert reps.tolist() == [[a[0], b[0]] for a, b in expected_list]


# Distinct rows of small integers: exact in every dtype test_input.py reads, even int8 and float16.
BASE = make_points("grid", 150, 3, 3) - 2.0

# --- scripts in a fresh process --------------------------------------------------------------------

SUBPROCESS_ENV = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}


def run_script(script, *args, timeout=300):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=SUBPROCESS_ENV)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def arrays(dec):
    return np.asarray(dec.order).tolist(), np.asarray(dec.pairs).tolist()
