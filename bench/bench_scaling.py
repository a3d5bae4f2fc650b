#!/usr/bin/env python3
"""How tarnu's whole calls scale from one worker to P.

    python bench/bench_scaling.py                  # 2k, 10k, 100k points, 1 and P workers
    python bench/bench_scaling.py --large          # adds 1M points (long, see bench/README.md)
    python bench/bench_scaling.py --quick          # fewer repeats, 2k and 10k only
    python bench/bench_scaling.py --threads 1,2,4,8
    python bench/bench_scaling.py --check-goals    # also say which scaling goals hold

P is the number of processors this process may run on (its affinity mask).
Every (cloud size, worker count) runs in a fresh subprocess with
TARNU_NUM_THREADS set, since the worker pool reads it once per process. The
subprocess warms the pool up on a small cloud first, then times each call
several times and keeps the best wall time (the machine may be running other
work; the best of N is the figure least disturbed by it). N adapts to the
call: repeats go on until a time budget per row is spent, so small clouds get
many. CPU time over wall time (time.process_time() against perf_counter(),
summed over the repeats) shows how many threads were busy during the call,
spinning included.

The Markdown table goes to stdout and to bench/results/scaling.md, the raw
figures to bench/results/scaling.json.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import pathlib
import platform
import subprocess
import sys
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import scenarios  # noqa: E402

RESULTS = HERE / "results"

SIZES = [2_000, 10_000, 100_000]
LARGE = 1_000_000
ITERATIONS = 10
METHODS = ["icp", "fast_icp", "robust_icp", "point_to_plane", "robust_point_to_plane"]
# Rows of the table, in order: (key, method, what it runs).
ROWS = [(m, m, f"{m}, {ITERATIONS} iterations" + (" per ν stage" if m.startswith("robust") else ""))
        for m in METHODS]
ROWS.append(("robust_icp_defaults", "robust_icp", "robust_icp, its defaults"))
ROWS.append(("estimate_normals", None, "estimate_normals, k = 30"))


def seed_for(n: int) -> int:
    return 1300 + SIZES.index(n) if n in SIZES else 1399


# --------------------------------------------------------------------------
# Worker side: one cloud size at one worker count, in its own process.
# --------------------------------------------------------------------------


def timed_calls(fn, budget: float, min_reps: int, max_reps: int):
    """Wall and CPU seconds of repeated calls of fn: at least min_reps, then
    more until `budget` seconds of wall time are spent or max_reps reached."""
    walls, cpus, out = [], [], None
    while len(walls) < max_reps and (len(walls) < min_reps or sum(walls) < budget):
        c0 = time.process_time()
        t0 = time.perf_counter()
        out = fn()
        walls.append(time.perf_counter() - t0)
        cpus.append(time.process_time() - c0)
    return walls, cpus, out


def worker(job: dict) -> dict:
    import tarnu

    n = job["points"]
    pair = scenarios.make_height_field(n, seed_for(n))
    src, tgt, nrm = pair.source, pair.target, pair.target_normals

    # Warm-up: the pool starts its workers at the first pass; every method
    # and estimate_normals run once on a small cloud so no timed call pays
    # for a first use.
    warm = scenarios.make_height_field(500, 1)
    for m in METHODS:
        kw = {"target_normals": warm.target_normals} if "plane" in m else {}
        tarnu.register(warm.source, warm.target, method=m, max_iterations=2, **kw)
    tarnu.estimate_normals(warm.target, k=30)

    budget, min_reps, max_reps = job["budget"], job["min_reps"], job["max_reps"]
    records = []
    for key, method, _ in ROWS:
        if key == "estimate_normals":
            fn = lambda: tarnu.estimate_normals(tgt, k=30)  # noqa: E731
        else:
            kw = {"target_normals": nrm} if "plane" in method else {}
            if key != "robust_icp_defaults":
                kw.update(tolerance=0.0, max_iterations=ITERATIONS)
            fn = lambda method=method, kw=kw: tarnu.register(src, tgt, method=method, **kw)  # noqa: E731
        walls, cpus, out = timed_calls(fn, budget, min_reps, max_reps)
        rec = {"row": key, "walls": walls, "cpus": cpus}
        if key != "estimate_normals":
            rec["iterations"] = int(out.iterations)
            rec["converged"] = bool(out.converged)
            rec["rmse"] = float(out.rmse)
            d = np.linalg.norm(out.rotation - pair.rotation) / (2.0 * np.sqrt(2.0))
            rec["rot_err_deg"] = float(np.rad2deg(2.0 * np.arcsin(min(1.0, d))))
        records.append(rec)
        print(f"    {n:>8} pts {job['threads']:>2} workers {key:22s} best {min(walls) * 1e3:9.2f} ms "
              f"of {len(walls)}", file=sys.stderr, flush=True)
    return {"points": n, "threads": job["threads"], "version": tarnu.__version__,
            "description": pair.description, "records": records}


# --------------------------------------------------------------------------
# Parent side
# --------------------------------------------------------------------------


def run_worker(job: dict) -> dict:
    env = dict(os.environ)
    env["TARNU_NUM_THREADS"] = str(job["threads"])
    proc = subprocess.run([sys.executable, __file__, "--worker", json.dumps(job)],
                          env=env, stdout=subprocess.PIPE, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"worker for {job['points']} points, {job['threads']} workers failed")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def git(*args) -> str | None:
    # From the top of the work tree, so that the paths below name the
    # library's sources and not bench/'s.
    try:
        return subprocess.run(["git", "-C", str(HERE.parent), *args], capture_output=True, text=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def machine() -> str:
    cpu = scenarios.cpu_model()
    return f"{cpu}, {os.cpu_count()} logical cores online, {len(os.sched_getaffinity(0))} usable by this process"


def load_average() -> str:
    try:
        return "{:.1f}".format(os.getloadavg()[0])
    except OSError:
        return "?"


def fmt_ms(s):
    if s is None:
        return "–"
    ms = s * 1e3
    return f"{ms:.0f}" if ms >= 100 else f"{ms:.1f}" if ms >= 10 else f"{ms:.2f}"


def summarise(results):
    """(points, row) -> {threads: {"best", "cpu_wall", "reps", ...}}"""
    table = {}
    for r in results:
        for rec in r["records"]:
            cell = table.setdefault((r["points"], rec["row"]), {}).setdefault(r["threads"], {})
            best = min(rec["walls"])
            # Several rounds: keep the best figure; CPU / wall over every repeat.
            if "best" not in cell or best < cell["best"]:
                cell.update({k: rec[k] for k in ("iterations", "rot_err_deg") if k in rec})
                cell["best"] = best
            cell.setdefault("walls", []).extend(rec["walls"])
            cell.setdefault("cpus", []).extend(rec["cpus"])
            cell["reps"] = len(cell["walls"])
            cell["cpu_wall"] = sum(cell["cpus"]) / sum(cell["walls"])
    return table


def goal(points: int, row: str, threads: int) -> tuple[float, str] | None:
    """The least speed-up issue 13 asks of this row at `threads` workers, and
    how it reads."""
    if threads <= 1:
        return None
    if points <= 2_000:
        if row == "estimate_normals":
            need = min(1.5, threads / 2)
            return need, f"≥ {need:g}×"
        return 1.0, "not slower"
    if points < 100_000:
        return 0.4 * threads, f"≥ 0.4·P = {0.4 * threads:g}×"
    return 0.75 * threads, f"≥ 0.75·P = {0.75 * threads:g}×"


def render(meta, results, threads_list, check_goals) -> str:
    table = summarise(results)
    sizes = sorted({r["points"] for r in results})
    many = [t for t in threads_list if t > 1]
    L = ["# Scaling of whole calls, 1 worker against P", ""]
    L.append(f"Measured {meta['date']} at commit `{meta['commit']}`"
             + (" (library sources with uncommitted changes)" if meta["dirty"] else "")
             + f" (library sources last changed in `{meta['library_commit']}`), tarnu {meta['version']}, "
             f"Python {meta['python']}, on {meta['machine']}.")
    L.append(f"Workers: {', '.join(map(str, threads_list))} (P = {meta['P']}, the processors this process may "
             f"run on). Load average before / after: {meta['load_before']} / {meta['load_after']}; the machine "
             "was not idle, so every figure is the best of N calls (N adaptive: repeats until "
             f"{meta['budget']:g} s per row are spent, at least {meta['min_reps']}"
             + (f", {meta['min_reps_large']} at 1M points" if LARGE in sizes else "")
             + f", at most {meta['max_reps']})"
             + (f", over {meta['rounds']} rounds of subprocesses" if meta["rounds"] > 1 else "")
             + f". Wall time of the run: {meta['wall_s']:.0f} s"
             + (" (--quick)." if meta["quick"] else "."))
    L.append("")
    L.append("Clouds: two independent samples of a smooth height field over [-1, 1]², the target 8° about a "
             "random axis and 0.02 away (seeded). Registrations run with tolerance 0 and max_iterations = 10, "
             "so none stops early; the robust methods run those 10 in each of their ν stages (the iterations "
             "column is the total). The point-to-plane methods get the target's exact normals, computed "
             "outside the timed call. `robust_icp, its defaults` is the call with no options at all. A figure "
             "is the wall time of one whole `register` / `estimate_normals` call (array copies, checks, "
             "normalisation, tree build, every pass, result statistics). speed-up = time at 1 worker / time "
             "at P; efficiency = speed-up / P; cpu/wall = process CPU time over wall time of the calls.")
    L.append("")
    head = ["points", "call", "iterations"] + [f"{t} w ms" for t in threads_list]
    head += [f"speed-up 1→{t}" for t in many] + [f"eff. {t}" for t in many]
    head += [f"cpu/wall {t} w" for t in threads_list] + ["repeats"]
    L.append("| " + " | ".join(head) + " |")
    L.append("|" + "---|" * len(head))
    for n in sizes:
        for key, _, label in ROWS:
            cells = table.get((n, key))
            if not cells:
                continue
            one = cells.get(1, {}).get("best")
            it = next((c["iterations"] for c in cells.values() if "iterations" in c), None)
            row = [f"{n:,}", label, "–" if it is None else str(it)]
            row += [fmt_ms(cells.get(t, {}).get("best")) for t in threads_list]
            sp = {t: (one / cells[t]["best"] if one and t in cells else None) for t in many}
            row += ["–" if sp[t] is None else f"{sp[t]:.2f}" for t in many]
            row += ["–" if sp[t] is None else f"{sp[t] / t:.0%}" for t in many]
            row += ["–" if t not in cells else f"{cells[t]['cpu_wall']:.1f}" for t in threads_list]
            row += ["/".join(str(cells[t]["reps"]) if t in cells else "–" for t in threads_list)]
            L.append("| " + " | ".join(row) + " |")
    L.append("")
    if check_goals:
        L += render_goals(table, sizes, threads_list)
    return "\n".join(L)


def check(table, sizes, threads_list):
    """One entry per (points, row, P > 1): (points, label, P, speed-up, need, text, met)."""
    out = []
    for n in sizes:
        for key, _, label in ROWS:
            cells = table.get((n, key), {})
            one = cells.get(1, {}).get("best")
            for t in threads_list:
                g = goal(n, key, t)
                if g is None or t not in cells or not one:
                    continue
                sp = one / cells[t]["best"]
                out.append((n, label, t, sp, g[0], g[1], sp >= g[0]))
    return out


def render_goals(table, sizes, threads_list):
    entries = check(table, sizes, threads_list)
    L = ["## Scaling goals (issue 13)", ""]
    if 1 not in threads_list:
        return L + ["The goals compare against 1 worker, which this run did not measure.", ""]
    L.append("2,000 points: no call slower at P workers than at 1, and estimate_normals ≥ min(1.5, P/2)×; "
             "10,000 points: ≥ 0.4·P; 100,000 points and more: ≥ 0.75·P (speed-up of the whole call).")
    L.append("")
    L.append("| points | call | P | speed-up | goal | holds |")
    L.append("|---|---|---|---|---|---|")
    for n, label, t, sp, _, text, met in entries:
        L.append(f"| {n:,} | {label} | {t} | {sp:.2f} | {text} | {'yes' if met else '**no**'} |")
    met = sum(e[-1] for e in entries)
    L.append("")
    L.append(f"{met} of {len(entries)} hold.")
    L.append("")
    return L


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--threads", default=None,
                    help="comma-separated worker counts; 'P' is the processors this process may run on "
                         "(default: 1,P)")
    ap.add_argument("--sizes", default=None,
                    help="comma-separated cloud sizes (default: 2000,10000,100000; --quick: 2000,10000)")
    ap.add_argument("--large", action="store_true", help=f"add {LARGE:,} points (long)")
    ap.add_argument("--quick", action="store_true", help="smaller time budget and fewer repeats")
    ap.add_argument("--budget", type=float, default=None,
                    help="seconds of repeats per row before the best is taken (default 2, --quick 0.3)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="run every subprocess this many times, alternating worker counts, and keep the "
                         "best (default 1)")
    ap.add_argument("--check-goals", action="store_true", help="add a table of which scaling goals hold")
    ap.add_argument("--out", default=str(RESULTS), help="folder of scaling.md and scaling.json")
    ap.add_argument("--from-json", metavar="PATH", help="write the report again from a saved scaling.json")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.worker:
        print(json.dumps(worker(json.loads(args.worker))))
        return 0

    if args.from_json:
        saved = json.loads(pathlib.Path(args.from_json).read_text())
        text = render(saved["meta"], saved["results"], saved["meta"]["threads"], args.check_goals)
        print(text)
        out = pathlib.Path(args.out)
        out.mkdir(parents=True, exist_ok=True)
        (out / "scaling.md").write_text(text + "\n")
        return 0

    P = len(os.sched_getaffinity(0))
    threads_list = []
    for tok in (args.threads or "1,P").split(","):
        tok = tok.strip()
        t = P if tok.upper() == "P" else int(tok)
        if t < 1:
            ap.error("worker counts must be at least 1")
        if t not in threads_list:
            threads_list.append(t)
    threads_list.sort()
    if args.sizes:
        sizes = [int(s) for s in args.sizes.split(",")]
    else:
        sizes = SIZES[:2] if args.quick else list(SIZES)
    if args.large and LARGE not in sizes:
        sizes.append(LARGE)
    budget = args.budget if args.budget is not None else (0.3 if args.quick else 2.0)
    min_reps = 1 if args.quick else 3
    min_reps_large = 1
    max_reps = 50 if args.quick else 200

    log = lambda msg: print(msg, file=sys.stderr, flush=True)  # noqa: E731
    t_start = time.perf_counter()
    load_before = load_average()
    results = []
    version = None
    for rnd in range(max(1, args.rounds)):
        for n in sizes:
            # Alternate the order of worker counts between rounds, so that a
            # burst of other work does not always hit the same one.
            order = threads_list if rnd % 2 == 0 else threads_list[::-1]
            for t in order:
                job = {"points": n, "threads": t, "budget": budget if n < LARGE else 0.0,
                       "min_reps": min_reps if n < LARGE else min_reps_large, "max_reps": max_reps}
                t0 = time.perf_counter()
                r = run_worker(job)
                r["round"] = rnd
                version = r["version"]
                results.append(r)
                log(f"  {n:>8} points, {t:>2} workers: {time.perf_counter() - t0:6.1f} s")

    meta = {
        "date": datetime.date.today().isoformat(),
        "commit": git("rev-parse", "--short", "HEAD"),
        "dirty": bool(git("status", "--porcelain", "--", "src", "python", "CMakeLists.txt", "pyproject.toml")),
        "library_commit": git("log", "-1", "--format=%h", "--", "src", "python", "CMakeLists.txt",
                              "pyproject.toml"),
        "version": version,
        "python": platform.python_version(),
        "machine": machine(),
        "P": P, "threads": threads_list, "sizes": sizes,
        "budget": budget, "min_reps": min_reps, "min_reps_large": min_reps_large, "max_reps": max_reps,
        "rounds": max(1, args.rounds), "quick": args.quick,
        "load_before": load_before, "load_after": load_average(),
        "wall_s": time.perf_counter() - t_start,
    }
    text = render(meta, results, threads_list, args.check_goals)
    print(text)
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "scaling.md").write_text(text + "\n")
    (out / "scaling.json").write_text(json.dumps({"meta": meta, "results": results}, indent=1) + "\n")
    log(f"wrote {out / 'scaling.md'}, scaling.json")
    return 0


if __name__ == "__main__":
    sys.exit(main())
