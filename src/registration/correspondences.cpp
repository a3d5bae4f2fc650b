#include "registration/correspondences.hpp"

#include <cmath>

#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"

namespace tarnu {

void point_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, PointMatches& matches,
                           std::span<const std::uint32_t> order) {
    if (matches.points.size() < source.size() || matches.distances.size() < source.size()) {
        internal_fault("point matches shorter than the source cloud");
    }
    if (!order.empty() && order.size() != source.size()) internal_fault("query order of another cloud");
    Point3* points = matches.points.data();
    double* distances = matches.distances.data();
    parallel_for(source.size(), QUERY_GRAIN, [&](std::size_t k) {
        const std::size_t i = order.empty() ? k : order[k];
        const NearestHit hit = tree.nearest(t.apply(source[i]));
        points[i] = hit.point;
        distances[i] = std::sqrt(hit.sq_dist);
    });
}

void plane_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, std::span<const Point3> tree_normals,
                           PlaneMatches& matches, std::span<const std::uint32_t> order) {
    if (matches.normals.size() < source.size() || matches.residuals.size() < source.size()) {
        internal_fault("plane matches shorter than the source cloud");
    }
    if (!order.empty() && order.size() != source.size()) internal_fault("query order of another cloud");
    Point3* out_normals = matches.normals.data();
    double* residuals = matches.residuals.data();
    parallel_for(source.size(), QUERY_GRAIN, [&](std::size_t k) {
        const std::size_t i = order.empty() ? k : order[k];
        const Point3 q = t.apply(source[i]);
        const NearestHit hit = tree.nearest(q);
        check_index(hit.tree_position, tree_normals.size());
        const Point3& n = tree_normals[hit.tree_position];
        const Point3& b = hit.point;
        out_normals[i] = n;
        residuals[i] = ((q.x - b.x) * n.x + (q.y - b.y) * n.y) + (q.z - b.z) * n.z;
    });
}

std::vector<Point3> tree_ordered_normals(const KdTree& tree, std::span<const Point3> normals) {
    const std::vector<std::uint32_t>& ids = tree.cloud_indices();
    std::vector<Point3> out(ids.size());
    parallel_for(ids.size(), ELEMENTWISE_GRAIN, [&](std::size_t p) {
        check_index(ids[p], normals.size());
        out[p] = normals[ids[p]];
    });
    return out;
}

}  // namespace tarnu
