// The stages of a run: the iteration budget of each and the loop that runs
// them, the convergence test after every iteration and the kernel's ν
// schedule between stages.
#pragma once

#include <cstdint>
#include <limits>

#include "records/method.hpp"
#include "records/registration_config.hpp"
#include "registration/convergence.hpp"
#include "registration/frame_state.hpp"
#include "registration/robust_kernel.hpp"

namespace tarnu {

inline constexpr std::uint64_t ROBUST_STAGE_BASE = 7;

// Iteration budget of stage s: max_iterations, and for a method whose stages
// grow at most s + ROBUST_STAGE_BASE.
std::uint64_t stage_budget(const RegistrationConfig& config, std::uint64_t stage);

// Runs the stages with the kernel `Kernel`. Driver provides:
//   bool iterate(FrameState&)        one iteration body, ending with the correspondence
//                                    pass at the new T; false when its fit failed
//   void begin_next_stage(FrameState&) Anderson reset when a new ν stage begins
// The run ends after the last stage; the caller forms the finishing energy.
template <class Kernel, class Driver>
void run_stages_with(const RegistrationConfig& config, FrameState& state, Driver& driver) {
    for (std::uint64_t stage = 0;; ++stage) {
        const std::uint64_t budget = stage_budget(config, stage);
        Kernel::begin_stage(state);
        state.converged = false;
        for (std::uint64_t k = 0; k < budget; ++k) {
            if (!driver.iterate(state)) break;
            const double change = transform_change(state.transform, state.previous);
            state.previous = state.transform;
            if (config.tolerance > change) {
                state.converged = true;
                break;
            }
        }
        if (!Kernel::next_stage(state, config)) return;
        state.previous_energy = std::numeric_limits<double>::infinity();
        driver.begin_next_stage(state);
    }
}

// The same, with the kernel of the configured method.
template <class Driver>
void run_stages(const RegistrationConfig& config, FrameState& state, Driver& driver) {
    with_kernel(method_row(config.method).kernel, [&](auto kernel) {
        run_stages_with<decltype(kernel)>(config, state, driver);
    });
}

}  // namespace tarnu
