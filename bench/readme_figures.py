#!/usr/bin/env python3
"""The figures the README quotes, each measured at the settings it names.

    python bench/readme_figures.py guide     # every method from each start, per pair
    python bench/readme_figures.py judge     # which returned statistics tell a right result
    python bench/readme_figures.py verdicts  # examples/register_scan.py's choices and judge, before and after
    python bench/readme_figures.py example   # the example's outputs that the README shows
    python bench/readme_figures.py estimate  # the example's noise estimate against known noise
    python bench/readme_figures.py stages    # nu stage count against the formula
    python bench/readme_figures.py anderson  # the cost of anderson_m
    python bench/readme_figures.py dense     # accuracy against point density
    python bench/readme_figures.py table     # a table scene: start, density, statistics
    python bench/readme_figures.py noise     # the table scene with more noise, raw and downsampled
    python bench/readme_figures.py voxel     # the example's voxel filter against Open3D's, with the spread
    python bench/readme_figures.py facts     # small checks behind single sentences
    python bench/readme_figures.py all

Each section writes bench/results/readme-<section>.md (and the raw rows to
readme-<section>.json). Pairs come from bench/scenarios.py (the real scans
from Debian's libcgal-demo, fetched once into bench/.cache). Everything runs
in this process at the worker count tarnu picks (TARNU_NUM_THREADS, or one
per processor); a time is the wall time of one whole call.
"""

from __future__ import annotations

import datetime
import json
import os
import pathlib
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "examples"))
import scenarios  # noqa: E402
import register_scan  # noqa: E402
from bench_peers import rotation_error as rot_err  # noqa: E402

import tarnu  # noqa: E402

RESULTS = HERE / "results"
# Timed calls run this often (their results are the same each time): the tables give the median
# time and the fastest and slowest, since the machine may be shared.
REPEATS = 3
# The last commit whose examples/register_scan.py chose its voxel by the point count alone and
# fitted the normals to 30 neighbours: the "before" of the example section.
BEFORE_NOISE = "006cb31"
CACHE_SCANS = scenarios.CACHE / "cgal-data"
METHODS = ["icp", "fast_icp", "robust_icp", "point_to_plane", "robust_point_to_plane"]


def header(title: str) -> list[str]:
    return [
        f"# {title}",
        "",
        f"Run {datetime.date.today()} on {scenarios.cpu_model()}, {len(os.sched_getaffinity(0))} processors "
        f"(TARNU_NUM_THREADS={os.environ.get('TARNU_NUM_THREADS', 'unset')}); tarnu {tarnu.__version__}; "
        f"load average at the start {os.getloadavg()[0]:.1f}.",
        "",
    ]


def write(section: str, lines: list[str], rows) -> None:
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / f"readme-{section}.md").write_text("\n".join(lines) + "\n")
    (RESULTS / f"readme-{section}.json").write_text(json.dumps(rows, indent=1) + "\n")
    print("\n".join(lines))


def run(pair, method, init, repeats=1, **options) -> dict:
    """One registration of the pair; errors against its known motion and every statistic. With
    `repeats`, the call runs that many times (the result is the same every time) and `seconds`
    is the median time, `seconds_range` the fastest and the slowest."""
    normals = pair["normals"] if "plane" in method else None
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        r = tarnu.register(pair["source"], pair["target"], method=method, init=init, target_normals=normals, **options)
        times.append(time.perf_counter() - t0)
    seconds = float(np.median(times))
    diag = pair["diagonal"]
    return {
        "pair": pair["name"], "method": method,
        "init": init if isinstance(init, str) else "near",
        "rot_err": rot_err(r.rotation, pair["rotation"]),
        "trans_err": float(np.linalg.norm(r.translation - pair["translation"]) / diag),
        "seconds": seconds, "seconds_range": [min(times), max(times)], "iterations": r.iterations,
        "converged": r.converged,
        "rmse": r.rmse / diag, "inlier_rmse": r.inlier_rmse / diag, "inlier_ratio": r.inlier_ratio,
        "energy": r.energy, "nu": None if r.nu is None else r.nu / diag,
        "transform": r.transform.tolist(),
    }


def as_dict(p: scenarios.Pair, name=None) -> dict:
    rng = np.random.default_rng(99)
    near = scenarios.near_start(rng, p.rotation, p.translation, p.diagonal)
    return {
        "name": name or p.name, "description": p.description, "source": p.source, "target": p.target,
        "rotation": p.rotation, "translation": p.translation, "diagonal": p.diagonal,
        "normals": tarnu.estimate_normals(p.target, k=30), "near": near,
    }


_SCANS: dict | None = None


def scans() -> dict:
    global _SCANS
    if _SCANS is None:
        _SCANS = scenarios.fetch_real_scans(log=print)
    return _SCANS


def benchmark_pairs() -> list[dict]:
    """The pairs of bench_peers.py, with its seeds."""
    out = [as_dict(scenarios.make_clean(100_000, seed=11)), as_dict(scenarios.make_noisy(100_000, seed=12))]
    for i, name in enumerate(sorted(scans())):
        out.append(as_dict(scenarios.make_scan_pair(name, scans()[name], seed=20 + i)))
    return out


def fmt(x) -> str:
    if x is None:
        return "–"
    if isinstance(x, bool):
        return "yes" if x else "no"
    if isinstance(x, int):
        return str(x)
    return f"{x:.1e}" if (x != 0 and (abs(x) < 0.01 or abs(x) >= 1000)) else f"{x:.3g}"


def ms(s: float) -> str:
    v = s * 1000
    return f"{v:.0f}" if v >= 100 else f"{v:.3g}"


def ms_range(r: dict) -> str:
    """The median time of a row and, where it ran more than once, its fastest and slowest."""
    lo, hi = r.get("seconds_range", [r["seconds"], r["seconds"]])
    return ms(r["seconds"]) if lo == hi else f"{ms(r['seconds'])} ({ms(lo)}–{ms(hi)})"


# --------------------------------------------------------------------------


def section_guide():
    """Every method at its defaults from "centroids" (the default start), "identity" and a
    start 1 degree and 0.5 % of the diagonal off the true motion."""
    rows = []
    pairs = benchmark_pairs()
    for pair in pairs:
        for method in METHODS:
            for init in ("centroids", "identity", pair["near"]):
                row = run(pair, method, init)
                rows.append(row)
                print(f"{row['pair']:12} {method:22} {row['init']:9} rot {row['rot_err']:.2e} "
                      f"trans {row['trans_err']:.2e} {row['seconds'] * 1000:.0f} ms it {row['iterations']}",
                      file=sys.stderr)
    L = header("Every method from each start, per pair")
    L += [
        "Each method at all its defaults (tolerance 1e-5, 100 iterations, 10 per ν stage for "
        "robust_point_to_plane; normals: tarnu.estimate_normals(target, k=30)), from three starts: "
        "`centroids` (the default), `identity`, and `near` (the true motion after an error motion of "
        "1° and 0.5 % of the diagonal). rot = rotation error in rad, trans = translation error / "
        "bounding-box diagonal, ms = the whole call.",
        "",
        "Pairs (those of bench_peers.py, same seeds):",
        "",
    ]
    for p in pairs:
        L.append(f"- `{p['name']}`: {p['description']}; motion "
                 f"{np.degrees(rot_err(p['rotation'], np.eye(3))):.1f}°, translation "
                 f"{np.linalg.norm(p['translation']) / p['diagonal']:.0%} of the diagonal.")
    L += ["", "| pair | method | start | rot | trans | ms | iterations | converged | rmse/diag | inlier_ratio |",
          "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        L.append(f"| {r['pair']} | {r['method']} | {r['init']} | {fmt(r['rot_err'])} | {fmt(r['trans_err'])} | "
                 f"{ms(r['seconds'])} | {r['iterations']} | {fmt(r['converged'])} | {fmt(r['rmse'])} | "
                 f"{fmt(r['inlier_ratio'])} |")
    write("guide", L, [{k: v for k, v in r.items() if k != "transform"} for r in rows])


