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


# ---- scale ------------------------------------------------------------------

import numpy as np

import tarnu
from conftest import moved, surface

SCALES = [1e-300, 1e-200, 1e-120, 1e120, 1e160, 1e300]


@pytest.fixture(scope="module")
def scale_pair():
    source = surface(400, seed=5)
    target = moved(surface(800, seed=6))
    return source, target


@pytest.mark.parametrize("method", tarnu.METHODS)
def test_a_scaled_pair_registers_alike_at_every_scale(scale_pair, method):
    source, target = scale_pair

    def run(k):
        options = {}
        if "plane" in method:
            options["target_normals"] = tarnu.estimate_normals(target * k)
        return tarnu.register(source * k, target * k, method=method, **options)

    unit = run(1.0)
    for k in SCALES:
        r = run(k)
        assert np.allclose(r.rotation, unit.rotation, rtol=0, atol=1e-9), k
        assert np.allclose(r.translation / k, unit.translation, rtol=0, atol=1e-9), k
        assert np.isclose(r.rmse / k, unit.rmse, rtol=1e-9), k
        assert r.converged == unit.converged, k


def test_normals_do_not_depend_on_the_scale(scale_pair):
    target = scale_pair[1]
    unit = tarnu.estimate_normals(target)
    for k in SCALES + [1e306]:
        cosines = np.abs((tarnu.estimate_normals(target * k) * unit).sum(axis=1))
        assert np.allclose(cosines, 1.0, rtol=0, atol=1e-12), k


def test_huge_and_tiny_target_normals_keep_their_direction(scale_pair):
    source, target = scale_pair
    normals = tarnu.estimate_normals(target)
    unit = tarnu.register(source, target, method="point_to_plane", target_normals=normals)
    for k in (1e200, 1e-160):
        r = tarnu.register(source, target, method="point_to_plane", target_normals=normals * k)
        assert r.iterations == unit.iterations, k
        assert np.allclose(r.transform, unit.transform, rtol=0, atol=1e-12), k
    # Squared lengths that underflow to 0 are zero lengths.
    with pytest.raises(ValueError, match="^target normal 0 has zero length$"):
        tarnu.register(source, target, method="point_to_plane", target_normals=normals * 1e-200)


@pytest.mark.parametrize("source_scale, target_scale, options, message", [
    (1e308, 1.0, {}, "the source point cloud contained a coordinate outside the supported range [-1e307, 1e307]"),
    (1.0, -2e307, {}, "the target point cloud contained a coordinate outside the supported range [-1e307, 1e307]"),
    (1e154, 1e154, {"normalize": False},
     "invalid configuration: normalize=False supports coordinates within [-1e153, 1e153] and point clouds that "
     "span at least 1e-154"),
    (1e-160, 1e-160, {"normalize": False},
     "invalid configuration: normalize=False supports coordinates within [-1e153, 1e153] and point clouds that "
     "span at least 1e-154"),
])
def test_coordinates_beyond_the_supported_range_are_refused(scale_pair, source_scale, target_scale, options,
                                                            message):
    source, target = scale_pair
    with pytest.raises(ValueError) as caught:
        tarnu.register(source * source_scale, target * target_scale, **options)
    assert caught.value.args == (message,)


def test_points_far_off_a_tiny_cloud_keep_a_finite_result():
    # One cloud of identical points far from the origin, the other small.
    target = surface(100, seed=7)
    source = np.tile([1e307, 2.0, 3.0], (100, 1))
    r = tarnu.register(source, target, method="icp")
    assert np.isfinite(r.transform).all()
    assert np.allclose(r.apply(source).mean(axis=0), target.mean(axis=0), rtol=0, atol=1e-6 * 1e307)


@pytest.mark.parametrize("method", tarnu.METHODS)
def test_without_normalisation_every_supported_scale_registers(method):
    # In the caller's units the tolerance and the floor of ν do not scale, so
    # each scale is held to the true motion rather than to the unit-scale run.
    from conftest import KNOWN_ROTATION, KNOWN_TRANSLATION
    source = surface(400, seed=5)
    target = moved(source)
    options = {"target_normals": tarnu.estimate_normals(target)} if "plane" in method else {}
    for k in (1e-150, 1e-130, 1e-120, 1e-5, 1.0, 1e10, 1e100, 1e120, 1e130, 1e150, 5e152):
        r = tarnu.register(source * k, target * k, method=method, normalize=False, **options)
        assert np.abs(r.rotation - KNOWN_ROTATION).max() < 1e-6, k
        assert np.abs(r.translation / k - KNOWN_TRANSLATION).max() < 1e-6, k


