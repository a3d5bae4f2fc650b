"""Bad input never crashes the interpreter or leaks references or memory."""

import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import tarnu

from conftest import UNDER_ASAN, moved, surface

HERE = os.path.dirname(os.path.abspath(__file__))


def test_odd_inputs_in_a_separate_process():
    examples = os.environ.get("TARNU_FUZZ_EXAMPLES", "60")
    result = subprocess.run([sys.executable, os.path.join(HERE, "fuzz_calls.py"), examples],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, (
        f"exit status {result.returncode}\n{result.stdout[-4000:]}\n{result.stderr[-8000:]}")
    assert result.stdout.strip().endswith("ok")


@pytest.fixture(scope="module")
def pieces():
    source = surface(200, seed=31)
    target = moved(surface(300, seed=32))
    return {
        "source": source,
        "target": target,
        "normals": tarnu.estimate_normals(target),
        "init": np.eye(4),
        "bounds": (0.5, 2.0),
        "method": "".join(["ic", "p"]),
        "wrong": np.zeros((5, 2)),
        "list": target[:20].tolist(),
    }


def calls(p):
    """Calls that succeed and calls that fail at each stage, over the same objects."""
    result = tarnu.register(p["source"], p["target"], method="icp")
    return [
        lambda: tarnu.register(p["source"], p["target"], method=p["method"], init=p["init"],
                               scale_bounds=p["bounds"]),
        lambda: tarnu.register(p["source"], p["target"], method="point_to_plane",
                               target_normals=p["normals"]),
        lambda: tarnu.register(p["source"], p["target"], target_normals=p["wrong"]),
        lambda: tarnu.register(p["source"], p["wrong"]),
        lambda: tarnu.register(p["source"], p["target"], method="bogus"),
        lambda: tarnu.register(p["source"], p["target"], init=p["wrong"]),
        lambda: tarnu.register(p["source"], p["target"], target_normals=p["normals"][:5]),
        lambda: tarnu.register(p["source"], p["target"], target_normals=p["normals"],
                               scale_bounds=[1, 2]),
        lambda: tarnu.register(p["source"], p["list"], method=None),
        lambda: tarnu.register(p["source"], p["target"], init="bogus"),
        lambda: tarnu.register(p["source"], p["target"], max_iterations=0),
        lambda: tarnu.register(p["source"], p["target"], p["init"]),
        lambda: tarnu.estimate_normals(p["target"]),
        lambda: tarnu.estimate_normals(p["list"], k=None),
        lambda: tarnu.estimate_normals(p["wrong"]),
        lambda: result.apply(p["source"]),
        lambda: result.apply(p["wrong"]),
        lambda: result.apply(p["list"]),
    ]


def test_reference_counts_are_unchanged(pieces):
    # Warm up once, so that lazily created objects exist before counting.
    for call in calls(pieces):
        try:
            call()
        except (TypeError, ValueError):
            pass
    before = {name: sys.getrefcount(obj) for name, obj in pieces.items()}
    copies = {name: np.array(obj, copy=True) for name, obj in pieces.items()
              if isinstance(obj, np.ndarray)}
    for _ in range(3):
        for call in calls(pieces):
            try:
                call()
            except (TypeError, ValueError):
                pass
    gc.collect()
    assert {name: sys.getrefcount(obj) for name, obj in pieces.items()} == before
    for name, copy in copies.items():
        assert np.array_equal(pieces[name], copy)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's quarantine keeps freed memory resident")
@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_repeated_calls_do_not_grow_memory():
    # Each leaked copy of a 10000-point cloud would hold 240 kB; 100 rounds
    # of leaks would add tens of megabytes, well beyond the margin.
    source = surface(10000, seed=41)
    target = moved(source)
    wrong = np.zeros((10000, 2))
    result = tarnu.register(source[:100], target[:100], method="icp")

    def round_of_calls():
        r = tarnu.register(source, target, method="icp", max_iterations=1)
        r.transform, r.rotation, r.translation, repr(r)
        result.apply(source)
        tarnu.estimate_normals(target, k=3)
        for bad in (lambda: tarnu.register(source, wrong),
                    lambda: tarnu.register(source, target, method="bogus"),
                    lambda: tarnu.register(source, target, tolerance="x"),
                    lambda: result.apply(wrong)):
            try:
                bad()
            except (TypeError, ValueError):
                pass

    for _ in range(10):
        round_of_calls()
    gc.collect()
    start = resident_bytes()
    for _ in range(100):
        round_of_calls()
    gc.collect()
    assert resident_bytes() - start < 16 * 2**20
