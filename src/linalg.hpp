// Small fixed-size matrices and the decompositions the core takes from Eigen.
#pragma once

#include <array>
#include <optional>

namespace tarnu {

// 3×3 matrix, column-major: m[3*j + i] is row i, column j.
using Mat3 = std::array<double, 9>;
using Vec3 = std::array<double, 3>;
using Vec6 = std::array<double, 6>;

inline double& at(Mat3& m, int i, int j) { return m[3 * j + i]; }
inline double at(const Mat3& m, int i, int j) { return m[3 * j + i]; }

inline constexpr Mat3 IDENTITY3{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

// A = U·diag(sigma)·Vᵀ with sigma in descending order.
struct Svd3 {
    Mat3 u;
    Vec3 sigma;
    Mat3 vt;
};

// Both orthogonal factors of a 3×3 decomposition, or none when the
// decomposition cannot give them (an infinite or NaN entry).
std::optional<Svd3> svd3(const Mat3& a);

// Eigen-decomposition of a symmetric 3×3 matrix: eigenvalue c belongs to
// column c of `vectors`; the order of the eigenvalues is the solver's own.
struct SymmetricEigen3 {
    Vec3 values;
    Mat3 vectors;
};
SymmetricEigen3 symmetric_eigen3(const Mat3& s);

}  // namespace tarnu
