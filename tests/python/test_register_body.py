"""register(): method and init parsing, defaults per method, and the body's error order."""

import math

import numpy as np
import pytest

import tarnu

from conftest import moved, rotation_about, surface

EXPECTED = '"icp", "fast_icp", "robust_icp", "point_to_plane", "robust_point_to_plane"'
INIT_HINT = "; expected 'centroids', 'identity', or a 4x4 matrix"


@pytest.fixture(scope="module")
def pair():
    source = surface(300, seed=4)
    return source, moved(surface(500, seed=8))


@pytest.fixture(scope="module")
def normals(pair):
    return tarnu.estimate_normals(pair[1])


def same_result(a, b):
    return (np.array_equal(a.transform, b.transform) and a.iterations == b.iterations
            and a.energy == b.energy and a.rmse == b.rmse and a.converged == b.converged
            and (a.nu == b.nu))


def message(call):
    with pytest.raises(ValueError) as info:
        call()
    assert len(info.value.args) == 1 and not hasattr(info.value, "__notes__")
    return info.value.args[0]


# Text as given, its quoted form.
QUOTED = [
    ("ICP", '"ICP"'),
    ("Robust_ICP", '"Robust_ICP"'),
    ("icp ", '"icp "'),
    ("fast-icp", '"fast-icp"'),
    ("", '""'),
    ('a"b\\c', '"a\\"b\\\\c"'),
    ("\t\r\n\0", '"\\t\\r\\n\\0"'),
    ("\x01\x1b\x7f", '"\\u{1}\\u{1b}\\u{7f}"'),
    ("it's", "\"it's\""),
    ("caf\u00e9 \u03bb \u4e2d \U0001f600", '"caf\u00e9 \u03bb \u4e2d \U0001f600"'),
    ("e\u0301", '"e\\u{301}"'),  # combining acute accent (Mn)
    ("\u20dd", '"\\u{20dd}"'),  # enclosing circle (Me)
    ("\u200b\u200c\u2028\u00a0\u3000", '"\\u{200b}\\u{200c}\\u{2028}\\u{a0}\\u{3000}"'),
    ("\ue000\U000f0000\u0378", '"\\u{e000}\\u{f0000}\\u{378}"'),  # private use, unassigned
    ("\u0085\u00ad", '"\\u{85}\\u{ad}"'),  # C1 control, soft hyphen (Cf)
    ("\U0001f44d\U0001f3fb", '"\U0001f44d\\u{1f3fb}"'),  # emoji modifier extends the grapheme
]


@pytest.mark.parametrize("text, quoted", QUOTED)
def test_unknown_method_and_init_show_quoted_text(pair, text, quoted):
    assert message(lambda: tarnu.register(*pair, method=text)) == (
        f"unknown method {quoted}; expected one of {EXPECTED}")
    if text.lower() not in ("centroids", "identity"):
        assert message(lambda: tarnu.register(*pair, init=text)) == f"unknown init {quoted}{INIT_HINT}"


def test_init_names_ignore_ascii_case(pair):
    centroids = tarnu.register(*pair, method="icp")
    identity = tarnu.register(*pair, method="icp", init="identity")
    assert not same_result(centroids, identity)
    for name in ("centroids", "CENTROIDS", "Centroids"):
        assert same_result(tarnu.register(*pair, method="icp", init=name), centroids)
    for name in ("IDENTITY", "Identity", "iDeNtItY"):
        assert same_result(tarnu.register(*pair, method="icp", init=name), identity)
    # Only ASCII letters fold: a dotted capital I stays what it is.
    assert message(lambda: tarnu.register(*pair, init="\u0130dentity")) == (
        f'unknown init "\u0130dentity"{INIT_HINT}')
    assert message(lambda: tarnu.register(*pair, init=" identity")) == (
        f'unknown init " identity"{INIT_HINT}')


@pytest.mark.parametrize(
    "init",
    [5, np.arange(16.0), np.zeros((2, 4, 4)), [[1, 2], [3]], {"a": 1}, "bad\ud800", b"identity",
     object()],
    ids=["number", "flat16", "three_d", "ragged", "dict", "surrogate", "bytes", "object"],
)
def test_init_not_convertible(pair, init):
    assert message(lambda: tarnu.register(*pair, init=init)) == (
        "init must be 'centroids', 'identity', or a 4x4 matrix")