def section_stages():
    """Iterations with max_iterations=1 (one per stage) against the stage-count formula."""
    rng = np.random.default_rng(5)
    pair = scenarios.make_height_field(100, seed=3)
    src, tgt = pair.source, pair.target
    rows = []
    for method in ("robust_icp", "robust_point_to_plane"):
        nrm = pair.target_normals if "plane" in method else None
        for alpha in (0.1, 0.5, 0.9, 0.99, 0.999, 0.9999):
            t0 = time.perf_counter()
            r = tarnu.register(src, tgt, method=method, init="identity", target_normals=nrm,
                               max_iterations=1, nu_alpha=alpha)
            seconds = time.perf_counter() - t0
            # nu_0 / nu_end from a run with alpha so small that it takes two stages at most:
            # the ratio is read from the final nu (= nu_end) and the start median.
            rows.append({"method": method, "alpha": alpha, "iterations": r.iterations, "seconds": seconds,
                         "nu_end": r.nu})
    # nu_0 = nu_begin_k * median start distance (identity start, in any frame: the ratio is frame-free).
    d = np.sqrt(((src[:, None, :] - tgt[None, :, :]) ** 2).sum(axis=2)).min(axis=1)
    n = pair.target_normals
    # Point-to-plane start distances: to the nearest target point's tangent plane.
    idx = np.sqrt(((src[:, None, :] - tgt[None, :, :]) ** 2).sum(axis=2)).argmin(axis=1)
    d_plane = np.abs(((src - tgt[idx]) * n[idx]).sum(axis=1))
    for row in rows:
        med = np.median(d_plane if "plane" in row["method"] else d)
        ratio = 3.0 * med / row["nu_end"]
        row["ratio"] = ratio
        row["predicted"] = int(np.ceil(np.log(ratio) / np.log(1.0 / row["alpha"]))) + 1 if ratio > 1 else 1
        row["approx"] = np.log(ratio) / (1.0 - row["alpha"])
    L = header("How many ν stages a robust run takes")
    L += [
        "A 100-point pair (`scenarios.make_height_field(100, seed=3)`, exact target normals), identity "
        "start, `max_iterations=1`, so every stage runs one iteration and `iterations` counts the "
        "stages. predicted = ceil(ln(ν0/ν_end) / ln(1/α)) + 1 with ν0 = 3 × the median start distance "
        "(brute force here) and ν_end the returned `nu`; approx = ln(ν0/ν_end) / (1 − α).",
        "",
        "| method | nu_alpha | ν0/ν_end | iterations (= stages) | predicted | approx | ms |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['method']} | {r['alpha']} | {r['ratio']:.3g} | {r['iterations']} | {r['predicted']} | "
                 f"{r['approx']:.0f} | {ms(r['seconds'])} |")
    # Neighbourhood sizes: every point's k nearest of N cost about k log N, and k = N makes it N².
    L += ["", "## Large k and nu_neighbors", "",
          "`scenarios.make_height_field(n, seed=3)`; estimate_normals on the target; robust_icp with "
          "`max_iterations=1, nu_alpha=0.1` (so the spacing estimate, which asks nu_neighbors "
          "neighbours of every target point, is most of the call).", "",
          "| n | call | small | ms | k or nu_neighbors = n | ms |", "|---|---|---|---|---|---|"]
    for n in (2000, 4000, 8000):
        p = scenarios.make_height_field(n, seed=3)
        cost = {}
        for k in (30, n):
            t0 = time.perf_counter()
            tarnu.estimate_normals(p.target, k=k)
            cost[("normals", k)] = time.perf_counter() - t0
        for nn in (7, n):
            t0 = time.perf_counter()
            tarnu.register(p.source, p.target, method="robust_icp", nu_neighbors=nn, max_iterations=1, nu_alpha=0.1)
            cost[("spacing", nn)] = time.perf_counter() - t0
        L.append(f"| {n} | estimate_normals | k=30 | {ms(cost[('normals', 30)])} | k={n} | {ms(cost[('normals', n)])} |")
        L.append(f"| {n} | robust_icp | nu_neighbors=7 | {ms(cost[('spacing', 7)])} | nu_neighbors={n} | "
                 f"{ms(cost[('spacing', n)])} |")
        rows.append({"n": n, **{f"{a}_{b}": v for (a, b), v in cost.items()}})
    write("stages", L, rows)


def section_anderson():
    """The cost of anderson_m: the history window is min(anderson_m, max_iterations)."""
    pair = scenarios.make_height_field(50, seed=3)
    rows = []
    for m, iterations in ((5, 400), (400, 400), (800, 800), (1600, 1600), (2**64 - 1, 100)):
        t0 = time.perf_counter()
        r = tarnu.register(pair.source, pair.target, method="fast_icp", anderson_m=m, max_iterations=iterations,
                           tolerance=0.0)
        rows.append({"anderson_m": m, "max_iterations": iterations, "iterations": r.iterations,
                     "seconds": time.perf_counter() - t0})
    L = header("What anderson_m costs")
    L += [
        "`fast_icp` on a 50-point pair (`scenarios.make_height_field(50, seed=3)`), `tolerance=0` so that "
        "every call runs its whole budget. Every iteration solves a least-squares problem over the last "
        "min(anderson_m, max_iterations) steps, on the calling thread.",
        "",
        "| anderson_m | max_iterations | iterations | s |",
        "|---|---|---|---|",
    ]
    for r in rows:
        m = "2**64 - 1" if r["anderson_m"] == 2**64 - 1 else str(r["anderson_m"])
        L.append(f"| {m} | {r['max_iterations']} | {r['iterations']} | {r['seconds']:.3g} |")
    write("anderson", L, rows)


def dense_pair(n: int, noise: float = 0.001) -> dict:
    """Two independent samplings of the benchmark's smooth surface, n points each before the cut
    to 70 % overlap, Gaussian noise of `noise` times the diagonal on both, no outliers; the target
    turned by 10 degrees about a fixed axis and shifted by 3 % of the diagonal (the same motion at
    every n)."""
    rng = np.random.default_rng(1000 + n)
    a, b = scenarios.sample_surface(n, rng), scenarios.sample_surface(n, rng)
    diag = scenarios.bbox_diagonal(np.vstack([a, b]))
    a, b = scenarios.cut_overlap(a, b, 0.7, np.random.default_rng(5))
    a = a + rng.normal(scale=noise * diag, size=a.shape)
    b = b + rng.normal(scale=noise * diag, size=b.shape)
    motion = np.random.default_rng(6)
    rotation, translation = scenarios.random_motion(motion, diag, (10.0, 10.0), 0.03)
    b = b @ rotation.T + translation
    p = scenarios.Pair(f"{n}", "", np.ascontiguousarray(a), np.ascontiguousarray(b), rotation, translation,
                       diag, 0.7, 0.0, noise)
    return as_dict(p)


def section_dense():
    """Accuracy against point density on a partially overlapping pair with sensor-like noise,
    raw and voxel-filtered."""
    rows = []
    for n in (10_000, 30_000, 100_000, 400_000):
        full = dense_pair(n)
        variants = [(0.0, full)]
        for voxel_rel in (0.005, 0.01):
            v = voxel_rel * full["diagonal"]
            ds = dict(full)
            ds["source"] = register_scan.voxel_downsample(full["source"], v)
            ds["target"] = register_scan.voxel_downsample(full["target"], v)
            ds["normals"] = tarnu.estimate_normals(ds["target"], k=30)
            variants.append((voxel_rel, ds))
        for voxel_rel, pair in variants:
            spacing = register_scan.median_spacing(pair["target"])
            methods = ["robust_point_to_plane", "point_to_plane"]
            if len(pair["target"]) <= 120_000:
                methods.append("robust_icp")
            for method in methods:
                # Only robust_point_to_plane's times are quoted: the others run once.
                row = run(pair, method, "identity", repeats=REPEATS if method == "robust_point_to_plane" else 1)
                row.update(points=len(full["target"]), voxel=voxel_rel, kept=len(pair["target"]),
                           spacing=spacing / full["diagonal"])
                rows.append(row)
                print(n, voxel_rel, method, f"rot {row['rot_err']:.2e} trans {row['trans_err']:.2e} "
                      f"{row['seconds']:.2f}s it {row['iterations']}", file=sys.stderr)
    L = header("Accuracy against point density")
    L += [
        "`dense_pair(n)`: two independent samplings of the benchmark's smooth surface cut to 70 % "
        "overlap, Gaussian noise σ = 0.1 % of the diagonal on both, no outliers, the target turned by "
        "10° and shifted by 3 % of the diagonal (the same motion at every size). Registered raw and "
        "after examples/register_scan.py's voxel_downsample with voxels of 0.5 % and 1 % of the "
        "diagonal; defaults, identity start; normals tarnu.estimate_normals(target, k=30). spacing = "
        "median nearest-neighbour distance of the target / diagonal. (robust_icp only up to 120k "
        "points.)",
        "",
        "| target points | voxel / diag | points registered | spacing / diag | method | rot | trans | ms (robust_point_to_plane: median, fastest–slowest of 3) | iterations | converged | inlier_ratio |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['points']} | {r['voxel'] or '–'} | {r['kept']} | {r['spacing']:.1e} | {r['method']} | "
                 f"{fmt(r['rot_err'])} | {fmt(r['trans_err'])} | {ms_range(r)} | "
                 f"{r['iterations']} | {fmt(r['converged'])} | {fmt(r['inlier_ratio'])} |")
    write("dense", L, [{k: v for k, v in r.items() if k != "transform"} for r in rows])


