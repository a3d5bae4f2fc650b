// The defaults of register's options for each method, and of
// estimate_normals' k: the one table the module, the C++ tests and the
// benchmarks take them from. It needs no Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "records/method.hpp"
#include "records/registration_config.hpp"

namespace tarnu {

inline constexpr std::string_view DEFAULT_METHOD = "robust_icp";
inline constexpr std::uint64_t DEFAULT_MAX_ITERATIONS = 100;
inline constexpr std::uint64_t DEFAULT_MAX_ITERATIONS_ROBUST_POINT_TO_PLANE = 10;
inline constexpr double DEFAULT_TOLERANCE = 1e-5;
inline constexpr std::uint64_t DEFAULT_ANDERSON_M = 5;
inline constexpr double DEFAULT_NU_BEGIN_K = 3.0;
// 1 / (3·√3) and 1 / 6, as the f64 results of those divisions.
inline constexpr double DEFAULT_NU_END_K_POINT_TO_POINT = 0.19245008972987526;
inline constexpr double DEFAULT_NU_END_K_POINT_TO_PLANE = 0.16666666666666666;
inline constexpr double DEFAULT_NU_ALPHA = 0.5;
inline constexpr std::uint64_t DEFAULT_NU_NEIGHBORS = 7;
inline constexpr std::uint64_t DEFAULT_MAX_LINE_SEARCH = 8;
inline constexpr ScaleBounds DEFAULT_SCALE_BOUNDS{0.1, 10.0};
inline constexpr std::uint64_t DEFAULT_NORMALS_K = 30;

// The defaults in which the methods differ, one row per method in Method
// order.
struct MethodDefaults {
    Method method;
    std::uint64_t max_iterations;
    double nu_end_k;
};

inline constexpr std::array<MethodDefaults, METHOD_TABLE.size()> METHOD_DEFAULTS{{
    {Method::Icp, DEFAULT_MAX_ITERATIONS, DEFAULT_NU_END_K_POINT_TO_POINT},
    {Method::FastIcp, DEFAULT_MAX_ITERATIONS, DEFAULT_NU_END_K_POINT_TO_POINT},
    {Method::RobustIcp, DEFAULT_MAX_ITERATIONS, DEFAULT_NU_END_K_POINT_TO_POINT},
    {Method::PointToPlane, DEFAULT_MAX_ITERATIONS, DEFAULT_NU_END_K_POINT_TO_PLANE},
    {Method::RobustPointToPlane, DEFAULT_MAX_ITERATIONS_ROBUST_POINT_TO_PLANE,
     DEFAULT_NU_END_K_POINT_TO_PLANE},
}};

static_assert([] {
    for (std::size_t i = 0; i < METHOD_DEFAULTS.size(); ++i) {
        if (static_cast<std::size_t>(METHOD_DEFAULTS[i].method) != i) return false;
    }
    return true;
}());

// The configuration a caller of register gets for `method` when it gives no
// option: the centroid start, normalisation on, no scale estimation (giving
// scale_bounds switches it on).
constexpr RegistrationConfig default_config(Method method) {
    const MethodDefaults& own = METHOD_DEFAULTS[static_cast<std::size_t>(method)];
    return RegistrationConfig{
        .init = InitialTransform::centroids(),
        .max_iterations = own.max_iterations,
        .tolerance = DEFAULT_TOLERANCE,
        .anderson_m = DEFAULT_ANDERSON_M,
        .nu_begin_k = DEFAULT_NU_BEGIN_K,
        .nu_end_k = own.nu_end_k,
        .nu_alpha = DEFAULT_NU_ALPHA,
        .nu_neighbors = DEFAULT_NU_NEIGHBORS,
        .max_line_search = DEFAULT_MAX_LINE_SEARCH,
        .scale_bounds = DEFAULT_SCALE_BOUNDS,
        .normalize = true,
        .estimate_scale = false,
        .method = method,
    };
}

}  // namespace tarnu
