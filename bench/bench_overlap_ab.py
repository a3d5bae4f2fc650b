#!/usr/bin/env python3
"""Per-iteration time of two builds of tarnu beside Open3D on the view pairs.

    python bench/bench_overlap_ab.py --before /path/to/site-packages-of-older-tarnu [--rounds 5] [--threads 1,8]

The view pairs of bench_peers.py (real scans cut into two partly overlapping
views, ``scenarios.make_view_pair``), 30 iterations from the identity with
nothing stopping early: tarnu ``icp`` and ``point_to_plane`` with
tolerance 0 and max_line_search 0, Open3D point-to-point and point-to-plane
with zero relative criteria and no distance cap. Each round runs the older
tarnu (imported from the folder given by ``--before``, e.g. a
``pip install --target`` of an earlier commit), the installed tarnu and Open3D,
one fresh subprocess each, so that a change in the machine's load between
rounds hits all three alike; each figure is the best of 3 calls in its
subprocess, and the table gives the median over the rounds. A second table
runs every method to convergence at its defaults on the same pairs, both
builds, and checks that they return the same result. The Markdown goes to
stdout and to bench/results/overlap-ab.md.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import scenarios  # noqa: E402

ITERATIONS = 30
METHODS = ("icp", "point_to_plane")
DEFAULT_METHODS = ("icp", "fast_icp", "robust_icp", "point_to_plane", "robust_point_to_plane")


def worker(lib: str, path: str, threads: int) -> dict:
    d = np.load(path)
    src, tgt, nrm = d["source"], d["target"], d["normals"]
    out = {}
    if lib in ("tarnu", "tarnu-defaults"):
        import hashlib

        import tarnu

        tarnu.register(src[:2000], tgt[:2000], method="icp", max_iterations=2)  # starts the pool
        fixed = lib == "tarnu"
        options = dict(tolerance=0.0, max_line_search=0, max_iterations=ITERATIONS) if fixed else {}
        for m in METHODS if fixed else DEFAULT_METHODS:
            kw = {"target_normals": nrm} if "plane" in m else {}
            best = float("inf")
            for _ in range(3):
                t0 = time.perf_counter()
                r = tarnu.register(src, tgt, method=m, init="identity", **options, **kw)
                best = min(best, time.perf_counter() - t0)
            if fixed:
                out[m] = best / r.iterations
            else:
                digest = hashlib.sha256(np.ascontiguousarray(r.transform).tobytes()).hexdigest()[:12]
                out[m] = [best, r.iterations, bool(r.converged), digest]
    else:
        import open3d as o3d

        o3d.utility.set_max_threads(threads)
        reg = o3d.pipelines.registration
        s = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(src))
        t = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(tgt))
        t.normals = o3d.utility.Vector3dVector(nrm)
        crit = reg.ICPConvergenceCriteria(relative_fitness=0.0, relative_rmse=0.0, max_iteration=ITERATIONS)
        estimators = {"icp": reg.TransformationEstimationPointToPoint(),
                      "point_to_plane": reg.TransformationEstimationPointToPlane()}
        for m in METHODS:
            best = float("inf")
            for _ in range(3):
                t0 = time.perf_counter()
                reg.registration_icp(s, t, 1e9, np.eye(4), estimators[m], crit)
                best = min(best, (time.perf_counter() - t0) / ITERATIONS)
            out[m] = best
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--before", required=True, help="folder from which the older tarnu is imported")
    ap.add_argument("--before-label", default="before")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--out", default=str(HERE / "results" / "overlap-ab.md"))
    ap.add_argument("--worker", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    if args.worker:
        lib, path, threads = args.worker
        print(json.dumps(worker(lib, path, int(threads))))
        return 0

    import tarnu

    log = lambda m: print(m, file=sys.stderr, flush=True)  # noqa: E731
    folder = scenarios.CACHE / "views"
    folder.mkdir(parents=True, exist_ok=True)
    scans = scenarios.fetch_real_scans(log=log)
    pairs = []
    for i, name in enumerate(sorted(scans)):
        p = scenarios.make_view_pair(name, scans[name], seed=40 + i)
        path = folder / f"{p.name}-v{scenarios.VERSION}.npz"
        if not path.exists():
            np.savez(path, source=p.source, target=p.target, normals=tarnu.estimate_normals(p.target, k=30))
        pairs.append((p, str(path)))
    threads = [int(t) for t in args.threads.split(",")]
    runs = {"before": {"PYTHONPATH": args.before}, "after": {}, "open3d": {}}
    load_before = os.getloadavg()[0]
    rows = []
    default_rows = []
    for p, path in pairs:
        for T in threads:
            got = {k: {m: [] for m in METHODS} for k in runs}
            for _ in range(args.rounds):
                for key, extra in runs.items():
                    env = dict(os.environ, TARNU_NUM_THREADS=str(T), OMP_NUM_THREADS=str(T), **extra)
                    lib = "open3d" if key == "open3d" else "tarnu"
                    proc = subprocess.run([sys.executable, __file__, "--before", args.before, "--worker", lib, path,
                                           str(T)], env=env, capture_output=True, text=True)
                    if proc.returncode != 0:
                        sys.exit(f"{key} on {p.name} failed:\n{proc.stderr}")
                    res = json.loads(proc.stdout.strip().splitlines()[-1])
                    for m in METHODS:
                        got[key][m].append(res[m])
            med = {k: {m: statistics.median(v) for m, v in d.items()} for k, d in got.items()}
            spread = {m: (min(a / o for a, o in zip(got["after"][m], got["open3d"][m])),
                          max(a / o for a, o in zip(got["after"][m], got["open3d"][m]))) for m in METHODS}
            rows.append((p.name, T, med, spread))
            # The same pair to convergence at each method's defaults, both
            # builds; the results must agree to the bit.
            calls = {k: {m: [] for m in DEFAULT_METHODS} for k in ("before", "after")}
            for _ in range(args.rounds):
                for key in calls:
                    env = dict(os.environ, TARNU_NUM_THREADS=str(T), **runs[key])
                    proc = subprocess.run([sys.executable, __file__, "--before", args.before, "--worker",
                                           "tarnu-defaults", path, str(T)], env=env, capture_output=True, text=True)
                    if proc.returncode != 0:
                        sys.exit(f"{key} defaults on {p.name} failed:\n{proc.stderr}")
                    res = json.loads(proc.stdout.strip().splitlines()[-1])
                    for m in DEFAULT_METHODS:
                        calls[key][m].append(res[m])
            default_rows.append((p.name, T, calls))
            log(f"{p.name} {T} threads done")
    lines = [
        "# Per iteration on partly overlapping real scans: tarnu before and after, beside Open3D",
        "",
        f"Run {datetime.date.today().isoformat()} on {scenarios.cpu_model()}; Open3D {_version('open3d')}; "
        f"`python bench/bench_overlap_ab.py --rounds {args.rounds} --threads {args.threads}`; "
        f"before: {args.before_label}; load average before / after: {load_before:.1f} / {os.getloadavg()[0]:.1f}.",
        "",
        f"{ITERATIONS} iterations from the identity, nothing stopping early (tarnu: tolerance 0, "
        "max_line_search 0; Open3D: relative_fitness = relative_rmse = 0, no distance cap), whole calls divided "
        "by the iterations. Each round runs the three in turn, each in a fresh subprocess, best of 3 calls; "
        f"the figures are medians over {args.rounds} rounds, ms per iteration; `after/Open3D range` is the "
        "lowest and highest ratio of single rounds.",
        "",
        "| pair | threads | method | before | after | Open3D | before/Open3D | after/Open3D | after/before | "
        "after/Open3D range |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, T, med, spread in rows:
        for m in METHODS:
            b, a, o = med["before"][m], med["after"][m], med["open3d"][m]
            lines.append(f"| {name} | {T} | {m} | {b * 1e3:.2f} | {a * 1e3:.2f} | {o * 1e3:.2f} | {b / o:.2f} | "
                         f"{a / o:.2f} | {a / b:.2f} | {spread[m][0]:.2f}–{spread[m][1]:.2f} |")
    lines += [
        "",
        "To convergence at each method's defaults (init identity, the library's tolerance, line search and "
        f"iteration budget), tarnu before and after: whole calls, ms, median over {args.rounds} rounds of the best "
        "of 3; `same result` says whether both builds returned the same iterations, converged flag and "
        "transformation bits.",
        "",
        "| pair | threads | method | iterations | converged | before ms | after ms | after/before | "
        "before ms/iteration | after ms/iteration | same result |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for name, T, calls in default_rows:
        for m in DEFAULT_METHODS:
            b = statistics.median(v[0] for v in calls["before"][m])
            a = statistics.median(v[0] for v in calls["after"][m])
            _, it, conv, _ = calls["after"][m][0]
            same = all(v[1:] == calls["after"][m][0][1:] for k in calls for v in calls[k][m])
            lines.append(f"| {name} | {T} | {m} | {it} | {conv} | {b * 1e3:.1f} | {a * 1e3:.1f} | {a / b:.2f} | "
                         f"{b * 1e3 / it:.2f} | {a * 1e3 / it:.2f} | {'yes' if same else 'NO'} |")
    text = "\n".join(lines) + "\n"
    print(text)
    pathlib.Path(args.out).write_text(text)
    return 0


def _version(name):
    try:
        from importlib.metadata import version

        return version(name)
    except Exception:  # noqa: BLE001
        return "?"


if __name__ == "__main__":
    sys.exit(main())
