/*
 * Computes the Welsch and plain energies and weights, and moves WelschKernel's ν from stage to
 * stage. Each Welsch term or weight is formed on the worker pool, and each energy is summed on the
 * calling thread. start_schedule sets ν_end and the start ν, which next_stage then shrinks.
 */
#include "registration/kernel.hpp"

#include <cmath>

#include "base/internal_fault.hpp"
#include "geometry/median.hpp"
#include "parallel/worker_pool.hpp"

namespace tarnu {

double welsch_energy(std::span<const double> residuals, double c, std::span<double> terms) {
    if (terms.size() < residuals.size()) internal_fault("energy scratch shorter than the residuals");
    const double* r = residuals.data();
    double* t = terms.data();
    // c is already 1/(2ν²), so each term is 1 − exp(−r²·c).
    parallel_for(residuals.size(), ELEMENTWISE_GRAIN, [&](std::size_t i) { t[i] = 1.0 - std::exp(((-r[i]) * r[i]) * c); });
    // Starting at −0.0 leaves no trace in any nonempty sum, and an empty set yields −0.0.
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

void WelschKernel::start_schedule(double spacing, std::span<const double> residuals,
                                  const RegistrationConfig& config) {
    // The floor keeps ν above zero, so the division in welsch_factor never divides by zero.
    nu_end_ = std::fmax(spacing * config.nu_end_k, NU_FLOOR);
    std::vector<double> magnitudes(residuals.size());
    for (std::size_t i = 0; i < residuals.size(); ++i) magnitudes[i] = std::fabs(residuals[i]);
    const double med = median(magnitudes);
    // For example, a median of 0.2 and a nu_begin_k of 3 give ν = 0.6, unless ν_end is larger.
    nu_ = std::fmax(config.nu_begin_k * med, nu_end_);
}

bool WelschKernel::next_stage(const RegistrationConfig& config) {
    const double nu_next = std::fmax(nu_ * config.nu_alpha, nu_end_);
    // Trace with ν = 0.6, α = 0.5, ν_end = 0.2: the next ν is 0.3, then 0.2, and the stage run at
    // 0.2 returns false.
    const bool last = nu_ <= nu_end_ || nu_next == nu_;
    nu_ = nu_next;
    return !last;
}

}  // namespace tarnu
