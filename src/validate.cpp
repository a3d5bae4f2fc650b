/*
 * Checks a registration request before any work is done: the configuration first, then both clouds
 * for emptiness and non-finite coordinates, then the target normals. The first failed check
 * returns its RegistrationError, so the order of the checks decides which error a caller sees when
 * several apply. On success the result holds unit-length normals when the method needs them, and
 * an empty optional otherwise.
 */
#include "validate.hpp"

#include <cmath>

namespace tarnu {
namespace {

bool finite_nonneg(double v) { return std::isfinite(v) && v >= 0.0; }
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

bool cloud_is_finite(std::span<const Point3> cloud) {
    for (const Point3& p : cloud) {
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) return false;
    }
    return true;
}

std::expected<void, RegistrationError> check_config(const RegistrationConfig& c) {
    using E = RegistrationError;
    if (c.max_iterations == 0) return std::unexpected(E::invalid_config("max_iterations must be at least 1"));
    if (!finite_nonneg(c.tolerance)) return std::unexpected(E::invalid_config("tolerance must be finite and >= 0"));
    if (c.anderson_m == 0) return std::unexpected(E::invalid_config("anderson_m must be at least 1"));
    if (!finite_positive(c.nu_begin_k)) return std::unexpected(E::invalid_config("nu_begin_k must be finite and > 0"));
    if (!finite_positive(c.nu_end_k)) return std::unexpected(E::invalid_config("nu_end_k must be finite and > 0"));
    // Written as a negated pair of comparisons so that a NaN nu_alpha fails, since both
    // comparisons are false for NaN.
    if (!(c.nu_alpha > 0.0 && 1.0 > c.nu_alpha)) return std::unexpected(E::invalid_config("nu_alpha must lie in (0, 1)"));
    if (c.nu_neighbors < 2) return std::unexpected(E::invalid_config("nu_neighbors must be at least 2"));
    if (c.estimate_scale) {
        // Methods with a value above 2 need normals; scale estimation is refused for them before
        // the bounds are looked at.
        if (needs_normals(c.method)) return std::unexpected(E::estimate_scale_unsupported());
        const double lo = c.scale_bounds.lower;
        const double hi = c.scale_bounds.upper;
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo > 0.0)) {
            return std::unexpected(E::invalid_config("scale_bounds must be finite with a positive lower bound"));
        }
        // Equal bounds, such as 2.0 and 2.0, pass and leave a single allowed scale.
        if (lo > hi) return std::unexpected(E::invalid_config("scale_bounds lower bound exceeds the upper bound"));
    }
    if (c.init.kind == InitialTransform::Kind::Matrix) {
        if (!transform_is_finite(c.init.matrix)) return std::unexpected(E::non_finite("the initial transform"));
        // Finiteness was checked just above, so only a zero or negative scale reaches this error.
        if (0.0 >= c.init.matrix.scale) {
            return std::unexpected(E::invalid_config("the initial transform must have a positive scale"));
        }
    }
    return {};
}

}  // namespace

std::expected<std::optional<std::vector<Point3>>, RegistrationError> validate_registration(
    std::span<const Point3> source, std::span<const Point3> target,
    std::optional<std::span<const Point3>> target_normals, const RegistrationConfig& config) {
    using E = RegistrationError;
    if (auto ok = check_config(config); !ok) return std::unexpected(ok.error());
    if (source.empty()) return std::unexpected(E::source_empty());
    if (target.empty()) return std::unexpected(E::target_empty());
    if (!cloud_is_finite(source)) return std::unexpected(E::non_finite("the source point cloud"));
    if (!cloud_is_finite(target)) return std::unexpected(E::non_finite("the target point cloud"));

    // Without normals only the methods that need them fail; the rest succeed with no normals.
    if (!target_normals) {
        if (needs_normals(config.method)) return std::unexpected(E::normals_required());
        return std::optional<std::vector<Point3>>{};
    }
    const std::span<const Point3> normals = *target_normals;
    // The count is checked even for methods that ignore normals, so a mismatched array fails every
    // method; finiteness and length are checked only when the method uses them.
    if (normals.size() != target.size()) {
        return std::unexpected(E::normal_count_mismatch(target.size(), normals.size()));
    }
    if (!needs_normals(config.method)) return std::optional<std::vector<Point3>>{};
    if (!cloud_is_finite(normals)) return std::unexpected(E::non_finite("the target normals"));

    std::vector<Point3> unit;
    unit.reserve(normals.size());
    for (std::size_t i = 0; i < normals.size(); ++i) {
        const Point3& n = normals[i];
        // For n = (3, 0, 4): len2 = 25, len = 5, unit = (0.6, 0, 0.8).
        const double len2 = (n.x * n.x + n.y * n.y) + n.z * n.z;
        // Only an exact zero fails, but a tiny normal such as (1e-200, 0, 0) squares to 0 and is
        // reported here too.
        if (len2 == 0.0) return std::unexpected(E::zero_length_normal(i));
        const double len = std::sqrt(len2);
        unit.push_back({n.x / len, n.y / len, n.z / len});
    }
    return std::optional<std::vector<Point3>>{std::move(unit)};
}

}  // namespace tarnu
