// The least-squares solve through a singular value decomposition that drops
// the components of small singular values, shared by Anderson acceleration
// and the point-to-plane Gauss-Newton step.
#pragma once

#include <optional>

#include <Eigen/Dense>

namespace tarnu {

// A component whose singular value is at or below this times the largest
// is dropped.
inline constexpr double SVD_RELATIVE_CUTOFF = 1e-12;

// How the solution is formed from the factors A = U·diag(σ)·Vᵀ.
enum class SolveProducts {
    // y = Uᵀ·b and x = V·y as the linear-algebra library's products, with
    // y_i = 0 for a dropped component.
    Library,
    // For each kept component i in the decomposition's order:
    // y_i = (u_i·b)/σ_i with the dot product summed from 0.0 in index order,
    // and x += y_i·v_i from x = 0; dropped components add nothing.
    Sequential,
};

// The minimum-norm least-squares solution of A·x = b, or nothing (the
// caller's zero vector) when A holds an infinite or NaN entry, the
// decomposition gives no factors, no singular value is positive (a NaN one
// never counts), or the solution is not finite. When `kept` is given it
// receives the number of components the solution was formed from (0 when
// there is no decomposition to count them in). A positive `floor` drops, in
// addition, every component whose singular value is at or below it.
template <SolveProducts Products, int N>
std::optional<Eigen::Matrix<double, N, 1>> truncated_svd_solve(const Eigen::Matrix<double, N, N>& a,
                                                               const Eigen::Matrix<double, N, 1>& b,
                                                               int* kept = nullptr,
                                                               double floor = 0.0) {
    using Vector = Eigen::Matrix<double, N, 1>;
    if (kept != nullptr) *kept = 0;
    if (!a.allFinite()) return std::nullopt;
    const Eigen::JacobiSVD<Eigen::Matrix<double, N, N>> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    const auto& sigma = svd.singularValues();
    const Eigen::Index n = sigma.size();

    double sigma_max = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) sigma_max = sigma(i) > sigma_max ? sigma(i) : sigma_max;
    if (!(sigma_max > 0.0)) return std::nullopt;
    double cutoff = sigma_max * SVD_RELATIVE_CUTOFF;
    if (floor > cutoff) cutoff = floor;
    if (kept != nullptr) {
        for (Eigen::Index i = 0; i < n; ++i) *kept += sigma(i) > cutoff ? 1 : 0;
    }

    Vector x;
    if constexpr (Products == SolveProducts::Library) {
        Vector y = svd.matrixU().transpose() * b;
        for (Eigen::Index i = 0; i < n; ++i) y(i) = sigma(i) > cutoff ? y(i) / sigma(i) : 0.0;
        x = svd.matrixV() * y;
    } else {
        const auto& u = svd.matrixU();
        const auto& v = svd.matrixV();
        x = Vector::Zero(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            if (!(sigma(i) > cutoff)) continue;
            double ub = 0.0;
            for (Eigen::Index k = 0; k < n; ++k) ub = ub + u(k, i) * b(k);
            const double y = ub / sigma(i);
            // Row i of Vᵀ is column i of V.
            for (Eigen::Index k = 0; k < n; ++k) x(k) = x(k) + y * v(k, i);
        }
    }
    if (!x.allFinite()) return std::nullopt;
    return x;
}

}  // namespace tarnu
