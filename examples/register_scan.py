"""Register two real scans from files, from reading to a judged result.

    python examples/register_scan.py TARGET SOURCE          # two scans of one scene
    python examples/register_scan.py SCAN                   # one scan: two overlapping views are
                                                            # cut from it and one is moved by a
                                                            # known motion, so the error can be shown
    options: --voxel SIZE and --k K (default: chosen from the scan's noise),
             --init identity|centroids|FILE.npy, --method NAME (default robust_point_to_plane),
             --save T.npy, --plot FILE.png (needs matplotlib)

The steps, each a function below that can be copied on its own:

1. read_points: Open3D's readers when Open3D is installed (point clouds:
   PCD, PLY, XYZ, PTS, ...; meshes: the vertices of OFF, OBJ, STL, glTF
   files); without it a .npy file or a text file whose first three columns
   are x, y, z.
2. drop_non_finite: scanners write NaN (or inf) for rays that returned
   nothing; tarnu refuses non-finite coordinates, so those rows go first.
3. estimate_noise: the spread of the points about their local plane at full
   resolution, measured in cubes large enough to hold the whole noise band.
4. choose_settings: the voxel (voxel_downsample, the mean point of every
   occupied cube) leaves about 20,000 points, or is three times the noise
   where that is larger; the normals' k is the number of points within
   twelve noise widths of a point (at least 30), so that each plane is fitted
   to a patch much wider than the noise. Both are printed with the reason.
5. tarnu.estimate_normals on the target, then tarnu.register with
   "robust_point_to_plane" from the identity start (two scans of one scene
   usually share a frame; the default start, "centroids", moves the
   centroids onto each other, and two partially overlapping views do not
   share a centroid) and once more from the other built-in start.
6. judge: keeps the result with the higher inlier_ratio and calls it
   doubtful, saying why and what to try, when the two starts disagree, when
   its inlier_ratio is low against what two halves of the target reach
   on each other, when nudged starts do not come back to it (the scene lets
   the scans slide or turn), or when a start turned half a turn ends
   elsewhere and fits about as well (a shape that fits two ways). It never
   calls a result right: converged=True only says that the iterations
   stopped, and agreement of these checks is the best a local method shows.
"""

from __future__ import annotations

import argparse
import dataclasses
import pathlib
import time

import numpy as np

import tarnu

POINT_CLOUD_SUFFIXES = (".pcd", ".ply", ".xyz", ".xyzn", ".xyzrgb", ".pts")
MESH_SUFFIXES = (".off", ".obj", ".stl", ".gltf", ".glb")


def _open3d():
    try:
        import open3d as o3d
    except ImportError:
        return None
    return o3d


def read_points(path) -> np.ndarray:
    """x, y, z of every point of a scan file (or every vertex of a mesh file) as an (N, 3)
    float64 array. Raises ValueError with a message that says what to do when the file cannot
    be read."""
    path = pathlib.Path(path)
    suffix = path.suffix.lower()
    if suffix == ".npy":
        points = np.load(path)
        if points.ndim != 2 or points.shape[1] < 3:
            raise ValueError(f"{path}: expected an (N, 3) array, got shape {list(points.shape)}")
        return np.asarray(points[:, :3], dtype=np.float64)
    o3d = _open3d()
    if suffix in MESH_SUFFIXES:
        if o3d is None:
            raise ValueError(f"{path}: {suffix} is a mesh format; reading its vertices needs Open3D "
                             "(pip install open3d), or save the vertices with numpy.save")
        mesh = o3d.io.read_triangle_mesh(str(path))
        if suffix == ".stl":
            mesh.remove_duplicated_vertices()  # STL stores the corners of every triangle apart
        points = np.asarray(mesh.vertices, dtype=np.float64)
        if len(points) == 0:
            raise ValueError(f"{path}: Open3D's mesh reader found no vertices in it")
        print(f"{path.name}: a mesh; registering its {len(points)} vertices "
              f"(its {len(mesh.triangles)} triangles are not used)")
        return points
    if o3d is not None and suffix in POINT_CLOUD_SUFFIXES:
        cloud = o3d.io.read_point_cloud(str(path), remove_nan_points=False, remove_infinite_points=False)
        points = np.asarray(cloud.points, dtype=np.float64)
        if len(points) == 0:
            raise ValueError(f"{path}: Open3D's reader found no points in it")
        return points
    if suffix in (".pcd", ".ply"):
        raise ValueError(f"{path}: reading {suffix} needs Open3D (pip install open3d), "
                         "or save the points with numpy.save")
    # Text: one point per line, x y z first (comma or blank separated).
    with open(path, errors="replace") as f:
        first = f.readline()
    delimiter = "," if "," in first else None
    try:
        return np.loadtxt(path, delimiter=delimiter, usecols=(0, 1, 2), ndmin=2, dtype=np.float64)
    except ValueError:
        raise ValueError(f"{path}: not a text file with x, y, z in its first three columns (its first "
                         f"line is {first.strip()[:40]!r}); for PCD, PLY and mesh files (OFF, OBJ, STL) "
                         "install Open3D (pip install open3d)") from None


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


