"""Point-cloud pairs with a known motion for the peer benchmark.

Every pair is built from a fixed seed, so two runs measure the same points.
The convention throughout is target = R @ source + t: the motion (R, t) is
what a registration of source onto target should find.

Scenarios:

* ``clean``: two independent samplings of a smooth, non-symmetric closed
  surface (a stretched sphere with Gaussian bumps), full overlap, no noise.
* ``noisy``: the same surface, the two clouds cut so that 70 % of each lies in
  the other's region, Gaussian noise of 0.5 % of the bounding-box diagonal on
  both and 20 % of each cloud replaced by uniform outliers.
* ``large``: as ``clean`` with 1M points per cloud.
* height field (``make_height_field``, for the scaling benchmark): two
  independent samples of a smooth, non-symmetric height field over [-1, 1]²,
  the target moved by 8° about a random axis and 0.02 in a random direction,
  with the exact unit normals of the target.
* ``scan-*``: real scanned point sets from Debian's ``libcgal-demo`` data
  archive (fetched with ``apt-get download`` into ``bench/.cache``; nothing of
  it is committed), split into two disjoint random halves, cut to 70 %
  overlap, the target moved by the known motion.
* ``view-*``: the same scans (and a building) cut into two views the way two
  scans of one scene overlap in part (``make_view_pair``): each view keeps 70 %
  of the scan's longest axis, from either end, so that the middle 40 % of the
  axis is seen by both; views above 32k points are voxel-filtered to 15k–32k;
  the target view is turned 5° and moved 1 % of the diagonal.
"""

from __future__ import annotations

import dataclasses
import io
import pathlib
import shutil
import subprocess
import tarfile

import numpy as np

CACHE = pathlib.Path(__file__).resolve().parent / ".cache"
# Bumped whenever a generator changes, so that cached pairs are made anew.
VERSION = 2

# Real scans taken from the archive: (name, member, description).
REAL_SCANS = [
    ("scan-b9", "data/points_3/b9_training.ply", "aerial lidar of a town block"),
    ("scan-kitten", "data/points_3/kitten.xyz", "range scan of a kitten figurine"),
    ("scan-building", "data/points_3/building.ply", "point set of a building"),
]
# The scans that the random-halves pairs (``make_scan_pair``) are made of.
HALVES_SCANS = ("scan-b9", "scan-kitten")
CGAL_DATA_PACKAGE = "libcgal-demo"


@dataclasses.dataclass
class Pair:
    name: str
    description: str
    source: np.ndarray
    target: np.ndarray
    rotation: np.ndarray
    translation: np.ndarray
    diagonal: float
    overlap: float  # share of each cloud that lies in the other's region
    outliers: float
    noise: float  # sigma relative to the diagonal
    # Where every library starts: the identity, or a given 4x4 guess.
    init: np.ndarray = dataclasses.field(default_factory=lambda: np.eye(4))
    # Exact unit normals of the target, where the surface gives them.
    target_normals: np.ndarray | None = None

    def save(self, path: pathlib.Path) -> None:
        np.savez(
            path,
            source=self.source,
            target=self.target,
            rotation=self.rotation,
            translation=self.translation,
            diagonal=self.diagonal,
            init=self.init,
        )


def random_motion(
    rng: np.random.Generator, diagonal: float, degrees=(10.0, 30.0), shift: float = 0.1
) -> tuple[np.ndarray, np.ndarray]:
    """A rotation of 10 to 30 degrees about a random axis and a translation of
    10 % of the diagonal in a random direction."""
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)
    angle = np.deg2rad(rng.uniform(*degrees))
    k = np.array([[0.0, -axis[2], axis[1]], [axis[2], 0.0, -axis[0]], [-axis[1], axis[0], 0.0]])
    rotation = np.eye(3) + np.sin(angle) * k + (1.0 - np.cos(angle)) * (k @ k)
    direction = rng.normal(size=3)
    direction /= np.linalg.norm(direction)
    return rotation, shift * diagonal * direction


