// The kernels: how a run weights its residuals, what its energy is, which
// residuals count as inliers, how ν moves from stage to stage, and what its
// ν and energy are in the caller's units. The plain methods run with
// NoKernel, the robust ones with WelschKernel; a method's row names its
// kernel. A kernel is a small object that a run creates and owns.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "records/registration_config.hpp"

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

// Every residual weighs 1.0 and counts as an inlier, the energy is the sum of
// squares, and the run has one stage.
class NoKernel {
public:
    explicit NoKernel(std::size_t) {}

    template <class Spacing>
    void start(Spacing&&, std::span<const double>, const RegistrationConfig&) {}
    void begin_stage() {}
    // The run ends at its first stage end.
    bool next_stage(const RegistrationConfig&) { return false; }

    void weights(std::span<const double>, std::span<double>) {}
    double energy(std::span<const double> residuals) { return plain_energy(residuals); }
    double final_energy(std::span<const double> residuals) { return plain_energy(residuals); }

    std::optional<double> nu() const { return std::nullopt; }
    bool inlier(double, double) const { return true; }
    // A sum of squared lengths: times S, times S again.
    double energy_in_units(double energy, double scale) const { return (energy * scale) * scale; }
};

// Welsch weights and energy over a ν that shrinks by nu_alpha from stage to
// stage down to ν_end, with inliers below 3ν.
class WelschKernel {
public:
    // Scratch for the per-point energy terms of n residuals.
    explicit WelschKernel(std::size_t n) : terms_(n) {}

    // ν_end from the target spacing, which `spacing()` measures (asked for
    // once), and the start ν from the median of the residual magnitudes at
    // the start transform (taken from a copy; the residuals stay in order).
    template <class Spacing>
    void start(Spacing&& spacing, std::span<const double> residuals, const RegistrationConfig& config) {
        start_schedule(spacing(), residuals, config);
    }
    void start_schedule(double spacing, std::span<const double> residuals,
                        const RegistrationConfig& config);
    void begin_stage() { c_ = welsch_factor(nu_); }
    // ν := max(ν·α, ν_end). The stage whose ν was ν_end is the last; so is
    // one whose ν no longer shrinks (a start ν of +∞ from overflowing
    // residuals would never reach ν_end).
    bool next_stage(const RegistrationConfig& config);

    void weights(std::span<const double> residuals, std::span<double> out) const {
        welsch_weights(residuals, nu_, out);
    }
    // With the current stage's c.
    double energy(std::span<const double> residuals) { return welsch_energy(residuals, c_, terms_); }
    // With the finishing ν.
    double final_energy(std::span<const double> residuals) {
        return welsch_energy(residuals, welsch_factor(nu_), terms_);
    }

    // The current ν; after the last stage, the final one.
    std::optional<double> nu() const { return nu_; }
    // With the run's final ν.
    bool inlier(double r, double nu) const { return INLIER_FACTOR * nu > r; }
    // A count-like sum without units.
    double energy_in_units(double energy, double) const { return energy; }

private:
    double nu_ = 0.0;
    double nu_end_ = 0.0;
    double c_ = 0.0;              // welsch_factor(ν) of the current stage
    std::vector<double> terms_;  // per-point energy terms
};

}  // namespace tarnu