def table_scene(n: int, rng: np.random.Generator) -> np.ndarray:
    """n points on a table top of 1.5 x 1.0 (units: metres, z = 0) carrying a box of 0.3 x 0.2 x
    0.15, a cylinder of radius 0.05 and height 0.2 and a half sphere of radius 0.08, each surface
    sampled uniformly by area (no occlusion): a scene that one plane dominates."""
    areas = np.array([1.5, 0.06, 0.15, 0.071, 0.04])  # table, box top, box sides, cylinder, half sphere
    counts = rng.multinomial(n, areas / areas.sum())
    parts = []
    u = rng.uniform(size=(counts[0], 2))
    parts.append(np.column_stack([u[:, 0] * 1.5 - 0.75, u[:, 1] - 0.5, np.zeros(len(u))]))
    bx, by, w, d, h = 0.2, 0.1, 0.3, 0.2, 0.15
    u = rng.uniform(size=(counts[1], 2))
    parts.append(np.column_stack([bx + u[:, 0] * w, by + u[:, 1] * d, np.full(len(u), h)]))
    u = rng.uniform(size=(counts[2], 2))
    side = rng.integers(0, 4, counts[2])
    x = np.where(side == 0, bx, np.where(side == 1, bx + w, bx + u[:, 0] * w))
    y = np.where(side == 2, by, np.where(side == 3, by + d, by + u[:, 0] * d))
    parts.append(np.column_stack([x, y, u[:, 1] * h]))
    m = counts[3]
    theta = rng.uniform(0, 2 * np.pi, m)
    top = rng.uniform(size=m) < 0.008 / 0.071
    r = np.where(top, 0.05 * np.sqrt(rng.uniform(size=m)), 0.05)
    z = np.where(top, 0.2, rng.uniform(0, 0.2, m))
    parts.append(np.column_stack([-0.3 + r * np.cos(theta), -0.1 + r * np.sin(theta), z]))
    v = rng.normal(size=(counts[4], 3))
    v /= np.linalg.norm(v, axis=1)[:, None]
    v[:, 2] = np.abs(v[:, 2])
    parts.append(np.array([-0.1, 0.25, 0.0]) + 0.08 * v)
    return np.vstack(parts)


def table_pair(n: int, seed: int, noise: float = 0.001) -> dict:
    """Two independent samplings of the table scene, cut to 70 % overlap along a direction in the
    table's plane that changes with the seed, 1 mm of Gaussian noise on both; the target turned by
    10 degrees and shifted by 3 % of the diagonal."""
    return scene_pair(table_scene, n, seed, noise, f"table/{seed}")


def _table_hits(eye: np.ndarray, rays: np.ndarray) -> np.ndarray:
    """How far along each unit ray from `eye` it first meets the table scene (inf where it
    meets nothing): the table top, the box, the cylinder with its top disc, the half sphere."""
    best = np.full(len(rays), np.inf)

    def take(s, ok):
        ok = ok & (s > 1e-9) & (s < best)
        best[ok] = s[ok]

    with np.errstate(divide="ignore", invalid="ignore"):
        s = -eye[2] / rays[:, 2]
        p = eye + s[:, None] * rays
        take(s, (np.abs(p[:, 0]) <= 0.75) & (np.abs(p[:, 1]) <= 0.5))
        lo, hi = np.array([0.2, 0.1, 0.0]), np.array([0.5, 0.3, 0.15])
        t1, t2 = (lo - eye) / rays, (hi - eye) / rays
        near = np.nanmax(np.minimum(t1, t2), axis=1)
        far = np.nanmin(np.maximum(t1, t2), axis=1)
        take(near, near <= far)
        ox, oy = eye[0] + 0.3, eye[1] + 0.1
        a = rays[:, 0] ** 2 + rays[:, 1] ** 2
        b = 2 * (ox * rays[:, 0] + oy * rays[:, 1])
        disc = b * b - 4 * a * (ox * ox + oy * oy - 0.05**2)
        s = (-b - np.sqrt(disc)) / (2 * a)
        z = eye[2] + s * rays[:, 2]
        take(s, (disc >= 0) & (z >= 0) & (z <= 0.2))
        s = (0.2 - eye[2]) / rays[:, 2]
        p = eye + s[:, None] * rays
        take(s, (p[:, 0] + 0.3) ** 2 + (p[:, 1] + 0.1) ** 2 <= 0.05**2)
        q = eye - np.array([-0.1, 0.25, 0.0])
        b = rays @ q
        disc = b * b - (q @ q - 0.08**2)
        s = -b - np.sqrt(disc)
        take(s, (disc >= 0) & (eye[2] + s * rays[:, 2] >= 0))
    return best


def stereo_table_scan(seed: int = 0, sigma_disparity: float = 0.3, dropout: float = 0.05) -> np.ndarray:
    """The table scene as a stereo camera of 640 x 480 pixels sees it (a stand-in for a noisy
    stereo scan): 0.8 m in front of the table and 0.7 m above it, focal length 525 pixels,
    baseline 12 cm. Each pixel's depth comes from a disparity with Gaussian noise of
    `sigma_disparity` pixels, so the noise lies along the ray and grows with the depth squared
    (at 0.3 pixels 2.5-8.5 mm over the middle 90 % of the pixels that see the table, median
    4.1 mm at a depth of 0.93 m: more than the spacing of the pixels there, 1.4-2.6 mm).
    One row per pixel, NaN where the ray misses the table, where the second camera cannot
    see the point, and for `dropout` of the pixels at random (about a third of the rows)."""
    rng = np.random.default_rng(seed)
    width, height, focal, baseline = 640, 480, 525.0, 0.12
    eye = np.array([0.0, -0.8, 0.7])
    forward = np.array([0.0, 0.05, 0.0]) - eye
    forward /= np.linalg.norm(forward)
    right = np.cross(forward, [0.0, 0.0, 1.0])
    right /= np.linalg.norm(right)
    up = np.cross(right, forward)
    u, v = np.meshgrid(np.arange(width) - (width - 1) / 2, np.arange(height) - (height - 1) / 2)
    rays = forward * focal + u.reshape(-1, 1) * right - v.reshape(-1, 1) * up
    rays /= np.linalg.norm(rays, axis=1)[:, None]
    reach = _table_hits(eye, rays)
    seen = np.isfinite(reach)
    points = eye + np.where(seen, reach, 0.0)[:, None] * rays
    # The second camera, one baseline to the right, must see the point too.
    other = eye + baseline * right
    to = points[seen] - other
    dist = np.linalg.norm(to, axis=1)
    both = np.zeros(len(rays), dtype=bool)
    both[np.flatnonzero(seen)] = _table_hits(other, to / dist[:, None]) >= dist - 1e-6
    depth = np.where(seen, reach, 1.0) * (rays @ forward)
    disparity = focal * baseline / depth + rng.normal(scale=sigma_disparity, size=len(rays))
    points = eye + (focal * baseline / disparity / (rays @ forward))[:, None] * rays
    points[~(both & (rng.uniform(size=len(rays)) >= dropout))] = np.nan
    return points


def lamp_post_scene(n: int, rng: np.random.Generator, ground: bool = True) -> np.ndarray:
    """n points on a street lamp (units: metres): a pole of radius 0.1 and height 5, an arm of
    radius 0.04 reaching 1.5 from it at a height of 4.8, and a lamp head of 0.5 x 0.25 x 0.12 at
    its end; with `ground`, on a disc of ground of radius 2 around the foot. Sampled uniformly by
    area. Without its arm and head the lamp would be symmetric about the pole's axis; they
    hold 4 % of the lamp's area."""
    areas = np.array([2 * np.pi * 0.1 * 5.0, 2 * np.pi * 0.04 * 1.5, 2 * (0.5 * 0.25 + 0.5 * 0.12 + 0.25 * 0.12),
                      np.pi * 2.0**2 if ground else 0.0])
    counts = rng.multinomial(n, areas / areas.sum())
    theta = rng.uniform(0, 2 * np.pi, counts[0])
    parts = [np.column_stack([0.1 * np.cos(theta), 0.1 * np.sin(theta), rng.uniform(0, 5.0, counts[0])])]
    theta = rng.uniform(0, 2 * np.pi, counts[1])
    parts.append(np.column_stack([rng.uniform(0.1, 1.5, counts[1]), 0.04 * np.cos(theta), 4.8 + 0.04 * np.sin(theta)]))
    size, centre = np.array([0.5, 0.25, 0.12]), np.array([1.5, 0.0, 4.75])
    face = rng.integers(0, 6, counts[2])
    p = rng.uniform(-0.5, 0.5, size=(counts[2], 3))
    p[np.arange(counts[2]), face % 3] = np.where(face < 3, -0.5, 0.5)
    parts.append(centre + p * size)
    r = 2.0 * np.sqrt(rng.uniform(size=counts[3]))
    theta = rng.uniform(0, 2 * np.pi, counts[3])
    parts.append(np.column_stack([r * np.cos(theta), r * np.sin(theta), np.zeros(counts[3])]))
    return np.vstack(parts)


