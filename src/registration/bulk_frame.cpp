#include "registration/bulk_frame.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "geometry/bounding_box.hpp"
#include "parallel/worker_pool.hpp"

namespace tarnu {

namespace {

struct Quartiles {
    double lower, median, upper;
};

// The order statistics at (m − 1)/4, (m − 1)/2 and 3(m − 1)/4 of m values.
Quartiles quartiles(std::vector<double>& v) {
    const std::size_t m = v.size();
    const std::size_t k1 = (m - 1) / 4, k2 = (m - 1) / 2, k3 = 3 * (m - 1) / 4;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k2), v.end());
    const double median = v[k2];
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k1),
                     v.begin() + static_cast<std::ptrdiff_t>(k2));
    const double lower = v[k1];
    std::nth_element(v.begin() + static_cast<std::ptrdiff_t>(k2),
                     v.begin() + static_cast<std::ptrdiff_t>(k3), v.end());
    return {lower, median, v[k3]};
}

// The power of two 2^e with 2^e ≤ v < 2^(e+1), for a positive finite v.
double power_of_two_below(double v) { return std::ldexp(1.0, std::ilogb(v)); }

// The diagonal of the box of twice the ranges iqr[0 … 2], as cloud_bulk
// forms it. Every operation rounds monotonically, so smaller ranges never
// give a larger diagonal.
double bulk_diagonal(const double (&iqr)[3]) {
    double extent[3];
    for (int a = 0; a < 3; ++a) extent[a] = iqr[a] + iqr[a];
    return std::sqrt((extent[0] * extent[0] + extent[1] * extent[1]) + extent[2] * extent[2]);
}

// Bins of the histogram of bulk_diagonal_below.
constexpr std::size_t HISTOGRAM_BINS = 64;

// A histogram of one axis: bins [edge_j, edge_j+1) between the sample's
// least and greatest value, the last one closed. A value's bin is found by
// comparisons with the edges, so the counts are exact whatever the rounding
// of the edges.
struct AxisHistogram {
    double edge[HISTOGRAM_BINS + 1];
    double per_width = 0.0;
    std::size_t count[HISTOGRAM_BINS] = {};
    bool usable = false;

    void set_range(double lo, double hi) {
        const double width = hi - lo;
        usable = width > 0.0 && std::isfinite(width);
        if (!usable) return;
        for (std::size_t j = 0; j < HISTOGRAM_BINS; ++j) {
            edge[j] = lo + width * (static_cast<double>(j) / static_cast<double>(HISTOGRAM_BINS));
        }
        edge[HISTOGRAM_BINS] = hi;
        per_width = static_cast<double>(HISTOGRAM_BINS) / width;
    }

    void add(double v) {
        const double guess = (v - edge[0]) * per_width;
        std::size_t j = guess >= static_cast<double>(HISTOGRAM_BINS - 1) ? HISTOGRAM_BINS - 1
                        : guess > 0.0                                   ? static_cast<std::size_t>(guess)
                                                                        : 0;
        while (j > 0 && v < edge[j]) --j;
        while (j + 1 < HISTOGRAM_BINS && v >= edge[j + 1]) ++j;
        ++count[j];
    }

    // A bound from below of the interquartile range of the m values counted:
    // with k1 = (m − 1)/4 and k3 = 3(m − 1)/4, if at least k1 + 1 values are
    // ≤ lo then the order statistic k1 is ≤ lo, and if at least m − k3
    // values are ≥ hi then the order statistic k3 is ≥ hi.
    double iqr_below(std::size_t m) const {
        if (!usable) return 0.0;
        const std::size_t k1 = (m - 1) / 4, k3 = 3 * (m - 1) / 4;
        // lo: the upper edge of the first bin by which k1 + 1 values are
        // counted; hi: the lower edge of the last bin from which m − k3
        // values are counted.
        double lo = edge[HISTOGRAM_BINS], hi = edge[0];
        std::size_t below = 0;
        for (std::size_t j = 0; j < HISTOGRAM_BINS; ++j) {
            below += count[j];
            if (below >= k1 + 1) {
                lo = edge[j + 1];
                break;
            }
        }
        std::size_t above = 0;
        for (std::size_t j = HISTOGRAM_BINS; j-- > 0;) {
            above += count[j];
            if (above >= m - k3) {
                hi = edge[j];
                break;
            }
        }
        return hi > lo ? hi - lo : 0.0;
    }
};

}  // namespace

