// The axis-aligned bounding box of a cloud.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "parallel/chunked_reduction.hpp"
#include "records/point.hpp"

namespace tarnu {

struct BoundingBox {
    double lo[3];
    double hi[3];
};

// Widens the bounds by one point. Only a strictly smaller (larger) coordinate
// replaces a bound, so a NaN never does, and of equal values (0.0 and -0.0)
// the first one met is kept: a box formed in pieces and merged in order is
// bit for bit the box of one scan, which the k-d tree's pooled build relies on.
inline void widen(double lo[3], double hi[3], double x, double y, double z) {
    lo[0] = x < lo[0] ? x : lo[0];
    lo[1] = y < lo[1] ? y : lo[1];
    lo[2] = z < lo[2] ? z : lo[2];
    hi[0] = x > hi[0] ? x : hi[0];
    hi[1] = y > hi[1] ? y : hi[1];
    hi[2] = z > hi[2] ? z : hi[2];
}

// The box of a scan that met `first`'s points and then `later`'s, by the
// same rule.
inline void merge(BoundingBox& first, const BoundingBox& later) {
    for (int a = 0; a < 3; ++a) {
        first.lo[a] = later.lo[a] < first.lo[a] ? later.lo[a] : first.lo[a];
        first.hi[a] = later.hi[a] > first.hi[a] ? later.hi[a] : first.hi[a];
    }
}

// Per-axis minimum from +∞ and maximum from −∞ over points with x, y, z
// members, taken point by point in order.
template <class P>
BoundingBox bounding_box(std::span<const P> points) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    double lo[3] = {inf, inf, inf};
    double hi[3] = {-inf, -inf, -inf};
    for (const P& p : points) widen(lo, hi, p.x, p.y, p.z);
    return BoundingBox{{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
}

// The boxes of several runs [start, end) of `points` in one pass on the
// worker pool: each run is taken in chunks of REDUCTION_CHUNK points and the
// boxes of its chunks are merged in chunk order, so that each box is bit for
// bit the box of one scan of its run (an empty run gives the empty box).
template <class P>
std::vector<BoundingBox> bounding_boxes(std::span<const P> points, std::span<const ChunkRange> runs) {
    std::vector<ChunkRange> chunks;
    std::vector<std::size_t> first_chunk;  // of each run, then one past the last
    first_chunk.reserve(runs.size() + 1);
    for (const ChunkRange& run : runs) {
        first_chunk.push_back(chunks.size());
        for (std::size_t b = run.start; b < run.end; b += REDUCTION_CHUNK) {
            chunks.push_back(ChunkRange{b, std::min(b + REDUCTION_CHUNK, run.end)});
        }
    }
    first_chunk.push_back(chunks.size());
    const std::vector<BoundingBox> parts = parallel_map_chunks<BoundingBox>(
        std::span<const ChunkRange>(chunks), [&](const ChunkRange& c) {
            return bounding_box<P>(points.subspan(c.start, c.end - c.start));
        });
    std::vector<BoundingBox> boxes(runs.size(), bounding_box<P>(std::span<const P>()));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        for (std::size_t j = first_chunk[i]; j < first_chunk[i + 1]; ++j) merge(boxes[i], parts[j]);
    }
    return boxes;
}

// The box of a cloud, formed on the worker pool once it spans more than one
// reduction chunk: bit for bit the box of one scan.
inline BoundingBox bounding_box(std::span<const Point3> points) {
    if (points.size() <= REDUCTION_CHUNK) return bounding_box<Point3>(points);
    const ChunkRange whole{0, points.size()};
    return bounding_boxes<Point3>(points, std::span<const ChunkRange>(&whole, 1))[0];
}


// The length of the box's diagonal, √((dx·dx + dy·dy) + dz·dz) with the
// extents dx = hi − lo and so on. Where the squared length overflows or falls
// below the normal range (extents beyond about 1e154 or below about 1e-154)
// the extents are first divided by the largest of them, so that huge and tiny
// boxes still get their length. +∞ when an extent or the length itself is
// beyond the largest double.
inline double box_diagonal(const BoundingBox& box) {
    const double dx = box.hi[0] - box.lo[0];
    const double dy = box.hi[1] - box.lo[1];
    const double dz = box.hi[2] - box.lo[2];
    const double d2 = (dx * dx + dy * dy) + dz * dz;
    if (d2 >= std::numeric_limits<double>::min() && std::isfinite(d2)) return std::sqrt(d2);
    const double m = std::fmax(dx, std::fmax(dy, dz));
    if (!(m > 0.0) || std::isinf(m)) return std::sqrt(d2);
    const double ux = dx / m, uy = dy / m, uz = dz / m;
    return m * std::sqrt((ux * ux + uy * uy) + uz * uz);
}

// The largest of |x|, |y| and |z|.
inline double max_magnitude(double x, double y, double z) {
    return std::fmax(std::fabs(x), std::fmax(std::fabs(y), std::fabs(z)));
}

// The largest coordinate magnitude of a cloud (0 for none), in one scan.
inline double coordinate_reach(std::span<const Point3> cloud) {
    double reach = 0.0;
    for (const Point3& p : cloud) reach = std::fmax(reach, max_magnitude(p.x, p.y, p.z));
    return reach;
}

}  // namespace tarnu