def scene_pair(sample, n: int, seed: int, noise: float, name: str) -> dict:
    """Two independent samplings of a scene (`sample(n, rng)`), cut to 70 % overlap along a
    horizontal direction that changes with the seed (two views from two sides), Gaussian noise
    of `noise` on both, the target turned by 10 degrees about a random axis and shifted by 3 %
    of the diagonal."""
    rng = np.random.default_rng(seed)
    a, b = sample(n, rng), sample(n, rng)
    diag = scenarios.bbox_diagonal(np.vstack([a, b]))
    phi = rng.uniform(0, 2 * np.pi)
    direction = np.array([np.cos(phi), np.sin(phi), 0.0])
    keep = 1.0 / (2.0 - 0.7)
    pa, pb = a @ direction, b @ direction
    a, b = a[pa <= np.quantile(pa, keep)], b[pb >= np.quantile(pb, 1.0 - keep)]
    a = a + rng.normal(scale=noise, size=a.shape)
    b = b + rng.normal(scale=noise, size=b.shape)
    rotation, translation = scenarios.random_motion(rng, diag, (10.0, 10.0), 0.03)
    b = b @ rotation.T + translation
    p = scenarios.Pair(name, "", np.ascontiguousarray(a), np.ascontiguousarray(b), rotation, translation,
                       diag, 0.7, 0.0, noise / diag)
    return as_dict(p)


def one_scan_pair(points: np.ndarray, name: str, seed: int = 1) -> dict:
    """The pair that examples/register_scan.py cuts from one scan (its demo_pair), NaN rows
    dropped first."""
    points = points[np.isfinite(points).all(axis=1)]
    source, target, rotation, translation = register_scan.demo_pair(points, seed)
    p = scenarios.Pair(name, "", source, target, rotation, translation, scenarios.bbox_diagonal(points),
                       0.7, 0.0, 0.0)
    return as_dict(p)


def point_gap(pair, transform) -> float:
    """Median distance between where `transform` and the true motion put the pair's source
    points, over the diagonal."""
    t = np.asarray(transform)
    found = pair["source"] @ t[:3, :3].T + t[:3, 3]
    truth = pair["source"] @ pair["rotation"].T + pair["translation"]
    return float(np.median(np.linalg.norm(found - truth, axis=1))) / pair["diagonal"]


RIGHT_GAP = 0.005  # a result is right when it puts the source's points at a median of 0.5 % of the diagonal or less


def lamp_pair(seed: int, ground: bool) -> dict:
    return scene_pair(lambda n, rng: lamp_post_scene(n, rng, ground), 60_000, seed, 0.01,
                      f"lamp{'+ground' if ground else ''}/{seed}")


def stereo_pair(seed: int, sigma_disparity: float = 0.4) -> dict:
    return one_scan_pair(stereo_table_scan(seed, sigma_disparity), f"stereo{sigma_disparity:g}/{seed}")


def filtered(pair: dict, voxel: float, k: int) -> dict:
    """The pair after voxel_downsample (source and target) with normals over k neighbours."""
    out = dict(pair)
    if voxel > 0:
        out["source"] = register_scan.voxel_downsample(pair["source"], voxel)
        out["target"] = register_scan.voxel_downsample(pair["target"], voxel)
    out["normals"] = tarnu.estimate_normals(out["target"], k=k)
    return out


def judge_pairs() -> list[dict]:
    """The pairs of the judging figures, as they are registered: the two real scans cut five
    ways, the noisy pair at 20k points three ways, the table scene at 1 cm voxels, the lamp post
    with and without ground, and the stereo stand-in as the example filters it."""
    pairs = []
    for i, name in enumerate(sorted(scans())):
        for seed in range(5):
            pairs.append(as_dict(scenarios.make_scan_pair(name, scans()[name], seed=20 + i + 100 * seed),
                                 f"{name}/{seed}"))
    for seed in range(3):
        pairs.append(as_dict(scenarios.make_noisy(20_000, seed=40 + seed), f"noisy20k/{seed}"))
    for seed in range(5):
        pairs.append(filtered(table_pair(500_000, seed), 0.01, 30))
    for ground in (True, False):
        for seed in range(5):
            pairs.append(lamp_pair(seed, ground))
    for seed in range(5):
        pair = stereo_pair(seed)
        s = register_scan.choose_settings(pair["target"])
        pairs.append(filtered(pair, s.voxel, s.k))
    return pairs


def group_of(name: str) -> str:
    return name.split("/")[0]


def section_judge():
    """Many runs with right and wrong outcomes: which statistic tells them apart."""
    rows = []
    for pair in judge_pairs():
        spacing = register_scan.median_spacing(pair["target"])
        for method in ("robust_icp", "robust_point_to_plane", "point_to_plane", "icp"):
            for init in ("centroids", "identity"):
                row = run(pair, method, init)
                moved = pair["source"] @ np.array(row["transform"])[:3, :3].T + np.array(row["transform"])[:3, 3]
                row["gap"] = point_gap(pair, row["transform"])
                row["share1"] = register_scan.overlap_share(moved, pair["target"], spacing)
                row["share3"] = register_scan.overlap_share(moved, pair["target"], 3 * spacing)
                rows.append(row)
                print(f"{row['pair']:16} {method:22} {init:9} gap {row['gap']:.2e} "
                      f"ratio {row['inlier_ratio']:.3f} share1 {row['share1']:.2f} conv {row['converged']}",
                      file=sys.stderr)
    right = lambda r: r["gap"] <= RIGHT_GAP  # noqa: E731
    L = header("Which returned statistics tell a right alignment from a wrong one")
    L += [
        "Pairs: the two real scans cut into 70 %-overlap pairs with five seeds each (the split and the "
        "motion of 10–30° and 10 % of the diagonal change with the seed); the noisy synthetic pair at "
        "20k points with three seeds; the table scene (`table_pair(500_000, seed)`, one plane holds most "
        "points) after 1 cm voxels; the lamp post (`lamp_pair`: a pole with an arm, symmetric about its "
        "axis but for the arm and head; 60k points before the cut, 1 cm noise, 70 % overlap, 10° and "
        "3 % of the diagonal) with a disc of ground and without; the stereo stand-in "
        "(`stereo_pair(seed)`, σ 0.4 px of disparity, the pair examples/register_scan.py cuts from one "
        "scan) after the example's own voxel and k. Five seeds each. Normals k = 30 except the stereo "
        "pairs. Methods at their defaults, from `centroids` and from `identity`. Right = the found "
        "motion puts the source's points at a median of at most 0.5 % of the bounding-box diagonal from "
        "where the true motion puts them (gap, as a share of the diagonal). `share1` / `share3` = "
        "overlap_share of examples/register_scan.py with a cube of 1 / 3 median target spacings.",
        "",
        "| pair | method | start | right | gap | rot | converged | rmse/diag | inlier_rmse/diag | inlier_ratio | share1 | share3 |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['pair']} | {r['method']} | {r['init']} | {fmt(right(r))} | {fmt(r['gap'])} | "
                 f"{fmt(r['rot_err'])} | {fmt(r['converged'])} | {fmt(r['rmse'])} | {fmt(r['inlier_rmse'])} | "
                 f"{fmt(r['inlier_ratio'])} | {fmt(r['share1'])} | {fmt(r['share3'])} |")
    groups: dict = {}
    for r in rows:
        groups.setdefault((r["pair"], r["method"]), []).append(r)
    mixed = [g for g in groups.values() if len(g) == 2 and right(g[0]) != right(g[1])]
    summary = {}
    L += ["", "## Where one start was right and the other wrong", "",
          "Same pair, same method, one start right and the other wrong: how often each statistic ranks the "
          "right one better (higher inlier_ratio / share, lower rmse / inlier_rmse / energy; `converged` "
          "counts when only the right one converged), per kind of pair and over all:", ""]
    kinds = sorted({group_of(g[0]["pair"]) for g in mixed})
    L += ["| statistic | " + " | ".join(kinds) + " | all |", "|---|" + "---|" * (len(kinds) + 1)]
    stats = (("inlier_ratio", max), ("share1", max), ("share3", max), ("rmse", min), ("inlier_rmse", min),
             ("energy", min))
    for stat, better in stats + (("converged", None),):
        cells = []
        for kind in kinds + ["all"]:
            g_kind = [g for g in mixed if kind == "all" or group_of(g[0]["pair"]) == kind]
            if stat == "converged":
                wins = sum(1 for g in g_kind if next(x for x in g if right(x))["converged"]
                           and not next(x for x in g if not right(x))["converged"])
            else:
                wins = sum(1 for g in g_kind if better(g, key=lambda r: r[stat]) is next(x for x in g if right(x))
                           and g[0][stat] != g[1][stat])
            cells.append(f"{wins} of {len(g_kind)}")
            summary[f"{stat}/{kind}"] = [wins, len(g_kind)]
        L.append(f"| {stat} | " + " | ".join(cells) + " |")
    L += ["", "The mixed cases where the higher inlier_ratio or share1 picked the wrong start:", ""]
    for g in mixed:
        good, bad = next(x for x in g if right(x)), next(x for x in g if not right(x))
        for stat in ("inlier_ratio", "share1"):
            if bad[stat] > good[stat]:
                L.append(f"- {good['pair']} {good['method']}: {stat} of the wrong start ({bad['init']}) "
                         f"{fmt(bad[stat])} against {fmt(good[stat])} (right, from {good['init']})")
    L += ["", "## inlier_ratio of the right and the wrong robust_point_to_plane results", "",
          "| pairs | right: runs | right: inlier_ratio | wrong: runs | wrong: inlier_ratio |", "|---|---|---|---|---|"]
    for kind in sorted({group_of(r["pair"]) for r in rows}) + ["all"]:
        sel = [r for r in rows if r["method"] == "robust_point_to_plane" and (kind == "all" or group_of(r["pair"]) == kind)]
        cells = []
        for ok in (True, False):
            v = [r["inlier_ratio"] for r in sel if right(r) == ok]
            cells += [str(len(v)), f"{min(v):.3f}–{max(v):.3f}" if v else "–"]
            summary[f"ratio/{kind}/{'right' if ok else 'wrong'}"] = [min(v), max(v), len(v)] if v else None
        L.append(f"| {kind} | " + " | ".join(cells) + " |")
    wrong = [r for r in rows if not right(r)]
    wrong_conv = sum(1 for r in wrong if r["converged"])
    summary["wrong"] = [len(wrong), len(rows), wrong_conv]
    L += ["", f"Wrong results: {len(wrong)} of {len(rows)} runs; of them {wrong_conv} report converged=True."]
    write("judge", L, {"rows": [{k: v for k, v in r.items() if k != "transform"} for r in rows], "summary": summary})


