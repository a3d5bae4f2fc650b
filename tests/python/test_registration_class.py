"""The Registration class: attributes, arrays, apply and repr."""

import math

import numpy as np
import pytest

import tarnu

from conftest import moved, surface


@pytest.fixture(scope="module")
def result():
    """A result with a scale other than 1 and a rotation that is not symmetric."""
    source = surface(300, seed=21)
    return tarnu.register(source, moved(source, scale=1.3), method="icp", scale_bounds=(0.5, 2.0))


@pytest.mark.parametrize("method", tarnu.METHODS)
def test_attribute_types_and_nu(method, small_pair):
    source, target = small_pair
    kwargs = {"target_normals": tarnu.estimate_normals(target)} if "plane" in method else {}
    r = tarnu.register(source, target, method=method, **kwargs)
    assert type(r.iterations) is int and r.iterations >= 1
    assert type(r.converged) is bool
    for name in ("energy", "rmse", "inlier_rmse", "inlier_ratio", "scale"):
        assert type(getattr(r, name)) is float
    if method.startswith("robust"):
        assert type(r.nu) is float and r.nu > 0
    else:
        assert r.nu is None
        assert r.inlier_ratio == 1.0 and r.inlier_rmse == r.rmse
    assert r.scale == 1.0


def test_arrays_agree_with_each_other_and_with_apply(result):
    r, t, s = result.rotation, result.translation, result.scale
    assert s != 1.0 and not np.array_equal(r, r.T)
    assert result.transform.shape == (4, 4) and result.transform[3].tolist() == [0, 0, 0, 1]
    assert np.array_equal(result.transform[:3, :3], r * s)
    assert np.array_equal(result.transform[:3, 3], t)
    # apply maps the unit vectors to the columns of scale * rotation, plus t:
    # rotation[i, j] is row i, column j.
    assert np.allclose(result.apply(np.eye(3)), (s * r).T + t, rtol=0, atol=1e-15)


def test_arrays_are_new_owned_c_arrays(result):
    for name, shape in (("transform", (4, 4)), ("rotation", (3, 3)), ("translation", (3,))):
        first, second = getattr(result, name), getattr(result, name)
        assert first is not second
        assert first.shape == shape and first.dtype == np.float64
        assert first.flags.c_contiguous and first.flags.writeable
        assert first.base is not None and first.base is not second.base
        before = second.copy()
        first[0] = 5.0
        assert np.array_equal(getattr(result, name), before)
        assert np.array_equal(second, before)


def test_apply_keeps_the_order_of_operations(result):
    q, t, s = result.rotation, result.translation, result.scale
    p = np.random.default_rng(7).normal(size=(50, 3)) * 100
    sp = s * p
    expected = np.column_stack(
        [((q[i, 0] * sp[:, 0] + q[i, 1] * sp[:, 1]) + q[i, 2] * sp[:, 2]) + t[i] for i in range(3)]
    )
    assert np.array_equal(result.apply(p), expected)


def test_apply_edge_cases(result):
    empty = result.apply(np.zeros((0, 3)))
    assert empty.shape == (0, 3) and empty.dtype == np.float64 and empty.strides == (0, 0)
    assert result.apply(np.zeros((2, 3))).strides == (24, 8)

    with pytest.raises(ValueError) as info:
        result.apply(np.zeros((5, 2)))
    assert info.value.args == ("points must have shape (N, 3), got [5, 2]",)

    ints = [[1, 2, 3], [4, 5, 6]]
    assert np.array_equal(result.apply(ints), result.apply(np.array(ints, dtype=np.float64)))

    rows = np.array([[1.0, 2.0, 3.0], [np.nan, 0.0, 0.0], [4.0, 5.0, 6.0]])
    out = result.apply(rows)
    assert np.isnan(out[1]).all() and np.isfinite(out[[0, 2]]).all()

    for bad in (None, [1.0, 2.0, 3.0], np.zeros((2, 2, 3))):
        with pytest.raises(TypeError) as info:
            result.apply(bad)
        assert info.value.__notes__[-1] == "while processing 'points'"
    for call in (lambda: result.apply(), lambda: result.apply(rows, rows),
                 lambda: result.apply(point=rows), lambda: result.apply(rows, points=rows)):
        with pytest.raises(TypeError) as info:
            call()
        assert not hasattr(info.value, "__notes__")
    assert np.array_equal(result.apply(points=rows[:1]), out[:1])


def scientific(value):
    """Four decimals in scientific form, the exponent without sign or zeros."""
    if math.isnan(value):
        return "NaN"
    mantissa, exponent = f"{value:.4e}".split("e")
    return f"{mantissa}e{int(exponent)}"


@pytest.mark.parametrize("method", ["icp", "robust_icp"])
def test_repr_shows_the_attributes(result, small_pair, method):
    for r in (result, tarnu.register(*small_pair, method=method)):
        scale_part = "" if r.scale == 1.0 else f", scale={r.scale:.4f}"
        assert repr(r) == str(r) == (
            f"Registration(iterations={r.iterations}, converged={r.converged}, "
            f"rmse={scientific(r.rmse)}, inlier_rmse={scientific(r.inlier_rmse)}, "
            f"inlier_ratio={r.inlier_ratio:.4f}, energy={scientific(r.energy)}{scale_part})"
        )


@pytest.mark.parametrize("method, source", [
    ("robust_icp", [[-1.0, 0.0, 0.0], [1.0, 0.0, 0.0]]),
    ("robust_point_to_plane", [[0.0, 0.0, -1.0], [0.0, 0.0, 1.0]]),
])
def test_a_robust_result_without_inliers(method, source):
    # Two points mirrored about the single target point keep equal weights
    # exactly, so nothing moves while nu falls to its floor: no residual
    # stays below 3 nu.
    target = np.zeros((1, 3))
    kwargs = {"target_normals": np.array([[0.0, 0.0, 1.0]])} if "plane" in method else {}
    r = tarnu.register(np.array(source), target, method=method, **kwargs)
    assert type(r.inlier_rmse) is float and math.isnan(r.inlier_rmse)
    assert r.inlier_ratio == 0.0
    assert r.rmse == 1.0 and type(r.nu) is float and r.nu == 2e-9
    assert "rmse=1.0000e0, inlier_rmse=NaN, inlier_ratio=0.0000," in repr(r)
