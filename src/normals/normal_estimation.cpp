#include "normals/normal_estimation.hpp"

#include <algorithm>
#include <cmath>

#include "geometry/bounding_box.hpp"
#include "geometry/decompositions.hpp"
#include "geometry/finite.hpp"
#include "geometry/rigid_motion.hpp"
#include "geometry/small_matrix.hpp"
#include "parallel/worker_pool.hpp"
#include "records/internal_fault.hpp"

namespace tarnu {

namespace {

// Clouds whose largest extent lies within 2^±400 keep every squared
// distance and scatter sum of a fit in the normal range.
constexpr int EXTENT_EXPONENT_LIMIT = 400;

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


}  // namespace

std::expected<std::vector<Point3>, RegistrationError> estimate_normals(
    std::span<const Point3> cloud, std::uint64_t k) {
    if (cloud.empty()) return std::unexpected(RegistrationError::target_empty());
    if (k < 3) {
        return std::unexpected(
            RegistrationError::invalid_config("estimate_normals needs k >= 3 to fit a plane"));
    }
    if (!all_finite(cloud)) return std::unexpected(RegistrationError::non_finite("the point cloud"));

    // A cloud whose extent is so large or so small that squared distances
    // and scatter sums would overflow or lose their precision is fitted as a
    // copy scaled by a power of two: exact, and a uniform scale changes no
    // normal. Every other cloud is fitted as it is.
    std::vector<Point3> rescaled;
    if (const int e = extent_exponent(bounding_box(cloud)); e < -EXTENT_EXPONENT_LIMIT || e > EXTENT_EXPONENT_LIMIT) {
        rescaled.reserve(cloud.size());
        for (const Point3& p : cloud) rescaled.push_back({std::ldexp(p.x, -e), std::ldexp(p.y, -e), std::ldexp(p.z, -e)});
        cloud = rescaled;
    }

    const KdTree tree(cloud);
    const std::uint64_t n = cloud.size();
    const std::uint64_t k_eff = std::min<std::uint64_t>(n, k);

    std::vector<Point3> normals(n);
    Point3* const out = normals.data();
    // Points are fitted in tree order, so that neighbouring queries of a piece
    // touch the same part of the tree; normal i still goes to slot i.
    const std::uint32_t* const order = tree.cloud_indices().data();
    parallel_for_with_scratch(
        n, NEIGHBOURHOOD_GRAIN, [k_eff] { return KnnBuffer(k_eff); },
        [&](KnnBuffer& buffer, std::size_t pos) {
            const std::uint32_t i = order[pos];
            out[i] = fit_normal(cloud, tree, buffer, i);
        });
    return normals;
}

Point3 fit_normal(std::span<const Point3> cloud, const KdTree& tree, KnnBuffer& buffer,
                  std::uint64_t i) {
    check_index(i, cloud.size());
    buffer.count = 0;
    tree.knn(cloud[i], buffer);
    const std::size_t m = buffer.count;

    // Centroid, summed in the buffer's order (ascending distance).
    double sx = 0.0, sy = 0.0, sz = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const std::uint32_t c = buffer.cloud_indices[j];
        check_index(c, cloud.size());
        const Point3& p = cloud[c];
        sx = sx + p.x;
        sy = sy + p.y;
        sz = sz + p.z;
    }
    const double count = static_cast<double>(m);
    const double cx = sx / count;
    const double cy = sy / count;
    const double cz = sz / count;

    // Scatter matrix, not divided by m. Each off-diagonal product is formed
    // once and used for both mirrored entries, so the matrix is exactly
    // symmetric.
    double s00 = 0.0, s11 = 0.0, s22 = 0.0, s01 = 0.0, s02 = 0.0, s12 = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const Point3& p = cloud[buffer.cloud_indices[j]];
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

}  // namespace tarnu
