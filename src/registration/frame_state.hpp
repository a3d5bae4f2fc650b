// The state of one driver run that the shared frame reads and writes.
#pragma once

#include <cstdint>
#include <limits>

#include "records/similarity.hpp"

namespace tarnu {

struct FrameState {
    Similarity transform;       // T
    Similarity previous;        // T_prev, read only by the convergence test
    double nu = 0.0;            // robust methods only
    double nu_end = 0.0;        // robust methods only
    double c = 0.0;             // welsch_factor(nu) of the current stage
    double previous_energy = std::numeric_limits<double>::infinity();  // E_prev
    std::uint64_t total_iterations = 0;
    bool converged = false;
};

}  // namespace tarnu
