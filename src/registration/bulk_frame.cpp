#include "registration/bulk_frame.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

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

}  // namespace

CloudBulk cloud_bulk(std::span<const Point3> cloud) {
    CloudBulk bulk{};
    const std::size_t n = cloud.size();
    if (n == 0) return bulk;
    const std::size_t stride = (n + BULK_SAMPLE - 1) / BULK_SAMPLE;
    std::vector<double> axis;
    axis.reserve((n + stride - 1) / stride);
    double extent[3];
    double median[3];
    for (int a = 0; a < 3; ++a) {
        axis.clear();
        for (std::size_t i = 0; i < n; i += stride) {
            const Point3& p = cloud[i];
            axis.push_back(a == 0 ? p.x : a == 1 ? p.y : p.z);
        }
        const Quartiles q = quartiles(axis);
        median[a] = q.median;
        const double iqr = q.upper - q.lower;
        extent[a] = iqr + iqr;
    }
    bulk.median = {median[0], median[1], median[2]};
    bulk.diagonal = std::sqrt((extent[0] * extent[0] + extent[1] * extent[1]) + extent[2] * extent[2]);
    return bulk;
}

std::optional<Normalization> bulk_normalization(std::span<const Point3> source,
                                                std::span<const Point3> target,
                                                const Normalization& norm,
                                                bool normalize) {
    if (!normalize) return std::nullopt;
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