def near_start(rng, rotation, translation, diagonal, degrees=1.0, shift=0.005) -> np.ndarray:
    """A 4x4 start guess: the true motion after a small error motion of
    `degrees` and `shift` times the diagonal."""
    r_err, t_err = random_motion(rng, diagonal, (degrees, degrees), shift)
    init = np.eye(4)
    init[:3, :3] = rotation @ r_err
    init[:3, 3] = rotation @ t_err + translation
    return init


def _bumps(seed: int):
    rng = np.random.default_rng(seed)
    centres = rng.normal(size=(9, 3))
    centres /= np.linalg.norm(centres, axis=1)[:, None]
    heights = rng.uniform(0.15, 0.45, size=9) * rng.choice([-1.0, 1.0], size=9)
    widths = rng.uniform(0.25, 0.6, size=9)
    return centres, heights, widths


def sample_surface(n: int, rng: np.random.Generator, shape_seed: int = 7) -> np.ndarray:
    """n points on a stretched sphere with nine Gaussian bumps: smooth, closed
    and without symmetry, so a registration has one answer."""
    centres, heights, widths = _bumps(shape_seed)
    u = rng.normal(size=(n, 3))
    u /= np.linalg.norm(u, axis=1)[:, None]
    radius = np.ones(n)
    for c, h, w in zip(centres, heights, widths):
        d2 = np.sum((u - c) ** 2, axis=1)
        radius += h * np.exp(-d2 / (w * w))
    return u * radius[:, None] * np.array([1.6, 1.0, 0.7])


def bbox_diagonal(points: np.ndarray) -> float:
    return float(np.linalg.norm(points.max(axis=0) - points.min(axis=0)))


def cut_overlap(a: np.ndarray, b: np.ndarray, overlap: float, rng: np.random.Generator):
    """Keep the low end of a and the high end of b along a random direction so
    that the share ``overlap`` of each kept part lies in the other's range."""
    direction = rng.normal(size=3)
    direction /= np.linalg.norm(direction)
    keep = 1.0 / (2.0 - overlap)  # kept share of each cloud
    pa, pb = a @ direction, b @ direction
    # Cut at quantiles of the projection, so each cloud keeps `keep` of its
    # points and the middle (2 keep - 1) of the points is seen by both.
    return a[pa <= np.quantile(pa, keep)], b[pb >= np.quantile(pb, 1.0 - keep)]


def add_outliers(points: np.ndarray, m: int, rng: np.random.Generator) -> np.ndarray:
    """The points with m more drawn uniformly in their bounding box grown by
    10 % on each side, shuffled."""
    lo, hi = points.min(axis=0), points.max(axis=0)
    pad = 0.1 * (hi - lo)
    mixed = np.vstack([points, rng.uniform(lo - pad, hi + pad, size=(m, 3))])
    return mixed[rng.permutation(len(mixed))]


def make_clean(n: int, seed: int, name: str = "clean", near: bool = False) -> Pair:
    """With `near`, every library starts from a guess 1 degree and 0.5 % of the
    diagonal off the true motion instead of the identity: from the identity,
    exact nearest-neighbour queries far from a dense surface cost every
    library minutes per iteration at 1M points."""
    rng = np.random.default_rng(seed)
    src = sample_surface(n, rng)
    tgt_body = sample_surface(n, rng)
    diag = bbox_diagonal(src)
    rotation, translation = random_motion(rng, diag)
    tgt = tgt_body @ rotation.T + translation
    desc = f"{n} points each, two independent samplings of a smooth bumpy surface, full overlap"
    init = np.eye(4)
    if near:
        init = near_start(rng, rotation, translation, diag)
        desc += "; every library starts 1° and 0.5 % of the diagonal off the true motion"
    return Pair(name, desc, src, tgt, rotation, translation, diag, 1.0, 0.0, 0.0, init)


