"""Threads and processes: the interpreter lock, concurrent calls, worker counts, fork."""

import concurrent.futures
import json
import multiprocessing
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import tarnu

from conftest import UNDER_ASAN, moved, surface
from helpers import check_python


@pytest.fixture(scope="module")
def large_pair():
    return surface(20000, seed=1), moved(surface(20000, seed=2))


def fingerprint(result):
    values = [*result.transform.ravel(), result.energy, result.rmse, result.inlier_rmse,
              result.inlier_ratio, result.iterations, result.converged]
    return [float(v).hex() for v in values]


@pytest.mark.parametrize("call", ["register", "estimate_normals"])
def test_other_threads_run_while_the_core_works(large_pair, call):
    # With a very long switch interval, a thread that holds the lock keeps it;
    # the counting thread can only advance while the core call has released it.
    source, target = large_pair
    work = {
        "register": lambda: tarnu.register(source, target, method="icp", max_iterations=10),
        "estimate_normals": lambda: tarnu.estimate_normals(target),
    }[call]
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0.0002)

    old_interval = sys.getswitchinterval()
    worker = threading.Thread(target=count)
    worker.start()
    try:
        sys.setswitchinterval(1000.0)
        advanced = 0
        for _ in range(3):
            before = counter[0]
            work()
            advanced += counter[0] - before
    finally:
        sys.setswitchinterval(old_interval)
        stop.set()
        worker.join()
    assert advanced > 0


def test_concurrent_calls_match_serial_calls():
    pairs = [(surface(1500, seed=s), moved(surface(2000, seed=s + 100))) for s in range(4)]
    normals = [tarnu.estimate_normals(t) for _, t in pairs]
    jobs = [(i, m) for i in range(4) for m in tarnu.METHODS]

    def job(index_method):
        i, method = index_method
        source, target = pairs[i]
        kwargs = {"target_normals": normals[i]} if "plane" in method else {}
        return fingerprint(tarnu.register(source, target, method=method, **kwargs))

    serial = [job(j) for j in jobs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
        for _ in range(2):
            assert list(pool.map(job, jobs)) == serial
        concurrent_normals = list(pool.map(lambda p: tarnu.estimate_normals(p[1]), pairs))
    assert all(np.array_equal(a, b) for a, b in zip(concurrent_normals, normals))


WORKER_COUNT_SCRIPT = """
import json, sys
sys.path.insert(0, {tests!r})
import numpy as np
import tarnu
from conftest import moved, surface
source, target = surface(17000, seed=1), moved(surface(33000, seed=2))
normals = tarnu.estimate_normals(target)
out = {{"normals": normals.tobytes().hex()}}
for method in tarnu.METHODS:
    kwargs = {{"target_normals": normals}} if "plane" in method else {{}}
    r = tarnu.register(source, target, method=method, max_iterations=3, **kwargs)
    out[method] = [float(v).hex() for v in [*r.transform.ravel(), r.energy, r.rmse,
                                           r.inlier_rmse, r.inlier_ratio, r.iterations]]
print(json.dumps(out))
"""


def test_results_do_not_depend_on_the_worker_count():
    import os

    script = WORKER_COUNT_SCRIPT.format(tests=os.path.dirname(__file__))
    one = json.loads(check_python(script, env={"TARNU_NUM_THREADS": "1"}))
    four = json.loads(check_python(script, env={"TARNU_NUM_THREADS": "4"}))
    assert one.keys() == four.keys()
    for key in one:
        assert one[key] == four[key], key


def _register_in_child(source, target, queue):
    result = tarnu.register(source, target, method="robust_icp")
    queue.put(fingerprint(result))


@pytest.mark.skipif(UNDER_ASAN, reason="fork under the address sanitizer is unreliable")
@pytest.mark.skipif(sys.platform != "linux", reason="needs the fork start method")
def test_forked_child_registers_after_the_parent(large_pair):
    source, target = large_pair[0][:17000], large_pair[1][:17000]
    parent = fingerprint(tarnu.register(source, target, method="robust_icp"))
    context = multiprocessing.get_context("fork")
    queue = context.Queue()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        child = context.Process(target=_register_in_child, args=(source, target, queue))
        child.start()
    try:
        child_result = queue.get(timeout=120)
    finally:
        child.join(timeout=30)
        if child.is_alive():
            child.kill()
    assert child.exitcode == 0
    assert child_result == parent
