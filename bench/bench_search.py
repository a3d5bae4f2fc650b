#!/usr/bin/env python3
"""The nearest search alone on real, partly overlapping pairs.

    python bench/bench_search.py [--build-dir build/bench] [--reps 5] [--passes 30]
    python bench/bench_search.py --baseline OTHER/bench_search --baseline-label "library at 0060a2b"

Makes the view pairs of bench/scenarios.py (``make_view_pair``: the aerial,
kitten and building scans cut into two views of 70 % of the longest axis),
writes them for bench_search (build it first: scripts/build-bench, or
``cmake --build build/bench --target bench_search``), runs it, and times
SciPy's cKDTree (one worker, k = 1, exact) on the queries of the first and the
last pass of the same run, near and far queries apart, as a black-box
reference. With --baseline, another build of bench_search (of an earlier
library) runs on the same pairs in the same run, and its searches from the
root are shown as the figures before. The Markdown goes to stdout and to
bench/results/search.md.
"""

from __future__ import annotations

import argparse
import datetime
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import scenarios  # noqa: E402

VIEW_SEED = 40  # the seeds of the view pairs, as in bench_peers.py
NEAR_SPACINGS = 3.0  # as in bench_search.cpp


def view_pairs(log):
    scans = scenarios.fetch_real_scans(log=log)
    return [scenarios.make_view_pair(name, scans[name], seed=VIEW_SEED + i) for i, name in enumerate(sorted(scans))]


def write_pair(path: pathlib.Path, pair) -> None:
    with open(path, "wb") as f:
        f.write(b"TARNUPR1")
        f.write(np.array([len(pair.source), len(pair.target)], dtype="<u8").tobytes())
        f.write(np.ascontiguousarray(pair.source, dtype="<f8").tobytes())
        f.write(np.ascontiguousarray(pair.target, dtype="<f8").tobytes())


def scipy_rows(folder: pathlib.Path, name: str, reps: int) -> list[str]:
    try:
        from scipy.spatial import cKDTree
    except ImportError:
        return []
    tgt = np.fromfile(folder / f"{name}.target", dtype="<f8").reshape(-1, 3)
    tree = cKDTree(tgt, leafsize=16)
    spacing = np.median(tree.query(tgt, k=2)[0][:, 1])
    rows = []
    for which in ("first", "last"):
        q = np.fromfile(folder / f"{name}.{which}.queries", dtype="<f8").reshape(-1, 3)
        d = tree.query(q, k=1)[0]
        near = d <= NEAR_SPACINGS * spacing
        cells = []
        for part in (slice(None), near, ~near):
            qs = np.ascontiguousarray(q[part])
            best = min(_time(lambda: tree.query(qs, k=1, workers=1)) for _ in range(reps)) if len(qs) else float("nan")
            cells.append(len(qs) / best / 1e6 if len(qs) else float("nan"))
        rows.append(f"| {name} | SciPy cKDTree, {which} pass | {cells[0]:.2f} | {cells[1]:.2f} | {cells[2]:.2f} | "
                    f"{(~near).mean():.2f} |")
    return rows


