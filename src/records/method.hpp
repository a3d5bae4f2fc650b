// The registration method, its names and its properties.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnu {

enum class Method : std::uint8_t {
    Icp = 0,
    FastIcp = 1,
    RobustIcp = 2,
    PointToPlane = 3,
    RobustPointToPlane = 4,
};

inline constexpr std::array<std::string_view, 5> METHOD_NAMES{
    "icp", "fast_icp", "robust_icp", "point_to_plane", "robust_point_to_plane"};

// Exact, case-sensitive match against the five names.
std::optional<Method> parse_method(std::string_view name);

constexpr std::string_view method_name(Method m) {
    return METHOD_NAMES[static_cast<std::size_t>(m)];
}
// The point-to-plane methods, which need unit normals of the target.
constexpr bool needs_normals(Method m) { return static_cast<std::uint8_t>(m) > 2; }
// Welsch weights over a shrinking ν.
constexpr bool is_robust(Method m) {
    return m == Method::RobustIcp || m == Method::RobustPointToPlane;
}
constexpr bool uses_anderson(Method m) {
    return m == Method::FastIcp || m == Method::RobustIcp || m == Method::RobustPointToPlane;
}

}  // namespace tarnu
