#!/usr/bin/env python3
"""Many pairs at once: P processes with one worker each, calls made in a fixed time.

    python bench/bench_processes.py                       # P = 1 and P = processors, 5 s per run
    python bench/bench_processes.py --processes 1,4,8 --seconds 3 --rounds 3
    python bench/bench_processes.py --build old=/path/to/venv/bin/python --build new=$(which python)
    python bench/bench_processes.py --no-peer             # tarnu only

The way to register many pairs on one machine is one process per processor,
each with TARNU_NUM_THREADS=1. Every run here starts P such processes; each
prepares its pair, warms up, and waits until all are ready, then all call the
same registration back to back for a fixed time. The figures per row:

- calls: calls completed by all P processes together in the window;
- scale-out = calls of P processes / (P x calls of one process alone), from
  runs of the same round; 1.0 would mean the processes do not slow each other;
- cpu/wall of one call: process CPU time over wall time of the calls of one
  process alone (how many processors one call keeps busy, polling included).

Beside tarnu runs a peer that works on the calling thread, small_gicp with
num_threads = 1 (ICP for icp, PLANE_ICP for point_to_plane, its k-d tree
built in the call, 10 iterations): its scale-out is what the machine allows a
library that never hands work to another thread (shared caches, memory
bandwidth, frequency). No peer runs for robust_icp.

--build LABEL=PYTHON (repeatable) runs the tarnu installed for that
interpreter, so that builds are compared in one run; by default the current
interpreter's tarnu, labelled "tarnu". The builds and the peer take turns
within each round (their order rotates from round to round), so that load
from other work on the machine falls on all alike; every figure is the median
over the rounds.

The Markdown table goes to stdout and to bench/results/processes.md, the raw
figures to bench/results/processes.json (--out changes the stem).
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import scenarios  # noqa: E402
from bench_scaling import git  # noqa: E402

RESULTS = HERE / "results"
ITERATIONS = 10
# (points, tarnu method, small_gicp registration type or None)
CASES = [
    (2_000, "icp", "ICP"),
    (2_000, "robust_icp", None),
    (10_000, "icp", "ICP"),
    (10_000, "point_to_plane", "PLANE_ICP"),
]
PEER = "small_gicp"
SINGLE_THREAD_ENV = {"TARNU_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1",
                     "MKL_NUM_THREADS": "1"}


# --------------------------------------------------------------------------
# One process of a run.
# --------------------------------------------------------------------------


def make_call(lib: str, points: int, method: str):
    pair = scenarios.make_height_field(points, 1800 + points % 97)
    src, tgt, nrm = pair.source, pair.target, pair.target_normals
    if lib == PEER:
        import small_gicp as sg

        source, target = sg.PointCloud(src), sg.PointCloud(tgt)
        if method == "PLANE_ICP":
            sg.estimate_normals(target, sg.KdTree(target, 1), 30, 1)
        init = np.eye(4)

        def call():
            tree = sg.KdTree(target, 1)
            return sg.align(target, source, tree, init, registration_type=method,
                            max_correspondence_distance=1e9, num_threads=1, max_iterations=ITERATIONS,
                            rotation_epsilon=0.0, translation_epsilon=0.0)
    else:
        import tarnu

        kw = {"target_normals": nrm} if "plane" in method else {}

        def call():
            return tarnu.register(src, tgt, method=method, tolerance=0.0, max_iterations=ITERATIONS, **kw)
    return call


def child(job: dict) -> None:
    call = make_call(job["lib"], job["points"], job["method"])
    for _ in range(3):  # warm-up: the pool starts, lazy tables fill
        call()
    print("ready", flush=True)
    sys.stdin.readline()  # the start signal
    calls, wall, cpu = 0, 0.0, 0.0
    end = time.perf_counter() + job["seconds"]
    while True:
        c0, t0 = time.process_time(), time.perf_counter()
        if t0 >= end:
            break
        call()
        t1 = time.perf_counter()
        wall += t1 - t0
        cpu += time.process_time() - c0
        calls += 1
    print(json.dumps({"calls": calls, "wall": wall, "cpu": cpu}), flush=True)


# --------------------------------------------------------------------------
# Parent side.
# --------------------------------------------------------------------------


def run(python: str, lib: str, points: int, method: str, processes: int, seconds: float) -> dict:
    """P processes of one library (and build), started together."""
    env = dict(os.environ, **SINGLE_THREAD_ENV)
    job = json.dumps({"lib": lib, "points": points, "method": method, "seconds": seconds})
    procs = [subprocess.Popen([python, __file__, "--child", job], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=env, text=True) for _ in range(processes)]
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            raise RuntimeError(f"{lib} ({python}) did not start")
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    outs = []
    for p in procs:
        line = p.stdout.readline()
        p.wait()
        if p.returncode != 0 or not line:
            raise RuntimeError(f"{lib} ({python}) failed")
        outs.append(json.loads(line))
    return {"calls": sum(o["calls"] for o in outs),
            "cpu_per_wall": sum(o["cpu"] for o in outs) / max(sum(o["wall"] for o in outs), 1e-12),
            "ms_per_call": 1e3 * sum(o["wall"] for o in outs) / max(sum(o["calls"] for o in outs), 1)}


def tarnu_version(python: str) -> str:
    out = subprocess.run([python, "-c", "import tarnu; print(tarnu.__version__, tarnu.__file__)"],
                         capture_output=True, text=True)
    return out.stdout.strip() or "?"


def median(values):
    return float(np.median(values)) if values else float("nan")


def summarise(raw, labels, case_list, plist):
    """Per (case, label): medians over the rounds of calls, scale-out, cpu/wall."""
    table = {}
    for points, method, peer_method in case_list:
        for label in labels:
            if label == PEER and peer_method is None:
                continue
            key = f"{points}/{method}/{label}"
            rounds = raw[key]
            row = {"calls": {}, "scale_out": {}, "cpu_per_wall_alone": median(
                [r["1"]["cpu_per_wall"] for r in rounds]),
                "ms_alone": median([r["1"]["ms_per_call"] for r in rounds])}
            for p in plist:
                row["calls"][p] = median([r[str(p)]["calls"] for r in rounds])
                row["scale_out"][p] = median([r[str(p)]["calls"] / (p * r["1"]["calls"]) for r in rounds])
            table[key] = row
    return table


def render(meta, table, labels, case_list, plist, seconds) -> str:
    L = ["# Many pairs at once: P processes x 1 worker", ""]
    L.append(f"Measured {meta['date']} at commit `{meta['commit']}`, on {meta['machine']}. "
             f"Load average before / after: {meta['load_before']} / {meta['load_after']}. "
             f"Wall time of the run: {meta['wall_s']:.0f} s.")
    L.append("")
    L.append(f"Every process runs with TARNU_NUM_THREADS=1 (the peer with num_threads=1) and calls one "
             f"registration (10 iterations, tolerance 0; the peer: its k-d tree built in the call, 10 "
             f"iterations, no distance cap) back to back for {seconds:g} s, all P processes at once. "
             f"calls = calls of all P processes in that time; scale-out = calls of P / (P x calls of 1 "
             f"alone) in the same round; cpu/wall = process CPU time over wall time of the calls of one "
             f"process alone. Medians over {meta['rounds']} rounds; the libraries and builds took turns "
             f"within each round.")
    L.append("")
    for label, v in meta["versions"].items():
        L.append(f"- {label}: {v}")
    L.append("")
    head = "| points | call | library / build | ms per call, alone | cpu/wall, alone | " + " | ".join(
        f"calls, {p} proc." for p in plist) + " | " + " | ".join(f"scale-out {p}" for p in plist if p != 1) + " |"
    L.append(head)
    L.append("|" + "---|" * (head.count("|") - 1))
    for points, method, peer_method in case_list:
        for label in labels:
            key = f"{points}/{method}/{label}"
            if key not in table:
                continue
            row = table[key]
            name = f"{label} ({peer_method})" if label == PEER else label
            cells = [f"{points:,}", method, name, f"{row['ms_alone']:.2f}", f"{row['cpu_per_wall_alone']:.2f}"]
            cells += [f"{row['calls'][p]:.0f}" for p in plist]
            cells += [f"{row['scale_out'][p]:.2f}" for p in plist if p != 1]
            L.append("| " + " | ".join(cells) + " |")
    L.append("")
    return "\n".join(L)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--processes", default=None, help="comma-separated P values (default 1 and the processors)")
    ap.add_argument("--seconds", type=float, default=5.0, help="length of the window of each run")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON")
    ap.add_argument("--no-peer", action="store_true")
    ap.add_argument("--cases", default=None, help="e.g. 2000/icp,10000/point_to_plane")
    ap.add_argument("--out", default="processes", help="stem of the result files in bench/results/")
    args = ap.parse_args(argv)
    if args.child:
        child(json.loads(args.child))
        return

    processors = len(os.sched_getaffinity(0))
    plist = sorted({1, *(int(x) for x in args.processes.split(","))} if args.processes else {1, processors})
    builds = dict(b.split("=", 1) for b in args.build) or {"tarnu": sys.executable}
    case_list = CASES
    if args.cases:
        wanted = {tuple(c.split("/")) for c in args.cases.split(",")}
        case_list = [c for c in CASES if (str(c[0]), c[1]) in wanted]
    peer_python = next(iter(builds.values()))
    labels = list(builds) + ([] if args.no_peer else [PEER])

    meta = {"date": datetime.date.today().isoformat(), "commit": git("rev-parse", "--short", "HEAD") or "?",
            "machine": f"{scenarios.cpu_model()}, {os.cpu_count()} logical cores online, {processors} usable",
            "load_before": "{:.1f}".format(os.getloadavg()[0]), "rounds": args.rounds,
            "versions": {label: tarnu_version(py) for label, py in builds.items()}}
    if not args.no_peer:
        v = subprocess.run([peer_python, "-c", "from importlib.metadata import version; print(version('small_gicp'))"],
                           capture_output=True, text=True).stdout.strip()
        meta["versions"][PEER] = f"small_gicp {v or '?'} (run by {peer_python})"
    t_start = time.perf_counter()
    raw: dict[str, list] = {}
    for rnd in range(args.rounds):
        for points, method, peer_method in case_list:
            order = labels[rnd % len(labels):] + labels[:rnd % len(labels)]
            for label in order:
                if label == PEER and peer_method is None:
                    continue
                python = peer_python if label == PEER else builds[label]
                lib = PEER if label == PEER else "tarnu"
                m = peer_method if label == PEER else method
                per_p = {}
                for p in plist:
                    per_p[str(p)] = run(python, lib, points, m, p, args.seconds)
                    print(f"round {rnd + 1} {points:>6} {method:16s} {label:12s} P={p:<2} "
                          f"calls {per_p[str(p)]['calls']:6d} cpu/wall {per_p[str(p)]['cpu_per_wall']:.2f}",
                          file=sys.stderr, flush=True)
                raw.setdefault(f"{points}/{method}/{label}", []).append(per_p)
    meta["wall_s"] = time.perf_counter() - t_start
    meta["load_after"] = "{:.1f}".format(os.getloadavg()[0])
    table = summarise(raw, labels, case_list, plist)
    md = render(meta, table, labels, case_list, plist, args.seconds)
    print(md)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / f"{args.out}.md").write_text(md)
    (RESULTS / f"{args.out}.json").write_text(json.dumps({"meta": meta, "raw": raw, "table": {
        k: {**v, "calls": {str(p): c for p, c in v["calls"].items()},
            "scale_out": {str(p): c for p, c in v["scale_out"].items()}} for k, v in table.items()}}, indent=1))


if __name__ == "__main__":
    main()
