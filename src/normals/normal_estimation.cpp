#include "normals/normal_estimation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/bounding_box.hpp"
#include "geometry/decompositions.hpp"
#include "geometry/finite.hpp"
#include "base/small_matrix.hpp"
#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"

namespace tarnu {

namespace {

// Clouds whose largest extent lies within 2^±400 keep every squared
// distance and scatter sum of a fit in the normal range.
constexpr int EXTENT_EXPONENT_LIMIT = 400;

// A scatter whose trace lies below this has lost its precision to underflow:
// its neighbourhood spans less than about 2^-400.
constexpr double TINY_SPREAD = 0x1p-800;

// The binary exponent of the box's largest extent (0 when all extents are 0);
// an extent beyond the largest double is measured on the halved box.
int extent_exponent(const BoundingBox& box) {
    double m = 0.0;
    bool halved = false;
    for (int a = 0; a < 3; ++a) m = std::fmax(m, box.hi[a] - box.lo[a]);
    if (std::isinf(m)) {
        m = 0.0;
        halved = true;
        for (int a = 0; a < 3; ++a) m = std::fmax(m, box.hi[a] * 0.5 - box.lo[a] * 0.5);
    }
    if (!(m > 0.0)) return 0;
    return std::ilogb(m) + (halved ? 1 : 0);
}

// The cloud scaled by 2^-e, with the coordinates that fall below the normal
// range made 0 (keeping their sign). Scaling up (e < 0) never falls below
// it; scaling down, the neighbourhoods searched in the copy span more than
// about 2^-513 of it, far beyond what moving a coordinate by less than
// 2^-1022 can change, and subnormal arithmetic would slow the copy's tree and
// searches many times over.
std::vector<Point3> scaled_copy(std::span<const Point3> cloud, int e) {
    auto scale = [e](double v) {
        const double s = std::ldexp(v, -e);
        return std::fabs(s) < std::numeric_limits<double>::min() ? std::copysign(0.0, s) : s;
    };
    std::vector<Point3> out;
    out.reserve(cloud.size());
    for (const Point3& p : cloud) out.push_back({scale(p.x), scale(p.y), scale(p.z)});
    return out;
}

// The scatter matrix of the m neighbours in the buffer, each taken as
// point(p) of its cloud point p: centroid summed in the buffer's order
// (ascending distance), then the sums of the products of the offsets from
// it, not divided by m. Each off-diagonal product is formed once and used for
// both mirrored entries, so the matrix is exactly symmetric.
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

// The unit eigenvector of the scatter's smallest eigenvalue.
Point3 normal_of_scatter(const Mat3& s) {
    const SymmetricEigen3 eig = symmetric_eigen3(s);
    const double e0 = eig.values[0];
    const double e1 = eig.values[1];
    const double e2 = eig.values[2];

    // Column of the smallest eigenvalue; strict comparisons keep the earlier
    // column on ties.
    int col = e0 > e1 ? 1 : 0;
    if (std::min(e0, e1) > e2) col = 2;

    const double ux = at(eig.vectors, 0, col);
    const double uy = at(eig.vectors, 1, col);
    const double uz = at(eig.vectors, 2, col);
    const double len = std::sqrt((ux * ux + uy * uy) + uz * uz);
    if (len <= TINY_LENGTH) return Point3{0.0, 0.0, 1.0};
    return Point3{ux / len, uy / len, uz / len};
}

bool usable(const Mat3& s) {
    for (double v : s) {
        if (!std::isfinite(v)) return false;
    }
    return !(at(s, 0, 0) + at(s, 1, 1) + at(s, 2, 2) < TINY_SPREAD);
}

// The normal of the neighbours in the buffer, read from `cloud`; `anchor` is
// the point whose neighbourhood it is.
//
// The plane is fitted to the points as they are wherever that scatter is
// finite and has not underflowed. Where it is not (a neighbourhood that spans
// beyond about 1e154 or below about 1e-120, a centroid sum that overflows,
// coincident points far out whose centroid is off by an ulp that squares to
// infinity), the same fit runs on the offsets from the anchor, scaled by the
// power of two that brings the largest of them into [1, 2): then no sum,
// difference or square leaves the normal range, whatever the neighbourhood's
// place and size. A uniform scale changes no normal.
Point3 fit_neighbourhood(std::span<const Point3> cloud, const KnnBuffer& buffer, const Point3& anchor) {
    const Mat3 direct = scatter(cloud, buffer, [](const Point3& p) { return p; });
    if (usable(direct)) return normal_of_scatter(direct);

    const std::size_t m = buffer.count;
    double largest = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const Point3& p = cloud[buffer.cloud_indices[j]];
        largest = std::fmax(largest, std::fmax(std::fabs(p.x - anchor.x),
                                               std::fmax(std::fabs(p.y - anchor.y), std::fabs(p.z - anchor.z))));
    }
    // Coincident points: a finite scatter, however small, is kept as it is.
    if (largest == 0.0 && std::isfinite(at(direct, 0, 0) + at(direct, 1, 1) + at(direct, 2, 2))) {
        return normal_of_scatter(direct);
    }
    // The offsets are finite: estimate_normals hands over neighbours found
    // at a finite squared distance from the anchor, or in a copy of the cloud
    // scaled to unit extent.
    const int shift = largest > 0.0 ? -std::ilogb(largest) : 0;
    const Mat3 relative = scatter(cloud, buffer, [&](const Point3& p) {
        return Point3{std::ldexp(p.x - anchor.x, shift), std::ldexp(p.y - anchor.y, shift),
                      std::ldexp(p.z - anchor.z, shift)};
    });
    return normal_of_scatter(relative);
}

// Whether a search in the caller's units found fewer neighbours than asked
// or one whose squared distance overflowed: the neighbourhood of a point of
// a cloud so sparse that its spacing squares beyond the largest double.
bool search_overflowed(const KnnBuffer& buffer, std::uint64_t k_eff) {
    return buffer.count < k_eff || !(buffer.sq_dists[buffer.count - 1] < std::numeric_limits<double>::infinity());
}

}  // namespace

