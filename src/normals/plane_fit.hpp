// The plane fit of one neighbourhood: its scatter matrix and the eigenvector
// of the scatter's smallest eigenvalue.
#pragma once

#include <cstdint>
#include <span>

#include "base/internal_fault.hpp"
#include "base/small_matrix.hpp"
#include "records/point.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

// The scatter matrix of the neighbours in the buffer, each taken as
// point(p) of its cloud point p: the centroid summed in the buffer's order
// (ascending distance), then the sums of the products of the offsets from
// it, not divided by the count. Each off-diagonal product is formed once and
// used for both mirrored entries, so the matrix is exactly symmetric.
template <class PointOf>
Mat3 scatter(std::span<const Point3> cloud, const KnnBuffer& buffer, PointOf point) {
    const std::size_t m = buffer.count;
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t c = buffer.cloud_indices[j];
        check_index(c, cloud.size());
        const Point3 p = point(cloud[c]);
        sx = sx + p.x;
        sy = sy + p.y;
        sz = sz + p.z;
    }
    const double count = static_cast<double>(m);
    const double cx = sx / count;
    const double cy = sy / count;
    const double cz = sz / count;

    double s00 = 0.0, s11 = 0.0, s22 = 0.0, s01 = 0.0, s02 = 0.0, s12 = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const Point3 p = point(cloud[buffer.cloud_indices[j]]);
        const double dx = p.x - cx;
        const double dy = p.y - cy;
        const double dz = p.z - cz;
        s00 = s00 + dx * dx;
        s11 = s11 + dy * dy;
        s22 = s22 + dz * dz;
        s01 = s01 + dx * dy;
        s02 = s02 + dx * dz;
        s12 = s12 + dy * dz;
    }
    Mat3 s;
    at(s, 0, 0) = s00;
    at(s, 1, 1) = s11;
    at(s, 2, 2) = s22;
    at(s, 0, 1) = s01;
    at(s, 1, 0) = s01;
    at(s, 0, 2) = s02;
    at(s, 2, 0) = s02;
    at(s, 1, 2) = s12;
    at(s, 2, 1) = s12;
    return s;
}

// The unit eigenvector of the scatter's smallest eigenvalue (ties keep the
// earlier column), or (0, 0, 1) when the eigenvector is too short to scale.
Point3 normal_of_scatter(const Mat3& s);

// Whether the fit of this scatter serves as it is: every entry finite, and
// the trace large enough that no product near it fell below the normal
// range. Below 2^-968 the entries within 2^54 of the trace may be subnormal,
// and the scatter no longer scales with the neighbourhood.
inline constexpr double TINY_SPREAD = 0x1p-968;
bool scatter_usable(const Mat3& s);

}  // namespace tarnu
