#!/usr/bin/env python3
"""The figures the README quotes, each measured at the settings it names.

    python bench/readme_figures.py guide     # every method from each start, per pair
    python bench/readme_figures.py judge     # which returned statistics tell a right result
    python bench/readme_figures.py stages    # nu stage count against the formula
    python bench/readme_figures.py anderson  # the cost of anderson_m
    python bench/readme_figures.py dense     # accuracy against point density
    python bench/readme_figures.py table     # a table scene: start, density, statistics
    python bench/readme_figures.py noise     # the table scene with more noise, raw and downsampled
    python bench/readme_figures.py voxel     # the example's voxel filter against Open3D's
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


def run(pair, method, init, **options) -> dict:
    """One registration of the pair; errors against its known motion and every statistic."""
    normals = pair["normals"] if "plane" in method else None
    t0 = time.perf_counter()
    r = tarnu.register(pair["source"], pair["target"], method=method, init=init, target_normals=normals, **options)
    seconds = time.perf_counter() - t0
    diag = pair["diagonal"]
    return {
        "pair": pair["name"], "method": method,
        "init": init if isinstance(init, str) else "near",
        "rot_err": rot_err(r.rotation, pair["rotation"]),
        "trans_err": float(np.linalg.norm(r.translation - pair["translation"]) / diag),
        "seconds": seconds, "iterations": r.iterations, "converged": r.converged,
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


def section_judge():
    """Many runs with right and wrong outcomes: which statistic tells them apart."""
    rows = []
    cases = []
    for i, name in enumerate(sorted(scans())):
        for seed in range(5):
            cases.append(as_dict(scenarios.make_scan_pair(name, scans()[name], seed=20 + i + 100 * seed),
                                 f"{name}/{seed}"))
    for seed in range(3):
        cases.append(as_dict(scenarios.make_noisy(20_000, seed=40 + seed), f"noisy20k/{seed}"))
    for pair in cases:
        spacing = register_scan.median_spacing(pair["target"])
        for method in ("robust_icp", "robust_point_to_plane", "point_to_plane", "icp"):
            for init in ("centroids", "identity"):
                row = run(pair, method, init)
                moved = pair["source"] @ np.array(row["transform"])[:3, :3].T + np.array(row["transform"])[:3, 3]
                row["share1"] = register_scan.overlap_share(moved, pair["target"], spacing)
                row["share3"] = register_scan.overlap_share(moved, pair["target"], 3 * spacing)
                rows.append(row)
                print(f"{row['pair']:16} {method:22} {init:9} rot {row['rot_err']:.2e} trans {row['trans_err']:.2e} "
                      f"ratio {row['inlier_ratio']:.3f} share1 {row['share1']:.2f} conv {row['converged']}",
                      file=sys.stderr)
    right = lambda r: r["rot_err"] < 1e-2 and r["trans_err"] < 1e-2  # noqa: E731
    L = header("Which returned statistics tell a right alignment from a wrong one")
    L += [
        "Pairs: the two real scans cut into 70 %-overlap pairs with five seeds each (the split and the "
        "motion of 10–30° and 10 % of the diagonal change with the seed), and the noisy synthetic pair at "
        "20k points with three seeds. Methods at their defaults, from `centroids` and from `identity`. "
        "Right = rotation error < 1e-2 rad and translation error < 1 % of the diagonal. `share1` / "
        "`share3` = overlap_share of examples/register_scan.py with a cube of 1 / 3 median target "
        "spacings.",
        "",
        "Per pair and method, the two starts side by side: does the start with the larger statistic give "
        "the smaller error?",
        "",
        "| pair | method | start | right | rot | trans | converged | rmse/diag | inlier_rmse/diag | inlier_ratio | share1 | share3 |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['pair']} | {r['method']} | {r['init']} | {fmt(right(r))} | {fmt(r['rot_err'])} | "
                 f"{fmt(r['trans_err'])} | {fmt(r['converged'])} | {fmt(r['rmse'])} | {fmt(r['inlier_rmse'])} | "
                 f"{fmt(r['inlier_ratio'])} | {fmt(r['share1'])} | {fmt(r['share3'])} |")
    # Summary: over the pairs of (pair, method) where exactly one start was right,
    # how often the statistic ranks the right one first.
    L += ["", "Where one start gave a right result and the other a wrong one (same pair, same method), how "
          "often each statistic ranks the right one better (higher inlier_ratio / share, lower rmse / "
          "inlier_rmse / energy; `converged` counts when only the right one converged):", "",
          "| statistic | right one ranked better | of |", "|---|---|---|"]
    groups: dict = {}
    for r in rows:
        groups.setdefault((r["pair"], r["method"]), []).append(r)
    mixed = [g for g in groups.values() if len(g) == 2 and right(g[0]) != right(g[1])]
    for stat, better in (("inlier_ratio", max), ("share1", max), ("share3", max), ("rmse", min),
                         ("inlier_rmse", min), ("energy", min)):
        wins = sum(1 for g in mixed if better(g, key=lambda r: r[stat]) is next(x for x in g if right(x))
                   and g[0][stat] != g[1][stat])
        L.append(f"| {stat} | {wins} | {len(mixed)} |")
    conv_only = sum(1 for g in mixed if next(x for x in g if right(x))["converged"]
                    and not next(x for x in g if not right(x))["converged"])
    L.append(f"| converged | {conv_only} | {len(mixed)} |")
    wrong_conv = sum(1 for r in rows if not right(r) and r["converged"])
    wrong = sum(1 for r in rows if not right(r))
    L += ["", f"Wrong results: {wrong} of {len(rows)} runs; of them {wrong_conv} report converged=True."]
    write("judge", L, [{k: v for k, v in r.items() if k != "transform"} for r in rows])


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
                row = run(pair, method, "identity")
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
        "| target points | voxel / diag | points registered | spacing / diag | method | rot | trans | ms | iterations | converged | inlier_ratio |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['points']} | {r['voxel'] or '–'} | {r['kept']} | {r['spacing']:.1e} | {r['method']} | "
                 f"{fmt(r['rot_err'])} | {fmt(r['trans_err'])} | {ms(r['seconds'])} | "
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
    rng = np.random.default_rng(seed)
    a, b = table_scene(n, rng), table_scene(n, rng)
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
    p = scenarios.Pair(f"table/{seed}", "", np.ascontiguousarray(a), np.ascontiguousarray(b), rotation,
                       translation, diag, 0.7, 0.0, noise / diag)
    return as_dict(p)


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
            row = run(pair, "robust_point_to_plane", "identity")
            t = np.array(row["transform"])
            found = full["source"] @ t[:3, :3].T + t[:3, 3]
            row.update(noise_mm=1000 * noise, voxel=voxel, kept=len(pair["target"]),
                       spacing_mm=1000 * register_scan.median_spacing(pair["target"]),
                       gap_mm=1000 * float(np.median(np.linalg.norm(found - truth, axis=1))))
            row["k"] = 30
            rows.append(row)
            print(noise, voxel, f"gap {row['gap_mm']:.2f} mm {row['seconds']:.2f}s", file=sys.stderr)
        # Full resolution again with normals fitted over more neighbours, and with a larger nu floor.
        for k, nu_end_k in ((100, None), (300, None), (30, 2.0)):
            pair = dict(full)
            pair["normals"] = tarnu.estimate_normals(full["target"], k=k)
            row = run(pair, "robust_point_to_plane", "identity", nu_end_k=nu_end_k)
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
        "registered target, k = 30 unless the k column says otherwise. gap = median distance between where the found and the true motion put the "
        "source's points.",
        "",
        "| noise σ mm | voxel (m) | points registered | normals k | nu_end_k | spacing mm | gap mm | rot | ms | iterations | converged | inlier_ratio |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['noise_mm']:g} | {r['voxel'] or '–'} | {r['kept']} | {r['k']} | {r.get('nu_end_k') or 'default'} | "
                 f"{r['spacing_mm']:.2g} | {r['gap_mm']:.3g} | "
                 f"{fmt(r['rot_err'])} | {ms(r['seconds'])} | {r['iterations']} | {fmt(r['converged'])} | "
                 f"{fmt(r['inlier_ratio'])} |")
    write("noise", L, [{k: v for k, v in r.items() if k != "transform"} for r in rows])


def section_voxel():
    """examples/register_scan.py's voxel_downsample against Open3D's voxel_down_sample."""
    import open3d as o3d

    rng = np.random.default_rng(1)
    clouds = {"surface 400k": scenarios.sample_surface(400_000, rng) * 1.0}
    if "scan-b9" in scans():
        b9 = scans()["scan-b9"] - scans()["scan-b9"].mean(axis=0)
        # b9 repeated with small offsets: a 400k-point cloud of a real scan's layout.
        reps = int(np.ceil(400_000 / len(b9)))
        clouds["b9 x18, 400k"] = np.vstack([b9 + rng.normal(scale=0.05, size=b9.shape) for _ in range(reps)])[:400_000]
    rows = []
    for name, pts in clouds.items():
        diag = scenarios.bbox_diagonal(pts)
        pc = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(pts))
        for rel in (0.002, 0.01):
            v = rel * diag
            t_np, t_o3d = [], []
            for _ in range(7):
                t0 = time.perf_counter()
                ours = register_scan.voxel_downsample(pts, v)
                t_np.append(time.perf_counter() - t0)
                t0 = time.perf_counter()
                theirs = pc.voxel_down_sample(v)
                t_o3d.append(time.perf_counter() - t0)
            rows.append({"cloud": name, "points": len(pts), "voxel_rel": rel, "numpy_ms": 1000 * np.median(t_np),
                         "open3d_ms": 1000 * np.median(t_o3d), "numpy_kept": len(ours),
                         "open3d_kept": len(theirs.points)})
    L = header("The example's NumPy voxel filter beside Open3D's")
    L += [
        "register_scan.voxel_downsample(points, v) against open3d PointCloud.voxel_down_sample(v) (the "
        "PointCloud made before the timer), median of 7 calls each, interleaved. Clouds: 400k points of "
        "the benchmark's smooth surface, and the b9 scan repeated with 5 cm noise to 400k points.",
        "",
        "| cloud | points | voxel / diag | NumPy ms | Open3D ms | NumPy / Open3D | kept (NumPy / Open3D) |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['cloud']} | {r['points']} | {r['voxel_rel']} | {r['numpy_ms']:.1f} | {r['open3d_ms']:.1f} | "
                 f"{r['numpy_ms'] / r['open3d_ms']:.2f} | {r['numpy_kept']} / {r['open3d_kept']} |")
    write("voxel", L, rows)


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
    sections = {"guide": section_guide, "judge": section_judge, "stages": section_stages, "anderson": section_anderson,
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
