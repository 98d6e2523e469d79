# SPDX-License-Identifier: MIT
"""How points are read by lumo.decompose and lumo.SplitTree: every input form (dtypes, strides,
buffers, sequences) equals the float64 array; rejected input and bad arguments say what was given.
"""
import array
import ctypes
import decimal
import fractions
import os

import numpy as np
import pytest

import lumo
from lumo import point
from results import BASE, arrays, as_points, assert_same, make_points, run_script, via_build_lumo


# --- input forms ---------------------------------------------------------------------------------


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
    "object-array-of-numbers": lambda x: x.astype(object),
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
NO_POINT = "points must hold at least one point; got "
NO_COORDINATE = "points must hold at least one coordinate; got "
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
    "zero-rows": (np.zeros((0, 2)), ValueError, NO_POINT + "an array of shape (0, 2): 0 sample(s) (shape=(0, 2))"),
    "zero-columns": (np.zeros((3, 0)), ValueError,
                     NO_COORDINATE + "an array of shape (3, 0): 0 feature(s) (shape=(3, 0)) while a minimum of 1"),
    "empty-list": ([], ValueError, NO_POINT + "an empty sequence"),
    "empty-rows": ([[], []], ValueError, NO_COORDINATE + "a sequence of 2 rows of 0 values"),
    "empty-points": ([point([])], ValueError, NO_COORDINATE + "points with 0 coordinates"),
    "complex": (np.ones((2, 2), complex), ValueError,
                NOT_REAL + "an array of dtype complex128. Complex data not supported"),
    "object": (np.array([[1.0, "x"], [2.0, 3.0]], object), TypeError, NOT_REAL + "an array of dtype object"),
    "sparse": (pytest.importorskip("scipy.sparse").csr_matrix(np.ones((2, 2))), TypeError,
               "points is a scipy.sparse matrix: sparse input is not supported"),
    "str-array": (np.array([["1", "2"], ["3", "4"]]), TypeError, NOT_REAL + "an array of dtype <U1"),
    "bytes-array": (np.array([[b"1", b"2"], [b"3", b"4"]]), TypeError, NOT_REAL + "an array of dtype |S1"),
    "datetime64": (np.zeros((2, 2), "datetime64[s]"), TypeError, NOT_REAL + "an array of dtype datetime64[s]"),
    "timedelta64": (np.zeros((2, 2), "m8[ms]"), TypeError, NOT_REAL + "an array of dtype timedelta64[ms]"),
    "structured": (np.zeros(2, "f8,f8"), TypeError, NOT_REAL + "an array of dtype [('f0', '<f8'), ('f1', '<f8')]"),
    "str-value": ([[1.0, 2.0], [3.0, "4"]], TypeError, NOT_REAL + "a value of type str"),
    "bytes-value": ([[1.0, b"2"]], TypeError, NOT_REAL + "a value of type bytes"),
    "complex-value": ([[1.0, 2.0], [3.0, 1j]], ValueError, NOT_REAL + "a value of type complex. Complex data"),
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
    # Equal rows: the same message, then the remedy.
    remedy = "; rows must be distinct here: np.unique(points, axis=0, return_inverse=True)" if "duplicate" in name else ""
    for call in (lambda: lumo.decompose(given), lambda: lumo.SplitTree(given)):
        with pytest.raises(ValueError) as caught:
            call()
        assert str(caught.value).startswith(str(expected.value) + remedy)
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


def test_ctypes_arrays_and_memoryview_casts_without_strides():
    # ctypes exports no strides (C order implied); each case crashed the reader before.
    results = run_script("""
        import ctypes, json, lumo
        rows = [(0, 0, 1), (1, 0, 0), (4, 5, 2), (3, 3, 3), (7, 1, 4), (2, 9, 6)]
        out = {}
        for name, ctype in [("double", ctypes.c_double), ("int", ctypes.c_int), ("long", ctypes.c_long),
                            ("uint8", ctypes.c_uint8), ("float", ctypes.c_float)]:
            for n, d in [(6, 3), (3, 2), (6, 1), (1, 3)]:
                data = ((ctype * d) * n)(*[r[:d] for r in rows[:n]])
                out[f"{name}-{n}x{d}"] = lumo.decompose(data, 1.0).to_list()
        print(json.dumps(out))
    """)
    rows = np.array([(0, 0, 1), (1, 0, 0), (4, 5, 2), (3, 3, 3), (7, 1, 4), (2, 9, 6)], dtype=float)
    for key, got in results.items():
        n, d = map(int, key.split("-")[1].split("x"))
        assert [tuple(p) for p in got] == lumo.decompose(rows[:n, :d], 1.0).to_list(), key
    values = np.random.default_rng(5).permutation(18).astype(float)
    for shape in [(6, 3), (9, 2), (18, 1), (2, 9), (1, 18)]:
        view = memoryview(values.tobytes()).cast("d", shape)
        assert arrays(lumo.decompose(view)) == arrays(lumo.decompose(values.reshape(shape)))


def test_bool_is_any_non_zero_byte_and_ssize_formats_are_read():
    stored = np.array([[0, 2], [255, 0], [1, 1], [0, 0]], dtype=np.uint8)
    as_bool = stored.view(bool)
    assert arrays(lumo.decompose(as_bool, 0.5)) == arrays(lumo.decompose(as_bool.astype(float), 0.5))
    ints = np.array([[3, -1], [0, 7], [-5, 2]], dtype=np.int64)
    for code, values in [("n", ints), ("N", ints + 5)]:
        view = memoryview(values.tobytes()).cast(code, list(values.shape))
        assert arrays(lumo.decompose(view)) == arrays(lumo.decompose(values.astype(float)))


def test_lazy_array_attribute_lets_base_exceptions_through():
    class Lazy:
        def __init__(self, error):
            self.error = error

        @property
        def __array__(self):
            raise self.error

        def __len__(self):
            return 2

        def __getitem__(self, k):
            return [[0.0, 1.0], [2.0, 3.0]][k]

    with pytest.raises(KeyboardInterrupt):
        lumo.decompose(Lazy(KeyboardInterrupt()))
    # An Exception means "no such attribute", as for hasattr: the sequence is read instead.
    assert len(lumo.decompose(Lazy(RuntimeError("lazy")))) == 1


@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="sanitizers reserve more than the cap")
def test_more_than_2_30_points_refused_before_allocating():
    result = run_script("""
        import json, resource, time
        import numpy as np, lumo
        resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
        rows = np.lib.stride_tricks.as_strided(np.arange(2.0), shape=(2**30 + 1, 2), strides=(0, 8))
        out = {}
        for name, call in [("decompose", lambda: lumo.decompose(rows)), ("tree", lambda: lumo.SplitTree(rows))]:
            start = time.perf_counter()
            try:
                call()
                out[name] = "accepted"
            except ValueError as e:
                out[name] = [str(e), time.perf_counter() - start]
        print(json.dumps(out))
    """)
    for name in ("decompose", "tree"):
        message, seconds = result[name]
        assert message.startswith("points must hold at most 1073741824 (2**30) points; got an array of shape "
                                  "(1073741825, 2)"), message
        assert seconds < 0.5
