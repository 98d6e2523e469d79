# SPDX-License-Identifier: MIT
"""The array interface: lumo.decompose, lumo.SplitTree and lumo.Decomposition.

Results must equal build_lumo's for every input form and worker count; the arrays are
zero-copy views that keep their decomposition alive; errors name what was given; calls
release the interpreter lock and stop on Ctrl-C.
"""
import array
import ctypes
import decimal
import fractions
import gc
import hashlib
import json
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import numpy as np
import pytest

import lumo
from inputs import KINDS, distinct
from lumo import build_lumo, point
from reference import reference_decomposition

# --- inputs --------------------------------------------------------------------------------------


def make_points(kind, n, d, seed):
    rng = random.Random(f"{kind}-{n}-{d}-{seed}")
    return np.array(distinct(KINDS[kind](rng, n, d), d)[:n], dtype=np.float64)


def as_points(x):
    return [point(row) for row in np.asarray(x, dtype=np.float64).tolist()]


def via_build_lumo(x, s):
    x = np.asarray(x, dtype=np.float64)
    return build_lumo(x.shape[0], x.shape[1], s, as_points(x))


def arrays(dec):
    return np.asarray(dec.order).copy(), np.asarray(dec.pairs).copy()


def assert_same(dec, expected):
    """Two decompositions have equal order and pairs."""
    order, pairs = arrays(dec)
    want_order, want_pairs = arrays(expected)
    assert np.array_equal(order, want_order), "orders differ"
    assert pairs.shape == want_pairs.shape, f"{len(pairs)} pairs, expected {len(want_pairs)}"
    assert np.array_equal(pairs, want_pairs), "pairs differ"


def check_views(dec, expected_list):
    """order, pairs, dec[k], iteration and representatives() agree with the list form."""
    order, pairs = arrays(dec)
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


# --- equal to build_lumo -------------------------------------------------------------------------

S_VALUES = [-3.0, 0.0, 0.5, 2.0, 6.0]
RANDOM_CASES = [(kind, d, seed) for kind in KINDS for d in (1, 2, 3, 5) for seed in range(2)]


@pytest.mark.parametrize("kind, d, seed", RANDOM_CASES, ids=[f"{k}-d{d}-{i}" for k, d, i in RANDOM_CASES])
def test_equals_build_lumo_for_every_worker_count(kind, d, seed):
    n = [60, 700][seed] if d < 5 else [60, 250][seed]
    x = make_points(kind, n, d, seed)
    for s in S_VALUES:
        expected = via_build_lumo(x, s)
        if len(x) <= 150:
            assert expected == reference_decomposition(len(x), d, s, x.tolist())
        one = lumo.decompose(x, s)
        assert (one.n, one.d, one.s) == (len(x), d, s)
        assert one.to_list() == expected, f"s={s}"
        check_views(one, expected)
        for workers in (2, -1):
            assert_same(lumo.decompose(x, s, workers), one)


# Trees are built by several threads from 16384 points on, searches from 4096.
LARGE_CASES = [("uniform", 60000, 2), ("clusters", 20000, 3), ("grid", 50000, 2), ("huge", 20000, 3),
               ("tiny", 30000, 2)]


@pytest.mark.parametrize("kind, n, d", LARGE_CASES, ids=[f"{k}-{n}-d{d}" for k, n, d in LARGE_CASES])
def test_workers_agree_on_inputs_large_enough_to_share(kind, n, d):
    x = make_points(kind, n, d, 7)
    one = lumo.decompose(x, 2.0, workers=1)
    assert one.to_list() == via_build_lumo(x, 2.0)
    for workers in (2, 3, -1):
        assert_same(lumo.decompose(x, 2.0, workers=workers), one)
        tree = lumo.SplitTree(x, workers=workers)
        assert_same(tree.decompose(2.0, workers=1), one)
        assert_same(tree.decompose(2.0, workers=workers), one)


@pytest.mark.parametrize("kind", ["uniform", "grid", "geometric", "tiny"])
def test_tree_reuse_equals_fresh_decompositions(kind):
    x = make_points(kind, 800, 3, 1)
    tree = lumo.SplitTree(x)
    assert (tree.n, tree.d) == (len(x), 3)
    assert repr(tree) == f"<lumo.SplitTree: {len(x)} points in 3-D>"
    # Decreasing, then repeated: a search must not depend on the ones before it.
    for s in [8.0, 2.0, 0.0, -1.0, 2.0, 8.0]:
        dec = tree.decompose(s)
        assert dec.s == s and (dec.n, dec.d) == (len(x), 3)
        assert_same(dec, lumo.decompose(x, s))
    assert_same(tree.decompose(), lumo.decompose(x))  # s = 2.0 by default


