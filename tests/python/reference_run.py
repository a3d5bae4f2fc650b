"""A second implementation of a registration run, in plain NumPy, for the tests.

It repeats what `tarnu.register` does on small clouds: the normalised frame,
the start transform, the two drivers with their stages of the Welsch
parameter, Anderson acceleration, the point-to-point fit, the point-to-plane
step and its line search, and the statistics of the result. It is written to
be read, not to be fast: nearest neighbours by brute force (the lower index
wins a tie), every sum over the points in one sequential pass, no chunks and
no threads. Scalars go through Python floats so that each operation rounds
on its own in the documented order; per-point work is vectorised with NumPy
element-wise operations, which round the same way.

The library and this module use different singular value decompositions, so
their results agree to rounding, not to the bit. A comparison is only
meaningful where rounding cannot change a discrete decision of the run (a
nearest neighbour, the convergence test, the end of a ν stage), so the run
records how close each such decision came to flipping (`Trace.margins`) and
what it did (fallbacks, line searches, adopted trials, how stages ended), for
the tests to check that a case exercises what it claims to.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

# Constants of the run.
SMALL_ANGLE_SQ = 1e-8
TINY_LENGTH = 1e-300
SCALE_LOG_FLOOR = 1e-12
ANDERSON_NORM_FLOOR = 1e-14
SVD_RELATIVE_CUTOFF = 1e-12
NU_FLOOR = 1e-9
INLIER_FACTOR = 3.0
ROBUST_STAGE_BASE = 7
LINE_SEARCH_FACTOR = 0.5

METHODS = ("icp", "fast_icp", "robust_icp", "point_to_plane", "robust_point_to_plane")
ROBUST = {"robust_icp", "robust_point_to_plane"}
ANDERSON = {"fast_icp", "robust_icp", "robust_point_to_plane"}
PLANE = {"point_to_plane", "robust_point_to_plane"}


# ---- what a run did --------------------------------------------------------


@dataclass
class Stage:
    nu: float | None
    budget: int
    iterations: int = 0
    end: str = ""  # "tolerance", "budget" or "failed fit"


@dataclass
class LineSearch:
    trials: int = 0
    adopted: int = 0
    adopted_trials: list = field(default_factory=list)  # 1 for the full step, 2 for its half, ...
    stopped_below_previous: bool = False
    ran_all_trials: bool = False


@dataclass
class Trace:
    """What one reference run did, and how close its decisions came to flipping."""

    stages: list = field(default_factory=list)
    fallbacks: int = 0
    fallbacks_on_equal_energy: int = 0
    line_searches: list = field(default_factory=list)
    energy_rises: int = 0  # point-to-plane iterations whose energy did not fall below the previous one
    anderson_steps: int = 0
    anderson_widest: int = 0  # the most history columns a solve used
    scale_clamped: set = field(default_factory=set)  # "lower", "upper"
    start_scale: float = 1.0
    # Smallest relative distance of each kind of decision from its threshold.
    margins: dict = field(default_factory=dict)

    def margin(self, name, value):
        if not math.isnan(value):
            self.margins[name] = min(self.margins.get(name, math.inf), value)

    @property
    def adopted_trials(self):
        return sum(ls.adopted for ls in self.line_searches)

    @property
    def stage_ends(self):
        return [s.end for s in self.stages]


@dataclass
class Result:
    transform: np.ndarray  # 4 x 4, the scale in the upper-left block
    rotation: np.ndarray
    translation: np.ndarray
    scale: float
    iterations: int
    converged: bool
    energy: float
    nu: float | None
    rmse: float
    inlier_rmse: float
    inlier_ratio: float
    trace: Trace


# ---- sums and small helpers --------------------------------------------------


def running_sum(values, start=0.0):
    """Sum in index order, one term after the other, from `start`."""
    values = np.asarray(values, dtype=float)
    if values.size == 0:
        return start
    return start + float(np.add.accumulate(values)[-1])


def dot3(a, b):
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def matmul3(a, b):
    out = np.empty((3, 3))
    for i in range(3):
        for j in range(3):
            out[i, j] = (a[i, 0] * b[0, j] + a[i, 1] * b[1, j]) + a[i, 2] * b[2, j]
    return out


def matvec3(a, v):
    return np.array([(a[i, 0] * v[0] + a[i, 1] * v[1]) + a[i, 2] * v[2] for i in range(3)])


def skew(w):
    return np.array([[0.0, -w[2], w[1]], [w[2], 0.0, -w[0]], [-w[1], w[0], 0.0]])


def nan_max(a, b):
    """The larger of a and b; a NaN operand gives the other one."""
    if math.isnan(a):
        return b
    if math.isnan(b):
        return a
    return a if a > b else b


def median(values):
    a = np.sort(np.asarray(values, dtype=float))
    n = a.size
    if n == 0:
        return 0.0
    mid = n // 2
    if n % 2 == 1:
        return float(a[mid])
    return (float(a[mid]) + float(a[mid - 1])) * 0.5


def is_finite_transform(r, t, s):
    return bool(np.all(np.isfinite(r)) and np.all(np.isfinite(t)) and math.isfinite(s))


def apply(r, t, s, points):
    """Maps points with (R, t, s): s·p first, then the rows summed x, y, z, then t."""
    sp = s * points
    return np.column_stack(
        [((r[j, 0] * sp[:, 0] + r[j, 1] * sp[:, 1]) + r[j, 2] * sp[:, 2]) + t[j] for j in range(3)]
    )


def squared_distances(queries, cloud):
    """All squared distances, rows the queries: x and y first, then z."""
    d = [cloud[None, :, k] - queries[:, None, k] for k in range(3)]
    return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]


def nearest(queries, cloud, trace):
    """Index and squared distance of each query's nearest cloud point."""
    d2 = squared_distances(queries, cloud)
    index = np.argmin(d2, axis=1)  # the first of equal minima: the lower index
    best = d2[np.arange(len(queries)), index]
    if cloud.shape[0] > 1:
        second = np.partition(d2, 1, axis=1)[:, 1]
        trace.margin("nearest neighbour", float(np.min(second - best)))
    return index, best


