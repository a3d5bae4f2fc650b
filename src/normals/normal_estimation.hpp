// Unit normals from a plane fit to each point's k nearest neighbours.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "records/point.hpp"
#include "records/registration_error.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

std::expected<std::vector<Point3>, RegistrationError> estimate_normals(
    std::span<const Point3> cloud, std::uint64_t k);

// The normal of point i from its neighbours found by `tree` over `cloud`,
// searched and fitted in the units of `cloud`; leaves those neighbours in
// `buffer`.
Point3 fit_normal(std::span<const Point3> cloud, const KdTree& tree, KnnBuffer& buffer,
                  std::uint64_t i);

}  // namespace tarnu
