// The common normalised frame of both clouds, the start transform in it, and
// the statistics of the result in the caller's frame.
#pragma once

#include <span>
#include <vector>

#include "types.hpp"

namespace tarnu {

struct Normalization {
    double scale = 1.0;
    Point3 source_centroid;
    Point3 target_centroid;
    Point3 source_offset;
    Point3 target_offset;
};

inline constexpr double INLIER_FACTOR = 3.0;

Normalization compute_normalization(std::span<const Point3> source,
                                    std::span<const Point3> target, bool normalize);

// p/S − o for every point.
std::vector<Point3> normalize_points(std::span<const Point3> points, const Point3& offset,
                                     double scale);

Similarity initial_transform_normalized(const Normalization& norm,
                                        const RegistrationConfig& config);

Registration finish_registration(const Normalization& norm, RawResult raw);

}  // namespace tarnu