# ---- rigid-motion maps ---------------------------------------------------------


def so3_left_jacobian(w):
    th2 = (w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]
    if th2 < SMALL_ANGLE_SQ:
        b = 0.5 - th2 / 24.0
        c = 1.0 / 6.0 - th2 / 120.0
    else:
        th = math.sqrt(th2)
        b = (1.0 - math.cos(th)) / th2
        c = (th - math.sin(th)) / (th * th2)
    k = skew(w)
    return (np.eye(3) + b * k) + c * matmul3(k, k)


def se3_exp(x):
    w, rho = x[:3], x[3:6]
    th2 = (w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]
    if th2 < SMALL_ANGLE_SQ:
        a = 1.0 - th2 / 6.0
        b = 0.5 - th2 / 24.0
    else:
        th = math.sqrt(th2)
        a = math.sin(th) / th
        b = (1.0 - math.cos(th)) / th2
    k = skew(w)
    r = (np.eye(3) + a * k) + b * matmul3(k, k)
    t = matvec3(so3_left_jacobian(w), rho)
    return r, t, 1.0


def se3_log(r, t):
    tr = (r[0, 0] + r[1, 1]) + r[2, 2]
    if tr > 0:
        s2 = math.sqrt(max(tr + 1.0, 0.0))
        s2 = s2 + s2
        qw, qx, qy, qz = 0.25 * s2, (r[2, 1] - r[1, 2]) / s2, (r[0, 2] - r[2, 0]) / s2, (r[1, 0] - r[0, 1]) / s2
    else:
        if r[0, 0] > r[1, 1] and r[0, 0] > r[2, 2]:
            v = ((r[0, 0] + 1.0) - r[1, 1]) - r[2, 2]
            s2 = math.sqrt(v if v > 0 else 0.0)
            s2 = s2 + s2
            qw, qx, qy, qz = (r[2, 1] - r[1, 2]) / s2, 0.25 * s2, (r[0, 1] + r[1, 0]) / s2, (r[0, 2] + r[2, 0]) / s2
        elif r[1, 1] > r[2, 2]:
            v = ((r[1, 1] + 1.0) - r[0, 0]) - r[2, 2]
            s2 = math.sqrt(v if v > 0 else 0.0)
            s2 = s2 + s2
            qw, qx, qy, qz = (r[0, 2] - r[2, 0]) / s2, (r[0, 1] + r[1, 0]) / s2, 0.25 * s2, (r[1, 2] + r[2, 1]) / s2
        else:
            v = ((r[2, 2] + 1.0) - r[0, 0]) - r[1, 1]
            s2 = math.sqrt(v if v > 0 else 0.0)
            s2 = s2 + s2
            qw, qx, qy, qz = (r[1, 0] - r[0, 1]) / s2, (r[0, 2] + r[2, 0]) / s2, (r[1, 2] + r[2, 1]) / s2, 0.25 * s2
        if qw < 0:
            qw, qx, qy, qz = -qw, -qx, -qy, -qz
    y = math.sqrt((qx * qx + qy * qy) + qz * qz)
    if y < 1e-12:
        if abs(qw) < TINY_LENGTH:
            w = np.zeros(3)
        else:
            f = 2.0 / qw
            w = np.array([f * qx, f * qy, f * qz])
    else:
        angle = math.atan2(y, qw)
        f = (angle + angle) / y
        w = np.array([f * qx, f * qy, f * qz])
    th2 = (w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]
    if th2 < SMALL_ANGLE_SQ:
        c = th2 / 720.0 + 1.0 / 12.0
    else:
        th = math.sqrt(th2)
        one_minus_cos = 1.0 - math.cos(th)
        c = (1.0 - (math.sin(th) * th) / (one_minus_cos + one_minus_cos)) / th2
    k = skew(w)
    v_inv = (np.eye(3) - 0.5 * k) + c * matmul3(k, k)
    return np.concatenate([w, matvec3(v_inv, t)])


