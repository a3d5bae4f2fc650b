// The point-to-plane driver ("point_to_plane", "robust_point_to_plane") and
// its backtracking line search.
#pragma once

#include <cstdint>
#include <span>

#include "kdtree.hpp"
#include "plane_matches.hpp"
#include "types.hpp"

namespace tarnu {

RawResult run_point_to_plane(std::span<const Point3> source, std::span<const Point3> target,
                             std::span<const Point3> normals, const KdTree& tree,
                             const RegistrationConfig& config, const Similarity& start);

// One pass over the source; `order` (empty: index order) is the order in
// which the points are queried, which changes nothing but the speed.
void plane_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, std::span<const Point3> normals,
                           PlaneMatches& matches, std::span<const std::uint32_t> order = {});

}  // namespace tarnu