def old_example(source: np.ndarray, target: np.ndarray) -> dict:
    """What examples/register_scan.py did before it measured the noise: a voxel that leaves about
    20,000 points, normals over 30 neighbours, two starts, the higher inlier_ratio kept, and the two
    starts called in agreement when they ended within a median target spacing."""
    voxel = register_scan.choose_voxel(target)
    s, t = ((register_scan.voxel_downsample(source, voxel), register_scan.voxel_downsample(target, voxel))
            if voxel > 0 else (source, target))
    normals = tarnu.estimate_normals(t, k=30)
    results = [tarnu.register(s, t, method="robust_point_to_plane", init=i, target_normals=normals)
               for i in ("identity", "centroids")]
    kept = max(results, key=lambda r: r.inlier_ratio)
    spacing = register_scan.median_spacing(t)
    apart = register_scan.apart(results[0].transform, results[1].transform, s)
    return {"transform": kept.transform, "inlier_ratio": kept.inlier_ratio, "agreed": apart <= spacing,
            "apart": apart, "spacing": spacing, "voxel": voxel}


def verdict_pairs():
    """(pair at full resolution, name) for the example's judge: those of judge_pairs() before
    any filter, the table scene at 1 and 3 mm of noise, and the stereo stand-in at 0.3 and 0.4
    pixels of disparity noise, ten seeds each, with the README's seed 39."""
    for i, name in enumerate(sorted(scans())):
        for seed in range(5):
            yield lambda i=i, name=name, seed=seed: as_dict(
                scenarios.make_scan_pair(name, scans()[name], seed=20 + i + 100 * seed), f"{name}/{seed}")
    for seed in range(3):
        yield lambda seed=seed: as_dict(scenarios.make_noisy(20_000, seed=40 + seed), f"noisy20k/{seed}")
    for noise in (0.001, 0.003):
        for seed in range(5):
            yield lambda noise=noise, seed=seed: dict(table_pair(500_000, seed, noise=noise),
                                                      name=f"table{1000 * noise:g}mm/{seed}")
    for ground in (True, False):
        for seed in range(5):
            yield lambda ground=ground, seed=seed: lamp_pair(seed, ground)
    for sd in (0.3, 0.4):
        for seed in list(range(10)) + ([39] if sd == 0.4 else []):
            yield lambda sd=sd, seed=seed: stereo_pair(seed, sd)