def rotation_from_svd(left, right_t):
    r = matmul3(left, right_t)
    det = (r[0, 0] * (r[1, 1] * r[2, 2] - r[1, 2] * r[2, 1])
           - r[0, 1] * (r[1, 0] * r[2, 2] - r[1, 2] * r[2, 0])) + r[0, 2] * (r[1, 0] * r[2, 1] - r[1, 1] * r[2, 0])
    if det >= 0:
        return r, False
    fixed = left.copy()
    fixed[:, 2] = -fixed[:, 2]
    return matmul3(fixed, right_t), True


def svd(m):
    """U, singular values (descending) and Vᵀ, or None when there are none."""
    try:
        u, s, vt = np.linalg.svd(m)
    except np.linalg.LinAlgError:
        return None
    return u, s, vt


# ---- Anderson acceleration ---------------------------------------------------


def solve_least_squares(g, b):
    n = len(b)
    zero = np.zeros(n)
    dec = svd(g)
    if dec is None:
        return zero
    u, s, vt = dec
    s_max = 0.0
    for v in s:
        s_max = nan_max(s_max, float(v))
    if not s_max > 0:
        return zero
    eps = s_max * SVD_RELATIVE_CUTOFF
    y = u.T @ b
    for i in range(n):
        y[i] = y[i] / s[i] if s[i] > eps else 0.0
    theta = vt.T @ y
    if not np.all(np.isfinite(theta)):
        return zero
    return theta


class Anderson:
    def __init__(self, m, x0, trace):
        self.m = max(int(m), 1)
        d = len(x0)
        self.delta_f = np.zeros((self.m, d))
        self.delta_g = np.zeros((self.m, d))
        self.norms = np.zeros(self.m)
        self.gram = np.zeros((self.m, self.m))
        self.count = 0
        self.slot = 0
        self.x = np.array(x0, dtype=float)
        self.trace = trace

    def reset(self, x):
        self.count = 0
        self.slot = 0
        self.x = np.array(x, dtype=float)

    def set_iterate(self, x):
        self.x = np.array(x, dtype=float)

    def step(self, g):
        g = np.array(g, dtype=float)
        f = g - self.x
        self.trace.anderson_steps += 1
        if self.count == 0:
            self.delta_f[0] = -f
            self.delta_g[0] = -g
            self.x = g.copy()
            self.count = 1
            return g.copy()
        j = self.slot
        self.delta_f[j] = self.delta_f[j] + f
        self.delta_g[j] = self.delta_g[j] + g
        e = self.delta_f[j]
        q = running_sum(e * e, start=-0.0)
        norm = nan_max(math.sqrt(q) if q >= 0 else math.nan, ANDERSON_NORM_FLOOR)
        self.norms[j] = norm
        self.delta_f[j] = self.delta_f[j] / norm
        width = min(self.count, self.m)
        self.trace.anderson_widest = max(self.trace.anderson_widest, width)
        for i in range(width):
            v = running_sum(self.delta_f[i] * self.delta_f[j])
            self.gram[j, i] = v
            self.gram[i, j] = v
        rhs = np.array([running_sum(self.delta_f[i] * f) for i in range(width)])
        theta = solve_least_squares(self.gram[:width, :width].copy(), rhs)
        x = g.copy()
        for i in range(width):
            c = theta[i] / self.norms[i]
            x = x - c * self.delta_g[i]
        self.slot = (j + 1) % self.m
        self.delta_f[self.slot] = -f
        self.delta_g[self.slot] = -g
        self.x = x.copy()
        self.count += 1
        return x


