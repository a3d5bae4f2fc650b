// Exponential and logarithm maps of rigid motions, and the rotation nearest
// to the factors of a 3×3 singular value decomposition.
#pragma once

#include "base/small_matrix.hpp"
#include "records/similarity.hpp"

namespace tarnu {

inline constexpr double SMALL_ANGLE_SQ = 1e-8;

// The coefficients of the rotation R(w) = I + α·K + β·K², of its left
// Jacobian V(w) = I + β·K + γ·K² and of V(w)⁻¹ = I − ½·K + c·K² as functions
// of θ², with their series below SMALL_ANGLE_SQ (the test is
// SMALL_ANGLE_SQ > θ², so a NaN θ² takes the closed forms), and the factors
// α′ = (1/θ)·dα/dθ and so on, so that ∂α/∂w_k = α′·w_k. One joint sine and
// cosine serves all of them.
struct AngleCoefficients {
    double alpha;    // sin θ / θ
    double beta;     // (1 − cos θ) / θ²
    double gamma;    // (θ − sin θ) / θ³
    double inverse;  // c of V(w)⁻¹: (1 − θ·sin θ / (2·(1 − cos θ))) / θ²
    double d_alpha;
    double d_beta;
    double d_gamma;
};
AngleCoefficients angle_coefficients(double theta_sq);

// θ² = (wx·wx + wy·wy) + wz·wz.
inline double angle_sq(double wx, double wy, double wz) { return (wx * wx + wy * wy) + wz * wz; }

// (I + a·K) + b·KK, entry by entry.
Mat3 identity_plus(double a, const Mat3& k, double b, const Mat3& kk);

// V(w), the left Jacobian of SO(3).
Mat3 so3_left_jacobian(const Vec3& w);

// (w, ρ) → (R, V(w)·ρ) with scale exactly 1.0.
Similarity se3_exp(const Vec6& x);

// (R, t) → (w, ρ); the scale is not read.
Vec6 se3_log(const Similarity& t);

struct SvdRotation {
    Mat3 rotation;
    bool reflected = false;
};

// L·Rt, or L·diag(1, 1, −1)·Rt when det(L·Rt) is negative or NaN.
SvdRotation rotation_from_svd(const Mat3& l, const Mat3& rt);

}  // namespace tarnu