def section_verdicts():
    """examples/register_scan.py from reading on: its choices and its judge, and what it did before."""
    rows = []
    for make in verdict_pairs():
        pair = make()
        diag = pair["diagonal"]
        t0 = time.perf_counter()
        o = register_scan.register_scans(pair["source"], pair["target"], log=lambda *a: None)
        seconds = time.perf_counter() - t0
        old = old_example(pair["source"], pair["target"])
        v = o.verdict
        row = {"pair": pair["name"], "points": len(pair["target"]), "voxel": o.settings.voxel / diag,
               "k": o.settings.k, "noise_spacings": o.settings.noise.sigma / o.settings.spacing,
               "gap": point_gap(pair, o.result.transform), "doubtful": v.doubtful,
               "reasons": [r.split(":")[0] if "shape fits" not in r else "fits two ways" for r in v.reasons],
               "figures": v.figures, "seconds": seconds,
               "old_gap": point_gap(pair, old["transform"]), "old_agreed": old["agreed"],
               "old_voxel": old["voxel"] / diag}
        row["checks"] = {"starts": "starts_apart" in v.figures and v.figures["starts_apart"] > v.figures["spacing"],
                         "ratio": v.figures["inlier_ratio"] < 0.4 * v.figures["reference_inlier_ratio"],
                         "nudges": v.figures.get("nudges_away", 0) > 0,
                         "two ways": any("two ways" in r for r in v.reasons)}
        rows.append(row)
        print(f"{row['pair']:18} voxel {row['voxel']:.2e} k {row['k']:3d} gap {row['gap']:.2e} "
              f"doubtful {v.doubtful} {[c for c, x in row['checks'].items() if x]} | old gap {row['old_gap']:.2e} "
              f"agreed {old['agreed']} ({seconds:.1f} s)", file=sys.stderr)
    right = lambda g: g <= RIGHT_GAP  # noqa: E731
    L = header("The example's choices and its judge, against what it did before")
    L += [
        "`register_scan.register_scans(source, target)` (the example after reading: noise, voxel and k "
        "chosen from the target, robust_point_to_plane from the identity and from the centroids, the judge "
        "with its nudged and half-turned starts) on each pair at full resolution; `old` = the example "
        "before it measured the noise (`old_example`: a voxel that leaves about 20,000 points, k = 30, the "
        "two starts called in agreement when they ended within a median target spacing). Pairs: "
        "`verdict_pairs()`. Right = gap (median distance between where the found and the true motion put "
        "the source's points, over the diagonal) at most 0.5 %. Checks that fired: starts = the two starts "
        "ended more than a spacing apart; ratio = inlier_ratio below 0.4 of what two halves of the target "
        "reach; nudges = a nudged start did not come back; two ways = a half turn nearer the start fits "
        "about as well.",
        "",
        "| pair | points | noise / spacing | voxel / diag | k | gap | right | judged | checks | reference inlier_ratio | inlier_ratio | s | old: voxel / diag | old: gap | old: right | old: starts agreed |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        f = r["figures"]
        L.append(f"| {r['pair']} | {r['points']} | {r['noise_spacings']:.2f} | {fmt(r['voxel'])} | {r['k']} | "
                 f"{fmt(r['gap'])} | {fmt(right(r['gap']))} | {'doubtful' if r['doubtful'] else 'no sign'} | "
                 f"{', '.join(c for c, x in r['checks'].items() if x) or '–'} | {f['reference_inlier_ratio']:.3f} | "
                 f"{f['inlier_ratio']:.3f} | {r['seconds']:.1f} | {fmt(r['old_voxel'])} | {fmt(r['old_gap'])} | "
                 f"{fmt(right(r['old_gap']))} | {fmt(r['old_agreed'])} |")
    L += ["", "## Per kind of pair", "",
          "| pairs | n | right | wrong, judged doubtful | wrong, no sign | right, judged doubtful | right, no sign | old: right | old: wrong with the starts agreeing |",
          "|---|---|---|---|---|---|---|---|---|"]
    summary = {}
    for kind in sorted({group_of(r["pair"]) for r in rows}) + ["all"]:
        sel = [r for r in rows if kind == "all" or group_of(r["pair"]) == kind]
        c = {"n": len(sel), "right": sum(right(r["gap"]) for r in sel),
             "wrong_doubtful": sum(not right(r["gap"]) and r["doubtful"] for r in sel),
             "wrong_silent": sum(not right(r["gap"]) and not r["doubtful"] for r in sel),
             "right_doubtful": sum(right(r["gap"]) and r["doubtful"] for r in sel),
             "right_silent": sum(right(r["gap"]) and not r["doubtful"] for r in sel),
             "old_right": sum(right(r["old_gap"]) for r in sel),
             "old_wrong_agreed": sum(not right(r["old_gap"]) and r["old_agreed"] for r in sel)}
        summary[kind] = c
        L.append(f"| {kind} | {c['n']} | {c['right']} | {c['wrong_doubtful']} | {c['wrong_silent']} | "
                 f"{c['right_doubtful']} | {c['right_silent']} | {c['old_right']} | {c['old_wrong_agreed']} |")
    L += ["", "Which checks fired, over all pairs (a pair can fire several):", "",
          "| check | on wrong results | on right results |", "|---|---|---|"]
    for check in ("starts", "ratio", "nudges", "two ways"):
        w = sum(r["checks"][check] for r in rows if not right(r["gap"]))
        g = sum(r["checks"][check] for r in rows if right(r["gap"]))
        summary[f"check/{check}"] = [w, g]
        L.append(f"| {check} | {w} | {g} |")
    write("verdicts", L, {"rows": rows, "summary": summary})


def section_table():
    """The table scene: the start, density and statistics on a scene that one plane dominates."""
    rows = []
    for seed in range(5):
        full = table_pair(500_000, seed)
        ds = dict(full)
        ds["source"] = register_scan.voxel_downsample(full["source"], 0.01)
        ds["target"] = register_scan.voxel_downsample(full["target"], 0.01)
        ds["normals"] = tarnu.estimate_normals(ds["target"], k=30)
        variants = [(0.01, ds)] + ([(0.0, full)] if seed < 2 else [])
        for voxel, pair in variants:
            spacing = register_scan.median_spacing(pair["target"])
            methods = ["robust_point_to_plane"] + (["robust_icp", "point_to_plane"] if voxel else [])
            for method in methods:
                for init in ("identity", "centroids"):
                    row = run(pair, method, init)
                    t = np.array(row["transform"])
                    moved = pair["source"] @ t[:3, :3].T + t[:3, 3]
                    truth = full["source"] @ full["rotation"].T + full["translation"]
                    found = full["source"] @ t[:3, :3].T + t[:3, 3]
                    row.update(voxel=voxel, kept=len(pair["target"]), points=len(full["target"]),
                               gap_mm=1000 * float(np.median(np.linalg.norm(found - truth, axis=1))),
                               share1=register_scan.overlap_share(moved, pair["target"], spacing),
                               rmse_mm=row["rmse"] * full["diagonal"] * 1000)
                    rows.append(row)
                    print(row["pair"], voxel, method, init, f"gap {row['gap_mm']:.2f} mm {row['seconds']:.2f}s",
                          file=sys.stderr)
    L = header("A table scene: start, density and the statistics")
    L += [
        "`table_pair(500_000, seed)`: a table top of 1.5 m × 1.0 m with a box, a cylinder and a half "
        "sphere on it, sampled twice independently (500k points each before the cut), cut to 70 % "
        "overlap along a direction in the table's plane (it changes with the seed), 1 mm Gaussian "
        "noise, the target turned by 10° and shifted by 3 % of the diagonal (5.5 cm). Full resolution "
        "(about 385k points per view; seeds 0 and 1) and after voxel_downsample with 1 cm voxels; "
        "defaults. gap = median distance between where the found and the true motion put the source's "
        "points (mm). share1 = overlap_share with one median target spacing.",
        "",
        "| pair | voxel (m) | points registered | method | start | gap mm | rot | ms | iterations | converged | rmse mm | inlier_ratio | share1 |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['pair']} | {r['voxel'] or '–'} | {r['kept']} | {r['method']} | {r['init']} | "
                 f"{r['gap_mm']:.3g} | {fmt(r['rot_err'])} | {ms(r['seconds'])} | {r['iterations']} | "
                 f"{fmt(r['converged'])} | {r['rmse_mm']:.3g} | {fmt(r['inlier_ratio'])} | {fmt(r['share1'])} |")
    write("table", L, [{k: v for k, v in r.items() if k != "transform"} for r in rows])


def section_noise():
    """The table scene at full resolution with more sensor noise: where downsampling is needed."""
    rows = []
    for noise in (0.001, 0.003, 0.006):
        full = table_pair(500_000, 0, noise=noise)
        truth = full["source"] @ full["rotation"].T + full["translation"]
        for voxel in (0.0, 0.005, 0.01, 0.02, 0.03):
            pair = dict(full)
            if voxel:
                pair["source"] = register_scan.voxel_downsample(full["source"], voxel)
                pair["target"] = register_scan.voxel_downsample(full["target"], voxel)
                pair["normals"] = tarnu.estimate_normals(pair["target"], k=30)
            row = run(pair, "robust_point_to_plane", "identity", repeats=REPEATS)
            t = np.array(row["transform"])
            found = full["source"] @ t[:3, :3].T + t[:3, 3]
            row.update(noise_mm=1000 * noise, voxel=voxel, kept=len(pair["target"]),
                       spacing_mm=1000 * register_scan.median_spacing(pair["target"]),
                       gap_mm=1000 * float(np.median(np.linalg.norm(found - truth, axis=1))))
            row["k"] = 30
            rows.append(row)
            print(noise, voxel, f"gap {row['gap_mm']:.2f} mm {row['seconds']:.2f}s", file=sys.stderr)
        # What examples/register_scan.py chooses from the measured noise.
        chosen = register_scan.choose_settings(full["target"])
        pair = filtered(full, chosen.voxel, chosen.k)
        row = run(pair, "robust_point_to_plane", "identity", repeats=REPEATS)
        t = np.array(row["transform"])
        found = full["source"] @ t[:3, :3].T + t[:3, 3]
        row.update(noise_mm=1000 * noise, voxel=round(chosen.voxel, 5), kept=len(pair["target"]), k=chosen.k,
                   spacing_mm=1000 * register_scan.median_spacing(pair["target"]), chosen=True,
                   gap_mm=1000 * float(np.median(np.linalg.norm(found - truth, axis=1))))
        rows.append(row)
        print(noise, "example's choice", chosen.voxel, chosen.k, f"gap {row['gap_mm']:.2f} mm", file=sys.stderr)
        # Full resolution again with normals fitted over more neighbours, and with a larger nu floor.
        for k, nu_end_k in ((100, None), (300, None), (30, 2.0)):
            pair = dict(full)
            pair["normals"] = tarnu.estimate_normals(full["target"], k=k)
            row = run(pair, "robust_point_to_plane", "identity", repeats=REPEATS, nu_end_k=nu_end_k)
            row["nu_end_k"] = nu_end_k
            t = np.array(row["transform"])
            found = full["source"] @ t[:3, :3].T + t[:3, 3]
            row.update(noise_mm=1000 * noise, voxel=0.0, kept=len(pair["target"]), k=k,
                       spacing_mm=1000 * register_scan.median_spacing(pair["target"]),
                       gap_mm=1000 * float(np.median(np.linalg.norm(found - truth, axis=1))))
            rows.append(row)
            print(noise, "k", k, f"gap {row['gap_mm']:.2f} mm {row['seconds']:.2f}s", file=sys.stderr)
    L = header("The table scene with more noise: where downsampling is needed")
    L += [
        "`table_pair(500_000, 0, noise)` (about 385k points per view; see readme-table.md) with Gaussian "
        "noise σ of 1, 3 and 6 mm, registered with robust_point_to_plane at its defaults from the "
        "identity, raw and after voxel_downsample; normals tarnu.estimate_normals(target, k) of the "
        "registered target, k = 30 unless the k column says otherwise; the rows marked (the example) take the voxel and k that "
        "examples/register_scan.py's choose_settings picks from the target's measured noise. gap = median distance between where the found and the true motion put the "
        "source's points.",
        "",
        "| noise σ mm | voxel (m) | points registered | normals k | nu_end_k | spacing mm | gap mm | rot | ms, median (fastest–slowest of 3) | iterations | converged | inlier_ratio |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['noise_mm']:g} | {r['voxel'] or '–'}{' (the example)' if r.get('chosen') else ''} | {r['kept']} | {r['k']} | {r.get('nu_end_k') or 'default'} | "
                 f"{r['spacing_mm']:.2g} | {r['gap_mm']:.3g} | "
                 f"{fmt(r['rot_err'])} | {ms_range(r)} | {r['iterations']} | {fmt(r['converged'])} | "
                 f"{fmt(r['inlier_ratio'])} |")
    write("noise", L, [{k: v for k, v in r.items() if k != "transform"} for r in rows])


def section_estimate():
    """examples/register_scan.py's noise estimate against the noise put in."""
    rows = []
    rng = np.random.default_rng(8)
    plane = rng.uniform(0, 1, size=(200_000, 2))
    for sigma in (0.0005, 0.001, 0.003, 0.006):
        p = table_scene(400_000, np.random.default_rng(3)) + rng.normal(scale=sigma, size=(400_000, 3))
        rows.append(("table scene, 400k points, isotropic noise", sigma, p))
        flat = np.column_stack([plane * [1.5, 1.0], rng.normal(scale=sigma, size=len(plane))])
        rows.append(("table top alone (1.5 x 1.0), 200k points, noise across it", sigma, flat))
    for sd in (0.3, 0.4):
        p = stereo_table_scan(39, sd)
        rows.append((f"stereo stand-in, σ {sd} px of disparity", None, p[np.isfinite(p).all(axis=1)]))
    out = []
    for name, sigma, p in rows:
        t0 = time.perf_counter()
        spacing = register_scan.median_spacing(p)
        noise = register_scan.estimate_noise(p, spacing)
        seconds = time.perf_counter() - t0
        out.append({"cloud": name, "points": len(p), "noise": sigma, "spacing": spacing, "estimate": noise.sigma,
                    "cube": noise.cube, "settled": noise.settled, "seconds": seconds})
        print(name, sigma, noise, file=sys.stderr)
    L = header("The example's noise estimate against the noise put in")
    L += ["register_scan.median_spacing and register_scan.estimate_noise on clouds of known noise (Gaussian, "
          "σ per coordinate for the table scene, across the plane for the table top alone). The stereo "
          "stand-in's noise lies along the rays and grows with the depth squared (2.5–8.5 mm over the middle "
          "90 % of the pixels at 0.3 px, a third more at 0.4 px), so it has no single value; the estimate is "
          "its part across the surface where the points are densest. s = both calls.", "",
          "| cloud | points | noise put in (mm) | spacing (mm) | estimate (mm) | estimate / noise | cube (mm) | settled | s |",
          "|---|---|---|---|---|---|---|---|---|"]
    for r in out:
        put = "–" if r["noise"] is None else f"{1000 * r['noise']:g}"
        ratio = "–" if r["noise"] is None else f"{r['estimate'] / r['noise']:.2f}"
        L.append(f"| {r['cloud']} | {r['points']} | {put} | {1000 * r['spacing']:.2f} | {1000 * r['estimate']:.2f} | "
                 f"{ratio} | {1000 * r['cube']:.1f} | {fmt(r['settled'])} | {r['seconds']:.2f} |")
    write("estimate", L, out)


def section_voxel():
    """examples/register_scan.py's voxel_downsample against Open3D's voxel_down_sample, with the
    spread of the ratio over interleaved rounds."""
    import resource

    import open3d as o3d

    def cpu() -> float:
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime + u.ru_stime

    rng = np.random.default_rng(1)
    clouds = {"surface 400k": scenarios.sample_surface(400_000, rng) * 1.0,
              "table 400k": table_scene(400_000, rng) + rng.normal(scale=0.001, size=(400_000, 3))}
    stereo = stereo_table_scan(39, 0.4)
    clouds["stereo stand-in 207k"] = stereo[np.isfinite(stereo).all(axis=1)]
    if "scan-b9" in scans():
        b9 = scans()["scan-b9"] - scans()["scan-b9"].mean(axis=0)
        # b9 repeated with small offsets: a 400k-point cloud of a real scan's layout.
        reps = int(np.ceil(400_000 / len(b9)))
        clouds["b9 x18, 400k"] = np.vstack([b9 + rng.normal(scale=0.05, size=b9.shape) for _ in range(reps)])[:400_000]
    rows = []
    rounds = 15
    load = [os.getloadavg()[0]]
    for name, pts in clouds.items():
        diag = scenarios.bbox_diagonal(pts)
        pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts))
        for rel in (0.002, 0.005, 0.01, 0.02):
            v = rel * diag
            t_np, t_o3d, c_np, c_o3d = [], [], [], []
            for _ in range(rounds):
                c0, t0 = cpu(), time.perf_counter()
                ours = register_scan.voxel_downsample(pts, v)
                t_np.append(time.perf_counter() - t0)
                c_np.append(cpu() - c0)
                c0, t0 = cpu(), time.perf_counter()
                theirs = pc.voxel_down_sample(v)
                t_o3d.append(time.perf_counter() - t0)
                c_o3d.append(cpu() - c0)
            ratio = np.array(t_np) / np.array(t_o3d)
            ext = np.ptp(pts, axis=0)
            cells = float(np.prod(np.floor(ext / v) + 1))
            rows.append({"cloud": name, "points": len(pts), "voxel_rel": rel,
                         "path": "bincount" if cells <= 4 * len(pts) else "sort",
                         "numpy_ms": 1000 * float(np.median(t_np)), "open3d_ms": 1000 * float(np.median(t_o3d)),
                         "ratio_median": float(np.median(ratio)), "ratio_range": [float(ratio.min()), float(ratio.max())],
                         "ratio_quartiles": [float(np.quantile(ratio, 0.25)), float(np.quantile(ratio, 0.75))],
                         "numpy_cpu_per_wall": float(np.sum(c_np) / np.sum(t_np)),
                         "open3d_cpu_per_wall": float(np.sum(c_o3d) / np.sum(t_o3d)),
                         "numpy_kept": len(ours), "open3d_kept": len(theirs.points)})
    load.append(os.getloadavg()[0])
    L = header("The example's NumPy voxel filter beside Open3D's")
    L += [
        f"register_scan.voxel_downsample(points, v) against open3d PointCloud.voxel_down_sample(v) (the "
        f"PointCloud made before the timer), {rounds} rounds, the two calls one after the other in each; "
        "ratio = NumPy's time over Open3D's in the same round: its median, quartiles and range over the "
        "rounds. path = the example's bincount path (a grid of at most four cells per point) or its sort "
        "path. CPU / wall = the process's CPU time over the wall time of the calls (above 1: more than one "
        "thread worked). Clouds: 400k points of the benchmark's smooth surface, the table scene with 1 mm "
        "noise, the finite rows of the stereo stand-in (`stereo_table_scan(39, 0.4)`), and the b9 scan "
        f"repeated with 5 cm noise to 400k points. Load average {load[0]:.1f} at the start, {load[1]:.1f} "
        "at the end.",
        "",
        "| cloud | points | voxel / diag | path | NumPy ms | Open3D ms | ratio, median | quartiles | range | CPU / wall NumPy, Open3D | kept (NumPy / Open3D) |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['cloud']} | {r['points']} | {r['voxel_rel']} | {r['path']} | {r['numpy_ms']:.1f} | "
                 f"{r['open3d_ms']:.1f} | {r['ratio_median']:.2f} | {r['ratio_quartiles'][0]:.2f}–{r['ratio_quartiles'][1]:.2f} | "
                 f"{r['ratio_range'][0]:.2f}–{r['ratio_range'][1]:.2f} | {r['numpy_cpu_per_wall']:.2f}, "
                 f"{r['open3d_cpu_per_wall']:.2f} | {r['numpy_kept']} / {r['open3d_kept']} |")
    write("voxel", L, {"rows": rows, "load": load})


