# SPDX-License-Identifier: MIT
"""The objects of the array interface: lumo.Decomposition and lumo.SplitTree as results (repr,
indexing, slices, iteration, zero-copy read-only arrays that keep their decomposition alive),
instances never initialised, pickles (round trips and corrupted ones) and copies.

Reproducers of former crashes run in a subprocess, so that a crash fails one test only.
"""
import copy
import gc
import json
import pickle
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import lumo
from results import BASE, arrays, check_views, make_points, run_script, via_build_lumo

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


def random_points(n, d, seed):
    return np.random.default_rng(seed).random((n, d))


# --- instances and buffers -----------------------------------------------------------------------


def test_uninitialised_instances_raise_type_error():
    outcomes = run_script("""
        import json, pickle, lumo
        outcomes = {}
        for cls in (lumo.Decomposition, lumo.SplitTree, lumo._Array):
            try:
                obj = cls.__new__(cls)
            except TypeError:
                outcomes[cls.__name__ + ".__new__"] = "TypeError"
                continue
            for name, use in [("len", len), ("repr", repr), ("list", list), ("n", lambda o: o.n),
                              ("memoryview", memoryview), ("pickle", pickle.dumps),
                              ("order", lambda o: o.order), ("to_list", lambda o: o.to_list()),
                              ("decompose", lambda o: o.decompose()), ("getitem", lambda o: o[0])]:
                try:
                    use(obj)
                    outcomes[cls.__name__ + "." + name] = "returned"
                except (TypeError, AttributeError) as e:
                    outcomes[cls.__name__ + "." + name] = type(e).__name__
        print(json.dumps(outcomes))
    """)
    assert outcomes["_Array.__new__"] == "TypeError"
    assert set(outcomes.values()) <= {"TypeError", "AttributeError"}, outcomes
    # AttributeError only where the type has no such member at all.
    assert {k for k, v in outcomes.items() if v == "AttributeError"} == {
        "Decomposition.decompose", "SplitTree.order", "SplitTree.to_list"}


def test_index_past_the_machine_word_is_an_index_error():
    dec = lumo.decompose(random_points(20, 2, 0))
    for k in (2**63, -2**63 - 1, 2**100):
        with pytest.raises(IndexError, match="pair index out of range"):
            dec[k]


# --- pickling and copying ------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_and_copy_round_trips(protocol):
    x = random_points(600, 3, 1)
    x[:5] = [[0.0, -0.0, 1.0], [-0.0, 0.5, 0.5], [1.0, 1.0, -0.0], [0.25, 0.0, 0.0], [0.0, 0.0, 0.0]]
    tree = lumo.SplitTree(x)
    loaded = pickle.loads(pickle.dumps(tree, protocol=protocol))
    assert (loaded.n, loaded.d) == (tree.n, tree.d)
    for s in (0.5, 2.0):
        assert arrays(loaded.decompose(s, workers=2)) == arrays(tree.decompose(s))
    dec = tree.decompose(3.0)
    for original in (dec, dec[5:40]):
        for again in (pickle.loads(pickle.dumps(original, protocol=protocol)), copy.copy(original),
                      copy.deepcopy(original)):
            assert (again.n, again.d, again.s) == (original.n, original.d, original.s)
            assert arrays(again) == arrays(original) and again.to_list() == original.to_list()
    assert arrays(copy.deepcopy(tree).decompose()) == arrays(tree.decompose())


def test_protocol_5_sends_arrays_out_of_band():
    dec = lumo.decompose(random_points(2000, 2, 2))
    for obj, sizes in [(dec, [4 * dec.n, 16 * len(dec)]), (lumo.SplitTree(random_points(500, 4, 3)), [500 * 4 * 8])]:
        buffers = []
        data = pickle.dumps(obj, protocol=5, buffer_callback=buffers.append)
        assert [len(b.raw()) for b in buffers] == sizes and len(data) < 200
        assert repr(pickle.loads(data, buffers=buffers)) == repr(obj)
        # Buffers handed back in any layout are read in C order.
        scattered = [np.repeat(np.frombuffer(b.raw(), np.uint8), 2)[::2] for b in buffers]
        again = pickle.loads(data, buffers=scattered)
        assert repr(again) == repr(obj) and pickle.dumps(again, protocol=4) == pickle.dumps(obj, protocol=4)


def _state(dec):
    return list(dec.__getstate__())


BAD_STATES = {
    "short": (lambda st: st[:4], ValueError, "must hold 5 items"),
    "n-zero": (lambda st: [0] + st[1:], ValueError, "n is out of range"),
    "n-huge": (lambda st: [2**30 + 1] + st[1:], ValueError, "n is out of range"),
    "n-overflow": (lambda st: [2**70] + st[1:], ValueError, "^pickled state: n is out of range: 1180591620717411303424$"),
    "d-overflow": (lambda st: st[:1] + [-2**63 - 1] + st[2:], ValueError, "d is out of range: -9223372036854775809$"),
    "n-str": (lambda st: ["4"] + st[1:], TypeError, "n is not an int"),
    "s-nan": (lambda st: st[:2] + [float("nan")] + st[3:], ValueError, "s is not finite"),
    "order-short": (lambda st: st[:3] + [st[3][:-4]] + st[4:], ValueError, "order has the wrong length"),
    "order-repeat": (lambda st: st[:3] + [st[3][4:8] + st[3][4:]] + st[4:], ValueError, "not a permutation"),
    "order-range": (lambda st: st[:3] + [np.array([0, 1, 2, 9], np.int32).tobytes()] + st[4:], ValueError,
                    "not a permutation"),
    "pairs-ragged": (lambda st: st[:4] + [st[4][:-1]], ValueError, "pairs has the wrong length"),
    "run-empty": (lambda st: st[:4] + [np.array([0, 0, 1, 1], np.int32).tobytes()], ValueError, "outside"),
    "run-past-n": (lambda st: st[:4] + [np.array([3, 2, 0, 1], np.int32).tobytes()], ValueError, "outside"),
    "pairs-not-buffer": (lambda st: st[:4] + [None], TypeError, "bytes-like"),
}


