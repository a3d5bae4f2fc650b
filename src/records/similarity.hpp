// A similarity transform q = R·(s·p) + t.
#pragma once

#include <array>

#include "base/small_matrix.hpp"
#include "records/point.hpp"

namespace tarnu {

// The rotation is column-major: rotation[3*j + i] is row i, column j.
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

};

// True when all 13 numbers are finite.
bool transform_is_finite(const Similarity& t);

}  // namespace tarnu