def neighbour_distances(points: np.ndarray, k: int, samples: int = 400, seed: int = 0) -> np.ndarray:
    """For a random sample of the points, the distances to their k nearest other points, sorted
    ((samples, k); brute force in blocks, as |a|^2 + |b|^2 - 2 a.b about the sample's centre).
    Points closer than about a millionth of the block's size count as one."""
    rng = np.random.default_rng(seed)
    index = rng.choice(len(points), min(samples, len(points)), replace=False)
    k = min(k, len(points) - 1)
    centre = points[index].mean(axis=0)
    a = points[index] - centre
    a2 = (a * a).sum(axis=1)
    best = np.full((len(a), 0), np.inf)
    for start in range(0, len(points), 20_000):
        b = points[start:start + 20_000] - centre
        b2 = (b * b).sum(axis=1)
        d2 = a @ b.T
        d2 *= -2.0
        d2 += b2
        d2 += a2[:, None]
        # The point itself and exact duplicates (the sum is good to about 1e-15 of |a|^2 + |b|^2).
        d2[d2 <= 1e-12 * (a2.max() + b2.max())] = np.inf
        if k == 1:
            d2 = d2.min(axis=1, keepdims=True)
        elif d2.shape[1] > k:
            d2 = np.partition(d2, k - 1, axis=1)[:, :k]
        d2 = np.concatenate([best, d2], axis=1)
        best = np.partition(d2, k - 1, axis=1)[:, :k] if d2.shape[1] > k else d2
    return np.sqrt(np.sort(best, axis=1))


def median_spacing(points: np.ndarray, samples: int = 400, seed: int = 0) -> float:
    """The median distance from a point to its nearest other point, over a random sample."""
    return float(np.median(neighbour_distances(points, 1, samples, seed)[:, 0]))


@dataclasses.dataclass
class Noise:
    sigma: float  # spread of the points about their local plane (one standard deviation)
    cube: float  # side of the cubes it was measured in
    settled: bool  # False: the spread kept growing with the cube (rough or curved at every scale)