def _time(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def fastest_rows(outputs):
    """The first output, each row of its queries table (a number of M queries/s in the third column)
    taken from the output where that row ran fastest: the machine is shared, and a run's best is the
    least disturbed."""
    def number(cells, i):
        try:
            return float(cells[i])
        except (IndexError, ValueError):
            return None

    def rate(line):
        cells = [c.strip() for c in line.split("|")]
        # The other tables hold a number where the queries table names its search.
        return number(cells, 3) if number(cells, 2) is None else None

    def key(line):
        return tuple(c.strip() for c in line.split("|")[1:3])

    best = {}
    for out in outputs:
        for line in out.splitlines():
            v = rate(line)
            if v is not None and (key(line) not in best or v > rate(best[key(line)])):
                best[key(line)] = line
    first = outputs[0].splitlines()
    return "\n".join(best.get(key(l), l) if rate(l) is not None else l for l in first) + "\n"


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default="build/bench")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--passes", type=int, default=30)
    ap.add_argument("--out", default=str(HERE / "results" / "search.md"))
    ap.add_argument("--baseline", help="another bench_search executable, run on the same pairs")
    ap.add_argument("--baseline-label", default="baseline", help="what the baseline is, for the table")
    ap.add_argument("--rounds", type=int, default=1,
                    help="run both programs this many times, alternately, and keep each row's fastest run")
    args = ap.parse_args(argv)
    log = lambda m: print(m, file=sys.stderr, flush=True)  # noqa: E731
    exe = pathlib.Path(args.build_dir) / "bench" / "bench_search"
    if not exe.exists():
        sys.exit(f"{exe} not found: build it first (scripts/build-bench)")
    pairs = view_pairs(log)
    if not pairs:
        sys.exit("no real scans to hand")
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        files = []
        for p in pairs:
            path = folder / f"{p.name}.bin"
            write_pair(path, p)
            files.append(str(path))
            log(f"{p.name}: {p.description}")
        env = dict(os.environ, TARNU_NUM_THREADS="1")
        t0 = time.perf_counter()
        runs, base_runs = [], []
        for r in range(max(1, args.rounds)):
            extra = ["--queries-out", tmp] if r == 0 else []
            runs.append(subprocess.run([str(exe), *files, "--passes", str(args.passes), "--reps", str(args.reps),
                                        *extra], env=env, check=True, capture_output=True, text=True).stdout)
            if r == 0:
                wall = time.perf_counter() - t0
            if args.baseline:
                base_runs.append(subprocess.run([args.baseline, *files, "--passes", str(args.passes),
                                                 "--reps", str(args.reps)],
                                                env=env, check=True, capture_output=True, text=True).stdout)
        table = fastest_rows(runs)
        if args.baseline:
            base = fastest_rows(base_runs)
            rows = [r.replace("from the root", f"from the root, {args.baseline_label}")
                    for r in base.splitlines()[2:] if "from the root" in r]
            lines_now = table.rstrip().splitlines()
            table = "\n".join(lines_now[:2] + rows + lines_now[2:]) + "\n"
        sci = []
        for p in pairs:
            sci += scipy_rows(folder, p.name, args.reps)
    lines = [
        "# The nearest search alone, on real partly overlapping pairs",
        "",
        f"Run {datetime.date.today().isoformat()} on {scenarios.cpu_model()}, one thread, load average "
        f"{os.getloadavg()[0]:.1f}; `python bench/bench_search.py --passes {args.passes} --reps {args.reps}"
        + (f" --baseline ... --baseline-label '{args.baseline_label}'" if args.baseline else "")
        + (f" --rounds {args.rounds}" if args.rounds > 1 else "")
        + f"` ({wall:.0f} s for tarnu's part). The machine was shared: compare times within one table; with --rounds, each row is its fastest round.",
        "",
        "Queries: every correspondence pass of an `icp` run from the identity (tolerance 0, "
        f"{args.passes} passes) on each pair of `scenarios.make_view_pair`, in the normalised frame and the "
        "spatial query order the drivers use. Time: the whole pass on one thread, best of "
        f"{args.reps}, summed over the passes; queries/s from it; near and far: the same over those queries "
        "alone (a pass over the near ones, one over the far ones). Nodes: split nodes and leaves entered; "
        "points: squared distances formed (a seeded search counts its seed's). Near: the hit lies within "
        f"{NEAR_SPACINGS:g} target spacings (median distance from a target point to its nearest other one); "
        "far share: the share of the other queries. Wrong hits: hits (tree position and squared distance) "
        "that differ from the search from the root; must be 0.",
        "",
        "- *from the root*: no seed, as every pass searched before seeding; with a label, the search of that "
        "earlier library (--baseline), the figures before;",
        "- *seeded*: as the passes search now, from the nearer of the point's match in the previous pass "
        "and the hit of the query before it;",
        "- *same transform again*: a pass at the transform just searched, seeded with that pass's matches "
        "(the first line-search trial of `point_to_plane`).",
        "",
        table.rstrip(),
        "",
    ]
    if sci:
        lines += [
            "SciPy's cKDTree (leafsize 16, `query(k=1, workers=1)`) on the queries of the first and the last "
            "pass of the same run, all, near and far, million queries per second:",
            "",
            "| pair | search | all | near | far | far share |",
            "|---|---|---|---|---|---|",
            *sci,
            "",
        ]
    text = "\n".join(lines)
    print(text)
    out = pathlib.Path(args.out)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
