"""Register two real scans from files, from reading to a judged result.

    python examples/register_scan.py TARGET SOURCE          # two scans of one scene
    python examples/register_scan.py SCAN                   # one scan: two overlapping views are
                                                            # cut from it and one is moved by a
                                                            # known motion, so the error can be shown
    options: --voxel SIZE (default: chosen from the clouds), --init identity|centroids|FILE.npy,
             --method NAME (default robust_point_to_plane), --save T.npy

The steps, each a function below that can be copied on its own:

1. read_points: Open3D's reader when Open3D is installed (PCD, PLY, XYZ,
   PTS, ...); without it a .npy file or a text file whose first three
   columns are x, y, z.
2. drop_non_finite: scanners write NaN (or inf) for rays that returned
   nothing; tarnu refuses non-finite coordinates, so those rows go first.
3. voxel_downsample: the mean point of every occupied voxel, in NumPy
   (np.bincount over the voxel keys, or one sort of them for a fine grid).
   Without --voxel, choose_voxel picks a size that leaves about 20,000
   points. For a dense, noisy scan the voxel should be at least about three
   times the sensor noise: the normals are fitted to 30 neighbours, and at
   full resolution those span a patch hardly wider than the noise.
4. tarnu.estimate_normals on the target, then tarnu.register with
   "robust_point_to_plane" from the identity start (two scans of one scene
   usually share a frame; the default start, "centroids", moves the
   centroids onto each other, and two partially overlapping views do not
   share a centroid).
5. judge: the registration is run from two starts (the one asked for and
   the other of "identity" / "centroids"); the result with the higher
   inlier_ratio is kept, and the script says whether the two agree. It also
   prints overlap_share, the share of source points that land within about
   one point spacing of the target. converged=True only says that the
   iterations stopped.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

import numpy as np

import tarnu


def read_points(path) -> np.ndarray:
    """x, y, z of every point of a scan file as an (N, 3) float64 array."""
    path = pathlib.Path(path)
    if path.suffix.lower() == ".npy":
        return np.asarray(np.load(path), dtype=np.float64)[:, :3]
    try:
        import open3d as o3d
    except ImportError:
        o3d = None
    if o3d is not None and path.suffix.lower() in (".pcd", ".ply", ".xyz", ".xyzn", ".xyzrgb", ".pts"):
        cloud = o3d.io.read_point_cloud(str(path), remove_nan_points=False, remove_infinite_points=False)
        return np.asarray(cloud.points, dtype=np.float64)
    if path.suffix.lower() in (".pcd", ".ply"):
        sys.exit(f"{path}: reading {path.suffix} needs Open3D (pip install open3d), "
                 "or save the points with numpy.save")
    # Text: one point per line, x y z first (comma or blank separated).
    with open(path) as f:
        first = f.readline()
    delimiter = "," if "," in first else None
    return np.loadtxt(path, delimiter=delimiter, usecols=(0, 1, 2), ndmin=2, dtype=np.float64)


def drop_non_finite(points: np.ndarray, name: str = "cloud") -> np.ndarray:
    """The rows whose three coordinates are finite; says how many went."""
    keep = np.isfinite(points).all(axis=1)
    dropped = len(points) - int(keep.sum())
    if dropped:
        print(f"{name}: dropped {dropped} of {len(points)} rows with a NaN or infinite coordinate")
    return points[keep]


def voxel_downsample(points: np.ndarray, voxel: float) -> np.ndarray:
    """The mean of the points in every occupied cube of side `voxel`.

    Each point gets the integer key of its voxel. Where the grid over the
    cloud's bounding box has few cells (up to four per point), np.bincount
    sums the points of every cell directly; otherwise one argsort brings the
    points of a voxel together and np.add.reduceat sums each run of equal
    keys. Either way the result is ordered by voxel key, not by the input."""
    coords = np.ascontiguousarray(points.T)  # 3 x N: fast reductions along each axis
    lo = coords.min(axis=1)
    cells = ((coords - lo[:, None]) / voxel).astype(np.int64)  # truncation = floor here: all >= 0
    dims = cells.max(axis=1) + 1
    size = float(dims[0]) * float(dims[1]) * float(dims[2])
    if size >= 2.0**62:
        raise ValueError(f"voxel {voxel} is too small for a cloud of extent {np.ptp(points, axis=0)}")
    keys = (cells[0] * dims[1] + cells[1]) * dims[2] + cells[2]
    if size <= 4 * len(keys):
        counts = np.bincount(keys, minlength=int(size))
        occupied = np.flatnonzero(counts)
        sums = np.stack([np.bincount(keys, weights=c, minlength=int(size))[occupied] for c in coords], axis=1)
        return sums / counts[occupied][:, None]
    order = np.argsort(keys)
    keys = keys[order]
    starts = np.flatnonzero(np.concatenate(([True], keys[1:] != keys[:-1])))
    counts = np.diff(np.append(starts, len(keys)))
    sums = np.add.reduceat(coords[:, order], starts, axis=1).T
    return sums / counts[:, None]


def overlap_share(moved_source: np.ndarray, target: np.ndarray, radius: float) -> float:
    """The share of moved source points with a target point in their own or
    a neighbouring cube of side `radius` (so within 1 to 3.5 radii):
    a right alignment of two overlapping scans puts the shared part of the
    source onto the target, a wrong one leaves much of it in the air."""
    lo = np.minimum(moved_source.min(axis=0), target.min(axis=0)) - 2 * radius
    def cells(p):
        return np.floor((p - lo) / radius).astype(np.int64)
    t = cells(target)
    dims = np.maximum(t.max(axis=0), cells(moved_source).max(axis=0)) + 3
    def key(c):
        return (c[:, 0] * dims[1] + c[:, 1]) * dims[2] + c[:, 2]
    occupied = np.unique(key(t))
    s = cells(moved_source)
    hit = np.zeros(len(s), dtype=bool)
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dz in (-1, 0, 1):
                k = key(s + np.array([dx, dy, dz]))
                i = np.minimum(np.searchsorted(occupied, k), len(occupied) - 1)
                hit |= occupied[i] == k
    return float(hit.mean())


def median_spacing(points: np.ndarray, samples: int = 400, seed: int = 0) -> float:
    """The median distance from a point to its nearest other point, over a
    random sample of the points (brute force, in blocks)."""
    rng = np.random.default_rng(seed)
    pick = points[rng.choice(len(points), min(samples, len(points)), replace=False)]
    nearest = np.full(len(pick), np.inf)
    for start in range(0, len(points), 20_000):
        block = points[start:start + 20_000]
        d2 = ((pick[:, None, :] - block[None, :, :]) ** 2).sum(axis=2)
        d2[d2 == 0.0] = np.inf  # the point itself (and exact duplicates)
        nearest = np.minimum(nearest, d2.min(axis=1))
    return float(np.sqrt(np.median(nearest)))


def choose_voxel(points: np.ndarray, wanted: int = 20_000) -> float:
    """A voxel size that leaves about `wanted` points (0, no filter, for a
    cloud that has fewer): the cloud's extent spread over `wanted` cells of
    a surface, refined by a few trials."""
    if len(points) <= wanted:
        return 0.0
    extent = np.ptp(points, axis=0)
    area = extent[0] * extent[1] + extent[1] * extent[2] + extent[0] * extent[2]
    voxel = float(np.sqrt(area / wanted))
    for _ in range(4):
        n = len(voxel_downsample(points, voxel))
        if 0.7 * wanted <= n <= 1.4 * wanted:
            break
        voxel *= np.sqrt(n / wanted)
    return voxel


def rotation_angle(r: np.ndarray) -> float:
    return float(2.0 * np.arcsin(min(1.0, np.linalg.norm(r - np.eye(3)) / (2.0 * np.sqrt(2.0)))))


def demo_pair(points: np.ndarray, seed: int = 1):
    """Two overlapping views of one scan and a known motion between them.

    The points are dealt at random into two disjoint halves (so no point is
    in both views, as with two real scans); each half keeps 77 % of its
    points along a random direction, so that 70 % of each view lies in the
    other's region. The target is turned by 10 degrees about its centroid
    and shifted by 3 % of the scan's extent. Returns source, target and the
    true rotation and translation (target = R @ source + t)."""
    rng = np.random.default_rng(seed)
    perm = rng.permutation(len(points))
    half = len(points) // 2
    a, b = points[perm[:half]], points[perm[half:2 * half]]
    direction = rng.normal(size=3)
    direction /= np.linalg.norm(direction)
    keep = 1.0 / (2.0 - 0.7)
    pa, pb = a @ direction, b @ direction
    source = a[pa <= np.quantile(pa, keep)]
    target = b[pb >= np.quantile(pb, 1.0 - keep)]
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)
    angle = np.deg2rad(10.0)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    rotation = np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)
    shift = rng.normal(size=3)
    diag = float(np.linalg.norm(np.ptp(points, axis=0)))
    centre = target.mean(axis=0)
    translation = centre - rotation @ centre + 0.03 * diag * shift / np.linalg.norm(shift)
    target = target @ rotation.T + translation
    return source, target, rotation, translation


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+", metavar="FILE", help="TARGET SOURCE, or one SCAN")
    parser.add_argument("--voxel", type=float, help="voxel size in the files' units (0: no downsampling)")
    parser.add_argument("--init", default="identity", help="identity (default), centroids, or a 4x4 .npy")
    parser.add_argument("--method", default="robust_point_to_plane", choices=tarnu.METHODS)
    parser.add_argument("--save", metavar="FILE", help="write the 4x4 transform with numpy.save")
    args = parser.parse_args(argv)
    if len(args.files) > 2:
        parser.error("give TARGET SOURCE or one SCAN")

    t0 = time.perf_counter()
    truth = None
    if len(args.files) == 2:
        target = drop_non_finite(read_points(args.files[0]), "target")
        source = drop_non_finite(read_points(args.files[1]), "source")
    else:
        scan = drop_non_finite(read_points(args.files[0]), "scan")
        source, target, r_true, t_true = demo_pair(scan)
        truth = (r_true, t_true)
        print(f"one scan: two views of {len(source)} and {len(target)} points, "
              "the target turned by 10 degrees and shifted by 3 % of the extent")
    t_read = time.perf_counter() - t0

    t0 = time.perf_counter()
    voxel = args.voxel if args.voxel is not None else choose_voxel(target)
    if voxel > 0:
        source_d, target_d = voxel_downsample(source, voxel), voxel_downsample(target, voxel)
    else:
        source_d, target_d = source, target
    t_voxel = time.perf_counter() - t0
    if voxel > 0:
        print(f"voxel {voxel:.4g}: source {len(source)} -> {len(source_d)}, "
              f"target {len(target)} -> {len(target_d)} points")
    else:
        print(f"no voxel filter ({len(source)} and {len(target)} points)")

    t0 = time.perf_counter()
    normals = tarnu.estimate_normals(target_d, k=30) if "plane" in args.method else None
    # A local method from two starts: the one asked for and the other built-in one. Two starts
    # that end at the same transform are the best sign a local method gives; where they differ,
    # the one with the higher inlier_ratio (same method, same pair) is kept.
    starts = [args.init] + [s for s in ("identity", "centroids") if s != args.init][:1]
    results = []
    for start in starts:
        init = start if start in ("identity", "centroids") else np.load(start)
        results.append(tarnu.register(source_d, target_d, method=args.method, init=init,
                                      target_normals=normals))
        print(f"{args.method} from {start}: {results[-1]}")
    t_reg = time.perf_counter() - t0

    spacing = median_spacing(target_d)
    shares = [overlap_share(r.apply(source_d), target_d, spacing) for r in results]
    best = max(range(len(results)), key=lambda i: (results[i].inlier_ratio, shares[i]))
    result = results[best]
    moved = [r.apply(source_d) for r in results]
    apart = float(np.median(np.linalg.norm(moved[0] - moved[1], axis=1)))
    print(f"kept the result from {starts[best]}: inlier_ratio {result.inlier_ratio:.3f} "
          f"(other start {results[1 - best].inlier_ratio:.3f}), {shares[best]:.0%} of the source within "
          f"about a point spacing ({spacing:.3g}) of the target (other start {shares[1 - best]:.0%})")
    if apart <= spacing:
        print(f"both starts ended at the same alignment (points {apart:.2g} apart, median)")
    else:
        print(f"the two starts ended {apart:.3g} apart (median over the points): the kept one is the more "
              "likely, but look at it (a plot of the moved source over the target) or compare with a "
              "motion you know; converged=True does not tell")
    print(f"time: read {t_read:.2f} s, voxel choice and filter {t_voxel:.3f} s, normals and both registrations {t_reg:.2f} s")
    if truth is not None:
        r_true, t_true = truth
        rot = rotation_angle(result.rotation @ r_true.T)
        # Error at the points: how far the found motion puts the source's points from where the true one does.
        gap = np.linalg.norm(result.apply(source) - (source @ r_true.T + t_true), axis=1)
        print(f"against the known motion: rotation {np.degrees(rot):.3g} degrees off, "
              f"points {np.median(gap):.3g} off (median), {gap.max():.3g} at most")
    if args.save:
        np.save(args.save, result.transform)
        print(f"wrote {args.save}")
    return result


if __name__ == "__main__":
    main()
