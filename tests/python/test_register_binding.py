"""register(): argument binding, conversion rules, notes and the order of errors."""

import collections

import numpy as np
import pytest

import tarnu

from conftest import moved, rotation_about, surface


@pytest.fixture(scope="module")
def budget_pair():
    """A pair that never matches exactly, so that with tolerance 0 every stage runs its budget."""
    return surface(200, seed=5), moved(surface(400, seed=6))


def icp_iterations(pair, **options):
    return tarnu.register(*pair, method="icp", tolerance=0.0, **options).iterations


def same_result(a, b):
    return (np.array_equal(a.transform, b.transform) and a.iterations == b.iterations
            and a.energy == b.energy and a.converged == b.converged)


def test_positional_and_keyword_sources_agree(small_pair):
    source, target = small_pair
    assert same_result(tarnu.register(source, target),
                       tarnu.register(source=source, target=target))
    assert same_result(tarnu.register(source, target),
                       tarnu.register(target=target, source=source))


@pytest.mark.parametrize(
    "call",
    [
        lambda s, t: tarnu.register(s),
        lambda s, t: tarnu.register(target=t),
        lambda s, t: tarnu.register(s, t, "icp"),
        lambda s, t: tarnu.register(s, t, methods="icp"),
        lambda s, t: tarnu.register(s, t, source=s),
        lambda s, t: tarnu.register(None),  # binding comes before converting source
        lambda s, t: tarnu.register(None, t, bogus=1),
    ],
    ids=["no_target", "no_source", "third_positional", "unknown_keyword", "source_twice",
         "missing_before_conversion", "unknown_before_conversion"],
)
def test_binding_errors_have_no_note(small_pair, call):
    with pytest.raises(TypeError) as info:
        call(*small_pair)
    assert not hasattr(info.value, "__notes__")
    assert "register()" in str(info.value)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __float__(self):
        return 0.25


class MyStr(str):
    pass


Bounds = collections.namedtuple("Bounds", "lower upper")

FakeNumpyBool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})
BadNumpyBool = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: 1})
NoBoolNumpy = type("bool", (), {"__module__": "numpy"})

# Values that fail their conversion, with the exception type.
CONVERSION_FAILURES = [
    ("method", None, TypeError),
    ("method", b"icp", TypeError),
    ("method", 3, TypeError),
    ("method", "ic\ud800p", UnicodeEncodeError),
    ("max_iterations", 5.0, TypeError),
    ("max_iterations", "5", TypeError),
    ("max_iterations", -1, OverflowError),
    ("max_iterations", 2**64, OverflowError),
    ("anderson_m", -(2**70), OverflowError),
    ("nu_neighbors", np.float64(7.0), TypeError),
    ("max_line_search", object(), TypeError),
    ("tolerance", "0.1", TypeError),
    ("tolerance", 10**400, OverflowError),
    ("nu_alpha", [0.5], TypeError),
    ("normalize", 1, TypeError),
    ("normalize", 0, TypeError),
    ("estimate_scale", "yes", TypeError),
    ("estimate_scale", BadNumpyBool(), TypeError),
    ("estimate_scale", NoBoolNumpy(), TypeError),
    ("scale_bounds", [0.5, 2.0], TypeError),
    ("scale_bounds", (0.5,), ValueError),
    ("scale_bounds", (0.5, 1.0, 2.0), ValueError),
    ("scale_bounds", (0.5, "2"), TypeError),
    ("scale_bounds", ("0.5", 2.0), TypeError),
]


@pytest.mark.parametrize("name, value, error", CONVERSION_FAILURES,
                         ids=[f"{n}-{i}" for i, (n, _, _) in enumerate(CONVERSION_FAILURES)])
def test_conversion_failures_carry_the_note(small_pair, name, value, error):
    with pytest.raises(error) as info:
        tarnu.register(*small_pair, **{name: value})
    assert type(info.value) is error
    assert info.value.__notes__[-1] == f"while processing '{name}'"
    assert "while processing" not in str(info.value)


def test_scale_bounds_length_message(small_pair):
    with pytest.raises(ValueError) as info:
        tarnu.register(*small_pair, scale_bounds=(0.5,))
    assert info.value.args == ("expected tuple of length 2, but got tuple of length 1",)


def test_integer_rule_values(small_pair, budget_pair):
    assert icp_iterations(budget_pair, max_iterations=True) == 1
    assert icp_iterations(budget_pair, max_iterations=np.int64(7)) == 7
    assert icp_iterations(budget_pair, max_iterations=Index(3)) == 3
    assert icp_iterations(budget_pair, max_iterations=np.uint8(2)) == 2
    r = tarnu.register(*small_pair, method="icp", max_iterations=2**64 - 1)
    assert r.converged
    with pytest.raises(ValueError) as info:
        tarnu.register(*small_pair, max_iterations=0)
    assert info.value.args == ("invalid configuration: max_iterations must be at least 1",)
    assert not hasattr(info.value, "__notes__")
    with pytest.raises(ValueError, match="nu_neighbors must be at least 2"):
        tarnu.register(*small_pair, nu_neighbors=False)