def test_init_matrix_shape(pair):
    assert message(lambda: tarnu.register(*pair, init=np.eye(3))) == (
        "init matrix must have shape (4, 4), got [3, 3]")
    assert message(lambda: tarnu.register(*pair, init=np.eye(4)[:, :3])) == (
        "init matrix must have shape (4, 4), got [4, 3]")


def started_at(source, target, init, **options):
    """A result that began at the exact solution: one iteration, nothing moved."""
    r = tarnu.register(source, target, method="icp", init=init, **options)
    assert r.iterations == 1 and r.converged
    return r


def test_init_matrix_gives_the_start_transform():
    source = surface(300, seed=4)
    rotation = rotation_about([1, -1, 2], 0.4)

    m = np.eye(4)
    m[:3, :3] = rotation
    m[:3, 3] = (1, 2, 3)
    r = started_at(source, moved(source, rotation, (1, 2, 3)), m.tolist())
    assert np.allclose(r.transform, m, atol=1e-12)

    # A scaled block gives its rotation and scale; the scale is used only
    # when scale estimation is on.
    scaled = m.copy()
    scaled[:3, :3] *= 2.0
    r = started_at(source, moved(source, rotation, (1, 2, 3), scale=2.0), scaled,
                   scale_bounds=(0.1, 10.0))
    assert abs(r.scale - 2.0) < 1e-12 and np.allclose(r.rotation, rotation, atol=1e-12)
    r = started_at(source, moved(source, rotation, (1, 2, 3)), scaled)
    assert r.scale == 1.0

    # A reflected block: the nearest rotation (the identity) and the mean of
    # the singular values with the smallest counted negative, (3 + 2 - 1) / 3.
    r = started_at(source, source * (4.0 / 3.0), np.diag([3.0, 2.0, -1.0, 1.0]),
                   scale_bounds=(0.1, 10.0))
    assert abs(r.scale - 4.0 / 3.0) < 1e-12 and np.allclose(r.rotation, np.eye(3), atol=1e-12)

    # Row 3 is never read.
    odd = m.copy()
    odd[3] = (np.nan, 5.0, -1.0, np.inf)
    target = moved(source, rotation, (1, 2, 3))
    assert same_result(tarnu.register(source, target, init=odd),
                       tarnu.register(source, target, init=m))
    # Any layout of the matrix is read through its strides.
    assert same_result(tarnu.register(source, target, init=np.asfortranarray(m)),
                       tarnu.register(source, target, init=m))


@pytest.mark.parametrize(
    "init, expected",
    [
        (np.diag([np.nan, 1.0, 1.0, 1.0]), "the initial transform contained a non-finite value"),
        (np.zeros((4, 4)), "invalid configuration: the initial transform must have a positive scale"),
    ],
)
def test_init_values_checked_by_the_core(pair, init, expected):
    assert message(lambda: tarnu.register(*pair, init=init)) == expected


# Every option at its default, written out, for each method.
def explicit_defaults(method):
    plane = "plane" in method
    return dict(
        method=method,
        max_iterations=10 if method == "robust_point_to_plane" else 100,
        tolerance=1e-5,
        anderson_m=5,
        nu_begin_k=3.0,
        nu_end_k=1.0 / 6.0 if plane else 1.0 / (3.0 * math.sqrt(3.0)),
        nu_alpha=0.5,
        nu_neighbors=7,
        max_line_search=8,
        normalize=True,
        estimate_scale=False,
        init="centroids",
    )


@pytest.mark.parametrize("method", tarnu.METHODS)
def test_defaults_per_method(pair, normals, method):
    kwargs = {"target_normals": normals} if "plane" in method else {}
    implicit = tarnu.register(*pair, **({"method": method} | kwargs))
    explicit = tarnu.register(*pair, **explicit_defaults(method), **kwargs)
    assert same_result(implicit, explicit)
    if method == "robust_icp":
        assert same_result(tarnu.register(*pair), implicit)


