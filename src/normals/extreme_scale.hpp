// Normal estimation for clouds and neighbourhoods beyond the usual range of
// scales: so small that squared distances underflow, so wide that they
// overflow, or neighbourhoods whose scatter leaves the normal range. Each
// case is met by fitting a copy scaled by a power of two, which changes no
// normal.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/small_matrix.hpp"
#include "records/point.hpp"
#include "search/kdtree.hpp"

namespace tarnu {

class ExtremeScale {
public:
    // Looks at the cloud's extent: a cloud so small that its squared
    // distances would underflow, so that every neighbour would tie, is
    // searched and fitted as a copy scaled by a power of two; one so wide
    // that squared distances may overflow has its overflowed searches noted.
    // Every other cloud is searched and fitted in the caller's units, so that
    // one far point cannot take the precision of all the others.
    explicit ExtremeScale(std::span<const Point3> cloud);

    // The cloud to search and fit: the caller's, or its rescaled copy.
    std::span<const Point3> cloud() const { return cloud_; }

    // Notes point i when its search, left in `buffer`, found fewer neighbours
    // than k_eff or one at an overflowed squared distance. Each point writes
    // its own slot, so the pieces of a parallel loop may call it.
    void note(const KnnBuffer& buffer, std::uint64_t k_eff, std::uint32_t i);

    // Searches and fits the noted points again, in tree order `order`, in a
    // copy scaled to an extent within [1, 2), writing their normals.
    void refit_noted(std::span<const std::uint32_t> order, std::uint64_t k_eff,
                     std::span<Point3> normals) const;

private:
    std::span<const Point3> cloud_;
    std::vector<Point3> rescaled_;
    int exponent_ = 0;
    std::vector<std::uint8_t> overflowed_;  // empty unless searches may overflow
};

// The normal from the scatter `direct` that did not serve as it is: the same
// fit on the offsets of the neighbours from `anchor`, scaled by the power of
// two that brings the largest of them into [1, 2), so that no sum,
// difference or square leaves the normal range.
Point3 relative_fit(std::span<const Point3> cloud, const KnnBuffer& buffer, const Point3& anchor,
                    const Mat3& direct);

}  // namespace tarnu
