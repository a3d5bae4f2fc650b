"""Every method against an independent NumPy implementation of the run.

`reference_run` repeats the registration step by step (stages of ν, Anderson
windows and resets, the energy fallback, the point-to-plane line search, the
scale clamp). Each case below runs both and compares the transform, the
iteration count, the converged flag, the energy, ν and the statistics, so
that a rule of the run that changes shows as a difference far beyond
rounding in some case of the table.

Each case also names what it exercises (`features`); the reference's trace
must show it, so a case cannot quietly stop testing what it was chosen for.
The clouds are small and their nearest neighbours well separated, so that
rounding differences between the two implementations (their singular value
decompositions differ in the last bits) never flip a decision of the run;
the trace's margins check that too.
"""

import functools

import numpy as np
import pytest

import tarnu

from conftest import moved, rotation_about, surface
from reference_run import reference_register


def surface_normals(points):
    """Exact normals of conftest's surface at points of it (not unit length)."""
    x, y = points[:, 0], points[:, 1]
    zx = 0.6 * np.cos(2.0 * x + 0.5) + 0.2 * y * y + 0.15 * np.cos(3.0 * y) + 0.2 * x
    zy = 0.4 * x * y - 0.45 * x * np.sin(3.0 * y)
    return np.column_stack([-zx, -zy, np.ones_like(x)])


@functools.cache
def pair(name):
    """(source, target, target normals) of a named pair."""
    rng = np.random.default_rng(5)
    if name in ("near", "turned"):
        angle = 0.3 if name == "near" else 0.9
        rotation = rotation_about([1.0, 2.0, 3.0], angle)
        target = surface(200, seed=22)
        return surface(120, seed=21), moved(target, rotation, [0.1, -0.2, 0.15]), surface_normals(target) @ rotation.T
    rotation = rotation_about([1.0, -1.0, 2.0], 0.4)
    if name == "noisy":
        target = surface(200, seed=32)
        noisy = moved(target, rotation, [0.2, 0.1, 0.0]) + rng.normal(0.0, 0.02, (200, 3))
        return surface(120, seed=31), noisy, surface_normals(target) @ rotation.T
    if name == "outliers":
        part = surface(150, seed=41)
        part = part[part[:, 0] < 0.3]
        source = np.vstack([part, rng.uniform(-1.5, 1.5, (25, 3))])
        target = surface(220, seed=42)
        return source, moved(target, rotation, [0.05, 0.1, -0.1]), surface_normals(target) @ rotation.T
    if name == "scaled":
        source = surface(150, seed=51)
        target = moved(source, rotation_about([1.0, -1.0, 2.0], 0.1), [0.1, 0.0, -0.05], scale=1.3)
        return source, target + rng.normal(0.0, 0.01, target.shape), None
    raise KeyError(name)


INIT = np.array([[0.99, -0.14, 0.0, 0.1], [0.14, 0.99, 0.0, -0.1], [0.0, 0.0, 1.0, 0.05], [0.0, 0.0, 0.0, 1.0]])

# What a case must exercise, read off the reference's trace and configuration.
FEATURES = {
    "ends by tolerance": lambda tr, o: "tolerance" in tr.stage_ends,
    "ends by budget": lambda tr, o: "budget" in tr.stage_ends,
    "several stages": lambda tr, o: len(tr.stages) >= 3,
    "stages by both ends": lambda tr, o: {"tolerance", "budget"} <= set(tr.stage_ends),
    "growing budgets": lambda tr, o: [s.budget for s in tr.stages[:4]] == [7, 8, 9, 10],
    "fallback": lambda tr, o: tr.fallbacks > 0,
    "fallback on equal energy": lambda tr, o: tr.fallbacks_on_equal_energy > 0,
    "full window": lambda tr, o: tr.anderson_widest == o["anderson_m"],
    "window wider than a stage": lambda tr, o: o["anderson_m"] > o["max_iterations"] and tr.anderson_widest > 5,
    "line search adopts": lambda tr, o: tr.adopted_trials > 0,
    "adopts a shortened step": lambda tr, o: any(t > 1 for ls in tr.line_searches for t in ls.adopted_trials),
    "runs out of trials": lambda tr, o: any(ls.ran_all_trials for ls in tr.line_searches),
    "rise without line search": lambda tr, o: tr.energy_rises > 0 and not tr.line_searches,
    "scale at the upper bound": lambda tr, o: "upper" in tr.scale_clamped,
    "scale at the lower bound": lambda tr, o: "lower" in tr.scale_clamped,
    "start scale clamped": lambda tr, o: tr.start_scale == o["scale_bounds"][0] != 1.0,
}