def test_worked_example_and_repr():
    x = np.array([[0, 0], [0.1, 0], [0, 0.1], [10, 10], [10.1, 10], [10, 10.1]])
    dec = lumo.decompose(x, s=2.0)
    expected = via_build_lumo(x, 2.0)
    assert dec.to_list() == expected
    check_views(dec, expected)
    assert repr(dec) == f"<lumo.Decomposition: {len(expected)} pairs of 6 points in 2-D, s=2.0>"
    single = lumo.decompose([[5.0, 1.0]])
    assert len(single) == 0 and single.to_list() == [] and list(single) == []
    assert np.asarray(single.order).tolist() == [0]
    assert np.asarray(single.pairs).shape == (0, 4)
    assert np.asarray(single.representatives()).shape == (0, 2)
    big = lumo.decompose(make_points("uniform", 1200, 2, 0))
    assert repr(big) == f"<lumo.Decomposition: {len(big):,} pairs of 1,200 points in 2-D, s=2.0>"
    assert repr(lumo.SplitTree(make_points("uniform", 1200, 2, 0))) == "<lumo.SplitTree: 1,200 points in 2-D>"


def test_indexing():
    dec = lumo.decompose(make_points("uniform", 50, 2, 0))
    listed = dec.to_list()
    m = len(dec)
    for k in (0, 1, m - 1, -1, -m):
        first, second = dec[k]
        assert (first.tolist(), second.tolist()) == listed[k]
        assert first.dtype == np.int32 and first.ndim == 1 and not first.flags.writeable
    for k in (m, -m - 1, 2**40):
        with pytest.raises(IndexError, match="pair index out of range"):
            dec[k]
    with pytest.raises(TypeError):
        dec["0"]
    # Iteration and to_list() give new objects each time.
    assert [(a.tolist(), b.tolist()) for a, b in dec] == listed
    assert dec.to_list() == listed and dec.to_list() is not listed


# --- input forms ---------------------------------------------------------------------------------

# Distinct rows of small integers: exact in every dtype below, even int8 and float16.
BASE = make_points("grid", 150, 3, 3) - 2.0


def _buffer_2d(typecode, x):
    return memoryview(array.array(typecode, x.ravel().tolist())).cast("B").cast(typecode, list(x.shape))


INPUT_FORMS = {
    **{str(np.dtype(t)): (lambda x, t=t: x.astype(t))
       for t in ["f8", "f4", "f2", "i8", "i4", "i2", "i1"]},
    ">f8": lambda x: x.astype(">f8"),
    ">f4": lambda x: x.astype(">f4"),
    ">f2": lambda x: x.astype(">f2"),
    ">i8": lambda x: x.astype(">i8"),
    ">i2": lambda x: x.astype(">i2"),
    "<f8": lambda x: x.astype("<f8"),
    "fortran": np.asfortranarray,
    "rows-step-2": lambda x: np.repeat(x, 2, axis=0)[::2],
    "rows-reversed": lambda x: x[::-1].copy()[::-1],
    "columns-reversed": lambda x: x[:, ::-1].copy()[:, ::-1],
    "transposed": lambda x: x.T.copy().T,
    "fortran-int32-step": lambda x: np.asfortranarray(np.repeat(x, 3, axis=0).astype(np.int32))[1::3],
    "read-only": lambda x: _read_only(x),
    "memoryview-of-ndarray": lambda x: memoryview(x.copy()),
    "memoryview-array-d": lambda x: _buffer_2d("d", x),
    "memoryview-array-i": lambda x: _buffer_2d("i", x.astype(int)),
    "memoryview-array-b": lambda x: _buffer_2d("b", x.astype(int)),
    "memoryview-bytearray": lambda x: memoryview(bytearray(x.tobytes())).cast("d", list(x.shape)),
    "list-of-lists": lambda x: x.tolist(),
    "list-of-int-lists": lambda x: x.astype(int).tolist(),
    "tuple-of-tuples": lambda x: tuple(map(tuple, x.tolist())),
    "list-of-tuples": lambda x: [tuple(r) for r in x.tolist()],
    "list-of-ndarray-rows": lambda x: list(x),
    "list-of-numpy-scalars": lambda x: [list(r) for r in x.astype(np.float32)],
    "list-of-fractions": lambda x: [[fractions.Fraction(int(v)) for v in r] for r in x],
    "list-of-decimals": lambda x: [[decimal.Decimal(int(v)) for v in r] for r in x],
    "list-of-points": as_points,
    "points-and-lists": lambda x: [point(r) if i % 2 else r for i, r in enumerate(x.tolist())],
    "list-of-arrays.array": lambda x: [array.array("d", r) for r in x.tolist()],
}