# ---- the shared frame ----------------------------------------------------------


def welsch_weights(residuals, nu):
    return np.exp(((-residuals) * residuals) / ((nu + nu) * nu))


def welsch_energy(residuals, c):
    return running_sum(1.0 - np.exp(((-residuals) * residuals) * c), start=-0.0)


def plain_energy(residuals):
    return running_sum(residuals * residuals, start=-0.0)


def transform_change(r, t, s, r_prev, t_prev, s_prev):
    total = 0.0
    for j in range(3):
        e = [(s * r[i, j]) - (s_prev * r_prev[i, j]) for i in range(3)]
        cj = (e[0] * e[0] + e[1] * e[1]) + e[2] * e[2]
        total = cj if j == 0 else total + cj
    d = [t[i] - t_prev[i] for i in range(3)]
    dd = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]
    return math.sqrt(total + dd)


def neighbours(target, k, trace):
    """For every target point its k nearest target points, nearest first."""
    d2 = squared_distances(target, target)
    order = np.argsort(d2, axis=1, kind="stable")[:, :k]
    rows = np.arange(len(target))[:, None]
    if len(target) > k:
        sorted_d2 = np.sort(d2, axis=1)
        trace.margin("k-nearest boundary", float(np.min(sorted_d2[:, k] - sorted_d2[:, k - 1])))
    return order, d2[rows, order]


def target_spacing(target, normals, nu_neighbors, trace):
    n = len(target)
    k = max(min(nu_neighbors, max(n, 2)), 2)
    k = min(k, n)  # a query finds at most n points
    order, d2 = neighbours(target, k, trace)
    values = []
    for i in range(n):
        if normals is None:
            terms = np.sqrt(d2[i, 1:])
        else:
            q = target[order[i, 1:]] - target[i]
            nn = normals[i]
            terms = np.abs((q[:, 0] * nn[0] + q[:, 1] * nn[1]) + q[:, 2] * nn[2])
        values.append(median(terms))
    return median(values)


def start_nu(residual_magnitudes, spacing, cfg):
    nu_end = nan_max(spacing * cfg["nu_end_k"], NU_FLOOR)
    nu = nan_max(cfg["nu_begin_k"] * median(residual_magnitudes), nu_end)
    return nu, nu_end


def stage_end_nu(nu, nu_end, cfg, trace):
    """The next ν and whether the run goes on with another stage."""
    nu_next = nan_max(nu * cfg["nu_alpha"], nu_end)
    if nu * cfg["nu_alpha"] > nu_end:
        trace.margin("nu stage", (nu * cfg["nu_alpha"] - nu_end) / nu_end)
    return nu_next, not nu <= nu_end


def convergence(trace, cfg, change):
    if cfg["tolerance"] > 0:
        trace.margin("convergence", abs(change - cfg["tolerance"]) / cfg["tolerance"])
    return cfg["tolerance"] > change


# ---- point-to-point ----------------------------------------------------------


def parameters7(r, t, s):
    return np.concatenate([se3_log(r, t), [math.log(nan_max(s, SCALE_LOG_FLOOR))]])


def clamp(value, lo, hi):
    if value < lo:
        return lo
    if value > hi:
        return hi
    return value