def test_robust_point_to_plane_stage_budget(pair, normals):
    base = dict(method="robust_point_to_plane", target_normals=normals, tolerance=0.0)
    default = tarnu.register(*pair, **base)
    assert same_result(default, tarnu.register(*pair, **base, max_iterations=10))
    assert not same_result(default, tarnu.register(*pair, **base, max_iterations=100))
    plane = dict(method="point_to_plane", target_normals=normals, tolerance=0.0)
    assert same_result(tarnu.register(*pair, **plane), tarnu.register(*pair, **plane, max_iterations=100))


def test_nu_end_k_default_depends_on_the_method(pair, normals):
    base = dict(method="robust_point_to_plane", target_normals=normals)
    point_to_point_k = 1.0 / (3.0 * math.sqrt(3.0))
    assert point_to_point_k == 0.19245008972987526
    assert tarnu.register(*pair, **base).nu != tarnu.register(*pair, **base, nu_end_k=point_to_point_k).nu


def test_scale_estimation_off_by_default(pair):
    source, target = pair
    assert tarnu.register(source, target * 1.1, method="icp").scale == 1.0


@pytest.mark.parametrize(
    "options, expected",
    [
        (dict(method="point_to_plane", max_iterations=0),
         "point-to-plane registration requires target normals; pass them to "
         "`register_with_normals` or estimate them with `estimate_normals`"),
        (dict(method="point_to_plane", scale_bounds=(0.5, 2.0), target_normals="normals"),
         "`estimate_scale` is only implemented for icp, fast_icp, robust_icp"),
        (dict(method="icp", target_normals=np.ones((10, 3))),
         "target has 500 points but 10 normals were supplied"),
        (dict(method="point_to_plane", target_normals=np.zeros((0, 3))),
         "target has 500 points but 0 normals were supplied"),
        (dict(method="point_to_plane", target_normals="zeros"), "target normal 0 has zero length"),
        (dict(method="robust_point_to_plane", target_normals="nan"),
         "the target normals contained a non-finite value"),
        (dict(nu_alpha=1.0), "invalid configuration: nu_alpha must lie in (0, 1)"),
        (dict(anderson_m=0), "invalid configuration: anderson_m must be at least 1"),
    ],
    ids=lambda v: v if isinstance(v, str) and len(v) < 20 else None,
)
def test_core_errors(pair, normals, options, expected):
    options = dict(options)
    if isinstance(options.get("target_normals"), str):
        special = options["target_normals"]
        options["target_normals"] = {
            "normals": normals,
            "zeros": np.zeros_like(normals),
            "nan": np.where(np.arange(len(normals))[:, None] == 3, np.nan, normals),
        }[special]
    assert message(lambda: tarnu.register(*pair, **options)) == expected


def test_normals_with_point_to_point_are_checked_then_ignored(pair, normals):
    plain = tarnu.register(*pair, method="icp")
    assert same_result(tarnu.register(*pair, method="icp", target_normals=normals), plain)


def test_body_error_order(pair):
    source, target = pair
    bad = np.zeros((5, 2))
    assert message(lambda: tarnu.register(source, bad, method="bogus")).startswith("unknown method")
    assert message(lambda: tarnu.register(source, bad, init="bogus")).startswith("unknown init")
    assert message(lambda: tarnu.register(bad, bad)) == "source must have shape (N, 3), got [5, 2]"
    assert message(lambda: tarnu.register(source, bad)) == "target must have shape (N, 3), got [5, 2]"
    assert message(lambda: tarnu.register(source, target, target_normals=bad)) == (
        "target_normals must have shape (N, 3), got [5, 2]")
    # Shapes come before the core's checks, normals-required first among those.
    assert message(lambda: tarnu.register(source, bad, method="point_to_plane")).startswith("target must")
    assert message(lambda: tarnu.register(np.zeros((0, 3)), target, method="point_to_plane",
                                          tolerance=-1.0)).startswith("point-to-plane registration")
    assert message(lambda: tarnu.register(np.zeros((0, 3)), np.zeros((0, 3)))) == (
        "the source point cloud is empty")
    assert message(lambda: tarnu.register(source, np.zeros((0, 3)))) == "the target point cloud is empty"
    nan_source = source.copy()
    nan_source[7, 1] = np.nan
    assert message(lambda: tarnu.register(nan_source, target)) == (
        "the source point cloud contained a non-finite value")
