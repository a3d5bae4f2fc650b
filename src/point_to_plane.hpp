// The point-to-plane driver ("point_to_plane", "robust_point_to_plane") and
// its backtracking line search.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kdtree.hpp"
#include "plane_matches.hpp"
#include "types.hpp"

namespace tarnu {

RawResult run_point_to_plane(std::span<const Point3> source, std::span<const Point3> target,
                             std::span<const Point3> normals, const KdTree& tree,
                             const RegistrationConfig& config, const Similarity& start);

// One pass over the source. `tree_normals` are the unit target normals in
// the tree's point order (tree_ordered_normals), so that the normal of a hit
// is read next to the points its search just scanned; `order` (empty: index
// order) is the order in which the points are queried. Neither changes a
// result, only the speed.
void plane_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, std::span<const Point3> tree_normals,
                           PlaneMatches& matches, std::span<const std::uint32_t> order = {});

// normals[cloud_indices[p]] for every tree position p.
std::vector<Point3> tree_ordered_normals(const KdTree& tree, std::span<const Point3> normals);

}  // namespace tarnu
