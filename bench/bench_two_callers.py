#!/usr/bin/env python3
"""Two caller threads at once on one pool: the latency of calls made of small passes.

    python bench/bench_two_callers.py
    python bench/bench_two_callers.py --build old=/path/to/python --build new=$(which python) --rounds 5

Every pass of a call on a small pair is short, so a pass that waits behind
another caller's pass, or for a sleeping worker, shows in the call's time.
Each run is a fresh process (the pool is sized at its first pass) with the
given TARNU_NUM_THREADS (default: the pool's own size, one worker per
processor); it times `register` (icp, 10 iterations, 2,000 points) made by one
thread alone, then by two threads at once on different pairs, for a fixed
time each. Printed: median and 90th percentile of the call's wall time, alone
and with two callers. Builds given with --build take turns within each
round; the figures are medians over the rounds.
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


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--build", action="append", default=[], metavar="LABEL=PYTHON")
    ap.add_argument("--threads", default="", help="TARNU_NUM_THREADS of the runs (default: unset)")
    ap.add_argument("--points", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args(argv)
    if args.child:
        child(json.loads(args.child))
        return
    builds = dict(b.split("=", 1) for b in args.build) or {"tarnu": sys.executable}
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    env.pop("TARNU_NUM_THREADS", None)
    if args.threads:
        env["TARNU_NUM_THREADS"] = args.threads
    job = json.dumps({"points": args.points, "seconds": args.seconds})
    results: dict[str, list[dict]] = {label: [] for label in builds}
    labels = list(builds)
    for rnd in range(args.rounds):
        for label in labels[rnd % len(labels):] + labels[:rnd % len(labels)]:
            out = subprocess.run([builds[label], __file__, "--child", job], env=env, capture_output=True,
                                 text=True, check=True)
            results[label].append(json.loads(out.stdout.strip().splitlines()[-1]))
            print(f"round {rnd + 1} {label}: {results[label][-1]}", file=sys.stderr, flush=True)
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
