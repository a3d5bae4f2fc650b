// Point-to-plane correspondences of the source points under one transform.
#pragma once

#include <vector>

#include "types.hpp"

namespace tarnu {

struct PlaneMatches {
    std::vector<Point3> normals;    // unit normal of the matched target point
    std::vector<double> residuals;  // signed offset from that point's tangent plane

    explicit PlaneMatches(std::size_t n = 0) : normals(n), residuals(n, 0.0) {}
};

}  // namespace tarnu
