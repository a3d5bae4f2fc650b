#include "normals/normal_estimation.hpp"

#include <algorithm>

#include "geometry/finite.hpp"
#include "normals/extreme_scale.hpp"
#include "normals/plane_fit.hpp"
#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"

namespace tarnu {

std::expected<std::vector<Point3>, RegistrationError> estimate_normals(
    std::span<const Point3> points, std::uint64_t k) {
    if (points.empty()) return std::unexpected(RegistrationError::target_empty());
    if (k < 3) {
        return std::unexpected(
            RegistrationError::invalid_config("estimate_normals needs k >= 3 to fit a plane"));
    }
    if (!all_finite(points)) return std::unexpected(RegistrationError::non_finite("the point cloud"));

    ExtremeScale extreme(points);
    const std::span<const Point3> cloud = extreme.cloud();
    const KdTree tree(cloud);
    const std::uint64_t n = cloud.size();
    const std::uint64_t k_eff = std::min<std::uint64_t>(n, k);

    std::vector<Point3> normals(n);
    Point3* const out = normals.data();
    // Points are fitted in tree order, so that neighbouring queries of a piece
    // touch the same part of the tree; normal i still goes to slot i.
    const std::span<const std::uint32_t> order = tree.cloud_indices();
    parallel_for_with_scratch(
        n, NEIGHBOURHOOD_GRAIN, [k_eff] { return KnnBuffer(k_eff); },
        [&](KnnBuffer& buffer, std::size_t pos) {
            const std::uint32_t i = order[pos];
            out[i] = fit_normal(cloud, tree, buffer, i);
            extreme.note(buffer, k_eff, i);  // the buffer still holds i's neighbours
        });
    extreme.refit_noted(order, k_eff, normals);
    return normals;
}

Point3 fit_normal(std::span<const Point3> cloud, const KdTree& tree, KnnBuffer& buffer,
                  std::uint64_t i) {
    check_index(i, cloud.size());
    buffer.count = 0;
    tree.knn(cloud[i], buffer);
    const Mat3 s = scatter(cloud, buffer, [](const Point3& p) { return p; });
    if (scatter_usable(s)) return normal_of_scatter(s);
    // A neighbourhood spanning beyond about 1e154 or below about 1e-146, a
    // centroid sum that overflows, coincident points far out whose centroid
    // is off by an ulp that squares to infinity.
    return relative_fit(cloud, buffer, cloud[i], s);
}

}  // namespace tarnu
