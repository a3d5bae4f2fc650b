// The neighbour spacing of a target cloud, which sets the floor of the
// Welsch parameter ν.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "records/method.hpp"
#include "records/point.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

struct MedianScratch {
    KnnBuffer neighbors;
    std::vector<double> values;  // room for k values reserved at creation

    explicit MedianScratch(std::uint64_t k);
};

double median_neighbor_distance(std::span<const Point3> target, const KdTree& tree,
                                MedianScratch& scratch, std::uint64_t i);

double median_plane_offset(std::span<const Point3> target, const KdTree& tree,
                           std::span<const Point3> normals, MedianScratch& scratch,
                           std::uint64_t i);

// Median over all target points of their per-point spacing term: the median
// neighbour distance for a point-to-point method, the median plane offset
// (from the unit `normals`, read only then) for a point-to-plane method.
double target_spacing(Method method, std::span<const Point3> target, const KdTree& tree,
                      std::span<const Point3> normals, std::uint64_t nu_neighbors);

}  // namespace tarnu
