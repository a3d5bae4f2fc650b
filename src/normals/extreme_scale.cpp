#include "normals/extreme_scale.hpp"

#include <cmath>
#include <limits>

#include "geometry/bounding_box.hpp"
#include "normals/normal_estimation.hpp"
#include "normals/plane_fit.hpp"
#include "parallel/worker_pool.hpp"

namespace tarnu {

namespace {

// Clouds whose largest extent lies within 2^±400 keep every squared
// distance of a search in the normal range.
constexpr int EXTENT_EXPONENT_LIMIT = 400;

// The binary exponent of the box's largest extent (0 when all extents are 0);
// an extent beyond the largest double is measured on the halved box.
int extent_exponent(const BoundingBox& box) {
    double m = 0.0;
    bool halved = false;
    for (int a = 0; a < 3; ++a) m = std::fmax(m, box.hi[a] - box.lo[a]);
    if (std::isinf(m)) {
        m = 0.0;
        halved = true;
        for (int a = 0; a < 3; ++a) m = std::fmax(m, box.hi[a] * 0.5 - box.lo[a] * 0.5);
    }
    if (!(m > 0.0)) return 0;
    return std::ilogb(m) + (halved ? 1 : 0);
}

// The cloud scaled by 2^-e, with the coordinates that fall below the normal
// range made 0 (keeping their sign). Scaling up (e < 0) never falls below
// it; scaling down, the neighbourhoods searched in the copy span more than
// about 2^-513 of it, far beyond what moving a coordinate by less than
// 2^-1022 can change, and subnormal arithmetic would slow the copy's tree and
// searches many times over.
std::vector<Point3> scaled_copy(std::span<const Point3> cloud, int e) {
    auto scale = [e](double v) {
        const double s = std::ldexp(v, -e);
        return std::fabs(s) < std::numeric_limits<double>::min() ? std::copysign(0.0, s) : s;
    };
    std::vector<Point3> out;
    out.reserve(cloud.size());
    for (const Point3& p : cloud) out.push_back({scale(p.x), scale(p.y), scale(p.z)});
    return out;
}

}  // namespace

ExtremeScale::ExtremeScale(std::span<const Point3> cloud) : cloud_(cloud) {
    exponent_ = extent_exponent(bounding_box(cloud));
    if (exponent_ < -EXTENT_EXPONENT_LIMIT) {
        rescaled_ = scaled_copy(cloud, exponent_);
        cloud_ = rescaled_;
    }
    // Only a cloud this wide can hold points whose squared distances
    // overflow.
    if (exponent_ > EXTENT_EXPONENT_LIMIT) overflowed_.assign(cloud.size(), 0);
}

void ExtremeScale::note(const KnnBuffer& buffer, std::uint64_t k_eff, std::uint32_t i) {
    if (overflowed_.empty()) return;
    if (buffer.count < k_eff ||
        !(buffer.sq_dists[buffer.count - 1] < std::numeric_limits<double>::infinity())) {
        overflowed_[i] = 1;
    }
}

void ExtremeScale::refit_noted(std::span<const std::uint32_t> order, std::uint64_t k_eff,
                               std::span<Point3> normals) const {
    if (overflowed_.empty()) return;
    // The noted points' neighbours lie too far apart to be told apart by
    // squared distances in the caller's units. Their neighbourhoods span
    // beyond about 1e154, so what the scale takes from the smallest
    // coordinates lies far below the precision of their fit.
    std::vector<std::uint32_t> far;
    for (const std::uint32_t i : order) {
        if (overflowed_[i]) far.push_back(i);
    }
    if (far.empty()) return;
    const std::vector<Point3> shrunk = scaled_copy(cloud_, exponent_);
    const KdTree shrunk_tree{std::span<const Point3>(shrunk)};
    parallel_for_with_scratch(
        far.size(), NEIGHBOURHOOD_GRAIN, [k_eff] { return KnnBuffer(k_eff); },
        [&](KnnBuffer& buffer, std::size_t j) {
            const std::uint32_t i = far[j];
            normals[i] = fit_normal(shrunk, shrunk_tree, buffer, i);
        });
}

Point3 relative_fit(std::span<const Point3> cloud, const KnnBuffer& buffer, const Point3& anchor,
                    const Mat3& direct) {
    const std::size_t m = buffer.count;
    double largest = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        const Point3& p = cloud[buffer.cloud_indices[j]];
        largest = std::fmax(largest, std::fmax(std::fabs(p.x - anchor.x),
                                               std::fmax(std::fabs(p.y - anchor.y), std::fabs(p.z - anchor.z))));
    }
    // Coincident points: a finite scatter, however small, is kept as it is.
    if (largest == 0.0 && std::isfinite(at(direct, 0, 0) + at(direct, 1, 1) + at(direct, 2, 2))) {
        return normal_of_scatter(direct);
    }
    // The offsets are finite: the neighbours were found at a finite squared
    // distance from the anchor, or in a copy of the cloud scaled to unit
    // extent.
    const int shift = largest > 0.0 ? -std::ilogb(largest) : 0;
    const Mat3 relative = scatter(cloud, buffer, [&](const Point3& p) {
        return Point3{std::ldexp(p.x - anchor.x, shift), std::ldexp(p.y - anchor.y, shift),
                      std::ldexp(p.z - anchor.z, shift)};
    });
    return normal_of_scatter(relative);
}

}  // namespace tarnu
