// The configuration of one registration call.
#pragma once

#include <cstdint>

#include "records/method.hpp"
#include "records/similarity.hpp"

namespace tarnu {

struct InitialTransform {
    enum class Kind : std::uint8_t { Centroids = 0, Identity = 1, Matrix = 2 };
    Kind kind = Kind::Centroids;
    Similarity matrix{};  // read only for Kind::Matrix

    static InitialTransform centroids() { return {Kind::Centroids, {}}; }
    static InitialTransform identity() { return {Kind::Identity, {}}; }
    static InitialTransform from_matrix(const Similarity& s) { return {Kind::Matrix, s}; }
};

struct ScaleBounds {
    double lower = 0.1;
    double upper = 10.0;
};

// The configuration of one registration call. Every field is filled by the
// caller; the core has no defaults of its own and checks the values first.
struct RegistrationConfig {
    InitialTransform init{};
    std::uint64_t max_iterations = 100;
    double tolerance = 1e-5;
    std::uint64_t anderson_m = 5;
    double nu_begin_k = 3.0;
    double nu_end_k = 0.19245008972987526;
    double nu_alpha = 0.5;
    std::uint64_t nu_neighbors = 7;
    std::uint64_t max_line_search = 8;
    ScaleBounds scale_bounds{};
    bool normalize = true;
    bool estimate_scale = false;
    Method method = Method::RobustIcp;
};

}  // namespace tarnu
