// The point-to-point driver ("icp", "fast_icp", "robust_icp") and its
// weighted similarity fit.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "parallel/chunked_reduction.hpp"
#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "records/registration_result.hpp"
#include "records/similarity.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

// The scale is raised to at least this before its logarithm becomes the
// seventh Anderson parameter.
inline constexpr double SCALE_LOG_FLOOR = 1e-12;

RawResult run_point_to_point(std::span<const Point3> source, std::span<const Point3> target,
                             const KdTree& tree, const RegistrationConfig& config,
                             const Similarity& start);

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
