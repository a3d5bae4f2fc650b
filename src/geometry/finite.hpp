// Whether a cloud holds only finite coordinates.
#pragma once

#include <cmath>
#include <span>

#include "records/point.hpp"

namespace tarnu {

// Scans point by point in index order, x, y, z, and stops at the first
// infinite or NaN coordinate.
inline bool all_finite(std::span<const Point3> cloud) {
    for (const Point3& p : cloud) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;
    }
    return true;
}

}  // namespace tarnu
