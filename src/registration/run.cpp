/*
 * Gives the per-stage iteration budgets and the transform change that the convergence test
 * compares with the tolerance.
 */
#include "registration/run.hpp"

#include <algorithm>
#include <cmath>

namespace tarnu {

std::uint64_t stage_budget(const RegistrationConfig& config, std::uint64_t stage) {
    if (method_row(config.method).growing_stages) {
        // With growing stages, stage 0 gets 7 iterations, stage 3 gets 10, and so on, capped at
        // max_iterations.
        return std::min(config.max_iterations, stage + ROBUST_STAGE_BASE);
    }
    return config.max_iterations;
}

double transform_change(const Similarity& t, const Similarity& prev) {
    double col[3];
    for (int j = 0; j < 3; ++j) {
        double e[3];
        // The entries of s·R are compared, not of R, so a change in scale alone also counts as
        // movement.
        for (int i = 0; i < 3; ++i) e[i] = (t.scale * t.r(i, j)) - (prev.scale * prev.r(i, j));
        col[j] = (e[0] * e[0] + e[1] * e[1]) + e[2] * e[2];
    }
    const double dx = t.translation[0] - prev.translation[0];
    const double dy = t.translation[1] - prev.translation[1];
    const double dz = t.translation[2] - prev.translation[2];
    const double d = (dx * dx + dy * dy) + dz * dz;
    return std::sqrt(((col[0] + col[1]) + col[2]) + d);
}

}  // namespace tarnu
