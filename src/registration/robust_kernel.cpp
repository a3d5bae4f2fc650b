/*
 * Computes the Welsch and plain energies, the Welsch weights and the start of the ν schedule.
 * Per-residual terms and weights are formed on the worker pool. The sums are then added on one
 * thread in index order, so a pooled run gives the same bits as a serial one.
 */
#include "registration/robust_kernel.hpp"

#include <vector>

#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"
#include "registration/target_spacing.hpp"

namespace tarnu {

double welsch_energy(std::span<const double> residuals, double c, std::span<double> terms) {
    // Each residual needs its own scratch slot. A shorter span is caught here rather than written
    // past its end.
    if (terms.size() < residuals.size()) internal_fault("energy scratch shorter than the residuals");
    const double* r = residuals.data();
    double* t = terms.data();
    parallel_for(residuals.size(), ELEMENTWISE_GRAIN, [&](std::size_t i) { t[i] = 1.0 - std::exp(((-r[i]) * r[i]) * c); });
    // Starting from −0.0 makes an empty span sum to −0.0, the same as the sequential sum would.
    double e = -0.0;
    for (std::size_t i = 0; i < residuals.size(); ++i) e = e + t[i];
    return e;
}

void welsch_weights(std::span<const double> residuals, double nu, std::span<double> weights) {
    if (weights.size() < residuals.size()) internal_fault("weights shorter than the residuals");
    const double* r = residuals.data();
    double* w = weights.data();
    parallel_for(residuals.size(), ELEMENTWISE_GRAIN, [&](std::size_t i) { w[i] = welsch_weight(r[i], nu); });
}

double plain_energy(std::span<const double> residuals) {
    double e = -0.0;
    for (double r : residuals) e = e + r * r;
    return e;
}

void start_nu_schedule(FrameState& state, double spacing, std::span<const double> residuals,
                       const RegistrationConfig& config) {
    // ν_end never drops below NU_FLOOR, even when coincident target points give a spacing of 0.
    state.nu_end = std::fmax(spacing * config.nu_end_k, NU_FLOOR);
    // The magnitudes go into a separate vector, so the caller's residuals keep their source order.
    std::vector<double> magnitudes(residuals.size());
    for (std::size_t i = 0; i < residuals.size(); ++i) magnitudes[i] = std::fabs(residuals[i]);
    const double med = median(magnitudes);
    // For example, a median of 0.02 with nu_begin_k 3 starts ν at 0.06, unless ν_end is larger.
    state.nu = std::fmax(config.nu_begin_k * med, state.nu_end);
}

}  // namespace tarnu