def estimate_noise(points: np.ndarray, spacing: float, min_points: int = 20) -> Noise:
    """The sensor noise of a scan: how far its points spread about their local plane.

    The points are binned into cubes; in every cube holding at least
    `min_points` points the smallest eigenvalue of their covariance is their
    variance about their best plane (times n / (n - 3) for the three
    parameters of the plane). A cube smaller than the noise band cuts the
    band off, and the spread measured in it is about its side / 3.5 whatever
    the noise; so the cube grows by sqrt(2) from three point spacings until
    the median spread is at most a twelfth of its side. From there on the
    band fits in the cube and the median stops growing (curvature makes it
    grow again only in much larger cubes). Edges and corners lift the
    spread of the few cubes they cross, which the median ignores."""
    extent = float(np.ptp(points, axis=0).max())
    cube = 3.0 * spacing
    last = None
    while cube < extent / 4:
        lo = points.min(axis=0)
        cells = np.floor((points - lo) / cube).astype(np.int64)
        dims = cells.max(axis=0) + 1
        keys = (cells[:, 0] * dims[1] + cells[:, 1]) * dims[2] + cells[:, 2]
        _, inverse, counts = np.unique(keys, return_inverse=True, return_counts=True)
        m = len(counts)
        local = points - lo
        mean = np.stack([np.bincount(inverse, weights=local[:, i], minlength=m) for i in range(3)], axis=1)
        d = local - (mean / counts[:, None])[inverse]
        cov = np.empty((m, 3, 3))
        for i in range(3):
            for j in range(i, 3):
                cov[:, i, j] = cov[:, j, i] = np.bincount(inverse, weights=d[:, i] * d[:, j], minlength=m) / counts
        full = counts >= min_points
        if full.sum() >= 30:
            smallest = np.linalg.eigvalsh(cov[full])[:, 0]
            n = counts[full]
            sigma = float(np.sqrt(max(np.median(smallest * n / (n - 3.0)), 0.0)))
            last = Noise(sigma, cube, False)
            if sigma <= cube / 12:
                return Noise(sigma, cube, True)
        cube *= np.sqrt(2.0)
    return last if last is not None else Noise(0.0, cube, False)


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


def choose_k(points: np.ndarray, sigma: float, widths: float = 12.0, least: int = 30, most: int = 200) -> int:
    """The normals' k: the median number of points within `widths` noise widths of a point,
    kept between `least` and `most`. Fitted to fewer points, a plane spans a patch hardly wider
    than the noise and tilts at random; the count grows with the noise squared."""
    if sigma <= 0 or len(points) <= least:
        return least
    near = neighbour_distances(points, most, samples=200, seed=1)
    count = int(np.median((near <= widths * sigma).sum(axis=1)))
    return int(min(max(count, least), most))


@dataclasses.dataclass
class Settings:
    voxel: float
    k: int
    spacing: float  # median spacing of the full-resolution target
    noise: Noise  # of the full-resolution target
    spacing_registered: float  # of the target as registered (after the voxel filter)
    sigma_registered: float  # noise of the target as registered
    reasons: list


def choose_settings(target: np.ndarray, voxel: float | None = None, k: int | None = None,
                    wanted: int = 20_000, widths: float = 12.0) -> Settings:
    """The voxel and the normals' k for a target cloud, chosen from its noise unless given,
    with the reasons in words."""
    spacing = median_spacing(target)
    noise = estimate_noise(target, spacing)
    reasons = [f"noise {noise.sigma:.3g} (the spread of the points about their local plane, measured in "
               f"cubes of {noise.cube:.3g}{'' if noise.settled else '; it kept growing with the cube: the surface is rough or curved at every scale, or the points too sparse to tell'}), "
               f"{noise.sigma / spacing:.2f} point spacings ({spacing:.3g})"]
    if voxel is None:
        count_voxel = choose_voxel(target, wanted)
        noise_voxel = 3.0 * noise.sigma if noise.settled and 3.0 * noise.sigma > 2.0 * spacing else 0.0
        voxel = max(count_voxel, noise_voxel)
        if voxel == 0.0:
            reasons.append(f"no voxel filter: {len(target)} points, and " + (
                "three times the noise is not two point spacings" if noise.settled else
                "the noise could not be told from the shape of the surface"))
        elif noise_voxel > count_voxel:
            reasons.append(f"voxel {voxel:.3g}: three times the noise (the {count_voxel:.3g} that leaves "
                           f"about {wanted} points would average too little of it)")
        else:
            reasons.append(f"voxel {voxel:.3g}: leaves about {wanted} points (three times the noise, "
                           f"{3.0 * noise.sigma:.3g}, is less)")
    else:
        reasons.append(f"voxel {voxel:.3g}: given")
    registered = voxel_downsample(target, voxel) if voxel > 0 else target
    spacing_r = median_spacing(registered) if registered is not target else spacing
    sigma_r = noise.sigma
    if registered is not target:
        # Measured again after the filter, where it can: a coarse filter leaves too few points per cube.
        after = estimate_noise(registered, spacing_r)
        sigma_r = after.sigma if after.settled else noise.sigma
    if k is None and not noise.settled:
        k = 30
        reasons.append("normals over k=30 neighbours: the noise could not be told from the shape of the surface")
    elif k is None:
        k = choose_k(registered, sigma_r, widths)
        reasons.append(f"normals over k={k} neighbours: the points within {widths:g} noise widths ({widths:g} x {sigma_r:.3g}, "
                       f"the noise after the filter) of a point{', at least 30' if k == 30 else ''}")
    else:
        reasons.append(f"normals over k={k} neighbours: given")
    return Settings(voxel, k, spacing, noise, spacing_r, sigma_r, reasons)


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