def fit_similarity(source, matched, weights, cfg, trace):
    w = weights
    big_w = running_sum(w)
    sp = [running_sum(w * source[:, k]) for k in range(3)]
    sq = [running_sum(w * matched[:, k]) for k in range(3)]
    if not (math.isfinite(big_w) and big_w > 0):
        return None
    pc = np.array([v / big_w for v in sp])
    qc = np.array([v / big_w for v in sq])
    a = source - pc
    b = matched - qc
    m = np.empty((3, 3))
    for c in range(3):
        for r in range(3):
            m[r, c] = running_sum((w * b[:, c]) * a[:, r]) / big_w
    var = running_sum(((a[:, 0] * a[:, 0] + a[:, 1] * a[:, 1]) + a[:, 2] * a[:, 2]) * w) / big_w
    dec = svd(m)
    if dec is None:
        return None
    u, _, vt = dec
    rot, _ = rotation_from_svd(vt.T, u.T)
    s = 1.0
    if cfg["estimate_scale"] and var > 0:
        tr = 0.0
        for i in range(3):
            tr = tr + ((rot[i, 0] * m[0, i] + rot[i, 1] * m[1, i]) + rot[i, 2] * m[2, i])
        lo, hi = cfg["scale_bounds"]
        quotient = tr / var
        s = clamp(quotient, lo, hi)
        if quotient < lo:
            trace.scale_clamped.add("lower")
        if quotient > hi:
            trace.scale_clamped.add("upper")
    spc = s * pc
    t = np.array([qc[j] - ((rot[j, 0] * spc[0] + rot[j, 1] * spc[1]) + rot[j, 2] * spc[2]) for j in range(3)])
    if not is_finite_transform(rot, t, s):
        return None
    return rot, t, s


def run_point_to_point(source, target, cfg, t0, trace):
    method = cfg["method"]
    robust = method in ROBUST
    accelerated = method in ANDERSON
    lo, hi = cfg["scale_bounds"]

    def correspond(transform):
        idx, d2 = nearest(apply(*transform, source), target, trace)
        return target[idx], np.sqrt(d2)

    weights = np.ones(len(source))
    transform = t0
    matched, distances = correspond(transform)
    nu = nu_end = None
    if robust:
        spacing = target_spacing(target, None, cfg["nu_neighbors"], trace)
        nu, nu_end = start_nu(distances, spacing, cfg)
    anderson = Anderson(cfg["anderson_m"], parameters7(*t0), trace)
    last_fit = t0
    previous = t0
    e_prev = math.inf
    total = 0
    converged = False
    while True:
        stage = Stage(nu, cfg["max_iterations"])
        trace.stages.append(stage)
        c = 1.0 / ((nu + nu) * nu) if robust else None

        def energy(d):
            return welsch_energy(d, c) if robust else plain_energy(d)

        converged = False
        k = 0
        while True:
            if k == cfg["max_iterations"]:
                stage.end = "budget"
                break
            if accelerated:
                e = energy(distances)
                if not (e_prev > e):
                    trace.fallbacks += 1
                    if e == e_prev:
                        trace.fallbacks_on_equal_energy += 1
                    transform = last_fit
                    anderson.set_iterate(parameters7(*last_fit))
                    matched, distances = correspond(transform)
                    e = energy(distances)
                elif e_prev != math.inf:
                    trace.margin("energy fallback", (e_prev - e) / abs(e_prev))
                e_prev = e
            if robust:
                weights = welsch_weights(distances, nu)
            total += 1
            stage.iterations += 1
            fit = fit_similarity(source, matched, weights, cfg, trace)
            if fit is None:
                stage.end = "failed fit"
                break
            transform = fit
            last_fit = fit
            if accelerated:
                x = anderson.step(parameters7(*fit))
                r, t, _ = se3_exp(x[:6])
                s = clamp(math.exp(x[6]), lo, hi) if cfg["estimate_scale"] else 1.0
                if is_finite_transform(r, t, s):
                    transform = (r, t, s)
            matched, distances = correspond(transform)
            k += 1
            change = transform_change(*transform, *previous)
            previous = transform
            if convergence(trace, cfg, change):
                stage.end = "tolerance"
                converged = True
                break
        if not robust:
            break
        nu_next, more = stage_end_nu(nu, nu_end, cfg, trace)
        nu = nu_next
        if not more:
            break
        anderson.reset(parameters7(*transform))
        e_prev = math.inf
    c = 1.0 / ((nu + nu) * nu) if robust else None
    energy_final = welsch_energy(distances, c) if robust else plain_energy(distances)
    return transform, distances, total, energy_final, converged, nu


# ---- point-to-plane ------------------------------------------------------------