def _read_only(x):
    y = x.copy()
    y.flags.writeable = False
    return y


@pytest.mark.parametrize("name", INPUT_FORMS)
def test_input_forms_equal_the_float64_array(name):
    given = INPUT_FORMS[name](BASE)
    expected = lumo.decompose(BASE)
    assert_same(lumo.decompose(given), expected)
    assert_same(lumo.SplitTree(given).decompose(), expected)
    assert expected.to_list() == via_build_lumo(BASE, 2.0)


def test_bool_and_stride_0_arrays():
    corners = np.array([[(i >> k) & 1 for k in range(3)] for i in range(8)])
    assert_same(lumo.decompose(corners.astype(bool), 0.5), lumo.decompose(corners.astype(np.float64), 0.5))
    column = np.random.default_rng(2).permutation(200).astype(np.float64)
    repeated = np.broadcast_to(column[:, None], (200, 3))
    assert repeated.strides == (8, 0)
    assert_same(lumo.decompose(repeated), lumo.decompose(np.ascontiguousarray(repeated)))


@pytest.mark.parametrize("dtype", ["f4", ">f4", "f2", ">f2", "<i8", ">i8", "u8", "u4", ">u2"])
def test_values_convert_as_numpy_converts_them(dtype):
    # Fractions and integers beyond 2**53: the module rounds as astype(float64) does.
    rng = np.random.default_rng(5)
    info = np.finfo(dtype) if np.dtype(dtype).kind == "f" else np.iinfo(dtype)
    if np.dtype(dtype).kind == "f":
        x = rng.uniform(-1, 1, (400, 2)) * min(float(info.max) / 2, 1e6)
    else:
        x = rng.integers(info.min, info.max, (400, 2), dtype=np.dtype(dtype).newbyteorder("="), endpoint=True)
    given = np.unique(np.asarray(x).astype(dtype), axis=0)
    given = given[rng.permutation(len(given))]
    assert given.dtype == np.dtype(dtype)
    assert_same(lumo.decompose(given, 3.0), lumo.decompose(given.astype(np.float64), 3.0))


# --- errors --------------------------------------------------------------------------------------

NOT_2D = "points must be a 2-D array of shape (n, d); got "
EMPTY = "points must hold at least one point of at least one coordinate; got "
NOT_REAL = "points must hold real numbers; got "