def make_noisy(n: int, seed: int) -> Pair:
    rng = np.random.default_rng(seed)
    outlier_share, overlap, noise = 0.2, 0.7, 0.005
    surface_n = n - int(round(outlier_share * n))
    keep = 1.0 / (2.0 - overlap)
    # Sample a little more than needed so that each cut keeps surface_n points.
    m = int(surface_n / keep * 1.01) + 16
    a = sample_surface(m, rng)
    b = sample_surface(m, rng)
    diag = bbox_diagonal(np.vstack([a, b]))
    a, b = cut_overlap(a, b, overlap, rng)
    a, b = a[:surface_n], b[:surface_n]
    a = a + rng.normal(scale=noise * diag, size=a.shape)
    b = b + rng.normal(scale=noise * diag, size=b.shape)
    # Outliers make up 20 % of the final count.
    a = add_outliers(a, n - surface_n, rng)
    b = add_outliers(b, n - surface_n, rng)
    rotation, translation = random_motion(rng, diag)
    b = b @ rotation.T + translation
    desc = (
        f"{n} points each: 70 % overlap, noise sigma 0.5 % of the diagonal, "
        "20 % uniform outliers"
    )
    return Pair("noisy", desc, a, b, rotation, translation, diag, overlap, outlier_share, noise)


def height(u: np.ndarray, v: np.ndarray) -> np.ndarray:
    """A smooth height field without symmetries over [-1, 1]² (the one the C++
    tests and bench_registration sample)."""
    return 0.3 * np.sin(2.1 * u + 0.4) * np.cos(1.3 * v) + 0.15 * u * u - 0.1 * u * v + 0.05 * v**3


def height_normals(u: np.ndarray, v: np.ndarray) -> np.ndarray:
    """Exact unit normals of the height field at (u, v)."""
    hu = 0.3 * 2.1 * np.cos(2.1 * u + 0.4) * np.cos(1.3 * v) + 0.3 * u - 0.1 * v
    hv = -0.3 * 1.3 * np.sin(2.1 * u + 0.4) * np.sin(1.3 * v) - 0.1 * u + 0.15 * v * v
    n = np.column_stack([-hu, -hv, np.ones_like(u)])
    return n / np.linalg.norm(n, axis=1)[:, None]


def make_height_field(n: int, seed: int, degrees: float = 8.0, shift: float = 0.02) -> Pair:
    """Two independent samples of n points of the height field; the target is
    moved by `degrees` about a random axis and by `shift` (absolute, the field
    is 2 wide) in a random direction. Carries the target's exact normals."""
    rng = np.random.default_rng(seed)
    us, vs = rng.uniform(-1.0, 1.0, size=(2, n))
    ut, vt = rng.uniform(-1.0, 1.0, size=(2, n))
    src = np.column_stack([us, vs, height(us, vs)])
    body = np.column_stack([ut, vt, height(ut, vt)])
    rotation, translation = random_motion(rng, 1.0, (degrees, degrees), shift)
    tgt = np.ascontiguousarray(body @ rotation.T + translation)
    normals = np.ascontiguousarray(height_normals(ut, vt) @ rotation.T)
    desc = (f"{n} points each, two independent samples of a smooth height field over [-1, 1]², "
            f"{degrees:g}° and {shift:g} apart")
    return Pair("height", desc, src, tgt, rotation, translation, bbox_diagonal(src), 1.0, 0.0, 0.0,
                target_normals=normals)


# --- real scans -------------------------------------------------------------


def read_ply(data: bytes) -> np.ndarray:
    """x, y, z of the vertex element of an ASCII or little-endian binary PLY."""
    end = data.index(b"end_header") + len(b"end_header")
    while data[end : end + 1] in (b"\r", b"\n"):
        end += 1
        if data[end - 1 : end] == b"\n":
            break
    header = data[:end].decode("ascii", "replace").splitlines()
    fmt = None
    count = 0
    props: list[tuple[str, str]] = []
    in_vertex = False
    for line in header:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "format":
            fmt = parts[1]
        elif parts[0] == "element":
            in_vertex = parts[1] == "vertex"
            if in_vertex:
                count = int(parts[2])
        elif parts[0] == "property" and in_vertex:
            if parts[1] == "list":
                raise ValueError("list properties in the vertex element are not supported")
            props.append((parts[2], parts[1]))
    types = {
        "char": "i1", "int8": "i1", "uchar": "u1", "uint8": "u1",
        "short": "i2", "int16": "i2", "ushort": "u2", "uint16": "u2",
        "int": "i4", "int32": "i4", "uint": "u4", "uint32": "u4",
        "float": "f4", "float32": "f4", "double": "f8", "float64": "f8",
    }
    names = [p[0] for p in props]
    if fmt == "ascii":
        table = np.loadtxt(io.BytesIO(data[end:]), max_rows=count, ndmin=2)
        cols = [names.index(c) for c in "xyz"]
        return np.ascontiguousarray(table[:, cols], dtype=np.float64)
    if fmt != "binary_little_endian":
        raise ValueError(f"unsupported PLY format {fmt}")
    dtype = np.dtype([(p[0], "<" + types[p[1]]) for p in props])
    rec = np.frombuffer(data, dtype=dtype, count=count, offset=end)
    return np.column_stack([rec["x"], rec["y"], rec["z"]]).astype(np.float64)


