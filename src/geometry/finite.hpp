// Whether a cloud holds only finite coordinates.
#pragma once

#include <cmath>
#include <span>

#include "parallel/worker_pool.hpp"
#include "records/point.hpp"

namespace tarnu {

// False when any coordinate is infinite or NaN; the cloud is scanned in
// pieces on the worker pool.
inline bool all_finite(std::span<const Point3> cloud) {
    return parallel_all_of(cloud.size(), ELEMENTWISE_GRAIN, [&](std::size_t i) {
        const Point3& p = cloud[i];
        return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
    });
}

}  // namespace tarnu