REJECTED = {
    "1-D-array": (np.arange(5.0), ValueError, NOT_2D + "an array of shape (5,)"),
    "3-D-array": (np.zeros((2, 3, 4)), ValueError, NOT_2D + "an array of shape (2, 3, 4)"),
    "0-D-array": (np.array(1.5), ValueError, NOT_2D + "an array of shape ()"),
    "1-D-memoryview": (memoryview(array.array("d", [1, 2, 3, 4])), ValueError, NOT_2D + "an array of shape (4,)"),
    "1-D-list": ([1.0, 2.0, 3.0], ValueError, NOT_2D + "a 1-D sequence of 3 numbers"),
    "ragged": ([[1, 2], [3, 4], [5]], ValueError, NOT_2D + "a ragged sequence: row 0 has 2 values and row 2 has 1"),
    "ragged-point-then-list": ([point([1, 2]), [1]], ValueError, NOT_2D + "a ragged sequence: row 0 has 2 values and row 1 has 1"),
    "ragged-points": ([point([1, 2]), point([1])], ValueError,
                      "points must all have the same number of coordinates; point 0 has 2 and point 1 has 1"),
    "zero-rows": (np.zeros((0, 2)), ValueError, EMPTY + "an array of shape (0, 2)"),
    "zero-columns": (np.zeros((3, 0)), ValueError, EMPTY + "an array of shape (3, 0)"),
    "empty-list": ([], ValueError, EMPTY + "an empty sequence"),
    "empty-rows": ([[], []], ValueError, EMPTY + "a sequence of 2 rows of 0 values"),
    "empty-points": ([point([])], ValueError, EMPTY + "points with 0 coordinates"),
    "complex": (np.ones((2, 2), complex), TypeError, NOT_REAL + "an array of dtype complex128"),
    "object": (np.ones((2, 2), object), TypeError, NOT_REAL + "an array of dtype object"),
    "str-array": (np.array([["1", "2"], ["3", "4"]]), TypeError, NOT_REAL + "an array of dtype <U1"),
    "bytes-array": (np.array([[b"1", b"2"], [b"3", b"4"]]), TypeError, NOT_REAL + "an array of dtype |S1"),
    "datetime64": (np.zeros((2, 2), "datetime64[s]"), TypeError, NOT_REAL + "an array of dtype datetime64[s]"),
    "timedelta64": (np.zeros((2, 2), "m8[ms]"), TypeError, NOT_REAL + "an array of dtype timedelta64[ms]"),
    "structured": (np.zeros(2, "f8,f8"), TypeError, NOT_REAL + "an array of dtype [('f0', '<f8'), ('f1', '<f8')]"),
    "str-value": ([[1.0, 2.0], [3.0, "4"]], TypeError, NOT_REAL + "a value of type str"),
    "bytes-value": ([[1.0, b"2"]], TypeError, NOT_REAL + "a value of type bytes"),
    "complex-value": ([[1.0, 2.0], [3.0, 1j]], TypeError, NOT_REAL + "a value of type complex"),
    "int-beyond-double": ([[10**400, 0.0], [0, 1]], ValueError, "points holds 1000000000000000...0000 (401 characters), "
                          "beyond the range of a double"),
    "long-double-beyond-double": (np.full((2, 2), np.longdouble(10) ** 4000), ValueError,
                                  "points holds the long double 1e+4000, beyond the range of a double"),
    "None-value": ([[1.0, None]], TypeError, NOT_REAL + "a value of type NoneType"),
    "row-of-int": ([[1.0, 2.0], 3], TypeError, NOT_REAL + "a row of type int"),
    "row-of-str": ([[1.0, 2.0], "ab"], TypeError, NOT_REAL + "a row of type str"),
    "None": (None, TypeError, NOT_REAL + "an object of type NoneType"),
    "str": ("12", TypeError, NOT_REAL + "an object of type str"),
    "bytes": (b"12", TypeError, NOT_REAL + "an object of type bytes"),
    "dict": ({0: [1.0]}, TypeError, NOT_REAL + "an object of type dict"),
    "number": (3.0, TypeError, NOT_REAL + "an object of type float"),
}


def _usable():
    assert lumo.decompose([[0.0], [1.0], [3.0]]).to_list() == [([1, 0], [2]), ([1], [0])]


@pytest.mark.parametrize("name", REJECTED)
def test_rejected_inputs_say_what_was_given(name):
    given, error, message = REJECTED[name]
    for call in (lambda: lumo.decompose(given), lambda: lumo.SplitTree(given, workers=2)):
        with pytest.raises(error) as caught:
            call()
        assert str(caught.value).startswith(message), str(caught.value)
        if error is TypeError:
            assert str(caught.value).endswith(f"({type(given).__name__} given)")
    _usable()


def test_uninitialised_point_is_a_type_error():
    with pytest.raises(TypeError, match="never initialised"):
        lumo.decompose([point([1.0]), point.__new__(point)])


def test_errors_raised_by_the_sequence_propagate():
    class Rows:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            raise KeyError("row")

    class Number:
        def __float__(self):
            raise ArithmeticError("value")

    with pytest.raises(KeyError, match="row"):
        lumo.decompose(Rows())
    with pytest.raises(ArithmeticError, match="value"):
        lumo.decompose([[1.0], [Number()]])
    _usable()


BAD_VALUES = {
    "nan": [[0.0, 1.0], [2.0, np.nan], [3.0, 4.0]],
    "inf": [[0.0, 1.0], [np.inf, 2.0]],
    "-inf-last": [[0.0, 1.0], [2.0, 3.0], [4.0, -np.inf]],
    "duplicate": [[0.0, 1.0], [2.0, 3.0], [0.0, 1.0]],
    "negative-zero-duplicate": [[0.0, 1.0], [-0.0, 1.0]],
    "too-large": [[0.0, 0.0], [1e200, 1.0]],
    "extent-overflows": [[0.0, -1e308], [1.0, 1e308]],
}


# float32 cannot hold the values that are too large.
BAD_VALUE_CASES = [(name, form) for name in BAD_VALUES for form in ["float64", "list", "float32", "points"]
                   if form != "float32" or name not in ("too-large", "extent-overflows")]


