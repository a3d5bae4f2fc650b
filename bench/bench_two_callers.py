#!/usr/bin/env python3
"""Two caller threads at once on one pool: the latency of calls made of small passes.

    python bench/bench_two_callers.py
    python bench/bench_two_callers.py --build old=/path/to/python --build new=$(which python) --rounds 5
    python bench/bench_two_callers.py --beside-long --threads 8

Every pass of a call on a small pair is short, so a pass that waits behind
another caller's pass, or for a sleeping worker, shows in the call's time.
Each run is a fresh process (the pool is sized at its first pass) with the
given TARNU_NUM_THREADS (default: the pool's own size, one worker per
processor); it times `register` (icp, 10 iterations, 2,000 points) made by one
thread alone, then by two threads at once on different pairs, for a fixed
time each. Printed: median and 90th percentile of the call's wall time, alone
and with two callers. Builds given with --build take turns within each
round; the figures are medians over the rounds.

With --beside-long the second caller runs long passes instead: a thread
calls `estimate_normals` (300,000 points, k = 200: one pass of most of a
second at 8 workers) over and over, while the first makes short calls (a
200-point `icp`, then a 200-point `robust_icp`, with defaults) at random
moments. Printed per short call: its wall time alone (median, 90th
percentile) and beside the long passes (median, 90th percentile, maximum),
and the long call's own time alone and beside the short calls. The maxima
are over every round.
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import scenarios  # noqa: E402


def child(job: dict) -> None:
    import tarnu

    pairs = [scenarios.make_height_field(job["points"], 2100 + k) for k in range(2)]

    def call(p):
        return tarnu.register(p.source, p.target, method="icp", tolerance=0.0, max_iterations=10)

    for p in pairs:
        for _ in range(5):
            call(p)

    def loop(p, seconds, out):
        end = time.perf_counter() + seconds
        while True:
            t0 = time.perf_counter()
            if t0 >= end:
                break
            call(p)
            out.append(time.perf_counter() - t0)

    alone: list[float] = []
    loop(pairs[0], job["seconds"], alone)
    both: list[list[float]] = [[], []]
    threads = [threading.Thread(target=loop, args=(pairs[k], job["seconds"], both[k])) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    together = both[0] + both[1]
    q = lambda v, f: float(np.quantile(np.asarray(v), f)) * 1e3  # noqa: E731
    print(json.dumps({"alone_med": q(alone, 0.5), "alone_p90": q(alone, 0.9),
                      "two_med": q(together, 0.5), "two_p90": q(together, 0.9)}))


SHORT_CALLS = ("icp", "robust_icp")


def child_beside_long(job: dict) -> None:
    import tarnu

    rng = np.random.default_rng(2200)
    small = scenarios.make_height_field(200, 2201)
    cloud = scenarios.make_height_field(job["long_points"], 2202).target
    k = 200

    def short(method):
        t0 = time.perf_counter()
        tarnu.register(small.source, small.target, method=method)
        return time.perf_counter() - t0

    def long_call():
        t0 = time.perf_counter()
        tarnu.estimate_normals(cloud, k=k)
        return time.perf_counter() - t0

    for method in SHORT_CALLS:
        for _ in range(5):
            short(method)
    alone = {m: [short(m) for _ in range(200)] for m in SHORT_CALLS}
    long_alone = long_call()

    # The long caller runs until the short calls are done, and they go on
    # for at least `seconds` and two long calls.
    stop = threading.Event()
    long_times: list[float] = []

    def long_loop():
        while not stop.is_set():
            long_times.append(long_call())

    thread = threading.Thread(target=long_loop)
    thread.start()
    beside: dict[str, list[float]] = {m: [] for m in SHORT_CALLS}
    end = time.perf_counter() + job["seconds"]
    while time.perf_counter() < end or len(long_times) < 2:
        time.sleep(rng.uniform(0.0, 0.05))
        for m in SHORT_CALLS:
            beside[m].append(short(m))
    stop.set()
    thread.join()
    q = lambda v, f: float(np.quantile(np.asarray(v), f)) * 1e3  # noqa: E731
    out = {"long_alone": long_alone * 1e3, "long_beside": float(np.median(long_times)) * 1e3}
    for m in SHORT_CALLS:
        out[m] = {"alone_med": q(alone[m], 0.5), "alone_p90": q(alone[m], 0.9),
                  "beside_med": q(beside[m], 0.5), "beside_p90": q(beside[m], 0.9),
                  "beside_max": max(beside[m]) * 1e3, "beside_calls": len(beside[m])}
    print(json.dumps(out))


def print_beside_long(args, labels, results) -> None:
    print(f"200-point calls (defaults) beside estimate_normals on {args.long_points:,} points, k = 200, "
          f"TARNU_NUM_THREADS={args.threads or 'unset'}; ms, medians over {args.rounds} rounds "
          f"(maximum: over every round)\n")
    print("| build | call | alone, median | alone, p90 | beside, median | beside, p90 | beside, max |")
    print("|---|---|---|---|---|---|---|")
    for label in labels:
        for m in SHORT_CALLS:
            med = lambda key: float(np.median([r[m][key] for r in results[label]]))  # noqa: E731
            worst = max(r[m]["beside_max"] for r in results[label])
            print(f"| {label} | {m} | {med('alone_med'):.2f} | {med('alone_p90'):.2f} | {med('beside_med'):.2f} "
                  f"| {med('beside_p90'):.2f} | {worst:.1f} |")
    print("\n| build | long call alone | long call beside the short calls |")
    print("|---|---|---|")
    for label in labels:
        la = float(np.median([r["long_alone"] for r in results[label]]))
        lb = float(np.median([r["long_beside"] for r in results[label]]))
        print(f"| {label} | {la:.0f} | {lb:.0f} |")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON")
    ap.add_argument("--threads", default="", help="TARNU_NUM_THREADS of the runs (default: unset)")
    ap.add_argument("--points", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--beside-long", action="store_true",
                    help="short calls beside a thread that runs long estimate_normals passes")
    ap.add_argument("--long-points", type=int, default=300_000)
    args = ap.parse_args(argv)
    if args.child:
        job = json.loads(args.child)
        (child_beside_long if job.get("beside_long") else child)(job)
        return
    builds = dict(b.split("=", 1) for b in args.build) or {"tarnu": sys.executable}
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env.pop("TARNU_NUM_THREADS", None)
    if args.threads:
        env["TARNU_NUM_THREADS"] = args.threads
    job = json.dumps({"points": args.points, "seconds": args.seconds, "beside_long": args.beside_long,
                      "long_points": args.long_points})
    results: dict[str, list[dict]] = {label: [] for label in builds}
    labels = list(builds)
    for rnd in range(args.rounds):
        for label in labels[rnd % len(labels):] + labels[:rnd % len(labels)]:
            out = subprocess.run([builds[label], __file__, "--child", job], env=env, capture_output=True,
                                 text=True, check=True)
            results[label].append(json.loads(out.stdout.strip().splitlines()[-1]))
            print(f"round {rnd + 1} {label}: {results[label][-1]}", file=sys.stderr, flush=True)
    if args.beside_long:
        print_beside_long(args, labels, results)
        return
    print(f"{args.points:,}-point icp calls (10 iterations), TARNU_NUM_THREADS={args.threads or 'unset'}; "
          f"ms, medians over {args.rounds} rounds\n")
    print("| build | alone, median | alone, p90 | two callers, median | two callers, p90 |")
    print("|---|---|---|---|---|")
    for label in labels:
        m = {k: float(np.median([r[k] for r in results[label]])) for k in
             ("alone_med", "alone_p90", "two_med", "two_p90")}
        print(f"| {label} | {m['alone_med']:.2f} | {m['alone_p90']:.2f} | {m['two_med']:.2f} | {m['two_p90']:.2f} |")


if __name__ == "__main__":
    main()
