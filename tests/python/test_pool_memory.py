"""A worker pool started while memory is short: the call fails cleanly, the process lives on."""

import json
import subprocess
import sys

import pytest

from conftest import UNDER_ASAN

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