@pytest.mark.parametrize("name, form", BAD_VALUE_CASES)
def test_bad_values_give_build_lumos_message(name, form):
    rows = BAD_VALUES[name]
    x = np.array(rows).astype(np.float32 if form == "float32" else np.float64)
    given = {"float64": x, "list": rows, "float32": x, "points": as_points(rows)}[form]
    with pytest.raises(ValueError) as expected:
        via_build_lumo(x, 2.0)
    for call in (lambda: lumo.decompose(given), lambda: lumo.SplitTree(given)):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == str(expected.value)
    _usable()


@pytest.mark.parametrize("s", [np.nan, np.inf, -np.inf])
def test_s_must_be_finite(s):
    x = BASE[:10]
    with pytest.raises(ValueError) as expected:
        via_build_lumo(x, s)
    tree = lumo.SplitTree(x)
    for call in (lambda: lumo.decompose(x, s), lambda: lumo.decompose(x, s=s, workers=2),
                 lambda: tree.decompose(s)):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == str(expected.value)
        assert str(caught.value).startswith("s must be finite")
    assert_same(tree.decompose(2.0), lumo.decompose(x))


@pytest.mark.parametrize("workers", [0, -2, -100])
def test_workers_must_be_positive_or_minus_one(workers):
    x = BASE[:10]
    tree = lumo.SplitTree(x)
    message = f"workers must be -1 (every core) or a positive count, got {workers}"
    for call in (lambda: lumo.decompose(x, 2.0, workers), lambda: lumo.SplitTree(x, workers=workers),
                 lambda: tree.decompose(2.0, workers=workers)):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value) == message
    _usable()


@pytest.mark.parametrize("kwargs", [{"s": "2"}, {"s": None}, {"workers": 1.5}, {"w": 1}])
def test_arguments_that_do_not_convert(kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        lumo.decompose(BASE[:5], **kwargs)
    with pytest.raises(TypeError):
        lumo.decompose()
    _usable()


def test_long_doubles_are_read_as_doubles():
    x = make_points("uniform", 300, 3, 4)
    as_ctypes = (ctypes.c_longdouble * 3 * 300)(*(tuple(row) for row in x.tolist()))
    for given in (x.astype(np.longdouble), x.astype(np.longdouble)[::-1][::-1], as_ctypes):
        assert_same(lumo.decompose(given), lumo.decompose(x))


def test_ints_beyond_int_and_double_ranges():
    # Any positive workers count is lowered to the cores; an s or t beyond the doubles is not finite.
    x = BASE[:50]
    for workers in (2**31, 2**40, 10**20):
        assert_same(lumo.decompose(x, 2.0, workers), lumo.decompose(x))
        assert np.array_equal(lumo.emst(x, workers=workers)[1], lumo.emst(x)[1])
    with pytest.raises(ValueError, match=r"^workers must be -1 \(every core\) or a positive count, got -10{20}$"):
        lumo.decompose(x, 2.0, -10**20)
    for big in (10**400, -10**400):
        with pytest.raises(ValueError, match="^s must be finite, got -?inf$"):
            lumo.SplitTree(x).count(big)
        with pytest.raises(ValueError, match="^t must be a finite number greater than 1, got -?inf"):
            lumo.spanner(x, big)


def test_more_workers_than_cores_give_the_same_result():
    x = make_points("uniform", 20000, 2, 2)
    assert_same(lumo.decompose(x, workers=64), lumo.decompose(x))


# --- the arrays ----------------------------------------------------------------------------------


def _returned_arrays(x):
    """Every array the module returns, by name, with its dtype and shape."""
    dec, tree = lumo.decompose(x), lumo.SplitTree(x)
    n, m = len(x), len(dec)
    (emst_edges, emst_lengths), (span_edges, span_lengths) = lumo.emst(x), lumo.spanner(x, 2.0)
    return {
        "order": (dec.order, "i", (n,)), "pairs": (dec.pairs, "i", (m, 4)),
        "representatives": (dec.representatives(), "i", (m, 2)), "dec[0][0]": (dec[0][0], "i", (dec.pairs[0][1],)),
        "emst edges": (emst_edges, "q", (n - 1, 2)), "emst lengths": (emst_lengths, "d", (n - 1,)),
        "tree emst lengths": (tree.emst()[1], "d", (n - 1,)), "single_linkage": (lumo.single_linkage(x), "d", (n - 1, 4)),
        "tree single_linkage": (tree.single_linkage(), "d", (n - 1, 4)),
        "spanner edges": (span_edges, "q", (len(span_lengths), 2)), "spanner lengths": (span_lengths, "d", (len(span_lengths),)),
    }


def test_every_array_is_a_read_only_ndarray_over_the_result():
    for name, (array, code, shape) in _returned_arrays(BASE).items():
        assert type(array) is np.ndarray and array.shape == shape, name
        assert array.dtype == np.dtype(code) and array.flags.c_contiguous and not array.flags.writeable, name
        # No copy: the array is a view of the module's own buffer (a set's through the order's).
        base = array.base.base if type(array.base) is np.ndarray else array.base
        assert type(base) is memoryview and type(base.obj) is lumo._Array, name
        with pytest.raises(ValueError, match="read-only"):
            array[0] = 0
    edges, lengths = lumo.emst(BASE)
    assert lengths.sum() > 0 and edges[:, 0].tolist() == [e[0] for e in edges.tolist()] and edges[0].shape == (2,)
    dec = lumo.decompose(BASE)
    assert dec.order is dec.order and np.shares_memory(dec[3][1], dec.order)
    assert np.shares_memory(dec[2:9].pairs, dec.pairs)


NO_NUMPY = """
    import sys
    sys.modules["numpy"] = None  # import numpy raises ImportError
    import json, lumo
    x = [[float(i % 7), float(i // 7)] for i in range(40)]
    dec, (edges, lengths) = lumo.decompose(x), lumo.emst(x)
    out = {name: [type(v).__name__, v.format, list(v.shape), v.readonly, v.c_contiguous]
           for name, v in [("order", dec.order), ("pairs", dec.pairs), ("set", dec[0][0]), ("edges", edges),
                           ("lengths", lengths), ("linkage", lumo.single_linkage(x)),
                           ("spanner", lumo.spanner(x, 2.0)[0]), ("representatives", dec.representatives())]}
    out["same"] = [dec.to_list()[0][0] == dec[0][0].tolist(), lengths.tolist() == sorted(lengths.tolist())]
    print(json.dumps(out))
"""


def test_without_numpy_arrays_are_memoryviews():
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(NO_NUMPY)], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    out = json.loads(run.stdout)
    assert out.pop("same") == [True, True]
    assert {k: (v[0], v[1], v[3], v[4]) for k, v in out.items()} == {
        k: ("memoryview", code, True, True) for k, code in [
            ("order", "i"), ("pairs", "i"), ("set", "i"), ("edges", "q"), ("lengths", "d"), ("linkage", "d"),
            ("spanner", "q"), ("representatives", "i")]}
    assert out["edges"][2] == [39, 2] and out["linkage"][2] == [39, 4] and out["order"][2] == [40]