def test_float_rule_values(budget_pair, small_pair):
    base = tarnu.register(*budget_pair, method="icp", tolerance=1.0)
    assert same_result(tarnu.register(*budget_pair, method="icp", tolerance=1), base)
    assert same_result(tarnu.register(*budget_pair, method="icp", tolerance=Index(1)), base)
    assert same_result(tarnu.register(*budget_pair, method="icp", tolerance=np.float32(1.0)), base)
    quarter = tarnu.register(*budget_pair, method="icp", tolerance=0.25)
    assert same_result(tarnu.register(*budget_pair, method="icp", tolerance=Floaty()), quarter)
    for value in (float("nan"), float("inf"), -1.0):
        with pytest.raises(ValueError) as info:
            tarnu.register(*small_pair, tolerance=value)
        assert info.value.args == ("invalid configuration: tolerance must be finite and >= 0",)


def test_bool_rule_values(small_pair):
    source, target = small_pair
    off = tarnu.register(source, target, method="icp", normalize=False)
    assert same_result(tarnu.register(source, target, method="icp", normalize=np.bool_(False)), off)
    assert same_result(tarnu.register(source, target, method="icp", normalize=np.False_), off)
    on = tarnu.register(source, target, method="icp", estimate_scale=FakeNumpyBool())
    assert same_result(on, tarnu.register(source, target, method="icp", estimate_scale=True))


def test_text_rule_values(small_pair):
    icp = tarnu.register(*small_pair, method="icp")
    assert same_result(tarnu.register(*small_pair, method=MyStr("icp")), icp)
    assert icp.nu is None


def test_scale_bounds_values(small_pair):
    source, _ = small_pair
    target = moved(source, rotation=rotation_about([0, 0, 1], 0.05), scale=1.2)
    scaled = tarnu.register(source, target, method="icp", scale_bounds=(0.5, 2.0))
    assert abs(scaled.scale - 1.2) < 1e-9
    assert same_result(tarnu.register(source, target, method="icp", scale_bounds=Bounds(0.5, 2.0)),
                       scaled)
    clamped = tarnu.register(source, target, method="icp", scale_bounds=(0.5, 1.1))
    assert clamped.scale == 1.1
    with pytest.raises(ValueError) as info:
        tarnu.register(source, target, method="icp", scale_bounds=(2.0, 0.5))
    assert info.value.args == ("invalid configuration: scale_bounds lower bound exceeds the upper bound",)
    # Without scale estimation the bounds are neither checked nor used.
    r = tarnu.register(source, target, method="icp", scale_bounds=(5.0, 1.0), estimate_scale=False)
    assert r.scale == 1.0


@pytest.mark.parametrize(
    "options, error, note",
    [
        (dict(max_iterations=-1, scale_bounds=[1, 2]), OverflowError, "max_iterations"),
        (dict(scale_bounds=[1, 2], method="bogus"), TypeError, "scale_bounds"),
        (dict(max_iterations=-1, tolerance="x"), OverflowError, "max_iterations"),
        (dict(method=None, target_normals=np.zeros(3)), TypeError, "method"),
        (dict(target_normals=np.zeros(3), normalize=1), TypeError, "target_normals"),
        (dict(normalize=1, estimate_scale=1), TypeError, "normalize"),
        (dict(scale_bounds=(1, "x"), init="bogus"), TypeError, "scale_bounds"),
        (dict(nu_alpha="x", target_normals=np.zeros((5, 2))), TypeError, "nu_alpha"),
    ],
)
def test_conversions_run_in_parameter_order(small_pair, options, error, note):
    with pytest.raises(error) as info:
        tarnu.register(*small_pair, **options)
    assert info.value.__notes__ == [f"while processing '{note}'"]


def test_conversions_follow_the_text_signature(small_pair):
    # A failing value for every option converted by the binding, passed in
    # reverse order: the first in the order of the text signature is
    # reported, then the next once that one is dropped.
    text = tarnu.register.__text_signature__
    names = [p.split("=")[0] for p in text[text.index("*, ") + 3:-1].split(", ")]
    failing = {"method": None, "target_normals": np.zeros(3)}
    remaining = [name for name in names if name != "init"]  # init is read by the body
    while remaining:
        options = {name: failing.get(name, "x") for name in reversed(remaining)}
        with pytest.raises(TypeError) as info:
            tarnu.register(*small_pair, **options)
        assert info.value.__notes__ == [f"while processing '{remaining[0]}'"]
        remaining.pop(0)


def test_source_converted_before_target_and_method():
    with pytest.raises(TypeError) as info:
        tarnu.register(np.zeros(3), np.zeros(3), method=None)
    assert info.value.__notes__ == ["while processing 'source'"]
    with pytest.raises(ValueError) as info:
        tarnu.register(np.zeros((3, 3)), [[1, 2], [3]], method=None)
    assert info.value.__notes__ == ["while processing 'target'"]


@pytest.mark.parametrize("name", ["target_normals", "init", "max_iterations", "tolerance",
                                  "anderson_m", "nu_begin_k", "nu_end_k", "nu_alpha",
                                  "nu_neighbors", "max_line_search", "normalize",
                                  "estimate_scale", "scale_bounds"])
def test_none_means_absent(small_pair, name):
    assert same_result(tarnu.register(*small_pair, **{name: None}), tarnu.register(*small_pair))
