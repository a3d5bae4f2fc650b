// The point-to-point driver ("icp", "fast_icp", "robust_icp") and its
// weighted similarity fit.
#pragma once

#include <array>
#include <optional>
#include <utility>
#include <span>
#include <vector>

#include "parallel/chunked_reduction.hpp"
#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "records/registration_result.hpp"
#include "records/similarity.hpp"
#include "registration/anderson.hpp"
#include "registration/correspondences.hpp"
#include "registration/run.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

// The scale is raised to at least this before its logarithm becomes the
// seventh Anderson parameter.
inline constexpr double SCALE_LOG_FLOOR = 1e-12;

// The iteration body of "icp", "fast_icp" and "robust_icp": the energy and
// its fallback to the last plain fit (accelerated methods), the kernel's
// weights, the weighted similarity fit, the Anderson step (accelerated
// methods) and the correspondence pass at the new transform. Made for
// NoKernel and WelschKernel.
template <class Kernel>
class PointToPointDriver {
public:
    // Its matches and accelerator, and the correspondences of the start.
    PointToPointDriver(Frame& frame, const RunInputs& in);

    std::span<const double> residuals() const { return matches_.distances; }
    bool iterate(Frame& frame, Kernel& kernel);
    void begin_next_stage(Frame& frame);
    // The distances, which are their own magnitudes.
    std::vector<double> take_magnitudes() { return std::move(matches_.distances); }

private:
    void correspondences(const Frame& frame, const Similarity& t);

    AndersonAccelerator accelerator_;  // seven parameters
    PointMatches matches_;
    Similarity last_fit_;
};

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
