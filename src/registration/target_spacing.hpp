// Medians and the neighbour spacing of a target cloud.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "records/point.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

// Median by in-place selection; 0.0 for an empty sequence.
double median(std::span<double> values);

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

enum class DriverKind { PointToPoint, PointToPlane };

// Median over all target points of their per-point spacing term; `normals`
// is read only for the point-to-plane driver.
double target_spacing(DriverKind kind, std::span<const Point3> target, const KdTree& tree,
                      std::span<const Point3> normals, std::uint64_t nu_neighbors);

}  // namespace tarnu
