"""Calls made while memory is short: the call fails cleanly, the process lives on."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import tarnu
from conftest import UNDER_ASAN

HERE = pathlib.Path(__file__).resolve().parent

# Run in a fresh interpreter: each trial is a forked child of it that starts
# the pool under an address-space limit set just above what it uses, so the
# memory runs out during the call, on the workers as often as on the caller.
# Near the smallest limit under which the call succeeds, the first exception
# of a worker comes when even small allocations fail. The limit is found by
# bisection, then the trials step through the limits just around it.
SCRIPT = r"""
import json, os, resource, signal, sys
import numpy as np
import tarnu

rng = np.random.default_rng(5)
def surface(n):
    x, y = rng.uniform(-1, 1, n), rng.uniform(-1, 1, n)
    return np.column_stack([x, y, 0.3 * np.sin(2 * x + 0.5) + 0.15 * np.cos(3 * y) * x])
source, target = surface(50_000), surface(50_000) + 0.01

def vm_bytes():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024

OK, FAILED, LATER_FAILED = 10, 11, 12

def trial(headroom):
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (vm_bytes() + headroom, hard))
        try:
            tarnu.register(source, target, method="robust_icp")
            code = OK
        except (MemoryError, RuntimeError):
            code = FAILED
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        try:
            r = tarnu.register(source[:500], target[:500], method="icp")
            if not np.isfinite(r.rmse):
                code = LATER_FAILED
        except BaseException:
            code = LATER_FAILED
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)

outcomes = {}
def record(code):
    outcomes[str(code)] = outcomes.get(str(code), 0) + 1
    return code

low, high = 0, 256 << 20
if record(trial(high)) != OK:
    print(json.dumps({"error": "the call fails even with room to spare"}))
    sys.exit(0)
while high - low > (16 << 10):
    mid = (low + high) // 2
    if record(trial(mid)) == OK:
        high = mid
    else:
        low = mid
for k in range(-8, 24):
    record(trial(high - k * (8 << 10)))
print(json.dumps({"outcomes": outcomes, "threshold_mb": high / 2**20}))
"""


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's shadow memory does not fit an address-space limit")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/status")
def test_a_pool_started_short_of_memory_fails_the_call_and_not_the_process():
    env = {"TARNU_NUM_THREADS": "3", "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
           "PATH": "/usr/bin:/bin"}
    proc = subprocess.run([sys.executable, "-c", SCRIPT], env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-2000:]
    report = json.loads(proc.stdout.strip().splitlines()[-1])
    assert "error" not in report, report
    outcomes = report["outcomes"]
    # Every trial either completed the call or raised MemoryError / the
    # pool's RuntimeError, and a later call in the same process worked; an
    # abort of the C library shows as exit status 127 (or a signal).
    assert set(outcomes) <= {"10", "11"}, (outcomes, proc.stderr[-2000:])
    assert outcomes.get("11", 0) > 0, outcomes


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args, tarnu._tarnu.__file__], capture_output=True, text=True,
                          check=True).stdout


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf")
def test_the_modules_thread_local_data_is_static_and_small():
    # A thread-local block of the default kind is allocated on a thread's
    # first touch, and the C library ends the process when it cannot be;
    # the static block is set up when a thread is created or the module
    # loaded. It is taken from a small reserve shared by every module.
    segments = [line.split() for line in readelf("-l").splitlines() if line.strip().startswith("TLS ")]
    if segments:
        assert "STATIC_TLS" in readelf("-d"), "the module's thread-local block is allocated lazily"
        assert int(segments[0][5], 16) <= 64, segments
    if not UNDER_ASAN:
        # The C++ runtime's thread-local state (each thread's exception
        # state) is part of the module's block, not of the shared runtime's.
        assert "libstdc++" not in readelf("-d")


# Runs in a fresh interpreter under the failing allocator. Each trial is a
# forked child with a deadline: it makes one call on a new thread while the
# allocator fails the k-th allocation of that thread, or of every other
# thread (the workers), and with "persist" every allocation after it too;
# then it disarms the allocator and repeats the call. k steps up from 1
# until a trial fails no allocation. A cold pool is started by the call
# itself (a child forgets the parent's pool); a started one by a call
# before the thread is made.
FAULT_SCRIPT = r"""
import ctypes, json, os, signal, sys, threading
import numpy as np
import tarnu

