// The axis-aligned bounding box of a cloud.
#pragma once

#include <cmath>
#include <limits>
#include <span>

#include "types.hpp"

namespace tarnu {

struct BoundingBox {
    double lo[3];
    double hi[3];
};

// Per-axis minimum from +∞ and maximum from −∞, point by point, with the
// NaN-ignoring fmin and fmax.
inline BoundingBox bounding_box(std::span<const Point3> cloud) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    BoundingBox b{{inf, inf, inf}, {-inf, -inf, -inf}};
    for (const Point3& p : cloud) {
        const double c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            b.lo[a] = std::fmin(b.lo[a], c[a]);
            b.hi[a] = std::fmax(b.hi[a], c[a]);
        }
    }
    return b;
}

// The length of the box's diagonal, √((dx·dx + dy·dy) + dz·dz) with the
// extents dx = hi − lo and so on. Where the squared length overflows or falls
// below the normal range (extents beyond about 1e154 or below about 1e-154)
// the extents are first divided by the largest of them, so that huge and tiny
// boxes still get their length. +∞ when an extent or the length itself is
// beyond the largest double.
inline double box_diagonal(const BoundingBox& box) {
    const double dx = box.hi[0] - box.lo[0];
    const double dy = box.hi[1] - box.lo[1];
    const double dz = box.hi[2] - box.lo[2];
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    if (d2 >= std::numeric_limits<double>::min() && std::isfinite(d2)) return std::sqrt(d2);
    const double m = std::fmax(dx, std::fmax(dy, dz));
    if (!(m > 0.0) || std::isinf(m)) return std::sqrt(d2);
    const double ux = dx / m, uy = dy / m, uz = dz / m;
    return m * std::sqrt((ux * ux + uy * uy) + uz * uz);
}

}  // namespace tarnu
