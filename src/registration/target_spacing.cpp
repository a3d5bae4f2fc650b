/*
 * Measures the spacing of the target cloud. For each target point, its k nearest neighbours give a
 * per-point value: the median neighbour distance, or, for point-to-plane methods, the median
 * absolute offset from the point's tangent plane. The spacing is the median of these values over
 * all points. Points run on the worker pool, each worker using a MedianScratch from the factory,
 * reused across the points it handles.
 */
#include "registration/target_spacing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/median.hpp"
#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"

namespace tarnu {

// At most k−1 values are pushed per point, so the reserved room means the pushes do not
// reallocate.
MedianScratch::MedianScratch(std::uint64_t k) : neighbors(k) { values.reserve(k); }

namespace {

// The k nearest points of target point i; entry 0 is the point itself or an
// exact duplicate of it.
void query_neighbors(std::span<const Point3> target, const KdTree& tree, MedianScratch& scratch,
                     std::uint64_t i) {
    check_index(i, target.size());
    const Point3 q = target[i];
    // Resetting the count matters because knn's result buffers read the existing count as entries
    // already held. Leftover neighbours from the previous point would otherwise be kept.
    scratch.neighbors.count = 0;
    tree.knn(q, scratch.neighbors);
    // At least one neighbour must come back; entry 0 is the point itself and is skipped by both
    // callers.
    check_index(0, scratch.neighbors.count);
    scratch.values.clear();
}

}  // namespace

double median_neighbor_distance(std::span<const Point3> target, const KdTree& tree,
                                MedianScratch& scratch, std::uint64_t i) {
    query_neighbors(target, tree, scratch, i);
    const KnnBuffer& nb = scratch.neighbors;
    // Starting at j = 1 leaves out the point itself. With k = 2 this gives one value, the distance
    // to the nearest other point.
    for (std::size_t j = 1; j < nb.count; ++j) scratch.values.push_back(std::sqrt(nb.sq_dists[j]));
    return median(scratch.values);
}

double median_plane_offset(std::span<const Point3> target, const KdTree& tree,
                           std::span<const Point3> normals, MedianScratch& scratch,
                           std::uint64_t i) {
    query_neighbors(target, tree, scratch, i);
    check_index(i, normals.size());
    const Point3 qi = target[i];
    const Point3 ni = normals[i];
    const KnnBuffer& nb = scratch.neighbors;
    for (std::size_t j = 1; j < nb.count; ++j) {
        const std::uint32_t c = nb.cloud_indices[j];
        check_index(c, target.size());
        const Point3 qc = target[c];
        // The offset is the projection of qc − qi onto ni. A neighbour 0.01 above the plane and
        // one 0.01 below both give 0.01.
        const double offset =
            ((qc.x - qi.x) * ni.x + (qc.y - qi.y) * ni.y) + (qc.z - qi.z) * ni.z;
        scratch.values.push_back(std::fabs(offset));
    }
    return median(scratch.values);
}

double target_spacing(Method method, std::span<const Point3> target, const KdTree& tree,
                      std::span<const Point3> normals, std::uint64_t nu_neighbors) {
    const std::uint64_t n_t = target.size();
    // For example, nu_neighbors 10 with 4 target points gives k = 4, and nu_neighbors 1 is raised
    // to k = 2.
    std::uint64_t k = std::min<std::uint64_t>(nu_neighbors, std::max<std::uint64_t>(n_t, 2));
    k = std::max<std::uint64_t>(k, 2);

    std::vector<double> values(n_t);
    double* const out = values.data();
    // Points are visited in tree order, so that neighbouring queries of a
    // piece touch the same part of the tree; value i still goes to slot i.
    if (tree.size() != n_t) internal_fault("spacing tree does not hold the target");
    // cloud_indices maps each tree position to its cloud index. Walking pos in tree order
    // therefore still writes each result to slot i.
    const std::uint32_t* const order = tree.cloud_indices().data();
    if (!needs_normals(method)) {
        parallel_for_with_scratch(
            n_t, NEIGHBOURHOOD_GRAIN, [k] { return MedianScratch(k); },
            [&](MedianScratch& scratch, std::size_t pos) {
                const std::uint32_t i = order[pos];
                out[i] = median_neighbor_distance(target, tree, scratch, i);
            });
    } else {
        parallel_for_with_scratch(
            n_t, NEIGHBOURHOOD_GRAIN, [k] { return MedianScratch(k); },
            [&](MedianScratch& scratch, std::size_t pos) {
                const std::uint32_t i = order[pos];
                out[i] = median_plane_offset(target, tree, normals, scratch, i);
            });
    }
    // The median of the per-point values; the per-point slots are filled only by the passes above.
    return median(values);
}

}  // namespace tarnu
