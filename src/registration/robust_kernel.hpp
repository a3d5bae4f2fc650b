// The robust kernels: how a run weights its residuals, what its energy is,
// which residuals count as inliers and how ν moves from stage to stage. The
// plain methods run with NoKernel, the robust ones with WelschKernel; a
// method's row names its kernel.
#pragma once

#include <cmath>
#include <optional>
#include <span>

#include "records/method.hpp"
#include "records/registration_config.hpp"
#include "registration/frame_state.hpp"

namespace tarnu {

inline constexpr double NU_FLOOR = 1e-9;
// A residual of a robust run is an inlier when it lies below INLIER_FACTOR·ν.
inline constexpr double INLIER_FACTOR = 3.0;

// exp(−r² / (2ν²)), formed as a division by (ν + ν)·ν.
inline double welsch_weight(double r, double nu) { return std::exp(((-r) * r) / ((nu + nu) * nu)); }

// The factor c = 1 / (2ν²) of one stage.
inline double welsch_factor(double nu) { return 1.0 / ((nu + nu) * nu); }

// Σ (1 − exp(−r_i²·c)) in index order from −0.0. The terms are formed on
// the worker pool into `terms` (one slot per residual) and added on the
// calling thread in index order, so the result is the one of the sequential
// sum.
double welsch_energy(std::span<const double> residuals, double c, std::span<double> terms);

// weights[i] = welsch_weight(residuals[i], ν), formed on the worker pool.
void welsch_weights(std::span<const double> residuals, double nu, std::span<double> weights);

// Σ r_i² in index order from −0.0.
double plain_energy(std::span<const double> residuals);

// Start of the ν schedule: ν_end from the target spacing, ν from the median
// of the residual magnitudes at the start transform (taken from a copy; the
// residuals stay in source order).
void start_nu_schedule(FrameState& state, double spacing, std::span<const double> residuals,
                       const RegistrationConfig& config);

// Every residual weighs 1.0 and counts as an inlier, the energy is the sum of
// squares, and the run has one stage.
struct NoKernel {
    static constexpr KernelKind kind = KernelKind::None;
    // Whether the energy needs per-point scratch.
    static constexpr bool energy_terms = false;

    static void weights(std::span<const double>, double, std::span<double>) {}
    static double energy(std::span<const double> residuals, double, std::span<double>) {
        return plain_energy(residuals);
    }
    static double final_energy(std::span<const double> residuals, const FrameState&,
                               std::span<double>) {
        return plain_energy(residuals);
    }
    static std::optional<double> final_nu(const FrameState&) { return std::nullopt; }
    static bool inlier(double, double) { return true; }
    template <class Spacing>
    static void start_schedule(FrameState&, Spacing&&, std::span<const double>,
                               const RegistrationConfig&) {}
    static void begin_stage(FrameState&) {}
    // The run ends at its first stage end.
    static bool next_stage(FrameState&, const RegistrationConfig&) { return false; }
};

// Welsch weights and energy over a ν that shrinks by nu_alpha from stage to
// stage down to ν_end, with inliers below 3ν.
struct WelschKernel {
    static constexpr KernelKind kind = KernelKind::Welsch;
    static constexpr bool energy_terms = true;

    static void weights(std::span<const double> residuals, double nu, std::span<double> out) {
        welsch_weights(residuals, nu, out);
    }
    static double energy(std::span<const double> residuals, double c, std::span<double> terms) {
        return welsch_energy(residuals, c, terms);
    }
    // With the finishing ν.
    static double final_energy(std::span<const double> residuals, const FrameState& state,
                               std::span<double> terms) {
        return welsch_energy(residuals, welsch_factor(state.nu), terms);
    }
    static std::optional<double> final_nu(const FrameState& state) { return state.nu; }
    static bool inlier(double r, double nu) { return INLIER_FACTOR * nu > r; }
    // `spacing()` measures the target spacing; it is asked for once.
    template <class Spacing>
    static void start_schedule(FrameState& state, Spacing&& spacing,
                               std::span<const double> residuals, const RegistrationConfig& config) {
        start_nu_schedule(state, spacing(), residuals, config);
    }
    static void begin_stage(FrameState& state) { state.c = welsch_factor(state.nu); }
    // ν := max(ν·α, ν_end). The stage whose ν was ν_end is the last; so is
    // one whose ν no longer shrinks (a start ν of +∞ from overflowing
    // residuals would never reach ν_end).
    static bool next_stage(FrameState& state, const RegistrationConfig& config) {
        const double nu_next = std::fmax(state.nu * config.nu_alpha, state.nu_end);
        const bool last = state.nu <= state.nu_end || nu_next == state.nu;
        state.nu = nu_next;
        return !last;
    }
};

// f(NoKernel{}) or f(WelschKernel{}), as `kind` says.
template <class F>
decltype(auto) with_kernel(KernelKind kind, F&& f) {
    if (kind == KernelKind::Welsch) return f(WelschKernel{});
    return f(NoKernel{});
}

}  // namespace tarnu
