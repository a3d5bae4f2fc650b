"""The Registration class: attributes, arrays, apply and repr."""

import math

import numpy as np
import pytest

import tarnu

from helpers import forge, record_layout_matches


@pytest.fixture
def result(small_pair):
    """A fresh result object whose record a test may overwrite."""
    return tarnu.register(*small_pair, method="robust_icp")


def test_record_layout_assumed_by_forge(small_pair):
    for method in ("icp", "robust_icp"):
        assert record_layout_matches(tarnu.register(*small_pair, method=method))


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


def test_arrays_from_record(result):
    forge(result, rotation=np.eye(3), translation=(1, 2, 3), scale=2.0)
    assert result.transform.tolist() == [[2, 0, 0, 1], [0, 2, 0, 2], [0, 0, 2, 3], [0, 0, 0, 1]]
    assert result.rotation.tolist() == np.eye(3).tolist()
    assert result.translation.tolist() == [1, 2, 3]
    assert result.scale == 2.0


def test_rotation_is_row_major_and_transform_scaled(result):
    rotation = np.array([[0.36, 0.48, -0.8], [-0.8, 0.6, 0.0], [0.48, 0.64, 0.6]])
    forge(result, rotation=rotation, translation=(0.5, -1.5, 2.5), scale=0.7)
    assert result.rotation[0, 1] == 0.48 and result.rotation[1, 0] == -0.8
    assert np.array_equal(result.rotation, rotation)
    assert np.array_equal(result.transform[:3, :3], 0.7 * rotation)
    assert np.array_equal(result.transform[:3, 3], result.translation)
    assert result.transform[3].tolist() == [0, 0, 0, 1]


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


def test_apply_example_and_order_of_operations(result):
    forge(result, rotation=np.eye(3), translation=(0.5, 0, 0), scale=2.0)
    assert result.apply([[1.0, 2.0, 3.0]]).tolist() == [[2.5, 4.0, 6.0]]

    rng = np.random.default_rng(7)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    t, s = rng.normal(size=3), 1.37
    forge(result, rotation=q, translation=t, scale=s)
    p = rng.normal(size=(50, 3)) * 100
    sp = s * p
    expected = np.column_stack(
        [((q[i, 0] * sp[:, 0] + q[i, 1] * sp[:, 1]) + q[i, 2] * sp[:, 2]) + t[i] for i in range(3)]
    )
    assert np.array_equal(result.apply(p), expected)


def test_apply_edge_cases(result):
    forge(result, rotation=np.eye(3), translation=(1, 1, 1), scale=1.0)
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


# Value, scientific form, fixed form.
NUMBER_FORMS = [
    (0.00123456, "1.2346e-3", "0.0012"),
    (250.0, "2.5000e2", "250.0000"),
    (1.0, "1.0000e0", "1.0000"),
    (0.0, "0.0000e0", "0.0000"),
    (-0.0, "-0.0000e0", "-0.0000"),
    (0.03125, "3.1250e-2", "0.0312"),
    (99999.7, "1.0000e5", "99999.7000"),
    (math.nan, "NaN", "NaN"),
    (-math.nan, "NaN", "NaN"),
    (-math.inf, "-inf", "-inf"),
    (math.inf, "inf", "inf"),
    (0.00015, "1.5000e-4", "0.0001"),  # 0.00015 lies just below the tie
    (9.99995, "1.0000e1", "10.0000"),  # just above the tie: carries into the exponent
    (1.03125, "1.0312e0", "1.0312"),  # an exact tie in both forms: to even
    (1.5e-300, "1.5000e-300", "0.0000"),
    (-123456789.0, "-1.2346e8", "-123456789.0000"),
]


@pytest.mark.parametrize("value, scientific, fixed", NUMBER_FORMS)
def test_repr_number_forms(result, value, scientific, fixed):
    forge(result, rmse=value, inlier_rmse=value, energy=value, inlier_ratio=value, scale=value)
    scale_part = "" if value == 1.0 else f", scale={fixed}"
    assert repr(result) == (
        f"Registration(iterations={result.iterations}, converged={result.converged}, "
        f"rmse={scientific}, inlier_rmse={scientific}, inlier_ratio={fixed}, "
        f"energy={scientific}{scale_part})"
    )


def test_repr_example(result):
    forge(result, iterations=23, converged=True, rmse=0.00123456, inlier_rmse=0.0011,
          inlier_ratio=0.95, energy=45.678, scale=1.0)
    text = ("Registration(iterations=23, converged=True, rmse=1.2346e-3, inlier_rmse=1.1000e-3, "
            "inlier_ratio=0.9500, energy=4.5678e1")
    assert repr(result) == text + ")"
    forge(result, scale=0.5)
    assert repr(result) == text + ", scale=0.5000)"
    forge(result, scale=1.00001, converged=False, iterations=2**64 - 1)
    assert repr(result).endswith(", scale=1.0000)")
    assert repr(result).startswith("Registration(iterations=18446744073709551615, converged=False,")
    assert result.iterations == 2**64 - 1


def test_forged_getters(result):
    forge(result, nu=None, inlier_rmse=math.nan, converged=False)
    assert result.nu is None and math.isnan(result.inlier_rmse) and result.converged is False
    forge(result, nu=0.25)
    assert result.nu == 0.25