@pytest.mark.parametrize("name", BAD_STATES)
def test_bad_decomposition_states_are_refused(name):
    change, error, message = BAD_STATES[name]
    dec = lumo.decompose([[0.0], [1.0], [3.0], [7.0]])
    obj = lumo.Decomposition.__new__(lumo.Decomposition)
    with pytest.raises(error, match=message):
        obj.__setstate__(tuple(change(_state(dec))))
    with pytest.raises(TypeError, match="incompatible"):
        len(obj)


def test_bad_tree_states_give_the_input_errors():
    tree = lumo.SplitTree([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0]])
    n, d, points = tree.__getstate__()
    for state, message in [((n, d, points[:-8]), "points has the wrong length"),
                           ((n, 3, points), "points has the wrong length"),
                           ((n, d, points[:16] + points[:16] + points[32:]), "equal"),
                           ((n, d, np.array([0, 1, np.nan, 3, 4, 5.0]).tobytes()), "non-finite")]:
        obj = lumo.SplitTree.__new__(lumo.SplitTree)
        with pytest.raises(ValueError, match=message):
            obj.__setstate__(state)
    # A second __setstate__ on a live object changes nothing.
    tree.__setstate__((1, 1, np.zeros(1).tobytes()))
    assert tree.n == 3


def test_corrupted_pickles_raise_and_never_crash():
    counts = run_script("""
        import json, os, pickle, random, resource, sys
        import lumo
        if "ASAN_OPTIONS" not in os.environ:  # sanitizers reserve more than any cap
            resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
        rng = random.Random(7)
        pts = [[rng.random(), rng.random(), rng.random()] for _ in range(60)]
        objects = [lumo.SplitTree(pts), lumo.decompose(pts, 1.0), lumo.decompose(pts, 4.0)[3:30]]
        counts = {"loaded": 0, "raised": 0}
        for k in range(1000):
            obj = objects[k % 3]
            buffers = []
            protocol = rng.choice([2, 4, 5])
            data = bytearray(pickle.dumps(obj, protocol=protocol,
                                          buffer_callback=buffers.append if protocol == 5 and k % 2 else None))
            buffers = [bytearray(b.raw()) for b in buffers]
            target = data if not buffers or rng.random() < 0.5 else rng.choice(buffers)
            how = rng.randrange(3)
            if how == 0 and target:
                for _ in range(rng.randint(1, 4)):
                    target[rng.randrange(len(target))] = rng.randrange(256)
            elif how == 1:
                del target[rng.randrange(len(target) + 1):]
            else:
                at = rng.randrange(len(target) + 1)
                target[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            try:
                loaded = pickle.loads(bytes(data), buffers=buffers)
                repr(loaded)
                if isinstance(loaded, lumo.SplitTree):
                    loaded.decompose()
                elif isinstance(loaded, lumo.Decomposition):
                    loaded.to_list(), list(loaded), loaded.representatives()
                counts["loaded"] += 1
            except Exception:
                counts["raised"] += 1
        print(json.dumps(counts))
    """)
    assert counts["loaded"] + counts["raised"] == 1000 and counts["raised"] > 300, counts


# --- slices --------------------------------------------------------------------------------------


def test_slices_are_decompositions_sharing_memory():
    dec = lumo.decompose(random_points(300, 2, 4))
    listed, pairs = dec.to_list(), np.asarray(dec.pairs)
    m = len(dec)
    for a, b in [(None, None), (0, 10), (5, -5), (-20, None), (None, 3), (m, m + 5), (10, 2), (-m - 9, 2)]:
        part = dec[a:b]
        assert isinstance(part, lumo.Decomposition) and (part.n, part.d, part.s) == (dec.n, dec.d, dec.s)
        assert part.to_list() == listed[a:b] and [(x.tolist(), y.tolist()) for x, y in part] == listed[a:b]
        assert np.asarray(part.pairs).tolist() == pairs[a:b].tolist()
        assert np.asarray(part.representatives()).shape == (len(listed[a:b]), 2)
        if len(part):
            assert np.shares_memory(np.asarray(part.pairs), pairs)
    assert dec[10:50][5:8].to_list() == listed[15:18]
    assert repr(dec[:3]) == "<lumo.Decomposition: 3 pairs of 300 points in 2-D, s=2.0>"
    for step in (2, -1):
        with pytest.raises(ValueError, match=f"sliced with step 1 only; got step {step}"):
            dec[::step]
