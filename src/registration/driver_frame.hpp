// What both registration drivers hold for one run, and the steps of the
// frame they share, for the kernel of their method.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "geometry/bounding_box.hpp"
#include "records/registration_config.hpp"
#include "records/registration_result.hpp"
#include "registration/anderson.hpp"
#include "registration/frame_state.hpp"
#include "registration/result_statistics.hpp"
#include "registration/robust_kernel.hpp"
#include "registration/target_spacing.hpp"
#include "search/kdtree.hpp"
#include "search/spatial_order.hpp"

namespace tarnu {

// History slots of the Anderson accelerator. A stage takes at most
// max_iterations steps and every stage change empties the history, so slots
// beyond that count are never filled: capping there gives the same results
// and keeps a huge anderson_m from allocating a history that cannot be used.
inline std::uint64_t anderson_window(const RegistrationConfig& config) {
    return config.anderson_m < config.max_iterations ? config.anderson_m : config.max_iterations;
}

// The source and its query order, the target's tree, the configuration, the
// Anderson flag, the weights, the scratch of the per-point energy terms, the
// accelerator and the frame state. A driver adds its own matches and its
// iteration body.
template <class Kernel>
struct DriverFrame {
    // T and T_prev start as `start`; the accelerator starts at its parameters
    // `anderson_start` (6 for point-to-plane, 7 for point-to-point).
    DriverFrame(std::span<const Point3> source_, const KdTree& tree_,
                const RegistrationConfig& config_, const Similarity& start,
                std::span<const double> anderson_start)
        : source(source_),
          order(spatial_order(source_)),
          tree(tree_),
          config(config_),
          anderson(uses_anderson(config_.method)),
          weights(source_.size(), 1.0),
          terms(Kernel::energy_terms ? source_.size() : 0),
          accelerator(anderson_window(config_), anderson_start) {
        state.transform = start;
        state.previous = start;
    }

    // After the correspondences of the start transform: the kernel's ν
    // schedule from the target spacing (with the unit `normals` for a
    // point-to-plane method) and the residuals.
    void start_schedule(std::span<const Point3> target, std::span<const Point3> normals,
                        std::span<const double> residuals) {
        start_residuals.assign(residuals.begin(), residuals.end());
        reach = std::fmax(coordinate_reach(source), coordinate_reach(target));
        Kernel::start_schedule(
            state,
            [&] { return target_spacing(config.method, target, tree, normals, config.nu_neighbors); },
            residuals, config);
    }

    // The energy of a residual list in the current stage.
    double energy(std::span<const double> residuals) { return Kernel::energy(residuals, state.c, terms); }

    // The kernel's weights of the residuals.
    void update_weights(std::span<const double> residuals) {
        Kernel::weights(residuals, state.nu, weights);
    }

    // The raw result, with the finishing energy of the residual magnitudes
    // (r·r and (−r)·r do not depend on the sign of r, so it is that of the
    // signed residuals), which it takes over.
    RawResult finish(std::vector<double> magnitudes) {
        RawResult raw;
        raw.nu = Kernel::final_nu(state);
        raw.energy = Kernel::final_energy(magnitudes, state, terms);
        raw.ended_further = ended_further(magnitudes, raw.energy);
        raw.residuals = std::move(magnitudes);
        raw.transform = state.transform;
        raw.iterations = state.total_iterations;
        raw.converged = state.converged;
        return raw;
    }

    bool ended_further(std::span<const double> magnitudes, double energy) {
        return tarnu::ended_further(start_residuals, magnitudes, reach, energy,
                                    Kernel::final_energy(start_residuals, state, terms));
    }

    std::span<const Point3> source;
    std::vector<std::uint32_t> order;  // query order of the correspondence passes
    const KdTree& tree;
    const RegistrationConfig& config;
    bool anderson;
    std::vector<double> weights;
    std::vector<double> terms;  // per-point energy terms of the robust methods
    // The residuals at the start transform, against which the finish is
    // judged, and the largest coordinate magnitude of both clouds.
    std::vector<double> start_residuals;
    double reach = 0.0;
    AndersonAccelerator accelerator;
    FrameState state;
};

}  // namespace tarnu
