#include "registration/stage_loop.hpp"

#include <algorithm>
#include <vector>

#include "parallel/worker_pool.hpp"
#include "records/internal_fault.hpp"
#include "search/spatial_order.hpp"

namespace tarnu {

double welsch_energy(std::span<const double> residuals, double c) {
    std::vector<double> terms(residuals.size());
    return welsch_energy(residuals, c, terms);
}

double welsch_energy(std::span<const double> residuals, double c, std::span<double> terms) {
    if (terms.size() < residuals.size()) internal_fault("energy scratch shorter than the residuals");
    const double* r = residuals.data();
    double* t = terms.data();
    parallel_for(residuals.size(), ELEMENTWISE_GRAIN, [&](std::size_t i) { t[i] = 1.0 - std::exp(((-r[i]) * r[i]) * c); });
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

double transform_change(const Similarity& t, const Similarity& prev) {
    double col[3];
    for (int j = 0; j < 3; ++j) {
        double e[3];
        for (int i = 0; i < 3; ++i) e[i] = (t.scale * t.r(i, j)) - (prev.scale * prev.r(i, j));
        col[j] = (e[0] * e[0] + e[1] * e[1]) + e[2] * e[2];
    }
    const double dx = t.translation[0] - prev.translation[0];
    const double dy = t.translation[1] - prev.translation[1];
    const double dz = t.translation[2] - prev.translation[2];
    const double d = (dx * dx + dy * dy) + dz * dz;
    return std::sqrt(((col[0] + col[1]) + col[2]) + d);
}

std::uint64_t stage_budget(const RegistrationConfig& config, std::uint64_t stage) {
    if (config.method == Method::RobustPointToPlane) {
        return std::min(config.max_iterations, stage + ROBUST_STAGE_BASE);
    }
    return config.max_iterations;
}

void start_nu_schedule(FrameState& state, double spacing, std::span<const double> residuals,
                       const RegistrationConfig& config) {
    state.nu_end = std::fmax(spacing * config.nu_end_k, NU_FLOOR);
    std::vector<double> magnitudes(residuals.size());
    for (std::size_t i = 0; i < residuals.size(); ++i) magnitudes[i] = std::fabs(residuals[i]);
    const double med = median(magnitudes);
    state.nu = std::fmax(config.nu_begin_k * med, state.nu_end);
}

RawResult finish_run(const FrameState& state, bool robust, std::vector<double> magnitudes,
                     std::span<double> terms) {
    RawResult raw;
    if (robust) raw.nu = state.nu;
    // r·r and (−r)·r do not depend on the sign of r, so the energy of the
    // magnitudes is that of the signed residuals.
    raw.energy = robust ? welsch_energy(magnitudes, welsch_factor(state.nu), terms)
                        : plain_energy(magnitudes);
    raw.residuals = std::move(magnitudes);
    raw.transform = state.transform;
    raw.iterations = state.total_iterations;
    raw.converged = state.converged;
    return raw;
}

DriverFrame::DriverFrame(std::span<const Point3> source_, const KdTree& tree_,
                         const RegistrationConfig& config_, const Similarity& start,
                         std::span<const double> anderson_start)
    : source(source_),
      order(spatial_order(source_)),
      tree(tree_),
      config(config_),
      robust(is_robust(config_.method)),
      anderson(uses_anderson(config_.method)),
      weights(source_.size(), 1.0),
      terms(robust ? source_.size() : 0),
      accelerator(anderson_window(config_), anderson_start) {
    state.transform = start;
    state.previous = start;
}

void DriverFrame::start_schedule(std::span<const Point3> target, std::span<const Point3> normals,
                                 std::span<const double> residuals) {
    if (!robust) return;
    const double spacing = target_spacing(config.method, target, tree, normals, config.nu_neighbors);
    start_nu_schedule(state, spacing, residuals, config);
}

}  // namespace tarnu
