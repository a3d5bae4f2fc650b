"""Inputs at the edges real data reaches: clouds full of duplicates, huge
neighbour counts, searches that can no longer move, and clouds at extreme
scales. None of them may look like a hang or give a wrong answer."""

import textwrap

import pytest

from helpers import check_python

# Calls whose cost used to grow with the square of a count; each runs in a
# child process, so that a regression fails on the deadline instead of
# hanging the suite.
SLOW_BEFORE = {
    # A leaf of coincident points was scanned whole by every query near it.
    "identical points": """
        pts = np.zeros((400_000, 3))
        r = tarnu.register(pts, pts, method="icp", max_iterations=2, tolerance=0.0)
        assert r.iterations == 2 and r.rmse == 0.0
        n = tarnu.estimate_normals(pts)
        assert np.allclose(np.linalg.norm(n, axis=1), 1.0)
    """,
    "zero-padded scan": """
        scan = rng.standard_normal((400_000, 3)); scan[::2] = 0.0
        r = tarnu.register(scan, scan + 0.01, method="icp", max_iterations=2, tolerance=0.0)
        assert r.iterations == 2
        assert np.isfinite(tarnu.estimate_normals(scan)).all()
    """,
    # The k-best buffer cost O(k) per candidate.
    "k clamped to the cloud": """
        pts = rng.standard_normal((16000, 3))
        assert np.isfinite(tarnu.estimate_normals(pts, k=2**62)).all()
    """,
    # Halving the step until it underflowed, up to max_line_search trials.
    "unbounded line search": """
        s = rng.standard_normal((500, 3))
        c, si = np.cos(0.3), np.sin(0.3); R = np.array([[c, -si, 0], [si, c, 0], [0, 0, 1.]])
        t = s @ R.T + [0.5, -0.2, 0.1]; n = tarnu.estimate_normals(t)
        capped = tarnu.register(s, t, method="point_to_plane", target_normals=n,
                                max_line_search=200, tolerance=0.0, max_iterations=20)
        endless = tarnu.register(s, t, method="point_to_plane", target_normals=n,
                                 max_line_search=10**18, tolerance=0.0, max_iterations=20)
        assert repr(capped) == repr(endless)
        assert np.array_equal(capped.transform, endless.transform)
    """,
}


@pytest.mark.parametrize("case", sorted(SLOW_BEFORE))
def test_calls_that_used_to_look_like_hangs_end_promptly(case):
    check_python("import numpy as np, tarnu\nrng = np.random.default_rng(0)\n" +
                 textwrap.dedent(SLOW_BEFORE[case]), timeout=120)
