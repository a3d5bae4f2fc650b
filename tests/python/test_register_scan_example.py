"""examples/register_scan.py: the noise it measures, the k it picks from it, the files it reads
and when its judge calls a result doubtful. Small clouds only, so the file runs in seconds."""

import importlib.util
import pathlib
import sys

import numpy as np
import pytest

from conftest import moved, rotation_about, surface

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "register_scan.py"
_spec = importlib.util.spec_from_file_location("register_scan", EXAMPLE)
example = importlib.util.module_from_spec(_spec)
sys.modules.setdefault("register_scan", example)  # its dataclasses look their module up by name
_spec.loader.exec_module(example)


def noisy_plane(n, sigma, seed=0):
    """n points on a 1 x 1 square with Gaussian noise of sigma across it."""
    rng = np.random.default_rng(seed)
    p = np.column_stack([rng.uniform(0, 1, n), rng.uniform(0, 1, n), rng.normal(scale=sigma, size=n)])
    return p @ rotation_about([1.0, 0.5, 0.2], 0.7).T  # not aligned with the cubes of the estimate


@pytest.mark.parametrize("sigma_in_spacings", [0.1, 0.5, 2.0, 5.0])
def test_noise_estimate_recovers_the_noise_of_a_plane(sigma_in_spacings):
    # 40k points on the unit square: spacing about 0.5 / sqrt(40k) = 2.5e-3.
    n = 40_000
    spacing = example.median_spacing(noisy_plane(n, 0.0))
    sigma = sigma_in_spacings * spacing
    points = noisy_plane(n, sigma, seed=1)
    noise = example.estimate_noise(points, example.median_spacing(points))
    assert noise.settled
    assert noise.sigma == pytest.approx(sigma, rel=0.15)


def test_k_grows_with_the_noise_and_stays_in_bounds():
    n = 20_000
    ks = [example.choose_settings(noisy_plane(n, s, seed=2)).k for s in (0.0, 0.004, 0.01)]
    assert ks[0] == 30
    assert ks[0] < ks[1] < ks[2] <= 200  # never more than 200


def test_neighbour_distances_match_brute_force_far_from_the_origin():
    rng = np.random.default_rng(3)
    points = rng.normal(size=(3000, 3)) + 1e6  # georeferenced-like coordinates
    points[:10] = points[10:20]  # exact duplicates count as one point
    near = example.neighbour_distances(points, 4, samples=50, seed=4)
    pick = points[np.random.default_rng(4).choice(len(points), 50, replace=False)]
    d = np.sqrt(((pick[:, None, :] - points[None, :, :]) ** 2).sum(axis=2))
    d[d == 0] = np.inf
    np.testing.assert_allclose(near, np.sort(d, axis=1)[:, :4], rtol=1e-6)


@pytest.mark.parametrize("suffix, header", [(".off", "OFF\n4 2 0\n"), (".obj", "v 0 0 0\n"), (".stl", "solid s\n")])
def test_mesh_files_without_open3d_are_refused_with_what_to_do(tmp_path, monkeypatch, suffix, header):
    monkeypatch.setattr(example, "_open3d", lambda: None)
    path = tmp_path / f"mesh{suffix}"
    path.write_text(header)
    with pytest.raises(ValueError, match="mesh format; reading its vertices needs Open3D"):
        example.read_points(path)


def test_a_text_file_that_is_not_xyz_is_refused_with_what_to_do(tmp_path, monkeypatch):
    monkeypatch.setattr(example, "_open3d", lambda: None)
    path = tmp_path / "mesh.txt"
    path.write_text("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n")
    with pytest.raises(ValueError, match="not a text file with x, y, z in its first three columns .*'OFF'"):
        example.read_points(path)
    path.write_text("0 0 0\n1 0 0\n0 1 0.5\n")
    np.testing.assert_array_equal(example.read_points(path), [[0, 0, 0], [1, 0, 0], [0, 1, 0.5]])


@pytest.mark.parametrize("suffix", [".off", ".obj", ".stl", ".ply"])
def test_mesh_vertices_are_read_with_open3d(tmp_path, suffix):
    o3d = pytest.importorskip("open3d")
    mesh = o3d.geometry.TriangleMesh.create_icosahedron(0.5)
    mesh.compute_triangle_normals()  # STL needs them
    path = tmp_path / f"mesh{suffix}"
    assert o3d.io.write_triangle_mesh(str(path), mesh)
    points = example.read_points(path)
    want = np.asarray(mesh.vertices)
    assert points.shape == want.shape
    # The same vertices, in any order (STL keeps no shared vertices; they are merged again).
    np.testing.assert_allclose(np.unique(points.round(6), axis=0), np.unique(want.round(6), axis=0), atol=1e-6)


def judged(source, target):
    return example.register_scans(source, target, log=lambda *a: None).verdict


def test_a_pair_that_pins_the_motion_down_shows_no_sign_of_a_wrong_result():
    target = moved(surface(4000, seed=2), rotation_about([0, 0, 1], 0.1), np.array([0.02, 0.0, 0.01]))
    verdict = judged(surface(3000, seed=1), target)
    assert not verdict.doubtful, verdict.reasons


def test_a_plane_that_lets_the_scans_slide_is_doubtful():
    rng = np.random.default_rng(5)
    plane = lambda n: np.column_stack([rng.uniform(-1, 1, (n, 2)), rng.normal(scale=1e-3, size=n)])  # noqa: E731
    verdict = judged(plane(3000), moved(plane(4000), rotation_about([0, 0, 1], 0.05), np.array([0.05, 0.0, 0.0])))
    assert verdict.doubtful
    assert any("slide or turn" in r for r in verdict.reasons)


@pytest.mark.parametrize("quarter_turns", [1, 2])
def test_a_shape_that_fits_two_ways(quarter_turns):
    # A long box, the same after half a turn about any of its axes. Turned a quarter turn, the two
    # fits lie equally far from the identity start: doubtful. Turned (almost) half a turn, the fit
    # near the start is taken and the verdict says that only the start decides.
    rng = np.random.default_rng(6)

    def box(n):
        p = rng.uniform(-1, 1, size=(n, 3)) * [1.0, 0.4, 0.2]
        face = rng.integers(0, 3, n)
        p[np.arange(n), face] = np.sign(p[np.arange(n), face]) * np.array([1.0, 0.4, 0.2])[face]
        return p

    turned = rotation_about([0, 0, 1], quarter_turns * np.pi / 2 - 0.05)
    verdict = judged(box(3000), moved(box(3000), turned, np.zeros(3)))
    if quarter_turns == 1:
        assert any("fits two ways" in r for r in verdict.reasons), verdict.reasons
    else:
        assert any("a half turn also fits about as well" in e for e in verdict.evidence), verdict.evidence