# ---- one far point ----------------------------------------------------------

@pytest.fixture(scope="module")
def turned_pair():
    """A surface and its image turned 0.1 rad and shifted, with the image's normals."""
    from conftest import rotation_about
    source = surface(2000, seed=11)
    rotation = rotation_about([0.3, 0.5, 1.0], 0.1)
    translation = np.array([0.05, -0.03, 0.02])
    target = source @ rotation.T + translation
    return source, target, tarnu.estimate_normals(target), rotation, translation


@pytest.mark.parametrize("method", ["point_to_plane", "robust_point_to_plane"])
@pytest.mark.parametrize("distance", [3e5, 1e6, 1e8, 1e12])
def test_one_far_target_point_keeps_the_rotation(turned_pair, method, distance):
    # The far point sets the normalised frame, in which the source is tiny:
    # its rotation must still be solved, not dropped with convergence reported.
    source, target, normals, rotation, translation = turned_pair
    target = np.vstack([target, [[distance, 0.0, 0.0]]])
    normals = np.vstack([normals, [[0.0, 0.0, 1.0]]])
    r = tarnu.register(source, target, method=method, init="identity", target_normals=normals)
    assert r.converged
    assert np.allclose(r.rotation, rotation, rtol=0, atol=1e-9)
    assert np.linalg.norm(r.translation - translation) < max(1e-11, 1e-16 * distance)


@pytest.mark.parametrize("method", tarnu.METHODS)
@pytest.mark.parametrize("value", [-1e100, 1e160, 1e200])
def test_coincident_points_far_out_reach_the_target(method, value):
    # Their mean, a sum divided by the count, is a few units in the last place
    # off the point itself; that error must not become the answer.
    target = surface(14, seed=3)
    options = {"target_normals": tarnu.estimate_normals(target)} if "plane" in method else {}
    r = tarnu.register(np.full((25, 3), value), target, method=method, **options)
    assert r.converged
    assert r.rmse < 1e-12


@pytest.mark.parametrize("far", [1e200, 1.7e308, -1.7e308])
def test_one_far_point_leaves_the_planes_normals_right(far):
    rng = np.random.default_rng(8)
    plane = np.column_stack([rng.uniform(-1.4, 1.4, (2000, 2)), np.zeros(2000)])
    normals = tarnu.estimate_normals(np.vstack([plane, [[far, 0.0, 0.0]]]))
    assert np.allclose(np.abs(normals[:2000, 2]), 1.0, rtol=0, atol=1e-12)
    assert np.allclose(np.linalg.norm(normals, axis=1), 1.0, rtol=0, atol=1e-12)


@pytest.mark.parametrize("value", [1e170, 1e200, -1e300, 1.7e308])
def test_coincident_points_far_out_get_unit_normals(value):
    normals = tarnu.estimate_normals(np.full((25, 3), value))
    assert np.allclose(np.linalg.norm(normals, axis=1), 1.0, rtol=0, atol=1e-12)


# ---- georeferenced coordinates in the caller's units -----------------------

def terrain(n, seed):
    """A 20 m patch of gently rolling ground."""
    rng = np.random.default_rng(seed)
    x, y = rng.uniform(-10.0, 10.0, (2, n))
    z = 1.5 * np.sin(0.3 * x + 0.4) + 0.02 * x * y + 0.8 * np.cos(0.25 * y) * np.sin(0.2 * x)
    return np.column_stack([x, y, z + 0.01 * x * x])


@pytest.fixture(scope="module")
def survey_patch():
    """A terrain patch and 2,000 of its points turned 3° and shifted 0.2 m back."""
    from conftest import rotation_about
    target = terrain(3000, seed=21)
    rotation = rotation_about([0.3, -0.2, 1.0], np.radians(3.0))
    shift = np.array([0.2, -0.1, 0.05])
    picked = np.random.default_rng(22).choice(len(target), 2000, replace=False)
    source = (target[picked] - shift) @ rotation  # rotation·source + shift lies on the target
    return source, target, rotation, shift


@pytest.mark.parametrize("method", tarnu.METHODS)
@pytest.mark.parametrize("offset", [1e3, 1e4, 1e5, 1e7])
def test_georeferenced_pair_without_normalisation_gets_the_true_motion(survey_patch, method, offset):
    # Far from the origin the rotation rows of the point-to-plane system are
    # offset times the translation rows; the step must not lose them.
    source, target, rotation, shift = survey_patch
    move = np.array([offset, 0.8 * offset, 100.0])
    source, target = source + move, target + move
    true_translation = move + shift - rotation @ move
    options = {"target_normals": tarnu.estimate_normals(target)} if "plane" in method else {}
    r = tarnu.register(source, target, method=method, init="identity", normalize=False, **options)
    error = np.abs(r.apply(source) - (source @ rotation.T + true_translation)).max()
    assert r.converged
    assert error < 1e-6, error


