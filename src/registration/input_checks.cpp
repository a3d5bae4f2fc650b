#include "registration/input_checks.hpp"

#include "geometry/bounding_box.hpp"
#include "geometry/finite.hpp"
#include "parallel/worker_pool.hpp"

#include <atomic>
#include <cmath>
#include <limits>

namespace tarnu {
namespace {

bool finite_nonneg(double v) { return std::isfinite(v) && v >= 0.0; }
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }


// The largest coordinate magnitude a registration supports. Below it the
// extents of a cloud, the differences of two centroids and the box diagonal
// stay finite, so the normalised frame can be formed.
constexpr double COORDINATE_LIMIT = 1e307;
// Without normalisation the drivers work in the caller's units, and every
// squared distance must stay a finite, normal number. Within ±1e153 (below
// 2^510) a difference of two coordinates is below 2^511 and the sum of its
// three squares below 2^1024; a span of at least 1e-154 keeps the squared
// span at 1e-308 or more. Clouds at every scale inside these bounds register
// as they do at unit scale; beyond them the squares overflow or lose their
// digits.
constexpr double RAW_COORDINATE_LIMIT = 1e153;
constexpr double RAW_EXTENT_FLOOR = 1e-154;

bool cloud_within(std::span<const Point3> cloud, double limit) {
    return parallel_all_of(cloud.size(), ELEMENTWISE_GRAIN, [&](std::size_t i) {
        const Point3& p = cloud[i];
        return std::fabs(p.x) <= limit && std::fabs(p.y) <= limit && std::fabs(p.z) <= limit;
    });
}

// n / |n|, or nothing when the squared length is exactly 0 (which includes
// a vector whose squares underflow to 0). Where the squared length is a
// normal number it is formed and divided by directly; where it overflows or
// is subnormal (components beyond about 1e154, or all below about 1e-154)
// the vector is first scaled by its largest component, so that large and
// short vectors still give their direction.
std::optional<Point3> unit_vector(const Point3& n) {
    const double len2 = (n.x * n.x + n.y * n.y) + n.z * n.z;
    if (len2 == 0.0) return std::nullopt;
    if (len2 >= std::numeric_limits<double>::min() && std::isfinite(len2)) {
        const double len = std::sqrt(len2);
        return Point3{n.x / len, n.y / len, n.z / len};
    }
    const double m = std::fmax(std::fabs(n.x), std::fmax(std::fabs(n.y), std::fabs(n.z)));
    const Point3 s{n.x / m, n.y / m, n.z / m};
    const double len = std::sqrt((s.x * s.x + s.y * s.y) + s.z * s.z);
    return Point3{s.x / len, s.y / len, s.z / len};
}

std::expected<void, RegistrationError> check_config(const RegistrationConfig& c) {
    using E = RegistrationError;
    if (c.max_iterations == 0) return std::unexpected(E::invalid_config("max_iterations must be at least 1"));
    if (!finite_nonneg(c.tolerance)) return std::unexpected(E::invalid_config("tolerance must be finite and >= 0"));
    if (c.anderson_m == 0) return std::unexpected(E::invalid_config("anderson_m must be at least 1"));
    if (!finite_positive(c.nu_begin_k)) return std::unexpected(E::invalid_config("nu_begin_k must be finite and > 0"));
    if (!finite_positive(c.nu_end_k)) return std::unexpected(E::invalid_config("nu_end_k must be finite and > 0"));
    if (!(c.nu_alpha > 0.0 && 1.0 > c.nu_alpha)) return std::unexpected(E::invalid_config("nu_alpha must lie in (0, 1)"));
    if (c.nu_neighbors < 2) return std::unexpected(E::invalid_config("nu_neighbors must be at least 2"));
    if (c.estimate_scale) {
        if (!supports_scale(c.method)) return std::unexpected(E::estimate_scale_unsupported());
        const double lo = c.scale_bounds.lower;
        const double hi = c.scale_bounds.upper;
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo > 0.0)) {
            return std::unexpected(E::invalid_config("scale_bounds must be finite with a positive lower bound"));
        }
        if (lo > hi) return std::unexpected(E::invalid_config("scale_bounds lower bound exceeds the upper bound"));
    }
    if (c.init.kind == InitialTransform::Kind::Matrix) {
        if (!transform_is_finite(c.init.matrix)) return std::unexpected(E::non_finite("the initial transform"));
        if (0.0 >= c.init.matrix.scale) {
            return std::unexpected(E::invalid_config("the initial transform must have a positive scale"));
        }
    }
    return {};
}

std::expected<std::optional<std::vector<Point3>>, RegistrationError> checked_normals(
    std::size_t target_count, std::optional<std::span<const Point3>> target_normals, Method method) {
    using E = RegistrationError;
    if (!target_normals) {
        if (needs_normals(method)) return std::unexpected(E::normals_required());
        return std::optional<std::vector<Point3>>{};
    }
    const std::span<const Point3> normals = *target_normals;
    if (normals.size() != target_count) {
        return std::unexpected(E::normal_count_mismatch(target_count, normals.size()));
    }
    if (!needs_normals(method)) return std::optional<std::vector<Point3>>{};
    if (!all_finite(normals)) return std::unexpected(E::non_finite("the target normals"));

    // Formed on the pool, each into its own slot; the first zero normal by
    // index is the one reported.
    std::vector<Point3> unit(normals.size());
    std::atomic<std::size_t> first_zero{normals.size()};
    parallel_for(normals.size(), ELEMENTWISE_GRAIN, [&](std::size_t i) {
        if (const std::optional<Point3> u = unit_vector(normals[i])) {
            unit[i] = *u;
            return;
        }
        std::size_t seen = first_zero.load(std::memory_order_relaxed);
        while (i < seen && !first_zero.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
    });
    const std::size_t zero = first_zero.load(std::memory_order_relaxed);
    if (zero < normals.size()) return std::unexpected(E::zero_length_normal(zero));
    return std::optional<std::vector<Point3>>{std::move(unit)};
}

// The coordinate range the arithmetic supports, checked after every other
// check.
std::expected<void, RegistrationError> check_range(std::span<const Point3> source,
                                                   std::span<const Point3> target, bool normalize) {
    using E = RegistrationError;
    if (!cloud_within(source, COORDINATE_LIMIT)) return std::unexpected(E::out_of_range("the source point cloud"));
    if (!cloud_within(target, COORDINATE_LIMIT)) return std::unexpected(E::out_of_range("the target point cloud"));
    if (!normalize) {
        const double span = std::fmax(box_diagonal(bounding_box(source)), box_diagonal(bounding_box(target)));
        if (!cloud_within(source, RAW_COORDINATE_LIMIT) || !cloud_within(target, RAW_COORDINATE_LIMIT) ||
            (span > 0.0 && span < RAW_EXTENT_FLOOR)) {
            return std::unexpected(E::invalid_config(
                "normalize=False supports coordinates within [-1e153, 1e153] and point clouds that "
                "span at least 1e-154"));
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
    if (!all_finite(source)) return std::unexpected(E::non_finite("the source point cloud"));
    if (!all_finite(target)) return std::unexpected(E::non_finite("the target point cloud"));
    auto normals = checked_normals(target.size(), target_normals, config.method);
    if (!normals) return normals;
    if (auto ok = check_range(source, target, config.normalize); !ok) return std::unexpected(ok.error());
    return normals;
}

}  // namespace tarnu