def test_arrays_share_memory_and_keep_the_decomposition_alive():
    x = make_points("uniform", 3000, 2, 4)
    dec = lumo.decompose(x)
    pairs, order = np.asarray(dec.pairs), np.asarray(dec.order)
    assert np.shares_memory(pairs, np.asarray(dec.pairs))
    assert np.shares_memory(order, np.asarray(dec.order))
    assert not np.shares_memory(pairs, order)
    first = np.asarray(dec[0][0])
    assert np.shares_memory(first, order)
    expected = dec.to_list()
    copies = pairs.copy(), order.copy()
    # A view of a Decomposition nothing else refers to.
    orphan = np.asarray(lumo.decompose(x).pairs)
    del dec
    gc.collect()
    # Freed memory would be reused by these.
    others = [np.full(pairs.size, -7, np.int32) for _ in range(10)]
    others += [lumo.decompose(make_points("uniform", 3000, 2, k)) for k in range(3)]
    assert np.array_equal(pairs, copies[0]) and np.array_equal(order, copies[1])
    assert np.array_equal(orphan, copies[0])
    assert first.tolist() == expected[0][0]


def test_attributes_are_read_only():
    dec = lumo.decompose(BASE[:20])
    tree = lumo.SplitTree(BASE[:20])
    for obj, name in [(dec, "n"), (dec, "d"), (dec, "s"), (dec, "order"), (dec, "pairs"), (tree, "n"), (tree, "d")]:
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)


# --- build_lumo's result and the cyclic collector ------------------------------------------------


@pytest.mark.parametrize("make", ["build_lumo", "to_list"])
def test_result_containers_are_not_tracked_by_the_collector(make):
    x = make_points("clusters", 300, 2, 0)
    result = via_build_lumo(x, 2.0) if make == "build_lumo" else lumo.decompose(x).to_list()
    assert not gc.is_tracked(result)
    assert not any(gc.is_tracked(item) for item in result)
    assert not any(gc.is_tracked(side) for item in result for side in item)
    assert all(type(i) is int for item in result for side in item for i in side)


