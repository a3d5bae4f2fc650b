"""Register a realistic synthetic scan pair and report the errors against the known motion.

The pair: two overlapping views of a smooth, non-symmetric surface, with
sensor noise and stray outlier points, the source moved by a known rigid
motion. It is registered three ways:

* "point_to_plane" (normals estimated on the target): every source point
  counts fully, so the stray points (5 % of the source) pull the answer
  off (about 1.2 degrees here);
* "robust_icp", the default: point-to-point with Welsch weights that
  shrink stage by stage, so points far from the target stop counting;
  needs no normals (about 0.08 degrees off, 142 iterations);
* "robust_point_to_plane", the method to pick for two partially
  overlapping scans (see the README): the same weighting on
  point-to-plane residuals, in 58 iterations (0.23 degrees off, a quarter
  of robust_icp's translation error).

    python examples/quickstart.py                 # the errors of both runs
    python examples/quickstart.py --plot pair.png # and a before/after picture (needs matplotlib)
"""

import argparse

import numpy as np

import tarnu


def surface(u, v):
    return 0.3 * np.sin(2.1 * u + 0.4) * np.cos(1.3 * v) + 0.15 * u**2 - 0.1 * u * v + 0.05 * v**3


def scan(rng, n, u_range, noise):
    u = rng.uniform(*u_range, n)
    v = rng.uniform(-1.0, 1.0, n)
    pts = np.column_stack([u, v, surface(u, v)])
    return pts + rng.normal(scale=noise, size=pts.shape)


def rotation(axis, angle):
    axis = np.asarray(axis, dtype=float)
    axis /= np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)


def plot(path, source, target, result, name):
    """Side views (x against z) of the pair before and after the registration."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rng = np.random.default_rng(0)
    show_s = source[rng.choice(len(source), 4000, replace=False)]
    show_t = target[rng.choice(len(target), 4000, replace=False)]
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.4), sharex=True, sharey=True, layout="constrained")
    for ax, title, moved in ((axes[0], "before", show_s), (axes[1], f"after {name}", result.apply(show_s))):
        ax.scatter(show_t[:, 0], show_t[:, 2], s=1, c="tab:blue", label="target")
        ax.scatter(moved[:, 0], moved[:, 2], s=1, c="tab:orange", label="source")
        ax.set_title(title)
        ax.set_xlabel("x")
        ax.set_aspect("equal")
    axes[0].set_ylabel("z")
    axes[1].legend(loc="upper right", markerscale=8)
    fig.savefig(path, dpi=120, bbox_inches="tight", pad_inches=0.1)
    print(f"\nwrote {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plot", metavar="FILE", help="write a before/after picture of the pair (needs matplotlib)")
    args = parser.parse_args()
    if args.plot:
        try:
            import matplotlib  # noqa: F401
        except ImportError:
            parser.exit(2, "--plot needs matplotlib: pip install matplotlib\n")

    rng = np.random.default_rng(7)
    diag = np.sqrt(2.0**2 + 2.0**2 + 0.6**2)
    noise = 0.0005 * diag

    target = scan(rng, 30_000, (-1.0, 1.0), noise)
    source_view = scan(rng, 24_000, (-0.6, 1.0), noise)  # about 80 % overlap
    outliers = rng.uniform([-1.0, -1.0, -0.6], [1.0, 1.0, 0.6], size=(1_200, 3))  # 5 % stray points
    source_view = np.vstack([source_view, outliers])

    # Known motion (target = R·source + t); move the source away by its inverse.
    r_true = rotation([0.3, 1.0, 0.2], np.deg2rad(15.0))
    t_true = np.array([0.12, -0.05, 0.08])
    source = (source_view - t_true) @ r_true  # R^T (p - t) row-wise

    print(f"source: {len(source)} points, target: {len(target)} points")
    print(f"true rotation angle 15.0 deg, true translation {t_true}")

    def report(name, result):
        d_rot = result.rotation @ r_true.T
        angle = np.degrees(np.arccos(np.clip((np.trace(d_rot) - 1) / 2, -1, 1)))
        t_err = np.linalg.norm(result.translation - t_true)
        print(f"\n{name}: {result}")
        print(f"  rotation error {angle:.4f} deg, translation error {t_err:.2e} ({t_err / diag:.2e} of the diagonal)")

    normals = tarnu.estimate_normals(target, k=30)
    report("point_to_plane (all points count)",
           tarnu.register(source, target, method="point_to_plane", target_normals=normals))
    report("robust_icp (the default: far points stop counting, no normals)", tarnu.register(source, target))
    best = tarnu.register(source, target, method="robust_point_to_plane", target_normals=normals)
    report("robust_point_to_plane (recommended for overlapping scans)", best)

    if args.plot:
        plot(args.plot, source, target, best, "robust_point_to_plane")

if __name__ == "__main__":
    main()
