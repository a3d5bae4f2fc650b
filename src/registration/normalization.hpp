// The common normalised frame of both clouds and the start transform in it.
#pragma once

#include <span>
#include <vector>

#include "records/point.hpp"
#include "records/registration_config.hpp"
#include "records/similarity.hpp"

namespace tarnu {

struct Normalization {
    double scale = 1.0;
    Point3 source_centroid;
    Point3 target_centroid;
    Point3 source_offset;
    Point3 target_offset;
};

Normalization compute_normalization(std::span<const Point3> source,
                                    std::span<const Point3> target, bool normalize);

// p/S − o for every point.
std::vector<Point3> normalize_points(std::span<const Point3> points, const Point3& offset,
                                     double scale);

Similarity initial_transform_normalized(const Normalization& norm,
                                        const RegistrationConfig& config);

}  // namespace tarnu