def exp_derivatives(x):
    w, rho = x[:3], x[3:6]
    th2 = (w[0] * w[0] + w[1] * w[1]) + w[2] * w[2]
    if th2 < SMALL_ANGLE_SQ:
        alpha, dalpha = 1.0 - th2 / 6.0, th2 / 30.0 - 1.0 / 3.0
        beta, dbeta = 0.5 - th2 / 24.0, th2 / 180.0 - 1.0 / 12.0
        gamma, dgamma = 1.0 / 6.0 - th2 / 120.0, th2 / 1260.0 - 1.0 / 60.0
    else:
        th = math.sqrt(th2)
        s, c = math.sin(th), math.cos(th)
        alpha = s / th
        dalpha = (th * c - s) / (th2 * th)
        beta = (1.0 - c) / th2
        dbeta = (-2.0 * (1.0 - c) + s * th) / (th2 * th2)
        gamma = (th - s) / (th2 * th)
        dgamma = (-3.0 * (th - s) + (1.0 - c) * th) / ((th2 * th2) * th)
    kw = skew(w)
    kw2 = matmul3(kw, kw)
    d_rot, d_trans = [], []
    for k in range(3):
        e = np.zeros(3)
        e[k] = 1.0
        ke = skew(e)
        sym = matmul3(ke, kw) + matmul3(kw, ke)
        d_rot.append(((alpha * ke + (dalpha * w[k]) * kw) + beta * sym) + (dbeta * w[k]) * kw2)
        dv = ((beta * ke + (dbeta * w[k]) * kw) + gamma * sym) + (dgamma * w[k]) * kw2
        d_trans.append(matvec3(dv, rho))
    return d_rot, d_trans, so3_left_jacobian(w)


def point_to_plane_step(source, normals, residuals, weights, x, trace):
    zero = np.zeros(6)
    big_w = running_sum(weights, start=-0.0)
    if not (math.isfinite(big_w) and big_w > 0):
        return zero
    d_rot, d_trans, jac = exp_derivatives(x)
    w_hat = weights / big_w
    keep = w_hat != 0
    p, n, r, w_hat = source[keep], normals[keep], residuals[keep], w_hat[keep]
    sigma = np.sqrt(w_hat)

    def dot_n(v):
        return (v[0] * n[:, 0] + v[1] * n[:, 1]) + v[2] * n[:, 2]

    rows = []
    for k in range(3):
        d = d_rot[k]
        dp = [(d[i, 0] * p[:, 0] + d[i, 1] * p[:, 1]) + d[i, 2] * p[:, 2] for i in range(3)]
        ck = d_trans[k]
        rows.append(((ck[0] * n[:, 0] + ck[1] * n[:, 1]) + ck[2] * n[:, 2]) + dot_n(dp))
    for m in range(3):
        rows.append(dot_n(jac[:, m]))
    jw = [row * sigma for row in rows]
    rw = r * sigma
    a = np.empty((6, 6))
    for i in range(6):
        for j in range(6):
            a[i, j] = running_sum(jw[i] * jw[j])
    g = np.array([-running_sum(jw[i] * rw) for i in range(6)])
    dec = svd(a)
    if dec is None:
        return zero
    u, s, vt = dec
    s_max = 0.0
    for v in s:
        s_max = nan_max(s_max, float(v))
    if not s_max > 0:
        return zero
    trace.margin("normal equations conditioning", float(s[-1] / s_max))
    eps = SVD_RELATIVE_CUTOFF * s_max
    delta = np.zeros(6)
    for i in range(6):
        if s[i] > eps:
            y = running_sum(u[:, i] * g) / s[i]
            delta = delta + y * vt[i]
    if not np.all(np.isfinite(delta)):
        return zero
    return delta


