// The result record of a registration, and the raw result a driver hands to
// the finishing step.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "records/similarity.hpp"

namespace tarnu {

// The result of one registration, in the caller's frame.
struct Registration {
    std::optional<double> nu;
    std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::array<double, 3> translation{0.0, 0.0, 0.0};
    double scale = 1.0;
    std::uint64_t iterations = 0;
    double energy = 0.0;
    double rmse = 0.0;
    double inlier_rmse = 0.0;
    double inlier_ratio = 0.0;
    bool converged = false;
};

// What a driver hands to the finishing step; all values in the normalised frame.
struct RawResult {
    std::optional<double> nu;
    std::vector<double> residuals;  // one non-negative value per source point
    Similarity transform{};
    std::uint64_t iterations = 0;
    double energy = 0.0;
    bool converged = false;
    // The run carried the source further from the target than it began.
    bool ended_further = false;
};

}  // namespace tarnu