std::expected<std::vector<Point3>, RegistrationError> estimate_normals(
    std::span<const Point3> cloud, std::uint64_t k) {
    if (cloud.empty()) return std::unexpected(RegistrationError::target_empty());
    if (k < 3) {
        return std::unexpected(
            RegistrationError::invalid_config("estimate_normals needs k >= 3 to fit a plane"));
    }
    if (!all_finite(cloud)) return std::unexpected(RegistrationError::non_finite("the point cloud"));

    // A cloud so small that its squared distances underflow, so that every
    // neighbour would tie, is searched and fitted as a copy scaled by a power
    // of two: exact, and a uniform scale changes no normal. Every other cloud
    // is searched and fitted in the caller's units, so that one far point
    // cannot take the precision of all the others.
    const int e = extent_exponent(bounding_box(cloud));
    std::vector<Point3> rescaled;
    if (e < -EXTENT_EXPONENT_LIMIT) {
        rescaled = scaled_copy(cloud, e);
        cloud = rescaled;
    }
    // Only a cloud this wide can hold points whose squared distances
    // overflow.
    const bool may_overflow = e > EXTENT_EXPONENT_LIMIT;

    const KdTree tree(cloud);
    const std::uint64_t n = cloud.size();
    const std::uint64_t k_eff = std::min<std::uint64_t>(n, k);

    std::vector<Point3> normals(n);
    Point3* const out = normals.data();
    std::vector<std::uint8_t> overflowed(may_overflow ? n : 0, 0);
    // Points are fitted in tree order, so that neighbouring queries of a piece
    // touch the same part of the tree; normal i still goes to slot i.
    const std::uint32_t* const order = tree.cloud_indices().data();
    parallel_for_with_scratch(
        n, NEIGHBOURHOOD_GRAIN, [k_eff] { return KnnBuffer(k_eff); },
        [&](KnnBuffer& buffer, std::size_t pos) {
            const std::uint32_t i = order[pos];
            out[i] = fit_normal(cloud, tree, buffer, i);
            // The buffer still holds the neighbours of point i.
            if (may_overflow && search_overflowed(buffer, k_eff)) overflowed[i] = 1;
        });
    if (!may_overflow) return normals;

    // The points whose neighbours lie too far apart to be told apart by
    // squared distances in the caller's units are searched and fitted again
    // in a copy scaled by a power of two to an extent within [1, 2). Their
    // neighbourhoods span beyond about 1e154, so what the scale takes from
    // the smallest coordinates lies far below the precision of their fit.
    std::vector<std::uint32_t> far;
    for (std::uint64_t pos = 0; pos < n; ++pos) {
        if (overflowed[order[pos]]) far.push_back(order[pos]);
    }
    if (far.empty()) return normals;
    const std::vector<Point3> shrunk = scaled_copy(cloud, e);
    const KdTree shrunk_tree{std::span<const Point3>(shrunk)};
    parallel_for_with_scratch(
        far.size(), NEIGHBOURHOOD_GRAIN, [k_eff] { return KnnBuffer(k_eff); },
        [&](KnnBuffer& buffer, std::size_t j) {
            const std::uint32_t i = far[j];
            buffer.count = 0;
            shrunk_tree.knn(shrunk[i], buffer);
            out[i] = fit_neighbourhood(shrunk, buffer, shrunk[i]);
        });
    return normals;
}

Point3 fit_normal(std::span<const Point3> cloud, const KdTree& tree, KnnBuffer& buffer,
                  std::uint64_t i) {
    check_index(i, cloud.size());
    buffer.count = 0;
    tree.knn(cloud[i], buffer);
    return fit_neighbourhood(cloud, buffer, cloud[i]);
}

}  // namespace tarnu
