// The configuration of one registration call.
#pragma once

#include <cstdint>

#include "records/method.hpp"
#include "records/similarity.hpp"

namespace tarnu {

// Where the iteration starts; the matrix is read only for Kind::Matrix.
struct InitialTransform {
    enum class Kind : std::uint8_t { Centroids = 0, Identity = 1, Matrix = 2 };
    Kind kind;
    Similarity matrix;

    static constexpr InitialTransform centroids() { return {Kind::Centroids, {}}; }
    static constexpr InitialTransform identity() { return {Kind::Identity, {}}; }
    static constexpr InitialTransform from_matrix(const Similarity& s) { return {Kind::Matrix, s}; }
};

// The range of an estimated scale.
struct ScaleBounds {
    double lower;
    double upper;
};

// The configuration of one registration call. The caller fills every field
// (the Python module from its table of defaults per method); the core has no
// defaults of its own and checks the values before any work.
struct RegistrationConfig {
    InitialTransform init;
    std::uint64_t max_iterations;
    double tolerance;
    std::uint64_t anderson_m;
    double nu_begin_k;
    double nu_end_k;
    double nu_alpha;
    std::uint64_t nu_neighbors;
    std::uint64_t max_line_search;
    ScaleBounds scale_bounds;
    bool normalize;
    bool estimate_scale;
    Method method;
};

}  // namespace tarnu