# (method, pair, options, features)
CASES = [
    ("icp", "near", {}, ["ends by tolerance"]),
    ("icp", "turned", {"tolerance": 0.0, "max_iterations": 12}, ["ends by budget"]),
    ("icp", "scaled", {"scale_bounds": (0.5, 1.2)}, ["scale at the upper bound"]),
    ("icp", "noisy", {"init": INIT, "normalize": False}, ["ends by tolerance"]),
    ("fast_icp", "near", {}, ["full window"]),
    ("fast_icp", "turned", {"anderson_m": 1}, ["full window"]),
    ("fast_icp", "turned", {"anderson_m": 3}, ["full window", "fallback"]),
    ("fast_icp", "turned", {"anderson_m": 40, "max_iterations": 25}, ["window wider than a stage"]),
    ("fast_icp", "noisy", {"tolerance": 0.0, "max_iterations": 15}, ["ends by budget", "full window"]),
    ("fast_icp", "scaled", {"scale_bounds": (1.5, 3.0)}, ["start scale clamped", "scale at the lower bound"]),
    ("fast_icp", "scaled", {"scale_bounds": (0.5, 1.25), "init": "identity"}, ["scale at the upper bound"]),
    ("robust_icp", "near", {}, ["several stages", "fallback", "full window"]),
    ("robust_icp", "outliers", {"nu_alpha": 0.3}, ["several stages"]),
    ("robust_icp", "outliers", {"nu_alpha": 0.8}, ["several stages"]),
    ("robust_icp", "turned", {"anderson_m": 1}, ["several stages", "full window"]),
    ("robust_icp", "turned", {"anderson_m": 3, "max_iterations": 10}, ["stages by both ends", "full window", "fallback"]),
    ("robust_icp", "noisy", {"anderson_m": 30, "max_iterations": 20}, ["several stages", "window wider than a stage"]),
    ("robust_icp", "scaled", {"scale_bounds": (0.5, 1.2)}, ["several stages", "scale at the upper bound"]),
    # A first ν so large that every energy term rounds to 0: from the second
    # iteration on the energy equals the previous one, which takes the fallback.
    ("robust_icp", "turned", {"nu_begin_k": 1e9, "nu_alpha": 0.05}, ["fallback on equal energy", "several stages"]),
    ("point_to_plane", "near", {}, ["line search adopts", "ends by tolerance"]),
    ("point_to_plane", "noisy", {}, ["adopts a shortened step"]),
    ("point_to_plane", "outliers", {}, ["adopts a shortened step", "runs out of trials", "ends by budget"]),
    ("point_to_plane", "noisy", {"max_line_search": 1}, ["runs out of trials"]),
    ("point_to_plane", "noisy", {"max_line_search": 2}, ["runs out of trials", "adopts a shortened step"]),
    ("point_to_plane", "turned", {"max_line_search": 0}, ["rise without line search"]),
    ("point_to_plane", "turned", {"tolerance": 0.0, "max_iterations": 15}, ["ends by budget"]),
    ("robust_point_to_plane", "near", {}, ["several stages", "line search adopts"]),
    ("robust_point_to_plane", "outliers", {}, ["growing budgets", "stages by both ends", "runs out of trials", "full window"]),
    ("robust_point_to_plane", "outliers", {"max_iterations": 3}, ["several stages", "ends by budget"]),
    ("robust_point_to_plane", "noisy", {"nu_alpha": 0.3}, ["several stages", "line search adopts"]),
    ("robust_point_to_plane", "noisy", {"nu_alpha": 0.8}, ["several stages", "line search adopts"]),
    ("robust_point_to_plane", "turned", {"anderson_m": 1}, ["several stages", "line search adopts"]),
    ("robust_point_to_plane", "turned", {"anderson_m": 3}, ["several stages", "adopts a shortened step"]),
    ("robust_point_to_plane", "turned", {"anderson_m": 40, "max_iterations": 30}, ["several stages", "window wider than a stage"]),
    ("robust_point_to_plane", "outliers", {"max_line_search": 2}, ["runs out of trials", "adopts a shortened step"]),
]


def case_id(case):
    method, name, options, _ = case
    text = ",".join(f"{k}={'matrix' if k == 'init' and not isinstance(v, str) else v}" for k, v in options.items())
    return f"{method}-{name}" + (f"-{text}" if text else "")


def resolved(method, options):
    """The options with the defaults that the features read."""
    out = {"anderson_m": 5, "max_iterations": 10 if method == "robust_point_to_plane" else 100}
    out.update(options)
    return out


@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_run_follows_the_reference(case):
    method, name, options, features = case
    source, target, normals = pair(name)
    kwargs = dict(options)
    if "plane" in method:
        kwargs["target_normals"] = normals
    got = tarnu.register(source, target, method=method, **kwargs)
    want = reference_register(source, target, method, **kwargs)
    trace = want.trace

    # The case is what it claims, and far from every decision's threshold.
    for feature in features:
        assert FEATURES[feature](trace, resolved(method, options)), f"the case no longer {feature}: {trace}"
    assert trace.margins.get("nearest neighbour", 1.0) > 1e-10
    assert trace.margins.get("k-nearest boundary", 1.0) > 1e-10
    assert trace.margins.get("convergence", 1.0) > 1e-6
    assert trace.margins.get("nu stage", 1.0) > 1e-9
    assert trace.margins.get("normal equations conditioning", 1.0) > 1e-9

    assert (got.iterations, got.converged) == (want.iterations, want.converged)
    np.testing.assert_allclose(got.transform, want.transform, rtol=0, atol=1e-10)
    assert got.scale == pytest.approx(want.scale, rel=1e-12, abs=0)
    assert got.energy == pytest.approx(want.energy, rel=1e-10, abs=1e-14)
    if want.nu is None:
        assert got.nu is None
    else:
        assert got.nu == pytest.approx(want.nu, rel=1e-12, abs=0)
    assert got.rmse == pytest.approx(want.rmse, rel=1e-9, abs=1e-14)
    assert got.inlier_rmse == pytest.approx(want.inlier_rmse, rel=1e-9, abs=1e-14, nan_ok=True)
    assert got.inlier_ratio == want.inlier_ratio