def rotation_angle(r: np.ndarray) -> float:
    return float(2.0 * np.arcsin(min(1.0, np.linalg.norm(r - np.eye(3)) / (2.0 * np.sqrt(2.0)))))


def turn(axis: np.ndarray, angle: float, about: np.ndarray) -> np.ndarray:
    """The 4x4 rotation by `angle` about the line through `about` along the unit `axis`."""
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    r = np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)
    m = np.eye(4)
    m[:3, :3] = r
    m[:3, 3] = about - r @ about
    return m


def start_rotation(start) -> np.ndarray:
    """The rotation a start gives: none for "identity" and "centroids", a 4x4 start's own."""
    if isinstance(start, str):
        return np.eye(3)
    u, _, vt = np.linalg.svd(np.asarray(start, dtype=np.float64)[:3, :3])
    return u @ vt


def apart(a: np.ndarray, b: np.ndarray, points: np.ndarray) -> float:
    """The median distance between where two 4x4 transforms put the points."""
    pa = points @ a[:3, :3].T + a[:3, 3]
    pb = points @ b[:3, :3].T + b[:3, 3]
    return float(np.median(np.linalg.norm(pa - pb, axis=1)))


@dataclasses.dataclass
class Verdict:
    kept: int  # index into the starts
    doubtful: bool
    reasons: list  # why doubtful (empty when not)
    advice: list  # what to try
    evidence: list  # what was checked, in words
    figures: dict  # the numbers behind the checks


