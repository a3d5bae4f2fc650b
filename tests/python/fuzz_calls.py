"""Feeds odd objects and arrays to register, estimate_normals and apply.

Run as a script in its own process (test_robustness.py does this), so that a
crash shows as a failed exit status rather than taking the test run down.
Only the documented exception types may come out, and no input array may
change. The number of examples comes from the first argument.
"""

import sys
import warnings

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import tarnu

ALLOWED = (TypeError, ValueError, OverflowError)  # UnicodeEncodeError is a ValueError
EXAMPLES = int(sys.argv[1]) if len(sys.argv) > 1 else 50

float_values = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([1e308, -1e308, 5e-324, -0.0, np.nan, np.inf]),
    st.floats(-10, 10),
)

arrays = st.one_of(
    hnp.arrays(
        dtype=st.sampled_from([np.float64, np.float32, np.int64, np.bool_, np.complex128,
                               np.dtype(">f8"), np.uint8]),
        shape=hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=6),
        elements=None,
    ),
    hnp.arrays(np.float64, st.tuples(st.integers(0, 40), st.just(3)), elements=float_values),
    hnp.arrays(np.float64, st.tuples(st.integers(0, 8), st.integers(0, 5)), elements=float_values)
    .map(lambda a: a[::-1]),
    hnp.arrays(np.float64, st.just((4, 4)), elements=float_values),
    st.just(np.array([[object(), 1.0, 2.0]], dtype=object)),
    st.just(np.array([["a", "b", "c"]])),
)

surrogate_texts = st.sampled_from(["\ud800", "a\udfffb", "icp\ud83d", "identity\udc00"])
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2**80), max_value=2**80),
    float_values,
    st.text(max_size=8),
    surrogate_texts,
    st.sampled_from(list(tarnu.METHODS) + ["centroids", "identity", "IDENTITY"]),
    st.just(np.bool_(True)),
    st.just(np.int64(-3)),
    st.binary(max_size=4),
)

objects = st.recursive(
    st.one_of(scalars, arrays),
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.tuples(inner, inner),
        st.dictionaries(st.text(max_size=3), inner, max_size=2),
    ),
    max_leaves=6,
)

OPTIONS = ["method", "target_normals", "init", "max_iterations", "tolerance", "anderson_m",
           "nu_begin_k", "nu_end_k", "nu_alpha", "nu_neighbors", "max_line_search",
           "normalize", "estimate_scale", "scale_bounds"]



def bounded(options):
    """Keeps accepted values from asking for endless runs or huge buffers: an
    integer option that converts is at most 1000, and nu_alpha at most 0.9
    (values beyond those are valid and only slow)."""
    options = dict(options)
    for name in ("max_iterations", "anderson_m", "nu_neighbors", "max_line_search"):
        value = options.get(name)
        if isinstance(value, int) and 1000 < value < 2**64:
            options[name] = 1000
    alpha = options.get("nu_alpha")
    if isinstance(alpha, float) and 0.9 < alpha < 1.0:
        options["nu_alpha"] = 0.9
    return options


option_values = st.dictionaries(st.sampled_from(OPTIONS + ["bogus"]), objects, max_size=4).map(bounded)

BASE = np.random.default_rng(0).normal(size=(30, 3))
RESULT = tarnu.register(BASE, BASE + 0.1, method="icp")


def snapshot(obj, out):
    """Copies of every array reachable from obj, to check afterwards."""
    if isinstance(obj, np.ndarray):
        out.append((obj, obj.copy(), obj.flags.writeable))
    elif isinstance(obj, (list, tuple)):
        for item in obj:
            snapshot(item, out)
    elif isinstance(obj, dict):
        for item in obj.values():
            snapshot(item, out)
    return out


def unchanged(snapshots):
    for array, copy, writeable in snapshots:
        assert array.flags.writeable == writeable
        if array.dtype == object:
            assert all(a is b for a, b in zip(array.ravel(), copy.ravel()))
        else:
            assert np.array_equal(array, copy, equal_nan=array.dtype.kind in "fc")


def call(function, *args, **kwargs):
    snapshots = snapshot([args, kwargs], [])
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            function(*args, **kwargs)
    except ALLOWED:
        pass
    unchanged(snapshots)


common = settings(max_examples=EXAMPLES, deadline=None, database=None, derandomize=True,
                  suppress_health_check=list(HealthCheck))


@common
@given(source=objects, target=objects, options=option_values)
def fuzz_register(source, target, options):
    call(tarnu.register, source, target, **options)


@common
@given(points=st.one_of(arrays, objects), options=option_values)
def fuzz_register_valid_clouds(points, options):
    # Plausible clouds with odd options, so the core's checks run too.
    call(tarnu.register, BASE, points, **options)
    call(tarnu.register, points, BASE, **options)


@common
@given(points=objects, k=st.one_of(st.none(), st.integers(-5, 2**65), objects))
def fuzz_estimate_normals(points, k):
    call(tarnu.estimate_normals, points, k)
    call(tarnu.estimate_normals, points)


@common
@given(points=st.one_of(arrays, objects))
def fuzz_apply(points):
    call(RESULT.apply, points)


if __name__ == "__main__":
    for fuzz in (fuzz_register, fuzz_register_valid_clouds, fuzz_estimate_normals, fuzz_apply):
        fuzz()
    print("ok")