def run_point_to_plane(source, target, normals, cfg, t0, trace):
    method = cfg["method"]
    robust = method in ROBUST
    max_ls = cfg["max_line_search"]

    def correspond(transform):
        r, t, s = transform
        sp = s * source
        q = np.column_stack([((sp[:, 0] * r[j, 0] + sp[:, 1] * r[j, 1]) + sp[:, 2] * r[j, 2]) + t[j] for j in range(3)])
        idx, _ = nearest(q, target, trace)
        b = target[idx]
        nn = normals[idx]
        res = ((q[:, 0] - b[:, 0]) * nn[:, 0] + (q[:, 1] - b[:, 1]) * nn[:, 1]) + (q[:, 2] - b[:, 2]) * nn[:, 2]
        return nn, res

    weights = np.ones(len(source))
    transform = t0
    current = correspond(transform)
    nu = nu_end = None
    if robust:
        spacing = target_spacing(target, normals, cfg["nu_neighbors"], trace)
        nu, nu_end = start_nu(np.abs(current[1]), spacing, cfg)
    anderson = Anderson(cfg["anderson_m"], se3_log(t0[0], t0[1]), trace)
    x_prev = se3_log(t0[0], t0[1])
    g_prev = x_prev.copy()
    e_prev = math.inf
    previous = t0
    total = 0
    s_index = 0
    converged = False
    while True:
        budget = min(cfg["max_iterations"], s_index + ROBUST_STAGE_BASE) if robust else cfg["max_iterations"]
        stage = Stage(nu, budget)
        trace.stages.append(stage)
        c = 1.0 / ((nu + nu) * nu) if robust else None

        def energy(res):
            return welsch_energy(res, c) if robust else plain_energy(res)

        converged = False
        while True:
            e = energy(current[1])
            if e >= e_prev:
                trace.energy_rises += 1
            if max_ls > 0 and not math.isnan(e) and not math.isnan(e_prev) and e >= e_prev:
                search = LineSearch()
                trace.line_searches.append(search)
                d = g_prev - x_prev
                e_best = e
                alpha = 1.0
                adopted = None
                while True:
                    x_t = x_prev + alpha * d
                    t_t = se3_exp(x_t)
                    if not is_finite_transform(*t_t):
                        break
                    trial = correspond(t_t)
                    e_t = energy(trial[1])
                    search.trials += 1
                    if e_t < e_best:
                        search.adopted += 1
                        search.adopted_trials.append(search.trials)
                        current = trial
                        e_best = e_t
                        adopted = (x_t, t_t)
                        if e_t < e_prev:
                            search.stopped_below_previous = True
                            break
                    alpha = alpha * LINE_SEARCH_FACTOR
                    if search.trials == max_ls:
                        search.ran_all_trials = True
                        break
                if adopted is not None:
                    transform = adopted[1]
                    e = e_best
                    anderson.reset(adopted[0])
            elif max_ls > 0 and e_prev != math.inf and not math.isnan(e):
                trace.margin("line search start", (e_prev - e) / abs(e_prev))
            if robust:
                weights = welsch_weights(current[1], nu)
            x = se3_log(transform[0], transform[1])
            x_prev = x
            delta = point_to_plane_step(source, current[0], current[1], weights, x, trace)
            g = x + delta
            x_new = anderson.step(g) if robust else g
            candidate = se3_exp(x_new)
            if is_finite_transform(*candidate):
                transform = candidate
            current = correspond(transform)
            total += 1
            stage.iterations += 1
            change = transform_change(*transform, *previous)
            previous = transform
            e_prev = e
            g_prev = g
            if convergence(trace, cfg, change):
                stage.end = "tolerance"
                converged = True
                break
            if stage.iterations == budget:
                stage.end = "budget"
                break
        if not robust:
            break
        nu_next, more = stage_end_nu(nu, nu_end, cfg, trace)
        nu = nu_next
        if not more:
            break
        s_index += 1
        anderson.reset(se3_log(transform[0], transform[1]))
        e_prev = math.inf
    c = 1.0 / ((nu + nu) * nu) if robust else None
    energy_final = welsch_energy(current[1], c) if robust else plain_energy(current[1])
    return transform, np.abs(current[1]), total, energy_final, converged, nu


# ---- the whole call ------------------------------------------------------------

DEFAULTS = {
    "max_iterations": 100,
    "tolerance": 1e-5,
    "anderson_m": 5,
    "nu_begin_k": 3.0,
    "nu_alpha": 0.5,
    "nu_neighbors": 7,
    "max_line_search": 8,
    "normalize": True,
    "scale_bounds": (0.1, 10.0),
}


def config(method, **options):
    cfg = dict(DEFAULTS)
    cfg["method"] = method
    if method == "robust_point_to_plane":
        cfg["max_iterations"] = 10
    cfg["nu_end_k"] = 1.0 / 6.0 if method in PLANE else 1.0 / (3.0 * math.sqrt(3.0))
    cfg["estimate_scale"] = options.get("scale_bounds") is not None
    for key, value in options.items():
        if value is not None:
            cfg[key] = value
    cfg["init"] = options.get("init")
    return cfg


