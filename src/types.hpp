// Records shared by the registration core and the Python module.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "linalg.hpp"

namespace tarnu {

// A point or a vector in 3-D.
struct Point3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

using Cloud = std::vector<Point3>;

// A similarity transform q = R·(s·p) + t. The rotation is column-major:
// rotation[3*j + i] is row i, column j.
struct Similarity {
    std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::array<double, 3> translation{0.0, 0.0, 0.0};
    double scale = 1.0;

    double r(int row, int col) const { return rotation[3 * col + row]; }
    double& r(int row, int col) { return rotation[3 * col + row]; }

    // Maps p: the scaled point first, then the x, y and z terms in that order,
    // then the translation. Every caller relies on this exact rounding.
    Point3 apply(const Point3& p) const {
        const Vec3 v = rotate_scaled(p);
        return {v[0] + translation[0], v[1] + translation[1], v[2] + translation[2]};
    }
    // R·(s·p), without the translation.
    Vec3 rotate_scaled(const Point3& p) const { return mat_vec(rotation, scale * p.x, scale * p.y, scale * p.z); }

    static Similarity identity() { return Similarity{}; }
};

// True when all 13 numbers are finite.
bool transform_is_finite(const Similarity& t);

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
constexpr bool needs_normals(Method m) { return static_cast<std::uint8_t>(m) > 2; }
constexpr bool is_robust(Method m) {
    return m == Method::RobustIcp || m == Method::RobustPointToPlane;
}
constexpr bool uses_anderson(Method m) {
    return m == Method::FastIcp || m == Method::RobustIcp || m == Method::RobustPointToPlane;
}

struct InitialTransform {
    enum class Kind : std::uint8_t { Centroids = 0, Identity = 1, Matrix = 2 };
    Kind kind = Kind::Centroids;
    Similarity matrix{};  // read only for Kind::Matrix

    static InitialTransform centroids() { return {Kind::Centroids, {}}; }
    static InitialTransform identity() { return {Kind::Identity, {}}; }
    static InitialTransform from_matrix(const Similarity& s) { return {Kind::Matrix, s}; }
};

struct ScaleBounds {
    double lower = 0.1;
    double upper = 10.0;
};

// The configuration of one registration call. Every field is filled by the
// caller; the core has no defaults of its own and checks the values first.
struct RegistrationConfig {
    InitialTransform init{};
    std::uint64_t max_iterations = 100;
    double tolerance = 1e-5;
    std::uint64_t anderson_m = 5;
    double nu_begin_k = 3.0;
    double nu_end_k = 0.19245008972987526;
    double nu_alpha = 0.5;
    std::uint64_t nu_neighbors = 7;
    std::uint64_t max_line_search = 8;
    ScaleBounds scale_bounds{};
    bool normalize = true;
    bool estimate_scale = false;
    Method method = Method::RobustIcp;
};

// The result of one registration, in the caller's frame.
struct Registration {
    std::optional<double> nu;
    std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    std::array<double, 3> translation{0.0, 0.0, 0.0};
    double scale = 1.0;
    std::uint64_t iterations = 0;
    double energy = 0.0;
    double rmse = 0.0;
    double inlier_rmse = 0.0;
    double inlier_ratio = 0.0;
    bool converged = false;
};

// What a driver hands to the finishing step; all values in the normalised frame.
struct RawResult {
    std::optional<double> nu;
    std::vector<double> residuals;  // one non-negative value per source point
    Similarity transform{};
    std::uint64_t iterations = 0;
    double energy = 0.0;
    bool converged = false;
};

}  // namespace tarnu
