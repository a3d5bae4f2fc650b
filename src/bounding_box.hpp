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

}  // namespace tarnu
