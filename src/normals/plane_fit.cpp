/*
 * Turns a neighbourhood's scatter matrix into a unit plane normal through its symmetric
 * eigendecomposition, and tests that the scatter's entries are finite and its trace is not below
 * TINY_SPREAD.
 */
#include "normals/plane_fit.hpp"

#include <algorithm>
#include <cmath>

#include "geometry/decompositions.hpp"

namespace tarnu {

Point3 normal_of_scatter(const Mat3& s) {
    const SymmetricEigen3 eig = symmetric_eigen3(s);
    const double e0 = eig.values[0];
    const double e1 = eig.values[1];
    const double e2 = eig.values[2];

    // Column of the smallest eigenvalue; strict comparisons keep the earlier
    // column on ties.
    int col = e0 > e1 ? 1 : 0;
    // For example, eigenvalues (3, 1, 1) pick column 1 first, and min 1 > 1 fails, so the tie
    // keeps column 1.
    if (std::min(e0, e1) > e2) col = 2;

    const double ux = at(eig.vectors, 0, col);
    const double uy = at(eig.vectors, 1, col);
    const double uz = at(eig.vectors, 2, col);
    const double len = std::sqrt((ux * ux + uy * uy) + uz * uz);
    if (len <= TINY_LENGTH) return Point3{0.0, 0.0, 1.0};
    return Point3{ux / len, uy / len, uz / len};
}

bool scatter_usable(const Mat3& s) {
    for (double v : s) {
        if (!std::isfinite(v)) return false;
    }
    return !(at(s, 0, 0) + at(s, 1, 1) + at(s, 2, 2) < TINY_SPREAD);
}

}  // namespace tarnu