def section_example():
    """The outputs of examples/register_scan.py that the README shows, and the example before it
    measured the noise (from git) on the stereo stand-in."""
    import subprocess
    import tempfile

    root = HERE.parent
    example = root / "examples" / "register_scan.py"
    runs = []
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        np.save(tmp / "stereo.npy", stereo_table_scan(39, 0.4))
        rng = np.random.default_rng(3)
        p = table_scene(400_000, rng) + rng.normal(scale=0.001, size=(400_000, 3))
        p[rng.choice(400_000, 5000, replace=False)] = np.nan
        np.save(tmp / "table.npy", p)
        before = tmp / "register_scan_before.py"
        shown = subprocess.run(["git", "show", f"{BEFORE_NOISE}:examples/register_scan.py"], cwd=root,
                               capture_output=True, text=True)
        if shown.returncode == 0:
            before.write_text(shown.stdout)
        try:
            import open3d as o3d

            mesh = o3d.geometry.TriangleMesh.create_torus(1.0, 0.3, 60, 30)
            o3d.io.write_triangle_mesh(str(tmp / "torus.off"), mesh)
        except ImportError:
            pass
        b9 = CACHE_SCANS / "b9_training.ply"
        cases = [("stereo stand-in, the example before it measured the noise", before, ["stereo.npy"]),
                 ("stereo stand-in", example, ["stereo.npy"]),
                 ("stereo stand-in with the old choices forced", example, ["stereo.npy", "--voxel", "OLDVOXEL", "--k", "30"]),
                 ("aerial scan b9", example, [str(b9)]),
                 ("table scene with 5,000 NaN rows", example, ["table.npy"]),
                 ("a torus mesh (OFF)", example, ["torus.off"])]
        old_voxel = None
        for title, script, args in cases:
            if not script.exists() or (args[0] == "torus.off" and not (tmp / "torus.off").exists()) \
                    or (args[0] == str(b9) and not b9.exists()):
                continue
            args = [a if a != "OLDVOXEL" else f"{old_voxel:.6g}" for a in args]
            t0 = time.perf_counter()
            out = subprocess.run([sys.executable, str(script)] + args, cwd=tmp, capture_output=True, text=True)
            seconds = time.perf_counter() - t0
            if script == before:
                for line in out.stdout.splitlines():
                    if line.startswith("voxel "):
                        old_voxel = float(line.split()[1].rstrip(":"))
            shown_args = [a if not a.startswith("/") else str(pathlib.Path(a).relative_to(root)) for a in args]
            name = "register_scan.py" if script == example else f"register_scan.py at {BEFORE_NOISE}"
            runs.append({"title": title, "command": f"python {name} " + " ".join(shown_args),
                         "stdout": out.stdout, "stderr": out.stderr, "returncode": out.returncode, "seconds": seconds})
            print(title, f"{seconds:.1f} s", file=sys.stderr)
    L = header("The outputs of examples/register_scan.py shown in the README")
    L += ["stereo.npy = `stereo_table_scan(39, 0.4)` saved with numpy.save; table.npy = the table scene of "
          "400k points with 1 mm noise and 5,000 NaN rows (`table_scene(400_000, default_rng(3))`, as in the "
          "README); torus.off = Open3D's `TriangleMesh.create_torus(1.0, 0.3, 60, 30)`. The times in the "
          "outputs are of this run on a shared machine.", ""]
    for r in runs:
        L += [f"## {r['title']}", "", "```", f"$ {r['command']}", r["stdout"].rstrip()]
        if r["returncode"]:
            L.append(f"(exit {r['returncode']}) {r['stderr'].strip()}")
        L += ["```", ""]
    write("example", L, runs)