def similarity_from_matrix(m):
    m = np.asarray(m, dtype=float)
    a = m[:3, :3]
    t = m[:3, 3].copy()
    dec = svd(a)
    if dec is None:
        return a.copy(), t, 1.0
    u, s, vt = dec
    rot, reflected = rotation_from_svd(u, vt)
    third = -s[2] if reflected else s[2]
    return rot, t, ((s[0] + s[1]) + third) / 3.0


def reference_register(source, target, method="robust_icp", target_normals=None, **options):
    """The result of `tarnu.register` with the same arguments, and its trace."""
    source = np.asarray(source, dtype=float)
    target = np.asarray(target, dtype=float)
    cfg = config(method, **options)
    trace = Trace()

    # The normalised frame.
    ns, nt = len(source), len(target)
    source_centroid = np.array([running_sum(source[:, k]) / float(ns) for k in range(3)])
    target_centroid = np.array([running_sum(target[:, k]) / float(nt) for k in range(3)])
    if cfg["normalize"]:
        def diagonal(points):
            e = points.max(axis=0) - points.min(axis=0)
            return math.sqrt((e[0] * e[0] + e[1] * e[1]) + e[2] * e[2])

        scale = max(diagonal(source), diagonal(target))
        if scale == 0 or not math.isfinite(scale):
            scale = 1.0
        a = source_centroid / scale
        b = target_centroid / scale
    else:
        scale = 1.0
        a = np.zeros(3)
        b = np.zeros(3)
    src = source / scale - a
    tgt = target / scale - b

    # The start transform in the normalised frame.
    init = cfg["init"]
    if init is None or (isinstance(init, str) and init.lower() == "centroids"):
        r0, t0, s0 = np.eye(3), target_centroid - source_centroid, 1.0
    elif isinstance(init, str) and init.lower() == "identity":
        r0, t0, s0 = np.eye(3), np.zeros(3), 1.0
    else:
        r0, t0, s0 = similarity_from_matrix(init)
    if cfg["estimate_scale"]:
        lo, hi = cfg["scale_bounds"]
        s0 = lo if s0 < lo else s0
        s0 = hi if s0 > hi else s0
    else:
        s0 = 1.0
    trace.start_scale = s0
    v = matvec3(r0, s0 * a)
    start = (r0, np.array([(t0[i] / scale + v[i]) - b[i] for i in range(3)]), s0)

    if method in PLANE:
        nrm = np.asarray(target_normals, dtype=float)
        length = np.sqrt((nrm[:, 0] * nrm[:, 0] + nrm[:, 1] * nrm[:, 1]) + nrm[:, 2] * nrm[:, 2])
        unit = nrm / length[:, None]
        (r, t, s), residuals, iterations, energy, converged, nu = run_point_to_plane(src, tgt, unit, cfg, start, trace)
    else:
        (r, t, s), residuals, iterations, energy, converged, nu = run_point_to_point(src, tgt, cfg, start, trace)

    # Back to the caller's frame.
    v = matvec3(r, s * a)
    translation = np.array([scale * ((t[i] - v[i]) + b[i]) for i in range(3)])
    robust = method in ROBUST
    rmse = math.sqrt(running_sum(residuals * residuals) / float(ns)) * scale
    if robust:
        threshold = INLIER_FACTOR * nu
        inliers = residuals[threshold > residuals]
        if inliers.size:
            inlier_rmse = math.sqrt(running_sum(inliers * inliers) / float(inliers.size)) * scale
            inlier_ratio = inliers.size / float(ns)
        else:
            inlier_rmse, inlier_ratio = math.nan, 0.0
    else:
        inlier_rmse, inlier_ratio = rmse, 1.0
    transform = np.eye(4)
    transform[:3, :3] = s * r
    transform[:3, 3] = translation
    return Result(
        transform=transform,
        rotation=r,
        translation=translation,
        scale=s,
        iterations=iterations,
        converged=converged,
        energy=energy if robust else (energy * scale) * scale,
        nu=scale * nu if robust else None,
        rmse=rmse,
        inlier_rmse=inlier_rmse,
        inlier_ratio=inlier_ratio,
        trace=trace,
    )
