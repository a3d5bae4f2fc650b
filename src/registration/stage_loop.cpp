/*
 * Gives the stage budget: max_iterations, or a budget that grows by one per stage and is capped
 * there.
 */
#include "registration/stage_loop.hpp"

#include <algorithm>

namespace tarnu {

std::uint64_t stage_budget(const RegistrationConfig& config, std::uint64_t stage) {
    if (method_row(config.method).growing_stages) {
        return std::min(config.max_iterations, stage + ROBUST_STAGE_BASE);
    }
    return config.max_iterations;
}

}  // namespace tarnu
