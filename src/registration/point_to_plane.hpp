// The point-to-plane driver ("point_to_plane", "robust_point_to_plane") and
// its backtracking line search.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "records/registration_result.hpp"
#include "records/similarity.hpp"
#include "registration/correspondences.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

RawResult run_point_to_plane(std::span<const Point3> source, std::span<const Point3> target,
                             std::span<const Point3> normals, const KdTree& tree,
                             const RegistrationConfig& config, const Similarity& start);

}  // namespace tarnu
