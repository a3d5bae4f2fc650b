"""One hash over the results of ordinary registrations and normal estimations.

Runs all five methods under several option sets on a few fixed synthetic
pairs, and estimates normals, then hashes every bit of every result (the
transform, the statistics, the normals). Two builds that print the same hash
give the same results on these inputs; run it at several worker counts:

    TARNU_NUM_THREADS=1 python bench/results_hash.py
    TARNU_NUM_THREADS=8 python bench/results_hash.py
"""

import hashlib
import struct
import sys

import numpy as np

import tarnu


def surface(n, seed, extent=1.0):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-extent, extent, n)
    y = rng.uniform(-extent, extent, n)
    z = 0.3 * np.sin(2.0 * x + 0.5) + 0.2 * x * y * y + 0.15 * np.cos(3.0 * y) * x + 0.1 * x * x
    return np.column_stack([x, y, z])


def rotation(axis, angle):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * (k @ k)


def pairs():
    rng = np.random.default_rng(42)
    r = rotation([1, 2, 3], 0.2)
    t = np.array([0.1, -0.2, 0.15])
    src = surface(1500, 1)
    yield "exact", src, src @ r.T + t
    tgt = surface(3000, 2) @ r.T + t + rng.normal(0, 0.003, (3000, 3))
    yield "resampled", src, tgt
    out = np.vstack([tgt[:2400], rng.uniform(-2, 2, (300, 3))])
    yield "outliers", surface(2000, 3)[:1700], out
    big = surface(40000, 4, extent=3.0)
    yield "chunked", big, big @ rotation([0, 1, 1], 0.05).T + [0.02, 0.0, -0.01]
    yield "scaled", src, 1.7 * src @ r.T + t


OPTION_SETS = [
    {},
    {"init": "identity"},
    {"tolerance": 0.0, "max_iterations": 7},
    {"normalize": False},
    {"nu_alpha": 0.8, "nu_begin_k": 5.0, "anderson_m": 3},
    {"max_line_search": 0},
    {"estimate_scale": True},
]


def digest():
    h = hashlib.sha256()
    count = 0
    for name, src, tgt in pairs():
        normals = tarnu.estimate_normals(tgt)
        h.update(normals.tobytes())
        h.update(tarnu.estimate_normals(tgt, k=5).tobytes())
        for method in tarnu.METHODS:
            for options in OPTION_SETS:
                opts = dict(options)
                plane = "plane" in method
                if plane:
                    if opts.get("estimate_scale"):
                        continue
                    opts["target_normals"] = normals
                r = tarnu.register(src, tgt, method=method, **opts)
                h.update(r.transform.tobytes())
                h.update(struct.pack("<Q?", r.iterations, r.converged))
                for v in (r.energy, r.rmse, r.inlier_rmse, r.inlier_ratio,
                          float("nan") if r.nu is None else r.nu):
                    h.update(struct.pack("<d", v))
                count += 1
    return h.hexdigest(), count


if __name__ == "__main__":
    value, count = digest()
    print(f"{value}  ({count} registrations)")
    sys.exit(0)
