#include "search/spatial_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "geometry/bounding_box.hpp"
#include "parallel/worker_pool.hpp"
#include "base/internal_fault.hpp"

namespace tarnu {
namespace {

// Cells per axis: 2^6, so 2^18 cells in all. Points are ordered by cell
// along the curve and by index within a cell; finer cells would sort more
// and gain little, since a cell then holds about as many points as a few
// leaves of the tree.
constexpr int BITS = 6;
constexpr std::size_t CELLS = std::size_t{1} << (3 * BITS);
// Below this many points the order is found by two counting passes over
// the halves of the cell code instead of one over all cells.
constexpr std::size_t SMALL_CLOUD = CELLS / 8;

// Spreads the low BITS bits of v (the cell index on one axis) so that bit b
// moves to bit 3b.
std::uint64_t spread(std::uint64_t v) {
    v &= (std::uint64_t{1} << BITS) - 1;
    v = (v | (v << 32)) & 0x1f00000000ffffULL;
    v = (v | (v << 16)) & 0x1f0000ff0000ffULL;
    v = (v | (v << 8)) & 0x100f00f00f00f00fULL;
    v = (v | (v << 4)) & 0x10c30c30c30c30c3ULL;
    v = (v | (v << 2)) & 0x1249249249249249ULL;
    return v;
}

// Cell of v in [lo, lo + extent] on a grid of 2^BITS steps; 0 for a flat or
// non-finite extent.
std::uint64_t cell(double v, double lo, double extent) {
    constexpr double steps = static_cast<double>((std::uint64_t{1} << BITS) - 1);
    if (!(extent > 0.0) || !std::isfinite(extent)) return 0;
    const double t = (v - lo) / extent * steps;
    if (!(t > 0.0)) return 0;
    if (t >= steps) return static_cast<std::uint64_t>(steps);
    return static_cast<std::uint64_t>(t);
}

}  // namespace

std::vector<std::uint32_t> spatial_order(std::span<const Point3> points) {
    if (points.size() > std::numeric_limits<std::uint32_t>::max()) {
        internal_fault("spatial order holds fewer than 2^32 points");
    }
    const BoundingBox box = bounding_box(points);
    const double* lo = box.lo;
    const double* hi = box.hi;
    const double ext[3] = {hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};

    std::vector<std::uint32_t> codes(points.size());
    parallel_for(points.size(), ELEMENTWISE_GRAIN, [&](std::size_t i) {
        const Point3& p = points[i];
        codes[i] = static_cast<std::uint32_t>(spread(cell(p.x, lo[0], ext[0])) |
                                              (spread(cell(p.y, lo[1], ext[1])) << 1) |
                                              (spread(cell(p.z, lo[2], ext[2])) << 2));
    });
    std::vector<std::uint32_t> order(points.size());
    if (points.size() < SMALL_CLOUD) {
        // Few points: two stable counting passes over half the code's bits
        // each, the low half first, cost less than the cells' table and give
        // the same order, by code and then by index.
        constexpr unsigned HALF = 3 * BITS / 2;
        constexpr std::size_t BUCKETS = std::size_t{1} << HALF;
        std::vector<std::uint32_t> low_first(points.size());
        std::vector<std::uint32_t> starts(BUCKETS + 1);
        auto pass = [&](const auto& index_of, unsigned shift, std::vector<std::uint32_t>& out) {
            std::fill(starts.begin(), starts.end(), 0u);
            for (std::size_t k = 0; k < points.size(); ++k) ++starts[((codes[index_of(k)] >> shift) & (BUCKETS - 1)) + 1];
            for (std::size_t b = 0; b < BUCKETS; ++b) starts[b + 1] += starts[b];
            for (std::size_t k = 0; k < points.size(); ++k) {
                const std::uint32_t i = index_of(k);
                out[starts[(codes[i] >> shift) & (BUCKETS - 1)]++] = i;
            }
        };
        pass([](std::size_t k) { return static_cast<std::uint32_t>(k); }, 0, low_first);
        pass([&](std::size_t k) { return low_first[k]; }, HALF, order);
        return order;
    }
    // Counting sort by cell: stable, so ties keep the index order as above.
    std::vector<std::uint32_t> starts(CELLS + 1, 0);
    for (std::size_t i = 0; i < points.size(); ++i) ++starts[codes[i] + 1];
    for (std::size_t c = 0; c < CELLS; ++c) starts[c + 1] += starts[c];
    for (std::size_t i = 0; i < points.size(); ++i) order[starts[codes[i]]++] = static_cast<std::uint32_t>(i);
    return order;
}

std::vector<Point3> in_order(std::span<const Point3> points, std::span<const std::uint32_t> order) {
    if (order.size() != points.size()) internal_fault("query order of another cloud");
    std::vector<Point3> out(order.size());
    parallel_for(order.size(), ELEMENTWISE_GRAIN, [&](std::size_t k) {
        check_index(order[k], points.size());
        out[k] = points[order[k]];
    });
    return out;
}

}  // namespace tarnu
