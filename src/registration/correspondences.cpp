#include "registration/correspondences.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"

namespace tarnu {
namespace {

bool same_bits(const Similarity& a, const Similarity& b) {
    return std::memcmp(a.rotation.data(), b.rotation.data(), sizeof a.rotation) == 0 &&
           std::memcmp(a.translation.data(), b.translation.data(), sizeof a.translation) == 0 &&
           std::memcmp(&a.scale, &b.scale, sizeof a.scale) == 0;
}

// Runs match(i, q, hit) for every source index i, in `order`, with the
// nearest target point to q = T·source[i], and writes its tree position to
// positions[k] for the k-th query. Each search is seeded with whichever is
// nearer to its query: the point that `seeds` holds for it, or the hit of the
// query before it in the same piece (the query order is spatial, so that one
// is close too, which helps where `seeds` holds nothing yet). `seeds` and
// `positions` may be one sequence.
template <class Match>
void nearest_pass(const Similarity& t, std::span<const Point3> source, const KdTree& tree,
                  std::span<const std::uint32_t> order, std::span<const std::uint32_t> seeds,
                  std::span<std::uint32_t> positions, Match&& match) {
    const std::size_t n = source.size();
    if (!order.empty() && order.size() != n) internal_fault("query order of another cloud");
    if (seeds.size() < n || positions.size() < n) internal_fault("match positions shorter than the source cloud");
    if (n == 0) return;
    const Point3* pts = tree.points().data();
    const std::size_t tree_size = tree.size();
    run_parallel(n, loop_grain(n, QUERY_GRAIN), [&](std::size_t begin, std::size_t end) {
        std::uint32_t previous = seeds[begin];
        check_index(previous, tree_size);
        for (std::size_t k = begin; k < end; ++k) {
            const std::size_t i = order.empty() ? k : order[k];
            const Point3 q = t.apply(source[i]);
            std::uint32_t seed = seeds[k];
            check_index(seed, tree_size);
            if (squared_distance(pts[previous], q) < squared_distance(pts[seed], q)) seed = previous;
            const NearestHit hit = tree.nearest(q, seed);
            previous = hit.tree_position;
            positions[k] = hit.tree_position;
            match(i, q, hit);
        }
    });
}

}  // namespace

void point_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, PointMatches& matches,
                           std::span<const std::uint32_t> order) {
    if (matches.points.size() < source.size() || matches.distances.size() < source.size()) {
        internal_fault("point matches shorter than the source cloud");
    }
    Point3* points = matches.points.data();
    double* distances = matches.distances.data();
    nearest_pass(t, source, tree, order, matches.positions, matches.positions,
                 [&](std::size_t i, const Point3&, const NearestHit& hit) {
                     points[i] = hit.point;
                     distances[i] = std::sqrt(hit.sq_dist);
                 });
}

void plane_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, std::span<const Point3> tree_normals,
                           PlaneMatches& matches, std::span<const std::uint32_t> order,
                           const PlaneMatches* seeds) {
    if (matches.normals.size() < source.size() || matches.residuals.size() < source.size()) {
        internal_fault("plane matches shorter than the source cloud");
    }
    const PlaneMatches& from = seeds != nullptr ? *seeds : matches;
    const PlaneMatches::Origin origin{t, source.data(), source.size(), &tree, tree_normals.data(), order.data()};
    if (from.origin && same_bits(from.origin->transform, t) && from.origin->source == origin.source &&
        from.origin->source_size == origin.source_size && from.origin->tree == origin.tree &&
        from.origin->tree_normals == origin.tree_normals && from.origin->order == origin.order) {
        if (&from != &matches) {
            std::copy_n(from.normals.begin(), source.size(), matches.normals.begin());
            std::copy_n(from.residuals.begin(), source.size(), matches.residuals.begin());
            std::copy_n(from.positions.begin(), source.size(), matches.positions.begin());
            matches.origin = from.origin;
        }
        return;
    }
    matches.origin.reset();  // while the pass runs
    Point3* out_normals = matches.normals.data();
    double* residuals = matches.residuals.data();
    nearest_pass(t, source, tree, order, (seeds != nullptr ? *seeds : matches).positions, matches.positions,
                 [&](std::size_t i, const Point3& q, const NearestHit& hit) {
                     check_index(hit.tree_position, tree_normals.size());
                     const Point3& n = tree_normals[hit.tree_position];
                     const Point3& b = hit.point;
                     out_normals[i] = n;
                     residuals[i] = ((q.x - b.x) * n.x + (q.y - b.y) * n.y) + (q.z - b.z) * n.z;
                 });
    matches.origin = origin;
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