def judge(source: np.ndarray, target: np.ndarray, normals: np.ndarray, results: list, inits: list,
          spacing: float, method: str = "robust_point_to_plane", probes: bool = True) -> Verdict:
    """Keeps the result with the higher inlier_ratio and weighs the evidence for it.

    Doubtful when (1) the two starts ended more than a point spacing apart; (2) its
    inlier_ratio is below 0.4 of what two random halves of the target reach when registered
    onto each other from where they lie (the best this scan's noise allows); (3) a start
    nudged from it (a turn or a shift of four point spacings) ends more than a point spacing
    away with an inlier_ratio at least 0.9 of its own; (4) a start turned half a turn from it
    about one of the target's main axes ends more than a point spacing away, fits about as well
    (an inlier_ratio at least 0.8 of its own) and lies no more than 10 degrees farther from the
    start than the kept one: a shape that fits two ways, between which the start does not
    decide. Where such a fit lies farther from the start, only a start that is right to within
    about a quarter turn decides between them, and the verdict says so."""
    shares = [overlap_share(r.apply(source), target, spacing) for r in results]
    kept = max(range(len(results)), key=lambda i: (results[i].inlier_ratio, shares[i]))
    best = results[kept]
    figures = {"inlier_ratio": best.inlier_ratio, "overlap_share": shares[kept],
               "inlier_ratios": [r.inlier_ratio for r in results], "overlap_shares": shares, "spacing": spacing}
    reasons, advice, evidence = [], [], []
    if len(results) > 1:
        gap = apart(results[0].transform, results[1].transform, source)
        figures["starts_apart"] = gap
        if gap > spacing:
            reasons.append(f"the two starts ended {gap:.3g} apart ({gap / spacing:.1f} point spacings; the kept one "
                           f"has inlier_ratio {best.inlier_ratio:.3f} against {results[1 - kept].inlier_ratio:.3f})")
            advice.append("start closer to the answer: --init FILE.npy with a 4x4 guess (odometry, a manual "
                          "guess, a coarse global registration such as Open3D's RANSAC over FPFH features)")
        else:
            evidence.append(f"both starts ended at the same alignment ({gap:.2g} apart)")
    # What this scan's noise allows: two random halves of the target, registered onto each other
    # from where they lie (the right answer is no motion, and they overlap fully).
    rng = np.random.default_rng(2)
    half = rng.permutation(len(target))
    a, b = target[half[: len(target) // 2]], target[half[len(target) // 2:]]
    reference = tarnu.register(a, b, method=method, init="identity",
                               target_normals=normals[half[len(target) // 2:]] if "plane" in method else None)
    figures["reference_inlier_ratio"] = reference.inlier_ratio
    if best.inlier_ratio < 0.4 * reference.inlier_ratio:
        reasons.append(f"its inlier_ratio {best.inlier_ratio:.3f} is low for this scan: two halves of the target "
                       f"reach {reference.inlier_ratio:.3f} on each other, so at most about "
                       f"{best.inlier_ratio / reference.inlier_ratio:.0%} of the source fits")
        advice.append("check that the scans overlap; a larger --k (normals over more points) or --voxel "
                      "where the scan is noisy")
    else:
        evidence.append(f"inlier_ratio {best.inlier_ratio:.3f}, {best.inlier_ratio / reference.inlier_ratio:.2f} "
                        f"of the {reference.inlier_ratio:.3f} that two halves of the target reach on each other")
    if probes:
        moved = best.apply(source)
        centre = moved.mean(axis=0)
        axes = np.linalg.svd(target - target.mean(axis=0), full_matrices=False)[2]
        radius = float(np.sqrt(((moved - centre) ** 2).sum(axis=1).mean()))
        step = 4.0 * spacing
        degrees = np.degrees(step / radius)
        nudges = [(f"turned by {degrees:.2g} degrees about main axis {i + 1}", turn(axes[i], step / radius, centre))
                  for i in range(3)]
        for i in range(3):
            m = np.eye(4)
            m[:3, 3] = step * axes[i]
            nudges.append((f"shifted by {step:.3g} along main axis {i + 1}", m))
        halves = [(f"turned half a turn about main axis {i + 1}", turn(axes[i], np.pi, centre)) for i in range(3)]
        loose, twofold = [], []
        # A nudged start that ends elsewhere counts where it fits nearly as well (0.9): one that
        # fell into a clearly worse fit nearby leaves the kept one the best around. A half turn
        # counts from 0.8: the two fits of a near-symmetric shape differ more.
        for found, tries, share in ((loose, nudges, 0.9), (twofold, halves, 0.8)):
            for label, m in tries:
                r = tarnu.register(source, target, method=method, init=m @ best.transform, target_normals=normals)
                away = apart(r.transform, best.transform, source)
                if away > spacing and r.inlier_ratio >= share * best.inlier_ratio:
                    turned = rotation_angle(r.rotation @ start_rotation(inits[kept]).T)
                    found.append((label, away, r.inlier_ratio, turned))
        figures["nudges_away"] = len(loose)
        figures["half_turns_fitting"] = len(twofold)
        if loose:
            label, away, ratio, _ = max(loose, key=lambda x: x[1])
            reasons.append(f"{len(loose)} of 6 nudged starts did not come back (started {label}, it ended {away:.3g} "
                           f"away with inlier_ratio {ratio:.3f}): the scans can slide or turn against each other")
            advice.append("the overlap may be mostly one plane or one round shape: a start from odometry or a "
                          "manual guess, a larger --k, or scans that share more of the scene's detail")
        else:
            evidence.append("6 nudged starts came back to it")
        # A half turn that fits about as well matters where the start does not decide between the
        # two: where the kept result turned at least as far from its start as the other one lies.
        own = rotation_angle(best.rotation @ start_rotation(inits[kept]).T)
        near = [(label, away, ratio, turned) for label, away, ratio, turned in twofold if turned <= own + np.radians(10)]
        if near:
            label, away, ratio, turned = max(near, key=lambda x: x[2])
            reasons.append(f"a start {label} ended {away:.3g} away and fits about as well (inlier_ratio "
                           f"{ratio:.3f} against {best.inlier_ratio:.3f}; {np.degrees(turned):.0f} degrees from the "
                           f"start, against {np.degrees(own):.0f}): the shape fits two ways")
            advice.append("only a start on the right side of that turn tells them apart (your guess, odometry); "
                          "look at both (--plot)")
        elif twofold:
            label, away, ratio, turned = max(twofold, key=lambda x: x[2])
            evidence.append(f"a half turn also fits about as well (inlier_ratio {ratio:.3f}) but lies "
                            f"{np.degrees(turned):.0f} degrees from the start, against {np.degrees(own):.0f}: "
                            "right only if your start is right to within about a quarter turn")
        else:
            evidence.append("no half turn fits about as well")
    return Verdict(kept, bool(reasons), reasons, advice, evidence, figures)


@dataclasses.dataclass
class Outcome:
    settings: Settings
    source: np.ndarray  # as registered (after the voxel filter)
    target: np.ndarray
    starts: list
    results: list
    verdict: Verdict
    seconds: dict

    @property
    def result(self):
        return self.results[self.verdict.kept]


def register_scans(source: np.ndarray, target: np.ndarray, *, voxel: float | None = None, k: int | None = None, widths: float = 12.0,
                   init="identity", method: str = "robust_point_to_plane", probes: bool = True,
                   log=print) -> Outcome:
    """Steps 3 to 6 on two finite clouds: settings, filter, normals, two starts, judge."""
    seconds = {}
    t0 = time.perf_counter()
    settings = choose_settings(target, voxel, k, widths=widths)
    if settings.voxel > 0:
        source_d, target_d = voxel_downsample(source, settings.voxel), voxel_downsample(target, settings.voxel)
    else:
        source_d, target_d = source, target
    seconds["settings and filter"] = time.perf_counter() - t0
    for line in settings.reasons:
        log(line)
    if settings.voxel > 0:
        log(f"filtered: source {len(source)} -> {len(source_d)}, target {len(target)} -> {len(target_d)} points")
    t0 = time.perf_counter()
    normals = tarnu.estimate_normals(target_d, k=settings.k)
    # A local method from two starts: the one asked for and the other built-in one.
    given = init if isinstance(init, str) else "your start"
    starts = [given] + [s for s in ("identity", "centroids") if s != given][:1]
    inits = [init] + starts[1:]
    results = []
    for start, value in zip(starts, inits):
        results.append(tarnu.register(source_d, target_d, method=method, init=value,
                                      target_normals=normals if "plane" in method else None))
        log(f"{method} from {start}: {results[-1]}")
    seconds["normals and both registrations"] = time.perf_counter() - t0
    t0 = time.perf_counter()
    verdict = judge(source_d, target_d, normals, results, inits, settings.spacing_registered, method, probes)
    seconds["judge"] = time.perf_counter() - t0
    best = results[verdict.kept]
    f = verdict.figures
    log(f"kept the result from {starts[verdict.kept]}: inlier_ratio {best.inlier_ratio:.3f}, "
        f"{f['overlap_share']:.0%} of the source within about a point spacing "
        f"({settings.spacing_registered:.3g}) of the target")
    if verdict.doubtful:
        log("judged DOUBTFUL:")
        for line in verdict.reasons:
            log(f"  - {line}")
        for line in dict.fromkeys(verdict.advice):
            log(f"  try: {line}")
    else:
        log("judged: no sign of a wrong result (" + "; ".join(verdict.evidence) + "); that is the most a local "
            "method can show, not proof: compare with a motion you know where you have one")
    return Outcome(settings, source_d, target_d, starts, results, verdict, seconds)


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


def plot(path, source: np.ndarray, target: np.ndarray, outcome: Outcome) -> None:
    """Top and side views of the target with the source as moved by each start's result."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rng = np.random.default_rng(0)
    def thin(p, n=6000):
        return p[rng.choice(len(p), min(n, len(p)), replace=False)]
    t = thin(target)
    fig, axes = plt.subplots(len(outcome.results), 2, figsize=(11, 4.4 * len(outcome.results)), squeeze=False,
                             layout="constrained")
    for row, (start, r) in enumerate(zip(outcome.starts, outcome.results)):
        s = thin(r.apply(source))
        for col, (i, j, name) in enumerate(((0, 1, "top (x, y)"), (0, 2, "side (x, z)"))):
            ax = axes[row, col]
            ax.scatter(t[:, i], t[:, j], s=0.3, c="tab:blue", label="target")
            ax.scatter(s[:, i], s[:, j], s=0.3, c="tab:red", label="moved source")
            kept = " (kept)" if row == outcome.verdict.kept else ""
            ax.set_title(f"from {start}{kept}: {name}")
            ax.set_aspect("equal")
    axes[0, 0].legend(markerscale=15, loc="upper right")
    fig.savefig(path, dpi=110)
    print(f"wrote {path}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("files", nargs="+", metavar="FILE", help="TARGET SOURCE, or one SCAN")
    parser.add_argument("--voxel", type=float, help="voxel size in the files' units (0: no downsampling)")
    parser.add_argument("--k", type=int, help="neighbours per normal (default: chosen from the noise)")
    parser.add_argument("--init", default="identity", help="identity (default), centroids, or a 4x4 .npy")
    parser.add_argument("--method", default="robust_point_to_plane", choices=tarnu.METHODS)
    parser.add_argument("--save", metavar="FILE", help="write the 4x4 transform with numpy.save")
    parser.add_argument("--plot", metavar="FILE", help="write top and side views of both starts' results")
    args = parser.parse_args(argv)
    if len(args.files) > 2:
        parser.error("give TARGET SOURCE or one SCAN")
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.exit(2, "--plot needs matplotlib: pip install matplotlib\n")

    t0 = time.perf_counter()
    truth = None
    try:
        if len(args.files) == 2:
            target = drop_non_finite(read_points(args.files[0]), "target")
            source = drop_non_finite(read_points(args.files[1]), "source")
        else:
            scan = drop_non_finite(read_points(args.files[0]), "scan")
            source, target, r_true, t_true = demo_pair(scan)
            truth = (r_true, t_true)
            print(f"one scan: two views of {len(source)} and {len(target)} points, "
                  "the target turned by 10 degrees and shifted by 3 % of the extent")
    except (OSError, ValueError) as exc:
        parser.exit(2, f"error: {exc}\n")
    t_read = time.perf_counter() - t0
    init = args.init if args.init in ("identity", "centroids") else np.load(args.init)

    outcome = register_scans(source, target, voxel=args.voxel, k=args.k, init=init, method=args.method)
    result = outcome.result
    print("time: read {:.2f} s, ".format(t_read)
          + ", ".join(f"{name} {s:.2f} s" for name, s in outcome.seconds.items()))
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
    if args.plot:
        plot(args.plot, outcome.source, outcome.target, outcome)
    return outcome


if __name__ == "__main__":
    main()
