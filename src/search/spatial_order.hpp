// A visiting order of a cloud's points along a space-filling curve.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "records/point.hpp"

namespace tarnu {

// The indices 0 … n−1 sorted by the Morton code of each point's cell on a
// 64³ grid over the cloud's bounding box (ties by index), so that points
// close in the order are close in space. Queries made in this order reuse the parts of a k-d tree that the
// previous queries brought into the cache; a pass that writes result i to
// slot i gives the same results in any order.
std::vector<std::uint32_t> spatial_order(std::span<const Point3> points);

// points[order[k]] for every k: the points in that order, so that a pass
// over them reads its queries one after another.
std::vector<Point3> in_order(std::span<const Point3> points, std::span<const std::uint32_t> order);

}  // namespace tarnu
