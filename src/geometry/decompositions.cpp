/*
 * Thin wrappers over Eigen's SVD and symmetric eigen solver. Eigen's default column-major Matrix3d
 * matches Mat3's layout, so Map views the arrays in place, without any copying or transposing.
 */
#include "geometry/decompositions.hpp"

#include <Eigen/Dense>

namespace tarnu {

// A non-finite entry yields none before the solver runs; V is stored transposed as vt.
std::optional<Svd3> svd3(const Mat3& a) {
    const Eigen::Map<const Eigen::Matrix3d> m(a.data());
    if (!m.allFinite()) return std::nullopt;
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    Svd3 out;
    Eigen::Map<Eigen::Matrix3d>(out.u.data()) = svd.matrixU();
    Eigen::Map<Eigen::Matrix3d>(out.vt.data()) = svd.matrixV().transpose();
    for (int i = 0; i < 3; ++i) out.sigma[i] = svd.singularValues()(i);
    return out;
}

// The solver reads only the lower triangle of s.
SymmetricEigen3 symmetric_eigen3(const Mat3& s) {
    const Eigen::Map<const Eigen::Matrix3d> m(s.data());
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(m, Eigen::ComputeEigenvectors);
    SymmetricEigen3 out;
    for (int i = 0; i < 3; ++i) out.values[i] = solver.eigenvalues()(i);
    Eigen::Map<Eigen::Matrix3d>(out.vectors.data()) = solver.eigenvectors();
    return out;
}

}  // namespace tarnu
