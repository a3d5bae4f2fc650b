#!/usr/bin/env python3
"""tarnu beside Open3D and small_gicp: speed and accuracy on pairs with a known motion.

    python bench/bench_peers.py             # full run (100k, 100k noisy, 1M, real scans, views)
    python bench/bench_peers.py --quick     # small sizes, a minute or two
    python bench/bench_peers.py --threads 1,4,8
    python bench/bench_peers.py --scenarios views --libs tarnu,open3d --stem peers-views

The ``views`` pairs are real scans cut into two partly overlapping views
(scenarios.make_view_pair); their per-iteration runs follow the protocol of
an exact comparison: 30 iterations from the identity with nothing stopping
early (tarnu: tolerance 0 and max_line_search 0; Open3D: zero relative
criteria and no distance cap), so that both find the exact nearest target
point for every source point in every iteration.

The peers come with ``pip install .[bench]``; without them tarnu is measured
alone. Each (library, scenario, thread count) runs in a fresh subprocess: the
worker pool of tarnu reads TARNU_NUM_THREADS once per process, Open3D runs on
oneTBB, limited once per process with open3d.utility.set_max_threads (it
ignores OMP_NUM_THREADS), and small_gicp takes num_threads per call beside
OMP_NUM_THREADS for its OpenMP loops. The Markdown table goes to stdout and to
``bench/results/peers.md``, the raw numbers to ``peers.json`` and a bar chart
to ``peers.png``.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import scenarios  # noqa: E402

RESULTS = HERE / "results"
PAIRS = scenarios.CACHE / "pairs"

# A correspondence distance no pair comes near: tarnu has no cap, so on the
# clean pairs the peers get none either.
NO_CAP = 1e9
# On the pairs with outliers or partial overlap the peers are also run the way
# they are meant to be used there, with a cap, as a share of the diagonal.
CAP_SHARE = 0.05

LIBS = ("tarnu", "open3d", "small_gicp")
PEER_MODULES = {"open3d": "open3d", "small_gicp": "small_gicp"}

# Methods of each library, and which of them face each other in the ratios.
METHODS = {
    "tarnu": ["icp", "fast_icp", "robust_icp", "point_to_plane", "robust_point_to_plane"],
    "open3d": ["point_to_point", "point_to_plane", "generalized_icp"],
    "small_gicp": ["ICP", "PLANE_ICP", "GICP"],
}
PAIRINGS = [
    ("point-to-point", {"tarnu": "icp", "open3d": "point_to_point", "small_gicp": "ICP"}),
    ("point-to-plane", {"tarnu": "point_to_plane", "open3d": "point_to_plane", "small_gicp": "PLANE_ICP"}),
    # What each library does when called without a method.
    ("default method", {"tarnu": "robust_icp", "open3d": "point_to_point", "small_gicp": "GICP"}),
]


# --------------------------------------------------------------------------
# Worker side: runs in a subprocess with the thread setting in its environment.
# --------------------------------------------------------------------------


def rotation_error(r_est: np.ndarray, r_true: np.ndarray) -> float:
    """Angle of r_est · r_trueᵀ in radians, accurate for tiny angles:
    ‖R₁ − R₂‖_F = 2√2 · sin(θ/2)."""
    d = np.linalg.norm(r_est - r_true) / (2.0 * np.sqrt(2.0))
    return float(2.0 * np.arcsin(min(1.0, d)))


CPU_TIMES: list[float] = []  # process CPU seconds of every timed call, in order


def _timed(fn, repeat: int):
    """Wall times of `repeat` calls, and the result of the last. The process
    CPU time of each call goes to CPU_TIMES: CPU / wall tells how many
    threads really ran."""
    times, out = [], None
    for _ in range(repeat):
        c0 = time.process_time()
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
        CPU_TIMES.append(time.process_time() - c0)
    return times, out


def _cpu_ratio(times, first_cpu_index):
    cpu = sum(CPU_TIMES[first_cpu_index:])
    wall = sum(times)
    return cpu / wall if wall > 0 else None


class TarnuRunner:
    name = "tarnu"

    def __init__(self, threads: int):
        import tarnu

        self.tarnu = tarnu
        self.version = tarnu.__version__
        self.threads = threads

    def warm_up(self, src, tgt, nrm):
        # Starts the worker pool so that no timed call pays for it.
        for m in METHODS["tarnu"]:
            kw = {"target_normals": nrm} if "plane" in m else {}
            self.tarnu.register(src, tgt, method=m, init="identity", max_iterations=2, **kw)
        self.tarnu.estimate_normals(tgt, k=30)

    def normals(self, pts):
        return self.tarnu.estimate_normals(pts, k=30)

    def register(self, method, src, tgt, nrm, fixed, cap):
        del cap  # tarnu has no correspondence-distance cap
        kw = {"init": "identity" if np.array_equal(self.init, np.eye(4)) else self.init}
        if "plane" in method:
            kw["target_normals"] = nrm
        if fixed is not None:
            kw["tolerance"] = 0.0
            kw["max_iterations"] = fixed
            kw.update(self.fixed_options)
        res = self.tarnu.register(src, tgt, method=method, **kw)
        return res.rotation, res.translation, int(res.iterations), bool(res.converged)


class Open3DRunner:
    name = "open3d"

    def __init__(self, threads: int):
        import open3d as o3d

        self.o3d = o3d
        self.version = o3d.__version__
        self.threads = threads
        self.reg = o3d.pipelines.registration
        # Open3D runs its loops on oneTBB, which ignores OMP_NUM_THREADS;
        # this is its own limit.
        if hasattr(o3d.utility, "set_max_threads"):
            o3d.utility.set_max_threads(threads)

    def _cloud(self, pts, nrm=None):
        pc = self.o3d.geometry.PointCloud(self.o3d.utility.Vector3dVector(pts))
        if nrm is not None:
            pc.normals = self.o3d.utility.Vector3dVector(nrm)
        return pc

    def prepare(self, src, tgt, nrm):
        self.src_pc = self._cloud(src)
        self.tgt_pc = self._cloud(tgt, nrm)
        # Generalized ICP gets clouds without normals and estimates its own
        # covariances inside the call.
        self.src_plain = self._cloud(src)
        self.tgt_plain = self._cloud(tgt)

    def warm_up(self, src, tgt, nrm):
        self.prepare(src, tgt, nrm)
        for m in METHODS["open3d"]:
            self.register(m, src, tgt, nrm, 2, NO_CAP)
        self.normals_setup(tgt)
        self.normals(tgt)

    def normals(self, pts):
        pc = self.tgt_plain_for_normals
        pc.estimate_normals(self.o3d.geometry.KDTreeSearchParamKNN(30))
        return np.asarray(pc.normals)

    def normals_setup(self, pts):
        # A fresh cloud without normals; the NumPy conversion is not timed.
        self.tgt_plain_for_normals = self._cloud(pts)

    def register(self, method, src, tgt, nrm, fixed, cap):
        reg = self.reg
        crit = (
            reg.ICPConvergenceCriteria(relative_fitness=0.0, relative_rmse=0.0, max_iteration=fixed)
            if fixed is not None
            else reg.ICPConvergenceCriteria()
        )
        init = self.init
        if method == "point_to_point":
            res = reg.registration_icp(
                self.src_pc, self.tgt_pc, cap, init, reg.TransformationEstimationPointToPoint(), crit
            )
        elif method == "point_to_plane":
            res = reg.registration_icp(
                self.src_pc, self.tgt_pc, cap, init, reg.TransformationEstimationPointToPlane(), crit
            )
        else:
            res = reg.registration_generalized_icp(
                self.src_plain, self.tgt_plain, cap, init,
                reg.TransformationEstimationForGeneralizedICP(), crit,
            )
        t = np.asarray(res.transformation)
        # Open3D reports no iteration count; with the convergence tests
        # disabled it runs exactly `fixed` iterations.
        return t[:3, :3].copy(), t[:3, 3].copy(), fixed, None


class SmallGicpRunner:
    name = "small_gicp"

    def __init__(self, threads: int):
        import small_gicp

        self.sg = small_gicp
        self.version = getattr(small_gicp, "__version__", None) or _dist_version("small_gicp")
        self.threads = threads

    def prepare(self, src, tgt, nrm):
        del nrm  # small_gicp takes no normals from outside; it estimates its own (k = 30)
        sg, t = self.sg, self.threads
        self.src_pc = sg.PointCloud(src)
        self.tgt_pc = sg.PointCloud(tgt)
        self.tgt_plane = sg.PointCloud(tgt)
        sg.estimate_normals(self.tgt_plane, sg.KdTree(self.tgt_plane, t), 30, t)

    def warm_up(self, src, tgt, nrm):
        self.prepare(src, tgt, nrm)
        for m in METHODS["small_gicp"]:
            self.register(m, src, tgt, nrm, 2, NO_CAP)
        self.normals_setup(tgt)
        self.normals(tgt)

    def normals_setup(self, pts):
        self.normals_pc = self.sg.PointCloud(pts)

    def normals(self, pts):
        # No tree passed: small_gicp builds one inside, as the others do.
        self.sg.estimate_normals(self.normals_pc, None, 30, self.threads)
        return self.normals_pc.normals()[:, :3]

    def register(self, method, src, tgt, nrm, fixed, cap):
        sg, t = self.sg, self.threads
        kw = {}
        if fixed is not None:
            kw = {"max_iterations": fixed, "rotation_epsilon": 0.0, "translation_epsilon": 0.0}
        if method == "PLANE_ICP":
            target, source = self.tgt_plane, self.src_pc
        elif method == "GICP":
            # Covariances (small_gicp's default 20 neighbours) are part of
            # the method's per-call work and are timed.
            target, source = sg.PointCloud(tgt), sg.PointCloud(src)
        else:
            target, source = self.tgt_pc, self.src_pc
        tree = sg.KdTree(target, t)
        if method == "GICP":
            sg.estimate_covariances(target, tree, 20, t)
            sg.estimate_covariances(source, sg.KdTree(source, t), 20, t)
        res = sg.align(
            target, source, tree, self.init, registration_type=method,
            max_correspondence_distance=cap, num_threads=t, **kw,
        )
        m = np.asarray(res.T_target_source)
        # small_gicp reports the index of its last iteration: one less than
        # the number of iterations it ran.
        return m[:3, :3].copy(), m[:3, 3].copy(), int(res.iterations) + 1, bool(res.converged)


def _dist_version(name):
    try:
        from importlib.metadata import version

        return version(name)
    except Exception:  # noqa: BLE001
        return None


def worker(job: dict) -> dict:
    lib, threads = job["lib"], job["threads"]
    data = np.load(job["pair"])
    src, tgt, nrm = data["source"], data["target"], data["target_normals"]
    r_true, t_true, diag = data["rotation"], data["translation"], float(data["diagonal"])
    init = np.asarray(data["init"], dtype=np.float64)
    runner = {"tarnu": TarnuRunner, "open3d": Open3DRunner, "small_gicp": SmallGicpRunner}[lib](threads)

    # Warm-up on a small slice: thread teams and lazy tables get created.
    ws = slice(0, min(len(src), 3000))
    runner.init = np.eye(4)
    runner.warm_up(np.ascontiguousarray(src[ws]), np.ascontiguousarray(tgt[ws]), np.ascontiguousarray(nrm[ws]))
    runner.init = init
    # Options of tarnu's fixed-count runs on this pair (the view pairs: no line search).
    runner.fixed_options = job.get("tarnu_fixed_options", {})
    if hasattr(runner, "prepare"):
        runner.prepare(src, tgt, nrm)

    out = {"lib": lib, "threads": threads, "version": runner.version, "records": []}
    repeat = job["repeat"]

    if job.get("normals", True):
        nrep = job["normals_repeat"]
        c_idx = len(CPU_TIMES)
        if hasattr(runner, "normals_setup"):
            times = []
            for _ in range(nrep):
                runner.normals_setup(tgt)
                tt, n_est = _timed(lambda: runner.normals(tgt), 1)
                times += tt
        else:
            times, n_est = _timed(lambda: runner.normals(tgt), nrep)
        n_est = np.asarray(n_est)
        agree = np.abs(np.sum(n_est * nrm, axis=1))
        out["records"].append({
            "task": "normals", "method": "estimate_normals", "times": times,
            "cpu_ratio": _cpu_ratio(times, c_idx),
            "normals_agree_median": float(np.median(agree)),
        })

    for mode in job["modes"]:
        for method in job["methods"][mode]:
            caps = [NO_CAP]
            if mode == "converge" and lib != "tarnu" and job["capped"]:
                caps.append(CAP_SHARE * diag)
            for cap in caps:
                if mode == "fixed":
                    robust = lib == "tarnu" and method.startswith("robust")
                    fixed = job["fixed_robust"] if robust else job["fixed"]
                else:
                    fixed = None
                c_idx = len(CPU_TIMES)
                times, res = _timed(lambda: runner.register(method, src, tgt, nrm, fixed, cap), repeat)
                rot, trans, iters, conv = res
                out["records"].append({
                    "task": mode, "method": method, "times": times,
                    "cpu_ratio": _cpu_ratio(times, c_idx),
                    "capped": cap != NO_CAP, "cap": None if cap == NO_CAP else CAP_SHARE,
                    "max_iterations": fixed, "iterations": iters, "converged": conv,
                    "rot_err": rotation_error(np.asarray(rot), r_true),
                    "trans_err": float(np.linalg.norm(np.asarray(trans) - t_true) / diag),
                })
    return out


# --------------------------------------------------------------------------
# Parent side
# --------------------------------------------------------------------------


def peer_status() -> dict[str, str | None]:
    """None for a usable peer, else the reason it is left out. Each is
    imported in a subprocess, so a broken install cannot take this run down."""
    status = {}
    for lib, mod in PEER_MODULES.items():
        proc = subprocess.run([sys.executable, "-c", f"import {mod}"], capture_output=True, text=True)
        if proc.returncode != 0:
            last = (proc.stderr.strip().splitlines() or ["import failed"])[-1]
            if last.startswith("ModuleNotFoundError") and repr(mod) in last:
                status[lib] = "not installed (pip install .[bench])"
            else:
                status[lib] = f"import failed: {last}"
        else:
            status[lib] = None
    return status


def build_pairs(args, log) -> list[dict]:
    """Makes (or reuses) the scenario files and returns their descriptions."""
    import tarnu

    PAIRS.mkdir(parents=True, exist_ok=True)
    if args.quick:
        sizes = {"clean": 20_000, "noisy": 20_000, "large": 100_000}
    else:
        sizes = {"clean": 100_000, "noisy": 100_000, "large": 1_000_000}
    plan = []
    wanted = set(args.scenarios.split(","))
    if "clean" in wanted:
        plan.append(("clean", 11, lambda: scenarios.make_clean(sizes["clean"], seed=11)))
    if "noisy" in wanted:
        plan.append(("noisy", 12, lambda: scenarios.make_noisy(sizes["noisy"], seed=12)))
    if "large" in wanted:
        plan.append(("large", 13, lambda: scenarios.make_clean(sizes["large"], seed=13, name="large", near=True)))
    scan_points = {}
    if "scans" in wanted or "views" in wanted:
        scan_points = scenarios.fetch_real_scans(log=log)
    if "scans" in wanted:
        halves = [name for name in sorted(scan_points) if name in scenarios.HALVES_SCANS]
        for i, name in enumerate(halves):
            plan.append((name, 20 + i, lambda name=name, i=i: scenarios.make_scan_pair(name, scan_points[name], seed=20 + i)))
    if "views" in wanted:
        # The seeds of bench_search.py's pairs, so that both measure the same points.
        for i, name in enumerate(sorted(scan_points)):
            view = name.replace("scan-", "view-")
            plan.append((view, 40 + i, lambda name=name, i=i: scenarios.make_view_pair(name, scan_points[name], seed=40 + i)))
    pairs = []
    for name, seed, make in plan:
        size = sizes.get(name, "scan")
        stem = PAIRS / f"{name}-{size}-seed{seed}-v{scenarios.VERSION}"
        path, info_path = stem.with_suffix(".npz"), stem.with_suffix(".json")
        if path.exists() and info_path.exists():
            # Same name, size, seed and generator version: the same points.
            info = json.loads(info_path.read_text())
        else:
            pair = make()
            # The normals given to tarnu's and Open3D's point-to-plane methods
            # (small_gicp estimates its own): tarnu's, k = 30, of the target.
            normals = tarnu.estimate_normals(pair.target, k=30)
            np.savez(
                path, source=pair.source, target=pair.target, target_normals=normals,
                rotation=pair.rotation, translation=pair.translation, diagonal=pair.diagonal,
                init=pair.init,
            )
            info = {
                "name": name, "path": str(path), "description": pair.description,
                "n_source": len(pair.source), "n_target": len(pair.target),
                "rotation_deg": float(np.rad2deg(rotation_error(pair.rotation, np.eye(3)))),
                "translation_rel": float(np.linalg.norm(pair.translation) / pair.diagonal),
                "start": "identity" if np.array_equal(pair.init, np.eye(4)) else "near",
                "capped": pair.overlap < 1.0 or pair.outliers > 0.0,
                "large": name == "large",
                "views": name.startswith("view-"),
            }
            info_path.write_text(json.dumps(info, indent=1) + "\n")
        pairs.append(info)
        log(f"scenario {name}: {info['description']}; motion {info['rotation_deg']:.1f} deg, "
            f"{info['translation_rel'] * 100:.0f} % of the diagonal")
    return pairs


def run_worker(job: dict, threads: int) -> dict:
    env = dict(os.environ)
    env["TARNU_NUM_THREADS"] = str(threads)
    env["OMP_NUM_THREADS"] = str(threads)
    proc = subprocess.run(
        [sys.executable, __file__, "--worker", json.dumps(job)],
        env=env, capture_output=True, text=True,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"worker {job['lib']} / {job['pair']} / {threads} threads failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def med(xs):
    return statistics.median(xs) if xs else float("nan")


def fmt_ms(s):
    if s is None or s != s:
        return "–"
    ms = s * 1e3
    return f"{ms:.0f}" if ms >= 100 else f"{ms:.1f}" if ms >= 10 else f"{ms:.2f}"


def fmt_ratio(a, b):
    if a is None or b is None or not b or a != a or b != b:
        return "–"
    return f"{a / b:.2f}"


def fmt_cpu(rec):
    return "–" if rec is None or rec.get("cpu_ratio") is None else f"{rec['cpu_ratio']:.1f}"


def fmt_err(x):
    return "–" if x is None else f"{x:.1e}"


def index_results(results):
    """(scenario, lib, threads, task, method, capped) -> record"""
    idx = {}
    for r in results:
        for rec in r["records"]:
            idx[(r["scenario"], r["lib"], r["threads"], rec["task"], rec["method"], rec.get("capped", False))] = rec
    return idx


def per_iter(rec):
    if rec is None or not rec.get("iterations"):
        return None
    return med(rec["times"]) / rec["iterations"]


def render(meta, pairs, results, libs, threads_list) -> str:
    idx = index_results(results)
    peers = [l for l in libs if l != "tarnu"]
    L = []
    L.append("# tarnu beside Open3D and small_gicp")
    L.append("")
    L.append(f"Run {meta['date']} on {meta['machine']}; Python {meta['python']}; "
             + ", ".join(f"{k} {v}" for k, v in meta["versions"].items() if v) + ".")
    L.append(f"Threads: {', '.join(map(str, threads_list))}; each registration figure is the median of "
             f"{meta['repeat']} timed call(s), each estimate_normals figure of {max(3, meta['repeat'])} "
             f"({meta['repeat_large']} on the large pair); "
             f"load average before / after: {meta['load_before']} / {meta['load_after']}; "
             f"wall time {meta['wall_s']:.0f} s{' (--quick sizes)' if meta['quick'] else ''}.")
    for lib, why in meta["skipped"].items():
        L.append(f"{lib} left out: {why}.")
    L.append("")
    if any(p["large"] for p in pairs) and not meta["thorough"]:
        L.append("On the large pair only the point-to-point and point-to-plane methods are run with a "
                 "fixed iteration count, and the convergence runs (those two and each library's default method) "
                 f"only at {max(threads_list)} threads; `--thorough` runs everything there.")
    L.append("")
    L.append("Scenarios (fixed seeds; target = R · source + t; every library starts from the identity "
             "unless a pair says otherwise):")
    L.append("")
    for p in pairs:
        L.append(f"- `{p['name']}`: {p['description']}; motion {p['rotation_deg']:.1f}°, "
                 f"translation {p['translation_rel'] * 100:.0f} % of the bounding-box diagonal.")
    L.append("")

    # --- ms per iteration ---------------------------------------------------
    L.append("## Milliseconds per iteration (fixed iteration count, convergence tests off)")
    L.append("")
    L.append(f"{meta['fixed']} iterations ({meta['fixed_large']} on the large pair, "
             f"{meta.get('fixed_views', 30)} on the view pairs; tarnu's robust methods: "
             f"{meta['fixed_robust']} per ν stage), tolerance 0 / "
             "relative_fitness = relative_rmse = 0 / rotation_epsilon = translation_epsilon = 0; "
             "on the view pairs tarnu also runs with max_line_search = 0, so that every iteration is one "
             "correspondence pass and one step, as the peers' are; "
             "time of the whole call divided by the iterations it ran (nothing subtracted). "
             "No correspondence-distance cap for the peers on any pair.")
    L.append("")
    head = "| pair | methods (tarnu / Open3D / small_gicp) | threads | tarnu | " + " | ".join(peers) + " | " + " | ".join(f"tarnu/{p}" for p in peers) + " |"
    L.append(head)
    L.append("|" + "---|" * (4 + 2 * len(peers)))
    for p in pairs:
        for label, names in PAIRINGS[:2]:
            for T in threads_list:
                tv = per_iter(idx.get((p["name"], "tarnu", T, "fixed", names["tarnu"], False)))
                pv = [per_iter(idx.get((p["name"], q, T, "fixed", names[q], False))) for q in peers]
                L.append(f"| {p['name']} | {label}: {' / '.join(names[l] for l in ['tarnu'] + peers)} | {T} | {fmt_ms(tv)} | "
                         + " | ".join(fmt_ms(v) for v in pv) + " | "
                         + " | ".join(fmt_ratio(tv, v) for v in pv) + " |")
    L.append("")
    L.append("All methods, ms per iteration (`cpu/wall` = process CPU time over wall time of the call: "
             "how many threads really worked):")
    L.append("")
    L.append("| pair | library | method | " + " | ".join(f"{T} thr" for T in threads_list) + " | iterations | "
             + " | ".join(f"cpu/wall {T} thr" for T in threads_list) + " |")
    L.append("|" + "---|" * (4 + 2 * len(threads_list)))
    for p in pairs:
        for lib in libs:
            for m in METHODS[lib]:
                recs = [idx.get((p["name"], lib, T, "fixed", m, False)) for T in threads_list]
                if not any(recs):
                    continue
                it = next((r["iterations"] for r in recs if r), None)
                L.append(f"| {p['name']} | {lib} | {m} | " + " | ".join(fmt_ms(per_iter(r)) for r in recs) + f" | {it} | "
                         + " | ".join(fmt_cpu(r) for r in recs) + " |")
    L.append("")

    # --- time to converge ---------------------------------------------------
    L.append("## Time to converge and accuracy (each library's own defaults)")
    L.append("")
    L.append("tarnu: defaults of each method (100 iterations, 10 per ν stage for robust_point_to_plane; tolerance 1e-5); "
             "Open3D: ICPConvergenceCriteria() (30 iterations, 1e-6 / 1e-6); small_gicp: align's defaults "
             "(20 iterations, rotation_epsilon 0.1°, translation_epsilon 1e-3). Errors: rotation in rad, "
             "translation relative to the diagonal; taken from the run at the first thread count that ran it. "
             f"`cap` = the peers' max_correspondence_distance as a share of the diagonal (none = {NO_CAP:g}). "
             "Open3D reports no iteration count.")
    L.append("")
    L.append("| pair | library | method | cap | " + " | ".join(f"ms, {T} thr" for T in threads_list)
             + " | iterations | converged | rot err | trans err | cpu/wall |")
    L.append("|" + "---|" * (9 + len(threads_list)))
    for p in pairs:
        for lib in libs:
            caps = [None] + ([CAP_SHARE] if lib != "tarnu" and p["capped"] else [])
            for m in METHODS[lib]:
                for cap in caps:
                    recs = [idx.get((p["name"], lib, T, "converge", m, cap is not None)) for T in threads_list]
                    first = next((r for r in recs if r), None)
                    if first is None:
                        continue
                    conv = first["converged"]
                    L.append(
                        f"| {p['name']} | {lib} | {m} | {'none' if cap is None else f'{cap:g}'} | "
                        + " | ".join(fmt_ms(med(r["times"]) if r else None) for r in recs)
                        + f" | {first['iterations'] if lib != 'open3d' else '–'} | "
                        + f"{'–' if conv is None else ('yes' if conv else 'no')} | "
                        + f"{fmt_err(first['rot_err'])} | {fmt_err(first['trans_err'])} | "
                        + " / ".join(fmt_cpu(r) for r in recs) + " |"
                    )
    L.append("")
    L.append("Ratios tarnu / peer of the time to converge (uncapped peers):")
    L.append("")
    L.append("| pair | methods | threads | " + " | ".join(f"tarnu/{p}" for p in peers) + " |")
    L.append("|" + "---|" * (3 + len(peers)))
    for p in pairs:
        for label, names in PAIRINGS:
            for T in threads_list:
                tr = idx.get((p["name"], "tarnu", T, "converge", names["tarnu"], False))
                tv = med(tr["times"]) if tr else None
                cells = []
                for q in peers:
                    r = idx.get((p["name"], q, T, "converge", names[q], False))
                    cells.append(fmt_ratio(tv, med(r["times"]) if r else None))
                L.append(f"| {p['name']} | {label}: {' / '.join(names[l] for l in ['tarnu'] + peers)} | {T} | " + " | ".join(cells) + " |")
    L.append("")

    # --- normals ------------------------------------------------------------
    L.append("## estimate_normals, k = 30 (ms)")
    L.append("")
    L.append("tarnu.estimate_normals(points, k=30); Open3D PointCloud.estimate_normals(KDTreeSearchParamKNN(30)); "
             "small_gicp.estimate_normals(cloud, None, num_neighbors=30). Each builds its k-d tree inside the "
             "timed call; the conversion of the NumPy array into the peers' cloud types is not timed "
             "(tarnu's copy of the array is). `agree` = median |n · n_tarnu| over the points.")
    L.append("")
    L.append("| pair | points | threads | tarnu | " + " | ".join(peers) + " | "
             + " | ".join(f"tarnu/{p}" for p in peers) + " | " + " | ".join(f"agree {p}" for p in peers)
             + " | cpu/wall " + " / ".join(libs) + " |")
    L.append("|" + "---|" * (5 + 3 * len(peers)))
    for p in pairs:
        for T in threads_list:
            tr = idx.get((p["name"], "tarnu", T, "normals", "estimate_normals", False))
            tv = med(tr["times"]) if tr else None
            prs = [idx.get((p["name"], q, T, "normals", "estimate_normals", False)) for q in peers]
            pv = [med(r["times"]) if r else None for r in prs]
            L.append(f"| {p['name']} | {p['n_target']} | {T} | {fmt_ms(tv)} | " + " | ".join(fmt_ms(v) for v in pv) + " | "
                     + " | ".join(fmt_ratio(tv, v) for v in pv) + " | "
                     + " | ".join(f"{r['normals_agree_median']:.4f}" if r else "–" for r in prs)
                     + " | " + " / ".join(fmt_cpu(r) for r in [tr] + prs) + " |")
    L.append("")
    L.append("## What each timing includes")
    L.append("")
    L.append("- tarnu `register`: the copy of the NumPy arrays, normalisation of both clouds, the k-d tree over the "
             "target, the iterations and the result statistics (everything of the call).")
    L.append("- Open3D `registration_icp` / `registration_generalized_icp`: the call, which takes no tree and so builds "
             "its k-d tree of the target inside; generalized ICP also estimates its covariances inside. The "
             "PointCloud objects (and the target normals) are made from NumPy before the timer starts.")
    L.append("- small_gicp: `KdTree(target)` + `align(target, source, tree, ...)`; for GICP also both clouds' "
             "`estimate_covariances` (20 neighbours) and the source tree they need. PointCloud objects are made "
             "before the timer starts. PLANE_ICP uses small_gicp's own normals (k = 30, estimated before the "
             "timer starts): its PointCloud takes no normals from outside. Iterations = its reported "
             "`iterations` + 1 (it reports the index of the last iteration).")
    L.append("- Point-to-plane normals for tarnu and Open3D: the same array, tarnu's estimate_normals(target, k=30).")
    L.append("- Thread settings, one subprocess per library, pair and thread count: TARNU_NUM_THREADS for tarnu; "
             "open3d.utility.set_max_threads for Open3D (its oneTBB ignores OMP_NUM_THREADS); small_gicp's "
             "num_threads argument and OMP_NUM_THREADS; all equal to the thread count of the row. The cpu/wall "
             "columns check it.")
    L.append("")
    return "\n".join(L)


def plot(pairs, results, libs, threads_list, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    idx = index_results(results)
    colors = {"tarnu": "#1f77b4", "open3d": "#ff7f0e", "small_gicp": "#2ca02c"}
    panels = [
        ("ms per iteration (fixed count)", "fixed", PAIRINGS[:2]),
        ("ms to converge (defaults, no cap)", "converge", PAIRINGS),
        ("estimate_normals k=30, ms", "normals", None),
    ]
    fig, axes = plt.subplots(len(threads_list), len(panels), figsize=(6 * len(panels), 3.6 * len(threads_list)),
                             squeeze=False)
    for row, T in enumerate(threads_list):
        for col, (title, task, pairings) in enumerate(panels):
            ax = axes[row][col]
            groups = []
            if pairings is None:
                for p in pairs:
                    groups.append((p["name"], {l: idx.get((p["name"], l, T, "normals", "estimate_normals", False)) for l in libs}))
            else:
                for p in pairs:
                    for label, names in pairings:
                        short = {"point-to-point": "p2p", "point-to-plane": "p2l", "default method": "dflt"}[label]
                        groups.append((f"{p['name']}\n{short}",
                                       {l: idx.get((p["name"], l, T, task, names[l], False)) for l in libs}))
            width = 0.8 / len(libs)
            drawn = False
            for j, lib in enumerate(libs):
                xs, ys = [], []
                for gi, (_, recs) in enumerate(groups):
                    rec = recs.get(lib)
                    if rec is None:
                        continue
                    v = per_iter(rec) if task == "fixed" else med(rec["times"])
                    if v:
                        xs.append(gi + (j - (len(libs) - 1) / 2) * width)
                        ys.append(v * 1e3)
                ax.bar(xs, ys, width=width, color=colors[lib], label=lib)
                drawn = drawn or bool(ys)
            ax.set_xticks(range(len(groups)))
            ax.set_xticklabels([g[0] for g in groups], fontsize=7)
            if drawn:
                ax.set_yscale("log")
            else:
                ax.text(0.5, 0.5, "not run", ha="center", va="center", transform=ax.transAxes)
            ax.set_title(f"{title}, {T} thread{'s' if T > 1 else ''}", fontsize=9)
            ax.grid(axis="y", alpha=0.3, which="both")
            if row == 0 and col == 0:
                ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def load_average():
    try:
        return "{:.1f}".format(os.getloadavg()[0])
    except OSError:
        return "?"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="small sizes (20k, 20k noisy, 100k), 3 iterations")
    ap.add_argument("--threads", default=None,
                    help="comma-separated thread counts; 'all' is os.cpu_count() (default: 1,all)")
    ap.add_argument("--scenarios", default="clean,noisy,large,scans,views",
                    help="any of clean, noisy, large, scans, views (default: all)")
    ap.add_argument("--libs", default=",".join(LIBS), help="libraries to measure (default: all that import)")
    ap.add_argument("--repeat", type=int, default=1,
                    help="timed registrations per figure on the other pairs, median taken (default 1; "
                         "estimate_normals is timed at least 3 times there)")
    ap.add_argument("--repeat-large", type=int, default=1, help="timed calls per figure on larger pairs (default 1)")
    ap.add_argument("--fixed-iterations", type=int, default=None,
                    help="iterations of the per-iteration runs (default 5)")
    ap.add_argument("--fixed-views", type=int, default=30,
                    help="iterations of the per-iteration runs on the view pairs (default 30)")
    ap.add_argument("--fixed-large", type=int, default=3,
                    help="iterations of the per-iteration runs on the large pair (default 3)")
    ap.add_argument("--thorough", action="store_true",
                    help="on the large pair too, run every method at every thread count (long)")
    ap.add_argument("--fixed-robust", type=int, default=2, help="iterations per ν stage of tarnu's robust methods there (default 2)")
    ap.add_argument("--out", default=str(RESULTS), help="folder of peers.md, peers.json and peers.png")
    ap.add_argument("--stem", default="peers", help="name of the three result files (default peers)")
    ap.add_argument("--from-json", metavar="PATH",
                    help="write the report and chart again from a saved peers.json, measuring nothing")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.from_json:
        saved = json.loads(pathlib.Path(args.from_json).read_text())
        meta, pairs, results = saved["meta"], saved["pairs"], saved["results"]
        libs = [l for l in LIBS if any(r["lib"] == l for r in results)]
        threads_list = sorted({r["threads"] for r in results})
        return write_outputs(meta, pairs, results, libs, threads_list, pathlib.Path(args.out), saved=False,
                             stem=args.stem)

    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return 0

    t_start = time.perf_counter()
    ncpu = os.cpu_count() or 1
    threads_arg = args.threads or "1,all"
    threads_list = []
    for tok in threads_arg.split(","):
        tok = tok.strip()
        n = ncpu if tok == "all" else int(tok)
        if n < 1:
            ap.error("thread counts must be at least 1")
        if n not in threads_list:
            threads_list.append(n)
    repeat = max(1, args.repeat)
    fixed = args.fixed_iterations or 5

    log = lambda msg: print(msg, file=sys.stderr, flush=True)  # noqa: E731
    status = peer_status()
    wanted_libs = [l.strip() for l in args.libs.split(",") if l.strip()]
    libs = [l for l in LIBS if l in wanted_libs and (l == "tarnu" or status.get(l) is None)]
    skipped = {l: status[l] for l in LIBS if l != "tarnu" and l in wanted_libs and status.get(l)}
    for lib, why in skipped.items():
        log(f"{lib} left out: {why}")
    load_before = load_average()
    pairs = build_pairs(args, log)

    results = []
    matched = {l: sorted({names[l] for _, names in PAIRINGS[:2]}, key=METHODS[l].index) for l in LIBS}
    with_default = {l: sorted({names[l] for _, names in PAIRINGS}, key=METHODS[l].index) for l in LIBS}
    for T in threads_list:
        for p in pairs:
            for lib in libs:
                methods = {"fixed": METHODS[lib], "converge": METHODS[lib]}
                if p["large"] and not args.thorough:
                    # The 1M pair would take far longer than the rest
                    # together: the matched methods at every thread count,
                    # convergence runs at the highest one only.
                    methods = {
                        "fixed": matched[lib],
                        "converge": with_default[lib] if T == max(threads_list) else [],
                    }
                job = {
                    "lib": lib, "pair": p["path"], "threads": T,
                    "repeat": args.repeat_large if p["large"] else repeat,
                    "normals_repeat": args.repeat_large if p["large"] else max(repeat, 3),
                    "modes": ["fixed", "converge"], "methods": methods,
                    "fixed": args.fixed_large if p["large"] else (args.fixed_views if p.get("views") else fixed),
                    "fixed_robust": args.fixed_robust,
                    "capped": p["capped"], "normals": True,
                    "tarnu_fixed_options": {"max_line_search": 0} if p.get("views") else {},
                }
                t0 = time.perf_counter()
                r = run_worker(job, T)
                r["scenario"] = p["name"]
                results.append(r)
                log(f"  {p['name']:12s} {lib:10s} {T:2d} threads: {time.perf_counter() - t0:6.1f} s")

    versions = {"tarnu": None, "open3d": None, "small_gicp": None}
    for r in results:
        versions[r["lib"]] = r["version"]
    cpu = scenarios.cpu_model()
    meta = {
        "date": datetime.date.today().isoformat(),
        "machine": f"{cpu}, {ncpu} logical cores",
        "python": platform.python_version(),
        "versions": versions,
        "repeat": repeat, "repeat_large": args.repeat_large,
        "fixed": fixed, "fixed_robust": args.fixed_robust, "fixed_large": args.fixed_large,
        "fixed_views": args.fixed_views,
        "thorough": args.thorough,
        "load_before": load_before, "load_after": load_average(),
        "quick": args.quick, "skipped": skipped,
        "wall_s": time.perf_counter() - t_start,
    }
    return write_outputs(meta, pairs, results, libs, threads_list, pathlib.Path(args.out), saved=True,
                         stem=args.stem)


def write_outputs(meta, pairs, results, libs, threads_list, out, saved, stem="peers"):
    text = render(meta, pairs, results, libs, threads_list)
    print(text)
    out.mkdir(parents=True, exist_ok=True)
    (out / f"{stem}.md").write_text(text + "\n")
    if saved:
        (out / f"{stem}.json").write_text(json.dumps({"meta": meta, "pairs": pairs, "results": results}, indent=1) + "\n")
    charted = plot(pairs, results, libs, threads_list, out / f"{stem}.png")
    print(f"wrote {out / (stem + '.md')}" + (f", {stem}.json" if saved else "")
          + (f", {stem}.png" if charted else " (no matplotlib: no chart)"), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