double bulk_diagonal_below(std::span<const Point3> cloud) {
    const std::size_t n = cloud.size();
    if (n == 0) return 0.0;
    const std::size_t stride = (n + BULK_SAMPLE - 1) / BULK_SAMPLE;
    const std::size_t m = (n + stride - 1) / stride;
    // The bins span the cloud's box, which holds cloud_bulk's sample.
    const BoundingBox box = bounding_box(cloud);
    AxisHistogram axis[3];
    for (int a = 0; a < 3; ++a) axis[a].set_range(box.lo[a], box.hi[a]);
    // Counted on the pool, piece by piece; the counts are integers, so
    // their sum is the same whatever the pieces.
    std::atomic<std::size_t> counts[3][HISTOGRAM_BINS] = {};
    run_parallel(m, loop_grain(m, ELEMENTWISE_GRAIN), [&](std::size_t begin, std::size_t end) {
        AxisHistogram local[3] = {axis[0], axis[1], axis[2]};
        for (std::size_t k = begin; k < end; ++k) {
            const Point3& p = cloud[k * stride];
            if (local[0].usable) local[0].add(p.x);
            if (local[1].usable) local[1].add(p.y);
            if (local[2].usable) local[2].add(p.z);
        }
        for (int a = 0; a < 3; ++a) {
            for (std::size_t j = 0; j < HISTOGRAM_BINS; ++j) {
                if (local[a].count[j] != 0) counts[a][j].fetch_add(local[a].count[j], std::memory_order_relaxed);
            }
        }
    });
    for (int a = 0; a < 3; ++a) {
        for (std::size_t j = 0; j < HISTOGRAM_BINS; ++j) axis[a].count[j] = counts[a][j].load(std::memory_order_relaxed);
    }
    const double iqr[3] = {axis[0].iqr_below(m), axis[1].iqr_below(m), axis[2].iqr_below(m)};
    return bulk_diagonal(iqr);
}

CloudBulk cloud_bulk(std::span<const Point3> cloud) {
    CloudBulk bulk{};
    const std::size_t n = cloud.size();
    if (n == 0) return bulk;
    const std::size_t stride = (n + BULK_SAMPLE - 1) / BULK_SAMPLE;
    std::vector<double> axis;
    axis.reserve((n + stride - 1) / stride);
    double iqr[3];
    double median[3];
    for (int a = 0; a < 3; ++a) {
        axis.clear();
        for (std::size_t i = 0; i < n; i += stride) {
            const Point3& p = cloud[i];
            axis.push_back(a == 0 ? p.x : a == 1 ? p.y : p.z);
        }
        const Quartiles q = quartiles(axis);
        median[a] = q.median;
        iqr[a] = q.upper - q.lower;
    }
    bulk.median = {median[0], median[1], median[2]};
    bulk.diagonal = bulk_diagonal(iqr);
    return bulk;
}

std::optional<Normalization> bulk_normalization(std::span<const Point3> source,
                                                std::span<const Point3> target,
                                                const Normalization& norm,
                                                bool normalize) {
    if (!normalize) return std::nullopt;
    // The bulk is at least the larger of the bounds from below: where they
    // already keep the bounding box within 2^BULK_RATIO_EXPONENT bulks, as
    // they do for every cloud without far points, the frame is not taken and
    // the order statistics are not needed.
    const double bulk_below = std::fmax(bulk_diagonal_below(source), bulk_diagonal_below(target));
    if (!(norm.scale > std::ldexp(bulk_below, BULK_RATIO_EXPONENT))) return std::nullopt;
    const CloudBulk src = cloud_bulk(source);
    const CloudBulk tgt = cloud_bulk(target);
    const double bulk = std::fmax(src.diagonal, tgt.diagonal);
    if (!(bulk > 0.0) || !std::isfinite(bulk)) return std::nullopt;
    // S is the larger bounding-box diagonal wherever that is a usable length.
    if (!(norm.scale > std::ldexp(bulk, BULK_RATIO_EXPONENT))) return std::nullopt;

    const double unit = power_of_two_below(bulk);
    // Every point lies within S of its cloud's median (both inside its box),
    // so the frame's coordinates and their differences stay finite.
    if (!(norm.scale / unit < std::ldexp(1.0, 1000))) return std::nullopt;

    Normalization out = norm;
    out.scale = unit;
    out.source_offset = {src.median.x / unit, src.median.y / unit, src.median.z / unit};
    out.target_offset = {tgt.median.x / unit, tgt.median.y / unit, tgt.median.z / unit};
    return out;
}

}  // namespace tarnu
