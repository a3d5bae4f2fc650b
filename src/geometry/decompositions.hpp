// The decompositions of small matrices that the core takes from Eigen.
#pragma once

#include <optional>

#include "base/small_matrix.hpp"

namespace tarnu {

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
