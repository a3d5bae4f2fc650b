"""estimate_normals(points, k=30)."""

import numpy as np
import pytest

import tarnu

from conftest import surface


@pytest.fixture(scope="module")
def grid():
    x, y = np.meshgrid(np.linspace(-1, 1, 12), np.linspace(-1, 1, 10))
    return np.column_stack([x.ravel(), y.ravel(), np.zeros(x.size)])


def test_plane_gives_unit_z_normals(grid):
    normals = tarnu.estimate_normals(grid, k=30)
    assert normals.shape == grid.shape and normals.dtype == np.float64
    assert normals.flags.c_contiguous and normals.flags.writeable
    assert np.allclose(np.abs(normals[:, 2]), 1.0, atol=1e-12)
    assert np.allclose(normals[:, :2], 0.0, atol=1e-12)


def test_curved_surface_normals_are_unit_and_in_input_order():
    points = surface(400, seed=11)
    normals = tarnu.estimate_normals(points, 10)
    assert np.allclose(np.linalg.norm(normals, axis=1), 1.0, atol=1e-12)
    # Row i belongs to point i: a permuted input permutes the rows.
    order = np.random.default_rng(0).permutation(len(points))
    permuted = tarnu.estimate_normals(points[order], 10)
    assert np.allclose(np.abs(np.sum(permuted * normals[order], axis=1)), 1.0, atol=1e-9)


def test_default_k_and_argument_forms(grid):
    a = tarnu.estimate_normals(grid)
    for b in (tarnu.estimate_normals(grid, 30), tarnu.estimate_normals(points=grid, k=30),
              tarnu.estimate_normals(grid, k=30), tarnu.estimate_normals(grid.tolist())):
        assert np.array_equal(a, b)
    assert not np.array_equal(tarnu.estimate_normals(surface(200, seed=3), 5),
                              tarnu.estimate_normals(surface(200, seed=3)))


def test_k_larger_than_the_cloud_and_k_three(grid):
    assert tarnu.estimate_normals(grid[:10], k=1000).shape == (10, 3)
    assert tarnu.estimate_normals(grid, k=3).shape == grid.shape


@pytest.mark.parametrize(
    "points, k, expected",
    [
        (np.zeros((0, 3)), 30, "the target point cloud is empty"),
        (np.zeros((0, 3)), 0, "the target point cloud is empty"),
        ("grid", 2, "invalid configuration: estimate_normals needs k >= 3 to fit a plane"),
        ("nan", 30, "the point cloud contained a non-finite value"),
        (np.zeros((5, 2)), 30, "points must have shape (N, 3), got [5, 2]"),
    ],
)
def test_value_errors(grid, points, k, expected):
    if isinstance(points, str):
        points = grid.copy()
        if k == 30:
            points[4, 0] = np.nan
    with pytest.raises(ValueError) as info:
        tarnu.estimate_normals(points, k)
    assert info.value.args == (expected,) and not hasattr(info.value, "__notes__")


@pytest.mark.parametrize(
    "points, k, error, note",
    [
        ("grid", None, TypeError, "k"),
        ("grid", -1, OverflowError, "k"),
        ("grid", 2**64, OverflowError, "k"),
        ("grid", 3.0, TypeError, "k"),
        (np.zeros(3), 30, TypeError, "points"),
        (np.zeros(3), None, TypeError, "points"),  # points is reported before k
        ([[1, 2, 3], [4]], 30, ValueError, "points"),
    ],
)
def test_conversion_errors(grid, points, k, error, note):
    points = grid if isinstance(points, str) else points
    with pytest.raises(error) as info:
        tarnu.estimate_normals(points, k)
    assert info.value.__notes__ == [f"while processing '{note}'"]


@pytest.mark.parametrize(
    "call",
    [lambda g: tarnu.estimate_normals(), lambda g: tarnu.estimate_normals(g, 30, 1),
     lambda g: tarnu.estimate_normals(g, kk=3), lambda g: tarnu.estimate_normals(g, points=g)],
)
def test_binding_errors(grid, call):
    with pytest.raises(TypeError) as info:
        call(grid)
    assert not hasattr(info.value, "__notes__")
