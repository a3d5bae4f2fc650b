// Exponential and logarithm maps of rigid motions, and the rotation nearest
// to the factors of a 3×3 singular value decomposition.
#pragma once

#include "linalg.hpp"
#include "types.hpp"

namespace tarnu {

inline constexpr double SMALL_ANGLE_SQ = 1e-8;
inline constexpr double TINY_LENGTH = 1e-300;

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
