"""Conversion of input objects to point sequences and of results to arrays."""

import warnings

import numpy as np
import pytest

import tarnu



@pytest.fixture(scope="module")
def result(small_pair):
    """Any result: its apply shows the rows it read, mapped the same way."""
    return tarnu.register(*small_pair, method="icp")


BASE = np.arange(24, dtype=np.float64).reshape(8, 3) * 0.5 - 3.0


def layouts():
    wide = np.zeros((8, 6))
    wide[:, ::2] = BASE
    readonly = BASE.copy()
    readonly.setflags(write=False)
    big_endian = BASE.astype(">f8")
    return {
        "c_order": BASE.copy(),
        "fortran": np.asfortranarray(BASE),
        "row_step": np.repeat(BASE, 2, axis=0)[::2],
        "reversed_rows": BASE[::-1].copy()[::-1],
        "reversed_columns": BASE[:, ::-1].copy()[:, ::-1],
        "transpose": np.ascontiguousarray(BASE.T).T,
        "column_step": wide[:, ::2],
        "read_only": readonly,
        "big_endian": big_endian,
        "nested_list": BASE.tolist(),
        "tuple_rows": tuple(map(tuple, BASE.tolist())),
    }


@pytest.mark.parametrize("name", list(layouts()))
def test_layouts_read_in_logical_row_order(result, name):
    points = layouts()[name]
    before = np.array(points, copy=True)
    out = result.apply(points)
    assert np.array_equal(out, result.apply(BASE))
    assert out.flags.c_contiguous and out.flags.writeable and out.dtype == np.float64
    assert out.base is not None and not np.shares_memory(out, np.asarray(points))
    assert np.array_equal(np.asarray(points), before)


def test_reversed_view_keeps_its_order(result):
    assert np.array_equal(result.apply(BASE[::-1]), result.apply(BASE)[::-1])
    assert np.array_equal(result.apply(BASE[::-3]), result.apply(BASE)[::-3])


@pytest.mark.parametrize(
    "points, expected",
    [
        (np.array([[1, 2, 3], [-4, 5, 6]], dtype=np.int64), [[1, 2, 3], [-4, 5, 6]]),
        (np.array([[0.1, 2, 3]], dtype=np.float32), [[np.float32(0.1), 2, 3]]),
        (np.array([[True, False, True]]), [[1, 0, 1]]),
        (np.array([[1 + 2j, 3 - 1j, 0.5j]]), [[1, 3, 0]]),
        ([[1, 2, 3]], [[1, 2, 3]]),
        (np.array([[2**53 + 1, 0, 0]], dtype=np.uint64), [[float(2**53), 0, 0]]),
    ],
    ids=["int64", "float32", "bool", "complex", "int_list", "uint64_rounding"],
)
def test_other_element_types_are_cast(result, points, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NumPy warns when a cast drops imaginary parts
        out = result.apply(points)
    assert out.dtype == np.float64
    assert np.array_equal(out, result.apply(np.array(expected, dtype=np.float64)))


def test_shape_errors(result, small_pair):
    source, target = small_pair
    assert result.apply(np.zeros((0, 3))).shape == (0, 3)
    with pytest.raises(ValueError) as info:
        result.apply(np.zeros((0, 2)))
    assert info.value.args == ("points must have shape (N, 3), got [0, 2]",)
    with pytest.raises(ValueError) as info:
        tarnu.register(np.zeros((4, 4)), target)
    assert info.value.args == ("source must have shape (N, 3), got [4, 4]",)
    assert not hasattr(info.value, "__notes__")


@pytest.mark.parametrize(
    "bad, error",
    [
        (None, TypeError),
        (np.float64(1.0), TypeError),
        (np.array([1.0, 2.0, 3.0]), TypeError),
        (np.zeros((2, 2, 3)), TypeError),
        ([[1.0, 2.0, 3.0], [1.0, 2.0]], ValueError),
        ("not a number", ValueError),
        ({"a": 1}, TypeError),
        (np.array([[object(), 1, 2]], dtype=object), TypeError),
    ],
    ids=["none", "scalar", "flat", "three_d", "ragged", "text", "dict", "object_array"],
)
def test_conversion_errors_carry_the_parameter_note(result, small_pair, bad, error):
    source, target = small_pair
    calls = {
        "points": lambda: result.apply(bad),
        "source": lambda: tarnu.register(bad, target),
        "target": lambda: tarnu.register(source, bad),
    }
    if bad is not None:  # None stands for "no normals"
        calls["target_normals"] = lambda: tarnu.register(source, target, target_normals=bad)
    for name, call in calls.items():
        with pytest.raises(error) as info:
            call()
        assert info.value.__notes__ == [f"while processing '{name}'"], name


def test_large_float64_array_used_without_copy_is_unchanged(result):
    points = np.random.default_rng(0).normal(size=(20000, 3))
    points.setflags(write=False)
    out = result.apply(points)
    assert np.array_equal(out, result.apply(points.copy())) and not np.shares_memory(out, points)
    assert np.array_equal(points, points.copy())