def test_a_cycle_through_an_untracked_result_list_is_not_collected():
    # Documented: the collector does not see the result's lists, so a cycle through one of
    # them outlives gc.collect(); it is freed once broken by hand.
    class Holder:
        pass

    result = via_build_lumo(BASE[:20], 2.0)
    holder = Holder()
    alive = weakref.ref(holder)
    side = result[0][0]
    side.append(holder)
    holder.side = side
    del holder, side, result
    gc.collect()
    assert alive() is not None
    alive().side.pop()
    gc.collect()
    assert alive() is None


# --- interpreter lock and Ctrl-C ----------------------------------------------------------------


def _hash_for(seconds):
    # hashlib releases the lock while it hashes large buffers: the same load on the cores as
    # a call that releases it, whatever else runs on the machine.
    data = bytes(8 << 20)
    end = time.perf_counter() + seconds
    while time.perf_counter() < end:
        hashlib.sha256(data).digest()


def _counting_pace(run):
    """Counts per second of a Python thread while this thread hashes, and while run() executes."""
    count = 0
    stop = False

    def counter():
        nonlocal count
        while not stop:
            count += 1

    thread = threading.Thread(target=counter)
    thread.start()
    try:
        def measure(action):
            start_count, start = count, time.perf_counter()
            action()
            return (count - start_count) / (time.perf_counter() - start)

        baseline = measure(lambda: _hash_for(0.6))
        during = measure(run)
        baseline = max(baseline, measure(lambda: _hash_for(0.6)))
    finally:
        stop = True
        thread.join()
    return baseline, during


@pytest.mark.slow
@pytest.mark.parametrize("call", ["decompose", "split_tree", "build_lumo", "to_list"])
def test_lock_is_released_during_the_computation(call):
    rng = np.random.default_rng(1)
    if call == "to_list":
        # Making millions of lists needs the lock throughout; other threads get it every few ms.
        dec = lumo.decompose(rng.random((100000, 2)), 2.0)

        def once():
            dec.to_list()
    elif call == "build_lumo":
        # Converting points and result holds the lock; wide points make the tree the bulk.
        x = rng.random((100000, 128))
        points = as_points(x)

        def once():
            build_lumo(len(x), x.shape[1], -3.0, points)
    elif call == "decompose":
        x = rng.random((600000, 2))

        def once():
            lumo.decompose(x, 2.0)
    else:
        x = rng.random((150000, 64))

        def once():
            lumo.SplitTree(x)

    def run():
        # Calls back to back for long enough to measure, however fast one is.
        end = time.perf_counter() + 1.5
        once()
        while time.perf_counter() < end:
            once()

    baseline, during = _counting_pace(run)
    assert during >= 0.5 * baseline, f"{during:.3g} counts/s during the call, {baseline:.3g} during hashing"


INTERRUPT_SCRIPT = textwrap.dedent("""
    import json, resource, signal, sys, threading, time
    import numpy as np, lumo

    # Each call takes 2 to 5 s when not interrupted; the cap guards the machine if it is not.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))
    call = sys.argv[1]
    rng = np.random.default_rng(0)
    if call == "build_lumo":
        x = rng.random((1000000, 2))
        points = [lumo.point(r) for r in x.tolist()]
        run = lambda: lumo.build_lumo(len(x), 2, -3.0, points)
    elif call == "decompose":
        x = rng.random((1500000, 2))
        run = lambda: lumo.decompose(x, 2.0)
    elif call == "decompose-2-workers":
        x = rng.random((2000000, 2))
        run = lambda: lumo.decompose(x, 2.0, workers=2)
    elif call == "tree-decompose":
        tree = lumo.SplitTree(rng.random((1000000, 2)))
        run = lambda: tree.decompose(4.0)
    elif call == "split-tree":
        x = rng.random((250000, 64))
        run = lambda: lumo.SplitTree(x)
    elif call == "read-list":
        rows = rng.random((3000000, 2)).tolist()
        run = lambda: lumo.SplitTree(rows)
    elif call == "to-list":
        dec = lumo.decompose(rng.random((400000, 2)), 2.0)
        run = dec.to_list

    # SIGINT comes from the parent, as from a terminal: a thread here could not send it
    # while the call holds the interpreter lock.
    print("start", flush=True)
    try:
        # One call outlasts the 0.3 s before the signal; repeating it keeps the
        # test meaningful on a faster machine.
        until = time.monotonic() + 20
        run()
        while time.monotonic() < until:
            run()
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    end = time.monotonic()
    small = lumo.decompose([[0.0], [1.0], [3.0]]).to_list()
    print(json.dumps({"outcome": outcome, "end": end, "small": small == [([1, 0], [2]), ([1], [0])]}))
""")


