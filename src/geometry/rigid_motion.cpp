/*
 * Maps a rotation vector w and translation part ρ to a rigid motion and back, and builds the
 * nearest proper rotation from the orthogonal factors of an SVD. `angle_coefficients` supplies the
 * scalar factors of θ² that `se3_exp`, `so3_left_jacobian` and `se3_log` combine with the cross
 * matrix K and with K². `se3_log` converts the rotation to a unit quaternion, turns that into w,
 * and then applies V(w)⁻¹ to the translation to recover ρ.
 */
#include "geometry/rigid_motion.hpp"

#include <cmath>

namespace tarnu {

namespace {

// max(v, 0) that gives 0 for a NaN v.
double clamp_non_negative(double v) { return v > 0.0 ? v : 0.0; }

// Twice the square root, formed as the root added to itself.
double doubled_root(double v) {
    // A tiny negative argument from rounding gives a root of 0 instead of NaN.
    const double s = std::sqrt(clamp_non_negative(v));
    return s + s;
}

// Determinant by cofactor expansion along the first row.
double determinant(const Mat3& r) {
    const double c0 = at(r, 1, 1) * at(r, 2, 2) - at(r, 1, 2) * at(r, 2, 1);
    const double c1 = at(r, 1, 0) * at(r, 2, 2) - at(r, 1, 2) * at(r, 2, 0);
    const double c2 = at(r, 1, 0) * at(r, 2, 1) - at(r, 1, 1) * at(r, 2, 0);
    return (at(r, 0, 0) * c0 - at(r, 0, 1) * c1) + at(r, 0, 2) * c2;
}

}  // namespace

AngleCoefficients angle_coefficients(double theta_sq) {
    AngleCoefficients c;
    // The closed forms divide by θ, θ² and 1 − cos θ, which lose precision near zero. Below the
    // threshold, truncated Taylor series are used instead: θ² = 1e-10 gives α = 1 − 1e-10/6.
    if (SMALL_ANGLE_SQ > theta_sq) {
        c.alpha = 1.0 - theta_sq / 6.0;
        c.beta = 0.5 - theta_sq / 24.0;
        c.gamma = 1.0 / 6.0 - theta_sq / 120.0;
        c.inverse = theta_sq / 720.0 + 1.0 / 12.0;
        c.d_alpha = theta_sq / 30.0 - 1.0 / 3.0;
        c.d_beta = theta_sq / 180.0 - 1.0 / 12.0;
        c.d_gamma = theta_sq / 1260.0 - 1.0 / 60.0;
        return c;
    }
    // A single sincos call supplies both the sine and the cosine for every closed form below.
    const double theta = std::sqrt(theta_sq);
    double s;
    double co;
    ::sincos(theta, &s, &co);
    const double one_minus_cos = 1.0 - co;
    const double theta_minus_sin = theta - s;
    const double theta3 = theta_sq * theta;
    const double theta4 = theta_sq * theta_sq;
    c.alpha = s / theta;
    c.beta = one_minus_cos / theta_sq;
    c.gamma = theta_minus_sin / theta3;
    // Equals 1/12 + θ²/720 + …, which matches the series branch.
    c.inverse = (1.0 - (s * theta) / (one_minus_cos + one_minus_cos)) / theta_sq;
    c.d_alpha = (theta * co - s) / theta3;
    c.d_beta = (-2.0 * one_minus_cos + s * theta) / theta4;
    c.d_gamma = (-3.0 * theta_minus_sin + one_minus_cos * theta) / (theta4 * theta);
    return c;
}

Mat3 identity_plus(double a, const Mat3& k, double b, const Mat3& kk) {
    Mat3 out{};
    for (int n = 0; n < 9; ++n) out[n] = (IDENTITY3[n] + a * k[n]) + b * kk[n];
    return out;
}

Mat3 so3_left_jacobian(const Vec3& w) {
    const AngleCoefficients c = angle_coefficients(angle_sq(w[0], w[1], w[2]));
    const Mat3 k = cross_matrix(w[0], w[1], w[2]);
    return identity_plus(c.beta, k, c.gamma, multiply(k, k));
}

Similarity se3_exp(const Vec6& x) {
    const AngleCoefficients c = angle_coefficients(angle_sq(x[0], x[1], x[2]));
    const Mat3 k = cross_matrix(x[0], x[1], x[2]);
    const Mat3 kk = multiply(k, k);
    Similarity out;
    out.rotation = identity_plus(c.alpha, k, c.beta, kk);
    // t = V(w)·ρ.
    out.translation = mat_vec(identity_plus(c.beta, k, c.gamma, kk), x[3], x[4], x[5]);
    out.scale = 1.0;
    return out;
}

Vec6 se3_log(const Similarity& t) {
    const Mat3& r = t.rotation;
    const double r00 = at(r, 0, 0), r01 = at(r, 0, 1), r02 = at(r, 0, 2);
    const double r10 = at(r, 1, 0), r11 = at(r, 1, 1), r12 = at(r, 1, 2);
    const double r20 = at(r, 2, 0), r21 = at(r, 2, 1), r22 = at(r, 2, 2);

    // Rotation to unit quaternion; the first case that applies is taken, and a
    // comparison that meets a NaN falls through to the last one.
    double qw, qx, qy, qz;
    const double tr = (r00 + r11) + r22;
    // A positive trace means q_w is above ½, so q_w is safe to divide by. For the identity, tr =
    // 3, s2 = 4 and q = (1, 0, 0, 0).
    if (tr > 0.0) {
        const double s2 = doubled_root(tr + 1.0);
        qw = 0.25 * s2;
        qx = (r21 - r12) / s2;
        qy = (r02 - r20) / s2;
        qz = (r10 - r01) / s2;
    } else {
        // The largest diagonal entry picks the component with the largest magnitude, which keeps
        // s2 away from zero.
        if (r00 > r11 && r00 > r22) {
            const double s2 = doubled_root(((r00 + 1.0) - r11) - r22);
            qw = (r21 - r12) / s2;
            qx = 0.25 * s2;
            qy = (r01 + r10) / s2;
            qz = (r02 + r20) / s2;
        } else if (r11 > r22) {
            const double s2 = doubled_root(((r11 + 1.0) - r00) - r22);
            qw = (r02 - r20) / s2;
            qx = (r01 + r10) / s2;
            qy = 0.25 * s2;
            qz = (r12 + r21) / s2;
        } else {
            const double s2 = doubled_root(((r22 + 1.0) - r00) - r11);
            qw = (r10 - r01) / s2;
            qx = (r02 + r20) / s2;
            qy = (r12 + r21) / s2;
            qz = 0.25 * s2;
        }
        // Keep q_w ≥ 0 so that the angle is at most π.
        if (qw < 0.0) {
            qw = -qw;
            qx = -qx;
            qy = -qy;
            qz = -qz;
        }
    }

    // y is the length of the vector part, which equals sin(angle/2).
    const double y = std::sqrt((qx * qx + qy * qy) + qz * qz);
    double wx = 0.0, wy = 0.0, wz = 0.0;
    // With a vanishing vector part, sin(half angle) ≈ half angle, so w ≈ 2·q_xyz/q_w. When q_w is
    // also tiny, w stays zero.
    if (y < 1e-12) {
        if (!(std::fabs(qw) < TINY_LENGTH)) {
            const double f = 2.0 / qw;
            wx = f * qx;
            wy = f * qy;
            wz = f * qz;
        }
    } else {
        // Every branch leaves q_w ≥ 0, so the half angle lies in [0, π/2]. f is then the full
        // angle divided by y.
        const double half_angle = std::atan2(y, qw);
        const double f = (half_angle + half_angle) / y;
        wx = f * qx;
        wy = f * qy;
        wz = f * qz;
    }

    const double c = angle_coefficients(angle_sq(wx, wy, wz)).inverse;
    const Mat3 k = cross_matrix(wx, wy, wz);
    const Mat3 kk = multiply(k, k);
    Mat3 v_inv{};
    // V(w)⁻¹ = I − ½·K + c·K², with c taken from the same coefficients as the forward map.
    for (int n = 0; n < 9; ++n) v_inv[n] = (IDENTITY3[n] - 0.5 * k[n]) + c * kk[n];
    const Vec3 rho = mat_vec(v_inv, t.translation[0], t.translation[1], t.translation[2]);
    return {wx, wy, wz, rho[0], rho[1], rho[2]};
}

SvdRotation rotation_from_svd(const Mat3& l, const Mat3& rt) {
    const Mat3 r = multiply(l, rt);
    // A non-negative determinant means L·Rt is already a rotation rather than a reflection.
    if (determinant(r) >= 0.0) return {r, false};
    // Negative or NaN: flip the column of L that belongs to the smallest
    // singular value.
    Mat3 flipped = l;
    // Negating column 2 forms L·diag(1, 1, −1). Column 2 belongs to the smallest singular value
    // because the singular values are in descending order.
    for (int i = 0; i < 3; ++i) at(flipped, i, 2) = -at(flipped, i, 2);
    return {multiply(flipped, rt), true};
}

}  // namespace tarnu
