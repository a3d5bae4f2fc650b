// The frame shared by the two registration drivers: Welsch weights and
// energies, the schedule of the Welsch parameter ν run as a sequence of
// stages, the stage budgets and the convergence test.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "records/method.hpp"
#include "records/registration_config.hpp"
#include "registration/anderson.hpp"
#include "search/kdtree.hpp"
#include "records/registration_result.hpp"
#include "records/similarity.hpp"
#include "registration/target_spacing.hpp"

namespace tarnu {

inline constexpr double NU_FLOOR = 1e-9;
inline constexpr std::uint64_t ROBUST_STAGE_BASE = 7;

// exp(−r² / (2ν²)), formed as a division by (ν + ν)·ν.
inline double welsch_weight(double r, double nu) { return std::exp(((-r) * r) / ((nu + nu) * nu)); }

// The factor c = 1 / (2ν²) of one stage.
inline double welsch_factor(double nu) { return 1.0 / ((nu + nu) * nu); }

// Σ (1 − exp(−r_i²·c)) in index order from −0.0.
double welsch_energy(std::span<const double> residuals, double c);

// The same sum; the terms are formed on the worker pool into `terms` (one
// slot per residual) and added on the calling thread in index order, so the
// result is the one of the sequential sum.
double welsch_energy(std::span<const double> residuals, double c, std::span<double> terms);

// weights[i] = welsch_weight(residuals[i], ν), formed on the worker pool.
void welsch_weights(std::span<const double> residuals, double nu, std::span<double> weights);

// Σ r_i² in index order from −0.0.
double plain_energy(std::span<const double> residuals);

// Euclidean distance between the 3×4 blocks [s·R | t] of two transforms.
double transform_change(const Similarity& t, const Similarity& prev);

// Iteration budget of stage s.
std::uint64_t stage_budget(const RegistrationConfig& config, std::uint64_t stage);

// History slots of the Anderson accelerator. A stage takes at most
// max_iterations steps and every stage change empties the history, so slots
// beyond that count are never filled: capping there gives the same results
// and keeps a huge anderson_m from allocating a history that cannot be used.
inline std::uint64_t anderson_window(const RegistrationConfig& config) {
    return config.anderson_m < config.max_iterations ? config.anderson_m : config.max_iterations;
}

// State of one driver run that the frame reads and writes.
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

// Start of the ν schedule: ν_end from the target spacing, ν from the median
// of the residual magnitudes at the start transform (taken from a copy; the
// residuals stay in source order).
void start_nu_schedule(FrameState& state, double spacing, std::span<const double> residuals,
                       const RegistrationConfig& config);

// The finishing step: the energy at the final transform (the Welsch energy
// with the finishing ν for the robust methods), and the raw result that takes
// the residual magnitudes over. `terms` is scratch of the residuals' length.
RawResult finish_run(const FrameState& state, bool robust, std::vector<double> magnitudes,
                     std::span<double> terms);

// The energy of a residual list in the current stage; `terms` is scratch of
// the residuals' length.
inline double stage_energy(bool robust, std::span<const double> residuals, double c,
                           std::span<double> terms) {
    return robust ? welsch_energy(residuals, c, terms) : plain_energy(residuals);
}

// What both drivers hold for one run and the steps of the frame they share:
// the source and its query order, the target's tree, the configuration, the
// method flags, the weights, the scratch of the per-point energy terms, the
// Anderson accelerator and the frame state. A driver adds its own matches and
// its iteration body.
struct DriverFrame {
    // T and T_prev start as `start`; the accelerator starts at its parameters
    // `anderson_start` (6 for point-to-plane, 7 for point-to-point).
    DriverFrame(std::span<const Point3> source, const KdTree& tree, const RegistrationConfig& config,
                const Similarity& start, std::span<const double> anderson_start);

    // After the correspondences of the start transform: for a robust method,
    // ν_end from the target spacing (with the unit `normals` for a
    // point-to-plane method) and the start ν from the residuals.
    void start_schedule(std::span<const Point3> target, std::span<const Point3> normals,
                        std::span<const double> residuals);

    // The energy of a residual list in the current stage.
    double energy(std::span<const double> residuals) { return stage_energy(robust, residuals, state.c, terms); }

    // weights[i] := welsch_weight(residuals[i], ν) for a robust method; the
    // other methods keep every weight at 1.0.
    void update_weights(std::span<const double> residuals) {
        if (robust) welsch_weights(residuals, state.nu, weights);
    }

    // The raw result, with the finishing energy of the residual magnitudes.
    RawResult finish(std::vector<double> magnitudes) {
        return finish_run(state, robust, std::move(magnitudes), terms);
    }

    std::span<const Point3> source;
    std::vector<std::uint32_t> order;  // query order of the correspondence passes
    const KdTree& tree;
    const RegistrationConfig& config;
    bool robust;
    bool anderson;
    std::vector<double> weights;
    std::vector<double> terms;  // per-point energy terms of the robust methods
    AndersonAccelerator accelerator;
    FrameState state;
};

// Runs the stages. Driver provides:
//   bool iterate(FrameState&)        one iteration body, ending with the correspondence
//                                    pass at the new T; false when its fit failed
//   void begin_next_stage(FrameState&) Anderson reset when a new ν stage begins
// The run ends after the last stage; the caller forms the finishing energy.
template <class Driver>
void run_stages(const RegistrationConfig& config, FrameState& state, Driver& driver) {
    const bool robust = is_robust(config.method);
    for (std::uint64_t stage = 0;; ++stage) {
        const std::uint64_t budget = stage_budget(config, stage);
        if (robust) state.c = welsch_factor(state.nu);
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
        if (!robust) return;
        const double nu_next = std::fmax(state.nu * config.nu_alpha, state.nu_end);
        // ν = ν_end ends the schedule. A ν that no longer shrinks (a start ν of
        // +∞ from overflowing residuals) would never reach ν_end: end there too.
        if (state.nu <= state.nu_end || nu_next == state.nu) {
            state.nu = nu_next;
            return;
        }
        state.nu = nu_next;
        state.previous_energy = std::numeric_limits<double>::infinity();
        driver.begin_next_stage(state);
    }
}

}  // namespace tarnu
