// The registration method, its names and what makes one method differ from
// another: one row per method, from which every predicate is read.
#pragma once

#include <array>
#include <cstddef>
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

// What a residual measures: the distance to the matched target point, or the
// signed offset from the matched point's tangent plane (needs unit normals).
enum class Residual : std::uint8_t { PointToPoint, PointToPlane };

// How residuals are weighted: all alike, or by the Welsch function over a
// shrinking ν.
enum class KernelKind : std::uint8_t { None, Welsch };

// Every way in which one method differs from another.
struct MethodRow {
    Method method;
    std::string_view name;
    Residual residual;
    KernelKind kernel;
    bool anderson;        // Anderson acceleration of every plain step
    bool growing_stages;  // stage s may take at most s + 7 iterations (and max_iterations)
    bool scale;           // a uniform scale can be estimated
};

inline constexpr std::array<MethodRow, 5> METHOD_TABLE{{
    {Method::Icp, "icp", Residual::PointToPoint, KernelKind::None, false, false, true},
    {Method::FastIcp, "fast_icp", Residual::PointToPoint, KernelKind::None, true, false, true},
    {Method::RobustIcp, "robust_icp", Residual::PointToPoint, KernelKind::Welsch, true, false, true},
    {Method::PointToPlane, "point_to_plane", Residual::PointToPlane, KernelKind::None, false, false,
     false},
    {Method::RobustPointToPlane, "robust_point_to_plane", Residual::PointToPlane,
     KernelKind::Welsch, true, true, false},
}};

// Each row sits at its method's value.
static_assert([] {
    for (std::size_t i = 0; i < METHOD_TABLE.size(); ++i) {
        if (static_cast<std::size_t>(METHOD_TABLE[i].method) != i) return false;
    }
    return true;
}());

constexpr const MethodRow& method_row(Method m) { return METHOD_TABLE[static_cast<std::size_t>(m)]; }

inline constexpr std::array<std::string_view, METHOD_TABLE.size()> METHOD_NAMES = [] {
    std::array<std::string_view, METHOD_TABLE.size()> names{};
    for (std::size_t i = 0; i < METHOD_TABLE.size(); ++i) names[i] = METHOD_TABLE[i].name;
    return names;
}();

// Exact, case-sensitive match against the five names.
std::optional<Method> parse_method(std::string_view name);

// The point-to-plane methods, which need unit normals of the target.
constexpr bool needs_normals(Method m) { return method_row(m).residual == Residual::PointToPlane; }
constexpr bool uses_anderson(Method m) { return method_row(m).anderson; }
constexpr bool supports_scale(Method m) { return method_row(m).scale; }

}  // namespace tarnu