@pytest.mark.parametrize("method", ["point_to_plane", "robust_point_to_plane"])
@pytest.mark.parametrize("offset", [1e3, 1e6])
def test_georeferenced_pair_with_a_far_target_point_without_normalisation(survey_patch, method, offset):
    # The far point takes part in no residual, so it must not set what the
    # step's rounding is taken to be.
    source, target, rotation, shift = survey_patch
    move = np.array([offset, 0.8 * offset, 100.0])
    source, target = source + move, target + move
    normals = np.vstack([tarnu.estimate_normals(target), [[0.0, 0.0, 1.0]]])
    target = np.vstack([target, move + [1e12, 4e11, -2e11]])
    true_translation = move + shift - rotation @ move
    r = tarnu.register(source, target, method=method, init="identity", normalize=False,
                       target_normals=normals)
    error = np.abs(r.apply(source) - (source @ rotation.T + true_translation)).max()
    assert r.converged
    assert error < 1e-6, error


# ---- far points: a result reported converged is right ----------------------

def honest_rmse(moved_source, target, normals, plane):
    """The rmse of the moved source, measured in the caller's units by brute force."""
    with np.errstate(over="ignore", invalid="ignore"):
        d = ((moved_source[:, None, :] - target[None, :, :]) ** 2).sum(axis=2)
    nearest = np.argmin(d, axis=1)
    if plane:
        residuals = ((moved_source - target[nearest]) * normals[nearest]).sum(axis=1)
    else:
        residuals = np.sqrt(d[np.arange(len(moved_source)), nearest])
    return np.sqrt(np.mean(residuals ** 2))


FAR_CASES = [
    # (distance, direction, init): one target point far from a surface turned
    # 0.15 rad; from the identity the right answer is the surface's motion.
    *[(d, (1.0, 0.0, 0.0), "identity") for d in (3e5, 1e8, 1e12, 1e19)],
    *[(d, (1.0, 0.3, -0.2), "identity") for d in (1e16, 1e50, 1e100, 1e300)],
    # From the centroids the start is thrown off by the far point: the run may
    # end in a wrong fit, but not one further from the target than it began.
    *[(d, (1.0, 1 / 3, -1 / 7), None) for d in (1e6, 1e20, 1e100)],
]


@pytest.fixture(scope="module")
def far_scene():
    from conftest import rotation_about
    source = surface(400, seed=31)
    rotation = rotation_about([1.0, 2.0, 3.0], 0.15)
    target = source @ rotation.T
    return source, target, tarnu.estimate_normals(target), rotation


@pytest.mark.parametrize("method", tarnu.METHODS)
@pytest.mark.parametrize("distance, direction, init", FAR_CASES)
def test_far_target_point_converged_means_right(far_scene, method, distance, direction, init):
    source, surface_target, surface_normals, rotation = far_scene
    target = np.vstack([surface_target, distance * np.array(direction)])
    normals = np.vstack([surface_normals, [[0.0, 0.0, 1.0]]])
    plane = "plane" in method
    options = {"target_normals": normals} if plane else {}
    r = tarnu.register(source, target, method=method, init=init, **options)
    if r.converged or not plane:
        # (A plane residual of a source left far from the surface depends on
        # which of many points, tied within rounding, is its nearest.)
        expected = honest_rmse(r.apply(source), target, normals, plane)
        assert r.rmse == pytest.approx(expected, rel=1e-6, abs=1e-12)
    if init == "identity":
        # The surface's shape, which the caller's units hold whatever the far
        # point, fixes the answer.
        angle = np.arccos(np.clip((np.trace(r.rotation.T @ rotation) - 1) / 2, -1, 1))
        assert r.converged
        assert angle < 1e-6, angle
    elif r.converged:
        at_start = source + (target.mean(axis=0) - source.mean(axis=0))
        assert r.rmse <= honest_rmse(at_start, target, normals, plane)


def test_nu_overflowing_is_not_converged():
    p = np.random.default_rng(0).random((200, 3)) * 1e300
    r = tarnu.register(p, p + 1e298, nu_end_k=1e10)
    assert not np.isfinite(r.nu)
    assert not r.converged