@pytest.mark.slow
@pytest.mark.parametrize(
    "call", ["decompose", "decompose-2-workers", "tree-decompose", "split-tree", "build_lumo", "read-list", "to-list"])
def test_ctrl_c_stops_a_long_call(call):
    child = subprocess.Popen([sys.executable, "-c", INTERRUPT_SCRIPT, call], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "start\n", child.stderr.read()
        time.sleep(0.3)
        sent = time.monotonic()  # CLOCK_MONOTONIC: the same clock in both processes
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    report = json.loads(out)
    assert report["outcome"] == "interrupted", report
    assert report["end"] - sent < 1.0, f"KeyboardInterrupt came {report['end'] - sent:.2f} s after SIGINT"
    assert report["small"], report


EXIT_SCRIPT = textwrap.dedent("""
    import sys, threading, time
    import numpy as np, lumo

    call, workers, delay = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    rng = np.random.default_rng(0)
    if call == "build_lumo":
        points = [lumo.point(r) for r in rng.random((150000, 3)).tolist()]
        run = lambda: lumo.build_lumo(len(points), 3, 2.0, points)
    elif call == "split-tree":
        x = rng.random((300000, 60))
        run = lambda: lumo.SplitTree(x, workers=workers)
    else:
        x = rng.random((400000, 3))
        run = lambda: lumo.decompose(x, 2.0, workers=workers)
    started = threading.Event()

    def body():
        started.set()
        while True:
            run()

    threading.Thread(target=body, daemon=True).start()
    started.wait()
    time.sleep(delay)
    print("main thread returns", flush=True)
""")


@pytest.mark.slow
@pytest.mark.parametrize("call, workers", [("decompose", 1), ("decompose", 2), ("split-tree", 1), ("split-tree", 2),
                                           ("build_lumo", 1)])
def test_interpreter_exits_normally_with_a_daemon_thread_inside_a_call(call, workers):
    # The interpreter ends such a thread when it next takes the lock; the call must neither
    # take it in a destructor nor swallow the thread's unwinding (glibc aborts for both).
    for delay in (0.2, 0.7, 1.3):
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, call, str(workers), str(delay)],
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (0, "main thread returns\n"), done.stderr
        assert "FATAL" not in done.stderr and "terminate" not in done.stderr, done.stderr


FINALISER_SCRIPT = textwrap.dedent("""
    import numpy as np, lumo

    class Holder:
        # Everything it needs is its own: module globals may be gone when it runs.
        def __init__(self):
            self.lumo, self.x = lumo, np.random.default_rng(0).random((300000, 2))
            self.expected = len(lumo.decompose(self.x))

        def __del__(self):
            print("finaliser", len(self.lumo.decompose(self.x)) == self.expected, flush=True)

    holder = Holder()
""")


@pytest.mark.slow
def test_a_call_made_by_the_finalisation_itself_completes():
    # __del__ of a module global runs on the thread that finalises: its call must not wait
    # for the exit as a daemon thread's does.
    done = subprocess.run([sys.executable, "-c", FINALISER_SCRIPT], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "finaliser True\n"), done.stderr


OTHER_THREAD_SIGINT_SCRIPT = textwrap.dedent("""
    import json, os, signal, threading, time
    import numpy as np, lumo

    x = np.random.default_rng(3).random((600000, 2))
    results = []
    thread = threading.Thread(target=lambda: results.append(lumo.decompose(x, 2.0, workers=2)))
    start = time.monotonic()
    thread.start()
    interrupts = 0
    while thread.is_alive():
        try:
            time.sleep(0.05)
            os.kill(os.getpid(), signal.SIGINT)
            thread.join(0.1)
        except KeyboardInterrupt:
            interrupts += 1
    again = lumo.decompose(x, 2.0)
    same = (np.array_equal(np.asarray(results[0].pairs), np.asarray(again.pairs))
            and np.array_equal(np.asarray(results[0].order), np.asarray(again.order)))
    print(json.dumps({"interrupts": interrupts, "same": bool(same)}))
""")


@pytest.mark.slow
def test_sigint_during_a_call_on_another_thread_leaves_it_whole():
    # Python runs signal handlers on the main thread only: the call runs to its end.
    done = subprocess.run([sys.executable, "-c", OTHER_THREAD_SIGINT_SCRIPT], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report["interrupts"] >= 3 and report["same"], report
