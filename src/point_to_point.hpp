// The point-to-point driver ("icp", "fast_icp", "robust_icp") and its
// weighted similarity fit.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "chunk_range.hpp"
#include "kdtree.hpp"
#include "types.hpp"

namespace tarnu {

// Correspondences of one pass, indexed by source point.
struct PointMatches {
    std::vector<Point3> points;     // matched target point (the tree's copy)
    std::vector<double> distances;  // distance from the mapped source point to it

    explicit PointMatches(std::size_t n = 0) : points(n), distances(n, 0.0) {}
};

RawResult run_point_to_point(std::span<const Point3> source, std::span<const Point3> target,
                             const KdTree& tree, const RegistrationConfig& config,
                             const Similarity& start);

// One pass over the source; `order` (empty: index order) is the order in
// which the points are queried, which changes nothing but the speed.
void point_correspondences(const Similarity& t, std::span<const Point3> source,
                           const KdTree& tree, PointMatches& matches,
                           std::span<const std::uint32_t> order = {});

std::optional<Similarity> fit_similarity(std::span<const Point3> source,
                                         std::span<const Point3> matched,
                                         std::span<const double> weights, bool estimate_scale,
                                         const ScaleBounds& bounds);

// W, Σw·p, Σw·q over one chunk.
std::array<double, 7> weighted_sums_chunk(const ChunkRange& chunk, std::span<const double> weights,
                                          std::span<const Point3> source,
                                          std::span<const Point3> matched);

// Σ (w·b_c)·a_r at 3c + r and Σ |a|²·w at 9, with a = p − pc and b = q − qc.
std::array<double, 10> cross_covariance_chunk(const ChunkRange& chunk,
                                              std::span<const Point3> source, const Point3& pc,
                                              std::span<const Point3> matched, const Point3& qc,
                                              std::span<const double> weights);

// The seven Anderson parameters of a similarity: se3_log, then ln(max(s, 1e-12)).
std::array<double, 7> similarity_parameters(const Similarity& t);

}  // namespace tarnu