def read_xyz(data: bytes) -> np.ndarray:
    table = np.loadtxt(io.BytesIO(data), ndmin=2)
    return np.ascontiguousarray(table[:, :3], dtype=np.float64)


def fetch_real_scans(log=print) -> dict[str, np.ndarray]:
    """The scans of REAL_SCANS, fetched once into bench/.cache.

    Uses ``apt-get download`` (no installation) and unpacks only the data
    archive of the package. Returns an empty dict when the archive cannot be
    had here, after saying why."""
    folder = CACHE / "cgal-data"
    wanted = {member: folder / pathlib.Path(member).name for _, member, _ in REAL_SCANS}
    if not all(p.exists() for p in wanted.values()):
        folder.mkdir(parents=True, exist_ok=True)
        if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
            log("real scans skipped: apt-get / dpkg-deb not available")
            return {}
        debs = sorted(folder.glob(f"{CGAL_DATA_PACKAGE}_*.deb"))
        if not debs:
            log(f"fetching Debian package {CGAL_DATA_PACKAGE} (data files only are unpacked) ...")
            proc = subprocess.run(
                ["apt-get", "download", CGAL_DATA_PACKAGE],
                cwd=folder, capture_output=True, text=True,
            )
            debs = sorted(folder.glob(f"{CGAL_DATA_PACKAGE}_*.deb"))
            if proc.returncode != 0 or not debs:
                log(
                    f"real scans skipped: apt-get download {CGAL_DATA_PACKAGE} failed "
                    f"({proc.stderr.strip().splitlines()[-1] if proc.stderr.strip() else proc.returncode}); "
                    "'apt-get update' may be needed"
                )
                return {}
        try:
            fs = subprocess.run(
                ["dpkg-deb", "--fsys-tarfile", str(debs[-1])], capture_output=True, check=True
            ).stdout
            with tarfile.open(fileobj=io.BytesIO(fs)) as outer:
                inner = None
                for m in outer.getmembers():
                    if m.name.endswith("/data.tar.gz"):
                        inner = outer.extractfile(m).read()
                        break
            if inner is None:
                log("real scans skipped: no data archive in the package")
                return {}
            with tarfile.open(fileobj=io.BytesIO(inner)) as data_tar:
                for member, dest in wanted.items():
                    f = data_tar.extractfile(member)
                    if f is None:
                        continue
                    dest.write_bytes(f.read())
        except (subprocess.CalledProcessError, tarfile.TarError, KeyError, OSError) as exc:
            log(f"real scans skipped: could not unpack the package ({exc})")
            return {}
    scans = {}
    for name, member, _ in REAL_SCANS:
        path = wanted[member]
        if not path.exists():
            log(f"{name} skipped: {member} not in the package")
            continue
        raw = path.read_bytes()
        pts = read_ply(raw) if path.suffix == ".ply" else read_xyz(raw)
        scans[name] = pts
    return scans


