"""Type information for the extension module tarnu._tarnu."""

from typing import Final, Literal, final

import numpy as np
import numpy.typing as npt

__version__: Final[str]
METHODS: list[str]
__all__: list[str]

_Method = Literal["icp", "fast_icp", "robust_icp", "point_to_plane", "robust_point_to_plane"]
_Float64Array = npt.NDArray[np.float64]

@final
class Registration:
    """The result of a registration run.

    The scalar attributes are plain fields with generated getters; only the
    three that hand back numpy arrays need code.
    """

    @property
    def iterations(self) -> int:
        """Total ICP iterations across all `nu` stages."""
    @property
    def converged(self) -> bool:
        """Whether the final stage stopped on `tolerance` rather than its budget.

        It says that the iterations stopped moving, not that the alignment is
        right: a start far from the answer can converge to a wrong one."""
    @property
    def energy(self) -> float:
        """The target energy at the returned transform."""
    @property
    def rmse(self) -> float:
        """RMS residual over every source point."""
    @property
    def inlier_rmse(self) -> float:
        """RMS residual over the pairs the robust metric kept."""
    @property
    def inlier_ratio(self) -> float:
        """Fraction of source points counted as inliers."""
    @property
    def nu(self) -> float | None:
        """The final Welsch parameter, or `None` for the non-robust methods."""
    @property
    def transform(self) -> _Float64Array:
        """The 4x4 homogeneous transform mapping source onto target; its
        upper-left block is `scale * rotation`."""
    @property
    def rotation(self) -> _Float64Array:
        """The 3x3 pure rotation, with `scale` divided out."""
    @property
    def translation(self) -> _Float64Array:
        """The translation part of `transform`."""
    @property
    def scale(self) -> float:
        """The uniform scale factor, `1.0` unless `estimate_scale` was set."""
    def apply(self, points: npt.ArrayLike) -> _Float64Array:
        """Applies the transform — scale included — to an `(N, 3)` array of points."""

def register(
    source: npt.ArrayLike,
    target: npt.ArrayLike,
    *,
    method: _Method | str = "robust_icp",
    target_normals: npt.ArrayLike | None = None,
    init: Literal["centroids", "identity"] | str | npt.ArrayLike | None = None,
    max_iterations: int | None = None,
    tolerance: float | None = None,
    anderson_m: int | None = None,
    nu_begin_k: float | None = None,
    nu_end_k: float | None = None,
    nu_alpha: float | None = None,
    nu_neighbors: int | None = None,
    max_line_search: int | None = None,
    normalize: bool | np.bool_ | None = None,
    estimate_scale: bool | np.bool_ | None = None,
    scale_bounds: tuple[float, float] | None = None,
) -> Registration:
    """Finds the transform that maps `source` onto `target`.

    `source` and `target` are `(N, 3)` arrays (any real dtype, or anything
    NumPy turns into one); the sizes may differ. Returns a `Registration`
    whose `apply` maps points with scale * rotation * p + translation. Every
    option except `method` may be None, which means its default.

    method: "icp", "fast_icp" (Anderson-accelerated), "robust_icp" (Welsch
        weights over a shrinking nu, accelerated; the default),
        "point_to_plane" (Gauss-Newton with a backtracking line search) or
        "robust_point_to_plane" (weighted and accelerated).
    target_normals: one non-zero normal per target point; required by the
        point-to-plane methods (see `estimate_normals`), count-checked and
        otherwise ignored by the others.
    init: "centroids" (default; the centroids moved onto each other, which
        misleads for partially overlapping clouds), "identity", or a 4x4
        matrix. Its last column (rows 0-2) is the translation and row 3 is
        not read; the 3x3 block is split by an SVD into the nearest rotation
        and a scale, the mean of its singular values (the smallest counted
        negative when the block holds a reflection), used only with
        estimate_scale. A zero block and a non-finite entry in rows 0-2
        raise ValueError.
    max_iterations: >= 1; 100, but 10 for robust_point_to_plane; per nu
        stage for the robust methods.
    tolerance: finite, >= 0; 1e-5. A stage converges once the change of
        [scale*R | t] between two iterations, measured in the normalised
        frame where the larger bounding-box diagonal is 1, falls below it.
    anderson_m: >= 1; 5. History of Anderson acceleration (fast_icp and the
        robust methods).
    nu_begin_k: > 0; 3.0. Robust methods: first nu = nu_begin_k * the median
        start distance.
    nu_end_k: > 0; 1/(3*sqrt(3)) for the point-to-point methods, 1/6 for the
        point-to-plane ones. Robust methods: last nu = nu_end_k * the
        target's point spacing.
    nu_alpha: in (0, 1); 0.5. Robust methods: nu shrinks by it per stage,
        from nu_0 down to nu_end, so a run has
        ceil(ln(nu_0 / nu_end) / ln(1 / nu_alpha)) + 1 stages (1 when
        nu_0 <= nu_end), about ln(nu_0 / nu_end) / (1 - nu_alpha) near 1,
        each up to max_iterations long; a call cannot be interrupted.
    nu_neighbors: >= 2; 7. Robust methods: neighbours of the spacing
        estimate; its work grows with it, quadratic in the point count when
        it comes near that count.
    max_line_search: >= 0; 8. Point-to-plane methods: most line-search
        trials; 0 turns it off.
    normalize: True. Move and scale both clouds into one frame first.
    estimate_scale: False, True when scale_bounds is given. Also find a
        uniform scale (point-to-point methods only).
    scale_bounds: (lower, upper) with 0 < lower <= upper; (0.1, 10.0).
        Giving it switches estimate_scale on, so the point-to-plane methods
        refuse it with the estimate_scale error.

    Raises TypeError for a missing or unknown argument, for a value of the
    wrong type and for an array that is not two-dimensional; OverflowError
    for a negative integer option or one above 2**64 - 1; and ValueError for a value out of range,
    an unknown method or init, an array without three columns, an empty
    cloud, a non-finite coordinate or one outside +-1e307 (+-1e153 with
    normalize=False), a zero normal, or a point-to-plane
    method without target_normals (its message names the C++ entry point
    register_with_normals: from Python, pass target_normals).
    """

def estimate_normals(points: npt.ArrayLike, k: int = 30) -> _Float64Array:
    """Estimates unit normals by fitting a plane to each point's `k` nearest
    neighbours. The orientation is arbitrary.

    `points` is an `(N, 3)` array (or anything NumPy turns into one); `k` is
    an int >= 3 (all points are used when the cloud has fewer). Returns a
    new `(N, 3)` float64 array of unit normals in the order of `points`,
    ready to pass as `target_normals`. Raises ValueError for an empty cloud
    (its message says "the target point cloud is empty": the `points`
    passed), k < 3, a non-finite coordinate or an array without three
    columns, TypeError for k=None or a float and for an array that is not
    two-dimensional. The work grows with k, quadratic in the point count
    when k comes near that count.
    """