who, pool, persist, entry = sys.argv[1], sys.argv[2], sys.argv[3] == "persist", sys.argv[4]
shim = ctypes.CDLL(os.environ["FAULT_SHIM"])
rng = np.random.default_rng(7)
source = rng.uniform(-1, 1, (300, 3))
target = source @ np.array([[0.0, -1, 0], [1, 0, 0], [0, 0, 1]]) * 0.01 + source + 0.01
cloud = rng.uniform(-1, 1, (3000, 3))

def call():
    if entry == "register":
        return tarnu.register(source, target, method="icp").transform
    return tarnu.estimate_normals(cloud, k=12)

expected = call()

def on_thread(k, out):
    shim.fault_arm(k, int(persist), 1 if who == "caller" else 2)
    try:
        call()
        out["outcome"] = "ok"
    except MemoryError:
        out["outcome"] = "MemoryError"
    except RuntimeError:
        out["outcome"] = "RuntimeError"
    except BaseException as e:
        out["outcome"] = "other: " + type(e).__name__
    out["failed"] = shim.fault_disarm()
    out["later_call_right"] = bool(np.array_equal(call(), expected))

def trial(k):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(60)
        os.close(read)
        if pool == "started":
            call()
        out = {}
        thread = threading.Thread(target=on_thread, args=(k, out))
        thread.start()
        thread.join()
        os.write(write, json.dumps(out).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as f:
        text = f.read()
    _, status = os.waitpid(pid, 0)
    out = json.loads(text) if text else {}
    out["status"] = os.waitstatus_to_exitcode(status)
    return out

trials = []
for k in range(1, 400):
    trials.append(trial(k))
    if trials[-1].get("failed") == 0 and trials[-1].get("status") == 0:
        break
print(json.dumps(trials))
"""


@pytest.fixture(scope="module")
def failing_malloc(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("needs a C compiler for the failing allocator")
    library = tmp_path_factory.mktemp("failing_malloc") / "failing_malloc.so"
    subprocess.run([compiler, "-O1", "-shared", "-fPIC", "-ftls-model=initial-exec", "-o", str(library),
                    str(HERE / "failing_malloc.c")], check=True, capture_output=True)
    return library


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator takes the place of the failing one")
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="preloads a shared library")
@pytest.mark.parametrize("persist", ["once", "persist"])
@pytest.mark.parametrize("who, pool, entry", [
    ("caller", "started", "register"),    # a new caller thread's first call
    ("caller", "cold", "register"),       # ... which starts the pool
    ("workers", "cold", "estimate_normals"),  # the pool's start and its first pieces, on the workers
])
def test_every_allocation_that_fails_gives_an_exception_and_a_later_call_works(failing_malloc, who, pool,
                                                                                 entry, persist):
    env = dict(os.environ, LD_PRELOAD=str(failing_malloc), FAULT_SHIM=str(failing_malloc),
               TARNU_NUM_THREADS="3", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", FAULT_SCRIPT, who, pool, persist, entry], env=env,
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr[-3000:]
    trials = json.loads(proc.stdout.strip().splitlines()[-1])
    assert trials[-1].get("failed") == 0, "the allocations never ran out"
    for k, t in enumerate(trials, 1):
        # Exit status 127 is the C library's "cannot allocate memory for
        # thread-local data", a negative one a signal (the deadline's too).
        assert t["status"] == 0, (k, t, proc.stderr[-3000:])
        assert t["outcome"] in ("ok", "MemoryError", "RuntimeError"), (k, t)
        assert t["later_call_right"], (k, t)
    assert any(t["outcome"] != "ok" for t in trials), trials
