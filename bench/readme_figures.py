#!/usr/bin/env python3
"""The figures the README quotes, each measured at the settings it names.

    python bench/readme_figures.py guide     # every method from each start, per pair
    python bench/readme_figures.py judge     # which returned statistics tell a right result
    python bench/readme_figures.py stages    # nu stage count against the formula
    python bench/readme_figures.py dense     # accuracy against point density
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

import tarnu  # noqa: E402

RESULTS = HERE / "results"
METHODS = ["icp", "fast_icp", "robust_icp", "point_to_plane", "robust_point_to_plane"]


def rot_err(r_est, r_true) -> float:
    d = np.linalg.norm(r_est - r_true) / (2.0 * np.sqrt(2.0))
    return float(2.0 * np.arcsin(min(1.0, d)))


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
    write("stages", L, rows)


def section_dense():
    """Accuracy of the robust methods against the density of a partially overlapping noisy pair,
    raw and voxel-filtered."""
    rows = []
    for n in (10_000, 40_000, 160_000, 400_000):
        base = scenarios.make_noisy(n, seed=12)
        full = as_dict(base, f"noisy {n}")
        for method in ("robust_point_to_plane", "robust_icp"):
            for init in ("identity", full["near"]):
                row = run(full, method, init)
                row.update(points=n, voxel=0.0)
                rows.append(row)
                print(row["pair"], method, row["init"], f"{row['rot_err']:.2e} {row['seconds']:.2f}s", file=sys.stderr)
        for voxel_rel in (0.005, 0.01):
            v = voxel_rel * base.diagonal
            ds = dict(full)
            ds["source"] = register_scan.voxel_downsample(base.source, v)
            ds["target"] = register_scan.voxel_downsample(base.target, v)
            ds["normals"] = tarnu.estimate_normals(ds["target"], k=30)
            ds["name"] = f"noisy {n}, voxel {voxel_rel:g}"
            for method in ("robust_point_to_plane", "robust_icp"):
                for init in ("identity", full["near"]):
                    row = run(ds, method, init)
                    row.update(points=n, voxel=voxel_rel, kept=len(ds["target"]))
                    rows.append(row)
                    print(row["pair"], method, row["init"], f"{row['rot_err']:.2e} {row['seconds']:.2f}s", file=sys.stderr)
    L = header("Accuracy against point density")
    L += [
        "The noisy pair of bench_peers.py (70 % overlap, noise σ 0.5 % of the diagonal, 20 % outliers, "
        "seed 12) made at several sizes, registered raw and after examples/register_scan.py's "
        "voxel_downsample with a voxel of 0.5 % and 1 % of the diagonal; defaults, from the identity "
        "and from `near` (1° and 0.5 % of the diagonal off).",
        "",
        "| points per cloud | voxel / diag | points after | method | start | rot | trans | ms | iterations | converged |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in rows:
        L.append(f"| {r['points']} | {r['voxel'] or '–'} | {r.get('kept', r['points'])} | {r['method']} | "
                 f"{r['init']} | {fmt(r['rot_err'])} | {fmt(r['trans_err'])} | {ms(r['seconds'])} | "
                 f"{r['iterations']} | {fmt(r['converged'])} |")
    write("dense", L, [{k: v for k, v in r.items() if k != "transform"} for r in rows])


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
    sections = {"guide": section_guide, "judge": section_judge, "stages": section_stages,
                "dense": section_dense, "voxel": section_voxel, "facts": section_facts}
    wanted = argv or ["all"]
    if wanted == ["all"]:
        wanted = list(sections)
    for name in wanted:
        if name not in sections:
            sys.exit(f"unknown section {name}; choose from {', '.join(sections)} or all")
        sections[name]()


if __name__ == "__main__":
    main(sys.argv[1:])