def make_scan_pair(name: str, points: np.ndarray, seed: int) -> Pair:
    rng = np.random.default_rng(seed)
    description = dict((n, d) for n, _, d in REAL_SCANS)[name]
    # Centre large coordinates (georeferenced lidar) so every library sees
    # the same well-conditioned numbers; the motion is applied afterwards.
    pts = points - points.mean(axis=0)
    perm = rng.permutation(len(pts))
    half = len(pts) // 2
    a, b = pts[perm[:half]], pts[perm[half : 2 * half]]
    diag = bbox_diagonal(pts)
    a, b = cut_overlap(a, b, 0.7, rng)
    rotation, translation = random_motion(rng, diag)
    b = b @ rotation.T + translation
    desc = (
        f"{description} ({len(points)} points, Debian {CGAL_DATA_PACKAGE}): disjoint random halves, "
        f"70 % overlap, {len(a)} / {len(b)} points"
    )
    return Pair(name, desc, np.ascontiguousarray(a), np.ascontiguousarray(b), rotation, translation, diag, 0.7, 0.0, 0.0)


def voxel_filter(points: np.ndarray, size: float) -> np.ndarray:
    """The centroid of the points of every occupied cube of edge `size`, the
    cubes in the order of their first point."""
    cells = np.floor((points - points.min(axis=0)) / size).astype(np.int64)
    _, first, inverse = np.unique(cells, axis=0, return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1)
    sums = np.zeros((len(first), 3))
    np.add.at(sums, inverse, points)
    counts = np.bincount(inverse, minlength=len(first)).astype(np.float64)
    centroids = sums / counts[:, None]
    return np.ascontiguousarray(centroids[np.argsort(first, kind="stable")])


def thin_to(points: np.ndarray, lo: int = 15_000, hi: int = 32_000) -> np.ndarray:
    """The points as they are when at most `hi`, else voxel-filtered with the
    cube size (found by bisection) that leaves between `lo` and `hi`."""
    if len(points) <= hi:
        return points
    diag = bbox_diagonal(points)
    small, large = 0.0, diag  # size of too many points, of too few
    for _ in range(60):
        size = 0.5 * (small + large)
        out = voxel_filter(points, size)
        if len(out) > hi:
            small = size
        elif len(out) < lo:
            large = size
        else:
            return out
    raise RuntimeError("no voxel size leaves the wanted number of points")


def make_view_pair(name: str, points: np.ndarray, seed: int) -> Pair:
    """Two views of one scan that overlap in part, as two scans of a scene
    taken from different places do: each keeps 70 % of the scan's longest
    bounding-box axis, the source from the low end, the target from the high
    end, so the middle 40 % of the axis lies in both and the rest of each view
    has no counterpart in the other. Each view with more than 32k points is
    voxel-filtered to 15k-32k. The target is turned by 5° about a random axis
    and moved by 1 % of the diagonal."""
    rng = np.random.default_rng(seed)
    description = dict((n, d) for n, _, d in REAL_SCANS)[name]
    pts = points - points.mean(axis=0)
    lo, hi = pts.min(axis=0), pts.max(axis=0)
    axis = int(np.argmax(hi - lo))
    length = hi[axis] - lo[axis]
    a = pts[pts[:, axis] <= lo[axis] + 0.7 * length]
    b = pts[pts[:, axis] >= hi[axis] - 0.7 * length]
    a, b = thin_to(a), thin_to(b)
    diag = bbox_diagonal(pts)
    rotation, translation = random_motion(rng, diag, (5.0, 5.0), 0.01)
    b = b @ rotation.T + translation
    # The share of each view within the other's stretch of the axis.
    both = (lo[axis] + 0.3 * length, lo[axis] + 0.7 * length)
    shared = float(np.mean((a[:, axis] >= both[0]) & (a[:, axis] <= both[1])))
    desc = (
        f"{description} ({len(points)} points, Debian {CGAL_DATA_PACKAGE}): two views of 70 % of the "
        f"longest axis each, {len(a)} / {len(b)} points, {shared * 100:.0f} % of the source in the shared part"
    )
    return Pair(name.replace("scan-", "view-"), desc, np.ascontiguousarray(a), np.ascontiguousarray(b),
                rotation, translation, diag, shared, 0.0, 0.0)


def cpu_model() -> str:
    """The processor's model name, for the reports' machine line."""
    import platform

    cpu = platform.processor() or platform.machine()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return cpu
