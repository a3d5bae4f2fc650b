// The point-to-plane driver ("point_to_plane", "robust_point_to_plane") and
// its backtracking line search.
#pragma once

#include <span>

#include "kdtree.hpp"
#include "plane_matches.hpp"
#include "types.hpp"

namespace tarnu {

RawResult run_point_to_plane(std::span<const Point3> source, std::span<const Point3> target,
                             std::span<const Point3> normals, const KdTree& tree,
                             const RegistrationConfig& config, const Similarity& start);

void plane_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, std::span<const Point3> normals,
                           PlaneMatches& matches);

}  // namespace tarnu
