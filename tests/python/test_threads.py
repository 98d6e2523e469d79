# SPDX-License-Identifier: MIT
"""Calls and threads: every long call releases the interpreter lock, stops on Ctrl-C, and lets the
interpreter exit with a daemon thread inside it; a SIGINT meant for another thread leaves a call whole.
"""
import hashlib
import json
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import lumo
from lumo import build_lumo
from results import as_points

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
    kept = []  # results freed after the measurement: freeing them is CPython's work, lock held
    if call == "to_list":
        # Making millions of lists needs the lock throughout; the conversion hands it on after
        # each switch interval, and the other thread then runs for one.
        dec = lumo.decompose(rng.random((100000, 2)), 2.0)

        def once():
            kept.append(dec.to_list())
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
    kept.clear()
    assert during >= (0.3 if call == "to_list" else 0.5) * baseline, f"{during:.3g} counts/s during the call, {baseline:.3g} during hashing"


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
        # Smaller than the others: the part made before Ctrl-C is freed before the exception
        # reaches Python, and that takes time in proportion.
        dec = lumo.decompose(rng.random((150000, 2)), 2.0)
        run = dec.to_list
    elif call == "hdbscan":
        x = rng.random((1000000, 2))
        run = lambda: lumo.hdbscan(x, 10, 11, workers=2)
    elif call == "dbscan":
        x = rng.random((2000000, 3))
        run = lambda: lumo.dbscan(x, 0.01, 10, workers=2)
    elif call == "optics":
        x = rng.random((1000000, 2))
        run = lambda: lumo.optics(x, 10)
    elif call == "soft-clusters":
        x = rng.random((200000, 8))
        model = lumo.HDBSCAN(min_cluster_size=20).fit(x[:20000])
        run = lambda: lumo.membership_vector(model, x)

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


def interrupted_child(script, argument, after):
    """Runs script in a child, sends it SIGINT `after` seconds past its "start" line; returns the
    JSON report it printed, which says it was interrupted, and when the signal was sent."""
    child = subprocess.Popen([sys.executable, "-c", script, argument], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "start\n", child.stderr.read()
        time.sleep(after)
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
    return report, sent


@pytest.mark.slow
@pytest.mark.parametrize(
    "call", ["decompose", "decompose-2-workers", "tree-decompose", "split-tree", "build_lumo", "read-list", "to-list",
             "hdbscan", "dbscan", "optics", "soft-clusters"])
def test_ctrl_c_stops_a_long_call(call):
    report, sent = interrupted_child(INTERRUPT_SCRIPT, call, 0.3)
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
    # The interpreter ends such a thread when it next takes the lock; glibc's unwinding would
    # then free the objects a conversion holds without the lock. build_lumo's conversion hands
    # the lock on every few milliseconds, so its thread meets the exit there.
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


# --- Ctrl-C in the spanning tree -----------------------------------------------------------------

CTRL_C_SCRIPT = textwrap.dedent("""
    import json, sys, time
    import numpy as np, lumo
    # Squared distances all underflow to 0.0: no search prunes by distance.
    x = np.random.default_rng(0).random((256000, 2)) * 1e-300
    print("start", flush=True)
    try:
        until = time.monotonic() + 20
        while time.monotonic() < until:
            lumo.emst(x, workers=int(sys.argv[1]))
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    print(json.dumps({"outcome": outcome, "end": time.monotonic()}))
""")


@pytest.mark.slow
@pytest.mark.parametrize("workers", [1, 2])
def test_ctrl_c_stops_emst_of_underflowing_distances_quickly(workers):
    # SIGINT comes from this process, as from a terminal, while the child's call holds the lock.
    report, sent = interrupted_child(CTRL_C_SCRIPT, str(workers), 1.0)
    assert report["end"] - sent < 0.2, f"KeyboardInterrupt came {report['end'] - sent:.2f} s after SIGINT"
