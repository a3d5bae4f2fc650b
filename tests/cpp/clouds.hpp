// Synthetic clouds with known motions for the registration tests.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "base/small_matrix.hpp"
#include "records/point.hpp"
#include "records/similarity.hpp"

namespace tarnu::testing {

// Points drawn uniformly from the cube [-1, 1]³.
std::vector<Point3> uniform_cloud(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<Point3> c(n);
    for (auto& p : c) p = Point3{u(rng), u(rng), u(rng)};
    return c;
}

// Small integer coordinates in [0, range]³: many exact duplicates and many
// equal distances.
inline std::vector<Point3> lattice_cloud(std::size_t n, int range, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> u(0, range);
    std::vector<Point3> c(n);
    for (auto& p : c) p = Point3{double(u(rng)), double(u(rng)), double(u(rng))};
    return c;
}

// A smooth height field without symmetries, sampled at random (u, v).
inline double surface_height(double u, double v) {
    return 0.3 * std::sin(2.1 * u + 0.4) * std::cos(1.3 * v) + 0.15 * u * u - 0.1 * u * v +
           0.05 * v * v * v;
}

inline std::vector<Point3> surface_cloud(std::size_t n, unsigned seed, double extent = 1.0) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> uni(-extent, extent);
    std::vector<Point3> pts(n);
    for (auto& p : pts) {
        const double u = uni(rng), v = uni(rng);
        p = {u, v, surface_height(u, v)};
    }
    return pts;
}

// Exact surface normals of surface_cloud points (not unit length).
inline std::vector<Point3> surface_normals(const std::vector<Point3>& pts) {
    std::vector<Point3> out(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const double u = pts[i].x, v = pts[i].y;
        const double hu = 0.3 * 2.1 * std::cos(2.1 * u + 0.4) * std::cos(1.3 * v) + 0.3 * u - 0.1 * v;
        const double hv = -0.3 * 1.3 * std::sin(2.1 * u + 0.4) * std::sin(1.3 * v) - 0.1 * u +
                          0.15 * v * v;
        out[i] = {-hu, -hv, 1.0};
    }
    return out;
}

// Rotation about a unit axis by an angle, as a Similarity with translation t.
inline Similarity rigid_motion(Point3 axis, double angle, Point3 t, double scale = 1.0) {
    const double n = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    const double x = axis.x / n, y = axis.y / n, z = axis.z / n;
    const double c = std::cos(angle), s = std::sin(angle), C = 1.0 - c;
    Similarity m;
    m.r(0, 0) = c + x * x * C;
    m.r(0, 1) = x * y * C - z * s;
    m.r(0, 2) = x * z * C + y * s;
    m.r(1, 0) = y * x * C + z * s;
    m.r(1, 1) = c + y * y * C;
    m.r(1, 2) = y * z * C - x * s;
    m.r(2, 0) = z * x * C - y * s;
    m.r(2, 1) = z * y * C + x * s;
    m.r(2, 2) = c + z * z * C;
    m.translation = {t.x, t.y, t.z};
    m.scale = scale;
    return m;
}

inline std::vector<Point3> transformed(const Similarity& t, const std::vector<Point3>& pts) {
    std::vector<Point3> out(pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) out[i] = t.apply(pts[i]);
    return out;
}

// The motion that undoes a rigid motion (scale 1).
inline Similarity inverse_rigid(const Similarity& m) {
    Similarity inv;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) inv.r(i, j) = m.r(j, i);
    for (int i = 0; i < 3; ++i) {
        inv.translation[i] = -(inv.r(i, 0) * m.translation[0] + inv.r(i, 1) * m.translation[1] +
                               inv.r(i, 2) * m.translation[2]);
    }
    return inv;
}

// Angle of R_a·R_bᵀ, the rotation error between two rotations.
inline double rotation_error(const std::array<double, 9>& a, const std::array<double, 9>& b) {
    double tr = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) tr += a[3 * k + i] * b[3 * k + i];
    const double c = std::fmax(-1.0, std::fmin(1.0, (tr - 1.0) / 2.0));
    return std::acos(c);
}

inline double translation_error(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

}  // namespace tarnu::testing
