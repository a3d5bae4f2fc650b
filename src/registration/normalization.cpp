#include "registration/normalization.hpp"

#include "geometry/bounding_box.hpp"
#include "parallel/worker_pool.hpp"

#include <cmath>
#include <limits>

namespace tarnu {
namespace {

// c with each component moved into [lo, hi] of the box, where it lies outside.
Point3 within(Point3 c, const BoundingBox& box) {
    double* const v[3] = {&c.x, &c.y, &c.z};
    for (int a = 0; a < 3; ++a) {
        if (*v[a] < box.lo[a]) *v[a] = box.lo[a];
        if (*v[a] > box.hi[a]) *v[a] = box.hi[a];
    }
    return c;
}

// Each component summed in index order from +0.0 and divided by the count.
// A sum that overflows although every coordinate is finite is formed again on
// the coordinates scaled by 2^-64 (exact), divided, and scaled back. A mean
// that the rounding put outside the range of its values, which happens where
// the values agree to their last bits (coincident points far from the
// origin), is brought back to the nearer end of that range: for coincident
// points the point itself, so that they normalise to exactly 0.
Point3 centroid(std::span<const Point3> cloud, const BoundingBox& box) {
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (const Point3& p : cloud) {
        sx = sx + p.x;
        sy = sy + p.y;
        sz = sz + p.z;
    }
    const double n = static_cast<double>(cloud.size());
    Point3 c{sx / n, sy / n, sz / n};
    if (std::isfinite(sx) && std::isfinite(sy) && std::isfinite(sz)) return within(c, box);
    constexpr int SHIFT = 64;
    double tx = 0.0, ty = 0.0, tz = 0.0;
    for (const Point3& p : cloud) {
        tx = tx + std::ldexp(p.x, -SHIFT);
        ty = ty + std::ldexp(p.y, -SHIFT);
        tz = tz + std::ldexp(p.z, -SHIFT);
    }
    if (!std::isfinite(sx)) c.x = std::ldexp(tx / n, SHIFT);
    if (!std::isfinite(sy)) c.y = std::ldexp(ty / n, SHIFT);
    if (!std::isfinite(sz)) c.z = std::ldexp(tz / n, SHIFT);
    return within(c, box);
}

Point3 divided(const Point3& p, double s) { return {p.x / s, p.y / s, p.z / s}; }

}  // namespace

Normalization compute_normalization(std::span<const Point3> source,
                                    std::span<const Point3> target, bool normalize) {
    Normalization n;
    const BoundingBox source_box = bounding_box(source);
    const BoundingBox target_box = bounding_box(target);
    // Each centroid is one sequential sum; the two are formed side by side.
    run_parallel(2, 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            (c == 0 ? n.source_centroid : n.target_centroid) =
                c == 0 ? centroid(source, source_box) : centroid(target, target_box);
        }
    });
    if (!normalize) {
        n.scale = 1.0;
        n.source_offset = {0.0, 0.0, 0.0};
        n.target_offset = {0.0, 0.0, 0.0};
        return n;
    }
    double s = std::fmax(box_diagonal(source_box), box_diagonal(target_box));
    // A zero, infinite or NaN diagonal never becomes a divisor.
    if (s == 0.0 || std::isinf(s) || std::isnan(s)) s = 1.0;
    n.scale = s;
    n.source_offset = divided(n.source_centroid, s);
    n.target_offset = divided(n.target_centroid, s);
    return n;
}

std::vector<Point3> normalize_points(std::span<const Point3> points, const Point3& offset,
                                     double scale) {
    std::vector<Point3> out(points.size());
    Point3* const o = out.data();
    parallel_for(points.size(), ELEMENTWISE_GRAIN, [&](std::size_t i) {
        const Point3& p = points[i];
        o[i] = {p.x / scale - offset.x, p.y / scale - offset.y, p.z / scale - offset.z};
    });
    return out;
}

Similarity initial_transform_normalized(const Normalization& norm,
                                        const RegistrationConfig& config) {
    Similarity t;
    switch (config.init.kind) {
        case InitialTransform::Kind::Centroids:
            t.translation = {norm.target_centroid.x - norm.source_centroid.x,
                             norm.target_centroid.y - norm.source_centroid.y,
                             norm.target_centroid.z - norm.source_centroid.z};
            t.scale = 1.0;
            break;
        case InitialTransform::Kind::Identity:
            break;
        case InitialTransform::Kind::Matrix:
            t = config.init.matrix;
            break;
    }
    double s0 = 1.0;
    if (config.estimate_scale) {
        s0 = t.scale;
        if (s0 < config.scale_bounds.lower) s0 = config.scale_bounds.lower;
        if (s0 > config.scale_bounds.upper) s0 = config.scale_bounds.upper;
    }
    t.scale = s0;
    const Vec3 v = t.rotate_scaled(norm.source_offset);
    const double S = norm.scale;
    const double b[3] = {norm.target_offset.x, norm.target_offset.y, norm.target_offset.z};
    for (int i = 0; i < 3; ++i) t.translation[i] = (t.translation[i] / S + v[i]) - b[i];
    return t;
}

}  // namespace tarnu