def section_facts():
    """Small checks behind single sentences of the README."""
    rows = {}
    L = header("Small checks behind sentences of the README")
    # fast_icp against icp on the quickstart pair.
    import importlib.util
    spec = importlib.util.spec_from_file_location("quickstart", HERE.parent / "examples" / "quickstart.py")
    qs = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(qs)
    rng = np.random.default_rng(7)
    diag = np.sqrt(2.0**2 + 2.0**2 + 0.6**2)
    noise = 0.0005 * diag
    target = qs.scan(rng, 30_000, (-1.0, 1.0), noise)
    sv = np.vstack([qs.scan(rng, 24_000, (-0.6, 1.0), noise),
                    rng.uniform([-1.0, -1.0, -0.6], [1.0, 1.0, 0.6], size=(1_200, 3))])
    r_true = qs.rotation([0.3, 1.0, 0.2], np.deg2rad(15.0))
    t_true = np.array([0.12, -0.05, 0.08])
    source = (sv - t_true) @ r_true
    normals = tarnu.estimate_normals(target, k=30)
    L += ["## The quickstart pair, every method at its defaults", "",
          "| method | rotation error (°) | translation error | iterations | converged | ms |", "|---|---|---|---|---|---|"]
    res = {}
    for m in METHODS:
        t0 = time.perf_counter()
        r = tarnu.register(source, target, method=m, target_normals=normals if "plane" in m else None)
        s = time.perf_counter() - t0
        res[m] = r
        L.append(f"| {m} | {np.degrees(rot_err(r.rotation, r_true)):.3g} | {np.linalg.norm(r.translation - t_true):.2e} | "
                 f"{r.iterations} | {fmt(r.converged)} | {ms(s)} |")
    gap = float(np.abs(res["icp"].transform - res["fast_icp"].transform).max())
    L += ["", f"icp against fast_icp: largest difference of the 4x4 transforms {gap:.2e}; "
          f"iterations {res['icp'].iterations} against {res['fast_icp'].iterations}.", ""]
    rows["icp_fast_gap"] = gap
    # How far apart the centroids of the partially overlapping pairs are, once aligned.
    L += ["## Centroids of partially overlapping pairs", "",
          "Distance between the target's centroid and the truly moved source's centroid (what the "
          "`centroids` start gets wrong even when the rotation is right), over the diagonal:", "",
          "| pair | centroid gap / diag | true translation / diag |", "|---|---|---|"]
    for p in benchmark_pairs():
        gap = np.linalg.norm(p["target"].mean(axis=0) - (p["rotation"] @ p["source"].mean(axis=0) + p["translation"]))
        L.append(f"| {p['name']} | {gap / p['diagonal']:.3f} | {np.linalg.norm(p['translation']) / p['diagonal']:.3f} |")
    L.append("")
    # Energy overflow: residuals scaled.
    L += ["## Energy of the non-robust methods at large coordinates", "",
          "Two 100-point clouds (standard normal) 0.01 apart, both scaled by s; `icp`, identity start.", "",
          "| s | energy | rmse |", "|---|---|---|"]
    g = np.random.default_rng(0)
    a = g.normal(size=(100, 3))
    for s in (1e150, 1e153, 1e154, 1e155, 1e156):
        r = tarnu.register(a * s, (a + 0.01) * s, method="icp", init="identity")
        L.append(f"| {s:g} | {r.energy:.3g} | {r.rmse:.3g} |")
    # One point far off: residual ~ its distance.
    L += ["", "The same clouds at unit scale with one source point moved to (d, 0, 0):", "",
          "| d | energy | rmse |", "|---|---|---|"]
    for d in (1e153, 1e154, 1e155):
        b = a.copy()
        b[0] = (d, 0, 0)
        r = tarnu.register(b, a, method="icp", init="identity", max_iterations=1)
        L.append(f"| {d:g} | {r.energy:.3g} | {r.rmse:.3g} |")
    # init matrices that are not similarities.
    L += ["", "## What `init` does with a matrix that is not a similarity", "",
          "The 3x3 block A of the matrix is split by a singular value decomposition: the rotation is the "
          "nearest rotation, the start scale the mean of the singular values (the smallest counted negative "
          "when A holds a reflection); row 3 is not read. Probe: 100 points registered onto themselves "
          "with `icp`, `max_iterations=1` and `estimate_scale=True`, `scale_bounds=(1e-3, 1e3)`, so the "
          "start scale shows through in one step only roughly; the error column is what raised.", "",
          "| init | raised | scale after one iteration | rotation angle after one iteration (°) |", "|---|---|---|---|"]
    for name, M in (("diag(2, 2, 2, 1)", np.diag([2.0, 2, 2, 1])), ("diag(-1, -1, -1, 1)", np.diag([-1.0, -1, -1, 1])),
                    ("diag(1, 1, -1, 1) (a reflection)", np.diag([1.0, 1, -1, 1])),
                    ("diag(3, 2, -1, 1)", np.diag([3.0, 2, -1, 1])),
                    ("identity with bottom row (5, 5, 5, 7)", np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [5, 5, 5, 7.0]])),
                    ("diag(0, 0, 0, 1)", np.diag([0.0, 0, 0, 1])), ("diag(1, 1, 0, 1)", np.diag([1.0, 1, 0, 1]))):
        try:
            r = tarnu.register(a, a, method="icp", init=M, max_iterations=1, estimate_scale=True, scale_bounds=(1e-3, 1e3))
            L.append(f"| {name} | – | {r.scale:.4g} | {np.degrees(rot_err(r.rotation, np.eye(3))):.3g} |")
        except Exception as e:  # noqa: BLE001
            L.append(f"| {name} | {type(e).__name__}: {e} | – | – |")
    # Messages.
    L += ["", "## Messages", ""]
    for what, call in (
        ("point_to_plane without normals", lambda: tarnu.register(a, a, method="point_to_plane")),
        ("scale_bounds with point_to_plane", lambda: tarnu.register(a, a, method="point_to_plane",
                                                                    target_normals=a, scale_bounds=(0.5, 2))),
        ("estimate_normals of an empty cloud", lambda: tarnu.estimate_normals(np.zeros((0, 3)))),
        ("a (5,) array", lambda: tarnu.register(np.zeros(5), a)),
        ("a (5, 2) array", lambda: tarnu.register(np.zeros((5, 2)), a)),
        ("a NaN row", lambda: tarnu.register(np.vstack([a, [np.nan, 0, 0]]), a)),
        ("tolerance='x'", lambda: tarnu.register(a, a, tolerance="x")),
    ):
        try:
            call()
            L.append(f"- {what}: no error")
        except Exception as e:  # noqa: BLE001
            L.append(f"- {what}: {type(e).__name__}: {e} (notes: {getattr(e, '__notes__', None)})")
    write("facts", L, rows)


def main(argv):
    sections = {"guide": section_guide, "judge": section_judge, "verdicts": section_verdicts, "example": section_example,
                "estimate": section_estimate,
                "stages": section_stages, "anderson": section_anderson,
                "dense": section_dense, "table": section_table, "noise": section_noise, "voxel": section_voxel, "facts": section_facts}
    wanted = argv or ["all"]
    if wanted == ["all"]:
        wanted = list(sections)
    for name in wanted:
        if name not in sections:
            sys.exit(f"unknown section {name}; choose from {', '.join(sections)} or all")
        sections[name]()


if __name__ == "__main__":
    main(sys.argv[1:])
