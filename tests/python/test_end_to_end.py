"""End to end: each method recovers a known motion of a synthetic scan."""

import numpy as np
import pytest

import tarnu

from conftest import KNOWN_ROTATION, KNOWN_TRANSLATION, moved, rotation_about, surface


def motion_error(result, rotation=KNOWN_ROTATION, translation=KNOWN_TRANSLATION):
    return max(np.abs(result.rotation - rotation).max(),
               np.abs(result.translation - translation).max())


@pytest.fixture(scope="module")
def scene():
    full = surface(3000, seed=1)
    target = moved(full)
    return full, target, tarnu.estimate_normals(target)


def run(method, source, target, normals, **options):
    if "plane" in method:
        options["target_normals"] = normals
    return tarnu.register(source, target, method=method, **options)


@pytest.mark.parametrize("method", tarnu.METHODS)
def test_recovers_the_motion_of_a_subset(scene, method):
    full, target, normals = scene
    source = full[:1500]
    r = run(method, source, target, normals)
    assert motion_error(r) < 1e-9
    assert r.converged and r.rmse < 1e-9 and r.scale == 1.0
    assert np.allclose(r.apply(source), target[:1500], atol=1e-9)
    assert np.allclose(r.transform[:3, :3], r.rotation) and np.allclose(r.transform[:3, 3], r.translation)


@pytest.mark.parametrize("method", tarnu.METHODS)
def test_recovers_the_motion_between_two_samplings(method):
    source = surface(1500, seed=21)
    target = moved(surface(3000, seed=22))
    r = run(method, source, target, tarnu.estimate_normals(target))
    # Point-to-point fits are limited by the target's sample spacing.
    assert motion_error(r) < (1e-3 if "plane" in method else 5e-2)


@pytest.mark.parametrize("method", ["robust_icp", "robust_point_to_plane"])
def test_robust_methods_on_partial_overlap_with_outliers(scene, method):
    full, target, normals = scene
    part = full[full[:, 0] < 0.2]
    outliers = np.random.default_rng(9).uniform(-1.5, 1.5, (len(part) // 5, 3))
    source = np.vstack([part, outliers])
    robust = run(method, source, target, normals)
    plain = run(method.replace("robust_", "") if "plane" in method else "icp", source, target, normals)
    assert motion_error(robust) < 1e-4
    assert motion_error(plain) > 100 * motion_error(robust)
    assert abs(robust.inlier_ratio - len(part) / len(source)) < 0.01
    assert robust.nu is not None and robust.inlier_rmse < robust.rmse


@pytest.mark.parametrize("method", ["icp", "fast_icp", "robust_icp"])
def test_scale_estimation(method):
    source = surface(800, seed=5)
    rotation = rotation_about([0.0, 1.0, 1.0], 0.05)
    target = moved(source, rotation, (0.02, 0.01, -0.03), scale=1.1)
    r = tarnu.register(source, target, method=method, scale_bounds=(0.5, 2.0))
    assert abs(r.scale - 1.1) < 1e-6
    assert motion_error(r, rotation, (0.02, 0.01, -0.03)) < 1e-6
    assert np.allclose(r.transform[:3, :3], 1.1 * rotation, atol=1e-6)
    assert np.allclose(r.apply(source), target, atol=1e-6)
