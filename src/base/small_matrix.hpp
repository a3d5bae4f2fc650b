// Small fixed-size vectors and matrices. Depends on nothing else of the core,
// so that the records can use it too.
#pragma once

#include <array>

namespace tarnu {

// The shortest length the core divides by: below it the rotation logarithm
// takes its zero-angle form and a fitted normal is replaced by (0, 0, 1).
inline constexpr double TINY_LENGTH = 1e-300;

// 3×3 matrix, column-major: m[3*j + i] is row i, column j.
using Mat3 = std::array<double, 9>;
using Vec3 = std::array<double, 3>;
using Vec6 = std::array<double, 6>;

inline double& at(Mat3& m, int i, int j) { return m[3 * j + i]; }
inline double at(const Mat3& m, int i, int j) { return m[3 * j + i]; }

inline constexpr Mat3 IDENTITY3{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

// The cross-product matrix [v]×: rows (0, −v2, v1), (v2, 0, −v0), (−v1, v0, 0).
inline Mat3 cross_matrix(double v0, double v1, double v2) {
    Mat3 m{};
    at(m, 0, 1) = -v2;
    at(m, 0, 2) = v1;
    at(m, 1, 0) = v2;
    at(m, 1, 2) = -v0;
    at(m, 2, 0) = -v1;
    at(m, 2, 1) = v0;
    return m;
}

// Ordinary 3×3 product; entry (i, j) is ((a_i0·b_0j + a_i1·b_1j) + a_i2·b_2j).
inline Mat3 multiply(const Mat3& a, const Mat3& b) {
    Mat3 m{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            at(m, i, j) = (at(a, i, 0) * at(b, 0, j) + at(a, i, 1) * at(b, 1, j)) +
                          at(a, i, 2) * at(b, 2, j);
        }
    }
    return m;
}

// M·v, each component ((M_i0·v_0 + M_i1·v_1) + M_i2·v_2): the one order in
// which the core multiplies a matrix and a vector (the mapping of points by
// a Similarity included).
inline Vec3 mat_vec(const Mat3& m, double v0, double v1, double v2) {
    return {(m[0] * v0 + m[3] * v1) + m[6] * v2, (m[1] * v0 + m[4] * v1) + m[7] * v2,
            (m[2] * v0 + m[5] * v1) + m[8] * v2};
}
inline Vec3 mat_vec(const Mat3& m, const Vec3& v) { return mat_vec(m, v[0], v[1], v[2]); }

}  // namespace tarnu
